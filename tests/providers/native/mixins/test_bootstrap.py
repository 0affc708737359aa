"""First-use bootstrap on a real database: migrations, seeding, concurrency and retries.

The tests share the module's database and run in order: the first one finds it empty.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Callable, Iterator

import pytest
from sqlalchemy import delete, select, update
from sqlalchemy.exc import IntegrityError

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native.migrations.runner import MigrationError
from kavex.providers.native.models import OrganizationModel, RoleModel
from tests.conftest import TestDatabase
from tests.support.native_migrations import (
    connect,
    fresh_database,
    runner_for,
    table_migration,
    use_versions_package,
)

BASE_LOGGER = "kavex.providers.native.mixins.base"
STANDARD = ["org_member", "org_admin", "platform_admin"]


def _messages(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == BASE_LOGGER]


async def _roles(provider) -> list[str]:
    async with provider._session_factory() as session:
        return list(
            (await session.execute(select(RoleModel.name).order_by(RoleModel.name))).scalars()
        )


async def _organizations(provider) -> list[tuple[str, str, str]]:
    async with provider._session_factory() as session:
        rows = await session.execute(
            select(OrganizationModel.id, OrganizationModel.name, OrganizationModel.slug)
        )
        return [tuple(row) for row in rows]


async def test_twenty_first_operations_bootstrap_once(
    make_native_provider, native_database: TestDatabase, caplog: pytest.LogCaptureFixture
) -> None:
    first, second = make_native_provider(), make_native_provider()
    with caplog.at_level(logging.DEBUG, logger=BASE_LOGGER):
        await asyncio.gather(*(p.initialize() for p in [first, second] * 10))
    with runner_for(native_database.async_url) as runner:
        assert runner.get_pending_migrations() == []
    assert await _roles(first) == sorted(STANDARD)
    assert await _organizations(first) == [("default", "Default Organization", "default")]
    messages = _messages(caplog)
    assert sum(m.startswith("Applied ") for m in messages) == 1
    assert messages.count("Created default organization: default") == 1
    assert [m for m in messages if m.startswith("Seeded")] == [
        f"Seeded standard role: {name}" for name in STANDARD
    ]
    assert first._tables_created and second._tables_created


@pytest.fixture
def ddl_log(native_database: TestDatabase) -> Iterator[Callable[[], list[str]]]:
    """Records the tag of every DDL command run on the database while the test runs."""
    with connect(native_database.sync_url) as conn, conn.cursor() as cur:
        cur.execute(
            """
            CREATE TABLE public.ddl_log (tag text);
            CREATE FUNCTION public.log_ddl() RETURNS event_trigger LANGUAGE plpgsql AS
              $$ BEGIN INSERT INTO public.ddl_log VALUES (tg_tag); END $$;
            CREATE EVENT TRIGGER log_ddl ON ddl_command_start EXECUTE FUNCTION public.log_ddl();
            """
        )

        def tags() -> list[str]:
            cur.execute("SELECT tag FROM public.ddl_log")
            return [tag for (tag,) in cur.fetchall()]

        try:
            yield tags
        finally:
            cur.execute(
                "DROP EVENT TRIGGER log_ddl; DROP FUNCTION public.log_ddl(); "
                "DROP TABLE public.ddl_log"
            )


async def test_a_current_database_gets_no_ddl(
    make_native_provider, ddl_log, caplog: pytest.LogCaptureFixture
) -> None:
    provider = make_native_provider()
    with caplog.at_level(logging.DEBUG, logger=BASE_LOGGER):
        await provider.initialize()
    assert ddl_log() == []
    assert _messages(caplog)[:2] == ["No pending migrations", "PostgreSQL tables ready"]
    assert not any(m.startswith(("Seeded", "Created")) for m in _messages(caplog))


async def test_a_later_call_returns_at_once(make_native_provider) -> None:
    provider = make_native_provider()
    await provider.initialize()
    engine, factory = provider._engine, provider._session_factory
    # Any database access now fails loudly.
    provider._engine = provider._session_factory = None
    provider.config.auto_seed_standard_roles = False
    await provider.initialize()
    provider._engine, provider._session_factory = engine, factory


async def test_only_missing_roles_are_seeded_in_order(
    make_native_provider, caplog: pytest.LogCaptureFixture
) -> None:
    provider = make_native_provider()
    async with provider._session_factory() as session:
        await session.execute(delete(RoleModel).where(RoleModel.name != "org_admin"))
        await session.execute(update(OrganizationModel).values(name="Renamed", slug="renamed"))
        await session.commit()
    with caplog.at_level(logging.INFO, logger=BASE_LOGGER):
        await provider.initialize()
    assert [m for m in _messages(caplog) if m.startswith(("Seeded", "Created"))] == [
        "Seeded standard role: org_member",
        "Seeded standard role: platform_admin",
    ]
    assert await _roles(provider) == sorted(STANDARD)
    # An existing default organisation is never updated.
    assert await _organizations(provider) == [("default", "Renamed", "renamed")]


@pytest.mark.parametrize(
    ("org", "roles", "expect_org", "expect_roles"),
    [(False, True, False, True), (False, False, False, False), (True, False, True, False)],
)
async def test_seeding_follows_its_switches(
    make_native_provider, org: bool, roles: bool, expect_org: bool, expect_roles: bool
) -> None:
    provider = make_native_provider(
        default_org_id="switched", auto_create_default_org=org, auto_seed_standard_roles=roles
    )
    async with provider._session_factory() as session:
        await session.execute(delete(RoleModel))
        await session.commit()
    await provider.initialize()
    assert ("switched" in [o[0] for o in await _organizations(provider)]) is expect_org
    assert (await _roles(provider) == sorted(STANDARD)) is expect_roles
    async with provider._session_factory() as session:
        await session.execute(delete(OrganizationModel).where(OrganizationModel.id == "switched"))
        await session.commit()


async def test_failed_seeding_is_retried_by_the_next_operation(make_native_provider) -> None:
    provider = make_native_provider(default_org_id="taken")
    async with provider._session_factory() as session:
        await session.execute(delete(RoleModel))
        session.add(OrganizationModel(id="other", name="Holds the slug", slug="taken"))
        await session.commit()
    with pytest.raises(IntegrityError):
        await provider.initialize()
    assert provider._tables_created is False
    assert await _roles(provider) == []  # the roles wait for the organisation

    async with provider._session_factory() as session:
        await session.execute(delete(OrganizationModel).where(OrganizationModel.id == "other"))
        await session.commit()
    await provider.initialize()
    assert provider._tables_created is True
    assert ("taken", "Default Organization", "taken") in await _organizations(provider)
    assert await _roles(provider) == sorted(STANDARD)


async def test_without_auto_create_nothing_runs(make_native_provider) -> None:
    provider = make_native_provider(
        database_url="postgresql+asyncpg://u:p@127.0.0.1:1/gone", auto_create_tables=False
    )
    await provider._ensure_tables()
    assert provider._tables_created is False


async def test_a_failed_migration_is_retried(
    make_native_provider, pg_server, tmp_path, monkeypatch: pytest.MonkeyPatch
) -> None:
    use_versions_package(
        tmp_path,
        monkeypatch,
        {
            "v001_one.py": table_migration(1),
            "v002_two.py": table_migration(2, fail_up=True),
        },
    )
    with fresh_database(pg_server) as db:
        provider = make_native_provider(
            database_url=db.async_url, auto_create_default_org=False, auto_seed_standard_roles=False
        )
        # Every caller meets an outage, the runner's words its cause and in its message.
        with pytest.raises(ProviderUnavailableError, match="V2") as stopped:
            await provider.initialize()
        assert isinstance(stopped.value.__cause__, MigrationError)
        assert provider._tables_created is False
        (tmp_path / "fixed").mkdir()
        use_versions_package(tmp_path / "fixed", monkeypatch, {"v002_two.py": table_migration(2)})
        await provider.initialize()
        assert provider._tables_created is True
        with runner_for(db.async_url) as runner:
            assert runner.get_current_version() == 2
        await provider.close()
