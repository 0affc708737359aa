"""A view decorator's own check of the request's user or API key, for a request that the
middleware did not check, so that a guarded view works with or without it.

The check is the middleware's own step, whose outcome is kept on the request: a request that
passed the middleware is not checked again, and one that passes several decorators is checked
by the first of them only.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING

from kavex.django.middleware import (
    KavexAPIKeyMiddleware,
    KavexAuthenticationMiddleware,
    KavexOrganizationMiddleware,
)

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

__all__ = ["API_KEY", "USER", "Identify"]


def _serves_no_request(request: HttpRequest) -> HttpResponse:
    raise RuntimeError("a guard's credential step passes no request on")


class Identify:
    """Sets what ``middleware`` sets (``attribute`` among it) on a request it did not see;
    ``prepare`` first sets what that middleware relies on an earlier one for."""

    def __init__(
        self,
        middleware: type[KavexAuthenticationMiddleware | KavexAPIKeyMiddleware],
        attribute: str,
        prepare: Callable[[HttpRequest], None] | None = None,
    ) -> None:
        self._step = middleware(_serves_no_request)
        self._attribute = attribute
        self._prepare = prepare

    def _unchecked(self, request: HttpRequest) -> bool:
        if hasattr(request, self._attribute):
            return False
        if self._prepare is not None:
            self._prepare(request)
        return True

    def sync(self, request: HttpRequest) -> None:
        if self._unchecked(request):
            self._step._authenticate_sync(request)

    async def async_(self, request: HttpRequest) -> None:
        if self._unchecked(request):
            await self._step._authenticate_async(request)


USER = Identify(KavexAuthenticationMiddleware, "kavex_user")
# A key is held to the request's organisation, which the organisation middleware sets.
API_KEY = Identify(
    KavexAPIKeyMiddleware,
    "kavex_api_key_identity",
    prepare=KavexOrganizationMiddleware._extract_organization,
)
