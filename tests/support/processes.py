"""Starting a program a test will interrupt, and ending a server process the test started, as
a process manager does."""

from __future__ import annotations

import signal
import subprocess

__all__ = ["INTERRUPTS", "default_sigint", "end"]

# The mark of a test that sends its program SIGINT: the suite runs these once more launched as
# a background job is, with SIGINT ignored (tests/cli/test_launched_in_the_background.py).
INTERRUPTS = "interrupts"


def default_sigint() -> None:
    """Run in the child before the program (``preexec_fn``): SIGINT back to its default
    disposition. A suite launched in the background inherits SIGINT ignored, and a program
    keeps an ignored SIGINT ignored (Python among them, by design), so the signal a test sends
    would do nothing."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def end(process: subprocess.Popen[bytes], within: float, sig: int = signal.SIGTERM) -> None:
    """Send ``sig``, and kill the process should it outlast ``within`` seconds."""
    process.send_signal(sig)
    try:
        process.wait(timeout=within)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
