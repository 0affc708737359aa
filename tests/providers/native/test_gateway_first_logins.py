"""First logins through the gateway on a real server: a user's first logins from several
clients at once are each a login, an identity linked in another organisation still reaches
its home account, and nobody is provisioned into an inactive organisation."""

from __future__ import annotations

import asyncio
import logging
import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import (
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
)
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from tests.support.hashing_threads import unhurried_hashing
from tests.support.memory_providers import MemoryAuthProvider, MemorySessionProvider
from tests.support.native_store import add_organization, sql

PASSWORD = "Correct1horse"
CLIENTS = 16


async def linked_identities(native: Any, user_id: str) -> int:
    rows = await sql(
        native, "SELECT count(*) FROM external_identities WHERE user_id = :u", u=user_id
    )
    return int(rows[0][0])


def provisioning_gateway(auth: MemoryAuthProvider, native: Any) -> IAMGateway:
    """Logins of ``auth``'s accounts into the native store, which provisions new ones."""
    return IAMGateway(
        auth_provider=auth,
        user_store=native,
        session_provider=MemorySessionProvider(),
        enable_jit_provisioning=True,
    )


async def test_first_logins_from_several_clients_at_once_each_log_in(
    native_provider_of: Callable[..., Any], monkeypatch: pytest.MonkeyPatch
) -> None:
    native = native_provider_of(NativeProvider)
    gateway = IAMGateway(auth_provider=native, user_store=native, session_provider=native)
    await gateway.initialize()
    org = await add_organization(native)
    address = f"first-{uuid.uuid4().hex[:8]}@example.com"
    created = await gateway.create_user_with_password(UserCreateInput(email=address), PASSWORD, org)
    assert created.is_ok, created.error

    with unhurried_hashing(monkeypatch):
        logins = await asyncio.gather(
            *(
                gateway.authenticate(PasswordCredentials(email=address, password=PASSWORD), org)
                for _ in range(CLIENTS)
            ),
            return_exceptions=True,
        )

    assert [type(login).__name__ for login in logins if isinstance(login, BaseException)] == []
    assert [login.error for login in logins if not login.is_ok] == []
    assert {login.user.id for login in logins} == {created.value.id}
    assert len({login.token.access_token for login in logins}) == CLIENTS
    assert await linked_identities(native, created.value.id) == 1


@pytest.mark.parametrize("first", ["provisioned", "made-by-its-administrator"])
async def test_an_identity_first_linked_elsewhere_still_reaches_its_home_account(
    native_provider_of: Callable[..., Any], first: str
) -> None:
    """An identity is linked to one user per organisation: whatever another organisation
    did at her first sign-in there (provisioned her an account, or linked her to a verified
    account its administrator made under her address), she logs in at home as her own
    verified account, and each organisation keeps its own account of her."""
    native = native_provider_of(NativeProvider)
    await native.initialize()
    home, elsewhere = await add_organization(native), await add_organization(native)
    auth = MemoryAuthProvider()
    address = f"sam-{uuid.uuid4().hex[:8]}@example.com"
    auth.add_account(PASSWORD, username="sam", email=address, attributes={"email_verified": True})
    owner = await native.create_user(UserCreateInput(email=address, is_verified=True), home)
    if first == "made-by-its-administrator":
        await native.create_user(UserCreateInput(email=address, is_verified=True), elsewhere)
    gateway = IAMGateway(
        auth_provider=auth,
        user_store=native,
        session_provider=MemorySessionProvider(),
        enable_jit_provisioning=first == "provisioned",
    )
    credentials = PasswordCredentials(username="sam", password=PASSWORD)
    away = await gateway.authenticate(credentials, elsewhere)
    assert away.is_ok, away.error

    at_home = await gateway.authenticate(credentials, home)

    assert at_home.is_ok, at_home.error
    assert at_home.user.id == owner.id and at_home.user.organization_id == home
    assert away.user.id != owner.id and away.user.organization_id == elsewhere
    assert await linked_identities(native, owner.id) == 1
    assert await linked_identities(native, away.user.id) == 1
    assert (await gateway.authenticate(credentials, elsewhere)).user.id == away.user.id
    assert (await gateway.authenticate(credentials, home)).user.id == owner.id


