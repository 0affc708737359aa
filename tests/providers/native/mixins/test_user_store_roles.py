"""The native user store's roles on a real server: assignment and who may change it,
permissions, the role catalogue and the organisation context."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from datetime import datetime, timezone
from typing import Any

import psycopg2
import pytest
from sqlalchemy import event

from kavex.core.exceptions import (
    PermissionDeniedError,
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SystemRoleError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.user import User
from kavex.providers.native.mixins.user_store import NativeUserStoreMixin
from kavex.providers.native.models import RoleModel
from tests.conftest import TestDatabase
from tests.support.native_migrations import connect
from tests.support.native_store import add_member, add_organization, counted_statements, grant, sql


async def new_user(store: Any, org: str, *roles: str, **fields: Any) -> User:
    user: User = await store.create_user(UserCreateInput(roles=list(roles), **fields), org)
    return user


async def fresh_role(store: Any, org: str) -> str:
    role = await store.create_role(f"custom-{uuid.uuid4().hex[:12]}", org)
    return str(role.name)


# Role rows as records


@pytest.mark.parametrize(
    ("name", "display"),
    [
        ("platform_admin", "Platform Admin"),
        ("API_keys", "Api Keys"),
        ("team2lead", "Team2Lead"),
        ("data-viewer", "Data-Viewer"),
        ("a__b", "A  B"),
        ("_edge_", " Edge "),
    ],
)
def test_role_rows_become_roles(make_native_provider: Any, name: str, display: str) -> None:
    stored = datetime(2030, 1, 2, 3, 4, 5)
    row = RoleModel(id="r-1", name=name, description=None, created_at=stored)
    role = make_native_provider(NativeUserStoreMixin)._map_role_model_to_role(row)
    assert role.display_name == display
    assert role.is_system is (name == "platform_admin")
    assert (role.permissions, role.organization_id, role.metadata, role.updated_at) == (
        [],
        None,
        {},
        None,
    )
    assert role.created_at == stored.replace(tzinfo=timezone.utc)


# Role assignment and who may change it


async def test_the_caller_must_be_a_user_of_the_organisation(
    store: Any, org: str, other_org: str
) -> None:
    target = await new_user(store, org)
    outsider = await new_user(store, other_org, "platform_admin")
    with pytest.raises(
        UserNotFoundError, match=f"^Caller user not found: {outsider.id}$"
    ) as caught:
        await store.assign_role(target.id, "org_member", org, outsider.id)
    assert caught.value.details == {"user_id": outsider.id}


async def test_members_and_custom_roles_may_not_change_roles(store: Any, org: str) -> None:
    custom = await fresh_role(store, org)
    target = await new_user(store, org)
    for caller in (await new_user(store, org), await new_user(store, org, custom)):
        with pytest.raises(PermissionDeniedError) as caught:
            await store.assign_role("missing", "no-such-role", org, caller.id)
        assert str(caught.value) == f"User {caller.id} does not have permission to assign roles"
        assert caught.value.details == {
            "caller_id": caller.id,
            "target_user_id": "missing",
            "organization_id": org,
            "permission": "roles:assign",
        }
    assert await store.get_user_roles(target.id, org) == ["org_member"]


@pytest.mark.parametrize("role", ["platform_admin", "org_admin"])
async def test_a_deactivated_administrator_changes_no_role(store: Any, org: str, role: str) -> None:
    caller = await new_user(store, org, role, is_active=False)
    target = await new_user(store, org, "org_member")
    for change in (store.assign_role, store.remove_role):
        with pytest.raises(PermissionDeniedError):
            await change(target.id, "org_member", org, caller.id)
    assert await store.get_user_roles(target.id, org) == ["org_member"]


async def _own_custom_role(store: Any, org: str, other_org: str) -> str:
    return str((await store.create_role(f"editor-{uuid.uuid4().hex[:8]}", org)).name)


async def _other_organisations_role(store: Any, org: str, other_org: str) -> str:
    return str((await store.create_role(f"editor-{uuid.uuid4().hex[:8]}", other_org)).name)


async def _platform_custom_role(store: Any, org: str, other_org: str) -> str:
    """A custom role made before roles had an organisation: the platform's."""
    name = await _own_custom_role(store, org, other_org)
    await sql(store, "UPDATE roles SET organization_id = NULL WHERE name = :name", name=name)
    return name


