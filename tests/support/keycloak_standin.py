"""A scripted loopback stand-in for the Keycloak answers a real server will not give on demand.

Tests script replies per method and path (status, body, headers, a delay before answering, or
a number of requests to wait for before answering any) and read back every request it received,
raw path and query order included. It is an ASGI app served by uvicorn on 127.0.0.1 in a
thread, so the real httpx transport is exercised.
"""

from __future__ import annotations

import asyncio
import base64
import contextlib
import json
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import parse_qsl

from tests.support.asgi_server import read_body, serve

ADMIN_TOKEN_PATH = "/realms/master/protocol/openid-connect/token"
STANDIN_ADMIN_TOKEN = "standin-admin-token"
GATHER_WAIT_S = 10.0


def _segment(value: Any) -> str:
    return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode("ascii")


def access_token(**claims: Any) -> str:
    """A token in the form of Keycloak's access tokens, a JWS whose payload holds ``claims``
    (Kavex reads a token's own audience there), for scripted introspection answers: nothing
    checks its signature but the stand-in's answer."""
    return ".".join([_segment({"alg": "RS256", "typ": "JWT"}), _segment(claims), "c2lnbmF0dXJl"])


# A token of the back end's client that carries no audience of its own.
STANDIN_TOKEN = access_token(typ="Bearer", azp="kavex-backend")


@dataclass
class Reply:
    """One scripted answer; a body that is not bytes or text is sent as JSON."""

    status: int = 200
    body: Any = b""
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    # Answer only once this many requests of the route have arrived (at most GATHER_WAIT_S
    # later): requests sent one after another never meet.
    together: int = 0

    def content(self) -> tuple[bytes, str]:
        if isinstance(self.body, bytes):
            return self.body, "application/octet-stream"
        if isinstance(self.body, str):
            return self.body.encode(), "text/plain; charset=utf-8"
        return json.dumps(self.body).encode(), "application/json"


@dataclass
class Seen:
    """One request as the stand-in received it."""

    method: str
    raw_path: str
    query: list[tuple[str, str]]
    headers: dict[str, str]
    body: bytes

    @property
    def form(self) -> list[tuple[str, str]]:
        return parse_qsl(self.body.decode(), keep_blank_values=True)

    @property
    def json(self) -> Any:
        return json.loads(self.body)


class StandIn:
    """The ASGI app: answers scripted replies and records requests."""

    def __init__(self) -> None:
        self.routes: dict[tuple[str, str], list[Reply]] = {}
        self.requests: list[Seen] = []
        self.base_url = ""
        self._gathered: dict[tuple[str, str], asyncio.Event] = {}

    def reset(self) -> None:
        self.routes.clear()
        self.requests.clear()
        self._gathered.clear()

    def on(self, method: str, raw_path: str, *replies: Reply) -> None:
        """Answer ``method raw_path`` with ``replies`` in turn; the last one repeats."""
        self.routes[(method, raw_path)] = list(replies)

    def grant_admin_token(self, token: str = STANDIN_ADMIN_TOKEN, expires_in: float = 60) -> None:
        body = {"access_token": token, "expires_in": expires_in}
        self.on("POST", ADMIN_TOKEN_PATH, Reply(body=body))

    def seen(self, method: str, raw_path: str) -> list[Seen]:
        return [r for r in self.requests if (r.method, r.raw_path) == (method, raw_path)]

    def _reply(self, method: str, raw_path: str) -> Reply:
        replies = self.routes.get((method, raw_path))
        if not replies:
            return Reply(404, {"error": "not scripted"})
        return replies.pop(0) if len(replies) > 1 else replies[0]

    async def _gather(self, method: str, raw_path: str, count: int) -> None:
        route = (method, raw_path)
        gathered = self._gathered.setdefault(route, asyncio.Event())
        if len(self.seen(method, raw_path)) >= count:
            gathered.set()
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(gathered.wait(), GATHER_WAIT_S)

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return
        body = await read_body(receive)
        raw_path = scope["raw_path"].decode("ascii")
        query = parse_qsl(scope["query_string"].decode(), keep_blank_values=True)
        headers = {k.decode("latin-1"): v.decode("latin-1") for k, v in scope["headers"]}
        self.requests.append(Seen(scope["method"], raw_path, query, headers, body))
        reply = self._reply(scope["method"], raw_path)
        if reply.together:
            await self._gather(scope["method"], raw_path, reply.together)
        if reply.delay:
            await asyncio.sleep(reply.delay)
        content, content_type = reply.content()
        # A scripted Content-Type replaces the one the body's kind would give.
        if not any(name.lower() == "content-type" for name in reply.headers):
            reply_headers = [(b"content-type", content_type.encode())]
        else:
            reply_headers = []
        reply_headers += [(k.encode(), v.encode()) for k, v in reply.headers.items()]
        await send(
            {"type": "http.response.start", "status": reply.status, "headers": reply_headers}
        )
        await send({"type": "http.response.body", "body": content})


def serve_standin() -> Iterator[StandIn]:
    """A stand-in served on a free loopback port for the duration of the generator."""
    app = StandIn()
    with serve(app) as base_url:
        app.base_url = base_url
        yield app
