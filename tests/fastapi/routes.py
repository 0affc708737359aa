"""An application with one route per dependency of the integration."""

from __future__ import annotations

import warnings
from typing import Any

from fastapi import Depends, FastAPI, WebSocket

import kavex.fastapi as kf
from kavex.core.exceptions import RateLimitExceededError
from kavex.core.types.api_key import ApiKeyIdentity, ApiKeyTier
from kavex.core.types.dpop import DPoPProofClaims
from kavex.fastapi.dependencies import IAMDependencies
from kavex.fastapi.dpop import get_dpop_proof

iam = IAMDependencies()


def _deprecated(factory: Any, *args: Any) -> Any:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return factory(*args)


# Route path -> dependency. Guards answer {"ok": true}; the others name what they returned.
USER_GUARDS: dict[str, Any] = {
    "/permission": kf.require_permission("docs:read"),
    "/all-permissions": kf.require_all_permissions("docs:read", "docs:write"),
    "/role": kf.require_role("editor"),
    "/any-role": kf.require_any_role("editor", "admin"),
    "/org-admin": kf.require_org_admin(),
    "/org-member": kf.require_org_member(),
    "/platform-admin": kf.require_platform_admin(),
    "/state/permission": iam.require_permission("docs:read"),
    "/state/role": iam.require_role("editor"),
}
USER_SOURCES: dict[str, Any] = {
    "/user": kf.get_current_user,
    "/user-optional": kf.get_current_user_optional,
    "/state/user": iam.get_current_user,
    "/state/user-optional": iam.get_current_user_optional,
    "/dpop/user": kf.get_current_user_with_dpop,
}
KEY_GUARDS: dict[str, Any] = {
    "/key/scope": kf.require_api_key_scope("docs:read"),
    "/key/any-scope": kf.require_any_api_key_scope("docs:read", "docs:write"),
    "/key/tier": kf.require_api_key_tier(ApiKeyTier.ORGANIZATION),
    "/key/tiers": kf.require_api_key_tiers(ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL),
    "/key/platform": kf.require_platform_key(),
    "/key/organization": kf.require_organization_key(["docs:read"]),
    "/key/personal": kf.require_personal_key(["docs:read"]),
    "/key/flexible": kf.require_api_key([ApiKeyTier.ORGANIZATION], ["docs:read"]),
    "/key/master": _deprecated(kf.require_master_key, ["admin:*"]),
    "/key/client": _deprecated(kf.require_client_key, ["docs:read"]),
    "/key/user": _deprecated(kf.require_user_key, ["docs:read"]),
    "/key/service": _deprecated(kf.require_service_key, ["docs:read"]),
}
KEY_SOURCES: dict[str, Any] = {
    "/key/identity": kf.get_api_key_identity,
    "/key/identity-optional": kf.get_api_key_identity_optional,
    "/dpop/key": kf.get_api_key_identity_with_dpop,
}
AGENT_GUARDS: dict[str, Any] = {
    "/agent/scope": kf.require_agent_scope("docs:read"),
    "/agent/constraint": kf.require_resource_constraint("project", "alpha"),
    "/agent/chain-guard": kf.require_delegation_chain(),
}
AGENT_SOURCES: dict[str, Any] = {
    "/agent/me": kf.get_current_agent,
    "/agent/token": kf.get_delegation_token,
    "/agent/chain": kf.get_delegation_chain,
}


def _describe(value: Any) -> Any:
    if value is None:
        return None
    for attribute in ("api_key_id", "agent_id", "task_id", "id"):
        if hasattr(value, attribute):
            return {attribute: getattr(value, attribute)}
    return repr(value)


def _guarded(app: FastAPI, path: str, dependency: Any) -> None:
    @app.get(path, dependencies=[Depends(dependency)])
    async def route() -> dict[str, Any]:
        return {"ok": True}


def _source(app: FastAPI, path: str, dependency: Any) -> None:
    @app.get(path)
    async def route(value: Any = Depends(dependency)) -> dict[str, Any]:
        return {"value": _describe(value)}


def build_app() -> FastAPI:
    app = FastAPI()
    kf.add_exception_handlers(app)
    for routes, add in (
        (USER_GUARDS, _guarded),
        (KEY_GUARDS, _guarded),
        (AGENT_GUARDS, _guarded),
        (USER_SOURCES, _source),
        (KEY_SOURCES, _source),
        (AGENT_SOURCES, _source),
    ):
        for path, dependency in routes.items():
            add(app, path, dependency)

    # A bound key's route that also reads the request's proof, in either order of asking.
    @app.get("/dpop/key-then-proof")
    async def key_then_proof(
        identity: ApiKeyIdentity = Depends(kf.get_api_key_identity_with_dpop),
        proof: DPoPProofClaims = Depends(get_dpop_proof),
    ) -> dict[str, Any]:
        return {"key": identity.api_key_id, "jkt": proof.jwk_thumbprint}

    @app.get("/dpop/proof-then-key")
    async def proof_then_key(
        proof: DPoPProofClaims = Depends(get_dpop_proof),
        identity: ApiKeyIdentity = Depends(kf.get_api_key_identity_with_dpop),
    ) -> dict[str, Any]:
        return {"key": identity.api_key_id, "jkt": proof.jwk_thumbprint}

    @app.get("/throttled")
    async def throttled() -> None:
        raise RateLimitExceededError(wait_seconds=1.2)  # type: ignore[arg-type]

    return app


def build_websocket_app(guards: dict[str, Any], sources: dict[str, Any]) -> FastAPI:
    """An application with a WebSocket route per dependency: a guard's sends {"ok": true}
    once it admits the connection, a source's what it returned."""
    app = FastAPI()
    kf.add_exception_handlers(app)

    def guarded(path: str, dependency: Any) -> None:
        @app.websocket(path, dependencies=[Depends(dependency)])
        async def route(socket: WebSocket) -> None:
            await socket.accept()
            await socket.send_json({"ok": True})
            await socket.close()

    def source(path: str, dependency: Any) -> None:
        @app.websocket(path)
        async def route(socket: WebSocket, value: Any = Depends(dependency)) -> None:
            await socket.accept()
            await socket.send_json({"value": _describe(value)})
            await socket.close()

    for path, dependency in guards.items():
        guarded(path, dependency)
    for path, dependency in sources.items():
        source(path, dependency)
    return app
