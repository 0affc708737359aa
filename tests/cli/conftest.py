"""The command line under test: click's runner, fresh databases, file secrets, SQL look-ups."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import psycopg2
import pytest
from click.testing import CliRunner, Result
from sqlalchemy.engine import make_url

from kavex.cli.main import cli
from kavex.cli.services import _build_api_key_config, key_provider_class
from kavex.core.types import ApiKeyTier
from kavex.providers.native.migrations import versions
from tests.conftest import TestDatabase, drop_database, make_database
from tests.support import moto_aws, postgres

# The newest schema version: one module per version under the migrations package.
LATEST_VERSION = len(list(Path(versions.__file__).parent.glob("v[0-9][0-9][0-9]_*.py")))
KEY_PROVIDER_MODULE = "kavex.providers.native.api_key_provider"
KAVEX = Path(sys.executable).with_name("kavex")
# The variables a command reads: a test's process starts with none of them.
COMMAND_VARIABLES = (
    "ENV",
    "ENVIRONMENT",
    "KAVEX_DATABASE_URL",
    "KAVEX_DATABASE_URL_SECRET",
    "KAVEX_DATABASE_CONNECT_TIMEOUT",
    "KAVEX_SECRET_KEY",
    "KAVEX_ENCRYPTION_KEY",
    "KAVEX_ALLOW_INSECURE_FILE_SECRET",
)


@pytest.fixture(autouse=True)
def plain_file_warning_untaken(monkeypatch) -> None:
    """The file backend warns once per process: each in-process test starts before it."""
    from kavex.cli.secrets import file

    monkeypatch.setattr(file, "_warning_given", False, raising=False)


@pytest.fixture
def development(monkeypatch) -> None:
    """A development environment, where the file backend stores without the override, and
    none of the command line's variables set."""
    monkeypatch.setenv("ENV", "development")
    for name in (
        "KAVEX_DATABASE_URL",
        "KAVEX_DATABASE_URL_SECRET",
        "KAVEX_SECRET_KEY",
        "KAVEX_ENCRYPTION_KEY",
        "KAVEX_ALLOW_INSECURE_FILE_SECRET",
    ):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def moto_url() -> Iterator[str]:
    with moto_aws.moto_server() as url:
        yield url


@pytest.fixture
def aws_sdk(monkeypatch, moto_url: str, tmp_path: Path) -> str:
    """A clean moto, with the SDK of this process pointed at it; moto's URL."""
    moto_aws.reset(moto_url)
    for name, value in moto_aws.sdk_environment(moto_url, tmp_path).items():
        monkeypatch.setenv(name, value)
    moto_aws.fresh_sdk_session(monkeypatch)
    return moto_url


@pytest.fixture
def fresh_db(pg_server: postgres.Server) -> Iterator[TestDatabase]:
    """An empty database of the test's own."""
    db = make_database(pg_server)
    try:
        yield db
    finally:
        drop_database(pg_server, db)


@pytest.fixture(scope="session")
def upgraded_db(pg_server: postgres.Server) -> Iterator[TestDatabase]:
    """A database brought up by ``kavex db upgrade`` once for the run: the original that
    ``migrated_db`` copies, which no test touches."""
    db = make_database(pg_server)
    try:
        done = kavex("db", "upgrade", env=clean_environment(KAVEX_DATABASE_URL=db.async_url))
        assert done.returncode == 0, done.stderr
        yield db
    finally:
        drop_database(pg_server, db)


@pytest.fixture
def migrated_db(pg_server: postgres.Server, upgraded_db: TestDatabase) -> Iterator[TestDatabase]:
    """A database of the test's own, its schema brought up by ``kavex db upgrade``: a copy of
    the run's upgraded database, made in a moment where an upgrade takes seconds."""
    db = make_database(pg_server, template=upgraded_db)
    try:
        yield db
    finally:
        drop_database(pg_server, db)


def hidden_password(url: str) -> str:
    """``url`` as the commands show it: whole, its password as the toolkit hides it."""
    return make_url(url).render_as_string(hide_password=True)


def clean_environment(**settings: str) -> dict[str, str]:
    """This process's environment without the command's variables, plus ``settings``."""
    env = {name: value for name, value in os.environ.items() if name not in COMMAND_VARIABLES}
    return {**env, **settings}


def kavex(
    *args: str, env: dict[str, str], input: str | None = None
) -> subprocess.CompletedProcess[str]:
    """A real ``kavex`` process from the installed environment, its output kept apart."""
    assert KAVEX.exists(), f"{KAVEX} is missing: reinstall the environment (./scripts/test)"
    # The time-out only guards the run against a hang; nothing here measures time.
    return subprocess.run(
        [str(KAVEX), *args], env=env, input=input, capture_output=True, text=True, timeout=120
    )


def run(*args: str, input: str | None = None, env: dict[str, str] | None = None) -> Result:
    """``kavex args...`` through click's runner; standard output and error kept apart."""
    return CliRunner().invoke(cli, list(args), input=input, env=env)


def query(db: TestDatabase, statement: str, *params: Any) -> list[tuple[Any, ...]]:
    conn = psycopg2.connect(db.sync_url)
    try:
        with conn, conn.cursor() as cur:
            cur.execute(statement, params)
            return list(cur.fetchall()) if cur.description else []
    finally:
        conn.close()


def file_secret(path: Path) -> str:
    return f"file://{path}"


def key_works(database_url: str, key: str) -> bool:
    """Whether the store at ``database_url`` accepts ``key`` now."""

    async def check() -> bool:
        provider = key_provider_class()(_build_api_key_config(database_url))
        try:
            return await provider.validate_api_key(key) is not None
        finally:
            await provider.close()

    return asyncio.run(check())


async def _with_provider(database_url: str, work: Any) -> Any:
    # The application's provider: it seeds the default organisation the keys belong to.
    settings = _build_api_key_config(database_url).model_copy(update={"auto_create_tables": True})
    provider = key_provider_class()(settings)
    try:
        await provider.initialize()
        return await work(provider)
    finally:
        await provider.close()


def issue(database_url: str, name: str, **options: Any) -> tuple[str, str]:
    """A new organisation key in the store; its id and plain value."""

    async def create(provider: Any) -> tuple[str, str]:
        key, plain = await provider.create_api_key(
            name=name, tier=ApiKeyTier.ORGANIZATION, organization_id="default", **options
        )
        return key.id, plain

    return asyncio.run(_with_provider(database_url, create))


def api_keys(db: TestDatabase) -> list[tuple[Any, ...]]:
    """Every stored key: id, name, tier, active flag, scopes, metadata; oldest first."""
    return query(
        db,
        "SELECT id, name, tier, is_active, scopes_json, metadata_json FROM kavex.api_keys"
        " ORDER BY created_at",
    )
