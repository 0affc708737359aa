"""The published shape of every contract: members in order, parameters, sync or async."""

from __future__ import annotations

import inspect

import pytest

import kavex.core.protocols as protocols
from kavex.core.protocols import (
    AgentProvider,
    ApiKeyProvider,
    AuditHandler,
    AuthenticationProvider,
    DPoPProvider,
    FullstackProvider,
    OrganizationProvider,
    PartnerRegistryProvider,
    SessionProvider,
    SupportsInitialize,
    ThirdPartyIntegrationProvider,
    UserStoreProvider,
)


def _shape(name: str, member: object) -> str:
    if isinstance(member, property):
        return f"{name}: attribute"
    assert inspect.isfunction(member)
    parts, star = [], False
    for param in list(inspect.signature(member).parameters.values())[1:]:
        if param.kind is inspect.Parameter.KEYWORD_ONLY and not star:
            parts.append("*")
            star = True
        default = "" if param.default is inspect.Parameter.empty else f"={param.default!r}"
        parts.append(f"{param.name}{default}")
    kind = "async" if inspect.iscoroutinefunction(member) else "sync"
    return f"{name}({', '.join(parts)}): {kind}"


def _own_members(contract: type) -> list[str]:
    return [
        _shape(name, member)
        for name, member in vars(contract).items()
        if not name.startswith("_") and (isinstance(member, property) or inspect.isfunction(member))
    ]


HEALTH = "health_check(): async"

CONTRACTS: dict[type, list[str]] = {
    AuthenticationProvider: [
        "provider_type: attribute",
        "provider_id: attribute",
        "authenticate(credentials, organization_id): async",
        "validate_token(token, organization_id): async",
        "revoke_token(token, organization_id): async",
        "is_mfa_required(user_id, organization_id): async",
        "is_mfa_enabled(user_id, organization_id): async",
        "get_mfa_enrollments(user_id, organization_id): async",
        "enroll_mfa(user_id, method, organization_id): async",
        "verify_mfa_enrollment(enrollment_id, code): async",
        "remove_mfa_enrollment(enrollment_id): async",
        "create_mfa_challenge(user_id, organization_id, method=None): async",
        "verify_mfa_challenge(challenge_id, code): async",
        "generate_backup_codes(user_id, organization_id, count=10): async",
        "verify_backup_code(user_id, code, organization_id): async",
        HEALTH,
    ],
    SessionProvider: [
        "create_session(user, organization_id, metadata=None, dpop_thumbprint=None): async",
        "validate_session(access_token, organization_id): async",
        "refresh_session(refresh_token, organization_id): async",
        "revoke_session(access_token, organization_id): async",
        "revoke_all_sessions(user_id, organization_id): async",
        "get_active_sessions(user_id, organization_id): async",
        HEALTH,
    ],
    UserStoreProvider: [
        "get_user_by_id(user_id, organization_id): async",
        "get_user_by_email(email, organization_id): async",
        "get_user_by_external_identity(external_identity, organization_id): async",
        "create_user(user_data, organization_id): async",
        "create_user_with_password(user_data, password, organization_id): async",
        "update_user(user_id, user_data, organization_id): async",
        "delete_user(user_id, organization_id): async",
        "list_users(organization_id, offset=0, limit=100): async",
        "search_users(query, organization_id, limit=100): async",
        "link_external_identity(user_id, external_identity, organization_id): async",
        "unlink_external_identity(user_id, provider_type, provider_id, organization_id): async",
        "set_user_password(user_id, password, organization_id): async",
        "verify_user_password(user_id, password, organization_id): async",
        "get_user_roles(user_id, organization_id): async",
        "assign_role(user_id, role, organization_id, caller_id): async",
        "remove_role(user_id, role, organization_id, caller_id): async",
        "get_user_permissions(user_id, organization_id): async",
        "check_permission(user_id, permission, organization_id, resource_id=None): async",
        "create_role(name, organization_id, description=None, permissions=None): async",
        "get_role(role_name, organization_id): async",
        "list_roles(organization_id): async",
        "update_role(role_name, organization_id, description=None, permissions=None): async",
        "delete_role(role_name, organization_id): async",
        "get_organization(organization_id): async",
        "get_user_organizations(user_id): async",
        HEALTH,
    ],
    OrganizationProvider: [
        "create_organization(org_data): async",
        "update_organization(organization_id, org_data): async",
        "delete_organization(organization_id): async",
        "get_organization(organization_id): async",
        "get_organization_by_slug(slug): async",
        "list_organizations(offset=0, limit=100): async",
        "add_user_to_organization(user_id, organization_id, role=None): async",
        "remove_user_from_organization(user_id, organization_id): async",
        "get_organization_members(organization_id, offset=0, limit=100): async",
        "set_user_organization_role(user_id, organization_id, role): async",
        HEALTH,
    ],
    ApiKeyProvider: [
        "create_api_key(name, tier=<ApiKeyTier.ORGANIZATION: 'organization'>, "
        "organization_id=None, scopes=None, expires_at=None, user_id=None, parent_key_id=None, "
        "metadata=None, storage_mode=<KeyStorageMode.HASHED: 'hashed'>, "
        "binding_mode=<KeyBindingMode.BEARER: 'bearer'>, bound_jkt=None): async",
        "validate_api_key(key): async",
        "get_api_key(key_id, organization_id=None): async",
        "revoke_api_key(key_id, organization_id=None): async",
        "rotate_api_key(key_id, organization_id=None, grace_period_seconds=None): async",
        "retrieve_api_key_secret(key_id, organization_id=None): async",
        "list_api_keys(organization_id=None, user_id=None, tier=None, include_revoked=False): async",
        "validate_tier_constraints(tier, organization_id, user_id): sync",
        "validate_scope_inheritance(parent_key_id, child_scopes, organization_id=None): async",
        "get_api_keys_by_tier(tier, organization_id=None, include_revoked=False): async",
        "get_child_keys(parent_key_id, include_revoked=False): async",
        HEALTH,
    ],
    ThirdPartyIntegrationProvider: [
        "store_integration(user_id, connector, auth_string, organization_id, user_identifier, "
        "scopes=None, metadata=None): async",
        "get_integrations(user_id, organization_id, connector=None): async",
        "get_integration(user_id, connector, organization_id): async",
        "get_integration_by_user_identifier(user_id, connector, user_identifier, "
        "organization_id): async",
        "get_selected_integration(user_id, connector, organization_id): async",
        "set_selected_integration(user_id, connector, user_identifier, organization_id): async",
        "has_integration(user_id, connector, organization_id): async",
        "get_integrations_by_connector(connector, organization_id=None): async",
        "update_integration(integration_id, organization_id, auth_string=None, scopes=None, "
        "metadata=None, is_active=None): async",
        "delete_integration(integration_id, organization_id): async",
        "delete_integration_by_user_identifier(user_id, connector, user_identifier, "
        "organization_id): async",
        "get_decrypted_auth_string(integration_id, organization_id): async",
        HEALTH,
    ],
    DPoPProvider: [
        "validate_dpop_proof(dpop_proof, http_method, http_uri, access_token=None): async",
        "validate_token_binding(access_token, jwk_thumbprint): async",
        "generate_nonce(): async",
        "validate_nonce(nonce): async",
    ],
    AgentProvider: [
        "register_agent(registration): async",
        "get_agent(agent_id, organization_id=None): async",
        "revoke_agent(agent_id, organization_id=None): async",
        "suspend_agent(agent_id, organization_id=None): async",
        "reactivate_agent(agent_id, organization_id=None): async",
        "list_agents(organization_id=None, owner_user_id=None, agent_type=None, "
        "include_revoked=False): async",
        "create_delegation_token(principal_token, agent_id, task, scope, secret_key, "
        "resource_constraint_validator=None, principal_scope=None, *, agent=None): async",
        "validate_delegation_token(token, secret_key): async",
        HEALTH,
    ],
    PartnerRegistryProvider: [
        "register_partner(partner): async",
        "get_partner_by_consumer_key(consumer_key): async",
        "validate_partner_signature(consumer_key, signature, payload, timestamp, "
        "tolerance_seconds=300, email=None, request_origin=None, source_ip=None): async",
        "update_partner(partner_id, updates): async",
        "rotate_consumer_secret(partner_id, grace_period_seconds=None): async",
        "deactivate_partner(partner_id): async",
        "reactivate_partner(partner_id): async",
        "list_partners(organization_id=None, is_active=None): async",
        HEALTH,
    ],
    SupportsInitialize: ["initialize(): async"],
    AuditHandler: ["handle(event): sync", "handle_batch(events): sync", "close(): sync"],
}


