"""Which Django user a principal is mirrored into, over real HTTP under an ASGI and a WSGI
server: signed in through ``KavexBackend`` into a session (and then as Django's authentication
middleware finds the session's user), or through the REST framework's ``KavexAuthentication``.
The test project's user model has a ``kavex_id`` link field; the stock-user-model project
(``tests.django.stock_project``, served in a process of its own over the native store, or
over a Stack Auth stand-in for principals of any id and address) has none, and the
integration keeps the link in its own table.

A Django user mirrored for one principal stays that principal's: another principal with the
same verified address (of another organisation, or the next holder of the address in the same
one) gets a Django user of its own, and the first one's names, rights and link are untouched.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import uuid
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import httpx
import pytest
import sqlalchemy
from django.contrib.auth import get_user_model
from django.contrib.auth.hashers import make_password

from examples.django_service.accounts import give_account
from kavex.core.subject_ids import MAX_SUBJECT_LENGTH
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput, UserUpdateInput
from kavex.django.models import UserLink
from kavex.django.utils import run_sync
from tests.conftest import drop_database, make_database
from tests.django.conftest import MemoryStack
from tests.django.mirror_roads import ROADS, serve_with_sessions, sign_in, without_django_user
from tests.providers.native.conftest import TEST_ENCRYPTION_KEY, TEST_SECRET_KEY
from tests.support.asgi_server import serve
from tests.support.django_example_server import ROOT, serving
from tests.support.native_outage import native_gateway
from tests.support.postgres import Server
from tests.support.stackauth_standin import StackAuthStandIn

# A minute or more: handed out among the first modules of a distributed run.
pytestmark = pytest.mark.long
ADDRESS = "boss@corp.example"


@pytest.fixture(params=["uvicorn", "wsgi"])
def base_url(request: pytest.FixtureRequest) -> Iterator[str]:
    with serve_with_sessions(request.param) as url:
        yield url


def hand_on_the_address(memory: MemoryStack, first: Any) -> tuple[Any, str]:
    """The first principal moves to another address, and a new user of its organisation takes
    the old one."""
    moved = UserUpdateInput(email="alice@elsewhere.example")
    run_sync(memory.provider.update_user(first.id, moved, first.organization_id))
    return memory.user_with_token(
        first.organization_id, email=ADDRESS, is_verified=True, first_name="Bob"
    )


def of_another_organization(memory: MemoryStack, first: Any) -> tuple[Any, str]:
    return memory.user_with_token("org-2", email=ADDRESS, is_verified=True, first_name="Mallory")


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("second_holder", [of_another_organization, hand_on_the_address])
def test_a_mirrored_django_user_is_never_handed_to_another_principal(
    memory: MemoryStack, base_url: str, road: str, second_holder: Any
) -> None:
    alice, alice_token = memory.user_with_token(
        "org-1", email=ADDRESS, is_verified=True, first_name="Alice"
    )
    first = sign_in(base_url, road, alice_token, "org-1")
    assert first["django_user"] is not None
    get_user_model().objects.filter(pk=first["django_user"]).update(is_superuser=True)

    other, other_token = second_holder(memory, alice)
    second = sign_in(base_url, road, other_token, other.organization_id)
    assert second["django_user"] not in (None, first["django_user"])
    assert (second["superuser"], second["first_name"]) == (False, other.first_name)

    kept = get_user_model().objects.get(pk=first["django_user"])
    assert (kept.first_name, kept.is_superuser, kept.kavex_id) == ("Alice", True, alice.id)
    again = sign_in(base_url, road, alice_token, "org-1")
    assert (again["django_user"], again["superuser"]) == (first["django_user"], True)


def by_the_table(account: Any, principal: Any) -> None:
    give_account(account.username, principal.organization_id, principal.id)


def by_the_link_field(account: Any, principal: Any) -> None:
    account.kavex_id = principal.id
    account.save()


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("pairing", [by_the_table, by_the_link_field])
def test_a_project_gives_a_principal_its_own_account_as_the_documentation_shows(
    memory: MemoryStack, base_url: str, road: str, pairing: Any
) -> None:
    """An account the project made as ``createsuperuser`` does, under another address than
    the principal's, paired before her first sign-in by the documentation's example (a row
    of the link table) or by its link field: her sign-ins get that account, rights and all."""
    account = get_user_model().objects.create_superuser("ada", "ada@corp.example", "pw-of-ada")
    principal, token = memory.user_with_token("org-1", email="ada@elsewhere.example")
    pairing(account, principal)
    for _ in range(2):
        signed_in = sign_in(base_url, road, token, "org-1")
        assert (signed_in["django_user"], signed_in["superuser"]) == (account.pk, True)
    assert UserLink.objects.get(user=account).kavex_id == principal.id


@pytest.mark.parametrize("road", ROADS)
def test_a_principal_of_the_longest_id_a_back_end_issues_is_mirrored(
    memory: MemoryStack, base_url: str, road: str
) -> None:
    """Ids of up to 320 characters (a federated user's in Keycloak): the link holds them."""
    principal = memory.provider.seed_user("f:ldap:" + "u" * (MAX_SUBJECT_LENGTH - 7), "org-1")
    token = run_sync(memory.provider.create_session(principal, "org-1")).access_token
    first = sign_in(base_url, road, token, "org-1")
    assert first["django_user"] is not None
    assert sign_in(base_url, road, token, "org-1")["django_user"] == first["django_user"]


def _migrate(env: dict[str, str], *target: str) -> None:
    """``manage.py migrate`` of the stock-user-model project, to ``target`` where given."""
    migrated = subprocess.run(
        [sys.executable, "-m", "django", "migrate", *target, "--verbosity", "0"],
        env={**os.environ, **env},
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert migrated.returncode == 0, migrated.stderr


@pytest.fixture
def stock_project(
    request: pytest.FixtureRequest,
    pg_server: Server,
    native_config: Any,
    tmp_path: Any,
) -> Iterator[tuple[dict[str, str], str]]:
    """The environment of the stock-user-model project, on a fresh Django database it has
    migrated, over the module's native store; and that Django database's URL. Parametrized
    indirectly with "uuid", the project's user model is the one with a UUID link field; with
    "sqlite", the project's database is an SQLite file."""
    kind = getattr(request, "param", "stock")
    database = make_database(pg_server)
    config = native_config(use_null_pool=True, enable_audit_log=False)
    env = {
        "STOCK_PROJECT_USER_MODEL": kind,
        "DJANGO_SETTINGS_MODULE": "tests.django.stock_project.settings",
        "STOCK_PROJECT_DATABASE": database.name,
        "STOCK_PROJECT_DATABASE_HOST": pg_server.host,
        "STOCK_PROJECT_DATABASE_PORT": str(pg_server.port),
        "STOCK_PROJECT_DATABASE_USER": pg_server.user,
        "STOCK_PROJECT_DATABASE_PASSWORD": pg_server.password or "",
        "STOCK_PROJECT_NATIVE_URL": config.database_url,
        "STOCK_PROJECT_SECRET_KEY": TEST_SECRET_KEY,
        "STOCK_PROJECT_ENCRYPTION_KEY": TEST_ENCRYPTION_KEY,
    }
    database_url = database.sync_url.replace("postgresql://", "postgresql+psycopg2://", 1)
    if kind == "sqlite":
        path = tmp_path / "project.sqlite3"
        env["STOCK_PROJECT_SQLITE"] = str(path)
        database_url = f"sqlite:///{path}"
    try:
        _migrate(env)
        run_sync(_initialized(config))
        yield env, database_url
    finally:
        drop_database(pg_server, database)


async def _initialized(config: Any) -> None:
    gateway = native_gateway(config)
    await gateway.initialize()
    await gateway.close()


async def _holders_of(config: Any, address: str, *names: str) -> list[tuple[Any, str]]:
    """A user with the verified ``address`` in an organisation of each name (Alice's and
    Mallory's by default), as each organisation's administrator may make one; each signed
    in."""
    gateway = native_gateway(config)
    native: Any = gateway.user_store
    await gateway.initialize()
    try:
        holders = []
        for name in names or ("Alice", "Mallory"):
            org = await native.create_organization(
                OrganizationCreateInput(name=f"{name} {uuid.uuid4().hex[:8]}")
            )
            fields = UserCreateInput(email=address, is_verified=True, first_name=name)
            user = (await gateway.create_user(fields, org.id)).value
            holders.append((user, (await native.create_session(user, org.id)).access_token))
        return holders
    finally:
        await gateway.close()


def _project_sql(database_url: str, statement: str, **values: Any) -> list[Any]:
    """The rows ``statement`` answers on the project's own database (none for a write)."""
    engine = sqlalchemy.create_engine(database_url, poolclass=sqlalchemy.pool.NullPool)
    try:
        with engine.begin() as conn:
            result = conn.execute(sqlalchemy.text(statement), values)
            return list(result) if result.returns_rows else []
    finally:
        engine.dispose()


def _stock_user(database_url: str, username: str, email: str) -> int:
    """A Django user the project made itself, with no rights in it (an account imported
    without a password, say), linked to no principal."""
    _project_sql(
        database_url,
        "INSERT INTO auth_user (password, is_superuser, username, first_name, last_name,"
        " email, is_staff, is_active, date_joined)"
        " VALUES ('!', :no, :username, 'Boss', '', :email, :no, :yes, CURRENT_TIMESTAMP)",
        no=False,
        yes=True,
        username=username,
        email=email,
    )
    [(pk,)] = _project_sql(database_url, "SELECT id FROM auth_user WHERE username = :u", u=username)
    return int(pk)


def _links(database_url: str) -> set[tuple[str, str, int]]:
    return {
        tuple(row)
        for row in _project_sql(
            database_url, "SELECT organization_id, kavex_id, user_id FROM kavex_django_user_link"
        )
    }


@pytest.fixture
def stack_auth() -> Iterator[tuple[StackAuthStandIn, dict[str, str]]]:
    """A Stack Auth stand-in, and the environment that gives the stock-user-model project a
    gateway over it: principals of any id and address a test gives them."""
    standin = StackAuthStandIn()
    with serve(standin) as url:
        values = {
            "base_url": url,
            "project_id": standin.project_id,
            "publishable_client_key": standin.publishable_client_key,
            "secret_server_key": standin.secret_server_key,
        }
        yield standin, {"STOCK_PROJECT_STACK_AUTH": json.dumps(values)}


def _member(
    standin: StackAuthStandIn, team: str, user_id: str, email: str | None = None, **fields: Any
) -> str:
    """A token of a new Stack Auth user ``user_id`` in ``team`` (made when new)."""
    if team not in standin.teams:
        standin.add_team(team, team)
    standin.add_user(email, id=user_id, **fields)
    standin.join(team, user_id, select=True)
    return standin.issue_token(user_id)


# The stock-user-model project's application as each server is given it.
STOCK_PROJECT_SERVED = {
    "uvicorn": ["tests.django.stock_project.asgi:application"],
    "gunicorn": ["--workers", "1", "--threads", "4", "tests.django.stock_project.wsgi"],
}


@pytest.mark.parametrize("stock_project", ["stock", "sqlite"], indirect=True)
@pytest.mark.parametrize("server", ["uvicorn", "gunicorn"])
def test_on_the_stock_user_model_the_integration_keeps_the_link_itself(
    stock_project: tuple[dict[str, str], str], native_config: Any, server: str
) -> None:
    """Django's own user model holds no Kavex id: each principal's first sign-in gets a
    Django user linked in the integration's table, which it keeps. With no organisation named
    for it, an address takes no account: the verified users of a project account's address
    that two organisations' administrators made get users of their own, and the account stays
    the project's, unlinked."""
    env, database_url = stock_project
    config = native_config(use_null_pool=True, enable_audit_log=False)
    with serving(server, env, STOCK_PROJECT_SERVED[server]) as served:
        base = served.base_url
        for road in ROADS:
            boss = _stock_user(database_url, f"boss-{road}", f"boss-{road}@corp.example")
            holders = run_sync(_holders_of(config, f"boss-{road}@corp.example"))
            seen = set()
            for principal, token in holders:
                first = sign_in(base, road, token, principal.organization_id, "/")
                assert first["django_user"] not in (None, boss)
                assert (first["superuser"], first["first_name"]) == (False, principal.first_name)
                again = sign_in(base, road, token, principal.organization_id, "/")
                assert again["django_user"] == first["django_user"]
                link = (principal.organization_id, principal.id, first["django_user"])
                assert link in _links(database_url)
                seen.add(first["django_user"])
            assert len(seen) == 2
            assert not any(user_id == boss for *_, user_id in _links(database_url))
        served.assert_alive()


def test_a_native_principal_takes_no_account_where_its_organisation_is_named(
    stock_project: tuple[dict[str, str], str], native_config: Any
) -> None:
    """The native store verifies an address as whoever makes the user says: the verified
    user an organisation's administrator made of a project account's address takes no
    account by it, even where the project names her organisation. It gets no Django user,
    one WARNING says why (not the address), and the account stays as it was."""
    env, database_url = stock_project
    config = native_config(use_null_pool=True, enable_audit_log=False)
    accounts, holders = {}, {}
    for road in ROADS:
        address = f"ceo-{road}@corp.example"
        accounts[road] = _stock_user(database_url, f"ceo-{road}", address)
        [holders[road]] = run_sync(_holders_of(config, address, "Eve"))
    named = {
        "STOCK_PROJECT_LINK_BY_EMAIL": json.dumps([p.organization_id for p, _ in holders.values()])
    }
    with serving("uvicorn", {**env, **named}, STOCK_PROJECT_SERVED["uvicorn"]) as served:
        for road, (principal, token) in holders.items():
            logged = len(served.output.read_bytes())
            status = without_django_user(served.base_url, road, token, principal.organization_id)
            assert status == (200 if road == "rest-framework" else 401)
            assert not any(user_id == accounts[road] for *_, user_id in _links(database_url))
            output = served.output.read_bytes()[logged:].decode()
            warned = [line for line in output.splitlines() if "Not linking" in line]
            assert len(warned) == 1 and "native store's verification" in warned[0], output
            assert "corp.example" not in output
        served.assert_alive()


@pytest.mark.parametrize("stock_project", ["stock", "sqlite"], indirect=True)
def test_a_vouched_principal_takes_an_account_by_address_only_where_the_project_names_it(
    stock_project: tuple[dict[str, str], str], stack_auth: tuple[StackAuthStandIn, dict[str, str]]
) -> None:
    """The project names one team: its principal whose identity vouches for the address of
    the project's account (in any form of its domain, on PostgreSQL and on SQLite) takes that
    account, and keeps it; a principal of another team with that vouched address, signing
    in first, gets a Django user of its own beside it."""
    env, database_url = stock_project
    standin, gateway = stack_auth
    named = {"STOCK_PROJECT_LINK_BY_EMAIL": json.dumps(["t-named"])}
    with serving("uvicorn", {**env, **gateway, **named}, STOCK_PROJECT_SERVED["uvicorn"]) as served:
        base = served.base_url
        for road in ROADS:
            # The project's account spells the domain's capitals as it was given them.
            boss = _stock_user(database_url, f"boss-{road}", f"boss-{road}@B\u00dcCHER.example")
            address = f"boss-{road}@b\u00fccher.example"
            vouched = {"primary_email_verified": True}
            other = _member(standin, "t-other", f"u-other-{road}", address, **vouched)
            mine = _member(standin, "t-named", f"u-named-{road}", address, **vouched)
            elsewhere = sign_in(base, road, other, "t-other", "/")["django_user"]
            assert elsewhere not in (None, boss)
            assert sign_in(base, road, mine, "t-named", "/")["django_user"] == boss
            assert sign_in(base, road, mine, "t-named", "/")["django_user"] == boss
            links = _links(database_url)
            assert {
                ("t-named", f"u-named-{road}", boss),
                ("t-other", f"u-other-{road}", elsewhere),
            } <= links
        served.assert_alive()


# What a project may have given an account of its own, as SQL on its database.
RIGHTS = {
    "superuser": ["UPDATE auth_user SET is_superuser = :yes WHERE id = :pk"],
    "staff": ["UPDATE auth_user SET is_staff = :yes WHERE id = :pk"],
    "group": [
        "INSERT INTO auth_group (name) VALUES (:name)",
        "INSERT INTO auth_user_groups (user_id, group_id)"
        " SELECT :pk, id FROM auth_group WHERE name = :name",
    ],
    "permission": [
        "INSERT INTO auth_user_user_permissions (user_id, permission_id)"
        " SELECT :pk, min(id) FROM auth_permission",
    ],
    "password": ["UPDATE auth_user SET password = :password WHERE id = :pk"],
    # As createsuperuser makes one.
    "createsuperuser": [
        "UPDATE auth_user SET is_superuser = :yes, is_staff = :yes, password = :password"
        " WHERE id = :pk"
    ],
}
HELD = {
    "superuser": "superuser status",
    "staff": "staff status",
    "group": "a group",
    "permission": "a permission",
    "password": "a usable password",
    "createsuperuser": "superuser status",
}


def _account_with(database_url: str, right: str, username: str, email: str) -> int:
    pk = _stock_user(database_url, username, email)
    for statement in RIGHTS[right]:
        _project_sql(
            database_url,
            statement,
            pk=pk,
            yes=True,
            name=f"group-{username}",
            password=make_password("the project's own password"),
        )
    return pk


@pytest.mark.parametrize("server", ["uvicorn", "gunicorn"])
def test_an_account_with_rights_of_its_own_is_never_taken_by_address(
    stock_project: tuple[dict[str, str], str],
    stack_auth: tuple[StackAuthStandIn, dict[str, str]],
    server: str,
) -> None:
    """A principal of an organisation the project names, whose identity vouches for the
    address, is never handed the project's account of that address when the account holds a
    right of its own. It gets no Django user, one WARNING names the reason (not the address),
    and the account stays unlinked and as it was."""
    env, database_url = stock_project
    standin, gateway = stack_auth
    named = {"STOCK_PROJECT_LINK_BY_EMAIL": json.dumps(["t-named"])}
    with serving(server, {**env, **gateway, **named}, STOCK_PROJECT_SERVED[server]) as served:
        for right in RIGHTS:
            for road in ROADS:
                address = f"{right}-{road}@corp.example"
                account = _account_with(database_url, right, f"{right}-{road}", address)
                token = _member(
                    standin, "t-named", f"u-{right}-{road}", address, primary_email_verified=True
                )
                logged = len(served.output.read_bytes())
                status = without_django_user(served.base_url, road, token, "t-named")
                assert status == (200 if road == "rest-framework" else 401)
                assert not any(user_id == account for *_, user_id in _links(database_url))
                [(first_name,)] = _project_sql(
                    database_url, "SELECT first_name FROM auth_user WHERE id = :pk", pk=account
                )
                assert first_name == "Boss"
                output = served.output.read_bytes()[logged:].decode()
                warned = [line for line in output.splitlines() if "Not linking" in line]
                assert len(warned) == 1 and HELD[right] in warned[0], output[-2000:]
                assert "corp.example" not in output
        served.assert_alive()


def _link_field(database_url: str, pk: int) -> str | None:
    [(kavex_id,)] = _project_sql(
        database_url, "SELECT kavex_id FROM uuid_users_user WHERE id = :pk", pk=pk
    )
    return None if kavex_id is None else str(kavex_id)


@pytest.mark.parametrize("stock_project", ["uuid"], indirect=True)
@pytest.mark.parametrize("server", ["uvicorn", "gunicorn"])
def test_a_link_field_of_another_type_than_text_still_mirrors_new_principals(
    stock_project: tuple[dict[str, str], str], native_config: Any, server: str
) -> None:
    """A project whose link field holds the principal's id as a UUID: a principal's first
    sign-in gets a Django user of its own, its id in the field, and keeps it."""
    env, database_url = stock_project
    config = native_config(use_null_pool=True, enable_audit_log=False)
    with serving(server, env, STOCK_PROJECT_SERVED[server]) as served:
        base = served.base_url
        for road in ROADS:
            holders = run_sync(_holders_of(config, f"new-{road}@corp.example"))
            seen = set()
            for principal, token in holders:
                first = sign_in(base, road, token, principal.organization_id, "/")
                assert first["django_user"] is not None
                assert first["first_name"] == principal.first_name
                assert _link_field(database_url, first["django_user"]) == principal.id
                again = sign_in(base, road, token, principal.organization_id, "/")
                assert again["django_user"] == first["django_user"]
                seen.add(first["django_user"])
            assert len(seen) == 2
        served.assert_alive()


def _ids_of_every_form(road: str) -> dict[str, bool]:
    """Principal ids, each with whether a UUID link field keeps it: a UUID in its canonical
    form (the native store's) does; another form of a UUID, an id of Keycloak's federated
    users, an id of another back end do not."""
    return {
        f"f:{uuid.uuid4()}:ann-{road}": False,
        f"kx-0001-{road}": False,
        str(uuid.uuid4()).upper(): False,
        str(uuid.uuid4()): True,
    }


@pytest.mark.parametrize("stock_project", ["uuid"], indirect=True)
def test_a_principal_whose_id_the_link_field_cannot_keep_is_linked_by_the_table_alone(
    stock_project: tuple[dict[str, str], str], stack_auth: tuple[StackAuthStandIn, dict[str, str]]
) -> None:
    """A project whose link field is a UUID, principals of ids of any form: each gets a
    Django user of its own and keeps it; the field holds the ids it can keep as they are."""
    env, database_url = stock_project
    standin, gateway = stack_auth
    with serving("uvicorn", {**env, **gateway}, STOCK_PROJECT_SERVED["uvicorn"]) as served:
        for road in ROADS:
            for principal_id, kept in _ids_of_every_form(road).items():
                token = _member(standin, "t-docs", principal_id)
                first = sign_in(served.base_url, road, token, "t-docs", "/")
                assert first["django_user"] is not None, principal_id
                again = sign_in(served.base_url, road, token, "t-docs", "/")
                assert again["django_user"] == first["django_user"]
                assert ("t-docs", principal_id, first["django_user"]) in _links(database_url)
                linked = _link_field(database_url, first["django_user"])
                assert linked == (principal_id if kept else None), principal_id
        served.assert_alive()


@pytest.mark.parametrize("server", ["uvicorn", "gunicorn"])
def test_a_project_that_never_migrated_the_link_table_is_told_to(
    stock_project: tuple[dict[str, str], str], native_config: Any, server: str
) -> None:
    """A project upgraded without ``migrate``: a sign-in answers the JSON server error, and the
    log names the command that makes the table, with no traceback."""
    env, _ = stock_project
    _migrate(env, "kavex_django", "zero")
    config = native_config(use_null_pool=True, enable_audit_log=False)
    with serving(server, env, STOCK_PROJECT_SERVED[server]) as served:
        (alice, token), _ = run_sync(_holders_of(config, "new@corp.example"))
        headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": alice.organization_id}
        response = httpx.get(f"{served.base_url}/token-login/", headers=headers, timeout=30)
        assert response.status_code == 500
        assert response.json() == {
            "error": "configuration_error",
            "message": "Internal server error",
        }
        output = served.output.read_text()
        assert "python manage.py migrate kavex_django" in output
        assert "Traceback" not in output
        served.assert_alive()


async def _moved_unproved(config: Any, vouched: str, unproved: str) -> tuple[Any, str]:
    """A user provisioned in one call for an identity that vouched for ``vouched``, provisioned
    again once the identity reports ``unproved`` without vouching for it; the user as stored
    then, signed in."""
    gateway = native_gateway(config)
    native: Any = gateway.user_store
    await gateway.initialize()
    try:
        org = await native.create_organization(
            OrganizationCreateInput(name=f"Evil {uuid.uuid4().hex[:8]}")
        )
        identity = ExternalIdentity(
            provider_type="oidc",
            provider_id="idp",
            external_id=str(uuid.uuid4()),
            email=vouched,
            attributes={"email_verified": True},
        )
        await native.upsert_user_from_external_identity(identity, org.id)
        later = identity.model_copy(update={"email": unproved, "attributes": {}})
        user = await native.upsert_user_from_external_identity(later, org.id)
        stored = await native.get_user_by_id(user.id, org.id)
        return stored, (await native.create_session(stored, org.id)).access_token
    finally:
        await gateway.close()


@pytest.mark.parametrize("server", ["uvicorn", "gunicorn"])
def test_an_address_nobody_proved_takes_no_account(
    stock_project: tuple[dict[str, str], str], native_config: Any, server: str
) -> None:
    """An identity linked under an address it vouched for reports the project's address
    without vouching for it: the native user keeps its proved address, and its sign-in takes
    none of the project's accounts by the unproved one."""
    env, database_url = stock_project
    config = native_config(use_null_pool=True, enable_audit_log=False)
    with serving(server, env, STOCK_PROJECT_SERVED[server]) as served:
        for road in ROADS:
            ceo = f"ceo-{road}@corp.example"
            account = _stock_user(database_url, f"ceo-{road}", ceo)
            user, token = run_sync(_moved_unproved(config, f"me-{road}@evil.example", ceo))
            assert (user.email, user.is_verified) == (f"me-{road}@evil.example", True)
            signed_in = sign_in(served.base_url, road, token, user.organization_id, "/")
            assert signed_in["django_user"] not in (None, account)
            assert not any(user_id == account for *_, user_id in _links(database_url))
        served.assert_alive()


@pytest.mark.parametrize("cache_seconds", ["0", "300"], ids=["uncached", "cached"])
@pytest.mark.parametrize("server", ["uvicorn", "gunicorn"])
def test_an_account_the_project_deactivated_stays_inactive(
    stock_project: tuple[dict[str, str], str], native_config: Any, server: str, cache_seconds: str
) -> None:
    """The project deactivates a mirrored Django user; its principal, active, signs in again,
    with no cache entry left or while its pairing is cached: refused on both roads, and the
    Django user is still inactive."""
    env, database_url = stock_project
    config = native_config(use_null_pool=True, enable_audit_log=False)
    caching = {**env, "STOCK_PROJECT_CACHE_USER_SECONDS": cache_seconds}
    with serving(server, caching, STOCK_PROJECT_SERVED[server]) as served:
        for road in ROADS:
            [(principal, token)] = run_sync(
                _holders_of(config, f"kept-out-{road}@corp.example", "Ada")
            )
            mirrored = sign_in(served.base_url, road, token, principal.organization_id, "/")
            _project_sql(
                database_url,
                "UPDATE auth_user SET is_active = :no WHERE id = :pk",
                no=False,
                pk=mirrored["django_user"],
            )
            headers = {
                "Authorization": f"Bearer {token}",
                "X-Organization-ID": principal.organization_id,
            }
            path = "api/django-user/" if road == "rest-framework" else "token-login/"
            response = httpx.get(f"{served.base_url}/{path}", headers=headers, timeout=30)
            assert response.status_code in (401, 403), response.text
            [(active,)] = _project_sql(
                database_url,
                "SELECT is_active FROM auth_user WHERE id = :pk",
                pk=mirrored["django_user"],
            )
            assert not active
        served.assert_alive()


@pytest.mark.parametrize("stock_project", ["stock", "sqlite"], indirect=True)
@pytest.mark.parametrize("held", [True, False], ids=["take-over", "provision"])
def test_first_sign_ins_of_one_principal_at_once_share_one_django_user(
    stock_project: tuple[dict[str, str], str],
    stack_auth: tuple[StackAuthStandIn, dict[str, str]],
    held: bool,
) -> None:
    """Several first sign-ins of one principal side by side on the threads of one worker,
    where a project account of the address waits to be taken over (the principal's
    organisation named for it) or none does: each gets the same Django user, and the
    principal one link."""
    env, database_url = stock_project
    standin, gateway = stack_auth
    named = {"STOCK_PROJECT_LINK_BY_EMAIL": json.dumps(["t-rush"])}
    served_by = ["--workers", "1", "--threads", "8", "tests.django.stock_project.wsgi"]
    with serving("gunicorn", {**env, **gateway, **named}, served_by) as served:
        address = f"rush-{held}@corp.example"
        account = _stock_user(database_url, f"rush-{held}", address) if held else None
        token = _member(standin, "t-rush", "u-rush", address, primary_email_verified=True)
        with ThreadPoolExecutor(8) as pool:
            seen = list(
                pool.map(
                    lambda road: sign_in(served.base_url, road, token, "t-rush", "/")[
                        "django_user"
                    ],
                    ROADS * 4,
                )
            )
        assert len(set(seen)) == 1 and None not in seen, seen
        assert seen[0] == account if held else seen[0] is not None
        assert _links(database_url) == {("t-rush", "u-rush", seen[0])}
        served.assert_alive()


async def _namesakes(config: Any, username: str, count: int) -> list[tuple[Any, str]]:
    """``count`` users of one username, each of an organisation of its own (the native store
    keeps usernames apart per organisation), each signed in."""
    gateway = native_gateway(config)
    native: Any = gateway.user_store
    await gateway.initialize()
    try:
        namesakes = []
        for number in range(count):
            org = await native.create_organization(
                OrganizationCreateInput(name=f"{username} {number} {uuid.uuid4().hex[:8]}")
            )
            fields = UserCreateInput(
                username=username, email=f"{username}-{uuid.uuid4().hex[:8]}@corp.example"
            )
            user = (await gateway.create_user(fields, org.id)).value
            namesakes.append((user, (await native.create_session(user, org.id)).access_token))
        return namesakes
    finally:
        await gateway.close()


def _usernames(database_url: str, pks: list[int]) -> list[str]:
    rows = _project_sql(database_url, "SELECT id, username FROM auth_user")
    named = {pk: username for pk, username in rows}
    return [named[pk] for pk in pks]


@pytest.mark.parametrize("stock_project", ["stock", "sqlite"], indirect=True)
def test_a_principal_whose_username_a_django_user_has_gets_a_user_of_its_own(
    stock_project: tuple[dict[str, str], str], native_config: Any
) -> None:
    """A project account named "admin" and principals named "admin" of two organisations: each
    principal gets a Django user of its own under a de-duplicated username, and keeps it."""
    env, database_url = stock_project
    config = native_config(use_null_pool=True, enable_audit_log=False)
    account = _stock_user(database_url, "admin", "root@corp.example")
    with serving("uvicorn", env, STOCK_PROJECT_SERVED["uvicorn"]) as served:
        for road in ROADS:
            namesakes = run_sync(_namesakes(config, "admin", 2))
            seen = [
                sign_in(served.base_url, road, token, principal.organization_id, "/")
                for principal, token in namesakes
            ]
            pks = [signed_in["django_user"] for signed_in in seen]
            assert None not in pks and len({account, *pks}) == 3, seen
            assert all(name.startswith("admin_") for name in _usernames(database_url, pks))
            for (principal, token), pk in zip(namesakes, pks, strict=True):
                again = sign_in(served.base_url, road, token, principal.organization_id, "/")
                assert again["django_user"] == pk
                assert (principal.organization_id, principal.id, pk) in _links(database_url)
        assert _usernames(database_url, [account]) == ["admin"]
        served.assert_alive()


@pytest.mark.parametrize("stock_project", ["stock", "sqlite"], indirect=True)
def test_first_sign_ins_of_namesakes_at_once_get_a_user_each(
    stock_project: tuple[dict[str, str], str], native_config: Any
) -> None:
    """Eight first sign-ins of four principals of one username side by side on the threads of
    one worker: four Django users, each linked to its principal, under four usernames."""
    env, database_url = stock_project
    config = native_config(use_null_pool=True, enable_audit_log=False)
    served_by = ["--workers", "1", "--threads", "8", "tests.django.stock_project.wsgi"]
    with serving("gunicorn", env, served_by) as served:
        namesakes = run_sync(_namesakes(config, "ann", 4))
        rush = [(road, namesake) for road in ROADS for namesake in namesakes]

        def mirrored(sign_in_of: tuple[str, tuple[Any, str]]) -> Any:
            road, (principal, token) = sign_in_of
            return sign_in(served.base_url, road, token, principal.organization_id, "/")

        with ThreadPoolExecutor(8) as pool:
            seen = [signed_in["django_user"] for signed_in in pool.map(mirrored, rush)]
        by_principal: dict[str, set[Any]] = {principal.id: set() for principal, _ in namesakes}
        for (_, (principal, _)), pk in zip(rush, seen, strict=True):
            by_principal[principal.id].add(pk)
        assert all(len(pks) == 1 and None not in pks for pks in by_principal.values()), seen
        pks = [pks.pop() for pks in by_principal.values()]
        assert len(set(pks)) == 4
        assert len(set(_usernames(database_url, pks))) == 4
        links = {(kavex_id, user_id) for _, kavex_id, user_id in _links(database_url)}
        assert links == set(zip(by_principal, pks, strict=True))
        served.assert_alive()


@pytest.mark.parametrize("road", ROADS)
def test_names_longer_than_the_model_keeps_are_cut_to_fit(
    memory: MemoryStack, base_url: str, road: str
) -> None:
    """A principal whose names run beyond the 150 characters the model's name fields keep
    gets its Django user at its first sign-in, its names cut to fit; when they grow later,
    the rest of the change (a new address) is still copied."""
    from kavex.django.user_sync import get_user_synchronizer

    principal, token = memory.user_with_token(
        "org-1", email=f"ann-{road}@corp.example", display_name="A " + "b" * 200
    )
    first = sign_in(base_url, road, token, "org-1")
    assert first["django_user"] is not None
    stored = get_user_model().objects.get(pk=first["django_user"])
    assert (stored.first_name, stored.last_name) == ("A", "b" * 150)

    moved = UserUpdateInput(first_name="c" * 200, email=f"ann-{road}@elsewhere.example")
    principal = run_sync(memory.provider.update_user(principal.id, moved, "org-1"))
    token = run_sync(memory.provider.create_session(principal, "org-1")).access_token
    get_user_synchronizer().invalidate_cache(principal.id)
    assert sign_in(base_url, road, token, "org-1")["django_user"] == first["django_user"]
    stored = get_user_model().objects.get(pk=first["django_user"])
    assert (stored.first_name, stored.email) == ("c" * 150, f"ann-{road}@elsewhere.example")


@pytest.fixture
def usernames_unique_in_any_case() -> Iterator[None]:
    """The project's usernames are unique whatever their letter case, as Django's
    documentation shows a project declaring it: a unique constraint on the lowered name."""
    from django.db import connection
    from django.db.models import UniqueConstraint
    from django.db.models.functions import Lower

    model = get_user_model()
    constraint = UniqueConstraint(Lower("username"), name="username_unique_in_any_case")
    with connection.schema_editor() as editor:
        editor.add_constraint(model, constraint)
    try:
        yield
    finally:
        model.objects.all().delete()
        with connection.schema_editor() as editor:
            editor.remove_constraint(model, constraint)


@pytest.mark.usefixtures("usernames_unique_in_any_case")
@pytest.mark.parametrize("road", ROADS)
def test_a_username_taken_in_another_letter_case_gets_the_next_free_one(
    memory: MemoryStack, base_url: str, road: str
) -> None:
    """A project whose usernames are unique in any letter case, its account "admin", and
    principals named "Admin" and "ADMIN": each gets a Django user of its own."""
    account = get_user_model().objects.create(username="admin")
    pks = []
    for username in ("Admin", "ADMIN"):
        _, token = memory.user_with_token("org-1", username=username)
        pks.append(sign_in(base_url, road, token, "org-1")["django_user"])
    assert None not in pks and len({account.pk, *pks}) == 3
    names = [get_user_model().objects.get(pk=pk).username for pk in pks]
    assert names == ["Admin_1", "ADMIN_2"]


# Texts that no database column keeps as given (a NUL, a lone surrogate), from an
# application's own provider, and the username and first name each becomes.
UNKEPT_TEXTS = [
    ({"username": "ann\x00"}, ("ann", "")),
    ({"username": "\ud800bea"}, ("bea", "")),
    ({"display_name": "Cy\x00 Smith"}, ("cy_smith", "Cy")),
    ({"first_name": "Di\ud800", "email": "di\x00@corp.example"}, ("di", "Di")),
]


@pytest.mark.parametrize("road", ROADS)
def test_characters_no_database_keeps_never_fail_a_sign_in(
    memory: MemoryStack, base_url: str, road: str
) -> None:
    seen = set()
    for number, (fields, (username, first_name)) in enumerate(UNKEPT_TEXTS):
        principal = memory.provider.seed_user(f"kx-{number}", "org-1").model_copy(update=fields)
        token = run_sync(memory.provider.create_session(principal, "org-1")).access_token
        pk = sign_in(base_url, road, token, "org-1")["django_user"]
        assert pk is not None
        stored = get_user_model().objects.get(pk=pk)
        assert stored.username.startswith(username) and stored.first_name == first_name
        assert sign_in(base_url, road, token, "org-1")["django_user"] == pk
        seen.add(pk)
    assert len(seen) == len(UNKEPT_TEXTS)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("principal_id", ["kx-\x00-1", "kx-\ud800-1", "kx-\n-1"])
def test_an_id_no_database_keeps_gets_no_django_user_and_no_server_error(
    memory: MemoryStack, base_url: str, road: str, principal_id: str
) -> None:
    """An id no back end gives (a NUL, a lone surrogate, a control character in it): no
    Django user, as for an id beyond the link's length; Django's login is refused, the REST
    framework serves the principal without one."""
    principal = memory.provider.seed_user(principal_id, "org-1")
    token = run_sync(memory.provider.create_session(principal, "org-1")).access_token
    status = without_django_user(base_url, road, token, "org-1", "/public/")
    assert status == (200 if road == "rest-framework" else 401)


@pytest.mark.parametrize("road", ROADS)
def test_a_username_in_a_look_alike_form_gets_the_form_django_keeps(
    memory: MemoryStack, base_url: str, road: str
) -> None:
    """Django keeps a username in its compatibility form (NFKC), as its own ``create_user``
    and forms make it: principals named "\uff41\uff44\uff4d\uff49\uff4e" (full width) and
    "\u1d43dmin" beside the project's "admin" are "admin_1" and "admin_2", never a second
    "admin" to the eye."""
    get_user_model().objects.create(username="admin")
    names = []
    for username in ("\uff41\uff44\uff4d\uff49\uff4e", "\u1d43dmin"):
        _, token = memory.user_with_token("org-1", username=username)
        pk = sign_in(base_url, road, token, "org-1")["django_user"]
        names.append(get_user_model().objects.get(pk=pk).username)
    assert names == ["admin_1", "admin_2"]


@pytest.mark.parametrize("stock_project", ["plain"], indirect=True)
def test_a_user_model_without_an_address_or_an_active_flag_mirrors_every_principal(
    stock_project: tuple[dict[str, str], str], stack_auth: tuple[StackAuthStandIn, dict[str, str]]
) -> None:
    """A project's own user model of a username and a name alone (``AbstractBaseUser``'s
    active flag, no field): a principal with a vouched address, of a team the project names
    for pairing by address or of another, gets a Django user of its own and keeps it; the
    address, which the model has no field for, plays no part."""
    env, database_url = stock_project
    standin, gateway = stack_auth
    named = {"STOCK_PROJECT_LINK_BY_EMAIL": json.dumps(["t-named"])}
    with serving("uvicorn", {**env, **gateway, **named}, STOCK_PROJECT_SERVED["uvicorn"]) as served:
        for road in ROADS:
            for team in ("t-named", "t-other"):
                principal_id = f"u-{team}-{road}"
                token = _member(
                    standin,
                    team,
                    principal_id,
                    f"{principal_id}@corp.example",
                    display_name="Ada King",
                    primary_email_verified=True,
                )
                first = sign_in(served.base_url, road, token, team, "/")
                assert first["django_user"] is not None, (team, road)
                assert first["first_name"] == "Ada"
                again = sign_in(served.base_url, road, token, team, "/")
                assert again["django_user"] == first["django_user"]
                assert (team, principal_id, first["django_user"]) in _links(database_url)
        served.assert_alive()
