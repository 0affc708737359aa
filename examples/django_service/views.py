from typing import Any

from django.http import HttpRequest, JsonResponse
from rest_framework.response import Response
from rest_framework.views import APIView

from kavex.django import kavex_login_required, require_permission
from kavex.django.drf import (
    HasAPIKeyScope,
    HasPermission,
    KavexAPIKeyAuthentication,
    KavexAuthentication,
)


@kavex_login_required  # Authorization: Bearer <access token>, or DPoP <bound token> and a proof
def me(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"id": request.kavex_user.id})  # type: ignore[attr-defined]


@require_permission("reports:read")  # 401 without a user, 403 without the permission
def reports(request: HttpRequest) -> JsonResponse:
    user = request.kavex_user  # type: ignore[attr-defined]
    return JsonResponse({"user": user.id, "reports": ["q1", "q2"]})


# --8<-- [start:reports_api]
class ReportsApi(APIView):  # Authorization: Bearer <token>, or DPoP <token> and a proof
    authentication_classes = [KavexAuthentication]
    permission_classes = [HasPermission.with_permission("reports:read")]

    def get(self, request: Any) -> Response:
        return Response({"user": request.user.id, "reports": ["q1", "q2"]})


# --8<-- [end:reports_api]


# X-API-Key: <key>, and a DPoP proof for a key bound to a client key
class StatusApi(APIView):
    authentication_classes = [KavexAPIKeyAuthentication]
    permission_classes = [HasAPIKeyScope.with_scope("status:read")]

    def get(self, request: Any) -> Response:
        return Response({"status": "ok", "key": request.user.name})
