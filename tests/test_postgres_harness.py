"""The suite's PostgreSQL fixtures hand out real, fresh and separate databases."""

from sqlalchemy import text

from tests.conftest import TestDatabase, drop_database, make_database


async def test_engine_reaches_its_own_fresh_database(engine, database: TestDatabase) -> None:
    async with engine.connect() as conn:
        name = (await conn.execute(text("SELECT current_database()"))).scalar_one()
        tables = (
            await conn.execute(
                text(
                    "SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema')"
                )
            )
        ).scalar_one()
    assert name == database.name
    assert tables == 0


def test_made_databases_are_distinct_and_dropped(pg_server) -> None:
    import psycopg2

    first, second = make_database(pg_server), make_database(pg_server)
    assert first.name != second.name
    for db in (first, second):
        drop_database(pg_server, db)
    conn = psycopg2.connect(pg_server.dsn("postgres"))
    try:
        with conn.cursor() as cur:
            cur.execute(
                "SELECT count(*) FROM pg_database WHERE datname IN (%s, %s)",
                (first.name, second.name),
            )
            assert cur.fetchone()[0] == 0
    finally:
        conn.close()
