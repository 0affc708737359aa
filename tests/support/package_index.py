"""Whether pip reaches its package index from this machine, for the tests that install from it."""

from __future__ import annotations

import subprocess
import sys

UNREACHABLE = "the package index cannot be reached (pip finds no release of pip there)"


def reachable() -> bool:
    """Whether pip, as this machine configures it, finds releases on its package index: asked
    for pip itself, past its cache, without retries."""
    pip = [sys.executable, "-m", "pip", "--no-cache-dir", "--retries", "0", "--timeout", "15"]
    asked = subprocess.run([*pip, "index", "versions", "pip"], capture_output=True, timeout=120)
    return asked.returncode == 0
