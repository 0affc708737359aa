"""The documented Django example, served by a real ASGI or WSGI server in a process of its own.

``serving(server, env)`` starts ``python -m tests.support.django_example_server SERVER ARGS``
on a loopback port the system gives the server and yields the running server. That program
records every SQL statement the serving process sends (its first line, one line each, appended
to the file the ``KAVEX_TEST_STATEMENT_LOG`` variable names, when it is set) and then runs the
server's own command line with the documented arguments, so the test serves what a user would.
"""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tests.support.processes import end

ROOT = Path(__file__).resolve().parents[2]
STATEMENT_LOG = "KAVEX_TEST_STATEMENT_LOG"

# The documented commands; gunicorn runs two worker processes of 8 threads.
COMMANDS = {
    "uvicorn": ["examples.django_service.asgi:application"],
    "gunicorn": ["--workers", "2", "--threads", "8", "examples.django_service.wsgi"],
}


@dataclass
class Served:
    """A server process of the example and where it listens."""

    process: subprocess.Popen[bytes]
    base_url: str
    statement_log: Path
    output: Path

    def statements(self) -> list[str]:
        """Every statement the server's processes have sent so far, in order."""
        return self.statement_log.read_text().splitlines()

    def wait_for_statements(self, count: int, containing: str = "", within: float = 30.0) -> None:
        """Return once ``count`` statements containing ``containing`` have been sent; fail
        after ``within`` seconds."""
        deadline = time.monotonic() + within
        while sum(containing in line for line in self.statements()) < count:
            assert time.monotonic() < deadline, f"fewer than {count} statements with {containing!r}"
            time.sleep(0.02)

    def assert_alive(self) -> None:
        code = self.process.poll()
        assert code is None, f"the server ended with {code}:\n{self.output.read_text()[-3000:]}"

    def stop(self) -> int:
        """Stop the server as a process manager does (SIGTERM); its exit status."""
        self.process.terminate()
        return self.process.wait(timeout=60)


# Each server binds port 0 itself and prints the port the system gave it: a port found free
# here and handed over would be free for any process until the server binds it, and a
# PostgreSQL or stand-in started meanwhile on it would get the test's requests.
ADDRESS = {
    "uvicorn": ["--host", "127.0.0.1", "--port", "0"],
    "gunicorn": ["--bind", "127.0.0.1:0"],
}
# Up to the text after the port: a line may be read before its writer has finished it.
LISTENING = {
    "uvicorn": re.compile(r"Uvicorn running on http://127\.0\.0\.1:(\d+) \("),
    "gunicorn": re.compile(r"Listening at: http://127\.0\.0\.1:(\d+) \("),
}
# A loaded 2-core machine may take many times a quiet one's second or two to import the app.
START_SECONDS = 60


def _accepts(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def _listening_port(server: str, served: Served) -> int:
    """The port ``server`` bound, once it takes connections there (uvicorn's workers listen
    on the socket their supervisor bound and named); fails if the server ends first."""
    deadline = time.monotonic() + START_SECONDS
    port = None
    while port is None or not _accepts(port):
        served.assert_alive()
        assert time.monotonic() < deadline, "the server did not start listening"
        time.sleep(0.05)
        if found := LISTENING[server].search(served.output.read_text(errors="replace")):
            port = int(found.group(1))
    return port


@contextmanager
def serving(
    server: str, env: dict[str, str], arguments: list[str] | None = None
) -> Iterator[Served]:
    """The example under ``server`` ("uvicorn" or "gunicorn") with the documented command, or
    with ``arguments`` (the application and options) when given; bound to loopback, stopped
    when the block ends."""
    with tempfile.TemporaryDirectory(prefix="kavex-django-") as folder:
        log = Path(folder, "statements.log")
        log.touch()
        output = Path(folder, "server.out")
        command = [*(arguments or COMMANDS[server]), *ADDRESS[server]]
        with output.open("wb") as sink:
            process = subprocess.Popen(
                [sys.executable, "-m", __name__, server, *command],
                cwd=ROOT,
                # gunicorn's control socket goes under XDG_RUNTIME_DIR (else a fixed path in
                # the home folder): each server gets its own, as servers started side by side
                # would take over and remove each other's.
                env={**os.environ, **env, STATEMENT_LOG: str(log), "XDG_RUNTIME_DIR": folder},
                stdout=sink,
                stderr=subprocess.STDOUT,
            )
        served = Served(process, "", log, output)
        try:
            served.base_url = f"http://127.0.0.1:{_listening_port(server, served)}"
            yield served
        finally:
            end(process, within=15)


def _record_statements(path: str) -> None:
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    def record(conn: Any, cursor: Any, statement: str, *args: Any) -> None:
        line = " ".join(statement.split()) + "\n"
        # One write of one short line with O_APPEND: the workers' lines never interleave.
        descriptor = os.open(path, os.O_WRONLY | os.O_APPEND)
        try:
            os.write(descriptor, line.encode())
        finally:
            os.close(descriptor)

    event.listen(Engine, "before_cursor_execute", record)
    # The native store's hot reads go straight through the driver.
    import asyncpg

    driver_fetch = asyncpg.Connection.fetch

    async def fetch(self: asyncpg.Connection, query: str, *args: Any, **kwargs: Any) -> Any:
        record(None, None, query)
        return await driver_fetch(self, query, *args, **kwargs)

    asyncpg.Connection.fetch = fetch  # type: ignore[method-assign]


def main(argv: list[str]) -> None:
    server, *arguments = argv
    log = os.environ.get(STATEMENT_LOG)
    if log:
        _record_statements(log)
    if server == "uvicorn":
        import uvicorn

        uvicorn.main.main(args=arguments, prog_name="uvicorn")
    else:
        from gunicorn.app.wsgiapp import run

        sys.argv = ["gunicorn", *arguments]
        run()


if __name__ == "__main__":
    main(sys.argv[1:])
