"""The suite's PgBouncer (``tests.support.pgbouncer``) when another process holds its port: a
pooler that did not get its port is never taken for one that runs."""

from __future__ import annotations

import socket
from collections.abc import Iterator
from contextlib import closing

import psycopg2
import pytest

from tests.support import pgbouncer, postgres
from tests.support.closed_port import free_port


@pytest.fixture
def listener() -> Iterator[socket.socket]:
    """A loopback listener of another program, which takes connections and answers none."""
    with socket.create_server(("127.0.0.1", 0)) as held:
        held.setblocking(False)
        yield held


def _reached(held: socket.socket) -> bool:
    try:
        held.accept()[0].close()
    except BlockingIOError:
        return False
    return True


def _answers(bouncer: pgbouncer.Bouncer) -> bool:
    with closing(psycopg2.connect(bouncer.server.dsn("postgres"), connect_timeout=10)) as conn:
        with conn.cursor() as cur:
            cur.execute("SELECT 1")
            return bool(cur.fetchone() == (1,))


def test_a_port_taken_before_the_pooler_binds_it_is_passed_over_for_another(
    monkeypatch: pytest.MonkeyPatch, pg_server: postgres.Server, listener: socket.socket
) -> None:
    """The port found free is taken before PgBouncer starts: it starts on another port, and the
    program on the first is sent nothing."""
    pgbouncer.require()
    taken = listener.getsockname()[1]
    ports = iter([taken])
    monkeypatch.setattr(pgbouncer, "free_port", lambda: next(ports, None) or free_port())
    with pgbouncer.running(pg_server, "session") as bouncer:
        assert bouncer.server.port != taken
        assert _answers(bouncer)
    assert not _reached(listener)


def test_a_restart_whose_port_another_program_took_fails_saying_so(
    pg_server: postgres.Server,
) -> None:
    """The pooler ended and its port taken before it starts again there: the restart fails,
    with PgBouncer's own words, rather than hand the other program's port on."""
    bouncer = pgbouncer.start(pg_server, "transaction")
    try:
        assert _answers(bouncer)
        bouncer.process.terminate()
        bouncer.process.wait()
        with socket.create_server(("127.0.0.1", bouncer.server.port)) as held:
            held.setblocking(False)
            with pytest.raises(RuntimeError, match="Address already in use"):
                bouncer.restart()
            assert not _reached(held)
    finally:
        bouncer.stop()
