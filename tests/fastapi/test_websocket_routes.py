"""WebSocket routes beside HTTP ones: the dependencies and guards of a connection share their
checks as a request's do, wherever the route is declared.

Starlette's test client drives the connections: the uvicorn installed here serves no WebSocket
without a WebSocket library of its own.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable

from fastapi import Depends, FastAPI, WebSocket
from fastapi.testclient import TestClient

from kavex.core.types.user import User
from kavex.fastapi import get_current_user, require_org_admin, require_permission, require_role
from kavex.fastapi.dependencies import IAMDependencies
from kavex.providers.native.config import NativeConfig
from tests.fastapi.helpers import Stack, user, websocket_answer
from tests.fastapi.native_app import native_app
from tests.fastapi.test_native_road import PASSWORD, _seed
from tests.providers.native.conftest import native_config, native_database
from tests.support.native_store import counted_statements

__all__ = ["native_config", "native_database"]  # fixtures used from the native tests

EMAIL = "road@example.com"

iam = IAMDependencies()


def test_one_check_per_connection(app: FastAPI, client: TestClient, stack: Stack) -> None:
    """The guards and user dependencies of a connection share one session check, the
    module-level ones as the application state's."""

    @app.websocket(
        "/guarded",
        dependencies=[Depends(require_role("editor")), Depends(require_permission("docs:read"))],
    )
    async def guarded(
        socket: WebSocket,
        me: User = Depends(get_current_user),
        again: User = Depends(iam.get_current_user),
    ) -> None:
        await socket.accept()
        await socket.send_json({"id": me.id})
        await socket.close()

    editor = user(roles=["editor"], permissions=["docs:read"])
    headers = {"Authorization": f"Bearer {stack.token(editor)}"}
    assert websocket_answer(client, "/guarded", headers) == {"id": editor.id}
    assert stack.sessions.checks == 1
    assert websocket_answer(client, "/guarded", headers) == {"id": editor.id}
    assert stack.sessions.checks == 2  # never shared across connections


def test_login_connect_and_logout_on_the_native_store(
    native_config: Callable[..., NativeConfig],
) -> None:
    """A connection of a logged-in user costs the store what a request does, however many
    dependencies and guards share its check; after logout the next connection is refused."""
    config = native_config()
    org, user_id = asyncio.run(_seed(config))
    app = native_app(config)

    @app.websocket(
        "/live", dependencies=[Depends(require_org_admin()), Depends(require_role("org_admin"))]
    )
    async def live(socket: WebSocket, me: User = Depends(get_current_user)) -> None:
        await socket.accept()
        await socket.send_json({"id": me.id})
        await socket.close()

    with TestClient(app) as client:
        query = {"organization_id": org}
        login = client.post("/login", params=query, json={"email": EMAIL, "password": PASSWORD})
        headers = {"Authorization": f"Bearer {login.json()['access_token']}"}
        path = f"/live?organization_id={org}"
        assert websocket_answer(client, path, headers) == {"id": user_id}
        with counted_statements(app.state.provider) as requested:
            assert client.get("/admin", params=query, headers=headers).status_code == 200
        with counted_statements(app.state.provider) as connected:
            assert websocket_answer(client, path, headers) == {"id": user_id}
        assert len(connected) == len(requested) > 0

        assert client.post("/logout", params=query, headers=headers).json() == {"ok": True}
        assert websocket_answer(client, path, headers) == 401
