"""Who a Keycloak credential names, on the real server with the realm changed for one test: a
token without its subject, an organisation mapper made multivalued, and a realm that refuses
Kavex's own client or administrator."""

from __future__ import annotations

import logging
import uuid
from typing import Any

import pytest

from kavex.core.exceptions import AuthenticationError, ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import TokenCredentials
from kavex.core.types.result import ErrorCode, Result
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.support.keycloak import (
    REFUSED_CLIENT_SETTINGS,
    SECRET_KEY,
    KeycloakServer,
    client_log_lines,
    gateway_over,
)
from tests.support.keycloak_standin import STANDIN_TOKEN, Reply, StandIn

ACME = "org-acme"
DEFAULT = "org-default"
ACCEPTANCE_LOGGER = "kavex.providers.keycloak.acceptance"
TASK = TaskContext(id="task-1", purpose="read the mail")
READ = DelegationScope(scopes=["mail:read"])


def _provider(config: KeycloakConfig, **settings: Any) -> KeycloakProvider:
    return KeycloakProvider(config.model_copy(update=settings))


def _refusals(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == ACCEPTANCE_LOGGER and r.levelno == logging.ERROR
    ]


async def _user_id(provider: KeycloakProvider, username: str) -> str:
    user = await provider.get_user_by_email(f"{username}@acme.test", ACME)
    assert user is not None
    return user.id


def _is_outage(result: Result[Any]) -> bool:
    return result.is_err and result.error.code is ErrorCode.PROVIDER_UNAVAILABLE


# -- the subject ------------------------------------------------------------------------------


async def test_a_token_that_names_no_subject_names_no_user(
    keycloak_server: KeycloakServer,
    keycloak_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
) -> None:
    provider = _provider(keycloak_config)
    gateway = gateway_over(provider)
    with keycloak_server.without_default_scope("basic"):
        tokens = [keycloak_server.password_grant(who)["access_token"] for who in ("alice", "bob")]
        caplog.clear()
        for token in tokens:
            session = await gateway.validate_session(token, ACME)
            assert session.is_err and session.error.code is not ErrorCode.PROVIDER_UNAVAILABLE
            assert await provider.validate_token(token, ACME) is None
            with pytest.raises(AuthenticationError):
                await provider.authenticate(TokenCredentials(access_token=token), ACME)
            rooted = await provider._decode_principal_token_async(token, SECRET_KEY)
            assert rooted.is_err and "carries no 'sub' claim" in rooted.error.message
    refusals = _refusals(caplog)
    # One line for each refusal, naming the client and the scope it lacks.
    assert len(refusals) == 8
    assert all("client 'kavex-backend'" in line and "'basic'" in line for line in refusals)
    # The scope given back, the same user is served again.
    token = keycloak_server.password_grant("alice")["access_token"]
    assert (await gateway.validate_session(token, ACME)).is_ok
    await gateway.close()


async def test_an_empty_user_id_names_no_user_and_is_never_sent(
    keycloak_provider: KeycloakProvider, gateway: IAMGateway
) -> None:
    # Sent, "" would have named the realm's collection of users.
    assert await keycloak_provider.get_user_by_id("", ACME) is None
    assert await keycloak_provider.get_user_roles("", ACME) == []
    assert await keycloak_provider.check_permission("", "admin", ACME) is False
    assert (await gateway.check_permission("", "admin", ACME)).value is False
    assert (await gateway.get_user("", ACME)).error.code is ErrorCode.USER_NOT_FOUND


# -- the organisation -------------------------------------------------------------------------


