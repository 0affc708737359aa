"""A small application guarded by Kavex, for the tests of the test client and test cases:
REST framework views for users and API keys, and a plain Django view behind the middleware.

Its URLs serve as ``ROOT_URLCONF``; ``/service/`` is exempt from the middleware's login
requirement, since API key callers carry no user.
"""

from __future__ import annotations

from typing import Any

from django.http import HttpRequest, JsonResponse
from django.urls import path
from rest_framework.renderers import JSONRenderer
from rest_framework.response import Response
from rest_framework.views import APIView

from kavex.django.decorators import kavex_login_required
from kavex.django.drf import (
    HasAPIKeyScope,
    HasPermission,
    IsOrgAdmin,
    KavexAPIKeyAuthentication,
    KavexAuthentication,
)

SETTINGS = {
    "ROOT_URLCONF": "tests.django.testing.sample_app",
    "KAVEX": {"AUTH_EXEMPT_PATHS": ["/service/"]},
}


class Reports(APIView):
    authentication_classes = [KavexAuthentication]
    permission_classes = [HasPermission]
    renderer_classes = [JSONRenderer]
    required_permission = "reports:read"

    def get(self, request: Any) -> Response:
        return Response({"user": request.user.id, "organization": request.kavex_organization_id})

    def post(self, request: Any) -> Response:
        return Response({"body": request.body.decode(), "content_type": request.content_type})


class Members(APIView):
    authentication_classes = [KavexAuthentication]
    permission_classes = [IsOrgAdmin]
    renderer_classes = [JSONRenderer]

    def get(self, request: Any) -> Response:
        return Response({"admin": request.user.id})


class Usage(APIView):
    authentication_classes = [KavexAPIKeyAuthentication]
    permission_classes = [HasAPIKeyScope.with_scope("usage:read")]
    renderer_classes = [JSONRenderer]

    def get(self, request: Any) -> Response:
        return Response({"key": request.user.name})


@kavex_login_required
def me(request: HttpRequest) -> JsonResponse:
    user = request.kavex_user  # type: ignore[attr-defined]
    return JsonResponse({"user": user.id, "email": user.email})


urlpatterns = [
    path("api/reports/", Reports.as_view()),
    path("api/members/", Members.as_view()),
    path("service/usage/", Usage.as_view()),
    path("me/", me),
]