def _standard(role: str) -> Any:
    async def named(store: Any, org: str, other_org: str) -> str:
        return role

    return named


@pytest.mark.parametrize(
    ("make_role", "hers"),
    [
        (_own_custom_role, True),
        (_standard("org_admin"), True),
        (_standard("org_member"), True),
        (_other_organisations_role, False),
        (_platform_custom_role, False),
        (_standard("platform_admin"), False),
    ],
    ids=[
        "own-custom",
        "org_admin",
        "org_member",
        "other-organization",
        "platform-custom",
        "platform_admin",
    ],
)
async def test_an_organisation_administrator_hands_out_the_roles_of_her_organisation(
    store: Any, org: str, other_org: str, make_role: Any, hers: bool
) -> None:
    role = await make_role(store, org, other_org)
    admin = await new_user(store, org, "org_admin")
    target = await new_user(store, org, "org_member")
    before = set(await store.get_user_roles(target.id, org))
    if not hers:
        for change in (store.assign_role, store.remove_role):
            with pytest.raises(PermissionDeniedError):
                await change(target.id, role, org, admin.id)
        assert set(await store.get_user_roles(target.id, org)) == before
        return
    assert await store.assign_role(target.id, role, org, admin.id) is (role not in before)
    assert role in await store.get_user_roles(target.id, org)
    assert await store.remove_role(target.id, role, org, admin.id) is True
    assert role not in await store.get_user_roles(target.id, org)
    held = await store.get_user_roles(admin.id, org)
    assert await store.assign_role(admin.id, role, org, admin.id) is (role not in held)  # herself


async def test_a_custom_role_tells_its_organisation(store: Any, org: str) -> None:
    made = await store.create_role(f"editor-{uuid.uuid4().hex[:8]}", org)
    assert made.organization_id == org
    assert (await store.get_role(made.name, org)).organization_id == org
    assert (await store.get_role("platform_admin", org)).organization_id is None


@pytest.mark.parametrize(
    ("roles", "metadata"), [(["platform_admin"], {}), ([], {"is_platform_admin": True})]
)
async def test_a_platform_administrator_changes_every_role(
    store: Any, org: str, roles: list[str], metadata: dict[str, Any]
) -> None:
    custom = await fresh_role(store, org)
    admin = await store.create_user(UserCreateInput(roles=roles, metadata=metadata), org)
    target = await new_user(store, org)
    for role in ("platform_admin", custom):
        assert await store.assign_role(target.id, role, org, admin.id) is True
    assert await store.remove_role(target.id, "platform_admin", org, admin.id) is True
    assert sorted(await store.get_user_roles(target.id, org)) == sorted(["org_member", custom])


async def test_the_target_must_be_at_home_in_the_organisation(
    store: Any, org: str, other_org: str
) -> None:
    admin = await new_user(store, org, "org_admin")
    member_elsewhere = await new_user(store, other_org)
    await add_member(store, member_elsewhere.id, org)
    with pytest.raises(
        UserNotFoundError, match=f"^User {member_elsewhere.id} not found in organization {org}$"
    ):
        await store.assign_role(member_elsewhere.id, "org_member", org, admin.id)


async def test_assignment_results(store: Any, org: str, caplog: pytest.LogCaptureFixture) -> None:
    admin = await new_user(store, org, "platform_admin")
    target = await new_user(store, org)
    with pytest.raises(
        RoleNotFoundError, match="^Role not found in database: Org_Member$"
    ) as caught:
        await store.assign_role(target.id, "Org_Member", org, admin.id)
    assert caught.value.details == {"role": "Org_Member"}
    with caplog.at_level("INFO", logger="kavex.providers.native.mixins.user_store"):
        assert await store.assign_role(target.id, "org_member", org, admin.id) is False
        assert caplog.records == []
        assert await store.remove_role(target.id, "org_admin", org, admin.id) is True
        assert await store.remove_role(target.id, "org_member", org, admin.id) is True
        assert await store.assign_role(target.id, "org_member", org, admin.id) is True
    assert [r.getMessage() for r in caplog.records] == [
        f"Removed role 'org_admin' from user {target.id}",
        f"Removed role 'org_member' from user {target.id}",
        f"Assigned role 'org_member' to user {target.id}",
    ]


