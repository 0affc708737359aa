"""A distributed run starts one Keycloak server: every module that uses it, whether its tests
name the fixture or ask for it by name, runs on the one worker that holds it. The tests of a
module marked spread go to the workers one by one."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CONFTEST = """
import os

import pytest


@pytest.fixture(scope="session")
def keycloak_server():
    with open(os.environ["KEYCLOAK_STARTS"], "a") as starts:
        starts.write(os.environ.get("PYTEST_XDIST_WORKER", "main") + "\\n")
    return "server"
"""
NAMED = """
def test_named(keycloak_server):
    assert keycloak_server == "server"
"""
BY_NAME = """
import pytest

pytestmark = pytest.mark.keycloak


@pytest.mark.parametrize("holder", ["keycloak_server"])
def test_by_name(request, holder):
    assert request.getfixturevalue(holder) == "server"
"""


SPREAD = """
import os

import pytest

pytestmark = pytest.mark.spread


@pytest.mark.parametrize("case", ["one", "two"])
def test_spread(case):
    with open(os.environ["WORKERS_SEEN"], "a") as seen:
        seen.write(os.environ["PYTEST_XDIST_WORKER"] + "\\n")
"""


def _distributed_run(folder: Path, files: dict[str, str], **env: str) -> None:
    """A run of two workers over ``files`` in ``folder``, as the suite spreads its own."""
    for name, text in files.items():
        (folder / name).write_text(textwrap.dedent(text))
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "tests.support.parallel",
            "-n",
            "2",
            "--dist",
            "loadgroup",
            "--rootdir",
            str(folder),
            "-c",
            os.devnull,
            "-p",
            "no:cacheprovider",
            str(folder),
        ],
        cwd=folder,
        env={**os.environ, "PYTHONPATH": str(ROOT), **env},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_modules_that_use_keycloak_share_one_worker(tmp_path: Path) -> None:
    starts = tmp_path / "starts.txt"
    _distributed_run(
        tmp_path,
        {"conftest.py": CONFTEST, "test_named.py": NAMED, "test_by_name.py": BY_NAME},
        KEYCLOAK_STARTS=str(starts),
    )
    assert len(starts.read_text().splitlines()) == 1, starts.read_text()


def test_the_tests_of_a_spread_module_are_handed_out_one_by_one(tmp_path: Path) -> None:
    """Two tests of one module marked spread, two workers: each worker runs one of them."""
    seen = tmp_path / "seen.txt"
    _distributed_run(tmp_path, {"test_spread.py": SPREAD}, WORKERS_SEEN=str(seen))
    assert sorted(seen.read_text().splitlines()) == ["gw0", "gw1"], seen.read_text()
