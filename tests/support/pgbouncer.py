"""Debian's PgBouncer on loopback, in front of a test server, with its own defaults.

Only what a pooler needs to run at all is set: the server's address, a loopback port, the
pooling mode and the clients' login (trust, as the test servers have it). Nothing a store might
need is loosened (no ``ignore_startup_parameters``, no ``max_prepared_statements``, which 1.18
does not have anyway), so a test sees what a deployment with a stock pooler sees. ``start``'s
``settings`` add lines for a test that needs a pooler otherwise set (a small
``max_client_conn``, say).

Each one runs in a temporary folder of its own (configuration, log), as an unprivileged account
when the run is root (PgBouncer refuses root), and ends with the process that started it.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from tests.support import pg_cluster, postgres
from tests.support.closed_port import free_port
from tests.support.processes import default_sigint, end

MODES = ("session", "transaction")
# How a store may reach its database: straight, or through PgBouncer in one of its modes.
REACHED = ("straight", *MODES)
_DEBIAN_BINARY = Path("/usr/sbin/pgbouncer")
# Ten times what a quiet machine needs to open a port.
_START_SECONDS = 20.0
# A port found free may be taken by another process before PgBouncer binds it: a new one is
# tried. (PgBouncer binds port 0 but cannot say which port it got: its log reads ":0".)
_START_ATTEMPTS = 3
_IN_USE = "bind(): Address already in use"
_PR_SET_PDEATHSIG = 1

ABSENT = (
    "PgBouncer is not installed: `apt-get install -y pgbouncer` (.ci/run installs it where it "
    "runs as root with apt)"
)


def binary() -> Path | None:
    found = shutil.which("pgbouncer")
    if found is not None:
        return Path(found)
    return _DEBIAN_BINARY if os.access(_DEBIAN_BINARY, os.X_OK) else None


def require() -> Path:
    """The PgBouncer binary; the test is skipped, saying why, where there is none."""
    found = binary()
    if found is None:
        pytest.skip(ABSENT)
    return found


@dataclass
class Bouncer:
    """A running PgBouncer: ``server`` reaches the databases of the server behind it."""

    mode: str
    server: postgres.Server
    folder: Path
    process: subprocess.Popen[bytes] = field(repr=False)

    def log(self) -> str:
        try:
            return (self.folder / "pgbouncer.log").read_text(errors="replace")
        except OSError:
            return ""

    def stop(self) -> None:
        if self.process.poll() is None:
            # SIGINT is its "safe shutdown": clients first.
            end(self.process, within=_START_SECONDS, sig=signal.SIGINT)
        shutil.rmtree(self.folder, ignore_errors=True)

    def restart(self) -> None:
        """End the pooler at once, every client connection with it (SIGTERM), and start it
        again on the same port with the same settings."""
        end(self.process, within=_START_SECONDS)
        self.process, said = _launched(self.folder, self.server.port)
        _fail_unless_listening(self, said)


def _as_account(uid: int | None, gid: int | None) -> Callable[[], None]:
    """Run in the child before PgBouncer: drop to the account, then end with the parent. Its
    stop sends SIGINT, which a run in the background would have it inherit ignored."""

    def prepare() -> None:
        default_sigint()
        if gid is not None and uid is not None:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        # After the change of account, which clears it.
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)

    return prepare


def _config(server: postgres.Server, mode: str, port: int, folder: Path, extra: str) -> str:
    login = f" user={server.user}" + (f" password={server.password}" if server.password else "")
    return (
        "[databases]\n"
        f"* = host={server.host} port={server.port}{login}\n"
        "[pgbouncer]\n"
        f"listen_addr = {pg_cluster.LOCAL_HOST}\n"
        f"listen_port = {port}\n"
        "unix_socket_dir =\n"
        "auth_type = trust\n"
        f"auth_file = {folder / 'users.txt'}\n"
        f"pool_mode = {mode}\n"
        f"logfile = {folder / 'pgbouncer.log'}\n"
        f"{extra}"
    )


def start(server: postgres.Server, mode: str, **settings: object) -> Bouncer:
    """A PgBouncer in ``mode`` in front of ``server``, with ``settings`` (its own names) added;
    the caller stops it."""
    require()
    folder = Path(tempfile.mkdtemp(prefix=f"kavex-pgbouncer-{mode}-"))
    extra = "".join(f"{name} = {value}\n" for name, value in settings.items())
    (folder / "users.txt").write_text(f'"{server.user}" ""\n')
    for attempt in range(1, _START_ATTEMPTS + 1):
        port = free_port()
        (folder / "pgbouncer.ini").write_text(_config(server, mode, port, folder, extra))
        uid, gid = _account()
        if uid is not None and gid is not None:
            for path in (folder, *folder.iterdir()):
                os.chown(path, uid, gid)
        process, said = _launched(folder, port)
        # Another try only where this one ended for want of its port.
        if process.poll() is None or _IN_USE not in said or attempt == _START_ATTEMPTS:
            break
    bouncer = Bouncer(
        mode, postgres.Server(pg_cluster.LOCAL_HOST, port, server.user), folder, process
    )
    _fail_unless_listening(bouncer, said)
    return bouncer


def _account() -> tuple[int | None, int | None]:
    """The account PgBouncer runs as when the run is root, which it refuses; else none."""
    if os.geteuid() != 0:
        return None, None
    account = pg_cluster.unprivileged_account("PgBouncer refuses to run as root")
    return account.pw_uid, account.pw_gid


def _launch(folder: Path) -> subprocess.Popen[bytes]:
    return subprocess.Popen(
        [str(require()), "-q", str(folder / "pgbouncer.ini")],
        cwd=folder,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        preexec_fn=_as_account(*_account()),
    )


def _listening(port: int) -> str:
    return f"listening on {pg_cluster.LOCAL_HOST}:{port}\n"


def _launched(folder: Path, port: int) -> tuple[subprocess.Popen[bytes], str]:
    """PgBouncer started on ``folder``'s configuration, and what its log says of this start
    once that says it listens on ``port``, or it ended, or the time is up. Its own word, not a
    connection, which any listener on the port (another test's server, say) would take."""
    log = folder / "pgbouncer.log"
    since = log.stat().st_size if log.exists() else 0  # a restart appends to the same log
    process = _launch(folder)
    deadline = time.monotonic() + _START_SECONDS
    while True:
        ended = process.poll() is not None  # before the read: an ended one's log is whole
        said = pg_cluster.logged_since(log, since)
        if _listening(port) in said or ended or time.monotonic() > deadline:
            return process, said
        time.sleep(0.05)


def _fail_unless_listening(bouncer: Bouncer, said: str) -> None:
    """Stop the pooler and fail, with what its log said, unless it said it listens."""
    if _listening(bouncer.server.port) not in said:
        bouncer.stop()
        raise RuntimeError(
            f"PgBouncer did not start on port {bouncer.server.port}:\n{said[-2000:]}"
        )


@contextmanager
def running(server: postgres.Server, mode: str, **settings: object) -> Iterator[Bouncer]:
    bouncer = start(server, mode, **settings)
    try:
        yield bouncer
    finally:
        bouncer.stop()


@contextmanager
def reached(
    server: postgres.Server, database: str, how: str, *, proxy_port: int | None = None
) -> Iterator[dict[str, str]]:
    """A store's settings to reach ``database`` of ``server`` ``how`` (one of ``REACHED``),
    through a proxy on ``proxy_port`` in front of ``server`` where one is given, and through a
    PgBouncer in front of that for the block where ``how`` names a mode."""
    if proxy_port is not None:
        server = postgres.Server(pg_cluster.LOCAL_HOST, proxy_port, server.user, server.password)
    if how == "straight":
        yield {"database_url": server.async_url(database)}
        return
    with running(server, how) as bouncer:
        yield {"database_url": bouncer.server.async_url(database), "pooler": how}
