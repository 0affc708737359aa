"""Delegation chains on the native store, through the gateway: whatever ends an agent, the root
user, the session a chain began from or an agent's sponsor ends every token of the chain; each
agent holds only what its ceiling of now covers; a chain stays within its organisation; and a
supplied agent record never widens what the registry allows."""

from __future__ import annotations

import json
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt
import pytest

from kavex.core.delegation_utils import encode_delegation_jwt
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.inputs import (
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.user import User
from kavex.providers.native import NativeProvider
from tests.providers.native.conftest import TEST_SECRET_KEY
from tests.support.native_store import counted_statements, sql

PASSWORD = "Correct1horse"
TASK = TaskContext(id="t-1", purpose="edit the docs")
DOCS = DelegationScope(scopes=["docs:read"])


@dataclass
class Tenant:
    """One organisation with a user who owns its agents and a user who delegates."""

    gateway: IAMGateway
    provider: Any
    org: str
    owner: User
    user: User

    async def login(self) -> str:
        result = await self.gateway.authenticate(
            PasswordCredentials(email=self.user.email or "", password=PASSWORD), self.org
        )
        assert result.is_ok and result.token is not None, result
        return result.token.access_token

    async def register(
        self, name: str, scopes: list[str] | None = None, owner: str | None = None
    ) -> Result[AgentIdentity]:
        """An agent of the organisation, sponsored by its owner unless ``owner`` names another."""
        return await self.gateway.register_agent(
            AgentRegistration(
                name=name,
                agent_type=AgentType.WORKER,
                owner_user_id=owner or self.owner.id,
                operator_org_id=self.org,
                allowed_scopes=scopes or ["docs:*"],
                max_delegation_depth=5,
            )
        )

    async def agent(
        self, name: str, scopes: list[str] | None = None, owner: str | None = None
    ) -> AgentIdentity:
        return (await self.register(name, scopes, owner)).unwrap()


async def _user(gateway: IAMGateway, org: str, name: str) -> User:
    email = f"{name}-{uuid.uuid4().hex[:8]}@example.com"
    user = (await gateway.create_user(UserCreateInput(email=email), org)).unwrap()
    assert (await gateway.set_user_password(user.id, PASSWORD, org)).is_ok
    return user


@pytest.fixture
async def native(native_provider_of: Callable[..., Any]) -> Any:
    provider = native_provider_of(NativeProvider)
    await provider.initialize()
    return provider


async def _tenant(native: Any) -> Tenant:
    gateway = IAMGateway.from_fullstack_provider(native)
    org = await native.create_organization(
        OrganizationCreateInput(name=f"Chain {uuid.uuid4().hex[:8]}")
    )
    owner = await _user(gateway, org.id, "owner")
    return Tenant(gateway, native, org.id, owner, await _user(gateway, org.id, "user"))


@pytest.fixture
async def tenant(native: Any) -> Tenant:
    return await _tenant(native)


async def _delegate(
    tenant: Tenant, principal: str, target: AgentIdentity, **options: Any
) -> Result[DelegationToken]:
    return await tenant.gateway.delegate_to_agent(principal, target.id, TASK, DOCS, **options)


async def _chain(
    tenant: Tenant, principal: str, names: tuple[str, str] = ("x", "y")
) -> tuple[list[AgentIdentity], list[str]]:
    """user -> x -> y from ``principal``: the agents and their tokens."""
    x, y = await tenant.agent(names[0]), await tenant.agent(names[1])
    to_x = (await _delegate(tenant, principal, x)).unwrap().token
    to_y = (await _delegate(tenant, to_x, y)).unwrap().token
    return [x, y], [to_x, to_y]


# An agent ended anywhere in the chain


@pytest.mark.parametrize(
    ("operation", "code", "message"),
    [
        ("revoke_agent", ErrorCode.AGENT_REVOKED, "Delegating agent '{x}' has been revoked."),
        ("suspend_agent", ErrorCode.AGENT_SUSPENDED, "Delegating agent '{x}' is suspended."),
    ],
)
async def test_ending_an_agent_ends_what_it_handed_on(
    tenant: Tenant, operation: str, code: ErrorCode, message: str
) -> None:
    (x, _), (_, to_y) = await _chain(tenant, await tenant.login())
    spare = await tenant.agent("spare")
    assert (await tenant.gateway.validate_delegation_token(to_y)).is_ok
    assert (await getattr(tenant.gateway, operation)(x.id, tenant.org)).is_ok

    checked = await tenant.gateway.validate_delegation_token(to_y)
    assert (checked.error.code, checked.error.message) == (code, message.format(x=x.id))
    onward = await _delegate(tenant, to_y, spare)
    assert (onward.error.code, onward.error.message) == (code, message.format(x=x.id))
    if operation == "suspend_agent":
        assert (await tenant.gateway.reactivate_agent(x.id, tenant.org)).is_ok
        assert (await tenant.gateway.validate_delegation_token(to_y)).is_ok


async def test_one_query_reads_every_agent_of_a_chain(tenant: Tenant) -> None:
    principal = await tenant.login()
    token = principal
    for name in ("a", "b", "c"):
        token = (await _delegate(tenant, token, await tenant.agent(name))).unwrap().token
    with counted_statements(tenant.provider) as statements:
        assert (await tenant.gateway.validate_delegation_token(token)).is_ok
    assert len([s for s in statements if "kavex.agents" in s]) == 1
    last = await tenant.agent("e")
    with counted_statements(tenant.provider) as statements:
        assert (await _delegate(tenant, token, last)).is_ok
    assert len([s for s in statements if "kavex.agents" in s]) == 1


# The root user and the session the chain began from


async def _logout(tenant: Tenant, session: str) -> None:
    assert (await tenant.gateway.logout(session, tenant.org)).is_ok


async def _revoke_all(tenant: Tenant, session: str) -> None:
    await tenant.gateway.session_provider.revoke_all_sessions(tenant.user.id, tenant.org)  # type: ignore[union-attr]


async def _deactivate(tenant: Tenant, session: str) -> None:
    update = UserUpdateInput(is_active=False)
    assert (await tenant.gateway.update_user(tenant.user.id, update, tenant.org)).is_ok


async def _delete(tenant: Tenant, session: str) -> None:
    assert await tenant.provider.delete_user(tenant.user.id, tenant.org)


@pytest.mark.parametrize(
    ("end", "reason"),
    [
        (_logout, "the session its chain began from has ended"),
        (_revoke_all, "the session its chain began from has ended"),
        (_deactivate, "is deactivated"),
        (_delete, "the session its chain began from has ended"),
    ],
    ids=["logout", "revoke-all-sessions", "deactivate-user", "delete-user"],
)
async def test_a_chain_ends_with_its_root_session_or_user(
    tenant: Tenant, end: Callable[[Tenant, str], Any], reason: str
) -> None:
    session = await tenant.login()
    _, (to_x, to_y) = await _chain(tenant, session)
    spare = await tenant.agent("spare")
    other_session = await tenant.login()
    assert (await tenant.gateway.validate_delegation_token(to_y)).is_ok

    await end(tenant, session)

    for token in (to_x, to_y):
        checked = await tenant.gateway.validate_delegation_token(token)
        assert checked.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
        assert reason in checked.error.message
        onward = await _delegate(tenant, token, spare)
        assert onward.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
        assert reason in onward.error.message
    if end is _logout:
        # Another session of the same user, and its chains, live on.
        to_spare = (await _delegate(tenant, other_session, spare)).unwrap().token
        assert (await tenant.gateway.validate_delegation_token(to_spare)).is_ok


async def test_a_minted_chain_ends_when_its_user_is_deactivated(tenant: Tenant) -> None:
    principal = tenant.gateway.mint_principal_jwt(
        tenant.user.id, organization_id=tenant.org
    ).unwrap()
    _, (to_x, to_y) = await _chain(tenant, principal)
    assert (await tenant.gateway.validate_delegation_token(to_y)).is_ok
    await _deactivate(tenant, principal)
    for token in (to_x, to_y):
        checked = await tenant.gateway.validate_delegation_token(token)
        assert (checked.error.code, checked.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            f"Delegation token refused: the user at the root of its chain ('{tenant.user.id}') "
            "is deactivated.",
        )
    refused = await _delegate(tenant, principal, await tenant.agent("spare"))
    assert refused.error.code == ErrorCode.DELEGATION_TOKEN_INVALID


async def _move(tenant: Tenant, elsewhere: str) -> None:
    await sql(
        tenant.provider,
        "UPDATE users SET organization_id = :org WHERE id = :id",
        org=elsewhere,
        id=tenant.user.id,
    )


@pytest.mark.parametrize("end", ["delete", "move"])
async def test_a_minted_chain_ends_when_its_user_leaves_the_organisation(
    native: Any, end: str
) -> None:
    tenant, elsewhere = await _tenant(native), await _tenant(native)
    principal = tenant.gateway.mint_principal_jwt(
        tenant.user.id, organization_id=tenant.org
    ).unwrap()
    _, (to_x, to_y) = await _chain(tenant, principal)
    spare = await tenant.agent("spare")
    assert (await tenant.gateway.validate_delegation_token(to_y)).is_ok

    if end == "delete":
        await _delete(tenant, principal)
    else:
        await _move(tenant, elsewhere.org)

    gone = (
        f"Delegation token refused: the user at the root of its chain ('{tenant.user.id}') "
        f"no longer exists in organisation '{tenant.org}'."
    )
    for token in (to_x, to_y):
        checked = await tenant.gateway.validate_delegation_token(token)
        assert (checked.error.code, checked.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            gone,
        )
        onward = await _delegate(tenant, token, spare)
        assert onward.error.message == gone
    # The principal token itself delegates no more.
    refused = await _delegate(tenant, principal, spare)
    assert (refused.error.code, refused.error.message) == (ErrorCode.DELEGATION_TOKEN_INVALID, gone)


@pytest.mark.parametrize(
    "sub", ["service:scheduler", "service:" + "s" * 80, "integration:github-webhook"]
)
async def test_a_service_name_is_the_minting_callers(tenant: Tenant, sub: str) -> None:
    principal = tenant.gateway.mint_principal_jwt(sub, organization_id=tenant.org).unwrap()
    _, (_, to_y) = await _chain(tenant, principal)
    assert (await tenant.gateway.validate_delegation_token(to_y)).is_ok


@pytest.mark.parametrize(
    "sub", ["a\x00b", "no-such-user", str(uuid.uuid4())], ids=["nul", "name", "uuid"]
)
async def test_a_principal_that_is_no_user_and_no_service_name_delegates_nothing(
    tenant: Tenant, sub: str
) -> None:
    principal = tenant.gateway.mint_principal_jwt(sub, organization_id=tenant.org).unwrap()
    refused = await _delegate(tenant, principal, await tenant.agent("x"))
    assert refused.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    assert refused.error.message == (
        f"Delegation token refused: the user at the root of its chain ('{sub}') no longer "
        f"exists in organisation '{tenant.org}'."
    )


# A registration and the tokens issued to it


async def _register_again(tenant: Tenant, agent: AgentIdentity, owner: User) -> AgentIdentity:
    registered = await tenant.gateway.register_agent(
        AgentRegistration(
            name=agent.name,
            agent_type=AgentType.WORKER,
            owner_user_id=owner.id,
            operator_org_id=tenant.org,
            allowed_scopes=["docs:*"],
            max_delegation_depth=5,
        )
    )
    return registered.unwrap()


@pytest.mark.parametrize("revoked", [True, False], ids=["revoked", "active"])
async def test_a_token_of_one_registration_never_passes_for_a_later_one(
    tenant: Tenant, revoked: bool
) -> None:
    (x, _), (to_x, to_y) = await _chain(tenant, await tenant.login())
    spare = await tenant.agent("spare")
    if revoked:
        assert (await tenant.gateway.revoke_agent(x.id, tenant.org)).is_ok
    # The owner goes, and the agent's row with it; the name is registered again by another.
    assert await tenant.provider.delete_user(tenant.owner.id, tenant.org)
    successor = await _user(tenant.gateway, tenant.org, "successor")
    again = await _register_again(tenant, x, successor)
    assert again.id == x.id and again.status.value == "active"

    gone = (
        f"'{x.id}' of this token is no longer registered: the agent registered under that id "
        "now is a later registration, which holds no token issued before it."
    )
    for token in (to_x, to_y):
        for result in (
            await tenant.gateway.validate_delegation_token(token),
            await _delegate(tenant, token, spare),
        ):
            assert result.error.code == ErrorCode.AGENT_NOT_FOUND
            assert result.error.message.endswith(gone)
    # The new registration's own tokens pass.
    fresh = (await _delegate(tenant, await tenant.login(), again)).unwrap()
    assert (await tenant.gateway.validate_delegation_token(fresh.token)).is_ok


# An inactive organisation


async def test_no_chain_of_an_inactive_organisation_validates(native: Any) -> None:
    tenant, other = await _tenant(native), await _tenant(native)
    minted = tenant.gateway.mint_principal_jwt(tenant.user.id, organization_id=tenant.org)
    tokens = []
    for names, principal in (("ab", await tenant.login()), ("cd", minted.unwrap())):
        tokens.extend((await _chain(tenant, principal, (names[0], names[1])))[1])
    spare = await tenant.agent("spare")
    _, (theirs, _) = await _chain(other, await other.login())

    await native.update_organization(tenant.org, OrganizationUpdateInput(is_active=False))
    inactive = (
        f"Organization '{tenant.org}' is inactive: no delegation chain in it validates until "
        "it is reactivated (update_organization with is_active=True)."
    )
    for token in tokens:
        checked = await tenant.gateway.validate_delegation_token(token)
        assert (checked.error.code, checked.error.message) == (
            ErrorCode.ORGANIZATION_INACTIVE,
            inactive,
        )
        assert (await _delegate(tenant, token, spare)).error.message == inactive
    assert (await other.gateway.validate_delegation_token(theirs)).is_ok

    await native.update_organization(tenant.org, OrganizationUpdateInput(is_active=True))
    for token in tokens:
        assert (await tenant.gateway.validate_delegation_token(token)).is_ok


def _signed_chain(*principals: tuple[str, PrincipalType], **chain: Any) -> str:
    """A delegation token of these principals that names neither organisation nor session, as
    tokens did before chains carried them (unless ``chain`` sets them); held by the last
    principal."""
    now = datetime.now(timezone.utc)
    links = [
        DelegationLink(principal_id=principal, principal_type=kind, delegated_at=now, scope=DOCS)
        for principal, kind in principals
    ]
    return encode_delegation_jwt(
        DelegationChain(links=links, task_id=TASK.id, **chain),
        DOCS,
        TASK.id,
        TASK.purpose,
        "standard",
        links[-1].principal_id,
        TEST_SECRET_KEY,
        now + timedelta(minutes=5),
    )


async def test_a_token_from_before_chains_named_their_root_lives_until_it_expires(
    tenant: Tenant,
) -> None:
    session = await tenant.login()
    agent = await tenant.agent("x")
    old = _signed_chain((tenant.user.id, PrincipalType.USER), (agent.id, PrincipalType.AGENT))
    assert {"org_id", "root_sid"}.isdisjoint(jwt.decode(old, options={"verify_signature": False}))
    await _logout(tenant, session)
    assert (await tenant.gateway.validate_delegation_token(old)).is_ok


# Organisations


async def test_a_minted_principal_token_names_its_organisation(native: Any) -> None:
    home, other = await _tenant(native), await _tenant(native)
    ours, theirs = await home.agent("ours"), await other.agent("theirs")
    bound = home.gateway.mint_principal_jwt(home.user.id, organization_id=home.org).unwrap()
    assert jwt.decode(bound, options={"verify_signature": False})["org_id"] == home.org

    to_ours = (await _delegate(home, bound, ours)).unwrap()
    assert to_ours.chain.organization_id == home.org
    for principal in (bound, to_ours.token):
        refused = await _delegate(home, principal, theirs)
        assert (refused.error.code, refused.error.message) == (
            ErrorCode.PERMISSION_DENIED,
            f"Delegation to agent '{theirs.id}' refused: the chain belongs to organisation "
            f"'{home.org}' and the agent to organisation '{other.org}'; a delegation stays "
            "within the organisation it began in.",
        )
    # A record supplied for an agent the registry does not know is held to the same rule.
    outsider = theirs.model_copy(update={"id": f"agent:{other.org}:outsider"})
    supplied = await _delegate(home, bound, outsider, agent=outsider)
    assert supplied.error.code == ErrorCode.PERMISSION_DENIED

    unbound = home.gateway.mint_principal_jwt(home.user.id).unwrap()
    refused = await _delegate(home, unbound, ours)
    assert refused.error.code == ErrorCode.PERMISSION_DENIED
    assert refused.error.message.startswith(
        f"Delegation to agent '{ours.id}' refused: the principal token names no organisation "
        f"and the agent belongs to organisation '{home.org}'."
    )
    bad = home.gateway.mint_principal_jwt(home.user.id, organization_id="")
    assert bad.error.code == ErrorCode.VALIDATION_ERROR


async def test_a_session_chain_stays_in_the_session_organisation(native: Any) -> None:
    home, other = await _tenant(native), await _tenant(native)
    theirs = await other.agent("theirs")
    refused = await _delegate(home, await home.login(), theirs)
    assert refused.error.code == ErrorCode.PERMISSION_DENIED
    assert f"the agent to organisation '{other.org}'" in refused.error.message


# Supplied agent records


@pytest.mark.parametrize(
    ("widened", "code"),
    [
        ({"allowed_scopes": ["*"]}, ErrorCode.SCOPE_ESCALATION_DENIED),
        ({"max_delegation_depth": 10}, ErrorCode.DELEGATION_DEPTH_EXCEEDED),
    ],
)
async def test_a_supplied_record_never_widens_the_registered_ceiling(
    tenant: Tenant, widened: dict[str, Any], code: ErrorCode
) -> None:
    registered = await tenant.gateway.register_agent(
        AgentRegistration(
            name="narrow",
            agent_type=AgentType.TOOL,
            owner_user_id=tenant.owner.id,
            operator_org_id=tenant.org,
            allowed_scopes=["docs:read"],
            max_delegation_depth=1,
        )
    )
    agent = registered.unwrap()
    supplied = agent.model_copy(update=widened)
    session = await tenant.login()
    if code == ErrorCode.SCOPE_ESCALATION_DENIED:
        scope = DelegationScope(scopes=["docs:write"])
        result = await tenant.gateway.delegate_to_agent(
            session, agent.id, TASK, scope, agent=supplied
        )
    else:
        via = (await _delegate(tenant, session, await tenant.agent("via"))).unwrap().token
        result = await _delegate(tenant, via, agent, agent=supplied)
    assert result.error.code == code


async def test_a_supplied_record_never_revives_a_suspended_agent(tenant: Tenant) -> None:
    agent = await tenant.agent("paused")
    assert (await tenant.gateway.suspend_agent(agent.id, tenant.org)).is_ok
    result = await _delegate(tenant, await tenant.login(), agent, agent=agent)
    assert result.error.code == ErrorCode.AGENT_SUSPENDED


@pytest.mark.parametrize("agent_id", ["agent:a\x00b", "agent:" + "x" * 500, "agent:\ud800"])
async def test_a_signed_chain_naming_an_agent_the_store_cannot_hold_is_refused(
    tenant: Tenant, agent_id: str
) -> None:
    agent = await tenant.agent("x")
    token = _signed_chain(
        (tenant.user.id, PrincipalType.USER),
        (agent_id, PrincipalType.AGENT),
        (agent.id, PrincipalType.AGENT),
    )
    for result in (
        await tenant.gateway.validate_delegation_token(token),
        await _delegate(tenant, token, agent),
    ):
        assert result.error.code == ErrorCode.AGENT_NOT_FOUND


@pytest.mark.parametrize("organization_id", ["a\x00b", "o" * 500])
async def test_a_signed_chain_naming_an_organisation_the_store_cannot_hold_is_refused(
    tenant: Tenant, organization_id: str
) -> None:
    agent = await tenant.agent("x")
    token = _signed_chain(
        (tenant.user.id, PrincipalType.USER),
        (agent.id, PrincipalType.AGENT),
        organization_id=organization_id,
        root_user=True,
    )
    refused = await tenant.gateway.validate_delegation_token(token)
    assert refused.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    assert "no longer exists in organisation" in refused.error.message


# A store that answers one of the chain's questions its own way


class _EndsOnItsOwn(NativeProvider):
    """A native store whose subclass answers one look-up so that the chain has ended."""

    ended = ""

    async def get_agents(self, agent_ids: Any) -> Any:
        found = await super().get_agents(agent_ids)
        if self.ended != "agents":
            return found
        return {
            key: agent.model_copy(update={"status": "suspended"}) for key, agent in found.items()
        }

    async def get_organization(self, organization_id: str) -> Any:
        found = await super().get_organization(organization_id)
        ended = self.ended == "organization" and found is not None
        return found.model_copy(update={"is_active": False}) if ended else found

    async def get_user_by_id(self, user_id: str, organization_id: str) -> Any:
        found = await super().get_user_by_id(user_id, organization_id)
        ended = self.ended == "user" and found is not None
        return found.model_copy(update={"is_active": False}) if ended else found

    async def get_active_sessions(self, user_id: str, organization_id: str) -> Any:
        found = await super().get_active_sessions(user_id, organization_id)
        return [] if self.ended == "sessions" else found


@pytest.mark.parametrize(
    ("ended", "code", "reason"),
    [
        ("agents", ErrorCode.AGENT_SUSPENDED, "is suspended"),
        ("organization", ErrorCode.ORGANIZATION_INACTIVE, "is inactive"),
        ("user", ErrorCode.DELEGATION_TOKEN_INVALID, "is deactivated"),
        ("sessions", ErrorCode.DELEGATION_TOKEN_INVALID, "the session its chain began from"),
    ],
)
async def test_a_look_up_a_subclass_answers_its_own_way_is_asked(
    native_provider_of: Callable[..., Any], ended: str, code: ErrorCode, reason: str
) -> None:
    store = native_provider_of(_EndsOnItsOwn)
    await store.initialize()
    tenant = await _tenant(store)
    _, (_, to_y) = await _chain(tenant, await tenant.login())
    assert (await tenant.gateway.validate_delegation_token(to_y)).is_ok

    store.ended = ended
    refused = await tenant.gateway.validate_delegation_token(to_y)
    assert refused.error.code == code
    assert reason in refused.error.message


class _ReadsItsOwnWay(NativeProvider):
    """A store whose class parses a token's chain its own way: asked at every read."""

    parsed = 0
    narrowed = False

    def _parse_chain_from_claims(self, claims: Any) -> DelegationChain:
        type(self).parsed += 1
        chain = NativeProvider._parse_chain_from_claims(claims)
        if not type(self).narrowed:
            return chain
        links = [
            link.model_copy(update={"scope": DelegationScope(scopes=[])}) for link in chain.links
        ]
        return chain.model_copy(update={"links": links})


async def test_a_read_a_subclass_makes_its_own_way_is_made_at_every_check(
    native_provider_of: Callable[..., Any],
) -> None:
    store = native_provider_of(_ReadsItsOwnWay)
    await store.initialize()
    tenant = await _tenant(store)
    _, (_, to_y) = await _chain(tenant, await tenant.login())
    before = _ReadsItsOwnWay.parsed
    assert (await _effective(tenant, to_y))[0] == {"docs:read"}
    _ReadsItsOwnWay.narrowed = True
    try:
        assert (await _effective(tenant, to_y))[0] == set()
    finally:
        _ReadsItsOwnWay.narrowed = False
    assert _ReadsItsOwnWay.parsed == before + 2


async def test_each_check_of_a_token_answers_records_of_the_callers_own(tenant: Tenant) -> None:
    """A token checked again answers as the first check did, however its caller changed the
    records the first check gave it."""
    _, (_, to_y) = await _chain(tenant, await tenant.login())
    first = (await tenant.gateway.validate_delegation_token(to_y)).unwrap()
    expected = first.model_copy(deep=True)
    first.scope.scopes.append("docs:write")
    first.chain.links[0].scope.scopes[:] = ["*"]
    first.chain.links.pop()
    again = (await tenant.gateway.validate_delegation_token(to_y)).unwrap()
    assert again == expected
    assert again.chain.effective_scopes() == {"docs:read"}


# An agent's ceiling as it stands now


async def _set_ceiling(tenant: Tenant, agent: AgentIdentity, ceiling: list[str]) -> None:
    await sql(
        tenant.provider,
        "UPDATE agents SET allowed_scopes_json = :ceiling WHERE id = :id",
        ceiling=json.dumps(ceiling),
        id=agent.id,
    )


async def _effective(tenant: Tenant, token: str) -> tuple[set[str], list[str]]:
    checked = (await tenant.gateway.validate_delegation_token(token)).unwrap()
    return checked.chain.effective_scopes(), checked.scope.scopes


@pytest.mark.parametrize(
    ("granted", "narrowed", "left"),
    [
        (["docs:read", "docs:write"], ["docs:read"], {"docs:read"}),
        (["docs:*"], ["docs:read", "mail:read"], {"docs:read"}),
        (["docs:read", "docs:write"], ["*:read"], {"docs:read"}),
        (["docs:read"], [], set()),
    ],
    ids=["one-of-two", "wildcard-to-one", "action-wildcard", "emptied"],
)
async def test_a_narrowed_ceiling_takes_back_what_lies_above_it(
    tenant: Tenant, granted: list[str], narrowed: list[str], left: set[str]
) -> None:
    x = await tenant.agent("x", ["docs:*"])
    scope = DelegationScope(scopes=granted)
    to_x = (
        await tenant.gateway.delegate_to_agent(await tenant.login(), x.id, TASK, scope)
    ).unwrap()
    assert await _effective(tenant, to_x.token) == (set(granted), granted)

    await _set_ceiling(tenant, x, narrowed)
    effective, scopes = await _effective(tenant, to_x.token)
    assert effective == left
    assert set(scopes) == left
    # Widened again, the ceiling gives back what was delegated and nothing more.
    await _set_ceiling(tenant, x, ["*"])
    assert await _effective(tenant, to_x.token) == (set(granted), granted)


async def test_an_agent_hands_on_only_what_its_ceiling_of_now_covers(tenant: Tenant) -> None:
    x, y = await tenant.agent("x", ["docs:read", "docs:write"]), await tenant.agent("y")
    both = DelegationScope(scopes=["docs:read", "docs:write"])
    session = await tenant.login()
    to_x = (await tenant.gateway.delegate_to_agent(session, x.id, TASK, both)).unwrap().token
    to_y = (await tenant.gateway.delegate_to_agent(to_x, y.id, TASK, both)).unwrap().token

    await _set_ceiling(tenant, x, ["docs:read"])
    # What x handed on before is held to x's ceiling too.
    assert (await _effective(tenant, to_y))[0] == {"docs:read"}
    write = DelegationScope(scopes=["docs:write"])
    for parent, target in ((to_x, y), (to_y, await tenant.agent("z"))):
        refused = await tenant.gateway.delegate_to_agent(parent, target.id, TASK, write)
        assert (refused.error.code, refused.error.message) == (
            ErrorCode.SCOPE_ESCALATION_DENIED,
            f"Scope 'docs:write' exceeds the allowed_scopes ceiling of delegating agent "
            f"'{x.id}' as it is registered now; ask for scopes within ['docs:read'].",
        )
        assert (await tenant.gateway.delegate_to_agent(parent, target.id, TASK, DOCS)).is_ok
    # The receiving agent's own ceiling of now is the registry's, as before.
    await _set_ceiling(tenant, y, ["mail:read"])
    refused = await tenant.gateway.delegate_to_agent(session, y.id, TASK, DOCS)
    assert refused.error.code == ErrorCode.SCOPE_ESCALATION_DENIED


# The sponsor behind each agent


async def _deactivate_owner(tenant: Tenant, home: str) -> None:
    update = UserUpdateInput(is_active=False)
    assert (await tenant.gateway.update_user(tenant.owner.id, update, home)).is_ok


async def _reactivate_owner(tenant: Tenant, home: str) -> None:
    update = UserUpdateInput(is_active=True)
    assert (await tenant.gateway.update_user(tenant.owner.id, update, home)).is_ok


async def _move_owner(tenant: Tenant, home: str, elsewhere: str) -> None:
    await sql(
        tenant.provider,
        "UPDATE users SET organization_id = :org WHERE id = :id",
        org=elsewhere,
        id=tenant.owner.id,
    )


async def _sponsored_tenant(native: Any, membership: bool) -> tuple[Tenant, str, str]:
    """A tenant whose agents' owner is at home in it, or (``membership``) at home elsewhere
    and a member of it; the owner's home and another organisation."""
    tenant, other = await _tenant(native), await _tenant(native)
    if not membership:
        return tenant, tenant.org, other.org
    owner = await _user(tenant.gateway, other.org, "member")
    assert await native.add_user_to_organization(owner.id, tenant.org)
    return Tenant(tenant.gateway, native, tenant.org, owner, tenant.user), other.org, other.org


@pytest.mark.parametrize(
    ("membership", "end", "restore"),
    [
        (False, "deactivate", "reactivate"),
        (False, "move", "move back"),
        (True, "deactivate", "reactivate"),
        (True, "leave", "join again"),
    ],
    ids=["at-home-deactivated", "at-home-moved", "member-deactivated", "member-left"],
)
async def test_an_agent_acts_only_while_its_sponsor_stands_behind_it(
    native: Any, membership: bool, end: str, restore: str
) -> None:
    tenant, home, elsewhere = await _sponsored_tenant(native, membership)
    session = await tenant.login()
    (x, _), (to_x, to_y) = await _chain(tenant, session)
    spare = await tenant.agent("spare")

    if end == "deactivate":
        await _deactivate_owner(tenant, home)
    elif end == "move":
        await _move_owner(tenant, home, elsewhere)
    else:
        assert await native.remove_user_from_organization(tenant.owner.id, tenant.org)

    def refusal(agent: AgentIdentity, role: str) -> tuple[ErrorCode, str]:
        return (
            ErrorCode.PERMISSION_DENIED,
            f"{role} '{agent.id}' may not act: its sponsor '{tenant.owner.id}' no longer "
            "stands behind it (the user is deactivated, deleted or no longer of its "
            "organisation). It acts again once the sponsor is active in that organisation "
            "again.",
        )

    held = await tenant.gateway.validate_delegation_token(to_x)
    assert (held.error.code, held.error.message) == refusal(x, "Agent")
    handed_on = await tenant.gateway.validate_delegation_token(to_y)
    assert (handed_on.error.code, handed_on.error.message) == refusal(x, "Delegating agent")
    fresh = await _delegate(tenant, session, spare)
    assert (fresh.error.code, fresh.error.message) == refusal(spare, "Agent")
    # Onward to an agent the delegating user sponsors, who still stands.
    helper = await tenant.agent("helper", owner=tenant.user.id)
    onward = await _delegate(tenant, to_x, helper)
    assert (onward.error.code, onward.error.message) == refusal(x, "Delegating agent")

    if restore == "reactivate":
        await _reactivate_owner(tenant, home)
    elif restore == "move back":
        await _move_owner(tenant, elsewhere, tenant.org)
    else:
        assert await native.add_user_to_organization(tenant.owner.id, tenant.org)
    for token in (to_x, to_y):
        assert (await tenant.gateway.validate_delegation_token(token)).is_ok
    assert (await _delegate(tenant, session, spare)).is_ok


async def test_the_sponsor_is_read_with_the_chain_in_one_statement(tenant: Tenant) -> None:
    _, (_, to_y) = await _chain(tenant, await tenant.login())
    await _deactivate_owner(tenant, tenant.org)
    with counted_statements(tenant.provider) as statements:
        assert (await tenant.gateway.validate_delegation_token(to_y)).is_err
    assert len(statements) == 1


@pytest.mark.parametrize("inactive", ["owner", "organization"])
async def test_registration_refuses_an_inactive_sponsor_or_organisation(
    tenant: Tenant, inactive: str
) -> None:
    if inactive == "owner":
        await _deactivate_owner(tenant, tenant.org)
        code, message = (
            ErrorCode.VALIDATION_ERROR,
            f"User '{tenant.owner.id}' is deactivated and cannot be the accountable owner; "
            "reactivate the user or name an active one.",
        )
    else:
        update = OrganizationUpdateInput(is_active=False)
        await tenant.provider.update_organization(tenant.org, update)
        code, message = (
            ErrorCode.ORGANIZATION_INACTIVE,
            f"Organization '{tenant.org}' is inactive: reactivate it (update_organization "
            "with is_active=True) before filing anything under it.",
        )
    refused = await tenant.register("late")
    assert (refused.error.code, refused.error.message) == (code, message)
    assert await tenant.provider.list_agents(organization_id=tenant.org) == []
