"""Guarded views of the test project: function and class-based, plain and coroutine."""

from __future__ import annotations

from typing import Any

from django.http import HttpRequest, JsonResponse
from django.views import View
from rest_framework.renderers import JSONRenderer
from rest_framework.response import Response
from rest_framework.views import APIView

from kavex.django import (
    AgentScopeRequiredMixin,
    APIKeyScopeRequiredMixin,
    PermissionRequiredMixin,
    kavex_login_required,
    require_agent_scope,
    require_api_key_scope,
    require_permission,
)
from kavex.django.drf import (
    HasAgentScope,
    HasAPIKeyScope,
    HasPermission,
    KavexAgentAuthentication,
    KavexAPIKeyAuthentication,
    KavexAuthentication,
)
from tests.django.project.views import FAILURES, django_user_seen


def _seen(request: HttpRequest) -> JsonResponse:
    user = getattr(request, "kavex_user", None)
    agent = getattr(request, "kavex_agent", None)
    return JsonResponse(
        {"user": user and user.id, "agent": agent and agent.id},
    )


@require_permission("reports:read")
def reports(request: HttpRequest) -> JsonResponse:
    return _seen(request)


@require_permission("reports:read")
async def reports_async(request: HttpRequest) -> JsonResponse:
    return _seen(request)


class Reports(PermissionRequiredMixin, View):
    required_permission = "reports:read"

    def get(self, request: HttpRequest) -> JsonResponse:
        return _seen(request)


class ReportsAsync(PermissionRequiredMixin, View):
    required_permission = "reports:read"

    async def get(self, request: HttpRequest) -> JsonResponse:
        return _seen(request)


@kavex_login_required
@require_permission("reports:read")
def reports_twice_guarded(request: HttpRequest) -> JsonResponse:
    return _seen(request)


@require_api_key_scope("reports:read")
def key_reports(request: HttpRequest) -> JsonResponse:
    return _seen(request)


@require_api_key_scope("reports:read")
async def key_reports_async(request: HttpRequest) -> JsonResponse:
    return _seen(request)


class KeyReportsAsync(APIKeyScopeRequiredMixin, View):
    required_scope = "reports:read"

    async def get(self, request: HttpRequest) -> JsonResponse:
        return _seen(request)


@require_agent_scope("docs:read")
def agent_docs(request: HttpRequest) -> JsonResponse:
    return _seen(request)


@require_agent_scope("docs:read")
async def agent_docs_async(request: HttpRequest) -> JsonResponse:
    return _seen(request)


class AgentDocs(AgentScopeRequiredMixin, View):
    agent_scope = "docs:read"

    def get(self, request: HttpRequest) -> JsonResponse:
        return _seen(request)


class AgentDocsAsync(AgentScopeRequiredMixin, View):
    agent_scope = "docs:read"

    async def get(self, request: HttpRequest) -> JsonResponse:
        return _seen(request)


class AgentDocsApi(APIView):
    authentication_classes = [KavexAgentAuthentication]
    permission_classes = [HasAgentScope.with_scope("docs:read")]
    renderer_classes = [JSONRenderer]

    def get(self, request: Any) -> Response:
        return Response({"agent": request.user.id, "acting_for": request.user.acting_for})


class _ApiView(APIView):
    renderer_classes = [JSONRenderer]

    def get(self, request: Any) -> Response:
        return Response({"ok": True})


class ReportsApi(_ApiView):
    authentication_classes = [KavexAuthentication]
    permission_classes = [HasPermission.with_permission("reports:read")]


class ReportsApiByMiddleware(_ApiView):
    """The user the Django middleware found, checked by the framework's permission class."""

    authentication_classes: list[Any] = []
    permission_classes = [HasPermission.with_permission("reports:read")]


class KeyReportsApi(_ApiView):
    authentication_classes = [KavexAPIKeyAuthentication]
    permission_classes = [HasAPIKeyScope.with_scope("reports:read")]


class KeyReportsApiByMiddleware(_ApiView):
    """The key the Django middleware found, checked by the framework's permission class."""

    authentication_classes: list[Any] = []
    permission_classes = [HasAPIKeyScope.with_scope("reports:read")]


class DjangoUserApi(_ApiView):
    """The Django user the REST framework authentication mirrored the caller into."""

    authentication_classes = [KavexAuthentication]

    def get(self, request: Any) -> Response:
        return Response(django_user_seen(getattr(request.user.kavex_user, "_django_user", None)))


class FailApi(_ApiView):
    """Raises the library exception named in its path."""

    def get(self, request: Any, kind: str) -> Response:
        raise FAILURES[kind]
