"""An extra that is not installed is named in one line, by the command line and by the native
store's import, rather than shown as the traceback of an import deep inside."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

HIDDEN_LIBRARIES = Path(__file__).parent / "support" / "hidden_libraries"
KAVEX = Path(sys.executable).with_name("kavex")
NATIVE = "The native store needs sqlalchemy, which it does not find: pip install 'kavex[native]'"


@pytest.mark.parametrize(
    ("command", "hidden", "said"),
    [
        (
            [str(KAVEX), "--help"],
            "click",
            "ERROR: The kavex command line needs click: pip install 'kavex[cli]'",
        ),
        # The command line's extra alone: the store's is named.
        (
            [str(KAVEX), "db", "upgrade"],
            "sqlalchemy",
            f"ERROR: PostgreSQL provider not available: {NATIVE}",
        ),
        (
            [sys.executable, "-c", "import kavex.providers.native"],
            "sqlalchemy",
            f"ImportError: {NATIVE}",
        ),
    ],
)
def test_a_missing_extra_is_named_in_one_line(command: list[str], hidden: str, said: str) -> None:
    env = {
        **os.environ,
        "PYTHONPATH": str(HIDDEN_LIBRARIES),
        "KAVEX_TEST_HIDDEN": hidden,
        "KAVEX_DATABASE_URL": "postgresql://app@127.0.0.1:1/app",
    }
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == said, done.stderr
    if command[0] == str(KAVEX):
        assert done.stderr.splitlines() == [said]
