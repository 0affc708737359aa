"""Callers of REST framework views for the tests: signed-in users, API keys and agents of the
in-memory gateway, and views guarded by the classes under test."""

from __future__ import annotations

from typing import Any

from rest_framework.renderers import JSONRenderer
from rest_framework.response import Response
from rest_framework.test import APIRequestFactory
from rest_framework.views import APIView

from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.user import User
from kavex.django.drf import (
    KavexAgentAuthentication,
    KavexAPIKeyAuthentication,
    KavexAuthentication,
)
from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack

Meta = dict[str, str]

EVERY_AUTHENTICATION = [KavexAuthentication, KavexAPIKeyAuthentication, KavexAgentAuthentication]


def signed_in(
    memory: MemoryStack,
    *,
    roles: list[str] | None = None,
    permissions: list[str] | None = None,
    store_roles: list[str] | None = None,
    organization_id: str = "org-1",
) -> tuple[User, Meta]:
    """A user with a live session whose record lists ``roles`` and ``permissions``; the user
    store also holds the user in ``store_roles`` (which grant their permissions)."""
    stored = run_sync(
        memory.provider.create_user(UserCreateInput(roles=store_roles or []), organization_id)
    )
    user = stored.model_copy(update={"roles": roles or [], "permissions": permissions or []})
    token = run_sync(memory.provider.create_session(user, organization_id)).access_token
    return user, {
        "HTTP_AUTHORIZATION": f"Bearer {token}",
        "HTTP_X_ORGANIZATION_ID": organization_id,
    }


def store_role(memory: MemoryStack, name: str, *permissions: str) -> None:
    run_sync(memory.provider.create_role(name, "org-1", permissions=list(permissions)))


def keyed(memory: MemoryStack, scopes: list[str], **options: Any) -> tuple[str, Meta]:
    """A new organisation key of org-1 with ``scopes``: its id and the request's header."""
    options.setdefault("tier", ApiKeyTier.ORGANIZATION)
    options.setdefault("organization_id", "org-1")
    record, plain = run_sync(memory.api_keys.create_api_key("key", scopes=scopes, **options))
    return record.id, {"HTTP_X_API_KEY": plain}


def delegated(memory: MemoryStack, scopes: list[str]) -> Meta:
    """The header of an active agent's delegation token granting ``scopes``."""
    token = memory.delegate(memory.agent(), scopes)
    return {"HTTP_X_DELEGATION_TOKEN": token.token}


def guarded(
    *permission_classes: Any, authentication: list[Any] | None = None, **attributes: Any
) -> Any:
    """A view answering 200 behind ``permission_classes`` (with the view ``attributes``)."""

    def get(self: APIView, request: Any) -> Response:
        return Response({"ok": True})

    view = type(
        "GuardedView",
        (APIView,),
        {
            "authentication_classes": EVERY_AUTHENTICATION
            if authentication is None
            else authentication,
            "permission_classes": list(permission_classes),
            "renderer_classes": [JSONRenderer],
            "get": get,
            **attributes,
        },
    )
    return view.as_view()


def call(view: Any, meta: Meta | None = None) -> Any:
    return view(APIRequestFactory().get("/guarded/", **(meta or {})))
