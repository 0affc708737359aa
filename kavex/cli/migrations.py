"""The migration runner as the ``db`` commands use it: built from the resolved URL, its
blocking calls run off the event loop, its engines released however the command ends."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import Any, TypeVar

from kavex.cli.services import load_native

T = TypeVar("T")


def _load() -> tuple[Any, Any, Any, Any]:
    from sqlalchemy.ext.asyncio import create_async_engine

    from kavex.providers.native.database_url import engine_url
    from kavex.providers.native.migrations import KAVEX_SCHEMA, MigrationRunner

    return create_async_engine, engine_url, KAVEX_SCHEMA, MigrationRunner


def schema_name() -> str:
    return str(load_native(_load, hint=False)[2])


@asynccontextmanager
async def migration_runner(database_url: str) -> AsyncIterator[Any]:
    """A runner over ``database_url``, whose engine and the runner's own are disposed after."""
    create_async_engine, engine_url, _, runner_class = load_native(_load, hint=False)
    engine = create_async_engine(engine_url(database_url))
    try:
        runner = runner_class(engine)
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
