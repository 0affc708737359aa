"""Fixtures of the Keycloak tests: the run's real server (from the shared fixtures), a stand-in per
module for faults."""

from __future__ import annotations

import logging
from collections.abc import AsyncIterator, Iterator

import pytest

from kavex.core.gateway import IAMGateway
from kavex.providers.keycloak import KeycloakClient, KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider
from tests.support.keycloak import SECRET_KEY, KeycloakServer, gateway_over
from tests.support.keycloak_standin import StandIn, serve_standin
from tests.support.keycloak_world import KeycloakWorld, Realm, keycloak_world, realm_users


@pytest.fixture
def keycloak_client(keycloak_config: KeycloakConfig) -> KeycloakClient:
    return KeycloakClient(keycloak_config)


@pytest.fixture(scope="module")
def standin_server() -> Iterator[StandIn]:
    yield from serve_standin()


@pytest.fixture
def standin(standin_server: StandIn) -> StandIn:
    """The module's stand-in, with its script and request record emptied."""
    standin_server.reset()
    return standin_server


@pytest.fixture
def standin_config(standin: StandIn) -> KeycloakConfig:
    return KeycloakConfig(
        server_url=standin.base_url,
        realm="kavex-test",
        client_id="kavex-backend",
        client_secret="standin-client-secret",
        admin_username="standin-admin",
        admin_password="standin-admin-password",
        # Replies meant to come too late wait 3 s; an ordinary answer of the stand-in comes
        # well within 2 s, even on a loaded machine (it did not always within 1 s).
        timeout=2,
    )


@pytest.fixture
def standin_client(standin_config: KeycloakConfig) -> KeycloakClient:
    return KeycloakClient(standin_config)


@pytest.fixture(autouse=True)
def no_secret_in_logs(
    request: pytest.FixtureRequest, caplog: pytest.LogCaptureFixture
) -> Iterator[None]:
    """Every Keycloak test also checks that no password, secret or token reached a log line."""
    caplog.set_level(logging.DEBUG)
    yield
    secrets: list[str] = [
        "standin-client-secret",
        "standin-admin-password",
        "standin-admin-token",
        SECRET_KEY,
    ]
    if "keycloak_server" in request.fixturenames:
        secrets.extend(request.getfixturevalue("keycloak_server").secrets())
    lines = [record.getMessage() for record in caplog.records]
    # "eyJ" opens every JSON Web Token, the administrator tokens the client fetches included.
    leaked = [line for line in lines if "eyJ" in line or any(s in line for s in secrets)]
    assert not leaked, "a secret reached a log line"


@pytest.fixture
def keycloak_provider(keycloak_config: KeycloakConfig) -> KeycloakProvider:
    return KeycloakProvider(keycloak_config)


@pytest.fixture
def keycloak_dpop(keycloak_config: KeycloakConfig) -> KeycloakDPoPProvider:
    return KeycloakDPoPProvider(keycloak_config)


@pytest.fixture
def gateway(keycloak_provider: KeycloakProvider, keycloak_dpop: KeycloakDPoPProvider) -> IAMGateway:
    """A gateway whose every identity slot is the Keycloak provider of the real server."""
    return gateway_over(keycloak_provider, keycloak_dpop)


@pytest.fixture(scope="module")
def two_organizations(keycloak_server: KeycloakServer) -> Iterator[Realm]:
    """The module's users of two organisations of the run's realm."""
    with realm_users(keycloak_server) as made:
        yield made


@pytest.fixture
async def world(
    keycloak_config: KeycloakConfig, keycloak_server: KeycloakServer, two_organizations: Realm
) -> AsyncIterator[KeycloakWorld]:
    """The two organisations as a world of the tables of calls that name records."""
    async with keycloak_world(keycloak_config, keycloak_server, two_organizations) as made:
        yield made