async def test_of_two_concurrent_assignments_one_adds_the_role(store: Any, org: str) -> None:
    admin = await new_user(store, org, "platform_admin")
    target = await new_user(store, org, "org_admin")
    results = await asyncio.gather(
        *(store.assign_role(target.id, "org_member", org, admin.id) for _ in range(2))
    )
    assert sorted(results) == [False, True]


async def test_another_organisations_role_is_answered_as_an_unknown_one(
    store: Any, org: str, other_org: str
) -> None:
    theirs = await fresh_role(store, other_org)
    victim = await new_user(store, other_org, theirs)
    admin, mine = await new_user(store, org, "platform_admin"), await new_user(store, org)
    assert await store.get_role(theirs, org) is None
    assert theirs not in [role.name for role in await store.list_roles(org)]
    for change in (
        store.update_role(theirs, org, description="taken over"),
        store.delete_role(theirs, org),
    ):
        with pytest.raises(RoleNotFoundError, match=f"^Role '{theirs}' not found$"):
            await change
    for role_change in (store.assign_role, store.remove_role):
        with pytest.raises(RoleNotFoundError, match=f"^Role not found in database: {theirs}$"):
            await role_change(mine.id, theirs, org, admin.id)
    with pytest.raises(RoleNotFoundError, match=f"^Role '{theirs}' not found in database$"):
        await store.create_user(UserCreateInput(roles=[theirs]), org)
    assert (await store.get_role(theirs, other_org)).description is None
    assert await store.get_user_roles(victim.id, other_org) == [theirs]
    assert await store.get_user_roles(mine.id, org) == ["org_member"]


async def test_the_platforms_custom_roles_are_changed_by_no_organisation(
    store: Any, org: str
) -> None:
    name = await _platform_custom_role(store, org, org)
    for change, operation in (
        (store.update_role(name, org, description="x"), "modify"),
        (store.delete_role(name, org), "delete"),
    ):
        with pytest.raises(SystemRoleError, match=f"^Cannot {operation} role '{name}': it is"):
            await change
    found = await store.get_role(name, org)
    assert (found.organization_id, found.description) == (None, None)


@contextmanager
def role_moved_on_first_read(
    store: Any, sync_url: str, name: str, to_org: str
) -> Iterator[list[str]]:
    """While the block runs, the first statement that reads the role catalogue is followed,
    from another connection, by the role's deletion and its making again in ``to_org`` under
    the same name, as another administrator would; yields what became of that attempt."""
    outcome: list[str] = []

    def move(conn: Any, cursor: Any, statement: str, *args: Any) -> None:
        if outcome or "FROM kavex.roles" not in statement or "user_roles" in statement:
            return
        with connect(sync_url) as other, other.cursor() as cur:
            cur.execute("SET lock_timeout = '2s'")
            try:
                cur.execute("BEGIN")
                cur.execute(
                    "DELETE FROM kavex.user_roles WHERE role_id IN"
                    " (SELECT id FROM kavex.roles WHERE name = %s)",
                    (name,),
                )
                cur.execute("DELETE FROM kavex.roles WHERE name = %s", (name,))
                cur.execute(
                    "INSERT INTO kavex.roles (id, name, created_at, organization_id)"
                    " VALUES (%s, %s, now(), %s)",
                    (str(uuid.uuid4()), name, to_org),
                )
                cur.execute("COMMIT")
                outcome.append("moved")
            except psycopg2.errors.LockNotAvailable:
                cur.execute("ROLLBACK")
                outcome.append("waited for the role")

    target = store.engine.sync_engine
    event.listen(target, "after_cursor_execute", move)
    try:
        yield outcome
    finally:
        event.remove(target, "after_cursor_execute", move)


async def _assign(store: Any, org: str, role: str, admin: User, target: User) -> User:
    assert await store.assign_role(target.id, role, org, admin.id) is True
    return target


async def _create(store: Any, org: str, role: str, admin: User, target: User) -> User:
    made: User = await store.create_user(UserCreateInput(roles=[role]), org)
    return made


