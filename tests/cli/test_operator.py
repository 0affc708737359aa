"""The command line as an operator meets it, each command a real ``kavex`` process: where
the database URL comes from, a database that never answers, error lines, what standard error
carries, the first administrator's password, plain-file destinations, help and small
endings."""

from __future__ import annotations

import asyncio
import importlib.util
import os
import platform
import pty
import re
import secrets
import select
import shlex
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

from kavex.cli.main import (
    EXIT_ALREADY_EXISTS,
    EXIT_ERROR,
    EXIT_SUCCESS,
    VALID_SECRET_SCHEMES,
    cli,
)
from tests.cli.conftest import (
    KAVEX,
    LATEST_VERSION,
    api_keys,
    clean_environment,
    file_secret,
    kavex,
    query,
    run,
)
from tests.support import moto_aws
from tests.support.processes import default_sigint
from tests.support.silent_server import SilentServer, silent_server

pytestmark = pytest.mark.long

PASSWORD = "Adm1n-Passw0rd"
NEW_PASSWORD = "N3w-Adm1n-Passw0rd"
# What routine library records look like on standard error, and what a client library's are.
LOG_RECORD = re.compile(r"^\d{4}-\d\d-\d\d [\d:,]+ - (\S+) - (\w+) - ", re.M)


@pytest.fixture
def silent() -> Iterator[SilentServer]:
    with silent_server() as server:
        yield server


def test_the_documented_names_are_reachable_from_main() -> None:
    import kavex.cli.group as group

    assert (EXIT_SUCCESS, EXIT_ALREADY_EXISTS, EXIT_ERROR, VALID_SECRET_SCHEMES) == (
        group.EXIT_SUCCESS,
        group.EXIT_ALREADY_EXISTS,
        group.EXIT_ERROR,
        group.VALID_SECRET_SCHEMES,
    )
    assert cli is group.cli


# Where the URL comes from


@pytest.mark.parametrize(
    ("environment", "command_line", "used", "ignored"),
    [
        (
            "KAVEX_DATABASE_URL",
            "--database-url-secret",
            "--database-url-secret",
            "KAVEX_DATABASE_URL",
        ),
        (
            "KAVEX_DATABASE_URL_SECRET",
            "--database-url",
            "--database-url",
            "KAVEX_DATABASE_URL_SECRET",
        ),
        # The option's own variable holding another value is ignored just as well.
        ("KAVEX_DATABASE_URL", "--database-url", "--database-url", "KAVEX_DATABASE_URL"),
        (
            "KAVEX_DATABASE_URL_SECRET",
            "--database-url-secret",
            "--database-url-secret",
            "KAVEX_DATABASE_URL_SECRET",
        ),
    ],
)
def test_the_command_line_wins_over_the_environment_and_says_so(
    migrated_db, tmp_path: Path, environment: str, command_line: str, used: str, ignored: str
) -> None:
    good_secret, wrong_secret = tmp_path / "good-url", tmp_path / "wrong-url"
    good_secret.write_text(migrated_db.async_url)
    wrong = "postgresql+asyncpg://nobody@127.0.0.1:1/wrong"
    wrong_secret.write_text(wrong)
    values = {
        "KAVEX_DATABASE_URL": wrong,
        "KAVEX_DATABASE_URL_SECRET": file_secret(wrong_secret),
        "--database-url": migrated_db.async_url,
        "--database-url-secret": file_secret(good_secret),
    }
    env = clean_environment(ENV="development", **{environment: values[environment]})
    done = kavex("db", "version", command_line, values[command_line], env=env)
    assert done.returncode == 0, done.stderr
    assert f"Current version: {LATEST_VERSION}" in done.stdout.splitlines()
    assert done.stderr.splitlines()[0] == (
        f"WARNING: the database URL comes from {used}; {ignored} is set too and is ignored."
    )


def test_the_same_url_in_the_option_and_its_variable_warns_of_nothing(migrated_db) -> None:
    env = clean_environment(KAVEX_DATABASE_URL=migrated_db.async_url)
    done = kavex("db", "version", "--database-url", migrated_db.async_url, env=env)
    assert (done.returncode, done.stderr) == (0, "")


def test_both_sources_on_the_command_line_are_a_usage_error(tmp_path: Path) -> None:
    done = kavex(
        "list-keys",
        "--database-url",
        "postgresql+asyncpg://u@127.0.0.1:1/x",
        "--database-url-secret",
        file_secret(tmp_path / "url"),
        env=clean_environment(),
    )
    assert done.returncode == 2
    assert "Usage:" in done.stderr
    assert "--database-url and --database-url-secret were both given: give one." in done.stderr


