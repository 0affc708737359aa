"""scripts/venv.sh, which ./scripts/test and ./scripts/quickstart source to make and fill .venv:
one of them at a time, a second waiting and saying so."""

from __future__ import annotations

import fcntl
import hashlib
import select
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VENV = ROOT / ".venv"
# A guard against a hang, never a measure.
BOUND = 120.0


def _venv_is_current() -> bool:
    """Whether .venv holds what pyproject.toml asks, as the script tells it: then it fills
    nothing, and the test changes nothing of the environment it runs in."""
    wanted = hashlib.sha256((ROOT / "pyproject.toml").read_bytes()).hexdigest()
    stamp = VENV / ".kavex-installed"
    return stamp.exists() and stamp.read_text().strip() == wanted


def _lines_until(process: subprocess.Popen[str], wanted: str) -> str:
    assert process.stdout is not None
    shown = ""
    while wanted not in shown:
        ready, _, _ = select.select([process.stdout], [], [], BOUND)
        line = process.stdout.readline() if ready else ""
        assert line, f"never said {wanted!r}: {shown!r}"
        shown += line
    return shown


def test_a_second_road_waits_for_the_first_saying_so() -> None:
    if not _venv_is_current():
        pytest.skip(".venv is not as pyproject.toml asks: ./scripts/test fills it first")
    first = (ROOT / ".venv.lock").open("a")
    try:
        fcntl.flock(first, fcntl.LOCK_EX)  # a first road, at work on .venv
        second = subprocess.Popen(
            ["bash", "-c", '. scripts/venv.sh && ensure_venv && echo "ready: $venv"'],
            cwd=ROOT,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            assert _lines_until(second, "== waiting") == (
                "== waiting for another ./scripts/test or ./scripts/quickstart to finish with "
                ".venv\n"
            )
            assert second.poll() is None  # it waits
            first.close()  # the first road is done
            out, err = second.communicate(timeout=BOUND)
        finally:
            second.kill()
            second.communicate()
    finally:
        first.close()
    assert (second.returncode, out, err) == (0, "ready: .venv\n", "")
