"""A request too large for the realm refuses the credential, not Kavex: a token or proof longer
than any the realm issues is refused unsent, and the realm's 413, 414 and 431 refuse what was
handed on; Kavex's client stays healthy and no operator line blames its secret. A real token
of a user with many roles is no such token."""

from __future__ import annotations

import contextlib
import logging
import secrets
from collections.abc import Iterator

import pytest

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import TokenCredentials
from kavex.core.types.result import ErrorCode
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider
from tests.support.keycloak import KeycloakServer, client_log_lines, registered_agent
from tests.support.keycloak_standin import Reply, StandIn

ACME = "org-acme"
TASK = TaskContext(id="task-1", purpose="summarise the mailbox")
READ = DelegationScope(scopes=["mail:read"])
INTROSPECT = "/realms/kavex-test/protocol/openid-connect/token/introspect"
# Far beyond any token the realm issues; the realm itself answers 413 to a form this large.
HUGE_TOKEN = "eyJ" + "A" * 1_000_000
HUGE_PROOF = "eyJ" + "B" * 100_000


def _no_operator_line(caplog: pytest.LogCaptureFixture) -> None:
    loud = [
        r.getMessage()
        for r in caplog.records
        if r.name.startswith("kavex.providers") and r.levelno >= logging.WARNING
    ]
    assert loud == []


async def test_a_token_longer_than_any_the_realm_issues_is_refused_unsent(
    gateway: IAMGateway,
    keycloak_provider: KeycloakProvider,
    keycloak_server: KeycloakServer,
    caplog: pytest.LogCaptureFixture,
) -> None:
    agent = await registered_agent(gateway, keycloak_server, "alice")
    caplog.clear()
    session = await gateway.validate_session(HUGE_TOKEN, ACME)
    assert session.error.code is ErrorCode.SESSION_NOT_FOUND
    login = await gateway.authenticate(TokenCredentials(access_token=HUGE_TOKEN), ACME)
    assert login.is_err and login.error.code is not ErrorCode.PROVIDER_UNAVAILABLE
    hybrid = await gateway.validate_session_hybrid(HUGE_TOKEN, ACME)
    assert hybrid.error.code is ErrorCode.INVALID_TOKEN
    delegated = await gateway.delegate_to_agent(HUGE_TOKEN, agent.id, TASK, READ)
    assert delegated.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert (await gateway.logout(HUGE_TOKEN, ACME)).error.code is ErrorCode.SESSION_ERROR
    _no_operator_line(caplog)
    assert (
        "Token is not active: it is longer than any token the realm issues, so it was not sent"
        in (client_log_lines(caplog.records, logging.DEBUG))
    )
    assert await keycloak_provider.health_check() is True


async def test_a_proof_longer_than_any_proof_is_refused_unsent(
    gateway: IAMGateway,
    keycloak_dpop: KeycloakDPoPProvider,
    keycloak_server: KeycloakServer,
    caplog: pytest.LogCaptureFixture,
) -> None:
    key = DPoPClient()
    token = keycloak_server.dpop_password_grant("alice", key)["access_token"]
    url = keycloak_dpop.keycloak_config.token_introspection_url

    async def proof(token: str) -> str:
        nonce = await keycloak_dpop.generate_nonce()
        return key.create_proof("POST", url, access_token=token, nonce=nonce)

    assert await keycloak_dpop.introspect_token_with_dpop(token, await proof(token)) is not None
    assert await keycloak_dpop.introspect_token_with_dpop(token, HUGE_PROOF) is None
    huge = await keycloak_dpop.introspect_token_with_dpop(HUGE_TOKEN, await proof(HUGE_TOKEN))
    assert huge is None
    _no_operator_line(caplog)
    assert all((await gateway.health_check()).value.values())


@pytest.mark.parametrize("status", [413, 414, 431])
async def test_a_realm_refusing_a_request_as_too_large_refuses_the_credential(
    standin: StandIn,
    standin_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    status: int,
) -> None:
    standin.on("POST", INTROSPECT, Reply(status, {"error": "too large"}))
    provider = KeycloakProvider(standin_config)
    dpop = KeycloakDPoPProvider(standin_config)
    gateway = IAMGateway(auth_provider=provider, session_provider=provider, dpop_provider=dpop)
    assert (await gateway.validate_session("tok", ACME)).error.code is ErrorCode.SESSION_NOT_FOUND
    assert await provider.validate_token("tok", ACME) is None
    url, nonce = standin_config.token_introspection_url, await dpop.generate_nonce()
    proof = DPoPClient().create_proof("POST", url, access_token="tok", nonce=nonce)
    assert await dpop.introspect_token_with_dpop("tok", proof) is None
    binding = await dpop.validate_token_binding("tok", "thumbprint")
    assert binding.error.code is ErrorCode.INVALID_DPOP_PROOF
    _no_operator_line(caplog)
    await gateway.close()


@contextlib.contextmanager
def _roles_of_a_new_client(server: KeycloakServer, user_id: str, count: int) -> Iterator[None]:
    """``count`` roles of a client made for one block, all mapped to ``user_id``; the client
    and its roles are deleted afterwards."""
    client_id = f"many-roles-{secrets.token_hex(3)}"
    roles = [{"name": f"{client_id}:permission:{i:03d}:" + "r" * 60} for i in range(count)]
    server.admin_request(
        "POST",
        "/partialImport",
        json={
            "ifResourceExists": "FAIL",
            "clients": [{"clientId": client_id}],
            "roles": {"client": {client_id: roles}},
        },
    ).raise_for_status()
    found = server.admin_request("GET", "/clients", params={"clientId": client_id})
    found.raise_for_status()
    (client,) = [c["id"] for c in found.json() if c["clientId"] == client_id]
    try:
        made = server.admin_request("GET", f"/clients/{client}/roles", params={"max": "1000"})
        made.raise_for_status()
        server.admin_request(
            "POST", f"/users/{user_id}/role-mappings/clients/{client}", json=made.json()
        ).raise_for_status()
        yield
    finally:
        server.admin_request("DELETE", f"/clients/{client}").raise_for_status()


async def test_the_token_of_a_user_with_many_roles_is_a_credential(
    gateway: IAMGateway, keycloak_server: KeycloakServer
) -> None:
    # The realm writes every role into the token: 200 roles make one of about 27 KB, which
    # the realm's own endpoints take in a header. Roles of another client name that client in
    # the token's audience, so the back end's client names itself there too.
    with (
        keycloak_server.temporary_user("many-roles", organization_id=ACME) as user_id,
        _roles_of_a_new_client(keycloak_server, user_id, 200),
        keycloak_server.naming_itself_in_its_audience(),
    ):
        token = keycloak_server.password_grant("many-roles")["access_token"]
        assert len(token) > 20_000
        session = await gateway.validate_session(token, ACME)
        assert session.is_ok, session.error
        assert session.value.username == "many-roles"
        assert (await gateway.validate_session_hybrid(token, ACME)).is_ok