@pytest.mark.parametrize("default", [None, DEFAULT])
async def test_a_multivalued_organisation_claim_of_one_value_is_that_value(
    keycloak_server: KeycloakServer,
    keycloak_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    default: str | None,
) -> None:
    provider = _provider(keycloak_config, default_organization_id=default)
    bob_id = await _user_id(provider, "bob")
    with keycloak_server.mapper_config("organisation", multivalued="true"):
        bob = keycloak_server.password_grant("bob")["access_token"]
        alice = keycloak_server.password_grant("alice")["access_token"]
        caplog.clear()
        # bob's one organisation arrives as ["org-acme"]: he counts there, never in a default.
        user = await provider.validate_session(bob, ACME)
        assert user is not None and (user.id, user.organization_id) == (bob_id, ACME)
        assert await provider.validate_token(bob, ACME) is not None
        assert await provider.validate_session(bob, DEFAULT) is None
        assert await provider.validate_token(bob, DEFAULT) is None
        # The token road and the Admin REST road agree on him.
        assert await provider.check_permission(bob_id, "member", ACME) is True
        assert await provider.get_user_by_id(bob_id, DEFAULT) is None
        assert _refusals(caplog) == []
        # alice's two organisations are no one organisation: refused wherever she is asked for.
        for organization in (ACME, "org-second", DEFAULT):
            assert await provider.validate_session(alice, organization) is None
            assert await provider.validate_token(alice, organization) is None
        rooted = await provider._decode_principal_token_async(alice, SECRET_KEY)
        assert rooted.is_err
    refusals = _refusals(caplog)
    assert len(refusals) == 7
    assert all("a list of 2 values" in line and "single-valued" in line for line in refusals)
    await provider.close()


# -- Kavex's own credentials refused ------------------------------------------------------------


