"""Loading the native store, which the commands that reach a database need and an
installation without the PostgreSQL extra lacks."""

from __future__ import annotations

from collections.abc import Callable
from typing import TypeVar

import click

from kavex.cli.group import EXIT_ERROR, POSTGRESQL_INSTALL_MSG

T = TypeVar("T")


def load_native(load: Callable[[], T], *, hint: bool) -> T:
    """What ``load`` imports of the native store; its absence ends the command."""
    try:
        # Before ``load``'s own imports: a missing library of the extra is named with it.
        import kavex.providers.native.installed  # noqa: F401

        return load()
    except ImportError as exc:
        click.echo(f"ERROR: PostgreSQL provider not available: {exc}", err=True)
        if hint:
            click.echo(POSTGRESQL_INSTALL_MSG, err=True)
        raise SystemExit(EXIT_ERROR) from exc
