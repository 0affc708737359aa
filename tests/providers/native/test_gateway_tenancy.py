"""One organisation cannot reach into another, a replaced password ends what it opened, and a
deactivated user or organisation ends its credentials until it is reactivated: through the
gateway over the native provider on a real server."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import jwt
import pytest

from kavex.core.exceptions import KavexError, OrganizationInactiveError
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import (
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from kavex.providers.native.utils import create_access_token
from tests.providers.native.conftest import TEST_SECRET_KEY
from tests.support.native_store import add_member, counted_statements, grant, sql

PASSWORD = "Correct1horse"
NEW_PASSWORD = "Second1horse"
URL = "https://api.example.com/orders"


@dataclass
class Tenants:
    gateway: IAMGateway
    native: Any
    home: str
    joined: str
    foreign: str
    user_id: str
    email: str

    async def login(self, password: str = PASSWORD, organization_id: str | None = None) -> Any:
        credentials = PasswordCredentials(email=self.email, password=password)
        return await self.gateway.authenticate(credentials, organization_id or self.home)

    async def check_key(self, key: str) -> Any:
        # The full-stack gateway leaves the key slot to the caller.
        keys = IAMGateway(api_key_provider=self.native)
        return await keys.validate_api_key_with_proof(key, http_method="GET", http_uri=URL)


@pytest.fixture
async def tenants(native_provider_of: Callable[..., Any]) -> Tenants:
    """An administrator at home in one organisation and a member of a second (a third is
    foreign to it), with a password and a permission of its own."""
    native = native_provider_of(NativeProvider)
    gateway = IAMGateway.from_fullstack_provider(native)
    await gateway.initialize()
    home, joined, foreign = [
        (
            await native.create_organization(OrganizationCreateInput(name=f"{name} {uuid.uuid4()}"))
        ).id
        for name in ("Home", "Joined", "Foreign")
    ]
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    created = await gateway.create_user_with_password(
        UserCreateInput(email=email, roles=["org_admin"]), PASSWORD, home
    )
    await add_member(native, created.value.id, joined)
    await grant(native, "billing:refund", user_id=created.value.id)
    return Tenants(gateway, native, home, joined, foreign, created.value.id, email)


async def test_a_member_of_an_organisation_holds_nothing_of_its_home_there(
    tenants: Tenants,
) -> None:
    gateway, user_id = tenants.gateway, tenants.user_id
    assert (await gateway.get_user_roles(user_id, tenants.home)).value == ["org_admin"]
    assert (await gateway.check_permission(user_id, "billing:refund", tenants.home)).value is True
    assert (await gateway.get_user_roles(user_id, tenants.joined)).value == []
    assert (await gateway.get_user_permissions(user_id, tenants.joined)).value == []
    assert (
        await gateway.check_permission(user_id, "billing:refund", tenants.joined)
    ).value is False
    # The joined organisation cannot set the password that logs in at home.
    taken = await gateway.set_user_password(user_id, NEW_PASSWORD, tenants.joined)
    assert taken.error.code == ErrorCode.USER_NOT_FOUND
    assert (await tenants.login(NEW_PASSWORD)).is_err
    assert (await tenants.login()).is_ok
    assert await tenants.native.verify_user_password(user_id, PASSWORD, tenants.joined) is False


async def test_a_new_password_ends_the_sessions_opened_before_it(tenants: Tenants) -> None:
    gateway = tenants.gateway
    tokens = [(await tenants.login()).token.access_token for _ in range(2)]
    assert (await gateway.set_user_password(tenants.user_id, NEW_PASSWORD, tenants.home)).is_ok
    for token in tokens:
        refused = await gateway.validate_session(token, tenants.home)
        assert refused.error.code == ErrorCode.SESSION_NOT_FOUND
    fresh = (await tenants.login(NEW_PASSWORD)).token.access_token
    assert (await gateway.validate_session(fresh, tenants.home)).value.id == tenants.user_id


async def test_another_organisation_cannot_log_a_session_out(tenants: Tenants) -> None:
    gateway = tenants.gateway
    token = (await tenants.login()).token.access_token
    refused = await gateway.logout(token, tenants.joined)
    assert refused.error.code == ErrorCode.SESSION_ERROR
    assert (await gateway.validate_session(token, tenants.home)).value.id == tenants.user_id
    assert await tenants.native.revoke_all_sessions(tenants.user_id, tenants.joined) == 0
    assert await tenants.native.get_active_sessions(tenants.user_id, tenants.joined) == []
    assert (await gateway.logout(token, tenants.home)).is_ok
    assert (await gateway.validate_session(token, tenants.home)).is_err


async def _personal_key(tenants: Tenants, organization_id: str) -> Any:
    return await tenants.native.create_api_key(
        "ci", ApiKeyTier.PERSONAL, organization_id=organization_id, user_id=tenants.user_id
    )


async def _agent(tenants: Tenants, organization_id: str) -> Any:
    registered = await tenants.gateway.register_agent(
        AgentRegistration(
            name=f"Bot {uuid.uuid4().hex[:8]}",
            agent_type=AgentType.WORKER,
            owner_user_id=tenants.user_id,
            operator_org_id=organization_id,
        )
    )
    if registered.is_err:  # answered as a Result: raised here like the stores' refusals
        raise KavexError(registered.error.message, registered.error.code.value)
    return registered.value


async def _integration(tenants: Tenants, organization_id: str) -> Any:
    return await tenants.native.store_integration(
        tenants.user_id, "mailer", "token-of-the-mailer", organization_id, uuid.uuid4().hex
    )


@pytest.mark.parametrize("make", [_personal_key, _agent, _integration])
async def test_an_owner_files_things_only_under_its_own_organisations(
    tenants: Tenants, make: Callable[[Tenants, str], Any]
) -> None:
    assert await make(tenants, tenants.home)
    assert await make(tenants, tenants.joined)
    with pytest.raises(KavexError) as caught:
        await make(tenants, tenants.foreign)
    assert caught.value.error_code == "user_not_found"
    assert str(caught.value).startswith(
        f"User '{tenants.user_id}' not found in organization '{tenants.foreign}': it is "
        "neither at home there nor a member"
    )


# At the store's cost: the race is left to chance, and a check that takes as long as a real one
# gives a login the time to straddle the change.
@pytest.mark.usefixtures("stored_password_cost")
async def test_a_login_racing_a_new_password_keeps_no_session(tenants: Tenants) -> None:
    """Whoever holds the old password logs in back to back while it is replaced: a login
    whose check of the old password straddles the change gets no session that outlives it."""
    gateway, old = tenants.gateway, PASSWORD
    for round_number in range(20):
        new = f"Round{round_number}horse"
        change = asyncio.ensure_future(
            gateway.set_user_password(tenants.user_id, new, tenants.home)
        )
        tokens = []
        while not change.done():
            login = await tenants.login(old)
            if login.is_ok:
                tokens.append(login.token.access_token)
        assert (await change).is_ok
        alive = [(await gateway.validate_session(t, tenants.home)).is_ok for t in tokens]
        assert not any(alive), f"round {round_number}: a session of the old password lives"
        old = new
    assert await tenants.native.get_active_sessions(tenants.user_id, tenants.home) == []
    assert (await tenants.login(old)).is_ok


async def _admitted(tenants: Tenants, key: str) -> list[bool]:
    """Whether each road of the store admits the key."""
    native = tenants.native
    return [
        (await tenants.check_key(key)).is_ok,
        await native.validate_api_key(key) is not None,
        await native.validate_api_key_for_proof(key) is not None,
    ]


async def test_a_deactivated_users_personal_keys_stop_until_it_is_reactivated(
    tenants: Tenants,
) -> None:
    gateway, native = tenants.gateway, tenants.native
    _, personal = await _personal_key(tenants, tenants.home)
    _, shared = await native.create_api_key(
        "shared", ApiKeyTier.ORGANIZATION, organization_id=tenants.home
    )

    async def admitted(key: str) -> list[bool]:
        return await _admitted(tenants, key)

    assert await admitted(personal) == [True] * 3
    # The owner is read in the key's own statement.
    with counted_statements(native) as statements:
        assert await native.validate_api_key(personal) is not None
    assert len(statements) == 1
    for active, expected in ((False, [False] * 3), (True, [True] * 3)):
        changed = await gateway.update_user(
            tenants.user_id, UserUpdateInput(is_active=active), tenants.home
        )
        assert changed.is_ok
        assert await admitted(personal) == expected
        # A key of the organisation belongs to no user: it serves on.
        assert await admitted(shared) == [True] * 3


async def test_a_personal_key_serves_only_while_its_user_belongs_to_the_keys_organisation(
    tenants: Tenants,
) -> None:
    """A key filed under an organisation where its user is a member ends with the membership,
    and one filed at home ends when the user moves away; each serves again once its user
    belongs there again."""
    native, user_id, joined = tenants.native, tenants.user_id, tenants.joined
    _, at_home = await _personal_key(tenants, tenants.home)
    _, as_member = await _personal_key(tenants, joined)
    _, shared = await native.create_api_key(
        "shared", ApiKeyTier.ORGANIZATION, organization_id=joined
    )

    async def admitted() -> dict[str, list[bool]]:
        keys = {"at home": at_home, "as member": as_member, "shared": shared}
        return {name: await _admitted(tenants, key) for name, key in keys.items()}

    def expected(*refused: str) -> dict[str, list[bool]]:
        names = ("at home", "as member", "shared")
        return {name: [name not in refused] * 3 for name in names}

    assert await admitted() == expected()
    assert await native.remove_user_from_organization(user_id, joined)
    assert await admitted() == expected("as member")
    # The membership is read in the key's own statement.
    with counted_statements(native) as statements:
        assert await native.validate_api_key(as_member) is None
    assert len(statements) == 1
    assert await native.add_user_to_organization(user_id, joined)
    assert await admitted() == expected()
    # Moved from home to the organisation it was a member of: only the key at home ends.
    await sql(
        native, "UPDATE users SET organization_id = :org WHERE id = :id", org=joined, id=user_id
    )
    assert await native.remove_user_from_organization(user_id, joined)
    assert await admitted() == expected("at home")
    await sql(
        native,
        "UPDATE users SET organization_id = :org WHERE id = :id",
        org=tenants.home,
        id=user_id,
    )
    assert await admitted() == expected("as member")


async def test_an_inactive_organisation_admits_nothing_until_it_is_reactivated(
    tenants: Tenants,
) -> None:
    gateway, native, home = tenants.gateway, tenants.native, tenants.home
    token = (await tenants.login()).token.access_token
    _, personal = await _personal_key(tenants, home)
    _, shared = await native.create_api_key("shared", ApiKeyTier.ORGANIZATION, organization_id=home)
    inactive = f"Organization '{home}' is inactive"

    await native.update_organization(home, OrganizationUpdateInput(is_active=False))
    refusals = [
        (await tenants.login()).error,
        (await gateway.validate_session(token, home)).error,
        (await tenants.check_key(personal)).error,
        (await tenants.check_key(shared)).error,
    ]
    assert [error.message.startswith(inactive) for error in refusals] == [True] * 4
    assert {error.code for error in refusals} == {ErrorCode.ORGANIZATION_INACTIVE}
    # Callers of the store itself hear it from the store, and no session opens there.
    user = (await gateway.get_user(tenants.user_id, home)).value
    for check in (
        native.validate_api_key(shared),
        native.validate_session(token, home),
        native.create_session(user, home),
    ):
        with pytest.raises(OrganizationInactiveError, match=inactive):
            await check
    # Another organisation is not touched.
    _, elsewhere = await native.create_api_key(
        "elsewhere", ApiKeyTier.ORGANIZATION, organization_id=tenants.foreign
    )
    assert (await tenants.check_key(elsewhere)).is_ok

    await native.update_organization(home, OrganizationUpdateInput(is_active=True))
    assert (await tenants.login()).is_ok
    assert (await gateway.validate_session(token, home)).value.id == tenants.user_id
    assert (await tenants.check_key(personal)).is_ok
    assert (await tenants.check_key(shared)).is_ok


async def test_a_session_serves_only_the_user_it_was_opened_for(tenants: Tenants) -> None:
    """A token naming one user and another user's session row is no session of either."""
    gateway = tenants.gateway
    other = await gateway.create_user(UserCreateInput(roles=["org_admin"]), tenants.home)
    token = (await tenants.login()).token.access_token
    claims = jwt.decode(token, options={"verify_signature": False})
    forged = create_access_token(
        {"sub": other.value.id, "jti": claims["jti"], "org_id": tenants.home, "type": "access"},
        TEST_SECRET_KEY,
    )
    refused = await gateway.validate_session(forged, tenants.home)
    assert refused.error.code == ErrorCode.SESSION_NOT_FOUND
    assert (await gateway.validate_session(token, tenants.home)).value.id == tenants.user_id