@pytest.mark.parametrize(
    "fault", REFUSED_CLIENT_SETTINGS.values(), ids=REFUSED_CLIENT_SETTINGS.keys()
)
async def test_a_refused_client_is_an_outage_not_a_bad_token(
    keycloak_server: KeycloakServer,
    keycloak_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    fault: dict[str, Any],
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    provider = _provider(keycloak_config, **fault)
    gateway = gateway_over(provider)
    assert _is_outage(await gateway.validate_session(token, ACME))
    assert _is_outage(await gateway.authenticate(TokenCredentials(access_token=token), ACME))
    for road in (
        provider.validate_token(token, ACME),
        provider.revoke_session(token, ACME),
        provider._decode_principal_token_async(token, SECRET_KEY),
    ):
        with pytest.raises(ProviderUnavailableError, match="refused Kavex's own credentials"):
            await road
    assert await provider.health_check() is False
    assert all((await gateway.health_check()).value.values()) is False
    # The operator's line names the client and what to check, once; a realm that is not there
    # is not there for the administrator's reads either, which the health check names once.
    errors = client_log_lines(caplog.records, logging.ERROR)
    assert errors[0].startswith(f"Keycloak refused client {provider.config.client_id!r}")
    assert errors[1:] == (
        [
            "Keycloak's Admin REST API does not serve realm 'no-such-realm' "
            "(404 Realm not found.): check server_url and realm"
        ]
        if "realm" in fault
        else []
    )
    await gateway.close()


@pytest.mark.parametrize("account", ["wrong-password", "no-rights"])
async def test_a_refused_administrator_is_an_outage_not_a_missing_user(
    keycloak_server: KeycloakServer,
    keycloak_config: KeycloakConfig,
    gateway: IAMGateway,
    caplog: pytest.LogCaptureFixture,
    account: str,
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    alice_id = await _user_id(KeycloakProvider(keycloak_config), "alice")
    registered = await gateway.register_agent(
        AgentRegistration(
            name=f"Mail Helper {uuid.uuid4().hex[:6]}",
            agent_type=AgentType.WORKER,
            owner_user_id=alice_id,
            operator_org_id=ACME,
            allowed_scopes=["mail:*"],
        )
    )
    delegated = await gateway.delegate_to_agent(token, registered.unwrap().id, TASK, READ)
    delegation = delegated.unwrap().token
    username = f"no-rights-{uuid.uuid4().hex[:6]}"
    with keycloak_server.master_user_without_rights(username) as password:
        login = (
            {"admin_password": "wrong-password-for-the-test"}
            if account == "wrong-password"
            else {"admin_username": username, "admin_password": password}
        )
        provider = _provider(keycloak_config, **login)
        refused = gateway_over(provider)
        caplog.clear()
        assert _is_outage(await refused.get_user(alice_id, ACME))
        assert _is_outage(await refused.check_permission(alice_id, "admin", ACME))
        assert _is_outage(await refused.get_user_roles(alice_id, ACME))
        assert _is_outage(await refused.validate_delegation_token(delegation))
        assert await provider.health_check() is False
        # The token road needs no administrator: it still serves.
        assert (await refused.validate_session(token, ACME)).is_ok
        await refused.close()
    errors = client_log_lines(caplog.records, logging.ERROR)
    assert len(errors) == 1
    assert errors[0].startswith(
        f"Keycloak refused the administrator account {provider.config.admin_username!r}"
    )


# -- answers a real server does not give on demand ----------------------------------------------

INTROSPECT = "/realms/kavex-test/protocol/openid-connect/token/introspect"
USERS = "/admin/realms/kavex-test/users"


@pytest.mark.parametrize(
    ("claims", "outage"),
    [
        ({"sub": 42}, '"sub" that is no text'),
        ({"sub": ["u1"]}, '"sub" that is no text'),
        ({"sub": ""}, '"sub" that is blank'),
        ({"sub": "u1\x00"}, '"sub" that holds a control or unprintable character'),
        ({"sub": "u" * 10_000}, '"sub" that is longer than 320 characters'),
        ({}, None),
        ({"sub": "u1", "organization_id": []}, None),
        ({"sub": "u1", "organization_id": 7}, None),
        ({"sub": "u1", "organization_id": [ACME, DEFAULT]}, None),
    ],
)
async def test_an_introspection_that_names_no_user_or_organisation_serves_no_one(
    standin: StandIn,
    standin_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    claims: dict[str, Any],
    outage: str | None,
) -> None:
    standin.on(
        "POST",
        INTROSPECT,
        Reply(body={"active": True, "typ": "Bearer", "azp": "kavex-backend", **claims}),
    )
    provider = _provider(standin_config, default_organization_id=DEFAULT)
    for organization in (ACME, DEFAULT):
        if outage is not None:
            with pytest.raises(ProviderUnavailableError, match=outage):
                await provider.validate_session(STANDIN_TOKEN, organization)
            continue
        assert await provider.validate_session(STANDIN_TOKEN, organization) is None
        assert await provider.validate_token(STANDIN_TOKEN, organization) is None
    assert len(_refusals(caplog)) == (0 if outage else 4)


@pytest.mark.parametrize(
    ("record", "outage"),
    [
        ({"username": "u", "attributes": {"organization_id": [ACME]}}, '"id" is not the one'),
        ({"id": "", "attributes": {"organization_id": [ACME]}}, '"id" is not the one'),
        # Another user's record is no answer about the one asked for.
        ({"id": "u2", "attributes": {"organization_id": [ACME]}}, '"id" is not the one'),
        ({"id": "U1", "attributes": {"organization_id": [ACME]}}, '"id" is not the one'),
        ({"id": "u1", "attributes": {"organization_id": [7]}}, None),
        ({"id": "u1", "attributes": {"organization_id": ACME}}, None),
        ({"id": "u1", "attributes": ["organization_id"]}, None),
    ],
)
async def test_a_user_record_that_names_no_id_or_organisation_is_no_user(
    standin: StandIn,
    standin_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    record: dict[str, Any],
    outage: str | None,
) -> None:
    standin.grant_admin_token()
    standin.on("GET", f"{USERS}/u1", Reply(body=record))
    standin.on("GET", f"{USERS}/u1/role-mappings/realm", Reply(body=[{"name": "admin"}]))
    provider = _provider(standin_config, default_organization_id=DEFAULT)
    if outage is not None:
        with pytest.raises(ProviderUnavailableError, match=outage):
            await provider.get_user_by_id("u1", ACME)
    for organization in () if outage else (ACME, DEFAULT):
        # Never the default organisation's user, never a holder of its roles.
        assert await provider.get_user_by_id("u1", organization) is None
        assert await provider.check_permission("u1", "admin", organization) is False
    errors = [
        r.getMessage()
        for r in caplog.records
        if r.name == "kavex.providers.keycloak.provider" and r.levelno == logging.ERROR
    ]
    assert len(errors) == (0 if outage else 4)
    assert all(line.startswith("User 'u1' refused: ") for line in errors)
