"""The native user store's users on a real server: look-ups, creation, update, deletion,
listing, search, external identities, just-in-time provisioning and passwords."""

from __future__ import annotations

import asyncio
import json
import logging
import re
import uuid
from datetime import datetime, timedelta, timezone
from typing import Any

import bcrypt
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import (
    ConfigurationError,
    IdentityAlreadyLinkedError,
    InvalidCredentialsError,
    RoleNotFoundError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.protocols.user_store import UserStoreProvider
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.user import User
from kavex.providers.native.mixins.user_store import (
    NativeUserStoreMixin,
    PostgreSQLUserStoreMixin,
    _generate_username_if_missing,
)
from tests.conftest import TestDatabase
from tests.support.contracts import assert_satisfies
from tests.support.native_migrations import runner_for
from tests.support.native_store import add_member, add_organization, counted_statements, sql

STRONG = "Correct1horse"


async def new_user(store: Any, org: str, **fields: Any) -> User:
    user: User = await store.create_user(UserCreateInput(**fields), org)
    return user


def identity(external_id: str | None = None, **fields: Any) -> ExternalIdentity:
    """An outside identity; an identity is linked once in each organisation, so the default
    id is fresh."""
    return ExternalIdentity(
        provider_type="oidc",
        provider_id="idp",
        external_id=external_id or str(uuid.uuid4()),
        **fields,
    )


async def count(store: Any, table: str, **where: Any) -> int:
    condition = " AND ".join(f"{column} = :{column}" for column in where) or "true"
    rows = await sql(store, f"SELECT count(*) FROM {table} WHERE {condition}", **where)
    return int(rows[0][0])


# The frame


def test_the_store_satisfies_the_user_store_contract(make_native_provider: Any) -> None:
    assert_satisfies(make_native_provider(NativeUserStoreMixin), UserStoreProvider)
    assert PostgreSQLUserStoreMixin is NativeUserStoreMixin


@pytest.mark.parametrize(
    ("name", "system"),
    [
        ("platform_admin", True),
        ("org_admin", True),
        ("org_member", True),
        ("Org_Admin", False),
        ("org_member ", False),
        ("", False),
        ("editor", False),
    ],
)
def test_system_roles_are_the_standard_role_names(
    make_native_provider: Any, name: str, system: bool
) -> None:
    assert make_native_provider(NativeUserStoreMixin)._is_system_role(name) is system


# Look-ups


async def test_look_ups_find_the_user_of_the_organisation_with_its_roles(
    store: Any, org: str, other_org: str
) -> None:
    created = await new_user(
        store, org, email="ada@example.com", username="ada", roles=["org_admin"]
    )
    for found in (
        await store.get_user_by_id(created.id, org),
        await store.get_user_by_email("ada@example.com", org),
        await store.get_user_by_username("ada", org),
    ):
        assert found.id == created.id
        assert found.roles == ["org_admin"]
        assert found.permissions == []
        assert found.metadata == {"provider_type": "postgresql"}
    assert await store.get_user_by_id(created.id, other_org) is None
    assert await store.get_user_by_email("ada@example.com", other_org) is None
    assert await store.get_user_by_username("ada", other_org) is None


async def test_e_mail_look_ups_ignore_letter_case_usernames_do_not(store: Any, org: str) -> None:
    created = await new_user(store, org, email="Ada.Lovelace@Example.com", username="Ada")
    assert created.email == "Ada.Lovelace@example.com"  # stored as the address type gives it
    found = await store.get_user_by_email("ada.lovelace@EXAMPLE.COM", org)
    assert found is not None and found.id == created.id
    assert await store.get_user_by_email(" ada.lovelace@example.com", org) is None
    assert await store.get_user_by_username("ada", org) is None
    assert await store.get_user_by_username("Ada ", org) is None


async def test_on_a_schema_not_yet_refusing_case_variants_the_exact_spelling_wins(
    make_native_provider: Any, org: str, native_database: TestDatabase
) -> None:
    # Users without roles: roles of that schema have no organisation yet, which role reads name.
    store = make_native_provider(NativeUserStoreMixin, auto_assign_default_role=None)
    first = await new_user(store, org, email="pat@example.com")
    with runner_for(native_database.async_url) as runner:
        # As a store that runs before its schema is upgraded holds them.
        assert runner.rollback(4, force=True) == [19, 18, 17, 16]
        try:
            second = await new_user(store, org, email="PAT@example.com")
            for spelling, expected in (("PAT@example.com", second), ("Pat@example.com", first)):
                assert (await store.get_user_by_email(spelling, org)).id == expected.id
            with pytest.raises(UserAlreadyExistsError, match="^User with email PAT@example.com"):
                await new_user(store, org, email="PAT@example.com")
        finally:
            await sql(store, "DELETE FROM users WHERE organization_id = :org", org=org)
            assert runner.run_migrations() == [16, 17, 18, 19]


async def test_a_stored_provider_type_reads_as_postgresql(store: Any, org: str) -> None:
    user = await new_user(store, org, metadata={"provider_type": "keycloak", "team": "a"})
    assert (await store.get_user_by_id(user.id, org)).metadata == {
        "provider_type": "postgresql",
        "team": "a",
    }


async def test_external_identity_look_up_stamps_its_use_in_utc(
    store: Any, org: str, other_org: str
) -> None:
    eve = identity()
    assert await store.get_user_by_external_identity(eve, org) is None
    user = await new_user(store, org, email="eve@example.com", external_identity=eve)
    stamp = "SELECT last_used_at FROM external_identities WHERE user_id = :u"

    assert await store.get_user_by_external_identity(eve, other_org) is None
    assert await sql(store, stamp, u=user.id) == [(None,)]

    found = await store.get_user_by_external_identity(eve, org)
    assert found.id == user.id
    assert found.roles == ["org_member"]
    assert found.metadata["external_id"] == eve.external_id
    assert found.metadata["external_provider_type"] == "oidc"
    assert found.metadata["external_provider_id"] == "idp"
    [(stamped,)] = await sql(store, stamp, u=user.id)
    now = datetime.now(timezone.utc).replace(tzinfo=None)
    assert abs(now - stamped) < timedelta(minutes=1)


# Creation


@pytest.mark.parametrize(
    ("given", "pattern"),
    [
        ({"email": "alice@example.com"}, r"alice_[0-9a-f]{8}"),
        ({}, r"user_[0-9a-f]{8}"),
        ({"username": ""}, r"user_[0-9a-f]{8}"),
        ({"username": None, "email": "no-at-sign"}, r"no-at-sign_[0-9a-f]{8}"),
        ({"username": "kept", "email": "k@example.com"}, r"kept"),
    ],
)
def test_missing_usernames_are_generated(given: dict[str, Any], pattern: str) -> None:
    _generate_username_if_missing(given)
    assert re.fullmatch(pattern, given["username"])


@pytest.mark.parametrize(
    ("default_role", "requested", "expected"),
    [
        ("org_member", [], ["org_member"]),
        (
            "org_member",
            ["org_admin", "platform_admin", "org_admin"],
            ["org_admin", "platform_admin"],
        ),
        (None, [], []),
        ("", [], []),
    ],
)
async def test_roles_at_creation(
    make_native_provider: Any,
    default_role: str | None,
    requested: list[str],
    expected: list[str],
) -> None:
    store = make_native_provider(NativeUserStoreMixin, auto_assign_default_role=default_role)
    org = await add_organization(store)
    user = await new_user(store, org, roles=requested, organization_id="ignored")
    assert user.roles == expected
    assert user.organization_id == org
    assert sorted(await store.get_user_roles(user.id, org)) == sorted(expected)


async def test_a_missing_role_leaves_nothing_behind(store: Any, org: str) -> None:
    with pytest.raises(
        RoleNotFoundError, match="^Role 'ORG_MEMBER' not found in database$"
    ) as caught:
        await new_user(store, org, username="ghost", roles=["org_member", "ORG_MEMBER"])
    assert caught.value.details == {"role": "ORG_MEMBER"}
    assert await count(store, "users", username="ghost") == 0


async def test_an_unknown_organisation_is_a_configuration_error(store: Any) -> None:
    with pytest.raises(
        ConfigurationError, match="^Organization 'nowhere' does not exist"
    ) as caught:
        await new_user(store, "nowhere", username="lost")
    assert caught.value.__cause__ is not None


async def test_duplicates_within_an_organisation_are_refused(
    store: Any, org: str, other_org: str
) -> None:
    await new_user(store, org, email="dup@example.com", username="dup")
    with pytest.raises(
        UserAlreadyExistsError, match="^User with email dup@example.com already exists$"
    ):
        await new_user(store, org, email="dup@example.com")
    with pytest.raises(UserAlreadyExistsError, match="^User with username dup already exists$"):
        await new_user(store, org, username="dup")
    assert (await new_user(store, other_org, email="dup@example.com", username="dup")).id


async def test_of_two_creations_of_one_username_one_wins(store: Any, org: str) -> None:
    results = await asyncio.gather(
        *(new_user(store, org, username="racer") for _ in range(2)), return_exceptions=True
    )
    winners = [r for r in results if isinstance(r, User)]
    losers = [r for r in results if isinstance(r, BaseException)]
    assert len(winners) == 1
    assert len(losers) == 1 and isinstance(losers[0], UserAlreadyExistsError)
    assert str(losers[0]) == "User with username racer already exists"
    assert await count(store, "users", username="racer") == 1


async def test_creation_with_an_identity_links_it(store: Any, org: str) -> None:
    user = await new_user(store, org, email="id@example.com", external_identity=identity("x-9"))
    assert user.metadata["external_id"] == "x-9"
    assert await count(store, "external_identities", user_id=user.id) == 1


async def test_creation_with_a_password_is_one_transaction(
    store: Any, org: str, other_org: str
) -> None:
    user = await store.create_user_with_password(UserCreateInput(username="pw"), STRONG, org)
    assert await sql(store, "SELECT algo FROM local_credentials WHERE user_id = :u", u=user.id) == [
        ("argon2id",)
    ]
    assert await store.verify_user_password(user.id, STRONG, org) is True

    taken = identity("taken")
    await new_user(store, org, external_identity=taken)
    with pytest.raises(UserAlreadyExistsError):
        await store.create_user_with_password(
            UserCreateInput(username="second", external_identity=taken), STRONG, org
        )
    assert await count(store, "users", username="second") == 0


async def test_a_weak_password_is_refused_before_the_database(store: Any, org: str) -> None:
    with counted_statements(store) as statements:
        with pytest.raises(InvalidCredentialsError, match="at least 8 characters") as caught:
            await store.create_user_with_password(UserCreateInput(username="w"), "Abc1234", org)
    assert statements == []
    assert caught.value.error_code == "invalid_credentials"


async def test_password_creation_needs_auth_hosting(make_native_provider: Any) -> None:
    store = make_native_provider(NativeUserStoreMixin, enable_auth_hosting=False)
    with pytest.raises(ConfigurationError, match="^Local authentication is not enabled$"):
        await store.create_user_with_password(UserCreateInput(), "short", "any")


# Update, deletion, listing and search


async def test_an_empty_update_returns_the_user_as_looked_up(store: Any, org: str) -> None:
    user = await new_user(store, org, metadata={"a": 1})
    for empty in (UserUpdateInput(), UserUpdateInput(metadata={})):
        found = await store.update_user(user.id, empty, org)
        assert found.roles == ["org_member"]
        assert found.metadata == {"a": 1, "provider_type": "postgresql"}
    with pytest.raises(UserNotFoundError, match="^User missing not found$"):
        await store.update_user("missing", UserUpdateInput(), org)


async def test_an_update_writes_the_given_fields(store: Any, org: str) -> None:
    user = await new_user(store, org, display_name="Old", metadata={"a": 1, "b": 2})
    updated = await store.update_user(
        user.id,
        UserUpdateInput(is_active=False, display_name="", metadata={"c": 3}),
        org,
    )
    assert (updated.is_active, updated.display_name) == (False, "")
    assert updated.metadata == {"c": 3, "provider_type": "postgresql"}
    assert updated.roles == []
    assert updated.updated_at is not None and updated.updated_at.tzinfo is not None


async def test_an_update_keeps_what_the_system_wrote_in_the_metadata(store: Any, org: str) -> None:
    admin = await new_user(store, org, metadata={"is_platform_admin": True, "created_via": "cli"})
    updated = await store.update_user(
        admin.id, UserUpdateInput(metadata={"team": "ops", "is_platform_admin": False}), org
    )
    assert updated.metadata == {
        "team": "ops",
        "is_platform_admin": True,
        "created_via": "cli",
        "provider_type": "postgresql",
    }

    plain = await new_user(store, org, metadata={"team": "dev"})
    raised = await store.update_user(
        plain.id, UserUpdateInput(metadata={"is_platform_admin": True}), org
    )
    assert raised.metadata == {"team": "dev", "provider_type": "postgresql"}
    assert not raised.metadata.get("is_platform_admin")


async def test_an_update_acts_only_within_the_organisation(
    store: Any, org: str, other_org: str
) -> None:
    user = await new_user(store, org, display_name="Kept")
    with pytest.raises(
        UserNotFoundError, match=f"^User {user.id} not found in organization {other_org}$"
    ):
        await store.update_user(user.id, UserUpdateInput(display_name="Changed"), other_org)
    with pytest.raises(UserNotFoundError):
        await store.update_user(user.id, UserUpdateInput(metadata={"x": 1}), other_org)
    assert (await store.get_user_by_id(user.id, org)).display_name == "Kept"


async def test_an_update_to_a_taken_address_is_refused(
    store: Any, org: str, other_org: str
) -> None:
    await new_user(store, org, email="taken@example.com")
    mover = await new_user(store, org, email="mover@example.com")
    with pytest.raises(UserAlreadyExistsError, match="^User with email taken@example.com already"):
        await store.update_user(mover.id, UserUpdateInput(email="taken@example.com"), org)
    assert (await store.get_user_by_id(mover.id, org)).email == "mover@example.com"
    elsewhere = await new_user(store, other_org, email="mover@example.com")
    moved = await store.update_user(
        elsewhere.id, UserUpdateInput(email="taken@example.com"), other_org
    )
    assert moved.email == "taken@example.com"


@pytest.mark.parametrize(
    ("verified", "change", "kept"),
    [
        # Nobody proved the new address: the account is unverified until somebody says so.
        (True, {"email": "v@x.example"}, ("v@x.example", False)),
        (True, {"email": "v@x.example", "is_verified": True}, ("v@x.example", True)),
        (False, {"email": "v@x.example"}, ("v@x.example", False)),
        # The same address in another spelling is no move.
        (True, {"email": "ME@evil.example"}, ("ME@evil.example", True)),
        (True, {"email": "me@EVIL.example"}, ("me@evil.example", True)),
        (True, {"display_name": "Me"}, ("me@evil.example", True)),
    ],
)
async def test_an_update_to_another_address_leaves_the_account_verified_only_if_told(
    store: Any, org: str, verified: bool, change: dict[str, Any], kept: tuple[str, bool]
) -> None:
    user = await new_user(store, org, email="me@evil.example", is_verified=verified)
    updated = await store.update_user(user.id, UserUpdateInput(**change), org)
    stored = await store.get_user_by_id(user.id, org)
    assert (updated.email, updated.is_verified) == (stored.email, stored.is_verified) == kept


async def test_an_address_a_user_changed_to_hands_its_owner_nothing(store: Any, org: str) -> None:
    """A verified user changes its own address to somebody else's: the owner's vouched
    identity is then refused, never linked to that user."""
    user = await new_user(store, org, email="me@evil.example", is_verified=True)
    await store.update_user(user.id, UserUpdateInput(email="v@x.example"), org)
    owner = identity(email="v@x.example", attributes=VOUCHED)
    with pytest.raises(UserAlreadyExistsError, match="never proved that address"):
        await store.upsert_user_from_external_identity(owner, org)
    assert await count(store, "external_identities", user_id=user.id) == 0


async def test_deletion(store: Any, org: str, other_org: str) -> None:
    user = await new_user(store, org, external_identity=identity("gone"))
    with pytest.raises(UserNotFoundError):
        await store.delete_user(user.id, other_org)
    assert await store.delete_user(user.id, org) is True
    assert await count(store, "external_identities", user_id=user.id) == 0
    with pytest.raises(UserNotFoundError, match=f"not found in organization {org}$"):
        await store.delete_user(user.id, org)


async def test_pages_of_users_never_overlap_or_skip(store: Any, org: str, other_org: str) -> None:
    made = [await new_user(store, org, username=f"u{n}") for n in range(5)]
    await new_user(store, other_org, username="stranger")
    # Same creation time for all: the id decides.
    await sql(store, "UPDATE users SET created_at = '2030-01-01' WHERE organization_id = :o", o=org)
    pages = [await store.list_users(org, offset, 2) for offset in (0, 2, 4)]
    assert [len(page) for page in pages] == [2, 2, 1]
    listed = [user.id for page in pages for user in page]
    assert listed == sorted(user.id for user in made)
    assert await store.list_users(org, 5, 10) == []
    assert await store.list_users(org, 0, 0) == []
    assert await store.list_users("no-such-org") == []
    with pytest.raises(ValidationError, match="must not be negative"):
        await store.list_users(org, -1)


async def test_users_are_listed_oldest_first(store: Any, org: str) -> None:
    first = await new_user(store, org, username="first")
    second = await new_user(store, org, username="second")
    await sql(store, "UPDATE users SET created_at = '2020-01-01' WHERE id = :u", u=second.id)
    assert [u.id for u in await store.list_users(org)] == [second.id, first.id]


async def test_search_treats_wildcards_literally(store: Any, org: str, other_org: str) -> None:
    await new_user(store, org, username="plain")
    percent = await new_user(store, org, username="fifty%off")
    under = await new_user(store, org, username="snake_case")
    slash = await new_user(store, org, username="back\\slash")
    named = await new_user(store, org, username="n1", last_name="Lovelace")
    await new_user(store, other_org, username="lovelace_elsewhere")

    async def found(query: str) -> set[str]:
        return {user.id for user in await store.search_users(query, org)}

    assert await found("%") == {percent.id}
    assert await found("_") == {under.id}
    assert await found("\\") == {slash.id}
    assert await found("LOVE") == {named.id}
    assert len(await found("")) == 5
    assert len(await store.search_users("", org, limit=2)) == 2
    assert await found("fifty%off" + "x" * 300) == set()


async def test_search_cuts_long_queries(store: Any, org: str) -> None:
    user = await new_user(store, org, first_name="y" * 90)
    assert [u.id for u in await store.search_users("y" * 90 + "z" * 110 + "tail", org)] == []
    assert [u.id for u in await store.search_users("y" * 90, org)] == [user.id]


# External identities and just-in-time provisioning


async def test_linking(store: Any, org: str, other_org: str) -> None:
    user = await new_user(store, org)
    assert await store.link_external_identity(user.id, identity("l-1"), org) is True
    [(attributes,)] = await sql(
        store, "SELECT attributes_json FROM external_identities WHERE external_id = 'l-1'"
    )
    assert attributes is None
    with pytest.raises(
        IdentityAlreadyLinkedError, match="^External identity l-1 is already linked$"
    ):
        await store.link_external_identity(user.id, identity("l-1"), org)
    stranger = await new_user(store, other_org)
    with pytest.raises(UserNotFoundError, match="not found in organization"):
        await store.link_external_identity(stranger.id, identity("l-2"), org)
    assert await count(store, "external_identities", external_id="l-2") == 0


async def test_unlinking(store: Any, org: str, other_org: str) -> None:
    user = await new_user(store, org)
    for external_id in ("u-1", "u-2"):
        await store.link_external_identity(user.id, identity(external_id), org)
    assert await store.unlink_external_identity(user.id, "oidc", "idp", other_org) is False
    assert await store.unlink_external_identity(user.id, "oidc", "idp", org) is True
    assert await count(store, "external_identities", user_id=user.id) == 0
    assert await store.unlink_external_identity(user.id, "oidc", "idp", org) is False


async def test_provisioning_refreshes_a_linked_user(store: Any, org: str) -> None:
    linked = identity("p-1", email="p1@example.com", display_name="Pat")
    user = await new_user(
        store, org, email="p1@example.com", display_name="Pat", external_identity=linked
    )
    with counted_statements(store) as statements:
        same = await store.upsert_user_from_external_identity(linked, org)
    assert same.id == user.id
    assert not any(s.lstrip().upper().startswith("UPDATE USERS") for s in statements)

    renamed = await store.upsert_user_from_external_identity(
        identity("p-1", display_name="Patricia"), org
    )
    assert (renamed.display_name, renamed.email) == ("Patricia", "p1@example.com")
    moved = await store.upsert_user_from_external_identity(
        identity("p-1", email="P1@example.com"), org
    )
    assert moved.email == "P1@example.com"


VOUCHED = {"email_verified": True}


# Addresses a linked identity's provider may report that no record keeps: one whose domain
# has an ideographic full stop, one that validation would rewrite into another (a Kelvin
# sign folds to "k"), and no address at all.
UNKEPT_ADDRESSES = ["kim@example\u3002com", "\u212aim@example.com", "kim-at-example.com"]


@pytest.mark.parametrize("reported", UNKEPT_ADDRESSES)
async def test_a_linked_identity_s_unusable_new_address_leaves_the_account_as_it_is(
    store: Any, org: str, reported: str, caplog: pytest.LogCaptureFixture
) -> None:
    linked = identity(email="kim@example.com", display_name="Kim", attributes=VOUCHED)
    user = await new_user(
        store, org, email="kim@example.com", is_verified=True, external_identity=linked
    )
    changed = linked.model_copy(update={"email": reported, "display_name": "Kimberly"})

    with caplog.at_level(logging.WARNING, logger="kavex.providers.native"):
        found = await store.upsert_user_from_external_identity(changed, org)

    assert (found.id, found.email, found.is_verified) == (user.id, "kim@example.com", True)
    assert found.display_name == "Kimberly"  # what it could keep is kept
    stored = await store.get_user_by_id(user.id, org)
    assert (stored.email, stored.display_name) == ("kim@example.com", "Kimberly")
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert (
        warnings[0]
        .getMessage()
        .startswith("A linked external identity reports an e-mail address that no record keeps")
    )
    assert reported not in warnings[0].getMessage()  # the address itself is the caller's


async def test_a_linked_identity_s_new_address_held_by_another_account_is_left_to_it(
    store: Any, org: str, caplog: pytest.LogCaptureFixture
) -> None:
    """An address another account of the organisation holds is one her record cannot keep
    either: the identity still answers its account, with the address it has."""
    linked = identity(email="kim@example.com", display_name="Kim", attributes=VOUCHED)
    user = await new_user(
        store, org, email="kim@example.com", is_verified=True, external_identity=linked
    )
    holder = await new_user(store, org, email="lee@example.com", is_verified=True)
    changed = linked.model_copy(update={"email": "Lee@example.com", "display_name": "Kimberly"})

    with caplog.at_level(logging.WARNING, logger="kavex.providers.native"):
        found = await store.upsert_user_from_external_identity(changed, org)

    assert (found.id, found.email, found.is_verified) == (user.id, "kim@example.com", True)
    assert found.display_name == "Kimberly"
    assert (await store.get_user_by_id(holder.id, org)).email == "lee@example.com"
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert "another account of the organization holds" in warnings[0].getMessage()
    assert "lee@example.com" not in warnings[0].getMessage().lower()


@pytest.mark.parametrize(
    ("verified", "reported", "attributes", "kept"),
    [
        # Another address moves the account only where the identity vouches for it.
        (True, "ceo@corp.example", {}, ("me@evil.example", True)),
        (True, "ceo@corp.example", {"email_verified": "true"}, ("me@evil.example", True)),
        (False, "ceo@corp.example", {}, ("me@evil.example", False)),
        (False, "ceo@corp.example", VOUCHED, ("ceo@corp.example", True)),
        (True, "ceo@corp.example", VOUCHED, ("ceo@corp.example", True)),
        # The same address in another spelling is no move: its verification stays.
        (False, "ME@evil.example", VOUCHED, ("ME@evil.example", False)),
        (True, "Me@EVIL.example", {}, ("Me@evil.example", True)),
    ],
)
async def test_provisioning_moves_a_linked_account_only_to_a_vouched_address(
    store: Any,
    org: str,
    verified: bool,
    reported: str,
    attributes: dict[str, Any],
    kept: tuple[str, bool],
) -> None:
    linked = identity(email="me@evil.example", attributes=VOUCHED)
    user = await new_user(
        store, org, email="me@evil.example", is_verified=verified, external_identity=linked
    )
    later = linked.model_copy(update={"email": reported, "attributes": attributes})
    found = await store.upsert_user_from_external_identity(later, org)
    stored = await store.get_user_by_id(user.id, org)
    assert found.id == user.id
    assert (found.email, found.is_verified) == (stored.email, stored.is_verified) == kept


@pytest.mark.parametrize(
    ("attributes", "provider_type", "external_id", "links"),
    [
        ({"email_verified": True}, "oidc", "v-1", True),
        ({"email_verified": "true"}, "oidc", "v-2", False),
        ({}, "oidc", "v-3", False),
        ({}, "postgresql", None, True),  # the local account itself
    ],
)
async def test_provisioning_links_by_e_mail_only_when_the_address_is_proven(
    store: Any,
    org: str,
    attributes: dict[str, Any],
    provider_type: str,
    external_id: str | None,
    links: bool,
) -> None:
    user = await new_user(store, org, email="owner@example.com", is_verified=True)
    claim = ExternalIdentity(
        provider_type=provider_type,
        provider_id="idp",
        external_id=external_id or user.id,
        email="OWNER@example.com",
        attributes=attributes,
    )
    if links:
        found = await store.upsert_user_from_external_identity(claim, org)
        assert found.id == user.id and found.roles == ["org_member"]
        assert await count(store, "external_identities", user_id=user.id) == 1
    else:
        with pytest.raises(UserAlreadyExistsError, match="does not verify that address"):
            await store.upsert_user_from_external_identity(claim, org)
        assert await count(store, "external_identities", user_id=user.id) == 0
        assert await count(store, "users", organization_id=org) == 1


async def _claimed_by_an_unvouched_identity(store: Any, org: str, address: str) -> User:
    return await store.upsert_user_from_external_identity(identity(email=address), org)


async def _signed_up_unproved(store: Any, org: str, address: str) -> User:
    return await new_user(store, org, email=address)


@pytest.mark.parametrize("claim", [_claimed_by_an_unvouched_identity, _signed_up_unproved])
async def test_provisioning_never_links_the_owner_to_an_account_that_claimed_its_address(
    store: Any, org: str, claim: Any
) -> None:
    """Somebody makes an account under an address nobody proved; the address's owner comes
    later with an identity that vouches for it: refused, naming why and how to settle it, and
    the owner's identity is linked to nobody (never the first comer's account)."""
    claimed = await claim(store, org, "v@x.example")
    owner = identity(email="v@x.example", attributes=VOUCHED)
    with pytest.raises(UserAlreadyExistsError, match="never proved that address") as refused:
        await store.upsert_user_from_external_identity(owner, org)
    assert "is_verified=True" in str(refused.value)
    assert await count(store, "external_identities", external_id=owner.external_id) == 0
    assert await count(store, "users", organization_id=org) == 1
    assert (await store.get_user_by_id(claimed.id, org)).is_verified is False


@pytest.mark.parametrize(
    ("attributes", "verified"), [({"email_verified": True}, True), ({}, False)]
)
async def test_provisioning_creates_a_user_verified_only_when_vouched_for(
    store: Any, org: str, attributes: dict[str, Any], verified: bool
) -> None:
    new = identity(email="new@example.com", display_name="Nu", attributes=attributes)
    user = await store.upsert_user_from_external_identity(new, org)
    assert user.is_verified is verified
    assert user.roles == ["org_member"]
    [(stored,)] = await sql(store, "SELECT metadata_json FROM users WHERE id = :u", u=user.id)
    metadata = json.loads(stored)
    assert list(metadata) == ["created_via_jit", "first_login_at", "external_provider_type"]
    assert metadata["created_via_jit"] is True and metadata["external_provider_type"] == "oidc"
    assert datetime.fromisoformat(metadata["first_login_at"]).utcoffset() == timedelta(0)
    assert await count(store, "external_identities", user_id=user.id) == 1


async def test_provisioning_without_e_mail_creates_with_a_generated_username(
    store: Any, org: str
) -> None:
    user = await store.upsert_user_from_external_identity(identity(), org)
    assert re.fullmatch(r"user_[0-9a-f]{8}", user.username or "")


async def test_provisioning_refuses_an_invalid_address(store: Any, org: str) -> None:
    with pytest.raises(ValidationError, match="not a valid e-mail address"):
        await store.upsert_user_from_external_identity(identity("bad", email="not an address"), org)


async def test_provisioning_an_identity_linked_elsewhere_makes_its_user_here(
    store: Any, org: str, other_org: str
) -> None:
    """An identity is linked to one user per organisation: its user elsewhere keeps its link,
    and nothing of it crosses into this organisation."""
    elsewhere = await new_user(store, other_org, external_identity=identity("roamer"))
    here = await store.upsert_user_from_external_identity(identity("roamer"), org)
    assert here.id != elsewhere.id and here.organization_id == org
    assert (await store.get_user_by_external_identity(identity("roamer"), org)).id == here.id
    found = await store.get_user_by_external_identity(identity("roamer"), other_org)
    assert found.id == elsewhere.id


async def test_first_calls_for_one_identity_at_once_are_answered_as_one(
    store: Any, org: str
) -> None:
    # An address's owner and a new identity, each provisioned by several calls side by side:
    # the calls that lose the race to write the link read it, for the same user.
    owner = await new_user(store, org, email="twin@example.com", is_verified=True)
    vouched = identity(email="Twin@example.com", attributes={"email_verified": True})
    fresh = identity(email="new-twin@example.com", display_name="Nu")
    anonymous = identity()
    for claim, expected in ((vouched, owner.id), (fresh, None), (anonymous, None)):
        users = await asyncio.gather(
            *(store.upsert_user_from_external_identity(claim, org) for _ in range(8))
        )
        [user_id] = {user.id for user in users}
        assert expected in (None, user_id)
        [(links,)] = await sql(
            store,
            "SELECT count(*) FROM external_identities WHERE external_id = :e",
            e=claim.external_id,
        )
        assert (links, await count(store, "external_identities", user_id=user_id)) == (1, 1)


# Passwords


async def test_setting_a_password_acts_only_in_the_home_organisation(store: Any) -> None:
    home, joined, foreign = [await add_organization(store) for _ in range(3)]
    user = await new_user(store, home)
    await add_member(store, user.id, joined)
    assert await store.set_user_password(user.id, STRONG, home) is True
    assert await store.verify_user_password(user.id, STRONG, home) is True
    # A membership is no foothold: the organisation it joined sets no password of it.
    for elsewhere in (joined, foreign):
        with pytest.raises(UserNotFoundError, match=f"not found in organization {elsewhere}$"):
            await store.set_user_password(user.id, "Other1pass", elsewhere)
    assert await store.verify_user_password(user.id, STRONG, home) is True
    assert await count(store, "local_credentials", user_id=user.id) == 1


async def test_setting_a_password_keeps_the_policy_and_needs_auth_hosting(
    store: Any, org: str, make_native_provider: Any
) -> None:
    user = await new_user(store, org)
    with pytest.raises(InvalidCredentialsError, match="at least 8 characters"):
        await store.set_user_password(user.id, "Abc1234", org)
    assert await count(store, "local_credentials", user_id=user.id) == 0
    unhosted = make_native_provider(NativeUserStoreMixin, enable_auth_hosting=False)
    with counted_statements(unhosted) as statements:
        with pytest.raises(ConfigurationError, match="^Local authentication is not enabled$"):
            await unhosted.set_user_password(user.id, STRONG, org)
    assert statements == []  # refused before the user is looked up


async def test_verifying_passwords(store: Any, org: str, other_org: str) -> None:
    user = await store.create_user_with_password(UserCreateInput(), STRONG, org)
    bare = await new_user(store, org)
    assert await store.verify_user_password(user.id, STRONG, org) is True
    assert await store.verify_user_password(user.id, STRONG + "x", org) is False
    assert await store.verify_user_password(user.id, STRONG, other_org) is False
    await add_member(store, user.id, other_org)  # no password oracle for the joined one
    assert await store.verify_user_password(user.id, STRONG, other_org) is False
    assert await store.verify_user_password(bare.id, STRONG, org) is False
    assert await store.verify_user_password("nobody", STRONG, org) is False


async def test_a_bcrypt_credential_still_verifies(store: Any, org: str) -> None:
    user = await new_user(store, org)
    hashed = bcrypt.hashpw(STRONG.encode(), bcrypt.gensalt(rounds=4)).decode()
    await sql(
        store,
        "INSERT INTO local_credentials (user_id, hashed_secret, algo) VALUES (:u, :h, 'bcrypt')",
        u=user.id,
        h=hashed,
    )
    assert await store.verify_user_password(user.id, STRONG, org) is True


async def test_an_unreadable_stored_hash_verifies_nothing(
    store: Any, org: str, caplog: pytest.LogCaptureFixture
) -> None:
    user = await new_user(store, org)
    await sql(
        store,
        "INSERT INTO local_credentials (user_id, hashed_secret, algo) VALUES (:u, 'garbage', 'x')",
        u=user.id,
    )
    with caplog.at_level(logging.WARNING):
        assert await store.verify_user_password(user.id, STRONG, org) is False
    assert "unreadable" in caplog.text and STRONG not in caplog.text


async def test_verifying_without_auth_hosting_is_always_false(make_native_provider: Any) -> None:
    store = make_native_provider(NativeUserStoreMixin, enable_auth_hosting=False)
    with counted_statements(store) as statements:
        assert await store.verify_user_password("anyone", STRONG, "any") is False
    assert statements == []


@pytest.mark.parametrize("query", ["a\x00b", "\ud800"])
async def test_search_refuses_text_the_database_cannot_take(
    store: Any, org: str, query: str
) -> None:
    with pytest.raises(ValidationError, match="^The search query "):
        await store.search_users(query, org)


@settings(
    derandomize=True,
    max_examples=40,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(text=st.text(max_size=40))
async def test_any_search_text_finds_exactly_what_contains_it(
    store: Any, org: str, text: str
) -> None:
    storable = "\x00" not in text and text.encode("utf-8", "surrogatepass") == text.encode(
        "utf-8", "ignore"
    )
    if not storable:
        with pytest.raises(ValidationError):
            await store.search_users(text, org)
        return
    found = await store.search_users(text, org, limit=1000)
    for user in found:
        assert any(
            text.lower() in (value or "").lower()
            for value in (
                user.email,
                user.username,
                user.display_name,
                user.first_name,
                user.last_name,
            )
        )
    if text and await store.get_user_by_username(text, org) is None:
        await new_user(store, org, username=text)
    if text:
        assert text in {user.username for user in await store.search_users(text, org, limit=1000)}
