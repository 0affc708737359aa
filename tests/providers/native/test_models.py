"""The native models on tables created from their own metadata, through asyncpg."""

from __future__ import annotations

import re
from collections.abc import AsyncIterator
from datetime import datetime

import pytest
from sqlalchemy import func, select, text
from sqlalchemy.exc import DataError, IntegrityError, SAWarning
from sqlalchemy.ext.asyncio import AsyncSession

from kavex.providers.native.models import (
    AgentModel,
    ApiKeyModel,
    AuditEventModel,
    Base,
    ExternalIdentityModel,
    LocalCredentialModel,
    OrganizationModel,
    PermissionModel,
    RoleModel,
    SessionModel,
    SSOPartnerModel,
    ThirdPartyIntegrationModel,
    UserModel,
    UserOrganizationModel,
    UserRoleModel,
    generate_uuid,
)
from tests.conftest import TestDatabase
from tests.support.native_models import create_model_tables, rolled_back_session

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


@pytest.fixture(scope="module", autouse=True)
def tables(database: TestDatabase) -> None:
    create_model_tables(database.sync_url)


@pytest.fixture
async def session(engine) -> AsyncIterator[AsyncSession]:
    async with rolled_back_session(engine) as s:
        yield s


async def org(session: AsyncSession, slug: str = "acme") -> OrganizationModel:
    row = OrganizationModel(name=slug.title(), slug=slug)
    session.add(row)
    await session.flush()
    return row


async def user(session: AsyncSession, org_id: str, username: str = "ann", **kw) -> UserModel:
    row = UserModel(username=username, organization_id=org_id, **kw)
    session.add(row)
    await session.flush()
    return row


async def count(session: AsyncSession, model: type[Base]) -> int:
    return (await session.execute(select(func.count()).select_from(model))).scalar_one()


async def refused(session: AsyncSession, row: Base, error: type[Exception] = IntegrityError) -> str:
    """Flush ``row`` inside a savepoint, expect the database to refuse it, return its message."""
    with pytest.raises(error) as info:
        async with session.begin_nested():
            session.add(row)
            await session.flush()
    return str(info.value.orig)


def test_generate_uuid_gives_fresh_version_4_texts() -> None:
    values = {generate_uuid() for _ in range(50)}
    assert len(values) == 50 and all(UUID4.fullmatch(v) for v in values)


def test_shared_metadata_holds_the_sixteen_tables_without_schema() -> None:
    assert list(Base.metadata.tables) == [
        "users",
        "external_identities",
        "local_credentials",
        "sessions",
        "organizations",
        "user_organizations",
        "roles",
        "permissions",
        "user_roles",
        "role_permissions",
        "user_permissions",
        "api_keys",
        "third_party_integrations",
        "agents",
        "sso_partners",
        "audit_events",
    ]
    assert {t.schema for t in Base.metadata.tables.values()} == {None}


async def test_user_defaults_and_update_stamp(session: AsyncSession) -> None:
    o = await org(session)
    u = await user(session, o.id)
    await session.refresh(u)
    assert UUID4.fullmatch(u.id)
    assert (u.is_active, u.is_verified, u.updated_at, u.last_login_at, u.email) == (
        True,
        False,
        None,
        None,
        None,
    )
    assert isinstance(u.created_at, datetime)
    u.display_name = "Ann"
    await session.flush()
    await session.refresh(u)
    assert u.updated_at is not None

    o.name = "Renamed"  # organisations have no on-update stamp
    await session.flush()
    await session.refresh(o)
    assert (o.is_active, o.updated_at, o.description, o.owner_id) == (True, None, None, None)