def test_export_list_order() -> None:
    assert protocols.__all__ == [
        "AuthenticationProvider",
        "SessionProvider",
        "UserStoreProvider",
        "OrganizationProvider",
        "ApiKeyProvider",
        "ThirdPartyIntegrationProvider",
        "DPoPProvider",
        "AgentProvider",
        "PartnerRegistryProvider",
        "FullstackProvider",
        "SupportsInitialize",
        "AuditHandler",
    ]


@pytest.mark.parametrize("contract", list(CONTRACTS), ids=lambda c: c.__name__)
def test_contract_members(contract: type) -> None:
    assert _own_members(contract) == CONTRACTS[contract]


@pytest.mark.parametrize(
    "contract", [c for c in CONTRACTS if c is not AuditHandler], ids=lambda c: c.__name__
)
def test_contracts_are_runtime_checkable(contract: type) -> None:
    # A protocol not marked for run-time checking raises TypeError here.
    assert not isinstance(object(), contract)


def test_contracts_live_in_their_modules() -> None:
    modules = {
        AuthenticationProvider: "authentication",
        SessionProvider: "session",
        UserStoreProvider: "user_store",
        OrganizationProvider: "organization",
        ApiKeyProvider: "api_key",
        ThirdPartyIntegrationProvider: "third_party",
        DPoPProvider: "dpop",
        AgentProvider: "agent",
        PartnerRegistryProvider: "partner_registry",
        AuditHandler: "audit",
    }
    for contract, module in modules.items():
        assert contract.__module__ == f"kavex.core.protocols.{module}"


def test_fullstack_combines_four_contracts_and_adds_nothing() -> None:
    assert FullstackProvider.__bases__[:4] == (
        AuthenticationProvider,
        SessionProvider,
        UserStoreProvider,
        OrganizationProvider,
    )
    assert _own_members(FullstackProvider) == []
    assert not isinstance(object(), FullstackProvider)


def test_instance_check_tests_presence_only() -> None:
    class Preparing:
        def initialize(self) -> None:  # synchronous, yet the presence test passes
            return None

    assert isinstance(Preparing(), SupportsInitialize)
    assert not isinstance(object(), SupportsInitialize)