# A database that accepts and never answers; a URL with an unescaped "@"

HANGING = [
    ["db", "upgrade"],
    ["db", "version"],
    ["list-keys"],
    ["bootstrap-admin", "--email", "ada@example.com"],
    ["bootstrap", "--output-secret", "vault://secret/k"],
]


@pytest.mark.parametrize("args", HANGING, ids=" ".join)
def test_a_database_that_never_answers_ends_in_one_line(silent: SilentServer, args) -> None:
    url = f"postgresql+asyncpg://app:Secr3t-pw@127.0.0.1:{silent.port}/kavex"
    # The wait from the environment, the URL from the option.
    env = clean_environment(ENV="development", KAVEX_DATABASE_CONNECT_TIMEOUT="1")
    done = kavex(*args, "--database-url", url, env=env)
    assert done.returncode == 1
    assert silent.accepted == 1  # one connection tried: one wait of the connect_timeout
    [line] = done.stderr.splitlines()
    assert line.startswith("ERROR: ")
    assert line.endswith(
        "(database URL from --database-url): no answer within 1 s; --connect-timeout (or "
        "KAVEX_DATABASE_CONNECT_TIMEOUT) sets the wait"
    )
    assert "Secr3t" not in done.stdout + done.stderr


def test_the_connect_timeout_is_bounded() -> None:
    for value in ("0", "-1", "nan", "100000"):
        result = run("db", "version", "--connect-timeout", value, "--database-url", "x")
        assert result.exit_code == 2, value


@pytest.mark.parametrize(
    "args", [["db", "upgrade"], ["list-keys"], ["bootstrap-admin", "--email", "a@b.c"], ["verify"]]
)
def test_an_unescaped_at_in_the_password_is_refused_before_connecting(
    silent: SilentServer, args
) -> None:
    url = f"postgresql+asyncpg://app:Secr3t@Pw@127.0.0.1:{silent.port}/kavex"
    done = kavex(*args, env=clean_environment(ENV="development", KAVEX_DATABASE_URL=url))
    assert done.returncode == 1
    assert "percent-encode the characters '@'" in done.stdout + done.stderr
    if args != ["verify"]:  # whose report lists each check
        [line] = done.stderr.splitlines()
        assert line.startswith("ERROR: ")
    assert silent.accepted == 0
    for piece in ("Secr3t", "Pw@"):
        assert piece not in done.stdout + done.stderr


@pytest.mark.parametrize("args", [["db", "upgrade"], ["list-keys"]], ids=" ".join)
def test_a_refused_connection_is_one_line_naming_the_setting(args) -> None:
    url = "postgresql+asyncpg://app:Secr3t-pw@127.0.0.1:1/kavex"
    done = kavex(*args, env=clean_environment(KAVEX_DATABASE_URL=url))
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert re.fullmatch(
        r"ERROR: [A-Z][\w ]+ \(database URL from KAVEX_DATABASE_URL\): .*Connection refused.*",
        line,
    ), line
    for noise in ("psycopg2", "sqlalche.me", "Secr3t", "Error:"):
        assert noise not in done.stderr


# What standard error carries


def _library_loggers(stderr: str) -> set[str]:
    """The loggers of the verbose records on ``stderr`` that are no module of Kavex: Kavex
    logs under its modules' names, so whatever else shows is a library's."""
    names = {m.group(1) for line in stderr.splitlines() if (m := LOG_RECORD.match(line))}
    return {name for name in names if not _is_kavex_module(name)}


def _is_kavex_module(name: str) -> bool:
    try:
        return name.split(".")[0] == "kavex" and importlib.util.find_spec(name) is not None
    except ImportError:  # a name below a module that is no package
        return False


def test_db_upgrade_prints_its_own_lines_and_nothing_else(fresh_db) -> None:
    env = clean_environment(KAVEX_DATABASE_URL=fresh_db.async_url)
    done = kavex("db", "upgrade", env=env)
    assert done.returncode == 0
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert lines[:3] == [
        f"Applying {LATEST_VERSION} migration(s)...",
        "",
        f"Successfully applied {LATEST_VERSION} migration(s):",
    ]
    assert lines[3:] == [f"  V{n:03d}" for n in range(1, LATEST_VERSION + 1)]

    verbose = kavex("-v", "db", "version", env=env)
    assert verbose.returncode == 0
    assert _library_loggers(verbose.stderr) == set()


