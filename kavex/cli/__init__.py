"""The administration command line, ``kavex``, and the secret stores it keeps generated keys in.

``cli`` loads on first use, so the secret stores import without the command line's toolkit.
"""

from __future__ import annotations

from typing import Any

__all__ = ["cli"]


def __getattr__(name: str) -> Any:
    if name == "cli":
        from kavex.cli.main import cli

        return cli
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
