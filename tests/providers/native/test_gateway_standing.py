"""One standing rule on every road: a deactivated user, or a user of an inactive organisation,
gets no success and no session on any road of the gateway that names her, whichever providers
fill its slots (the native store in every slot, or outside providers written to the published
protocols in front of the native store of users and organisations); reactivated, she is
served again. The table of roads is held to the gateway's public operations, so that an
operation added later is in it, or named among those that answer for no user."""

from __future__ import annotations

import inspect
import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any, get_args

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.request_checks import api_key_identity
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.dpop import DPoPProofClaims
from kavex.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.mfa import MFAMethod
from kavex.core.types.result import ErrorCode, Result
from kavex.providers.native import NativeProvider
from tests.providers.native.conftest import TEST_SECRET_KEY
from tests.support.functions_run import functions_run
from tests.support.memory_providers import (
    MemoryApiKeyProvider,
    MemoryAuthProvider,
    MemoryDPoPProvider,
    MemorySessionProvider,
)
from tests.support.native_owners import docs_agent
from tests.support.native_store import counted_statements, grant
from tests.support.native_tenant import PASSWORD, gateway_over

TASK = TaskContext(id="t-1", purpose="read the docs")
DOCS = DelegationScope(scopes=["docs:read"])
URL = "https://api.example.com/docs"
JKT = "client-key-thumbprint"


@dataclass
class Tenant:
    """A user who holds "docs:write" in a fresh organisation, with a personal API key and an
    agent of her own, a colleague's agent, and the providers the gateway was built on."""

    gateway: IAMGateway
    native: Any
    org: str
    user_id: str
    email: str
    key: str
    dpop: MemoryDPoPProvider
    auth: MemoryAuthProvider | None = None  # the outside identity service, if any
    identity: ExternalIdentity | None = None
    agent_id: str = ""  # her agent
    colleague_agent_id: str = ""  # an agent a colleague of hers sponsors
    enrolled: list[str] = field(default_factory=list)

    @property
    def sessions(self) -> Any:
        return self.gateway.session_provider

    async def log_in(self) -> Any:
        credentials = PasswordCredentials(email=self.email, password=PASSWORD)
        return await self.gateway.authenticate(credentials, self.org)

    async def session(self) -> str:
        login = await self.log_in()
        assert login.is_ok, login.error
        return str(login.token.access_token)

    async def open_sessions(self) -> int:
        return len(await self.sessions.get_active_sessions(self.user_id, self.org))


