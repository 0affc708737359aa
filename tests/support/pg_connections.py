"""A service's connections to one database, as the server sees them: those it opens while a
block runs, counted from the server's own log (``log_connections``) whatever the client
thinks it did, those open now, and one of them ended by an administrator."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import contextmanager

from tests.support.pg_admin import admin
from tests.support.postgres import Server

# Where the administrator's statements go: a database the counted clients never use.
ADMIN_DATABASE = "template1"
_AUTHORIZED = "connection authorized:"


@contextmanager
def connections_opened(server: Server, database: str) -> Iterator[Callable[[], int]]:
    """For the block, a count of the connections the server has authorized to ``database``
    since the block began."""
    dsn = server.dsn(ADMIN_DATABASE)
    admin(dsn, "ALTER SYSTEM SET log_connections = 'on'")
    admin(dsn, "SELECT pg_reload_conf()")
    start = server.log.stat().st_size
    tag = f"database={database}"

    def opened() -> int:
        with server.log.open("rb") as log:
            log.seek(start)
            lines = log.read().decode(errors="replace").splitlines()
        return sum(_AUTHORIZED in line and tag in line for line in lines)

    try:
        yield opened
    finally:
        admin(dsn, "ALTER SYSTEM RESET log_connections")
        admin(dsn, "SELECT pg_reload_conf()")


def connections_open(server: Server, database: str) -> int:
    """How many client connections to ``database`` the server has now."""
    return admin(
        server.dsn(ADMIN_DATABASE),
        "SELECT count(*) FROM pg_stat_activity"
        f" WHERE datname = '{database}' AND backend_type = 'client backend'",
    )


def end_one(server: Server, database: str, condition: str = "TRUE") -> int:
    """End one client connection to ``database``, chosen at random among those that
    ``condition`` (on ``pg_stat_activity``) admits; how many were ended, 0 or 1."""
    return admin(
        server.dsn(ADMIN_DATABASE),
        "SELECT count(pg_terminate_backend(pid)) FROM (SELECT pid FROM pg_stat_activity"
        f" WHERE datname = '{database}' AND backend_type = 'client backend' AND {condition}"
        " ORDER BY random() LIMIT 1) AS chosen",
    )
