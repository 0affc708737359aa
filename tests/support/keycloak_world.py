"""The Keycloak world for the tables of calls that name records: two organisations of the run's
real realm (a user's organisation is its ``organization_id`` attribute), the calls naming the
first, the second's user and tokens the probes."""

from __future__ import annotations

import contextlib
import secrets
import uuid
from collections.abc import AsyncIterator, Callable, Iterator
from dataclasses import dataclass
from typing import Any

from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import TokenCredentials
from kavex.core.types.user import User
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.support.keycloak import KeycloakServer, gateway_over
from tests.support.organization_bound_calls import The, World

__all__ = ["KeycloakWorld", "Realm", "keycloak_world", "realm_users"]

# What a realm keeps for all its organisations: no organisation has one of its own.
REALM_WIDE = {
    The.AGENT: "Keycloak's agents are the realm's clients, of no organisation",
    The.ROLE: "Keycloak's roles are the realm's roles, of no organisation",
}


@dataclass(frozen=True)
class Realm:
    """The users of two organisations, ``here`` and ``there``: an administrator and a member of
    ``here``, a user of ``there`` with realm roles and a login."""

    here: str
    there_organization: str
    caller: str
    member: str
    there: str
    email: str
    access: str
    refresh: str


@contextlib.contextmanager
def realm_users(keycloak_server: KeycloakServer) -> Iterator[Realm]:
    """The users of a ``Realm``, made on the run's server for one block and deleted after."""
    run = secrets.token_hex(3)
    here, there = f"org-here-{run}", f"org-there-{run}"
    with contextlib.ExitStack() as stack:
        made = [
            stack.enter_context(keycloak_server.temporary_user(name, **fields))
            for name, fields in (
                (f"boss-{run}", {"organization_id": here, "realm_roles": ("admin",)}),
                (f"member-{run}", {"organization_id": here}),
                (
                    f"there-{run}",
                    {"organization_id": there, "realm_roles": ("viewer", "documents:read")},
                ),
            )
        ]
        tokens = keycloak_server.password_grant(f"there-{run}")
        yield Realm(
            here,
            there,
            *made,
            email=f"there-{run}@temporary.test",
            access=tokens["access_token"],
            refresh=tokens["refresh_token"],
        )


@dataclass
class KeycloakWorld(World):
    server: KeycloakServer | None = None
    there: str = ""

    async def snapshot(self, memberships: bool = True) -> Any:
        """The user of the other organisation as the Admin REST API reads it: its record,
        realm roles and sessions."""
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


@contextlib.asynccontextmanager
async def keycloak_world(
    keycloak_config: KeycloakConfig, keycloak_server: KeycloakServer, realm: Realm
) -> AsyncIterator[KeycloakWorld]:
    """The world of ``realm``'s two organisations, served by a provider of the run's realm
    (closed after the block) and a gateway over it."""
    provider = KeycloakProvider(keycloak_config)
    gateway = gateway_over(provider)
    record = await provider.get_user_by_id(realm.there, realm.there_organization)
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
        The.USER_RECORD: lambda: User(
            id=str(uuid.uuid4()), organization_id=realm.there_organization
        ),
        The.CREDENTIALS: lambda: TokenCredentials(access_token=unknown_token()),
        The.ACCESS: unknown_token,
        The.REFRESH: unknown_token,
        The.SESSION: lambda: str(uuid.uuid4()),
        The.KEY: lambda: str(uuid.uuid4()),
        The.INTEGRATION: lambda: str(uuid.uuid4()),
        The.ACCOUNT: lambda: str(uuid.uuid4()),
    }
    fixed = {The.ORG: realm.here, The.CALLER: realm.caller, The.HOME_USER: realm.member}
    try:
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
    finally:
        await provider.close()
