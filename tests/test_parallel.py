"""A distributed run starts one Keycloak server: every module that uses it, whether its tests
name the fixture or ask for it by name, runs on the one worker that holds it."""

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


def test_modules_that_use_keycloak_share_one_worker(tmp_path: Path) -> None:
    for name, text in {
        "conftest.py": CONFTEST,
        "test_named.py": NAMED,
        "test_by_name.py": BY_NAME,
    }.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    starts = tmp_path / "starts.txt"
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
            str(tmp_path),
            "-c",
            os.devnull,
            "-p",
            "no:cacheprovider",
            str(tmp_path),
        ],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": str(ROOT), "KEYCLOAK_STARTS": str(starts)},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert len(starts.read_text().splitlines()) == 1, starts.read_text()
