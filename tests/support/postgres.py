"""A PostgreSQL server for the test run: the configured one, the local one, or a private cluster.

Order of preference:

1. ``KAVEX_TEST_DATABASE_URL`` (a libpq or SQLAlchemy URL of a server the tests may create
   databases on);
2. a server on 127.0.0.1:5432 that accepts the ``postgres`` user without a password;
3. a throw-away cluster made with ``initdb`` in a temporary directory, on a free loopback port,
   stopped and removed when the run ends.

Run as ``python tests/support/postgres.py check`` to learn whether a run can get a server.
"""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

LOCAL_HOST = "127.0.0.1"
LOCAL_PORT = 5432
ENV_URL = "KAVEX_TEST_DATABASE_URL"


@dataclass
class Server:
    """Where the tests reach PostgreSQL: a base URL without a database name."""

    host: str
    port: int
    user: str
    password: str | None = None
    _cluster_dir: Path | None = field(default=None, repr=False)
    _run_as: str | None = field(default=None, repr=False)

    def dsn(self, database: str) -> str:
        """A psycopg2 connection string for one database."""
        auth = self.user if self.password is None else f"{self.user}:{self.password}"
        return f"postgresql://{auth}@{self.host}:{self.port}/{database}"

    def async_url(self, database: str) -> str:
        """An SQLAlchemy asyncpg URL for one database."""
        return self.dsn(database).replace("postgresql://", "postgresql+asyncpg://", 1)

    def stop(self) -> None:
        """Stop and remove the private cluster, if this run started one."""
        if self._cluster_dir is None:
            return
        _run(
            [_binary("pg_ctl"), "-D", str(self._cluster_dir / "data"), "-m", "immediate", "stop"],
            self._run_as,
            check=False,
        )
        shutil.rmtree(self._cluster_dir, ignore_errors=True)
        self._cluster_dir = None


def _accepts(host: str, port: int) -> bool:
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def _binary(name: str) -> str:
    found = shutil.which(name)
    if found:
        return found
    candidates = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"), reverse=True)
    if candidates:
        return candidates[0]
    raise FileNotFoundError(name)


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind((LOCAL_HOST, 0))
        return int(sock.getsockname()[1])


def _run(cmd: list[str], run_as: str | None, check: bool = True) -> None:
    if run_as is not None:
        cmd = ["runuser", "-u", run_as, "--", *cmd]
    subprocess.run(cmd, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _server_from_url(url: str) -> Server:
    from urllib.parse import urlsplit

    parts = urlsplit(url.replace("+asyncpg", "").replace("+psycopg2", ""))
    return Server(
        host=parts.hostname or LOCAL_HOST,
        port=parts.port or LOCAL_PORT,
        user=parts.username or "postgres",
        password=parts.password,
    )


def _start_cluster() -> Server:
    initdb, pg_ctl = _binary("initdb"), _binary("pg_ctl")
    # initdb refuses to run as root: hand the cluster to the postgres system user.
    run_as = None
    if os.geteuid() == 0:
        try:
            account = pwd.getpwnam("postgres")
        except KeyError as exc:
            raise RuntimeError(
                "Running as root, a private PostgreSQL cluster needs the 'postgres' system user; "
                "install Debian's postgresql package or set KAVEX_TEST_DATABASE_URL."
            ) from exc
        run_as = account.pw_name
    base = Path(tempfile.mkdtemp(prefix="kavex-pg-"))
    if run_as is not None:
        os.chown(base, account.pw_uid, account.pw_gid)
    data = base / "data"
    port = _free_port()
    _run([initdb, "-D", str(data), "-U", "postgres", "--auth=trust", "-E", "UTF8"], run_as)
    _run(
        [
            pg_ctl,
            "-D",
            str(data),
            "-l",
            str(base / "server.log"),
            "-w",
            "-o",
            f"-p {port} -k {base} -c listen_addresses={LOCAL_HOST} -c fsync=off",
            "start",
        ],
        run_as,
    )
    return Server(LOCAL_HOST, port, "postgres", _cluster_dir=base, _run_as=run_as)


def acquire() -> Server:
    """The server this run uses; a private cluster is started when nothing else answers."""
    url = os.environ.get(ENV_URL)
    if url:
        return _server_from_url(url)
    if _accepts(LOCAL_HOST, LOCAL_PORT):
        return Server(LOCAL_HOST, LOCAL_PORT, "postgres")
    return _start_cluster()


def problem() -> str | None:
    """Why no server can be had, or none when one can."""
    if os.environ.get(ENV_URL) or _accepts(LOCAL_HOST, LOCAL_PORT):
        return None
    try:
        _binary("initdb")
        _binary("pg_ctl")
    except FileNotFoundError as exc:
        return (
            f"No PostgreSQL server answers on {LOCAL_HOST}:{LOCAL_PORT} and '{exc}' was not found "
            "on PATH or under /usr/lib/postgresql/*/bin. Install the PostgreSQL server "
            "(for example 'apt-get install postgresql'), or point KAVEX_TEST_DATABASE_URL at a "
            "server the tests may create databases on."
        )
    return None


if __name__ == "__main__":
    if sys.argv[1:] != ["check"]:
        sys.exit("usage: postgres.py check")
    reason = problem()
    if reason:
        sys.exit(reason)
