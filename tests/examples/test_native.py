"""The documented native store: the setup commands bring the schema up, and the gateway built
over ``NativeProvider`` serves every slot it is given."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
from pathlib import Path

import pytest

from examples.add_user import add_user
from examples.native_gateway import build_gateway
from kavex.client.dpop import DPoPClient
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from tests.conftest import TestDatabase
from tests.support.closed_port import closed_port
from tests.support.native_migrations import connect

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PLACEHOLDER_URL = "postgresql+asyncpg://app:PASSWORD@localhost:5432/app"


# What a process started with the documented set-up runs first: the gateway of the examples.
BUILD_THE_GATEWAY = "python -c 'from examples.native_gateway import build_gateway; build_gateway()'"


def test_the_setup_commands_bring_the_schema_up_without_a_warning(
    native_database: TestDatabase,
) -> None:
    script = (EXAMPLES / "native_setup.sh").read_text()
    assert PLACEHOLDER_URL in script
    bin_dir = str(Path(sys.executable).parent)  # the kavex command and a python with the extras
    environment = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("KAVEX_") and name not in ("ENV", "ENVIRONMENT")
    }
    done = subprocess.run(
        [
            "bash",
            "-euo",
            "pipefail",
            "-c",
            script.replace(PLACEHOLDER_URL, native_database.async_url) + BUILD_THE_GATEWAY,
        ],
        cwd=EXAMPLES.parent,
        env={**environment, "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert "Successfully applied" in done.stdout
    # No Fernet warning, nor any other, from the command or the gateway.
    assert done.stderr == ""
    with connect(native_database.sync_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT to_regclass('kavex.users'), to_regclass('kavex.agents')")
        assert cur.fetchone() == ("kavex.users", "kavex.agents")


async def test_the_gateway_serves_logins_over_the_native_store(example_env: None) -> None:
    gateway = build_gateway()
    await gateway.initialize()
    try:
        health = await gateway.health_check()
        assert health.is_ok and all(health.value.values()), health.value
        created = await gateway.create_user_with_password(
            UserCreateInput(email="eve@example.com"), "Example-passw0rd!", "default"
        )
        assert created.is_ok
        login = await gateway.authenticate(
            PasswordCredentials(email="eve@example.com", password="Example-passw0rd!"), "default"
        )
        assert login.is_ok and login.token is not None
        session = await gateway.validate_session(login.token.access_token, "default")
        assert session.value.id == created.value.id
    finally:
        await gateway.close()


async def test_a_nonce_one_worker_gave_is_taken_by_another(example_env: None) -> None:
    # Each worker process builds its own gateway from the same settings.
    giver, taker = build_gateway(), build_gateway()
    url = "https://api.example.com/reports"
    nonce = await giver.dpop_provider.generate_nonce()  # type: ignore[union-attr]
    proof = DPoPClient().create_proof("GET", url, nonce=nonce)
    checked = await taker.dpop_provider.validate_dpop_proof(proof, "GET", url)  # type: ignore[union-attr]
    assert checked.is_ok, checked.error


async def test_adding_a_user_twice_is_refused(example_env: None) -> None:
    user_id = await add_user("fred@example.com", "Example-passw0rd!")
    assert user_id
    with pytest.raises(SystemExit) as refused:
        await add_user("fred@example.com", "Example-passw0rd!")
    assert "Example-passw0rd!" not in str(refused.value)


def _run_add_user(
    arguments: list[str], env: dict[str, str], password: str
) -> subprocess.CompletedProcess[str]:
    """The documented script, run as a user would, its password piped in."""
    return subprocess.run(
        [sys.executable, "-m", "examples.add_user", *arguments],
        cwd=EXAMPLES.parent,
        env=env,
        input=password,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(
    ("arguments", "unset", "message"),
    [
        (["ada@example.com"], "KAVEX_SECRET_KEY", "add_user failed: KAVEX_SECRET_KEY is not set"),
        (["not-an-address"], None, "Not an e-mail address the store accepts: not-an-address"),
        ([], None, "usage: python -m examples.add_user EMAIL"),
    ],
)
def test_the_add_user_script_fails_in_one_line(
    example_env: None, arguments: list[str], unset: str | None, message: str
) -> None:
    env = {**os.environ}
    if unset is not None:
        env.pop(unset)
    done = _run_add_user(arguments, env, password="")
    assert done.returncode == 1
    assert done.stderr.splitlines() == [message + (" (see docs/native-store.md)" if unset else "")]


@pytest.mark.parametrize("store", ["the module's", "a closed port"])
def test_the_add_user_script_reads_a_piped_password(example_env: None, store: str) -> None:
    """No warning that the password may be echoed; a database that cannot take the user is
    one line, worded as the other failures."""
    env = {**os.environ}
    if store == "a closed port":
        env["KAVEX_DATABASE_URL"] = f"postgresql+asyncpg://app:pw@127.0.0.1:{closed_port()}/app"
    done = _run_add_user(["gil@example.com"], env, password="Example-passw0rd!\n")
    if store == "the module's":
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        assert asyncio.run(_logs_in("gil@example.com", "Example-passw0rd!"))
    else:
        assert done.returncode == 1
        assert done.stderr.splitlines() == [
            "add_user failed: The PostgreSQL store cannot serve now: no connection could be "
            "opened (ConnectionRefusedError)"
        ]


async def _logs_in(email: str, password: str) -> bool:
    gateway = build_gateway()
    try:
        result = await gateway.authenticate(
            PasswordCredentials(email=email, password=password), "default"
        )
    finally:
        await gateway.close()
    return result.is_ok
