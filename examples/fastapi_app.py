"""A FastAPI service on the native store: log in, then call guarded routes."""

import logging
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import Any

from fastapi import Depends, FastAPI
from pydantic import BaseModel, EmailStr, Field

from examples.native_gateway import build_gateway, startup_failure
from kavex.core.exceptions import AuthenticationError
from kavex.core.types.inputs import PasswordCredentials
from kavex.core.types.user import User
from kavex.core.unavailability import raise_if_unavailable
from kavex.fastapi import (
    add_exception_handlers,
    get_current_user,
    get_iam_gateway,
    require_api_key_scope,
    require_permission,
    set_iam_gateway,
)

ORGANIZATION = "default"  # the organisation the native store creates on first use
# Kavex's warnings (why a session was refused, say) with their level and logger, beside the
# server's own lines; a host that has set up logging keeps its own.
logging.basicConfig(format="%(levelname)s: %(name)s: %(message)s")


class StartFailed(Exception):
    """A start that cannot succeed, said in one line."""


class OneLineStartFailure:
    """Tells the server of a failed start in the failure's one line, in place of the
    traceback the framework sends; the server then ends with a failed status."""

    def __init__(self, app: Any) -> None:
        self.app = app

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] != "lifespan":
            await self.app(scope, receive, send)
            return
        held: list[Any] = []

        async def send_unless_failed(message: Any) -> None:
            if message["type"] == "lifespan.startup.failed":
                held.append(message)  # sent below, once what failed is known
            else:
                await send(message)

        try:
            await self.app(scope, receive, send_unless_failed)
        except StartFailed as failure:
            await send({"type": "lifespan.startup.failed", "message": str(failure)})
        except BaseException:
            for message in held:  # a fault of the service itself: its traceback
                await send(message)
            raise


# --8<-- [start:app]
@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    try:
        gateway = build_gateway()
        await gateway.initialize()  # applies pending migrations, seeds roles and organisation
    except Exception as exc:  # a missing setting, the database unreachable: say it in one line
        raise StartFailed(f"Cannot start: {startup_failure(exc)}") from None
    set_iam_gateway(gateway, default_organization_id=ORGANIZATION)
    app.state.iam_gateway = gateway  # the DPoP dependencies read the application state
    app.state.default_organization_id = ORGANIZATION
    yield
    await gateway.close()


app = FastAPI(lifespan=lifespan)
app.add_middleware(OneLineStartFailure)
add_exception_handlers(app)  # AuthenticationError 401, AuthorizationError 403, 429, 500
# --8<-- [end:app]


class Login(BaseModel):
    email: EmailStr  # an address the e-mail check refuses is a 422, never a 500
    password: str = Field(repr=False)
    organization_id: str = ORGANIZATION  # the user's own: kavex bootstrap-admin prints it


@app.post("/login")
async def login(body: Login) -> dict[str, str]:
    credentials = PasswordCredentials(email=body.email, password=body.password)
    result = await get_iam_gateway().authenticate(credentials, body.organization_id)
    raise_if_unavailable(result)  # the store did not answer: 503, not a wrong password
    if not result.is_ok or result.token is None:
        raise AuthenticationError("Invalid credentials")
    return {"access_token": result.token.access_token}


# --8<-- [start:routes]
@app.get("/me")  # Authorization: Bearer <access token>
async def me(user: User = Depends(get_current_user)) -> dict[str, str | None]:
    return {"id": user.id, "email": user.email}


@app.get("/reports", dependencies=[Depends(require_permission("reports:read"))])
async def reports() -> list[str]:
    return ["q1", "q2"]


# --8<-- [end:routes]


@app.get("/status", dependencies=[Depends(require_api_key_scope("status:read"))])
async def status() -> dict[str, str]:  # X-API-Key: <key>
    return {"status": "ok"}
