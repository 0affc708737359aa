"""A flood of proofs without a nonce, as anyone can send, and a standard RFC 9449 client
(requests-oauth2client) served after it, counting what it sends."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

import requests
from requests.adapters import HTTPAdapter
from requests_oauth2client import DPoPKey, DPoPToken

FLOOD = 200_000
_AT_ONCE = 500


async def flood(send_one: Callable[[], Awaitable[None]], count: int = FLOOD) -> None:
    """``send_one`` ``count`` times, a few hundred at once, as many clients would."""
    for start in range(0, count, _AT_ONCE):
        await asyncio.gather(*(send_one() for _ in range(min(_AT_ONCE, count - start))))


class _CountingAdapter(HTTPAdapter):
    """Counts every request put on the wire, the client's own repeats included."""

    sent = 0

    def send(self, request: Any, *args: Any, **kwargs: Any) -> Any:
        self.sent += 1
        return super().send(request, *args, **kwargs)


def standard_client_calls(
    url: str, token: str, key: DPoPKey, calls: int = 4, headers: dict[str, str] | None = None
) -> tuple[list[requests.Response], int]:
    """The answers to ``calls`` GETs of ``url`` by the library's DPoP token, which signs
    again with the nonce a refusal sends; and how many requests it sent for them."""
    adapter = _CountingAdapter()
    auth = DPoPToken(token, _dpop_key=key)
    with requests.Session() as http:
        http.mount("http://", adapter)
        http.headers.update(headers or {})
        answers = [http.get(url, auth=auth) for _ in range(calls)]
    return answers, adapter.sent
