"""The Stack Auth stand-in, served once per run, and clients configured for it.

Every test starts with an empty project and no faults. Retry waits shrink to milliseconds and
the request time-out to two seconds, so the retry and time-out tests stay fast. After
each test, no log line may hold a key, token or password the stand-in has known.
"""

from __future__ import annotations

import logging
from collections.abc import AsyncIterator, Callable, Iterator
from typing import Any

import pytest

from kavex.providers.stackauth import client as client_module
from kavex.providers.stackauth.client import StackAuthClient
from kavex.providers.stackauth.config import StackAuthConfig
from kavex.providers.stackauth.provider import StackAuthProvider
from tests.support.asgi_server import serve
from tests.support.stackauth_standin import StackAuthStandIn
from tests.support.stackauth_world import StackAuthWorld, stackauth_world


class FastStackAuthConfig(StackAuthConfig):
    """A configuration whose request time-out may be a fraction of a second."""

    # Short for the tests of a service that never answers; long enough for every answer of
    # the loopback stand-in, however loaded the machine is.
    timeout: float = 2  # type: ignore[assignment]


@pytest.fixture(scope="session")
def standin_server() -> Iterator[tuple[StackAuthStandIn, str]]:
    app = StackAuthStandIn()
    with serve(app) as base_url:
        yield app, base_url


@pytest.fixture
def standin(standin_server: tuple[StackAuthStandIn, str]) -> StackAuthStandIn:
    app, _ = standin_server
    app.reset()
    return app


@pytest.fixture
def base_url(standin_server: tuple[StackAuthStandIn, str]) -> str:
    return standin_server[1]


@pytest.fixture(autouse=True)
def fast_retries(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(client_module, "DEFAULT_RETRY_BACKOFF_FACTOR", 0.001)


@pytest.fixture(autouse=True)
def no_secret_in_logs(
    caplog: pytest.LogCaptureFixture, standin_server: tuple[StackAuthStandIn, str]
) -> Iterator[None]:
    caplog.set_level(logging.DEBUG)
    yield
    secret_values = standin_server[0].secret_values
    for record in caplog.get_records("setup") + caplog.get_records("call"):
        line = record.getMessage()
        leaked = [value for value in secret_values if value in line]
        assert not leaked, f"a secret reached the log line {record.name}: {line[:40]}..."


@pytest.fixture
def make_config(standin: StackAuthStandIn, base_url: str) -> Callable[..., StackAuthConfig]:
    """A configuration for the stand-in's project with all three keys; overrides win."""

    def make(**overrides: Any) -> StackAuthConfig:
        values: dict[str, Any] = {
            "base_url": base_url,
            "project_id": standin.project_id,
            "publishable_client_key": standin.publishable_client_key,
            "secret_server_key": standin.secret_server_key,
            "super_secret_admin_key": standin.super_secret_admin_key,
        }
        values.update(overrides)
        return FastStackAuthConfig(**values)

    return make


@pytest.fixture
async def make_client(
    make_config: Callable[..., StackAuthConfig],
) -> AsyncIterator[Callable[..., StackAuthClient]]:
    """Clients on the stand-in (``max_retries`` and configuration overrides accepted)."""
    made: list[StackAuthClient] = []

    def make(
        max_retries: int = client_module.DEFAULT_MAX_RETRIES, **overrides: Any
    ) -> StackAuthClient:
        made.append(StackAuthClient(make_config(**overrides), max_retries=max_retries))
        return made[-1]

    yield make
    for client in made:
        await client.close()


@pytest.fixture
def client(make_client: Callable[..., StackAuthClient]) -> StackAuthClient:
    return make_client()


AGENT_SECRET_KEY = "agent-store-signing-key-" + "k" * 24


@pytest.fixture
async def make_agent_provider(
    make_config: Callable[..., StackAuthConfig], standin: StackAuthStandIn, database_url: str
) -> AsyncIterator[Callable[..., Any]]:
    """Agent providers on the stand-in and the module's database, migrated on first use:
    ``make(cls=StackAuthAgentProvider, **overrides)``, ``cls`` the provider class to build."""
    from kavex.providers.stackauth.agent_provider import StackAuthAgentProvider

    standin.secret_values.add(AGENT_SECRET_KEY)
    made: list[StackAuthAgentProvider] = []

    def make(cls: type[Any] = StackAuthAgentProvider, **overrides: Any) -> StackAuthAgentProvider:
        values: dict[str, Any] = {
            "database_url": database_url,
            "secret_key": AGENT_SECRET_KEY,
            "auto_create_tables": True,
            **overrides,
        }
        made.append(cls(make_config(**values)))
        return made[-1]

    yield make
    for provider in made:
        await provider.close()


@pytest.fixture
async def provider(
    make_config: Callable[..., StackAuthConfig],
) -> AsyncIterator[StackAuthProvider]:
    """A provider on the stand-in's project, closed after the test."""
    made = StackAuthProvider(make_config())
    yield made
    await made.close()


@pytest.fixture
async def world(
    make_agent_provider: Callable[..., Any], standin: StackAuthStandIn
) -> AsyncIterator[StackAuthWorld]:
    """Two teams of the stand-in as a world of the tables of calls that name records."""
    async with stackauth_world(make_agent_provider(), standin) as made:
        yield made
