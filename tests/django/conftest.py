"""Django for the integration's tests: configured once for the run, on a fresh PostgreSQL
database of the run's server, with the test project's user model migrated into it.

Django's modules need configured settings when they are imported, so the configuration
happens here, at import; the database joins it when the first test asks for it.
"""

from __future__ import annotations

import secrets
from collections.abc import Iterator
from typing import Any

import django
import pytest
from django.conf import settings

from kavex.core.interval_lines import IntervalLines
from tests.conftest import drop_database, make_database
from tests.django.project.settings import SETTINGS
from tests.providers.native.conftest import native_config, native_database  # noqa: F401
from tests.support import postgres
from tests.support.memory_providers import (
    MemoryAgentProvider,
    MemoryApiKeyProvider,
    MemoryFullstackProvider,
    RecordingAuditHandler,
)
from tests.support.native_outage import Seeded, native_gateway, seed

SIGNING_KEY = secrets.token_urlsafe(32)

if not settings.configured:
    settings.configure(**SETTINGS)
    django.setup()


@pytest.fixture(scope="session", autouse=True)
def django_database(pg_server: postgres.Server) -> Iterator[None]:
    """The run's Django database: made, migrated, and dropped at the end of the run."""
    from django.core.management import call_command
    from django.db import connections

    database = make_database(pg_server)
    settings.DATABASES["default"].update(
        NAME=database.name,
        HOST=pg_server.host,
        PORT=str(pg_server.port),
        USER=pg_server.user,
        PASSWORD=pg_server.password or "",
    )
    try:
        call_command("migrate", verbosity=0)
        yield
    finally:
        connections.close_all()
        drop_database(pg_server, database)


@pytest.fixture(autouse=True)
def fresh_state() -> Iterator[None]:
    """Each test starts without users, cache entries, registered gateway or synchroniser,
    and with no cache failure logged yet."""
    from django.contrib.auth import get_user_model
    from django.core.cache import cache

    from kavex.django import user_sync
    from kavex.django.conf import reload_settings
    from kavex.django.user_sync import reset_user_synchronizer

    user_sync._CACHE_FAILURES = IntervalLines(user_sync._CACHE_FAILURE_INTERVAL)
    yield
    get_user_model().objects.all().delete()
    cache.clear()
    reload_settings()
    reset_user_synchronizer()


@pytest.fixture
def tenant(request: pytest.FixtureRequest) -> Iterator[tuple[Any, Seeded]]:
    """One organisation's credentials over the native store (``native_outage.seed``) and a
    gateway on it. No pool and no audit writer: the store serves the Django bridge's loop and
    any server's loop alike, each with connections of its own."""
    from kavex.django.utils import run_sync

    make_config = request.getfixturevalue("native_config")
    config = make_config(use_null_pool=True, enable_audit_log=False)
    seeded = run_sync(seed(config))
    gateway = native_gateway(config)
    run_sync(gateway.initialize())
    try:
        yield gateway, seeded
    finally:
        run_sync(gateway.close())


