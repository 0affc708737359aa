"""The native providers behind one gateway on a real server: the full provider in every slot,
and the single-capability providers side by side, each taking the same road."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.core.types.sso import SSOPartnerCreate
from kavex.providers.native import (
    NativeAgentProvider,
    NativeApiKeyProvider,
    NativeAuthProvider,
    NativeOrganizationProvider,
    NativePartnerRegistryProvider,
    NativeProvider,
    NativeThirdPartyProvider,
    NativeUserStoreProvider,
)
from tests.support.native_store import grant, sql

PASSWORD = "Correct1horse"
ROAD_EVENTS = {
    "user_created",
    "credential_password_updated",
    "login_success",
    "api_key_validated",
    "agent_registered",
    "delegation_created",
}


@dataclass
class Wiring:
    """A gateway and the providers that serve what the gateway does not route."""

    gateway: IAMGateway
    organizations: Any
    api_keys: Any
    integrations: Any
    partners: Any
    audited: Any


def full(make: Callable[..., Any]) -> Wiring:
    native = make(NativeProvider)
    slots = (
        "auth_provider",
        "user_store",
        "session_provider",
        "organization_provider",
        "api_key_provider",
        "third_party_provider",
        "agent_provider",
        "partner_registry",
    )
    return Wiring(IAMGateway(**dict.fromkeys(slots, native)), *[native] * 5)


def single(make: Callable[..., Any]) -> Wiring:
    # Each provider writes every gateway event it hears: one keeps the trail, so it is whole
    # and written once.
    def quiet(cls: type, *args: Any) -> Any:
        return make(cls, *args, settings={"enable_audit_log": False})

    auth = make(NativeAuthProvider)
    organizations = quiet(NativeOrganizationProvider)
    gateway = IAMGateway(
        auth_provider=auth,
        session_provider=auth,
        user_store=quiet(NativeUserStoreProvider),
        organization_provider=organizations,
        api_key_provider=quiet(NativeApiKeyProvider),
        third_party_provider=quiet(NativeThirdPartyProvider),
        agent_provider=quiet(NativeAgentProvider),
        partner_registry=quiet(NativePartnerRegistryProvider, organizations),
    )
    return Wiring(
        gateway,
        organizations,
        gateway.api_key_provider,
        gateway.third_party_provider,
        gateway.partner_registry,
        auth,
    )


@pytest.mark.parametrize("wire", [full, single])
async def test_a_user_logs_in_delegates_to_an_agent_and_every_step_is_audited(
    native_provider_of: Callable[..., Any], wire: Callable[[Callable[..., Any]], Wiring]
) -> None:
    wiring = wire(native_provider_of)
    gateway = wiring.gateway
    await gateway.initialize()
    org = await wiring.organizations.create_organization(
        OrganizationCreateInput(name=f"Road {uuid.uuid4().hex[:8]}")
    )
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    user = (await gateway.create_user(UserCreateInput(email=email), org.id)).value
    await grant(wiring.audited, "docs:write", user_id=user.id)
    assert (await gateway.set_user_password(user.id, PASSWORD, org.id)).is_ok

    login = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), org.id)
    assert login.is_ok and login.user.id == user.id
    access_token = login.token.access_token
    assert (await gateway.validate_session(access_token, org.id)).value.id == user.id
    assert (await gateway.check_permission(user.id, "docs:write", org.id)).value is True
    assert (await gateway.check_permission(user.id, "docs:delete", org.id)).value is False

    _, key = await wiring.api_keys.create_api_key(
        "road", ApiKeyTier.ORGANIZATION, organization_id=org.id, scopes=["docs:read"]
    )
    checked = await gateway.validate_api_key_with_proof(
        key, http_method="GET", http_uri="https://api.example.com/docs"
    )
    assert checked.value.organization_id == org.id
    refused = await gateway.validate_api_key_with_proof(
        key + "x", http_method="GET", http_uri="https://api.example.com/docs"
    )
    assert refused.error.code == ErrorCode.API_KEY_INVALID

    agent = (
        await gateway.register_agent(
            AgentRegistration(
                name="Road Bot",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=org.id,
                allowed_scopes=["docs:*"],
            )
        )
    ).value
    delegated = await gateway.delegate_to_agent(
        access_token,
        agent.id,
        TaskContext(id="t-1", purpose="edit the docs"),
        DelegationScope(scopes=["docs:write"]),
    )
    accepted = await gateway.validate_delegation_token(delegated.value.token)
    assert [link.principal_id for link in accepted.value.chain.links] == [user.id, agent.id]

    integration = await wiring.integrations.store_integration(
        user.id, "mailer", "token-of-the-mailer", org.id, "ada@mailer.example"
    )
    assert (
        await wiring.integrations.get_decrypted_auth_string(integration.id, org.id)
        == "token-of-the-mailer"
    )
    partner = SSOPartnerCreate(partner_name=f"Partner {uuid.uuid4().hex[:8]}", org_id=org.id)
    assert (await wiring.partners.register_partner(partner)).is_ok
    stray = SSOPartnerCreate(partner_name="Stray", org_id=f"missing-{uuid.uuid4().hex}")
    assert (
        await wiring.partners.register_partner(stray)
    ).error.code == ErrorCode.ORGANIZATION_NOT_FOUND

    await gateway.close()  # flushes the audit buffer before the engines go
    rows = await sql(
        wiring.audited,
        "SELECT event_type, count(*) FROM audit_events WHERE organization_id = :org"
        " OR user_id = :user OR resource_id = :agent GROUP BY event_type",
        org=org.id,
        user=user.id,
        agent=agent.id,
    )
    written = dict(rows)
    assert ROAD_EVENTS <= set(written)
    assert written["login_success"] == 1
