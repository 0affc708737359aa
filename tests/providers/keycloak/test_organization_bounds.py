"""Every call of the published protocols that names an organisation and a record touches only
that organisation's records, on the run's real Keycloak realm (a user's organisation is its
``organization_id`` attribute): another organisation's user or token is answered as an unknown
one, and nothing of that user changes (``tests.support.organization_bound_calls`` holds the
table, made from the protocols)."""

from __future__ import annotations

import contextlib
import secrets
import uuid
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import TokenCredentials
from kavex.core.types.user import User
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.support.keycloak import KeycloakServer, gateway_over
from tests.support.organization_bound_calls import The, World, bounded_cases, check_bounded
from tests.support.protocol_methods import ProtocolMethod

# What a realm keeps for all its organisations: no organisation has one of its own.
REALM_WIDE = {
    The.AGENT: "Keycloak's agents are the realm's clients, of no organisation",
    The.ROLE: "Keycloak's roles are the realm's roles, of no organisation",
}

RUN = secrets.token_hex(3)
HERE, THERE = f"org-here-{RUN}", f"org-there-{RUN}"


@dataclass(frozen=True)
class Realm:
    """The module's users: an administrator and a member of HERE, a user of THERE with
    realm roles and a login."""

    caller: str
    member: str
    there: str
    email: str
    access: str
    refresh: str


@pytest.fixture(scope="module")
def realm(keycloak_server: KeycloakServer) -> Iterator[Realm]:
    with contextlib.ExitStack() as stack:
        made = [
            stack.enter_context(keycloak_server.temporary_user(name, **fields))
            for name, fields in (
                (f"boss-{RUN}", {"organization_id": HERE, "realm_roles": ("admin",)}),
                (f"member-{RUN}", {"organization_id": HERE}),
                (
                    f"there-{RUN}",
                    {"organization_id": THERE, "realm_roles": ("viewer", "documents:read")},
                ),
            )
        ]
        tokens = keycloak_server.password_grant(f"there-{RUN}")
        yield Realm(
            *made,
            email=f"there-{RUN}@temporary.test",
            access=tokens["access_token"],
            refresh=tokens["refresh_token"],
        )


@dataclass
class KeycloakWorld(World):
    server: KeycloakServer | None = None
    there: str = ""

    async def snapshot(self, memberships: bool = True) -> Any:
        """The user of THERE as the Admin REST API reads it: its record, realm roles and
        sessions."""
        user, server = self.there, self.server
        assert server is not None

        def read(path: str) -> Any:
            response = server.admin_request("GET", path)
            response.raise_for_status()
            return response.json()

        record = read(f"/users/{user}")
        record.pop("access", None)
        return {
            "user": record,
            "roles": sorted(role["name"] for role in read(f"/users/{user}/role-mappings/realm")),
            "sessions": sorted(session["id"] for session in read(f"/users/{user}/sessions")),
        }


@pytest.fixture
async def world(
    keycloak_config: KeycloakConfig, keycloak_server: KeycloakServer, realm: Realm
) -> Any:
    provider = KeycloakProvider(keycloak_config)
    gateway = gateway_over(provider)
    record = await provider.get_user_by_id(realm.there, THERE)
    assert record is not None

    def identity(external_id: str) -> ExternalIdentity:
        return ExternalIdentity(
            provider_type="keycloak", provider_id=provider.provider_id, external_id=external_id
        )

    def unknown_token() -> str:
        return secrets.token_urlsafe(32)

    foreign = {
        The.USER: realm.there,
        The.EMAIL: realm.email,
        The.IDENTITY: identity(realm.there),
        The.USER_RECORD: record,
        The.CREDENTIALS: TokenCredentials(access_token=realm.access),
        The.ACCESS: realm.access,
        The.REFRESH: realm.refresh,
        The.SESSION: str(uuid.uuid4()),
        The.KEY: str(uuid.uuid4()),
        The.INTEGRATION: str(uuid.uuid4()),
        The.ACCOUNT: "acct-there",
    }
    unknowns: dict[The, Callable[[], Any]] = {
        The.USER: lambda: str(uuid.uuid4()),
        The.EMAIL: lambda: f"{uuid.uuid4().hex[:10]}@temporary.test",
        The.IDENTITY: lambda: identity(str(uuid.uuid4())),
        The.USER_RECORD: lambda: User(id=str(uuid.uuid4()), organization_id=THERE),
        The.CREDENTIALS: lambda: TokenCredentials(access_token=unknown_token()),
        The.ACCESS: unknown_token,
        The.REFRESH: unknown_token,
        The.SESSION: lambda: str(uuid.uuid4()),
        The.KEY: lambda: str(uuid.uuid4()),
        The.INTEGRATION: lambda: str(uuid.uuid4()),
        The.ACCOUNT: lambda: str(uuid.uuid4()),
    }
    fixed = {The.ORG: HERE, The.CALLER: realm.caller, The.HOME_USER: realm.member}
    yield KeycloakWorld(
        "Keycloak",
        gateway,
        (provider,),
        fixed,
        foreign,
        unknowns,
        realm_wide=REALM_WIDE,
        server=keycloak_server,
        there=realm.there,
    )
    await provider.close()


@pytest.mark.parametrize(("method", "number"), bounded_cases())
async def test_a_call_naming_an_organisation_touches_only_its_records(
    world: KeycloakWorld, method: ProtocolMethod, number: int
) -> None:
    await check_bounded(world, method, number)
