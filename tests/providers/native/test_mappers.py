"""Row mappers: round trips through real rows on a database whose time zone is not UTC."""

from __future__ import annotations

import json
import logging
from collections.abc import AsyncIterator
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import given
from hypothesis import strategies as st
from sqlalchemy import select, text
from sqlalchemy.ext.asyncio import AsyncSession

from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput, UserUpdateInput
from kavex.providers.native.mappers import (
    PROVIDER_TYPE,
    from_db_timestamp,
    map_external_identity_model_to_external_identity,
    map_external_identity_to_model_dict,
    map_org_data_to_model_dict,
    map_organization_model_to_organization,
    map_user_data_to_model_dict,
    map_user_model_to_user,
    to_db_timestamp,
)
from kavex.providers.native.models import ExternalIdentityModel, OrganizationModel, UserModel
from tests.conftest import TestDatabase
from tests.support.hostile import json_values
from tests.support.native_migrations import connect
from tests.support.native_models import create_model_tables, rolled_back_session

LOGGER = "kavex.providers.native.mappers"
TOKYO = timezone(timedelta(hours=9))
UTC = timezone.utc


@pytest.fixture(scope="module", autouse=True)
def tables(database: TestDatabase) -> None:
    with connect(database.sync_url) as conn, conn.cursor() as cur:
        cur.execute(f"ALTER DATABASE \"{database.name}\" SET timezone TO 'America/New_York'")
    create_model_tables(database.sync_url)


@pytest.fixture
async def session(engine) -> AsyncIterator[AsyncSession]:
    async with rolled_back_session(engine) as s:
        yield s


async def reload(session: AsyncSession, model, **where):
    session.expunge_all()
    return (await session.execute(select(model).filter_by(**where))).scalar_one()


async def test_user_and_identity_round_trip(session: AsyncSession) -> None:
    assert (await session.execute(text("SHOW timezone"))).scalar() == "America/New_York"
    org = OrganizationModel(**map_org_data_to_model_dict({"name": "Acme", "slug": "acme"}))
    session.add(org)
    await session.flush()

    identity = ExternalIdentity(
        provider_type="keycloak",
        provider_id="kc-main",
        external_id="ext-1",
        email="ann@x.io",
        username="ann",
        display_name="Ann",
        first_name="Ann",
        groups=["staff"],
        attributes={"dept": "ops", "städte": ["Köln"]},
    )
    data = UserCreateInput(
        email="ann@x.io",
        username="ann",
        display_name="Ann",
        organization_id=org.id,
        roles=["org_member"],
        metadata={"team": "blue", "provider_type": "keycloak"},
        external_identity=identity,
    )
    login = datetime(2031, 5, 6, 7, 8, 9, tzinfo=TOKYO)
    row = UserModel(**map_user_data_to_model_dict(data), last_login_at=to_db_timestamp(login))
    session.add(row)
    await session.flush()
    columns = map_external_identity_to_model_dict(identity, row.id, row.organization_id)
    session.add(ExternalIdentityModel(**columns))
    await session.flush()

    stored = await reload(session, UserModel, id=row.id)
    link = await reload(session, ExternalIdentityModel, user_id=row.id)
    user = map_user_model_to_user(stored, include_external_identity=link)

    assert (user.id, user.email, user.username, user.display_name, user.organization_id) == (
        row.id,
        "ann@x.io",
        "ann",
        "Ann",
        org.id,
    )
    assert (user.is_active, user.is_verified, user.roles, user.permissions) == (True, False, [], [])
    assert user.metadata == {
        "team": "blue",
        "provider_type": PROVIDER_TYPE,
        "external_id": "ext-1",
        "external_provider_type": "keycloak",
        "external_provider_id": "kc-main",
    }
    assert list(user.metadata)[:2] == ["team", "provider_type"]  # stored keys keep their place
    assert user.last_login_at == login and user.last_login_at.tzinfo == UTC
    assert user.created_at is not None and user.created_at.tzinfo == UTC
    assert user.updated_at is None

    back = map_external_identity_model_to_external_identity(link)
    assert back.model_dump(exclude={"authenticated_at"}) == identity.model_dump(
        exclude={"authenticated_at", "first_name", "groups"}
    ) | {"first_name": None, "groups": []}
    assert back.authenticated_at == from_db_timestamp(link.linked_at)

    used = datetime(2032, 1, 1, 12, tzinfo=UTC)
    link.last_used_at = to_db_timestamp(used)
    assert map_external_identity_model_to_external_identity(link).authenticated_at == used


async def test_organization_round_trip(session: AsyncSession) -> None:
    data = OrganizationCreateInput(
        name="Acme", slug="acme", settings={"sso": True}, metadata={"tier": "gold"}
    ).to_dict()
    row = OrganizationModel(**map_org_data_to_model_dict(data))
    session.add(row)
    await session.flush()
    org = map_organization_model_to_organization(
        await reload(session, OrganizationModel, id=row.id)
    )
    assert (org.id, org.name, org.slug, org.is_active, org.owner_id) == (
        row.id,
        "Acme",
        "acme",
        True,
        None,
    )
    assert (org.settings, org.metadata) == ({"sso": True}, {"tier": "gold"})
    assert org.created_at is not None and org.created_at.tzinfo == UTC