async def test_a_new_user_is_given_no_role_of_another_organisation(tenants: Tenants) -> None:
    gateway, native = tenants.gateway, tenants.native
    theirs = (await native.create_role(f"b-{uuid.uuid4().hex[:8]}", tenants.foreign)).name
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    made = await gateway.create_user(UserCreateInput(email=email, roles=[theirs]), tenants.home)
    assert made.is_err and "not found" in made.error.message
    assert (await gateway.get_user_by_email(email, tenants.home)).is_err
    own = (await native.create_role(f"a-{uuid.uuid4().hex[:8]}", tenants.home)).name
    given = await gateway.create_user(UserCreateInput(email=email, roles=[own]), tenants.home)
    assert given.is_ok and given.value.roles == [own]


@pytest.mark.parametrize("with_password", [False, True], ids=["create_user", "with_password"])
async def test_a_new_user_of_a_role_or_organisation_not_there_is_refused_as_such(
    tenants: Tenants, with_password: bool
) -> None:
    gateway, native = tenants.gateway, tenants.native
    theirs = (await native.create_role(f"b-{uuid.uuid4().hex[:8]}", tenants.foreign)).name
    gone = (await native.create_organization(OrganizationCreateInput(name=str(uuid.uuid4())))).id
    await native.delete_organization(gone)
    cases = [
        (["no-such-role"], tenants.home, ErrorCode.VALIDATION_ERROR, "no-such-role"),
        ([theirs], tenants.home, ErrorCode.VALIDATION_ERROR, theirs),
        ([], str(uuid.uuid4()), ErrorCode.ORGANIZATION_NOT_FOUND, "does not exist"),
        ([], gone, ErrorCode.ORGANIZATION_NOT_FOUND, gone),
    ]
    for roles, organization_id, code, named in cases:
        data = UserCreateInput(email=f"{uuid.uuid4().hex[:8]}@example.com", roles=roles)
        made = await (
            gateway.create_user_with_password(data, PASSWORD, organization_id)
            if with_password
            else gateway.create_user(data, organization_id)
        )
        assert (made.error.code, named in made.error.message) == (code, True), roles


async def test_an_organisation_named_with_a_trailing_space_is_not_the_one_without(
    tenants: Tenants,
) -> None:
    # The server cuts the spaces a value too long for its column ends in: the organisation
    # named so must not be the one without them.
    gateway, native = tenants.gateway, tenants.native
    spaced = tenants.home + " "
    email, role = f"{uuid.uuid4().hex[:8]}@example.com", f"r-{uuid.uuid4().hex[:8]}"
    made = await gateway.create_user(UserCreateInput(email=email), spaced)
    assert made.is_err and made.error.code == ErrorCode.VALIDATION_ERROR
    with pytest.raises(KavexError):
        await native.create_role(role, spaced)
    with pytest.raises(KavexError):
        await native.create_api_key(role, organization_id=spaced)
    filed = await sql(
        native,
        "SELECT (SELECT count(*) FROM users WHERE email = :email)"
        " + (SELECT count(*) FROM roles WHERE name = :role)"
        " + (SELECT count(*) FROM api_keys WHERE name = :role)",
        email=email,
        role=role,
    )
    assert filed == [(0,)]
