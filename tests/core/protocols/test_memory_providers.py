"""The in-memory providers behave as their contracts say, on the roads the gateway uses."""

from __future__ import annotations

import hashlib
import hmac
from datetime import datetime, timedelta, timezone

import pytest

from kavex.core.delegation_utils import mint_principal_jwt
from kavex.core.exceptions import (
    ConfigurationError,
    IdentityAlreadyLinkedError,
    IntegrationNotFoundError,
    InvalidCredentialsError,
    OrganizationAlreadyExistsError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    ProviderUnavailableError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier, KeyBindingMode, KeyStorageMode
from kavex.core.types.audit import AuditEvent, AuditEventType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials, TokenCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.core.types.sso import CLEAR_PARTNER_FIELD, SSOPartnerCreate, SSOPartnerUpdate
from kavex.core.types.user import User
from tests.support import memory_providers as memory

ORG = "org-1"
SECRET = "a-test-secret-key-of-sufficient-length"


# Authentication


async def test_password_and_token_logins() -> None:
    auth = memory.MemoryAuthProvider()
    account = auth.add_account(password="correct horse", email="Ada@Example.com")
    by_email = await auth.authenticate(
        PasswordCredentials(email="ada@example.com", password="correct horse"), ORG
    )
    assert by_email.external_id == account.external_id
    token = auth.issue_token(account.external_id)
    assert (
        await auth.authenticate(TokenCredentials(access_token=token), ORG)
    ).email == account.email
    with pytest.raises(InvalidCredentialsError):
        await auth.authenticate(PasswordCredentials(email="ada@example.com", password="wrong"), ORG)
    auth.healthy = False
    with pytest.raises(ProviderUnavailableError):
        await auth.authenticate(TokenCredentials(access_token=token), ORG)


async def test_mfa_challenge_and_backup_codes_work_once() -> None:
    auth = memory.MemoryAuthProvider()
    challenge = await auth.create_mfa_challenge("u-1", ORG)
    assert not await auth.verify_mfa_challenge(challenge, "not-it")
    assert await auth.verify_mfa_challenge(challenge, auth.challenge_code(challenge))
    assert not await auth.verify_mfa_challenge(challenge, "000000")
    codes = await auth.generate_backup_codes("u-1", ORG)
    assert len(codes) == 10
    assert await auth.verify_backup_code("u-1", codes[0], ORG)
    assert not await auth.verify_backup_code("u-1", codes[0], ORG)


# Sessions and DPoP


@pytest.fixture
def user() -> User:
    return User(id="u-1", email="ada@example.com", organization_id=ORG)


async def test_session_lifecycle(user: User) -> None:
    sessions = memory.MemorySessionProvider()
    token = await sessions.create_session(user, organization_id=ORG)
    assert token.token_type == "Bearer"
    assert await sessions.validate_session(token.access_token, organization_id=ORG) == user
    assert await sessions.validate_session(token.access_token, organization_id="org-2") is None
    assert token.refresh_token is not None
    renewed = await sessions.refresh_session(token.refresh_token, organization_id=ORG)
    assert renewed is not None
    assert await sessions.validate_session(token.access_token, ORG) is None
    assert await sessions.refresh_session(token.refresh_token, ORG) is None
    assert await sessions.revoke_session(renewed.access_token, organization_id=ORG)
    assert not await sessions.revoke_session(renewed.access_token, organization_id=ORG)


async def test_expired_sessions_do_not_validate(user: User) -> None:
    sessions = memory.MemorySessionProvider(access_ttl=timedelta(seconds=-1))
    token = await sessions.create_session(user, ORG)
    assert await sessions.validate_session(token.access_token, ORG) is None
    assert await sessions.get_active_sessions(user.id, ORG) == []
    assert await sessions.revoke_all_sessions(user.id, ORG) == 1


async def test_bound_sessions_and_token_binding(user: User) -> None:
    dpop = memory.MemoryDPoPProvider()
    bound = await memory.MemorySessionProvider().create_session(
        user, organization_id=ORG, dpop_thumbprint="jkt-1"
    )
    assert bound.token_type == "DPoP"
    assert (await dpop.validate_token_binding(bound.access_token, "jkt-1")).value is True
    mismatch = await dpop.validate_token_binding(bound.access_token, "jkt-2")
    assert mismatch.error.code is ErrorCode.DPOP_KEY_MISMATCH
    unread = await dpop.validate_token_binding("not a token", "jkt-1")
    assert unread.error.code is ErrorCode.INVALID_DPOP_PROOF
    ignoring = memory.MemorySessionProvider(bind_dpop=False)
    unbound = await ignoring.create_session(user, ORG, dpop_thumbprint="jkt-1")
    assert unbound.token_type == "Bearer"
    no_cnf = await dpop.validate_token_binding(unbound.access_token, "jkt-1")
    assert no_cnf.error.code is ErrorCode.DPOP_KEY_MISMATCH


async def test_dpop_proofs_check_request_token_and_replay() -> None:
    dpop = memory.MemoryDPoPProvider()
    proof = dpop.issue_proof("GET", "https://api.test/me", "jkt-1", access_token="tok")
    wrong_method = await dpop.validate_dpop_proof(proof, "POST", "https://api.test/me")
    wrong_token = await dpop.validate_dpop_proof(proof, "GET", "https://api.test/me", "other")
    assert wrong_method.error.code is wrong_token.error.code is ErrorCode.INVALID_DPOP_PROOF
    claims = await dpop.validate_dpop_proof(proof, "GET", "https://api.test/me", access_token="tok")
    assert claims.value.jwk_thumbprint == "jkt-1"
    replay = await dpop.validate_dpop_proof(proof, "GET", "https://api.test/me", "tok")
    assert replay.error.code is ErrorCode.INVALID_DPOP_PROOF


async def test_dpop_nonces_are_single_use_and_can_be_required() -> None:
    dpop = memory.MemoryDPoPProvider(require_nonce=True)
    missing = await dpop.validate_dpop_proof(dpop.issue_proof("GET", "u", "j"), "GET", "u")
    assert missing.error.code is ErrorCode.DPOP_NONCE_REQUIRED
    nonce = await dpop.generate_nonce()
    assert (
        await dpop.validate_dpop_proof(dpop.issue_proof("GET", "u", "j", nonce=nonce), "GET", "u")
    ).is_ok
    assert not await dpop.validate_nonce(nonce)
    assert not await dpop.validate_nonce("never-issued")


# Users, roles and organisations


async def test_password_users(user: User) -> None:
    store = memory.MemoryUserStore()
    with pytest.raises(InvalidCredentialsError):
        await store.create_user_with_password(UserCreateInput(email="a@example.com"), "short", ORG)
    assert await store.get_user_by_email("a@example.com", ORG) is None
    created = await store.create_user_with_password(
        UserCreateInput(email="a@example.com"), "long enough", organization_id=ORG
    )
    assert await store.verify_user_password(created.id, "long enough", ORG)
    assert not await store.verify_user_password(created.id, "long enougH", ORG)


async def test_identity_links_resolve_and_stay_unique() -> None:
    auth = memory.MemoryAuthProvider()
    store = memory.MemoryUserStore()
    identity = auth.add_account(email="x@example.com")
    first = await store.create_user(UserCreateInput(email="x@example.com"), ORG)
    second = await store.create_user(UserCreateInput(email="z@example.com"), ORG)
    assert await store.link_external_identity(first.id, identity, organization_id=ORG)
    assert await store.get_user_by_external_identity(identity, organization_id=ORG) == first
    with pytest.raises(IdentityAlreadyLinkedError):
        await store.link_external_identity(second.id, identity, ORG)


async def test_role_changes_rest_on_the_callers_standard_role() -> None:
    store = memory.MemoryUserStore()
    admin = await store.create_user(
        UserCreateInput(email="adm@example.com", roles=["org_admin"]), ORG
    )
    member = await store.create_user(
        UserCreateInput(email="m@example.com", roles=["org_member"]), ORG
    )
    assert await store.assign_role(member.id, "org_admin", ORG, caller_id=admin.id)
    assert "org_admin" in await store.get_user_roles(member.id, ORG)
    plain = await store.create_user(
        UserCreateInput(email="p@example.com", roles=["org_member"]), ORG
    )
    with pytest.raises(PermissionDeniedError) as denied:
        await store.assign_role(admin.id, "org_member", ORG, caller_id=plain.id)
    assert denied.value.details["permission"] == "roles:assign"
    with pytest.raises(UserNotFoundError, match="Caller user not found: ghost"):
        await store.remove_role(member.id, "org_admin", ORG, caller_id="ghost")


async def test_organisations_and_members() -> None:
    store = memory.MemoryUserStore()
    org = await store.create_organization({"name": "Acme Labs"})
    assert org.slug == "acme-labs"
    with pytest.raises(OrganizationAlreadyExistsError):
        await store.create_organization({"name": "Acme  Labs!"})
    with pytest.raises(OrganizationNotFoundError):
        await store.add_user_to_organization("ghost", "no-org")
    home = await store.create_user(UserCreateInput(email="h@example.com"), org.id)
    assert await store.add_user_to_organization(home.id, org.id, role="owner")
    assert not await store.add_user_to_organization(home.id, org.id)
    assert [u.id for u in await store.get_organization_members(org.id)] == [home.id]
    assert await store.remove_user_from_organization(home.id, org.id)
    assert not await store.remove_user_from_organization(home.id, org.id)
    assert [o.id for o in await store.get_user_organizations(home.id)] == [org.id]


# API keys


async def test_api_key_tiers_and_binding_are_checked_first() -> None:
    keys = memory.MemoryApiKeyProvider()
    with pytest.raises(ValidationError, match="Tier 'organization' requires organization_id"):
        await keys.create_api_key("only-a-name", binding_mode=KeyBindingMode.DPOP)
    with pytest.raises(ConfigurationError, match="bound_jkt is required"):
        await keys.create_api_key("k", organization_id=ORG, binding_mode=KeyBindingMode.DPOP)
    refused = keys.validate_tier_constraints(ApiKeyTier.PLATFORM, "", None)
    assert refused.error.details == {"tier": "platform", "constraint": "forbids_organization_id"}


async def test_api_key_validation_rotation_and_revocation() -> None:
    keys = memory.MemoryApiKeyProvider()
    record, plain = await keys.create_api_key(
        "svc", organization_id=ORG, binding_mode=KeyBindingMode.DPOP, bound_jkt="jkt-1"
    )
    identity = await keys.validate_api_key(plain)
    assert identity is not None and identity.requires_proof and identity.bound_jkt == "jkt-1"
    _, graced = await keys.rotate_api_key(record.id, grace_period_seconds=60)
    assert await keys.validate_api_key(plain) and await keys.validate_api_key(graced)
    _, newest = await keys.rotate_api_key(record.id)
    assert await keys.validate_api_key(graced) is None
    with pytest.raises(ValueError, match="exceeds maximum allowed value of 604800"):
        await keys.rotate_api_key(record.id, grace_period_seconds=604801)
    assert await keys.revoke_api_key(record.id)
    assert not await keys.revoke_api_key(record.id)
    assert await keys.validate_api_key(newest) is None
    assert await keys.get_api_key(record.id) is not None


async def test_encrypted_keys_and_scope_inheritance() -> None:
    keys = memory.MemoryApiKeyProvider()
    parent, plain = await keys.create_api_key(
        "p", organization_id=ORG, scopes=["b"], storage_mode=KeyStorageMode.ENCRYPTED
    )
    assert await keys.retrieve_api_key_secret(parent.id) == plain
    refused = await keys.validate_scope_inheritance(parent.id, ["a", "b", "c"])
    assert refused.error.message == "Child scopes exceed parent: a, c"
    assert refused.error.details["invalid_scopes"] == ["a", "c"]
    with pytest.raises(ValidationError):
        await keys.create_api_key(
            "child", organization_id=ORG, scopes=["a"], parent_key_id=parent.id
        )
    with pytest.raises(ConfigurationError, match="Encryption keys must be configured"):
        await memory.MemoryApiKeyProvider(encryption=False).create_api_key(
            "e", organization_id=ORG, storage_mode=KeyStorageMode.ENCRYPTED
        )


# Agents


async def _agent(agents: memory.MemoryAgentProvider, name: str, scopes: list[str]) -> str:
    registration = AgentRegistration(
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id="u-1",
        operator_org_id=ORG,
        allowed_scopes=scopes,
    )
    return (await agents.register_agent(registration)).value.id


TASK = TaskContext(id="task-1", purpose="testing")


async def test_delegation_chains_respect_depth_ceiling_and_task() -> None:
    agents = memory.MemoryAgentProvider()
    a, b, c = [await _agent(agents, name, ["api:*"]) for name in "abc"]
    scope = DelegationScope(scopes=["api:read"])
    user_token = mint_principal_jwt("u-1", SECRET)
    first = await agents.create_delegation_token(user_token, a, TASK, scope, SECRET)
    second = await agents.create_delegation_token(first.value.token, b, TASK, scope, SECRET)
    assert [link.principal_id for link in second.value.chain.links] == ["u-1", a, b]
    third = await agents.create_delegation_token(second.value.token, c, TASK, scope, SECRET)
    assert third.error.code is ErrorCode.DELEGATION_DEPTH_EXCEEDED
    other_task = TaskContext(id="task-2", purpose="other")
    rebound = await agents.create_delegation_token(first.value.token, b, other_task, scope, SECRET)
    assert rebound.error.code is ErrorCode.TASK_BINDING_VIOLATION
    wide = DelegationScope(scopes=["admin:write"])
    ceiling = await agents.create_delegation_token(user_token, a, TASK, wide, SECRET)
    assert ceiling.error.message == "Scope 'admin:write' exceeds agent's allowed_scopes ceiling."


async def test_revocation_stops_new_tokens_but_not_issued_ones() -> None:
    agents = memory.MemoryAgentProvider()
    agent_id = await _agent(agents, "a", ["*"])
    user_token = mint_principal_jwt("u-1", SECRET)
    issued = await agents.create_delegation_token(
        user_token, agent_id, TASK, DelegationScope(scopes=["x:y"]), SECRET
    )
    assert (await agents.revoke_agent(agent_id)).is_ok
    refused = await agents.create_delegation_token(
        user_token, agent_id, TASK, DelegationScope(scopes=["x:y"]), SECRET
    )
    assert refused.error.code is ErrorCode.AGENT_REVOKED
    assert (await agents.reactivate_agent(agent_id)).error.code is ErrorCode.AGENT_REVOKED
    checked = await agents.validate_delegation_token(issued.value.token, SECRET)
    assert checked.value.agent_id == agent_id and checked.value.task == TASK
    forged = await agents.validate_delegation_token(issued.value.token, SECRET + "x")
    assert forged.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert await agents.list_agents() == []
    assert len(await agents.list_agents(include_revoked=True)) == 1


# SSO partners


def _signed(secret: str, key: str, payload: str, at: datetime) -> tuple[str, str]:
    stamp = at.isoformat()
    digest = hmac.new(secret.encode(), f"{stamp}|{key}|{payload}".encode(), hashlib.sha256)
    return digest.hexdigest(), stamp


async def test_partner_signatures_rotation_and_allowlists() -> None:
    registry = memory.MemoryPartnerRegistry()
    registered = (await registry.register_partner(SSOPartnerCreate(partner_name="p"))).value
    key, now = registered.consumer_key, datetime.now(timezone.utc)
    signature, stamp = _signed(registered.consumer_secret, key, "body", now)
    assert (await registry.validate_partner_signature(key, signature, "body", stamp)).is_ok
    old, stale = _signed(registered.consumer_secret, key, "body", now - timedelta(seconds=301))
    expired = await registry.validate_partner_signature(key, old, "body", stale)
    assert expired.error.code is ErrorCode.SIGNATURE_EXPIRED
    partner_id = registered.partner.id
    update = SSOPartnerUpdate(allowed_email_domains=[])
    assert (await registry.update_partner(partner_id, update)).is_ok
    refused = await registry.validate_partner_signature(
        key, signature, "body", stamp, email="a@b.c"
    )
    assert refused.error.code is ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED
    cleared = SSOPartnerUpdate(allowed_email_domains=CLEAR_PARTNER_FIELD)
    assert (await registry.update_partner(partner_id, cleared)).value.allowed_email_domains is None
    assert (await registry.rotate_consumer_secret(partner_id, grace_period_seconds=60)).is_ok
    assert (await registry.validate_partner_signature(key, signature, "body", stamp)).is_ok
    await registry.rotate_consumer_secret(partner_id)
    rotated = await registry.validate_partner_signature(key, signature, "body", stamp)
    assert rotated.error.code is ErrorCode.INVALID_PARTNER_SIGNATURE
    assert (await registry.deactivate_partner(partner_id)).is_ok
    again = await registry.deactivate_partner(partner_id)
    assert again.error.code is ErrorCode.PARTNER_NOT_FOUND
    inactive = await registry.validate_partner_signature(key, "junk", "body", "junk")
    assert inactive.error.code is ErrorCode.PARTNER_INACTIVE


# Third-party integrations


async def test_integration_selection_follows_the_rules() -> None:
    store = memory.MemoryThirdPartyProvider()
    first, second, third = [
        await store.store_integration("u-1", "github", f"token-{n}-secret", ORG, n)
        for n in ("one", "two", "three")
    ]
    assert [first.is_selected, second.is_selected, third.is_selected] == [True, False, False]
    with pytest.raises(IntegrationNotFoundError):
        await store.set_selected_integration("u-1", "github", "ghost", ORG)
    assert await store.set_selected_integration("u-1", "github", "two", ORG)
    assert await store.delete_integration(second.id, ORG)
    selected = await store.get_selected_integration("u-1", "github", ORG)
    assert selected is not None and selected.id == third.id
    assert await store.get_decrypted_auth_string(third.id, ORG) == "token-three-secret"
    assert await store.get_decrypted_auth_string(third.id, "org-2") is None
    assert "token-three-secret" not in repr(selected)


# Audit


def test_recording_handler_keeps_events_in_order() -> None:
    handler = memory.RecordingAuditHandler()
    events = [
        AuditEvent(event_type=t) for t in (AuditEventType.LOGIN_SUCCESS, AuditEventType.LOGOUT)
    ]
    handler.handle_batch(events)
    assert handler.events == events
    assert handler.of_type("logout") == events[1:]
    handler.fail = True
    with pytest.raises(RuntimeError):
        handler.handle(events[0])