def user_row(metadata_json: str | None) -> UserModel:
    return UserModel(
        id="u1",
        username="ann",
        organization_id="o1",
        is_active=True,
        is_verified=False,
        metadata_json=metadata_json,
    )


@pytest.mark.parametrize(
    ("stored", "metadata", "warns"),
    [
        (None, {}, False),
        ("", {}, False),
        ("{}", {}, False),
        ("{not json", {}, False),
        ('{"a": ' + "[" * 100_000 + "]" * 100_000 + "}", {}, False),
        ('{"provider_type": "keycloak", "a": 1}', {"a": 1}, False),
        ("[1, 2]", {}, True),
        ('"text"', {}, True),
        ("null", {}, True),
    ],
)
def test_user_metadata_reading(caplog, stored, metadata, warns) -> None:
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        user = map_user_model_to_user(user_row(stored))
    assert user.metadata == metadata | {"provider_type": "postgresql"}
    assert user.roles == [] and user.permissions == []
    assert [r.getMessage() for r in caplog.records] == (
        ["Corrupted metadata_json for user u1, falling back to empty dict"] if warns else []
    )


@given(
    stored=st.builds(json.dumps, json_values)
    | st.text(max_size=20)
    | st.integers(1, 50_000).map(lambda depth: "[" * depth + "]" * depth)
)
def test_any_stored_metadata_reads_as_a_mapping(stored: str) -> None:
    metadata = map_user_model_to_user(user_row(stored)).metadata
    assert isinstance(metadata, dict) and metadata["provider_type"] == "postgresql"


def test_stored_external_id_yields_to_the_identity_row() -> None:
    row = user_row('{"external_id": "old"}')
    assert map_user_model_to_user(row).metadata["external_id"] == "old"
    link = ExternalIdentityModel(provider_type="stackauth", provider_id="sa", external_id="new")
    assert (
        map_user_model_to_user(row, include_external_identity=link).metadata["external_id"] == "new"
    )


def test_organization_reader_warns_once_per_corrupt_column(caplog) -> None:
    row = OrganizationModel(
        id="o1",
        name="Acme",
        slug="acme",
        is_active=True,
        settings_json="{oops",
        metadata_json='{"k": "v"}',
    )
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        org = map_organization_model_to_organization(row)
    assert (org.settings, org.metadata) == ({}, {"k": "v"})
    (record,) = caplog.records
    assert record.msg == "Corrupted settings_json for organization %s, falling back to empty dict"
    assert record.args == ("o1",)

    caplog.clear()
    row.settings_json, row.metadata_json = None, "[1]"
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert map_organization_model_to_organization(row).metadata == {}
    assert caplog.messages == [
        "Corrupted metadata_json for organization o1, falling back to empty dict"
    ]


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (
            UserCreateInput(email="ann@x.io"),
            [("email", "ann@x.io"), ("is_active", True), ("is_verified", False)],
        ),
        (UserUpdateInput(metadata={}), []),
        (
            UserUpdateInput(display_name="A", is_active=False),
            [("display_name", "A"), ("is_active", False)],
        ),
        ({"display_name": None, "roles": ["x"], "id": "u9"}, [("display_name", None)]),
        (
            {"username": "u", "metadata": {"b": 1, "a": "é😀"}},
            [("username", "u"), ("metadata_json", '{"b": 1, "a": "\\u00e9\\ud83d\\ude00"}')],
        ),
    ],
)
def test_user_data_to_columns(data, expected) -> None:
    assert list(map_user_data_to_model_dict(data).items()) == expected


def test_org_data_and_identity_to_columns() -> None:
    assert map_org_data_to_model_dict(
        {
            "id": "x",
            "created_at": 1,
            "name": "N",
            "settings": {},
            "metadata": {"k": 1},
            "owner_id": None,
        }
    ) == {"name": "N", "owner_id": None, "metadata_json": '{"k": 1}'}
    columns = map_external_identity_to_model_dict(
        ExternalIdentity(provider_type="p", provider_id="i", external_id="e"), "u1"
    )
    assert list(columns) == [
        "user_id",
        "provider_type",
        "provider_id",
        "external_id",
        "email",
        "username",
        "display_name",
        "attributes_json",
    ]
    assert columns["attributes_json"] is None
    with pytest.raises(TypeError):
        map_org_data_to_model_dict({"metadata": {"when": datetime.now(UTC)}})


@pytest.mark.parametrize(
    ("value", "stored"),
    [
        (None, None),
        (datetime(2030, 1, 1, 9, tzinfo=TOKYO), datetime(2030, 1, 1, 0)),
        (datetime(2030, 1, 1, 0), datetime(2030, 1, 1, 0)),  # naive is taken as UTC
    ],
)
def test_timestamp_conversion(value, stored) -> None:
    assert to_db_timestamp(value) == stored
    if stored is not None:
        assert from_db_timestamp(stored) == stored.replace(tzinfo=UTC)