@pytest.mark.parametrize("give", [_assign, _create], ids=["assign_role", "create_user"])
async def test_a_role_given_is_the_role_checked_whatever_happens_to_its_name(
    store: Any, org: str, other_org: str, native_database: TestDatabase, give: Any
) -> None:
    """Between the read of the role and the write that gives it, another administrator
    deletes it and makes one of the same name in her organisation: the write gives the role
    that was read, or the other waits; never the other organisation's."""
    name = await fresh_role(store, org)
    admin, target = await new_user(store, org, "org_admin"), await new_user(store, org)
    with role_moved_on_first_read(store, native_database.sync_url, name, other_org) as outcome:
        user = await give(store, org, name, admin, target)
    assert outcome == ["waited for the role"]
    held = await sql(
        store,
        "SELECT r.organization_id FROM user_roles ur JOIN roles r ON r.id = ur.role_id"
        " WHERE ur.user_id = :user AND r.name = :name",
        user=user.id,
        name=name,
    )
    assert held == [(org,)]


async def test_roles_and_permissions_are_read_in_the_home_organisation_only(
    store: Any, org: str, other_org: str
) -> None:
    user = await new_user(store, org, "org_admin")
    await grant(store, "billing:refund", user_id=user.id)
    assert await store.get_user_roles(user.id, org) == ["org_admin"]
    assert await store.get_user_permissions(user.id, org) == ["billing:refund"]
    assert await store.check_permission(user.id, "billing:refund", org) is True
    # A membership of the other organisation lends it none of the home's roles or rights.
    for member in (False, True):
        if member:
            await add_member(store, user.id, other_org)
        assert await store.get_user_roles(user.id, other_org) == []
        assert await store.get_user_permissions(user.id, other_org) == []
        assert await store.check_permission(user.id, "billing:refund", other_org) is False
    assert await store.get_user_roles("nobody", org) == []


# Permissions


async def test_permissions_through_roles_and_direct_grants(
    store: Any, org: str, other_org: str
) -> None:
    custom = await fresh_role(store, org)
    user = await new_user(store, org, custom, "org_admin", is_active=False)
    await grant(store, "reports:read", role=custom)
    await grant(store, "reports:read", role="org_admin")
    await grant(store, "reports:read", user_id=user.id)
    await grant(store, "Reports:Write*", user_id=user.id)
    assert sorted(await store.get_user_permissions(user.id, org)) == [
        "Reports:Write*",
        "reports:read",
    ]
    assert await store.check_permission(user.id, "reports:read", org, resource_id="r-9") is True
    for absent in ("reports:READ", "Reports:Write", "org_admin"):
        assert await store.check_permission(user.id, absent, org) is False
    assert await store.get_user_permissions(user.id, other_org) == []
    assert await store.check_permission(user.id, "reports:read", other_org) is False
    assert await store.get_user_permissions("nobody", org) == []

    await store.delete_role(custom, org)
    await sql(store, "DELETE FROM user_permissions WHERE user_id = :u", u=user.id)
    assert await store.get_user_permissions(user.id, org) == ["reports:read"]


async def test_roles_and_permissions_load_in_a_fixed_number_of_statements(
    store: Any, org: str
) -> None:
    customs = [await fresh_role(store, org) for _ in range(4)]
    few = await new_user(store, org, customs[0])
    many = await new_user(store, org, *customs, "org_admin", "org_member")
    for role in customs:
        await grant(store, f"{role}:use", role=role)
    costs = []
    for user in (few, many):
        with counted_statements(store) as statements:
            found = await store.get_user_by_id(user.id, org)
            permissions = await store.get_user_permissions(user.id, org)
            roles = await store.get_user_roles(user.id, org)
        costs.append(len(statements))
        assert len(found.roles) == len(roles)
        assert {f"{r}:use" for r in found.roles if r in customs} <= set(permissions)
    assert costs == [3, 3]  # the user with its role names; the permissions; the role names


@pytest.mark.parametrize("user_id", ["a\x00b", "a\ud800b"], ids=["nul", "lone-surrogate"])
async def test_a_user_id_the_store_cannot_hold_is_refused_the_store_way(
    store: Any, org: str, user_id: str
) -> None:
    with pytest.raises(ValidationError, match="^A value given cannot be stored or looked up"):
        await store.check_permission(user_id, "reports:read", org)


# The role catalogue


