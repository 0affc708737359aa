"""The main road on the native store: an application that logs users in and out, and a
provider composed from the native capabilities that road needs."""

from __future__ import annotations

from collections.abc import AsyncIterator, Callable, Mapping
from contextlib import asynccontextmanager
from typing import Any

from fastapi import Depends, FastAPI, Header
from pydantic import BaseModel, Field

from kavex.core.exceptions import AuthenticationError
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import PasswordCredentials
from kavex.core.types.user import User
from kavex.fastapi import (
    add_exception_handlers,
    get_current_user,
    get_iam_gateway,
    require_org_admin,
    require_role,
    set_iam_gateway,
)
from kavex.fastapi._users import _extract_token_from_header
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins.auth import NativeAuthMixin
from kavex.providers.native.mixins.base import NativeBaseMixin
from kavex.providers.native.mixins.session import NativeSessionMixin
from kavex.providers.native.mixins.user_store import NativeUserStoreMixin


class SessionProvider(NativeBaseMixin, NativeAuthMixin, NativeSessionMixin, NativeUserStoreMixin):
    """Password login, sessions and users of the native store."""


class Login(BaseModel):
    email: str
    password: str = Field(repr=False)


def gateway_app(
    build: Callable[[], tuple[IAMGateway, Any]], default_organization_id: str | None = None
) -> FastAPI:
    """An application whose gateway (and the provider ``build`` gives with it, kept as
    ``app.state.provider``) is built, registered (in the module and in the application's
    state) and closed on the server's own event loop, in the lifespan."""

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        gateway, provider = build()
        await gateway.initialize()
        app.state.provider = provider
        app.state.iam_gateway = gateway
        app.state.default_organization_id = default_organization_id
        set_iam_gateway(gateway, default_organization_id)
        try:
            yield
        finally:
            reset_global_state()
            await gateway.close()

    app = FastAPI(lifespan=lifespan)
    add_exception_handlers(app)
    return app


def guarded_app(
    build: Callable[[], tuple[IAMGateway, Any]],
    default_organization_id: str,
    guards: Mapping[str, Callable[[], Any]],
) -> FastAPI:
    """``gateway_app`` with a route "/name" for each guard, answering {"ok": true} past it."""
    app = gateway_app(build, default_organization_id)
    for name, guard in guards.items():

        @app.get(f"/{name}", dependencies=[Depends(guard())])
        async def route() -> dict[str, bool]:
            return {"ok": True}

    return app


def native_app(config: NativeConfig) -> FastAPI:
    def build() -> tuple[IAMGateway, Any]:
        provider = SessionProvider(config)
        gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
        return gateway, provider

    app = gateway_app(build)

    @app.post("/login")
    async def login(body: Login, organization_id: str) -> dict[str, Any]:
        credentials = PasswordCredentials(email=body.email, password=body.password)
        result = await get_iam_gateway().authenticate(credentials, organization_id)
        if not result.is_ok or result.token is None:
            raise AuthenticationError(result.error.message)
        return {"access_token": result.token.access_token}

    @app.post("/logout")
    async def logout(
        organization_id: str, authorization: str | None = Header(default=None)
    ) -> dict[str, bool]:
        token = _extract_token_from_header(authorization)
        if token is None:
            raise AuthenticationError("Missing or invalid authorization header")
        result = await get_iam_gateway().logout(token, organization_id)
        return {"ok": result.is_ok}

    @app.get("/me")
    async def me(user: User = Depends(get_current_user)) -> dict[str, Any]:
        return {"id": user.id, "email": user.email}

    @app.get(
        "/admin",
        dependencies=[Depends(require_org_admin()), Depends(require_role("org_admin"))],
    )
    async def admin(user: User = Depends(get_current_user)) -> dict[str, Any]:
        return {"id": user.id, "email": user.email}

    return app