async def _one_store(native_provider_of: Callable[..., Any]) -> Tenant:
    native = native_provider_of(NativeProvider)
    dpop = MemoryDPoPProvider()
    gateway = gateway_over(native, dpop_provider=dpop)
    org = (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    user = (await gateway.create_user(UserCreateInput(email=email), org)).unwrap()
    assert (await gateway.set_user_password(user.id, PASSWORD, org)).is_ok
    _, key = await native.create_api_key(
        "ci", ApiKeyTier.PERSONAL, organization_id=org, user_id=user.id, scopes=["docs:read"]
    )
    return await _with_agent(Tenant(gateway, native, org, user.id, email, key, dpop))


async def _outside(native_provider_of: Callable[..., Any]) -> Tenant:
    """An outside identity service, session store, key store and DPoP checker, each an
    application's provider written to the published protocols, in front of the native store
    of users, organisations and agents."""
    native = native_provider_of(NativeProvider)
    await native.initialize()
    org = (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    user = await native.create_user(UserCreateInput(email=email, is_verified=True), org)
    auth = MemoryAuthProvider()
    identity = auth.add_account(PASSWORD, email=email, attributes={"email_verified": True})
    await native.link_external_identity(user.id, identity, organization_id=org)
    keys = MemoryApiKeyProvider()
    _, key = await keys.create_api_key(
        "ci", ApiKeyTier.PERSONAL, organization_id=org, user_id=user.id, scopes=["docs:read"]
    )
    dpop = MemoryDPoPProvider()
    gateway = IAMGateway(
        auth_provider=auth,
        user_store=native,
        session_provider=MemorySessionProvider(secret_key=TEST_SECRET_KEY),
        organization_provider=native,
        api_key_provider=keys,
        dpop_provider=dpop,
        agent_provider=native,
    )
    return await _with_agent(
        Tenant(gateway, native, org, user.id, email, key, dpop, auth, identity)
    )


async def _with_agent(tenant: Tenant) -> Tenant:
    await grant(tenant.native, "docs:write", user_id=tenant.user_id)
    tenant.agent_id = (await docs_agent(tenant.gateway, tenant.user_id, tenant.org)).id
    colleague = await tenant.native.create_user(UserCreateInput(), tenant.org)
    tenant.colleague_agent_id = (await docs_agent(tenant.gateway, colleague.id, tenant.org)).id
    return tenant


CONFIGURATIONS: dict[str, Callable[[Callable[..., Any]], Awaitable[Tenant]]] = {
    "one-store": _one_store,
    "outside": _outside,
}


# Each road: a step taken while she stands (a first login step, a session to check), and the
# call that names her, which must fail once she or her organisation stands no more.


async def _nothing(tenant: Tenant) -> None:
    return None


async def _password_login(tenant: Tenant, _: Any) -> Any:
    return await tenant.log_in()


async def _token_login(tenant: Tenant, _: Any) -> Any:
    assert tenant.auth is not None and tenant.identity is not None
    token = tenant.auth.issue_token(tenant.identity.external_id)
    return await tenant.gateway.authenticate(TokenCredentials(access_token=token), tenant.org)


# Each kind of credential a login takes, and how a login of this tenant presents it.
LOGINS: dict[type, Callable[[Tenant, Any], Awaitable[Any]]] = {
    PasswordCredentials: _password_login,
    TokenCredentials: _token_login,
}


async def _mfa_first_step(tenant: Tenant) -> Any:
    assert tenant.auth is not None
    if not tenant.enrolled:
        tenant.auth.require_mfa(tenant.user_id)
        enrollment = await tenant.auth.enroll_mfa(tenant.user_id, MFAMethod.TOTP, tenant.org)
        await tenant.auth.verify_mfa_enrollment(enrollment.id, enrollment.secret or "")
        tenant.enrolled.append(enrollment.id)
    pending = await tenant.log_in()
    assert pending.requires_mfa, pending.error
    return pending


async def _mfa_second_step(tenant: Tenant, pending: Any) -> Any:
    assert tenant.auth is not None
    code = tenant.auth.code_sent_to(tenant.user_id)
    return await tenant.gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, code, tenant.org, pending.external_identity
    )


async def _session(tenant: Tenant) -> str:
    return await tenant.session()


async def _session_check(tenant: Tenant, token: str) -> Any:
    return await tenant.gateway.validate_session(token, tenant.org)


async def _session_with_permissions(tenant: Tenant, token: str) -> Any:
    return await tenant.gateway.validate_session_with_permissions(token, tenant.org)


async def _hybrid_token(tenant: Tenant) -> str:
    if tenant.auth is None:  # the native store checks its own sessions' tokens
        return await tenant.session()
    assert tenant.identity is not None
    return tenant.auth.issue_token(tenant.identity.external_id)


async def _hybrid(tenant: Tenant, token: str) -> Any:
    return await tenant.gateway.validate_session_hybrid(token, tenant.org)


async def _refresh_token(tenant: Tenant) -> str:
    login = await tenant.log_in()
    assert login.is_ok and login.token.refresh_token, login.error
    return str(login.token.refresh_token)


async def _refresh(tenant: Tenant, refresh_token: str) -> Any:
    return await tenant.gateway.refresh_session(refresh_token, tenant.org)


async def _user_record(tenant: Tenant) -> Any:
    return (await tenant.gateway.get_user(tenant.user_id, tenant.org)).unwrap()


async def _dpop_bound_session(tenant: Tenant, user: Any) -> Any:
    return await tenant.gateway.create_dpop_bound_session(user, tenant.org, JKT)


async def _bound_token(tenant: Tenant) -> str:
    user = await _user_record(tenant)
    opened = await tenant.gateway.create_dpop_bound_session(user, tenant.org, JKT)
    return str(opened.unwrap().access_token)


async def _dpop_session(tenant: Tenant, token: str) -> Any:
    proof = tenant.dpop.issue_proof("GET", URL, JKT, access_token=token)
    return await tenant.gateway.validate_session_with_dpop(token, tenant.org, proof, "GET", URL)


async def _session_with_proof(tenant: Tenant, token: str) -> Any:
    proof = DPoPProofClaims(jti=uuid.uuid4().hex, htm="GET", htu=URL, iat=0, jwk_thumbprint=JKT)
    return await tenant.gateway.validate_session_with_proof(token, tenant.org, proof)


async def _key_check(tenant: Tenant, _: Any) -> Any:
    return await tenant.gateway.validate_api_key_with_proof(
        tenant.key, http_method="GET", http_uri=URL, organization_id=tenant.org
    )


# She delegates to her colleague's agent (her chains' root), and a service to hers (her agent's
# sponsor).
SERVICE = "service:nightly"


def _delegation(subject: str) -> Callable[[Tenant, str], Awaitable[Any]]:
    """A delegation from a principal token of ``subject`` ("user": her) to the agent that
    serves it."""

    async def delegate(tenant: Tenant, principal: str) -> Any:
        agent = tenant.agent_id if subject == SERVICE else tenant.colleague_agent_id
        return await tenant.gateway.delegate_to_agent(principal, agent, TASK, DOCS)

    return delegate


def _minted(subject: str) -> Callable[[Tenant], Awaitable[str]]:
    """A principal token of the tenant's organisation for ``subject`` ("user": her)."""

    async def mint(tenant: Tenant) -> str:
        sub = tenant.user_id if subject == "user" else subject
        return str(tenant.gateway.mint_principal_jwt(sub, organization_id=tenant.org).unwrap())

    return mint


def _issued(subject: str) -> Callable[[Tenant], Awaitable[str]]:
    """A delegation token issued while she stands, from a principal token for ``subject``."""
    mint, delegate = _minted(subject), _delegation(subject)

    async def issue(tenant: Tenant) -> str:
        return str((await delegate(tenant, await mint(tenant))).unwrap().token)

    return issue


async def _delegation_check(tenant: Tenant, token: str) -> Any:
    return await tenant.gateway.validate_delegation_token(token)


async def _delegation_check_with_agents(tenant: Tenant, token: str) -> Any:
    return await tenant.gateway.validate_delegation_token_with_agents(token)


SESSION_REFUSALS = {ErrorCode.AUTHENTICATION_FAILED, ErrorCode.SESSION_NOT_FOUND}
LOGIN_REFUSALS = {ErrorCode.AUTHENTICATION_FAILED}
CHAIN_REFUSALS = {ErrorCode.DELEGATION_TOKEN_INVALID, *SESSION_REFUSALS}
SPONSOR_REFUSALS = {ErrorCode.PERMISSION_DENIED}


@dataclass(frozen=True)
class Road:
    prepare: Callable[[Tenant], Awaitable[Any]]
    call: Callable[[Tenant, Any], Awaitable[Any]]
    # What a deactivated user is answered (the organisation's is ORGANIZATION_INACTIVE).
    refusals: set[ErrorCode]
    opens_a_session: bool = False
    # Served only where an outside identity service checks the credentials.
    outside_only: bool = False


ROADS: dict[str, Road] = {
    **{
        f"authenticate:{kind.__name__}": Road(
            _nothing,
            login,
            LOGIN_REFUSALS,
            opens_a_session=True,
            outside_only=kind is not PasswordCredentials,  # the native store checks passwords
        )
        for kind, login in LOGINS.items()
    },
    "authenticate_with_mfa": Road(
        _mfa_first_step, _mfa_second_step, LOGIN_REFUSALS, opens_a_session=True, outside_only=True
    ),
    "create_dpop_bound_session": Road(
        _user_record, _dpop_bound_session, LOGIN_REFUSALS, opens_a_session=True
    ),
    "validate_session": Road(_session, _session_check, SESSION_REFUSALS),
    "validate_session_with_permissions": Road(
        _session, _session_with_permissions, SESSION_REFUSALS
    ),
    "validate_session_with_dpop": Road(_bound_token, _dpop_session, SESSION_REFUSALS),
    "validate_session_with_proof": Road(_bound_token, _session_with_proof, SESSION_REFUSALS),
    # The native store's own session check answers no identity for her token.
    "validate_session_hybrid": Road(
        _hybrid_token, _hybrid, {ErrorCode.AUTHENTICATION_FAILED, ErrorCode.INVALID_TOKEN}
    ),
    # The native store issues no refresh tokens.
    "refresh_session": Road(_refresh_token, _refresh, LOGIN_REFUSALS, outside_only=True),
    "validate_api_key_with_proof": Road(
        _nothing, _key_check, {ErrorCode.AUTHENTICATION_FAILED, ErrorCode.API_KEY_INVALID}
    ),
    "delegate_to_agent:as-user": Road(_session, _delegation("user"), CHAIN_REFUSALS),
    "delegate_to_agent:as-root": Road(_minted("user"), _delegation("user"), CHAIN_REFUSALS),
    "delegate_to_agent:as-sponsor": Road(_minted(SERVICE), _delegation(SERVICE), SPONSOR_REFUSALS),
    "validate_delegation_token:as-root": Road(_issued("user"), _delegation_check, CHAIN_REFUSALS),
    "validate_delegation_token:as-sponsor": Road(
        _issued(SERVICE), _delegation_check, SPONSOR_REFUSALS
    ),
    "validate_delegation_token_with_agents": Road(
        _issued("user"), _delegation_check_with_agents, CHAIN_REFUSALS
    ),
}

# The gateway's operations that answer for no user's credential, and why.
NAMES_NO_USER = {
    # Administration reads and writes users as they are, deactivated ones too.
    "get_user": "administration",
    "get_user_by_email": "administration",
    "create_user": "administration",
    "create_user_with_password": "administration",
    "update_user": "administration",
    "set_user_password": "administration",
    "register_agent": "administration (the store holds the owner to its organisation)",
    "revoke_agent": "administration",
    "suspend_agent": "administration",
    "reactivate_agent": "administration",
    "list_agents": "administration",
    # What she holds: asked of a user whose credential a road checked already.
    "check_permission": "after a road",
    "get_user_roles": "after a road",
    "get_user_permissions": "after a road",
    # A credential's end.
    "logout": "ends a session",
    "initialize": "lifecycle",
    "close": "lifecycle",
    "health_check": "lifecycle",
}


def test_every_road_of_the_gateway_is_in_the_table() -> None:
    operations = {
        name
        for name, member in inspect.getmembers(IAMGateway)
        if not name.startswith("_") and inspect.iscoroutinefunction(member)
    }
    roads = {name.partition(":")[0] for name in ROADS}
    assert operations == roads | set(NAMES_NO_USER)
    assert not roads & set(NAMES_NO_USER)
    # Every kind of credential a login takes is a road of its own.
    assert set(get_args(Credentials)) == set(LOGINS)


async def _deactivate_user(tenant: Tenant, active: bool) -> None:
    changed = await tenant.gateway.update_user(
        tenant.user_id, UserUpdateInput(is_active=active), tenant.org
    )
    assert changed.is_ok, changed.error


async def _deactivate_organization(tenant: Tenant, active: bool) -> None:
    await tenant.native.update_organization(tenant.org, OrganizationUpdateInput(is_active=active))


STANDINGS = {"user": _deactivate_user, "organization": _deactivate_organization}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("configuration", CONFIGURATIONS)
async def test_no_road_serves_a_user_who_no_longer_stands(
    native_provider_of: Callable[..., Any], configuration: str, road: str
) -> None:
    case = ROADS[road]
    if case.outside_only and configuration == "one-store":
        pytest.skip("the native store takes no such credential")
    tenant = await CONFIGURATIONS[configuration](native_provider_of)
    answer = await case.call(tenant, await case.prepare(tenant))
    assert answer.is_ok, answer.error

    for standing, change in STANDINGS.items():
        prepared = await case.prepare(tenant)
        sessions = await tenant.open_sessions()
        await change(tenant, False)

        answer = await case.call(tenant, prepared)
        assert answer.is_err, f"{standing}: {answer}"
        expected = case.refusals if standing == "user" else {ErrorCode.ORGANIZATION_INACTIVE}
        assert answer.error.code in expected, f"{standing}: {answer.error}"
        if case.opens_a_session:
            assert await tenant.open_sessions() == sessions

        await change(tenant, True)
        answer = await case.call(tenant, await case.prepare(tenant))
        assert answer.is_ok, f"{standing} again: {answer.error}"


async def _store_away(tenant: Tenant, back: bool) -> None:
    """The store of users and organisations unreachable, until it is ``back``."""

    async def unreachable(*args: Any, **kwargs: Any) -> Any:
        raise ProviderUnavailableError("the store does not answer")

    for read in ("get_user_by_id", "get_user_standing", "get_organization"):
        if back:
            delattr(tenant.native, read)
        else:
            setattr(tenant.native, read, unreachable)


@pytest.mark.parametrize("moment", [*STANDINGS, "store away"])
async def test_a_refused_refresh_leaves_her_no_session(
    native_provider_of: Callable[..., Any], moment: str
) -> None:
    """The session provider renews a session before anyone can tell whose it is: where she
    stands no more, or the store that tells it is away, the renewed session is ended, and
    none of hers is open afterwards that was not open before."""
    tenant = await _outside(native_provider_of)
    refresh_token = await _refresh_token(tenant)
    sessions = await tenant.open_sessions()
    change = STANDINGS.get(moment, _store_away)
    await change(tenant, False)
    refused = await _refresh(tenant, refresh_token)
    await change(tenant, True)
    assert refused.is_err
    if moment == "store away":
        assert refused.error.code is ErrorCode.PROVIDER_UNAVAILABLE
    assert await tenant.open_sessions() < sessions


# How a member of an organisation, at home in another, is served there by an application's
# key store or session store: the credential it keeps for her.
async def _member_key(gateway: IAMGateway, user: Any, org: str) -> Callable[[], Awaitable[Any]]:
    keys = gateway.api_key_provider
    assert keys is not None
    _, key = await keys.create_api_key(
        "ci", ApiKeyTier.PERSONAL, organization_id=org, user_id=user.id, scopes=["docs:read"]
    )
    return lambda: gateway.validate_api_key_with_proof(
        key, http_method="GET", http_uri=URL, organization_id=org
    )


async def _member_session(gateway: IAMGateway, user: Any, org: str) -> Callable[[], Awaitable[Any]]:
    sessions = gateway.session_provider
    assert sessions is not None
    token = (await sessions.create_session(user, org)).access_token
    return lambda: gateway.validate_session(token, org)


MEMBER_ROADS = {"api-key": _member_key, "session": _member_session}


@pytest.mark.parametrize("road", MEMBER_ROADS)
async def test_a_member_at_home_elsewhere_is_held_to_her_standing(
    native_provider_of: Callable[..., Any], road: str
) -> None:
    """A user at home in one organisation and a member of another stands in the other as she
    does at home: deactivated, her credential there is refused, as the native store refuses
    a key of hers."""
    native = native_provider_of(NativeProvider)
    await native.initialize()
    home, other = [
        (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
        for _ in range(2)
    ]
    user = await native.create_user(UserCreateInput(email=f"{uuid.uuid4().hex[:8]}@x.io"), home)
    assert await native.add_user_to_organization(user.id, other)
    gateway = IAMGateway(
        user_store=native,
        organization_provider=native,
        session_provider=MemorySessionProvider(secret_key=TEST_SECRET_KEY),
        api_key_provider=MemoryApiKeyProvider(),
    )
    check = await MEMBER_ROADS[road](gateway, user, other)
    assert (await check()).is_ok

    await native.update_user(user.id, UserUpdateInput(is_active=False), home)
    refused = await check()
    assert refused.is_err and refused.error.code in LOGIN_REFUSALS, refused

    await native.update_user(user.id, UserUpdateInput(is_active=True), home)
    assert (await check()).is_ok


async def _guard_key_check(tenant: Tenant) -> Result[Any]:
    """The web guards' check of a key presented without a proof."""
    found = await api_key_identity(tenant.gateway, tenant.key)
    if found is None:
        return Result.err_from_code(ErrorCode.API_KEY_INVALID, "Invalid API key")
    return Result.ok(found)


async def test_where_the_store_tells_who_stands_nothing_more_is_read(
    native_provider_of: Callable[..., Any],
) -> None:
    """The native store's session and key checks refuse in their one statement whoever no
    longer stands, and its login in its own reads: the rule asks nothing of its own there."""
    tenant = await _one_store(native_provider_of)
    token = await tenant.session()
    checks = {
        "session": lambda: _session_with_permissions(tenant, token),
        "key": lambda: _key_check(tenant, None),
        "web-guard key": lambda: _guard_key_check(tenant),
        "login": tenant.log_in,
    }
    standing = (NativeProvider.get_organization, NativeProvider.get_user_by_id)
    for name, check in checks.items():
        with functions_run(*standing) as ran, counted_statements(tenant.native) as sent:
            assert (await check()).is_ok
        assert ran == set(), name
        if name != "login":  # one read (a key's use may be stamped besides)
            assert len([read for read in sent if read.lstrip().startswith("SELECT")]) == 1