async def test_system_role_names_cannot_be_created_or_changed(store: Any) -> None:
    for name in ("org_admin", "platform_admin"):
        with pytest.raises(
            RoleAlreadyExistsError,
            match=f"^Cannot create role '{name}' - conflicts with system role$",
        ):
            await store.create_role(name, "any")
    with pytest.raises(SystemRoleError, match="^Cannot modify system role: org_member$"):
        await store.update_role("org_member", "any", description="x")
    with pytest.raises(SystemRoleError, match="^Cannot delete system role: org_member$"):
        await store.delete_role("org_member", "any")
    role = await store.get_role("platform_admin", "any")
    assert role is not None and role.is_system is True


async def test_custom_roles_live_and_die(store: Any, org: str) -> None:
    name = await fresh_role(store, org)
    variant = await store.create_role("Org_Admin ", org, permissions=["ignored"])
    assert (variant.is_system, variant.permissions, variant.description) == (False, [], None)
    with pytest.raises(RoleAlreadyExistsError, match=f"^Role '{name}' already exists$"):
        await store.create_role(name, "another-org")

    first = await store.get_role(name, org)
    kept = await store.update_role(name, org)
    assert kept.description is None
    emptied = await store.update_role(name, org, description="")
    assert emptied.description == ""

    admin = await new_user(store, org, "platform_admin")
    holder = await new_user(store, org)
    await store.assign_role(holder.id, name, org, admin.id)
    await grant(store, "custom:thing", role=name)
    assert await store.delete_role(name, org) is True
    assert name not in await store.get_user_roles(holder.id, org)
    assert await sql(
        store,
        "SELECT count(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id"
        " WHERE r.name = :n",
        n=name,
    ) == [(0,)]
    again = await store.create_role(name, org)
    assert again.id != first.id
    with pytest.raises(RoleNotFoundError, match="^Role 'never' not found$"):
        await store.delete_role("never", org)
    with pytest.raises(RoleNotFoundError, match="^Role 'never' not found$"):
        await store.update_role("never", org)
    assert await store.get_role("never", org) is None


@pytest.mark.parametrize("organization_id", [None, "", 7])
async def test_a_custom_role_is_made_only_in_an_organisation_named(
    store: Any, org: str, organization_id: Any
) -> None:
    # A role of no organisation would be the platform's: every organisation would read it
    # and none could change or delete it.
    name = f"orphan-{uuid.uuid4().hex[:12]}"
    with pytest.raises(ValidationError, match="^A custom role is made in an organization"):
        await store.create_role(name, organization_id)
    assert await sql(store, "SELECT count(*) FROM roles WHERE name = :n", n=name) == [(0,)]
    assert await store.get_role(name, org) is None


async def test_of_two_creations_of_one_role_one_wins(store: Any) -> None:
    name = f"racing-{uuid.uuid4().hex[:12]}"
    results = await asyncio.gather(
        *(store.create_role(name, "any") for _ in range(2)), return_exceptions=True
    )
    assert sorted(type(result).__name__ for result in results) == [
        "Role",
        "RoleAlreadyExistsError",
    ]


async def test_roles_are_listed_by_name(store: Any, org: str, other_org: str) -> None:
    own, elsewhere = await fresh_role(store, org), await fresh_role(store, other_org)
    names = [role.name for role in await store.list_roles(org)]
    assert {"org_member", "org_admin", "platform_admin", own} <= set(names)
    assert elsewhere not in names
    assert names == sorted(names)


# The organisation context


async def test_organisations_are_read_as_stored(store: Any) -> None:
    assert await store.get_organization("no-such-org") is None
    inactive = await add_organization(store, is_active=False, settings_json="{broken")
    found = await store.get_organization(inactive)
    assert found is not None
    assert (found.id, found.is_active, found.settings) == (inactive, False, {})


async def test_a_user_belongs_to_the_organisations_it_is_a_member_of(store: Any, org: str) -> None:
    user = await new_user(store, org)
    assert await store.get_user_organizations(user.id) == []
    joined = [org, await add_organization(store), await add_organization(store)]
    for organization_id in joined:
        await add_member(store, user.id, organization_id)
    found = [o.id for o in await store.get_user_organizations(user.id)]
    assert sorted(found) == sorted(joined) and len(found) == 3
    assert await store.get_user_organizations("nobody") == []
