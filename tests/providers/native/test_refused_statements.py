"""A statement the database refuses for a reason no caller can mend (here the store's own login
lacks its rights on the tables) answers an outage that names the SQLSTATE, on every road: never
an exception out of a call that answers a ``Result``, nor a refused credential."""

from __future__ import annotations

import uuid
from collections.abc import Callable, Iterator

import pytest

from kavex.core.types.inputs import PasswordCredentials
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeConfig, NativeProvider
from tests.conftest import TestDatabase, _admin
from tests.support import postgres
from tests.support.native_migrations import connect
from tests.support.native_tenant import PASSWORD, gateway_over, signed_in_user


@pytest.fixture
def rightless_login(
    pg_server: postgres.Server, native_database: TestDatabase
) -> Iterator[postgres.Server]:
    """The server as a login role of no rights of its own (a test grants it what it may)."""
    role, password = f"kavex_rightless_{uuid.uuid4().hex[:8]}", uuid.uuid4().hex
    _admin(pg_server, f"CREATE ROLE \"{role}\" LOGIN PASSWORD '{password}'")
    try:
        yield postgres.Server(pg_server.host, pg_server.port, role, password)
    finally:
        with connect(native_database.sync_url) as conn, conn.cursor() as cur:
            cur.execute(f'DROP OWNED BY "{role}"')  # its rights, so that it can be dropped
        _admin(pg_server, f'DROP ROLE IF EXISTS "{role}"')


async def test_a_statement_the_database_refuses_answers_an_outage_on_every_road(
    native_config: Callable[..., NativeConfig],
    native_database: TestDatabase,
    rightless_login: postgres.Server,
) -> None:
    seeding = NativeProvider(native_config())
    try:
        user = await signed_in_user(gateway_over(seeding), seeding)
    finally:
        await seeding.close()
    with connect(native_database.sync_url) as conn, conn.cursor() as cur:
        # The schema, and no table in it.
        cur.execute(f'GRANT USAGE ON SCHEMA kavex TO "{rightless_login.user}"')
    url = rightless_login.async_url(native_database.name)
    store = NativeProvider(
        native_config(database_url=url, auto_create_tables=False, enable_audit_log=False)
    )
    gateway = gateway_over(store)
    try:
        answers = [
            await gateway.validate_session(user.session, user.org),
            await gateway.check_permission(user.user_id, "docs:write", user.org),
            await gateway.authenticate(
                PasswordCredentials(email=user.email, password=PASSWORD), user.org
            ),
        ]
    finally:
        await gateway.close()
    for answer in answers:
        assert answer.error.code == ErrorCode.PROVIDER_UNAVAILABLE, answer.error
        assert "the database refused a statement (SQLSTATE 42501)" in answer.error.message
