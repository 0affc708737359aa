"""The ``kavex`` program's entry point.

The command line imports the library (pydantic, the records, the protocols), which takes a
noticeable moment and longer on a busy machine. A module inside the ``kavex`` package cannot
answer Ctrl-C during that import, since importing it imports the package first: this one is
outside it, imports the program itself, and ends an import that Ctrl-C cut short with the
command line's own line and status, as a command that Ctrl-C stops ends.
"""

from __future__ import annotations

import os
import signal
import sys

# What kavex.cli.group.end_interrupted writes and returns, which is not imported yet here.
INTERRUPTED_LINE = "ERROR: interrupted.\n"
EXIT_INTERRUPTED = 130


def _interrupted_while_starting(signum: int, frame: object) -> None:
    # Nothing has begun that needs ending, and an exception raised here could land inside an
    # extension module's start, which turns it into an error of its own (a panic with its
    # traceback): the process ends at once.
    sys.stderr.write(INTERRUPTED_LINE)
    sys.stderr.flush()
    os._exit(EXIT_INTERRUPTED)


# Importing this module is the program's start: from here until the command line is imported,
# Ctrl-C ends it with its one line, wherever it comes (in an import, between two, or before
# main is called). A SIGINT the program was started with ignored (a background job) stays so.
_ANSWERING_START = signal.getsignal(signal.SIGINT) is signal.default_int_handler
if _ANSWERING_START:
    signal.signal(signal.SIGINT, _interrupted_while_starting)


def main() -> None:
    try:
        from kavex.cli.main import main as run

        if _ANSWERING_START:
            # The commands answer Ctrl-C themselves, from the KeyboardInterrupt it raises.
            signal.signal(signal.SIGINT, signal.default_int_handler)
        run()
    finally:
        # The command has ended with its status: a Ctrl-C while the interpreter shuts down (it
        # joins threads, flushes files) would only add a traceback of its own.
        signal.signal(signal.SIGINT, signal.SIG_IGN)


if __name__ == "__main__":
    main()