class MemoryStack:
    """A gateway over in-memory providers, registered with the Django layer."""

    def __init__(self) -> None:
        from kavex.core.gateway import AuditConfig, IAMGateway
        from kavex.django.conf import set_iam_gateway

        self.provider = MemoryFullstackProvider()
        self.provider.seed_user("user-1", "org-1")  # the sponsor of the agents
        self.api_keys = MemoryApiKeyProvider()
        self.agents = MemoryAgentProvider()
        self.audit = RecordingAuditHandler()
        self.gateway = IAMGateway(
            auth_provider=self.provider,
            user_store=self.provider,
            session_provider=self.provider,
            organization_provider=self.provider,
            api_key_provider=self.api_keys,
            agent_provider=self.agents,
            enable_jit_provisioning=True,
            audit_config=AuditConfig(handlers=[self.audit]),
            secret_key=SIGNING_KEY,
        )
        set_iam_gateway(self.gateway)

    def denials(self) -> list[tuple[Any, ...]]:
        """The permission-denied events so far: actor, label and organisation of each.

        A coroutine view's denial is handed to the bridge loop; what it queued there is done
        before this look.
        """
        import asyncio

        from kavex.django.utils import run_sync

        run_sync(asyncio.sleep(0))
        return [
            (event.user_id, event.details["permission"], event.organization_id)
            for event in self.audit.of_type("permission_denied")
        ]

    def agent(self, agent_type: Any = None, name: str = "summariser") -> Any:
        """A registered, active agent of organisation org-1."""
        from kavex.core.types.agent import AgentRegistration, AgentType
        from kavex.django.utils import run_sync

        registration = AgentRegistration(
            name=name,
            agent_type=agent_type or AgentType.WORKER,
            owner_user_id="user-1",
            operator_org_id="org-1",
            allowed_scopes=["*"],
        )
        return run_sync(self.agents.register_agent(registration)).value

    def delegate(
        self, agent: Any, scopes: list[str], constraints: dict[str, Any] | None = None
    ) -> Any:
        """A delegation token from user-1 to ``agent``."""
        from kavex.core.types.delegation import DelegationScope, TaskContext
        from kavex.django.utils import run_sync

        principal = self.gateway.mint_principal_jwt("user-1").value
        scope = DelegationScope(scopes=scopes, resource_constraints=constraints or {})
        task = TaskContext(id="task-1", purpose="read the documents")
        return run_sync(self.gateway.delegate_to_agent(principal, agent.id, task, scope)).value

    def user_with_token(
        self, organization_id: str = "org-1", permissions: tuple[str, ...] = (), **fields: Any
    ) -> tuple[Any, str]:
        """A new user of the organisation and a live access token of theirs; the session's
        user holds ``permissions``."""
        from kavex.core.types.inputs import UserCreateInput
        from kavex.django.utils import run_sync

        user = run_sync(self.provider.create_user(UserCreateInput(**fields), organization_id))
        user = user.model_copy(update={"permissions": list(permissions)})
        token = run_sync(self.provider.create_session(user, organization_id))
        return user, token.access_token


@pytest.fixture
def memory() -> MemoryStack:
    return MemoryStack()


def delegation_token(scopes: list[str], constraints: dict[str, Any] | None = None) -> Any:
    """A delegation token record whose chain grants ``scopes``, made without a gateway."""
    from datetime import datetime, timedelta, timezone

    from kavex.core.types.delegation import (
        DelegationChain,
        DelegationLink,
        DelegationScope,
        DelegationToken,
        PrincipalType,
        TaskContext,
    )

    now = datetime.now(timezone.utc)
    scope = DelegationScope(scopes=scopes, resource_constraints=constraints or {})
    links = [
        DelegationLink(
            principal_id="user-1",
            principal_type=PrincipalType.USER,
            delegated_at=now,
            scope=DelegationScope(scopes=["*"]),
        ),
        DelegationLink(
            principal_id="agent-1",
            principal_type=PrincipalType.AGENT,
            delegated_at=now,
            scope=scope,
        ),
    ]
    return DelegationToken(
        token="not-signed",
        agent_id="agent-1",
        chain=DelegationChain(links=links, task_id="task-1"),
        scope=scope,
        task=TaskContext(id="task-1", purpose="read the documents"),
        issued_at=now,
        expires_at=now + timedelta(minutes=5),
    )


@pytest.fixture
def dpop_stack() -> Iterator[Any]:
    """A gateway over the in-memory providers with the standalone DPoP provider, registered
    for the test project."""
    from kavex.django.conf import set_iam_gateway
    from kavex.providers.dpop import StandaloneDPoPProvider
    from tests.fastapi.helpers import Stack

    stack = Stack(dpop=StandaloneDPoPProvider())  # type: ignore[arg-type]
    set_iam_gateway(stack.gateway())
    try:
        yield stack
    finally:
        set_iam_gateway(None)
