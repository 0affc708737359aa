"""Which Django user a principal is mirrored into, over real HTTP under an ASGI and a WSGI
server: signed in through ``KavexBackend`` into a session (and then as Django's authentication
middleware finds the session's user), or through the REST framework's ``KavexAuthentication``.
The test project's user model has a ``kavex_id`` link field; the stock-user-model project
(``tests.django.stock_project``, served in a process of its own over the native store) has
none, and the integration keeps the link in its own table.

A Django user mirrored for one principal stays that principal's: another principal with the
same verified address (of another organisation, or the next holder of the address in the same
one) gets a Django user of its own, and the first one's names, rights and link are untouched.
"""

from __future__ import annotations

import os
import subprocess
import sys
import uuid
from collections.abc import Iterator
from typing import Any

import httpx
import pytest
from django.contrib.auth import get_user_model
from django.test import override_settings

from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput, UserUpdateInput
from kavex.django.utils import run_sync
from tests.conftest import drop_database, make_database
from tests.django.conftest import MemoryStack
from tests.django.project.settings import SETTINGS
from tests.django.serving import serve_project
from tests.providers.native.conftest import TEST_ENCRYPTION_KEY, TEST_SECRET_KEY
from tests.support.django_example_server import ROOT, serving
from tests.support.native_outage import native_gateway
from tests.support.postgres import Server

ADDRESS = "boss@corp.example"
# Sessions in signed cookies: the project needs no session table.
SESSIONS = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]
ROADS = ["backend-session", "rest-framework"]


@pytest.fixture(params=["uvicorn", "wsgi"])
def base_url(request: pytest.FixtureRequest) -> Iterator[str]:
    middleware = [SETTINGS["MIDDLEWARE"][0], *SESSIONS, *SETTINGS["MIDDLEWARE"][1:]]
    with (
        override_settings(
            MIDDLEWARE=middleware, SESSION_ENGINE="django.contrib.sessions.backends.signed_cookies"
        ),
        serve_project(request.param) as url,
    ):
        yield url


def sign_in(
    base_url: str, road: str, token: str, organization_id: str, prefix: str = "/public/"
) -> dict[str, Any]:
    """The Django user the principal of ``token`` is signed in as, by ``road``; the project's
    views are under ``prefix``."""
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": organization_id}
    with httpx.Client(base_url=base_url, timeout=30) as client:
        if road == "rest-framework":
            response = client.get(f"{prefix}api/django-user/", headers=headers)
            assert response.status_code == 200, response.text
            return dict(response.json())
        response = client.get(f"{prefix}token-login/", headers=headers)
        assert response.status_code == 200, response.text
        signed_in = dict(response.json())
        # The next request of the session: the user Django's middleware finds for it.
        seen = client.get(f"{prefix}session-user/")
        assert (seen.status_code, seen.json()) == (200, signed_in)
        return signed_in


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
    request: pytest.FixtureRequest, pg_server: Server, native_config: Any
) -> Iterator[tuple[dict[str, str], str]]:
    """The environment of the stock-user-model project, on a fresh Django database it has
    migrated, over the module's native store; and that Django database's URL. Parametrized
    indirectly with "uuid", the project's user model is the one with a UUID link field."""
    database = make_database(pg_server)
    config = native_config(use_null_pool=True, enable_audit_log=False)
    env = {
        "STOCK_PROJECT_USER_MODEL": getattr(request, "param", "stock"),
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
    try:
        _migrate(env)
        run_sync(_initialized(config))
        yield env, database.sync_url
    finally:
        drop_database(pg_server, database)


async def _initialized(config: Any) -> None:
    gateway = native_gateway(config)
    await gateway.initialize()
    await gateway.close()


async def _holders_of(config: Any, address: str) -> list[tuple[Any, str]]:
    """Two users of two organisations with the same verified ``address``, each signed in."""
    gateway = native_gateway(config)
    native: Any = gateway.user_store
    await gateway.initialize()
    try:
        holders = []
        for name in ("Alice", "Mallory"):
            org = await native.create_organization(
                OrganizationCreateInput(name=f"{name} {uuid.uuid4().hex[:8]}")
            )
            fields = UserCreateInput(email=address, is_verified=True, first_name=name)
            user = (await gateway.create_user(fields, org.id)).value
            holders.append((user, (await native.create_session(user, org.id)).access_token))
        return holders
    finally:
        await gateway.close()


def _stock_user(database_url: str, username: str, email: str) -> int:
    """A Django user the project made itself (a superuser, say), linked to no principal."""
    import psycopg2

    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute(
            "INSERT INTO auth_user (password, is_superuser, username, first_name, last_name,"
            " email, is_staff, is_active, date_joined)"
            " VALUES ('!', true, %s, 'Boss', '', %s, true, true, now()) RETURNING id",
            (username, email),
        )
        (pk,) = cur.fetchone()  # type: ignore[misc]
    return int(pk)


def _links(database_url: str) -> set[tuple[str, str, int]]:
    import psycopg2

    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT organization_id, kavex_id, user_id FROM kavex_django_user_link")
        return set(cur.fetchall())


# The stock-user-model project's application as each server is given it.
STOCK_PROJECT_SERVED = {
    "uvicorn": ["tests.django.stock_project.asgi:application"],
    "gunicorn": ["--workers", "1", "--threads", "4", "tests.django.stock_project.wsgi"],
}


@pytest.mark.parametrize("server", ["uvicorn", "gunicorn"])
def test_on_the_stock_user_model_the_integration_keeps_the_link_itself(
    stock_project: tuple[dict[str, str], str], native_config: Any, server: str
) -> None:
    """Django's own user model holds no Kavex id: the first principal with the vouched address
    takes over the one Django user holding it, and keeps it; a principal of another
    organisation with that address gets a user of its own."""
    env, database_url = stock_project
    config = native_config(use_null_pool=True, enable_audit_log=False)
    with serving(server, env, STOCK_PROJECT_SERVED[server]) as served:
        base = served.base_url
        for road in ROADS:
            address = f"boss-{road}@corp.example"
            boss = _stock_user(database_url, f"boss-{road}", address)
            (alice, alice_token), (mallory, mallory_token) = run_sync(_holders_of(config, address))
            first = sign_in(base, road, alice_token, alice.organization_id, "/")
            assert (first["django_user"], first["superuser"]) == (boss, True)
            second = sign_in(base, road, mallory_token, mallory.organization_id, "/")
            assert second["django_user"] not in (None, boss)
            assert (second["superuser"], second["first_name"]) == (False, "Mallory")
            again = sign_in(base, road, alice_token, alice.organization_id, "/")
            assert (again["django_user"], again["first_name"]) == (boss, "Alice")
            links = _links(database_url)
            assert (alice.organization_id, alice.id, boss) in links
            assert (mallory.organization_id, mallory.id, second["django_user"]) in links
        served.assert_alive()


def _link_field(database_url: str, pk: int) -> str | None:
    import psycopg2

    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT kavex_id FROM uuid_users_user WHERE id = %s", (pk,))
        (kavex_id,) = cur.fetchone()  # type: ignore[misc]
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
