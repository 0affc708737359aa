"""A loopback stand-in for the parts of Vault that the secret backend uses.

It answers the token look-up and the key-value version 2 endpoints (write and read of
``/v1/<mount>/data/<path>``, read and delete of ``/v1/<mount>/metadata/<path>``) the way a Vault
server does: JSON bodies under "data", errors as {"errors": [...]}, 403 for a token it does not
know, and a delete of metadata that succeeds whether or not anything was there. Tests may
script one answer per method and path, and file versions directly.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route


@dataclass
class VaultStandIn:
    """Tokens and what they may do, the mounts, and the secrets: path -> data of each version."""

    tokens: dict[str, bool] = field(default_factory=dict)  # token -> may use the kv engine
    mounts: set[str] = field(default_factory=lambda: {"secret"})
    secrets: dict[tuple[str, str], list[dict[str, Any]]] = field(default_factory=dict)
    scripted: dict[tuple[str, str], tuple[int, Any]] = field(default_factory=dict)

    def app(self) -> Starlette:
        return Starlette(
            routes=[
                Route("/v1/auth/token/lookup-self", self._lookup_self, methods=["GET"]),
                Route(
                    "/v1/{mount}/{kind:str}/{path:path}",
                    self._kv,
                    methods=["GET", "POST", "PUT", "DELETE"],
                ),
            ]
        )

    async def _lookup_self(self, request: Request) -> Response:
        token = request.headers.get("X-Vault-Token", "")
        if token not in self.tokens:
            return _errors(403, "permission denied")
        return JSONResponse({"data": {"id": "[token]", "policies": ["default"]}})

    async def _kv(self, request: Request) -> Response:
        scripted = self.scripted.get((request.method, request.url.path))
        if scripted is not None:
            status, body = scripted
            return JSONResponse(body, status_code=status)
        if not self.tokens.get(request.headers.get("X-Vault-Token", ""), False):
            return _errors(403, "1 error occurred:\n\t* permission denied\n\n")
        mount, kind = request.path_params["mount"], request.path_params["kind"]
        if mount not in self.mounts or kind not in ("data", "metadata"):
            return _errors(404, f"no handler for route '{mount}/{kind}'")
        key = (mount, request.path_params["path"])
        versions = self.secrets.get(key)
        if kind == "metadata":
            if request.method == "DELETE":
                self.secrets.pop(key, None)
                return Response(status_code=204)
            if not versions:
                return _errors(404)
            return JSONResponse({"data": {"current_version": len(versions)}})
        if request.method in ("POST", "PUT"):
            body = await request.json()
            if not isinstance(body.get("data"), dict):
                return _errors(400, "no data provided")
            self.secrets.setdefault(key, []).append(body["data"])
            return JSONResponse({"data": _version(len(self.secrets[key]))})
        if not versions:
            return _errors(404)
        return JSONResponse({"data": {"data": versions[-1], "metadata": _version(len(versions))}})


CREATED = datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc).isoformat()


def _version(number: int) -> dict[str, Any]:
    return {
        "created_time": CREATED,
        "custom_metadata": None,
        "deletion_time": "",
        "destroyed": False,
        "version": number,
    }


def _errors(status: int, *errors: str) -> JSONResponse:
    return JSONResponse({"errors": list(errors)}, status_code=status)
