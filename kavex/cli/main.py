"""The ``kavex`` program: the command group with every command registered on it."""

from __future__ import annotations

import sys

try:
    import click  # noqa: F401  (every command's module needs it)
except ImportError:
    # The program's own entry point: one line, not the traceback of an import.
    sys.exit("ERROR: The kavex command line needs click: pip install 'kavex[cli]'")

# Registered by being imported; each loads what it needs of the native store when it runs.
from kavex.cli import bootstrap, bootstrap_admin, db_change, db_status, keys, verify  # noqa: F401
from kavex.cli.group import (
    EXIT_ALREADY_EXISTS,
    EXIT_ERROR,
    EXIT_SUCCESS,
    FILE_SCHEME,
    POSTGRESQL_INSTALL_MSG,
    VALID_SECRET_SCHEMES,
    cli,
)

__all__ = [
    "EXIT_ALREADY_EXISTS",
    "EXIT_ERROR",
    "EXIT_SUCCESS",
    "FILE_SCHEME",
    "POSTGRESQL_INSTALL_MSG",
    "VALID_SECRET_SCHEMES",
    "cli",
    "main",
]


def main() -> None:
    """Main entry point for the CLI."""
    cli()


if __name__ == "__main__":
    main()
