"""The migration runner as the ``db`` commands use it: built from the resolved URL, its
blocking calls run off the event loop, its engines released however the command ends."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING, Any, TypeVar

from kavex.cli.group import fail_database
from kavex.cli.native_store import load_native

if TYPE_CHECKING:
    from kavex.cli.database_target import DatabaseTarget

T = TypeVar("T")


def _load() -> tuple[Any, Any, Any, Any, Any]:
    from sqlalchemy.ext.asyncio import create_async_engine

    from kavex.providers.native.database_url import async_connect_args
    from kavex.providers.native.driver_options import store_url
    from kavex.providers.native.migrations import KAVEX_SCHEMA, MigrationRunner

    return create_async_engine, store_url, async_connect_args, KAVEX_SCHEMA, MigrationRunner


def schema_name() -> str:
    return str(load_native(_load, hint=False)[3])


@asynccontextmanager
async def migration_runner(target: DatabaseTarget) -> AsyncIterator[Any]:
    """A runner over the target's database, whose engine and the runner's own are disposed
    after; a URL the store would refuse (one read two ways, an option its driver cannot take)
    ends the command as the store's refusal, naming the option and never its value."""
    create_async_engine, store_url, connect_args, _, runner_class = load_native(_load, hint=False)
    try:
        engine = create_async_engine(
            store_url(target.url), connect_args=connect_args(target.connect_timeout)
        )
    except Exception as exc:
        fail_database("Invalid database URL", exc)
    try:
        runner = runner_class(engine, connect_timeout=target.connect_timeout)
        try:
            yield runner
        finally:
            runner.close()
    finally:
        await engine.dispose()


async def blocking(call: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    """A runner call, which blocks on psycopg2, in the default executor."""
    return await asyncio.to_thread(call, *args, **kwargs)


def version_tag(version: int) -> str:
    return f"V{version:03d}"
