"""Native organisations on a real server: creation and slugs, update, deletion, look-ups,
listing, members and membership changes."""

from __future__ import annotations

import asyncio
import logging
import uuid
from datetime import datetime
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sqlalchemy.exc import IntegrityError

from kavex.core.exceptions import (
    OrganizationAlreadyExistsError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.protocols.organization import OrganizationProvider
from kavex.core.types.inputs import (
    OrganizationCreateInput,
    OrganizationUpdateInput,
    UserCreateInput,
)
from kavex.core.types.user import User
from kavex.providers.native.mixins import organization as organization_module
from kavex.providers.native.mixins.organization import (
    NativeOrganizationMixin,
    PostgreSQLOrganizationMixin,
    _slug_for,
)
from kavex.providers.native.mixins.user_store import NativeUserStoreMixin
from tests.support.contracts import assert_satisfies
from tests.support.native_store import add_member, sql

LOGGER = organization_module.__name__


@pytest.fixture
async def orgs(make_native_provider: Any) -> Any:
    # The organisation capability first, so that its own get_organization answers.
    provider = make_native_provider(NativeOrganizationMixin, NativeUserStoreMixin)
    await provider.initialize()
    return provider


def unique(stem: str = "org") -> str:
    return f"{stem}-{uuid.uuid4().hex[:10]}"


async def new_org(orgs: Any, **fields: Any) -> Any:
    fields.setdefault("name", unique("Org"))
    return await orgs.create_organization(OrganizationCreateInput(**fields))


async def new_user(orgs: Any, organization_id: str) -> User:
    user: User = await orgs.create_user(UserCreateInput(), organization_id)
    return user


def test_the_contract_and_the_second_name(make_native_provider: Any) -> None:
    assert_satisfies(make_native_provider(NativeOrganizationMixin), OrganizationProvider)
    assert PostgreSQLOrganizationMixin is NativeOrganizationMixin


# Slugs


@pytest.mark.parametrize(
    ("slug", "name", "expected"),
    [
        (None, "Acme Corp", "acme-corp"),
        (None, "Acme  Corp", "acme--corp"),
        (None, " Acme ", "-acme-"),
        (None, "   ", "---"),
        (None, "-", "-"),
        (None, "Acme_Corp!", "acmecorp"),
        (None, "Acme\tCorp", "acmecorp"),
        (None, "Acme\u00a0Corp\u2014", "acmecorp"),
        (None, "Café Zürich", "café-zürich"),
        (None, "ΟΔΥΣΣΕΥΣ", "οδυσσευς"),
        (None, "Team ½", "team-½"),
        (None, "İstanbul", "istanbul"),
        ("My Org", "Ignored", "myorg"),
        ("--Acme--", "Ignored", "acme"),
        ("ACME-2024", "Ignored", "acme-2024"),
        ("acme-", "Ignored", "acme"),
        (" -acme- ", "Ignored", "-acme-"),
        ("!!!", "Acme Corp", "acme-corp"),
        ("-_-", "Acme Corp", "acme-corp"),
        ("", "Acme Corp", "acme-corp"),
    ],
)
def test_slugs(slug: str | None, name: str, expected: str) -> None:
    assert _slug_for(slug, name) == expected


@pytest.mark.parametrize(
    ("slug", "name", "message"),
    [
        (None, "!!!", "Cannot generate a valid slug from the organization name"),
        ("s" * 101, "x", "at most 100 characters"),
        (7, "x", "slug must be text"),
    ],
)
def test_unusable_slugs(slug: Any, name: str, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        _slug_for(slug, name)


@settings(derandomize=True, max_examples=200, deadline=None)
@given(slug=st.one_of(st.none(), st.text(max_size=120)), name=st.text(min_size=1, max_size=120))
def test_any_slug_or_name_gives_a_clean_slug_or_a_value_error(slug: str | None, name: str) -> None:
    try:
        made = _slug_for(slug, name)
    except ValueError:
        return
    assert made and len(made) <= 100
    assert all(character == "-" or character.isalnum() for character in made)
    assert made == made.lower()


# Creation


async def test_creation_stores_what_it_returns(orgs: Any, caplog: pytest.LogCaptureFixture) -> None:
    name = unique("Acme Corp")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        created = await orgs.create_organization(OrganizationCreateInput(name=name))
    assert created.slug == name.lower().replace(" ", "-")
    assert (created.is_active, created.settings, created.metadata, created.updated_at) == (
        True,
        {},
        {},
        None,
    )
    assert created.created_at is not None and created.created_at.tzinfo is not None
    assert uuid.UUID(created.id).version == 4
    assert caplog.messages == [f"Created organization {created.id} with slug {created.slug}"]
    assert await sql(
        orgs, "SELECT settings_json, metadata_json FROM organizations WHERE id = :i", i=created.id
    ) == [(None, None)]


async def test_a_mapping_keeps_its_id_and_an_empty_one_gets_a_new_one(orgs: Any) -> None:
    chosen = str(uuid.uuid4())
    kept = await orgs.create_organization({"id": chosen, "name": unique("N")})
    assert kept.id == chosen and kept.is_active is True
    fresh = await orgs.create_organization({"id": "", "name": unique("N"), "is_active": None})
    assert fresh.id != "" and fresh.is_active is True
    with pytest.raises(OrganizationAlreadyExistsError, match="^Organization already exists$"):
        await orgs.create_organization({"id": chosen, "name": unique("Other")})


@pytest.mark.parametrize(
    ("data", "message"),
    [
        ({"name": ""}, "Organization name is required"),
        ({"name": None}, "Organization name is required"),
        ({"name": "x" * 256}, "at most 255 characters"),
        ({"name": "!!!"}, "Cannot generate a valid slug"),
        ({"name": "ok", "id": 5}, "id must be text"),
    ],
)
async def test_creation_refuses_bad_input_before_the_database(
    orgs: Any, data: dict[str, Any], message: str
) -> None:
    with pytest.raises(ValueError, match=message):
        await orgs.create_organization(data)


async def test_a_taken_slug_is_refused(orgs: Any) -> None:
    first = await new_org(orgs)
    with pytest.raises(
        OrganizationAlreadyExistsError, match=f"^Organization with slug '{first.slug}' already"
    ) as caught:
        await orgs.create_organization({"name": first.name.upper()})
    assert isinstance(caught.value.__cause__, IntegrityError)
    assert (await orgs.get_organization(first.id)).name == first.name


async def test_a_missing_owner_is_not_found(orgs: Any) -> None:
    with pytest.raises(UserNotFoundError, match="^Owner user ghost not found$"):
        await orgs.create_organization({"name": unique("Owned"), "owner_id": "ghost"})
    holder = await new_org(orgs)
    with pytest.raises(UserNotFoundError, match="^Owner user ghost not found$"):
        await orgs.update_organization(holder.id, {"owner_id": "ghost"})


# Update and deletion


async def test_an_update_changes_what_is_given(orgs: Any, caplog: pytest.LogCaptureFixture) -> None:
    created = await new_org(orgs, description="first", settings={"a": 1})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        same = await orgs.update_organization(created.id, OrganizationUpdateInput())
    assert caplog.messages == [f"Updated organization {created.id}"]
    assert (same.description, same.settings) == ("first", {"a": 1})
    assert same.updated_at is not None

    kept = await orgs.update_organization(created.id, OrganizationUpdateInput(description=None))
    assert kept.description == "first"
    cleared = await orgs.update_organization(
        created.id, {"description": None, "settings": {}, "metadata": None, "id": "x"}
    )
    assert (cleared.id, cleared.description, cleared.settings) == (created.id, None, {"a": 1})
    renamed = await orgs.update_organization(created.id, {"name": "", "is_active": False})
    assert (renamed.name, renamed.is_active) == ("", False)


async def test_an_update_normalises_the_slug_like_creation(orgs: Any) -> None:
    created = await new_org(orgs)
    wanted = unique("New Slug")
    updated = await orgs.update_organization(created.id, {"slug": f"--{wanted.upper()}--"})
    assert updated.slug == wanted.lower().replace(" ", "")
    assert (await orgs.update_organization(created.id, {"slug": updated.slug})).slug == updated.slug
    for unusable in ("!!!", None):
        with pytest.raises(ValueError, match="holds no letter, digit or hyphen"):
            await orgs.update_organization(created.id, {"slug": unusable})


async def test_an_update_to_a_taken_slug_is_refused(orgs: Any) -> None:
    first, second = await new_org(orgs), await new_org(orgs)
    with pytest.raises(
        OrganizationAlreadyExistsError, match=f"^Organization with slug '{first.slug}' already"
    ):
        await orgs.update_organization(second.id, {"slug": first.slug.upper()})
    assert (await orgs.get_organization(second.id)).slug == second.slug


async def test_missing_organisations(orgs: Any) -> None:
    for call in (
        orgs.update_organization("nowhere", {"name": "x"}),
        orgs.delete_organization("nowhere"),
    ):
        with pytest.raises(OrganizationNotFoundError, match="^Organization nowhere not found$"):
            await call


async def test_deletion_takes_the_memberships_along(orgs: Any) -> None:
    home, club = await new_org(orgs), await new_org(orgs)
    member = await new_user(orgs, home.id)
    await add_member(orgs, member.id, club.id)
    assert await orgs.delete_organization(club.id) is True
    assert await orgs.get_organization(club.id) is None
    assert await sql(
        orgs, "SELECT count(*) FROM user_organizations WHERE organization_id = :o", o=club.id
    ) == [(0,)]


async def test_an_organisation_that_is_still_a_home_is_kept(orgs: Any) -> None:
    home, club = await new_org(orgs), await new_org(orgs)
    resident = await new_user(orgs, home.id)
    await add_member(orgs, resident.id, club.id)
    await add_member(orgs, (await new_user(orgs, club.id)).id, home.id)
    with pytest.raises(ValidationError, match="still the home of users"):
        await orgs.delete_organization(home.id)
    assert await orgs.get_organization(home.id) is not None
    assert await sql(
        orgs, "SELECT count(*) FROM user_organizations WHERE organization_id = :o", o=home.id
    ) == [(1,)]


# Look-ups and listings


async def test_look_ups(orgs: Any) -> None:
    created = await new_org(orgs, metadata={"tier": "gold"})
    assert (await orgs.get_organization(created.id)).metadata == {"tier": "gold"}
    assert await orgs.get_organization("nowhere") is None
    assert (await orgs.get_organization_by_slug(created.slug)).id == created.id
    for near in (created.slug.upper(), " " + created.slug):
        assert await orgs.get_organization_by_slug(near) is None


async def test_organisations_are_listed_newest_first_in_stable_pages(orgs: Any) -> None:
    made = [await new_org(orgs, is_active=index != 1) for index in range(3)]
    ids = {o.id for o in made}
    # Far in the future, so these come first; two share a creation time.
    stamps = [datetime(2090, 1, 1), datetime(2090, 1, 2), datetime(2090, 1, 2)]
    for org, stamp in zip(made, stamps, strict=True):
        await sql(orgs, "UPDATE organizations SET created_at = :t WHERE id = :i", t=stamp, i=org.id)
    pages = [await orgs.list_organizations(offset, 1) for offset in range(3)]
    listed = [page[0].id for page in pages]
    tied = sorted((made[1].id, made[2].id), reverse=True)
    assert listed == [*tied, made[0].id]
    assert set(listed) == ids
    with pytest.raises(ValidationError):
        await orgs.list_organizations(0, -1)


async def test_members_come_in_one_ordered_listing(orgs: Any) -> None:
    home, elsewhere = await new_org(orgs), await new_org(orgs)
    residents = [await new_user(orgs, home.id) for _ in range(3)]
    guests = [await new_user(orgs, elsewhere.id) for _ in range(2)]
    for user in guests:
        await add_member(orgs, user.id, home.id)
    await add_member(orgs, residents[0].id, home.id)  # at home and a member: listed once
    await add_member(orgs, residents[1].id, elsewhere.id)  # brings nobody into home's list

    pages = [await orgs.get_organization_members(home.id, offset, 2) for offset in (0, 2, 4)]
    assert [len(page) for page in pages] == [2, 2, 1]
    listed = [user.id for page in pages for user in page]
    assert listed == [u.id for u in residents] + [u.id for u in guests]
    assert all(
        u.roles == [] and u.metadata["provider_type"] == "postgresql" for p in pages for u in p
    )
    assert await orgs.get_organization_members("nowhere") == []
    assert len(await orgs.get_organization_members(elsewhere.id)) == 3


# Membership changes


async def test_adding_members(orgs: Any, caplog: pytest.LogCaptureFixture) -> None:
    home, club = await new_org(orgs), await new_org(orgs)
    user = await new_user(orgs, home.id)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert await orgs.add_user_to_organization(user.id, club.id) is True
        assert await orgs.add_user_to_organization(user.id, club.id) is False
        assert await orgs.add_user_to_organization(user.id, club.id, "") is False
        assert await orgs.add_user_to_organization(user.id, club.id, "admin") is True
        assert await orgs.add_user_to_organization(user.id, home.id, "editor") is True
    assert caplog.messages == [
        f"Added user {user.id} to organization {club.id}",
        f"Added user {user.id} to organization {home.id} with role editor",
    ]
    roles = await sql(
        orgs,
        "SELECT organization_id, role FROM user_organizations WHERE user_id = :u ORDER BY role",
        u=user.id,
    )
    assert sorted(roles) == sorted([(club.id, "admin"), (home.id, "editor")])


async def test_adding_to_what_does_not_exist(orgs: Any) -> None:
    home = await new_org(orgs)
    with pytest.raises(OrganizationNotFoundError, match="^Organization nowhere not found$"):
        await orgs.add_user_to_organization("nobody", "nowhere")
    with pytest.raises(UserNotFoundError, match="^User nobody not found$"):
        await orgs.add_user_to_organization("nobody", home.id)
    with pytest.raises(ValueError, match="at most 100 characters"):
        await orgs.add_user_to_organization("nobody", home.id, "r" * 101)


async def test_of_two_additions_of_one_member_one_joins(orgs: Any) -> None:
    home, club = await new_org(orgs), await new_org(orgs)
    user = await new_user(orgs, home.id)
    results = await asyncio.gather(
        *(orgs.add_user_to_organization(user.id, club.id) for _ in range(2))
    )
    assert sorted(results) == [False, True]
    assert await sql(
        orgs, "SELECT count(*) FROM user_organizations WHERE user_id = :u", u=user.id
    ) == [(1,)]


async def test_removing_members(orgs: Any, caplog: pytest.LogCaptureFixture) -> None:
    home, club = await new_org(orgs), await new_org(orgs)
    user = await new_user(orgs, home.id)
    await orgs.add_user_to_organization(user.id, club.id)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert await orgs.remove_user_from_organization(user.id, club.id) is True
        assert await orgs.remove_user_from_organization(user.id, club.id) is False
        assert await orgs.remove_user_from_organization("nobody", "nowhere") is False
    assert caplog.messages == [f"Removed user {user.id} from organization {club.id}"]


async def test_setting_a_members_role(orgs: Any, caplog: pytest.LogCaptureFixture) -> None:
    home, club = await new_org(orgs), await new_org(orgs)
    user = await new_user(orgs, home.id)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert await orgs.set_user_organization_role(user.id, club.id, "editor") is True
        [(joined,)] = await sql(
            orgs, "SELECT joined_at FROM user_organizations WHERE user_id = :u", u=user.id
        )
        assert await orgs.set_user_organization_role(user.id, club.id, "viewer") is True
        assert await orgs.set_user_organization_role(user.id, club.id, "") is True
    assert caplog.messages == [
        f"Added user {user.id} to organization {club.id} with role editor",
        f"Updated role for user {user.id} in org {club.id} to viewer",
        f"Updated role for user {user.id} in org {club.id} to ",
    ]
    assert await sql(
        orgs, "SELECT role, joined_at FROM user_organizations WHERE user_id = :u", u=user.id
    ) == [("", joined)]
    with pytest.raises(OrganizationNotFoundError):
        await orgs.set_user_organization_role(user.id, "nowhere", "editor")