@pytest.mark.parametrize("attributes", [{"email_verified": True}, {}], ids=["vouched", "unvouched"])
@pytest.mark.parametrize("email", ["nu@example.com", None], ids=["with-email", "without"])
async def test_first_logins_of_a_new_identity_provision_one_user(
    native_provider_of: Callable[..., Any], email: str | None, attributes: dict[str, Any]
) -> None:
    """Whether or not its provider vouches for its address, each login of a new identity
    side by side logs in as the one user provisioned for it."""
    native = native_provider_of(NativeProvider)
    await native.initialize()
    org = await add_organization(native)
    auth = MemoryAuthProvider()
    arrival = auth.add_account(
        PASSWORD,
        username=f"nu-{uuid.uuid4().hex[:8]}",
        email=email,
        attributes=attributes,
    )
    gateway = provisioning_gateway(auth, native)
    credentials = PasswordCredentials(username=arrival.username, password=PASSWORD)

    logins = await asyncio.gather(*(gateway.authenticate(credentials, org) for _ in range(CLIENTS)))

    assert [login.error for login in logins if not login.is_ok] == []
    [user_id] = {login.user.id for login in logins}
    rows = await sql(native, "SELECT count(*) FROM users WHERE organization_id = :o", o=org)
    assert rows[0][0] == 1
    assert await linked_identities(native, user_id) == 1


async def _claimed_by_jit(gateway: IAMGateway, native: Any, org: str, address: str) -> str:
    """A first comer's identity that does not vouch for ``address`` logs in, provisioned just
    in time; its user's id."""
    auth: Any = gateway.auth_provider
    auth.add_account(PASSWORD, username="first-comer", email=address)
    login = await gateway.authenticate(
        PasswordCredentials(username="first-comer", password=PASSWORD), org
    )
    assert login.is_ok, login.error
    return str(login.user.id)


async def _claimed_by_upsert(gateway: IAMGateway, native: Any, org: str, address: str) -> str:
    first_comer = ExternalIdentity(
        provider_type="oidc", provider_id="idp", external_id=str(uuid.uuid4()), email=address
    )
    return str((await native.upsert_user_from_external_identity(first_comer, org)).id)


async def _signed_up(gateway: IAMGateway, native: Any, org: str, address: str) -> str:
    created = await gateway.create_user_with_password(UserCreateInput(email=address), PASSWORD, org)
    return str(created.value.id)


@pytest.mark.parametrize("claim", [_claimed_by_jit, _claimed_by_upsert, _signed_up])
async def test_the_owner_of_an_address_is_never_logged_in_as_its_first_claimant(
    native_provider_of: Callable[..., Any], claim: Any, caplog: pytest.LogCaptureFixture
) -> None:
    """An account made under an address nobody proved, then the address's owner with a vouched
    identity: no login as that account and no second one; the warning says why."""
    native = native_provider_of(NativeProvider)
    await native.initialize()
    org = await add_organization(native)
    auth = MemoryAuthProvider()
    gateway = provisioning_gateway(auth, native)
    address = f"v-{uuid.uuid4().hex[:8]}@x.example"
    await claim(gateway, native, org, address)
    owner = auth.add_account(
        PASSWORD, username="owner", email=address, attributes={"email_verified": True}
    )

    with caplog.at_level(logging.WARNING, logger="kavex.core.gateway"):
        login = await gateway.authenticate(
            PasswordCredentials(username="owner", password=PASSWORD), org
        )

    assert login.error is not None and login.error.code is ErrorCode.USER_NOT_FOUND
    never_verified = "Not linking an external identity to an account whose e-mail address was "
    assert [m for m in caplog.messages if m.startswith(never_verified + "never verified")]
    rows = await sql(native, "SELECT count(*) FROM users WHERE organization_id = :o", o=org)
    assert rows[0][0] == 1
    rows = await sql(
        native,
        "SELECT count(*) FROM external_identities WHERE external_id = :e",
        e=owner.external_id,
    )
    assert rows[0][0] == 0