async def test_user_names_and_emails_are_unique_per_organization(session: AsyncSession) -> None:
    a, b = await org(session, "a"), await org(session, "b")
    await user(session, a.id, "ann", email="ann@x.io")
    await user(session, b.id, "ann", email="ann@x.io")
    await user(session, a.id, "bob")
    await user(session, a.id, "cy")  # two users of one organisation without e-mail
    assert "uq_users_username_org" in await refused(
        session, UserModel(username="ann", organization_id=a.id)
    )
    for taken in ("ann@x.io", "ANN@x.IO"):  # one address in any ASCII letter case
        assert "uq_users_org_folded_email" in await refused(
            session, UserModel(username="dee", email=taken, organization_id=b.id)
        )


async def test_deleting_a_user_takes_identities_credentials_sessions(session: AsyncSession) -> None:
    o = await org(session)
    u = await user(
        session,
        o.id,
        external_identities=[
            ExternalIdentityModel(provider_type="keycloak", provider_id="kc", external_id=x)
            for x in ("1", "2")
        ],
    )
    session.add(LocalCredentialModel(user_id=u.id, hashed_secret="$argon2id$..."))
    session.add(SessionModel(user_id=u.id, expires_at=datetime(2030, 1, 1)))
    await session.flush()

    u.external_identities.pop(0)  # delete-orphan: exactly that row goes
    await session.flush()
    assert await count(session, ExternalIdentityModel) == 1
    cred = (await session.execute(select(LocalCredentialModel))).scalar_one()
    assert cred.algo == "argon2id"
    sess = (await session.execute(select(SessionModel))).scalar_one()
    assert UUID4.fullmatch(sess.id) and sess.is_revoked is False

    await session.delete(u)
    await session.flush()
    for model in (ExternalIdentityModel, LocalCredentialModel, SessionModel):
        assert await count(session, model) == 0


async def test_organization_with_home_users_cannot_be_deleted(session: AsyncSession) -> None:
    o = await org(session)
    await user(session, o.id)
    with pytest.raises(IntegrityError):
        async with session.begin_nested():
            await session.execute(text("DELETE FROM organizations"))
    assert await count(session, OrganizationModel) == 1


async def test_credential_update_refreshes_its_stamp(session: AsyncSession) -> None:
    o = await org(session)
    u = await user(session, o.id)
    cred = LocalCredentialModel(user_id=u.id, hashed_secret="$2b$...", algo="bcrypt")
    session.add(cred)
    await session.flush()
    cred.updated_at = datetime(2000, 1, 1)
    await session.flush()
    cred.hashed_secret = "$argon2id$..."
    await session.flush()
    await session.refresh(cred)
    assert cred.updated_at > datetime(2001, 1, 1)


async def test_assignment_pairs_and_role_names_are_unique(session: AsyncSession) -> None:
    o = await org(session)
    u = await user(session, o.id)
    role = RoleModel(name="org_admin")
    session.add_all([role, PermissionModel(name="org_admin")])  # a role and a permission may share
    await session.flush()
    session.add_all(
        [
            UserRoleModel(user_id=u.id, role_id=role.id),
            UserOrganizationModel(user_id=u.id, organization_id=o.id),
        ]
    )
    await session.flush()
    await refused(session, RoleModel(name="org_admin"))
    session.expunge_all()
    await refused(session, UserRoleModel(user_id=u.id, role_id=role.id))
    await session.execute(text("DELETE FROM roles"))
    assert await count(session, UserRoleModel) == 0


async def test_api_key_defaults_and_parent(session: AsyncSession) -> None:
    parent = ApiKeyModel(name="p", key_hash="h1", key_preview="kx_abcde")
    session.add(parent)
    await session.flush()
    child = ApiKeyModel(name="c", key_hash="h2", key_preview="kx_abcde", parent_key_id=parent.id)
    session.add(child)
    await session.flush()
    await session.refresh(parent)
    assert (parent.tier, parent.is_active, parent.storage_mode, parent.binding_mode) == (
        "service",
        True,
        "hashed",
        "bearer",
    )
    await session.execute(
        text(
            "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active)"
            " VALUES ('raw', 'r', 'h3', 'p', 'personal', true)"
        )
    )
    modes = await session.execute(
        text("SELECT storage_mode, binding_mode FROM api_keys WHERE id = 'raw'")
    )
    assert modes.one() == ("hashed", "bearer")
    assert "key_hash" in await refused(
        session, ApiKeyModel(name="d", key_hash="h1", key_preview="p")
    )

    await session.execute(text("DELETE FROM api_keys WHERE name = 'p'"))
    await session.refresh(child)
    assert child.parent_key_id is None
    assert await session.run_sync(lambda _: child.parent_key) is None


