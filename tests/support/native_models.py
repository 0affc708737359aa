"""Helpers for tests of the native models: their tables on a real database and sessions
whose work is rolled back afterwards."""

from __future__ import annotations

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

from sqlalchemy import create_engine, text
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession

SCHEMA = "kavex"
SCHEMA_MAP = {None: SCHEMA}


def create_model_tables(sync_url: str) -> None:
    """Create the schema and every table of the shared metadata in it, as the bootstrap does."""
    from kavex.providers.native.models import Base

    engine = create_engine(
        sync_url.replace("postgresql://", "postgresql+psycopg2://", 1),
        execution_options={"schema_translate_map": SCHEMA_MAP},
    )
    try:
        with engine.begin() as conn:
            conn.execute(text(f"CREATE SCHEMA IF NOT EXISTS {SCHEMA}"))
            Base.metadata.create_all(conn)
    finally:
        engine.dispose()


@asynccontextmanager
async def rolled_back_session(engine: AsyncEngine) -> AsyncIterator[AsyncSession]:
    """An ORM session on the kavex schema whose commits are savepoints of one outer
    transaction, rolled back at the end."""
    async with engine.connect() as conn:
        conn = await conn.execution_options(schema_translate_map=SCHEMA_MAP)
        outer = await conn.begin()
        # Plain SQL in the tests names no schema either; undone with the rollback.
        await conn.execute(text(f"SET search_path TO {SCHEMA}, public"))
        session = AsyncSession(
            bind=conn, join_transaction_mode="create_savepoint", expire_on_commit=False
        )
        try:
            yield session
        finally:
            await session.close()
            await outer.rollback()
