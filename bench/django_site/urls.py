"""The guarded views, each answering the same small JSON body, and the statement count."""

from typing import Any

from django.http import HttpRequest, JsonResponse
from django.urls import path
from rest_framework.authentication import TokenAuthentication
from rest_framework.permissions import IsAuthenticated
from rest_framework.response import Response
from rest_framework.views import APIView

from bench import statement_count
from kavex.django import kavex_login_required, require_permission
from kavex.django.drf import HasPermission, KavexAuthentication

PERMISSION = "reports:read"
REPORTS = ["q1", "q2"]


class TokenPeer(APIView):  # Authorization: Token <key>, as the REST framework documents it
    authentication_classes = [TokenAuthentication]
    permission_classes = [IsAuthenticated]

    def get(self, request: Any) -> Response:
        return Response({"user": request.user.pk, "reports": REPORTS})


class KavexAuthenticated(APIView):  # Authorization: Bearer <access token>
    authentication_classes = [KavexAuthentication]
    permission_classes = [IsAuthenticated]

    def get(self, request: Any) -> Response:
        return Response({"user": request.user.id, "reports": REPORTS})


class KavexPermitted(KavexAuthenticated):
    permission_classes = [HasPermission.with_permission(PERMISSION)]


@kavex_login_required
def decorated_login(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"user": request.kavex_user.id, "reports": REPORTS})  # type: ignore[attr-defined]


@require_permission(PERMISSION)
def decorated_permission(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"user": request.kavex_user.id, "reports": REPORTS})  # type: ignore[attr-defined]


def statements(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"statements": statement_count.statements()})


urlpatterns = [
    path("peer/", TokenPeer.as_view()),
    path("drf/authentication/", KavexAuthenticated.as_view()),
    path("drf/permission/", KavexPermitted.as_view()),
    path("decorated/login/", decorated_login),
    path("decorated/permission/", decorated_permission),
    path(statement_count.COUNT_PATH.lstrip("/"), statements),
]
