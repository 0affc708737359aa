"""A realm that is not there is an outage, not missing users: with the configured realm renamed
on the real server, every read of a user or agent answers 503 and health is false, and all is
well again once the realm is back; only a 404 about the object asked for means "not found"."""

from __future__ import annotations

import contextlib
import logging
import uuid
from collections.abc import Iterator

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.result import ErrorCode
from kavex.providers.keycloak import KeycloakProvider
from tests.support.keycloak import KeycloakServer, client_log_lines, registered_agent

ACME = "org-acme"
TASK = TaskContext(id="task-1", purpose="summarise the mailbox")
READ = DelegationScope(scopes=["mail:read"])


@contextlib.contextmanager
def _realm_renamed(server: KeycloakServer) -> Iterator[None]:
    """The test realm under another name for one block, given its name back afterwards."""
    moved = f"{server.realm}-moved-{uuid.uuid4().hex[:6]}"
    server.admin_request("PUT", "", json={"realm": moved}).raise_for_status()
    try:
        yield
    finally:
        server.admin_request("PUT", "", moved, json={"realm": server.realm}).raise_for_status()


async def test_a_realm_that_is_not_there_is_an_outage_not_missing_users(
    gateway: IAMGateway,
    keycloak_provider: KeycloakProvider,
    keycloak_server: KeycloakServer,
    caplog: pytest.LogCaptureFixture,
) -> None:
    alice = keycloak_server.user_id("alice")
    agent = await registered_agent(gateway, keycloak_server, "alice")
    principal = keycloak_server.password_grant("alice")["access_token"]
    delegated = await gateway.delegate_to_agent(principal, agent.id, TASK, READ)
    assert delegated.is_ok, delegated.error
    token = delegated.value.token
    assert (await gateway.get_user(alice, ACME)).is_ok
    assert (await gateway.validate_delegation_token(token)).is_ok

    with _realm_renamed(keycloak_server):
        reads = {
            "user": await gateway.get_user(alice, ACME),
            "roles": await gateway.get_user_roles(alice, ACME),
            "agent chain": await gateway.validate_delegation_token(token),
        }
        assert {
            name: read.error.code for name, read in reads.items() if read.is_err
        } == dict.fromkeys(reads, ErrorCode.PROVIDER_UNAVAILABLE)
        with pytest.raises(ProviderUnavailableError, match="does not serve the configured realm"):
            await keycloak_provider.get_agent(agent.id)
        with pytest.raises(ProviderUnavailableError, match="does not serve the configured realm"):
            await keycloak_provider.get_user_by_email("alice@acme.test", ACME)
        health = await gateway.health_check()
        assert set(health.value.values()) == {False}
        # The operator reads which realm is missing, once.
        errors = [line for line in client_log_lines(caplog.records, logging.ERROR) if "404" in line]
        assert errors and len(errors) == len(set(errors))
        assert any(
            line.startswith("Keycloak's Admin REST API does not serve realm 'kavex-test'")
            for line in errors
        )

    assert (await gateway.get_user(alice, ACME)).is_ok
    assert (await gateway.validate_delegation_token(token)).is_ok
    assert set((await gateway.health_check()).value.values()) == {True}
    # A user that is not there is still just missing.
    missing = await gateway.get_user(str(uuid.uuid4()), ACME)
    assert missing.error.code is ErrorCode.USER_NOT_FOUND