def test_verbose_aws_bootstrap_writes_the_key_nowhere_but_the_secret(
    migrated_db, tmp_path: Path, moto_url: str, aws_sdk: str
) -> None:
    import boto3

    env = clean_environment(
        **moto_aws.sdk_environment(moto_url, tmp_path), KAVEX_DATABASE_URL=migrated_db.async_url
    )
    done = kavex("-v", "bootstrap", "--output-secret", "aws-secretsmanager://kavex/p", env=env)
    assert done.returncode == 0, done.stderr
    key = boto3.client("secretsmanager").get_secret_value(SecretId="kavex/p")["SecretString"]
    assert key not in done.stdout + done.stderr
    # The verbose run shows Kavex's own records, none of the client libraries' (the database
    # pool's among them).
    assert LOG_RECORD.search(done.stderr)
    assert _library_loggers(done.stderr) == set()


# The first administrator's password


def test_bootstrap_admin_sets_the_password_from_standard_input(migrated_db) -> None:
    env = clean_environment(KAVEX_DATABASE_URL=migrated_db.async_url)
    args = ("bootstrap-admin", "--email", "ada@example.com", "--password-stdin")
    weak = kavex(*args, env=env, input="short\n")
    assert weak.returncode == 1
    assert weak.stderr == (
        "ERROR: The password from standard input is refused: Password must be at least 8 "
        "characters long\n"
    )
    assert query(migrated_db, "SELECT count(*) FROM kavex.organizations") == [(0,)]

    done = kavex(*args, env=env, input=f"{PASSWORD}\n")
    assert done.returncode == 0, done.stderr
    assert PASSWORD not in done.stdout + done.stderr
    [organization] = query(migrated_db, "SELECT id FROM kavex.organizations")
    assert done.stdout.splitlines()[-1] == (
        "The administrator can now log in with this password in organization Platform "
        f"(organization_id {organization[0]})."
    )
    assert asyncio.run(_logs_in(migrated_db.async_url, "ada@example.com", PASSWORD))

    # Once an administrator exists a run changes nothing, its password included, and says so
    # with the command that sets it (for her address in any ASCII case); that command does.
    again = kavex(*args[:2], "ADA@example.com", *args[3:], env=env, input=f"{NEW_PASSWORD}\n")
    assert again.returncode == EXIT_ALREADY_EXISTS, again.stderr
    assert again.stdout.splitlines()[0] == (
        "PLATFORM_ADMIN user(s) already exist (idempotent - no action needed)."
    )
    told = again.stderr.splitlines()
    assert told == [
        "WARNING: the password from standard input was not set: this run changed nothing.",
        "To set the password of ADA@example.com: kavex bootstrap-admin --email ADA@example.com "
        "--organization-slug platform --force --password-stdin < password-file",
    ]
    assert asyncio.run(_logs_in(migrated_db.async_url, "ada@example.com", PASSWORD))
    told_args = shlex.split(told[-1].split(": ", 1)[1].removesuffix(" < password-file"))[1:]
    forced = kavex(*told_args, env=env, input=f"{NEW_PASSWORD}\n")
    assert forced.returncode == 0, forced.stderr
    assert asyncio.run(_logs_in(migrated_db.async_url, "ada@example.com", NEW_PASSWORD))


async def _logs_in(database_url: str, email: str, password: str) -> bool:
    from kavex.core.types import PasswordCredentials
    from kavex.providers.native import NativeConfig, NativeProvider

    provider = NativeProvider(
        NativeConfig(
            database_url=database_url,
            secret_key=secrets.token_urlsafe(32),
            enable_third_party_provider=False,
        )
    )
    try:
        organization = await provider.get_organization_by_slug("platform")
        assert organization is not None
        identity = await provider.authenticate(
            PasswordCredentials(email=email, password=password), organization.id
        )
        return identity.email == email
    finally:
        await provider.close()