class _InterleavedFirstLogins(NativeProvider):
    """Two first logins of one identity in the order that loses the race: both look for its
    link before either has made its user, and the later one looks its address up only once
    the other has made and linked that user."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._looked_for_links = 0
        self._both_looked = asyncio.Event()
        self._made = asyncio.Event()
        self._asked_by_address = 0

    async def get_user_by_external_identity(self, *args: Any, **kwargs: Any) -> Any:
        found = await super().get_user_by_external_identity(*args, **kwargs)
        self._looked_for_links += 1
        if self._looked_for_links == 2:
            self._both_looked.set()
        return found

    async def get_user_by_email(self, *args: Any, **kwargs: Any) -> Any:
        self._asked_by_address += 1
        if self._asked_by_address == 2:
            await self._made.wait()
        return await super().get_user_by_email(*args, **kwargs)

    async def create_user(self, *args: Any, **kwargs: Any) -> Any:
        await self._both_looked.wait()
        try:
            return await super().create_user(*args, **kwargs)
        finally:
            self._made.set()


@pytest.mark.parametrize("attributes", [{"email_verified": True}, {}], ids=["vouched", "unvouched"])
async def test_a_first_login_that_finds_the_user_its_twin_just_made_logs_in_as_it(
    native_provider_of: Callable[..., Any], attributes: dict[str, Any]
) -> None:
    """The later of two first logins finds by address the user the other one has just made
    for this very identity: it logs in as that user, whether or not the identity vouches for
    its address (it is that user's own identity, not a claim on somebody else's account)."""
    native = native_provider_of(_InterleavedFirstLogins)
    await native.initialize()
    org = await add_organization(native)
    auth = MemoryAuthProvider()
    address = f"twin-{uuid.uuid4().hex[:8]}@example.com"
    arrival = auth.add_account(PASSWORD, username="twin", email=address, attributes=attributes)
    gateway = provisioning_gateway(auth, native)
    credentials = PasswordCredentials(username=arrival.username, password=PASSWORD)

    logins = await asyncio.gather(*(gateway.authenticate(credentials, org) for _ in range(2)))

    assert [login.error for login in logins if not login.is_ok] == []
    assert len({login.user.id for login in logins}) == 1


async def _hybrid_first_check(gateway: IAMGateway, arrival: ExternalIdentity, org: str) -> Any:
    auth: Any = gateway.auth_provider
    return await gateway.validate_session_hybrid(auth.issue_token(arrival.external_id), org)


async def _password_first_login(gateway: IAMGateway, arrival: ExternalIdentity, org: str) -> Any:
    credentials = PasswordCredentials(username=arrival.username, password=PASSWORD)
    return await gateway.authenticate(credentials, org)


async def _token_first_login(gateway: IAMGateway, arrival: ExternalIdentity, org: str) -> Any:
    auth: Any = gateway.auth_provider
    credentials = TokenCredentials(access_token=auth.issue_token(arrival.external_id))
    return await gateway.authenticate(credentials, org)


FIRST_ARRIVALS = {
    "hybrid": _hybrid_first_check,
    "password-login": _password_first_login,
    "token-login": _token_first_login,
}


@pytest.mark.parametrize("arrive", FIRST_ARRIVALS)
async def test_no_user_is_provisioned_into_an_inactive_organisation(
    native_provider_of: Callable[..., Any], arrive: str
) -> None:
    """A new identity's first arrival in an inactive organisation is refused before anything
    is written, the native store opening the sessions; once the organisation is reactivated
    the identity is provisioned."""
    native = native_provider_of(NativeProvider)
    await native.initialize()
    org = await add_organization(native, is_active=False)
    auth = MemoryAuthProvider()
    arrival = auth.add_account(
        PASSWORD, username=f"nu-{uuid.uuid4().hex[:8]}", email=f"{uuid.uuid4().hex[:8]}@x.example"
    )
    gateway = IAMGateway(
        auth_provider=auth, user_store=native, session_provider=native, enable_jit_provisioning=True
    )

    refused = await FIRST_ARRIVALS[arrive](gateway, arrival, org)

    assert refused.error is not None and refused.error.code is ErrorCode.ORGANIZATION_INACTIVE
    rows = await sql(native, "SELECT count(*) FROM users WHERE organization_id = :o", o=org)
    assert rows[0][0] == 0
    await native.update_organization(org, OrganizationUpdateInput(is_active=True))
    assert (await FIRST_ARRIVALS[arrive](gateway, arrival, org)).is_ok
    rows = await sql(native, "SELECT count(*) FROM users WHERE organization_id = :o", o=org)
    assert rows[0][0] == 1
