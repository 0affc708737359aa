"""Ending a server process the test started, as a process manager does."""

from __future__ import annotations

import signal
import subprocess

__all__ = ["end"]


def end(process: subprocess.Popen[bytes], within: float, sig: int = signal.SIGTERM) -> None:
    """Send ``sig``, and kill the process should it outlast ``within`` seconds."""
    process.send_signal(sig)
    try:
        process.wait(timeout=within)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
