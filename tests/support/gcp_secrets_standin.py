"""A loopback stand-in for the Secret Manager REST interface, for the real client library.

It answers the calls the secret backend makes (create a secret, add a version, access a version
by number or as "latest", list the versions, delete a secret) in the service's JSON form, with its error bodies
({"error": {"code", "message", "status"}}) for a secret that exists or is missing and for a
project the caller may not use. It records every call it answered, as (method, path, query).
"""

from __future__ import annotations

import base64
import re
from dataclasses import dataclass, field
from typing import Any

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

_SECRET_ID = re.compile(r"[A-Za-z0-9_-]{1,255}")
_STATUS = {
    400: "INVALID_ARGUMENT",
    403: "PERMISSION_DENIED",
    404: "NOT_FOUND",
    409: "ALREADY_EXISTS",
}


@dataclass
class SecretManagerStandIn:
    """Secrets by resource name with their version payloads, and the projects that refuse."""

    secrets: dict[str, list[bytes]] = field(default_factory=dict)
    replication: dict[str, Any] = field(default_factory=dict)
    denied_projects: set[str] = field(default_factory=set)
    calls: list[tuple[str, str, dict[str, str]]] = field(default_factory=list)

    def app(self) -> Starlette:
        secret = "/v1/projects/{project}/secrets/{secret}"
        return Starlette(
            routes=[
                Route("/v1/projects/{project}/secrets", self._create, methods=["POST"]),
                Route(secret + ":addVersion", self._add_version, methods=["POST"]),
                Route(secret + "/versions/{version}:access", self._access, methods=["GET"]),
                Route(secret + "/versions", self._list_versions, methods=["GET"]),
                Route(secret, self._delete, methods=["DELETE"]),
            ]
        )

    def _refused(self, request: Request) -> Response | None:
        query = {k: v for k, v in request.query_params.items() if not k.startswith("$")}
        self.calls.append((request.method, request.url.path, query))
        project = request.path_params["project"]
        if project in self.denied_projects:
            return _error(
                403,
                f"Permission denied on resource {request.url.path.removeprefix('/v1/')} "
                "(or it may not exist).",
            )
        return None

    async def _create(self, request: Request) -> Response:
        if (refused := self._refused(request)) is not None:
            return refused
        secret_id = request.query_params.get("secretId", "")
        if not _SECRET_ID.fullmatch(secret_id):
            return _error(400, "Secret ID may hold only letters, digits, '-' and '_'.")
        name = f"projects/{request.path_params['project']}/secrets/{secret_id}"
        if name in self.secrets:
            return _error(409, f"Secret [{name}] already exists.")
        body = await request.json()
        self.secrets[name] = []
        self.replication[name] = body.get("replication")
        return JSONResponse({"name": name, "replication": body.get("replication")})

    async def _add_version(self, request: Request) -> Response:
        if (refused := self._refused(request)) is not None:
            return refused
        name = _secret_name(request)
        if name not in self.secrets:
            return _error(404, f"Secret [{name}] not found or has no versions.")
        payload = (await request.json())["payload"]
        self.secrets[name].append(base64.b64decode(payload["data"]))
        version = f"{name}/versions/{len(self.secrets[name])}"
        return JSONResponse({"name": version, "state": "ENABLED"})

    async def _access(self, request: Request) -> Response:
        if (refused := self._refused(request)) is not None:
            return refused
        name = _secret_name(request)
        versions = self.secrets.get(name) or []
        asked = request.path_params["version"]
        number = len(versions) if asked == "latest" else int(asked) if asked.isdigit() else 0
        if not 1 <= number <= len(versions):
            return _error(404, f"Secret [{name}] not found or has no versions.")
        data = base64.b64encode(versions[number - 1]).decode()
        return JSONResponse({"name": f"{name}/versions/{number}", "payload": {"data": data}})

    async def _list_versions(self, request: Request) -> Response:
        if (refused := self._refused(request)) is not None:
            return refused
        name = _secret_name(request)
        if name not in self.secrets:
            return _error(404, f"Secret [{name}] not found.")
        # Newest first, as the service lists them; a version here is never disabled.
        numbers = range(len(self.secrets[name]), 0, -1)
        listed = [{"name": f"{name}/versions/{n}", "state": "ENABLED"} for n in numbers]
        return JSONResponse({"versions": listed, "totalSize": len(listed)})

    async def _delete(self, request: Request) -> Response:
        if (refused := self._refused(request)) is not None:
            return refused
        name = _secret_name(request)
        if self.secrets.pop(name, None) is None:
            return _error(404, f"Secret [{name}] not found.")
        return JSONResponse({})


def _secret_name(request: Request) -> str:
    return f"projects/{request.path_params['project']}/secrets/{request.path_params['secret']}"


def _error(code: int, message: str) -> JSONResponse:
    return JSONResponse(
        {"error": {"code": code, "message": message, "status": _STATUS[code]}}, status_code=code
    )
