"""The ``DPoP-Nonce`` the answer to a request whose proof passed carries (RFC 9449 section 8).

Whichever check passed the proof (a middleware's, a REST framework class's) keeps the nonce on
the request; the credential middlewares put it on the answer, unless the view set its own.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from kavex.django._checks import checks_of

if TYPE_CHECKING:
    from django.http import HttpResponse

    from kavex.core.gateway import IAMGateway

__all__ = ["DPOP_NONCE_HEADER", "keep_answer_nonce", "send_answer_nonce"]

DPOP_NONCE_HEADER = "DPoP-Nonce"
_ATTRIBUTE = "_kavex_answer_nonce"


async def keep_answer_nonce(request: Any, gateway: IAMGateway) -> None:
    """Keep on ``request`` the nonce its answer sends for the proof it passed, if any. Run it
    on the bridge."""
    nonce = await checks_of(request).answer_nonce(gateway)
    if nonce is not None:
        setattr(getattr(request, "_request", request), _ATTRIBUTE, nonce)


def send_answer_nonce(request: Any, response: HttpResponse) -> HttpResponse:
    """``response`` with the kept nonce, where the view set none."""
    nonce = getattr(getattr(request, "_request", request), _ATTRIBUTE, None)
    if nonce is not None and not response.has_header(DPOP_NONCE_HEADER):
        response[DPOP_NONCE_HEADER] = nonce
    return response