async def test_integration_and_agent_defaults(session: AsyncSession) -> None:
    o = await org(session)
    u = await user(session, o.id)
    integration = ThirdPartyIntegrationModel(
        organization_id=o.id,
        user_id=u.id,
        connector="github",
        user_identifier="ann",
        encrypted_auth_string="gAAAA...",
    )
    agent = AgentModel(
        id="agent:acme:bot",
        name="bot",
        agent_type="worker",
        owner_user_id=u.id,
        operator_org_id=o.id,
    )
    session.add_all([integration, agent])
    await session.flush()
    assert UUID4.fullmatch(integration.id)
    assert (integration.is_selected, integration.is_active) == (False, True)
    assert (agent.status, agent.max_delegation_depth) == ("active", 3)
    assert "uq_agent_name_org" in await refused(
        session,
        AgentModel(
            id="a2", name="bot", agent_type="tool", owner_user_id=u.id, operator_org_id=o.id
        ),
    )
    session.expunge_all()
    with pytest.warns(SAWarning, match="no Python-side or server-side default"):
        await refused(
            session,
            AgentModel(name="x", agent_type="tool", owner_user_id=u.id, operator_org_id=o.id),
        )

    # An organisation without home users that still operates an agent cannot go.
    other = await org(session, "other")
    session.add(
        AgentModel(
            id="a3", name="bot", agent_type="tool", owner_user_id=u.id, operator_org_id=other.id
        )
    )
    await session.flush()
    with pytest.raises(IntegrityError):
        async with session.begin_nested():
            await session.execute(text("DELETE FROM organizations WHERE slug = 'other'"))


async def test_sso_partner_and_audit_event_defaults(session: AsyncSession) -> None:
    partners = [
        SSOPartnerModel(partner_name="p", consumer_key=f"ck{i}", consumer_secret_hash="h")
        for i in range(2)
    ]
    event = AuditEventModel(event_type="login_success", severity="info")
    session.add_all([*partners, event])
    await session.flush()  # two partners of one name without organisation: no clash
    p = partners[0]
    await session.refresh(p)
    await session.refresh(event)
    assert (p.org_id, p.sso_mode, p.user_provisioning, p.is_active) == (
        None,
        "idp_initiated",
        "jit",
        True,
    )
    assert event.timestamp is not None and event.created_at is not None and event.user_id is None
    session.add(
        SSOPartnerModel(org_id="o1", partner_name="p", consumer_key="ck2", consumer_secret_hash="h")
    )
    await session.flush()
    assert "uq_sso_partner_name_org" in await refused(
        session,
        SSOPartnerModel(
            org_id="o1", partner_name="p", consumer_key="ck3", consumer_secret_hash="h"
        ),
    )
    session.expunge_all()
    await refused(session, AuditEventModel(event_type="login_success"))


@pytest.mark.parametrize(
    ("make", "fits"),
    [
        (lambda n: OrganizationModel(name="n", slug="s" * n), 100),
        (lambda n: RoleModel(name="r" * n), 100),
        (lambda n: AuditEventModel(event_type="e", severity="info", trace_id="a" * n), 32),
        (lambda n: AuditEventModel(event_type="e", severity="info", span_id="a" * n), 16),
        (lambda n: ApiKeyModel(name="k", key_hash="h", key_preview="p", bound_jkt="j" * n), 64),
    ],
)
async def test_text_lengths_are_enforced(session: AsyncSession, make, fits: int) -> None:
    session.add(make(fits))
    await session.flush()
    session.expunge_all()
    await refused(session, make(fits + 1), DataError)