def test_a_password_typed_at_a_terminal_is_not_echoed(migrated_db) -> None:
    """--password-stdin with a terminal on standard input (a pseudo-terminal here, in a
    session of its own, so that nothing reaches the test's terminal): a prompt, the line read
    without echo, the password set."""
    controller, terminal = pty.openpty()
    env = clean_environment(KAVEX_DATABASE_URL=migrated_db.async_url)
    process = subprocess.Popen(
        [str(KAVEX), "bootstrap-admin", "--email", "ada@example.com", "--password-stdin"],
        env=env,
        stdin=terminal,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    os.close(terminal)
    try:
        assert process.stdout is not None
        prompt = b""
        while not prompt.endswith(b"(not shown): "):
            assert select.select([process.stdout], [], [], 120)[0], prompt
            chunk = os.read(process.stdout.fileno(), 1)
            assert chunk, prompt
            prompt += chunk
        os.write(controller, f"{PASSWORD}\n".encode())
        out, err = process.communicate(timeout=120)
        echoed = b""
        while select.select([controller], [], [], 0)[0]:
            try:
                echoed += os.read(controller, 4096)
            except OSError:  # the terminal's other end is closed
                break
    finally:
        process.kill()
        process.communicate()
        os.close(controller)
    assert process.returncode == 0, err
    assert PASSWORD.encode() not in echoed + out + err
    assert prompt == b"The administrator's password (not shown): "
    assert asyncio.run(_logs_in(migrated_db.async_url, "ada@example.com", PASSWORD))


# Plain-file destinations, checked before any question or key


def test_a_plain_file_outside_development_is_refused_before_anything(
    fresh_db, tmp_path: Path
) -> None:
    secret = tmp_path / "key"
    env = clean_environment(ENV="production", KAVEX_DATABASE_URL=fresh_db.async_url)
    refused = kavex("bootstrap", "--output-secret", file_secret(secret), env=env, input="")
    assert refused.returncode == 1
    assert refused.stdout == ""
    [line] = refused.stderr.splitlines()
    assert line.startswith("ERROR: file:// secrets are plain text and refused outside ")
    assert "--allow-insecure-file-secret" in line
    # Nothing was asked and nothing touched the database: not even its schema.
    assert query(fresh_db, "SELECT 1 FROM pg_namespace WHERE nspname = 'kavex'") == []

    assert kavex("db", "upgrade", env=env).returncode == 0
    allowed = kavex(
        "bootstrap", "--output-secret", file_secret(secret), "--allow-insecure-file-secret",
        env=env, input="",
    )  # fmt: skip
    assert allowed.returncode == 0, allowed.stderr
    assert "Continue anyway?" not in allowed.stdout
    assert len(api_keys(fresh_db)) == 1


@pytest.mark.parametrize(
    ("environment", "flags", "answer"),
    [
        ("development", ["--allow-insecure-file-secret"], ""),
        ("development", [], "y\n"),
        ("production", ["--allow-insecure-file-secret"], ""),
    ],
    ids=["development", "development-asked", "production-override"],
)
def test_a_plain_file_secret_warns_in_one_line_per_run(
    migrated_db, tmp_path: Path, environment: str, flags: list[str], answer: str
) -> None:
    env = clean_environment(ENV=environment, KAVEX_DATABASE_URL=migrated_db.async_url)
    if environment == "development":  # the URL from a file too: two file secrets, one warning
        (tmp_path / "url").write_text(migrated_db.async_url)
        env = clean_environment(
            ENV=environment, KAVEX_DATABASE_URL_SECRET=file_secret(tmp_path / "url")
        )
    destination = file_secret(tmp_path / "key")
    done = kavex("bootstrap", "--output-secret", destination, *flags, env=env, input=answer)
    assert done.returncode == 0, done.stderr
    [line] = done.stderr.splitlines()
    assert re.fullmatch(r"WARNING: file:// secrets .*plain text.*secret manager.*", line), line
    assert len(api_keys(migrated_db)) == 1


def test_a_dry_run_refuses_the_plain_file_as_the_real_run_does(migrated_db, tmp_path: Path) -> None:
    destination = file_secret(tmp_path / "key")
    env = clean_environment(ENV="production", KAVEX_DATABASE_URL=migrated_db.async_url)
    real = kavex("bootstrap", "--output-secret", destination, env=env, input="")
    dry = kavex("bootstrap", "--output-secret", destination, "--dry-run", env=env, input="")
    assert (dry.returncode, dry.stdout, dry.stderr) == (1, "", real.stderr)
    assert real.returncode == 1 and real.stderr.startswith("ERROR: file:// secrets are plain")

    allowed = ("--dry-run", "--allow-insecure-file-secret")
    done = kavex("bootstrap", "--output-secret", destination, *allowed, env=env, input="")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("DRY RUN: Configuration validated successfully.")
    assert api_keys(migrated_db) == [] and not (tmp_path / "key").exists()


@pytest.mark.parametrize("args", [["db", "version"], ["list-keys"]], ids=" ".join)
def test_a_refused_url_secret_names_no_option_the_command_lacks(tmp_path: Path, args) -> None:
    secret = tmp_path / "url"
    secret.write_text("postgresql+asyncpg://u@127.0.0.1:1/x")
    env = clean_environment(ENV="production", KAVEX_DATABASE_URL_SECRET=file_secret(secret))
    done = kavex(*args, env=env)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith(
        "ERROR: Failed to fetch the database URL from the secret named by "
        "KAVEX_DATABASE_URL_SECRET: FileBackend is not allowed in 'production' environment."
    )
    assert "--allow-insecure-file-secret" not in done.stderr


@pytest.mark.parametrize(
    ("destination", "removed", "message"),
    [
        ("aws-secretsmanager://kavex/p", None, "set AWS_REGION or AWS_DEFAULT_REGION"),
        ("aws-secretsmanager://kavex/p?region=eu-west-1", "boto3", "pip install 'kavex[aws]'"),
        ("vault://secret/p", "hvac", "pip install 'kavex[vault]'"),
        ("gcp-secretmanager://project", None, "Expected: gcp-secretmanager://project-id/"),
    ],
)
def test_a_store_that_could_not_take_the_key_is_found_before_the_key(
    fresh_db, monkeypatch, tmp_path: Path, destination: str, removed: str | None, message: str
) -> None:
    for name in ("AWS_REGION", "AWS_DEFAULT_REGION", "AWS_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-config"))
    if removed is not None:
        monkeypatch.setitem(sys.modules, removed, None)
    for command in (["bootstrap"], ["rotate", "--key-id", "k"]):
        result = run(*command, "--database-url", fresh_db.async_url, "--output-secret", destination)
        assert result.exit_code == 1
        [line] = result.stderr.splitlines()
        assert line.startswith("ERROR: ") and message in line, line
    assert query(fresh_db, "SELECT 1 FROM pg_namespace WHERE nspname = 'kavex'") == []


