"""The tests that interrupt their programs, run as the suite runs when it is launched in the
background (a script's ``&``, ``nohup`` from one, many CI launchers): with SIGINT ignored, which
every process the run starts inherits."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tests.support.processes import INTERRUPTS

ROOT = Path(__file__).resolve().parents[2]
MARKED = re.compile(rf"pytest\.mark\.{INTERRUPTS}\b")
pytestmark = pytest.mark.long
# Worker processes of the run within: its tests wait on their programs more than they compute.
WORKERS = 4


def _modules_that_interrupt() -> list[str]:
    """Every test module with a test marked as one that sends its program SIGINT: a module
    added later is in the run without anyone naming it here."""
    return sorted(
        str(path.relative_to(ROOT))
        for path in (ROOT / "tests").rglob("test_*.py")
        if path != Path(__file__) and MARKED.search(path.read_text())
    )


def test_the_tests_that_interrupt_pass_with_sigint_ignored() -> None:
    modules = _modules_that_interrupt()
    assert "tests/cli/test_operator.py" in modules, modules
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTEST_")}
    # Spread over a few workers, which inherit SIGINT ignored as any child does: one after
    # another, these tests were the longest chain of the suite.
    workers = str(min(WORKERS, len(os.sched_getaffinity(0))))
    run = [sys.executable, "-m", "pytest", "-m", INTERRUPTS, "-p", "no:cacheprovider"]
    run += ["-n", workers, "--dist", "load"]
    # As a shell script's background job has it: SIGINT ignored, kept so across the exec.
    done = subprocess.run(
        ["bash", "-c", 'trap "" INT; exec "$@"', "bash", *run, "-q", *modules],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=1200,  # a guard against a hang, never a measure
    )
    assert done.returncode == 0, done.stdout[-8000:] + done.stderr[-2000:]
    assert re.search(r"\b\d+ passed\b", done.stdout), done.stdout[-2000:]
    assert " failed" not in done.stdout and " error" not in done.stdout, done.stdout[-8000:]
