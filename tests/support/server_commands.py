"""The servers the documentation names, as the command lines of a start that is expected to end: on
a free loopback port, each gunicorn with a control socket of its own, kept out of the shared
home folder (servers started side by side would take over and remove each other's)."""

from __future__ import annotations

import tempfile
import uuid
from pathlib import Path

__all__ = ["gunicorn", "uvicorn"]


def uvicorn() -> list[str]:
    return ["uvicorn", "--port", "0"]


def gunicorn(*options: str) -> list[str]:
    control = str(Path(tempfile.gettempdir(), f"kavex-gunicorn-{uuid.uuid4().hex}.ctl"))
    return ["gunicorn", *options, "--bind", "127.0.0.1:0", "--control-socket", control]
