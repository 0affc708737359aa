"""A guarded request on the native store leaves no cyclic garbage: whatever it made is freed
when it ends, so the collector's young collections find nothing of it and promote nothing of
it to the older generations, whose collections walk every object the service keeps.

Counted, not timed: the collector is paused while the requests are served, and what a full
collection then finds unreachable is what they left, in each of two runs of requests.
"""

from __future__ import annotations

import gc
from collections import Counter
from collections.abc import Awaitable, Callable, Iterator, MutableMapping
from contextlib import contextmanager
from typing import Any

import pytest
from fastapi import Depends, FastAPI

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.user import User
from kavex.fastapi import (
    add_exception_handlers,
    get_current_agent,
    get_current_user,
    require_agent_scope,
    require_permission,
    set_iam_gateway,
)
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.native import NativeConfig, NativeProvider
from tests.providers.native.conftest import native_config, native_database
from tests.support.native_store import add_organization, grant

__all__ = ["native_config", "native_database"]  # fixtures used from the native tests

PERMISSION = "reports:read"
REQUESTS = 50


def _app() -> FastAPI:
    app = FastAPI()
    add_exception_handlers(app)

    @app.get("/me")
    async def me(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"id": user.id}

    @app.get("/reports", dependencies=[Depends(require_permission(PERMISSION))])
    async def reports(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"id": user.id}

    @app.get("/agent/reports", dependencies=[Depends(require_agent_scope(PERMISSION))])
    async def agent_reports(agent: AgentIdentity = Depends(get_current_agent)) -> dict[str, str]:
        return {"agent": agent.name}

    @app.get("/refused", dependencies=[Depends(require_permission("reports:write"))])
    async def refused() -> dict[str, str]:
        return {}

    return app


async def _credentials(gateway: IAMGateway, provider: NativeProvider) -> tuple[str, str, str]:
    """An organisation, a session token of a user holding ``PERMISSION`` in it, and a
    delegation token of that permission from her to an agent of hers."""
    org = await add_organization(provider)
    user = await provider.create_user(UserCreateInput(), org)
    await grant(provider, PERMISSION, user_id=user.id)
    token = (await provider.create_session(user, org)).access_token
    agent = (
        await gateway.register_agent(
            AgentRegistration(
                name="garbage-summariser",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=org,
                allowed_scopes=[PERMISSION],
            )
        )
    ).unwrap()
    delegated = await gateway.delegate_to_agent(
        principal_token=token,
        agent_id=agent.id,
        task=TaskContext(id="count", purpose="Count what a request leaves"),
        scope=DelegationScope(scopes=[PERMISSION]),
        principal_scope=DelegationScope(scopes=[PERMISSION]),
    )
    return org, token, delegated.unwrap().token


def _caller(app: FastAPI) -> Callable[[str, dict[str, str]], Awaitable[int]]:
    """A GET of the app, called as its server calls it; answers the status."""

    async def call(target: str, headers: dict[str, str]) -> int:
        path, _, query = target.partition("?")
        scope = {
            "type": "http",
            "asgi": {"version": "3.0"},
            "http_version": "1.1",
            "method": "GET",
            "scheme": "http",
            "path": path,
            "raw_path": path.encode(),
            "query_string": query.encode(),
            "root_path": "",
            "headers": [(b"host", b"test")]
            + [(name.lower().encode(), value.encode()) for name, value in headers.items()],
            "client": ("127.0.0.1", 50000),
            "server": ("127.0.0.1", 80),
        }
        statuses: list[int] = []

        async def receive() -> dict[str, Any]:
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message: MutableMapping[str, Any]) -> None:
            if message["type"] == "http.response.start":
                statuses.append(message["status"])

        await app(scope, receive, send)
        return statuses[0]

    return call


@contextmanager
def _collector_paused() -> Iterator[Counter[str]]:
    """The collector paused; the kinds of what a full collection then finds unreachable,
    counted in the ``Counter``, at the end."""
    found: Counter[str] = Counter()
    gc.collect()
    gc.disable()
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        yield found
        gc.collect()
        found.update(type(thing).__qualname__ for thing in gc.garbage)
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
        gc.enable()


@pytest.fixture
async def served(
    native_config: Callable[..., NativeConfig],
) -> Any:
    provider = NativeProvider(native_config(pool_size=2, enable_audit_log=False))
    gateway = IAMGateway(
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
        agent_provider=provider,
    )
    await gateway.initialize()
    org, token, delegation = await _credentials(gateway, provider)
    set_iam_gateway(gateway, org)
    try:
        yield _caller(_app()), token, delegation
    finally:
        reset_global_state()
        await gateway.close()


@pytest.mark.parametrize(
    ("target", "credential", "status"),
    [
        ("/me", "session", 200),
        ("/reports", "session", 200),
        ("/agent/reports", "delegation", 200),
        # Refusals too: an exception kept with its traceback holds the frames it crossed.
        ("/refused", "session", 403),
        ("/me", "none", 401),
        ("/agent/reports", "none", 401),
    ],
)
async def test_a_guarded_request_leaves_no_cyclic_garbage(
    served: Any, target: str, credential: str, status: int
) -> None:
    call, token, delegation = served
    headers = {
        "session": {"Authorization": f"Bearer {token}"},
        "delegation": {"X-Delegation-Token": delegation},
        "none": {},
    }[credential]
    for _ in range(3):  # warm: connections kept, statements prepared, imports done
        assert await call(target, headers) == status
    windows = []
    for _ in range(2):
        with _collector_paused() as found:
            for _ in range(REQUESTS):
                assert await call(target, headers) == status
        windows.append(found)
    # What a request leaves is in both; what the process let go of once (an engine of an
    # earlier test, say) is in one.
    least = min(windows, key=lambda found: found.total())
    assert not least, least.most_common(10)