# Ctrl-C, whenever it comes


def _asleep(pid: int) -> bool:
    """Whether the process's main thread waits (on a read, say), where the kernel knows it.

    A signal that comes between the question and the read under it is seen by the interpreter
    only once the read returns: the wait gives SIGINT the moment a person's Ctrl-C comes."""
    stat = Path(f"/proc/{pid}/stat")
    return not stat.exists() or stat.read_text().rsplit(")", 1)[1].split()[0] == "S"


# The read system call's number, by machine, as /proc/PID/syscall gives it.
_READ_CALL = {"x86_64": "0", "aarch64": "63"}


def _reads_standard_input(pid: int) -> bool:
    """Whether the process's main thread waits in a read of its standard input."""
    try:
        call = Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    return call[:2] == [_READ_CALL.get(platform.machine()), "0x0"]


def _ctrl_c(
    args: list[str], env: dict[str, str], ready: Callable[[str], bool], reading: bool = False
) -> tuple[int, str]:
    """``kavex args...`` as a real process, sent SIGINT once ``ready`` holds of what it has
    printed so far and it waits (in a read of its standard input, with ``reading``); its exit
    status and standard error. Its standard input stays open: no answer reaches a question."""
    process = subprocess.Popen(
        [str(KAVEX), *args],
        env=env,
        preexec_fn=default_sigint,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stdout is not None and process.stderr is not None
    shown = b""
    try:
        for _ in range(1200):  # a guard against a hang, never a measure
            waits = _reads_standard_input(process.pid) if reading else _asleep(process.pid)
            if ready(shown.decode()) and waits:
                break
            if select.select([process.stdout], [], [], 0.05)[0]:
                shown += os.read(process.stdout.fileno(), 4096)
        else:
            raise AssertionError(f"never ready: {shown!r}")
        process.send_signal(signal.SIGINT)
        status = process.wait(timeout=60)
        return status, process.stderr.read().decode()
    finally:
        process.kill()
        process.communicate()


@pytest.mark.interrupts
@pytest.mark.parametrize(
    ("args", "question"),
    [
        (["revoke", "--key-id", "{key}"], "Are you sure you want to revoke this key? [y/N]: "),
        (["db", "rollback"], "Are you sure you want to rollback? [y/N]: "),
        (["bootstrap", "--output-secret", "{file}"], "Store the key in a plain file anyway?"),
    ],
    ids=["revoke", "db rollback", "bootstrap into a plain file"],
)
def test_ctrl_c_at_a_question_ends_with_130_and_changes_nothing(
    migrated_db, tmp_path: Path, args: list[str], question: str
) -> None:
    env = clean_environment(ENV="development", KAVEX_DATABASE_URL=migrated_db.async_url)
    made = kavex(
        "bootstrap", "--output-secret", file_secret(tmp_path / "first"), env=env, input="y\n"
    )
    assert made.returncode == 0, made.stderr
    [(key_id, *_)] = api_keys(migrated_db)
    before = (
        api_keys(migrated_db),
        query(migrated_db, "SELECT version FROM kavex.schema_versions"),
    )
    filled = [arg.format(key=key_id, file=file_secret(tmp_path / "second")) for arg in args]

    status, err = _ctrl_c(filled, env, lambda shown: question in shown)
    assert status == 130
    assert err.splitlines()[-1] == "ERROR: interrupted at the question; nothing was changed."
    after = (api_keys(migrated_db), query(migrated_db, "SELECT version FROM kavex.schema_versions"))
    assert after == before
    assert not (tmp_path / "second").exists()


def _imported(shown: str, module: str) -> bool:
    """Whether ``-X importtime`` has reported ``module`` imported in ``shown``."""
    return any(line.rsplit("|", 1)[-1].strip() == module for line in shown.splitlines())


def _stderr_until(process: subprocess.Popen[bytes], ready: Callable[[str], bool]) -> str:
    """What ``process`` has written to its standard error, read until ``ready`` holds of it."""
    assert process.stderr is not None
    shown = ""
    for _ in range(2400):  # a guard against a hang, never a measure
        if ready(shown):
            return shown
        if select.select([process.stderr], [], [], 0.01)[0]:
            shown += os.read(process.stderr.fileno(), 65536).decode()
    raise AssertionError(f"never ready: {shown[-2000:]!r}")


@pytest.mark.interrupts
@pytest.mark.parametrize("moment", ["at 0.1 s", "the records importing"])
def test_ctrl_c_while_the_program_still_imports_ends_with_130(moment: str) -> None:
    """SIGINT 0.1 s after the start, or while the library's records import, the moments
    ``-X importtime`` tells: one line and 130, never the traceback of an import."""
    process = subprocess.Popen(
        [sys.executable, "-X", "importtime", str(KAVEX), "bootstrap-admin", "--help"],
        env=clean_environment(),
        preexec_fn=default_sigint,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stderr is not None
    started = time.monotonic()
    ready = {
        # Once the program's own first module runs (before it, the interpreter's own start
        # answers Ctrl-C its own way), and no sooner than a person's Ctrl-C comes.
        "at 0.1 s": lambda shown: (
            _imported(shown, "kavex_command") and time.monotonic() - started >= 0.1
        ),
        "the records importing": lambda shown: _imported(shown, "pydantic"),
    }[moment]
    try:
        shown = _stderr_until(process, ready)
        process.send_signal(signal.SIGINT)
        status = process.wait(timeout=60)
        shown += process.stderr.read().decode()
    finally:
        process.kill()
        process.communicate()
    # Past the imports, --help would have printed and ended with 0 (or the toolkit's "Aborted!"
    # and 1): 130 and the one line tell that the import was cut short and answered.
    said = [line for line in shown.splitlines() if not line.startswith("import time:")]
    assert (status, said) == (130, ["ERROR: interrupted."])


def _full_pipe() -> tuple[int, int]:
    """A pipe whose buffer is full: a write to it waits until the other end reads."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x")
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def _read_to_the_end(descriptor: int) -> bytes:
    read = b""
    while chunk := os.read(descriptor, 65536):
        read += chunk
    return read


@pytest.mark.interrupts
@pytest.mark.parametrize("option", ["--help", "--version"])
def test_ctrl_c_while_the_group_reads_its_own_options_ends_with_130(option: str) -> None:
    """--help and --version print and end while the toolkit still reads the group's options,
    before any command runs: a Ctrl-C then (here while the output waits on a full pipe, past
    the imports) is answered as in a command, not with the toolkit's "Aborted!" and 1."""
    read_end, write_end = _full_pipe()
    process = subprocess.Popen(
        [sys.executable, "-X", "importtime", str(KAVEX), option],
        env=clean_environment(),
        preexec_fn=default_sigint,
        stdin=subprocess.DEVNULL,
        stdout=write_end,
        stderr=subprocess.PIPE,
    )
    os.close(write_end)
    assert process.stderr is not None
    try:
        shown = _stderr_until(
            process, lambda shown: _imported(shown, "kavex.cli.main") and _asleep(process.pid)
        )
        process.send_signal(signal.SIGINT)
        _read_to_the_end(read_end)  # the output it still flushes on its way out
        status = process.wait(timeout=60)
        shown += process.stderr.read().decode()
    finally:
        os.close(read_end)
        process.kill()
        process.communicate()
    said = [line for line in shown.splitlines() if not line.startswith("import time:")]
    assert (status, said) == (130, ["ERROR: interrupted."])


def _said(shown: str) -> str:
    """What the program wrote to its standard error besides ``-X importtime``'s lines."""
    return "".join(
        line for line in shown.splitlines(keepends=True) if not line.startswith("import time:")
    )


# Started in the program's interpreter by its site: a thread that ends only when the descriptor
# named by KAVEX_TEST_HOLD is closed at its other end, so that the interpreter's shutdown,
# which joins it, waits.
_HOLDING_THREAD = """
import os, threading

threading.Thread(target=os.read, args=(int(os.environ["KAVEX_TEST_HOLD"]), 1)).start()
"""


@contextmanager
def _held_at_shutdown(
    tmp_path: Path, args: list[str]
) -> Iterator[tuple[subprocess.Popen[bytes], Callable[[], None]]]:
    """The program run with ``args`` and a thread its site started, which its shutdown joins:
    the process, and what lets the thread end."""
    (tmp_path / "sitecustomize.py").write_text(_HOLDING_THREAD)
    held, release = os.pipe()
    env = clean_environment(PYTHONPATH=str(tmp_path), KAVEX_TEST_HOLD=str(held))
    process = subprocess.Popen(
        [sys.executable, "-X", "importtime", str(KAVEX), *args],
        env=env,
        preexec_fn=default_sigint,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        pass_fds=(held,),
    )
    os.close(held)
    released = False

    def let_end() -> None:
        nonlocal released
        if not released:
            released = True
            os.close(release)

    try:
        yield process, let_end
    finally:
        let_end()
        process.kill()
        process.communicate()


@pytest.mark.interrupts
def test_ctrl_c_while_the_program_shuts_down_adds_nothing(tmp_path: Path) -> None:
    """Once the command has ended, a Ctrl-C while the interpreter shuts down (here while it
    joins a thread a library left running) leaves the ending as it was: its one line and
    status, no traceback of the interpreter's own."""
    with _held_at_shutdown(tmp_path, ["list-keys"]) as (process, let_end):
        assert process.stderr is not None
        shown = _stderr_until(
            process, lambda shown: "ERROR: " in _said(shown) and _asleep(process.pid)
        )
        process.send_signal(signal.SIGINT)
        let_end()
        ended = process.wait(timeout=60)
        shown += process.stderr.read().decode()
    said = _said(shown)
    assert (ended, said.startswith("ERROR: No database URL"), said.count("\n")) == (
        EXIT_ERROR,
        True,
        1,
    ), said


@pytest.mark.interrupts
def test_ctrl_c_while_the_program_imports_ends_it_whatever_threads_run(tmp_path: Path) -> None:
    """A Ctrl-C while the program still imports ends it there, with its one line and 130,
    though a thread a library started still runs: nothing of the command has begun, and an
    exception raised in an import may land in an extension module's start, which answers it
    with a traceback of its own."""
    with _held_at_shutdown(tmp_path, ["bootstrap-admin", "--help"]) as (process, _):
        assert process.stderr is not None
        shown = _stderr_until(process, lambda shown: _imported(shown, "pydantic"))
        process.send_signal(signal.SIGINT)
        ended = process.wait(timeout=60)
        shown += process.stderr.read().decode()
    assert (ended, _said(shown)) == (130, "ERROR: interrupted.\n")


@pytest.mark.interrupts
def test_ctrl_c_while_the_password_is_awaited_ends_at_once() -> None:
    """--password-stdin with nothing on its input yet: the first Ctrl-C ends the wait, before
    the command has reached any database."""
    if platform.machine() not in _READ_CALL or not Path("/proc/self/syscall").exists():
        pytest.skip("the wait in a read shows in /proc/PID/syscall, of Linux on x86_64 or aarch64")
    status, err = _ctrl_c(
        ["bootstrap-admin", "--email", "ada@example.com", "--password-stdin"],
        clean_environment(),
        lambda _: True,
        reading=True,
    )
    said = "ERROR: interrupted while reading the password; nothing was changed.\n"
    assert (status, err) == (130, said)


@pytest.mark.interrupts
def test_ctrl_c_while_the_database_does_not_answer_ends_with_130(silent: SilentServer) -> None:
    url = f"postgresql+asyncpg://app@127.0.0.1:{silent.port}/kavex"
    status, err = _ctrl_c(
        ["list-keys", "--database-url", url], clean_environment(), lambda _: silent.accepted > 0
    )
    assert (status, err) == (130, "ERROR: interrupted.\n")


@pytest.mark.interrupts
@pytest.mark.parametrize(
    ("url", "settings"),
    [
        ("vault://db-url", {"VAULT_ADDR": "http://127.0.0.1:{port}", "VAULT_TOKEN": "t"}),
        (
            "aws-secretsmanager://db-url",
            {
                "AWS_ENDPOINT_URL": "http://127.0.0.1:{port}",
                "AWS_ACCESS_KEY_ID": "testing",
                "AWS_SECRET_ACCESS_KEY": "testing",
                "AWS_DEFAULT_REGION": "us-east-1",
            },
        ),
    ],
    ids=["vault", "aws"],
)
def test_ctrl_c_while_the_secret_store_does_not_answer_ends_with_130(
    url: str, settings: dict[str, str]
) -> None:
    """The store's answer never ends (its client library would wait as long as bytes come):
    Ctrl-C ends the command at once, with neither the wait nor a traceback at the exit."""
    with silent_server(dribble=True) as store:
        env = clean_environment(
            **{name: value.format(port=store.port) for name, value in settings.items()}
        )
        status, err = _ctrl_c(
            ["db", "version", "--database-url-secret", url], env, lambda _: store.accepted > 0
        )
    assert (status, err) == (130, "ERROR: interrupted.\n")


# Help and small endings


def test_version_and_help() -> None:
    version = kavex("--version", env=clean_environment())
    assert version.returncode == 0
    assert re.fullmatch(r"kavex \S+\n", version.stdout)

    verify_help = run("verify", "--help").stdout
    # Each example keeps its own lines.
    assert "      # Basic verification\n      kavex verify --database-url" in verify_help
    assert "      # Strict mode: fail on warnings\n      kavex verify --strict\n" in verify_help

    commands = [["bootstrap"], ["bootstrap-admin"], ["list-keys"], ["rotate"], ["revoke"]]
    commands += [["verify"]] + [["db", name] for name in cli.commands["db"].commands]  # type: ignore[attr-defined]
    for command in commands:
        shown = " ".join(run(*command, "--help").stdout.split())
        for variable in (
            "KAVEX_DATABASE_URL]",
            "KAVEX_DATABASE_URL_SECRET]",
            "KAVEX_DATABASE_CONNECT_TIMEOUT;",
        ):
            assert f"env var: {variable}" in shown, (command, variable)
    verify_shown = " ".join(verify_help.split())
    for variable in ("KAVEX_SECRET_KEY", "KAVEX_ENCRYPTION_KEY"):
        assert f"env var: {variable}]" in verify_shown
    bootstrap_shown = " ".join(run("bootstrap", "--help").stdout.split())
    assert "env var: KAVEX_ALLOW_INSECURE_FILE_SECRET]" in bootstrap_shown


EVERY_COMMAND = [
    ["bootstrap"],
    ["bootstrap-admin"],
    ["list-keys"],
    ["rotate"],
    ["revoke"],
    ["verify"],
    *[["db", name] for name in cli.commands["db"].commands],  # type: ignore[attr-defined]
]
# A secret written out on a command line: a URL's password, a key or password as a value.
SECRET_ON_THE_COMMAND_LINE = re.compile(
    r"://[^/\s:@]+:[^/\s@]+@|--(secret-key|encryption-key|password)[ =][\"'\w]"
)


@pytest.mark.parametrize("command", EVERY_COMMAND, ids=" ".join)
def test_each_help_shows_an_example_without_a_secret_on_the_command_line(
    command: list[str],
) -> None:
    shown = run(*command, "--help").stdout
    description = shown.split("\nOptions:\n")[0]
    assert f"kavex {' '.join(command)}" in description.split("Usage:", 1)[1].split("\n", 1)[1]
    assert not SECRET_ON_THE_COMMAND_LINE.search(description), description


def test_the_rotation_help_says_when_the_old_value_stops_working() -> None:
    shown = " ".join(run("rotate", "--help").stdout.split())
    assert "The old value stops working at once" in shown
