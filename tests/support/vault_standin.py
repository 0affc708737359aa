"""A loopback stand-in for the answers of a Vault server that a real one does not give on
demand: a write answered without its entries, a server error. The key-value behaviour itself is
tested against a real OpenBao server (``tests.support.openbao``).

It answers the token look-up as a server does (403 for a token it does not know), and each
method and path of the key-value engine with the answer a test scripted for it, else 404.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route


@dataclass
class VaultStandIn:
    """The tokens it knows, and the scripted answers: (method, path) -> (status, body)."""

    tokens: set[str] = field(default_factory=set)
    scripted: dict[tuple[str, str], tuple[int, Any]] = field(default_factory=dict)

    def app(self) -> Starlette:
        return Starlette(
            routes=[
                Route("/v1/auth/token/lookup-self", self._lookup_self, methods=["GET"]),
                Route("/v1/{rest:path}", self._scripted, methods=["GET", "POST", "DELETE"]),
            ]
        )

    async def _lookup_self(self, request: Request) -> Response:
        if request.headers.get("X-Vault-Token", "") not in self.tokens:
            return JSONResponse({"errors": ["permission denied"]}, status_code=403)
        return JSONResponse({"data": {"id": "[token]", "policies": ["default"]}})

    async def _scripted(self, request: Request) -> Response:
        status, body = self.scripted.get((request.method, request.url.path), (404, {"errors": []}))
        return JSONResponse(body, status_code=status)
