"""Request helpers of the Django integration: the request attribute accessors, and the names
of the sync bridge (``kavex.django.bridge``) and of the header readers
(``kavex.django.headers``) as this module has always offered them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.django.bridge import (
    call_on_bridge,
    is_async_request,
    run_on_bridge,
    run_sync,
    sync_and_async,
)
from kavex.django.headers import (
    extract_api_key_from_request,
    extract_dpop_credentials_from_request,
    extract_organization_id_from_request,
    extract_token_from_request,
)

if TYPE_CHECKING:
    from django.http import HttpRequest

    from kavex.core.types.user import User

__all__ = [
    "RequestAttributesMixin",
    "extract_api_key_from_request",
    "extract_dpop_credentials_from_request",
    "extract_organization_id_from_request",
    "extract_token_from_request",
    "call_on_bridge",
    "is_async_request",
    "run_on_bridge",
    "run_sync",
    "sync_and_async",
]


class RequestAttributesMixin:
    """Accessors for the request attributes that the authentication middleware sets."""

    @staticmethod
    def get_kavex_user(request: HttpRequest) -> User | None:
        return getattr(request, "kavex_user", None)

    @staticmethod
    def get_kavex_organization_id(request: HttpRequest) -> str | None:
        return getattr(request, "kavex_organization_id", None)

    @staticmethod
    def is_kavex_authenticated(request: HttpRequest) -> bool:
        return getattr(request, "kavex_user", None) is not None
