"""The ``kavex`` command group, its ``db`` subgroup, the exit statuses and the frame that runs
every command body as a coroutine."""

from __future__ import annotations

import asyncio
import functools
import logging
from collections.abc import Callable, Coroutine
from typing import Any, NoReturn, TypeVar

try:
    import click
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError("The kavex command line needs click: pip install 'kavex[cli]'") from exc

from kavex.cli.errors import describe_error

logger = logging.getLogger(__name__)

EXIT_SUCCESS = 0
# Nothing was done and nothing is wrong: the idempotent endings of the two bootstraps.
EXIT_ALREADY_EXISTS = 0
EXIT_ERROR = 1

FILE_SCHEME = "file://"
POSTGRESQL_INSTALL_MSG = "Install with: pip install kavex[postgresql]"
VALID_SECRET_SCHEMES = (
    "aws-secretsmanager://",
    "vault://",
    "gcp-secretmanager://",
    FILE_SCHEME,
)

# Where the resolved database URL waits, for the frame to hide its password in an error.
DATABASE_URL_META = "kavex.database_url"

_LOG_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"

T = TypeVar("T")


def fail(message: str) -> NoReturn:
    """Report a failure the command knows on standard error and end with ``EXIT_ERROR``."""
    click.echo(f"ERROR: {message}", err=True)
    raise SystemExit(EXIT_ERROR)


def database_url_in_use() -> str | None:
    ctx = click.get_current_context(silent=True)
    return None if ctx is None else ctx.meta.get(DATABASE_URL_META)


def async_command(f: Callable[..., Coroutine[Any, Any, T]]) -> Callable[..., T]:
    """Decorator to run async click commands."""

    @functools.wraps(f)
    def wrapper(*args: Any, **kwargs: Any) -> T:
        try:
            return asyncio.run(f(*args, **kwargs))
        except (click.ClickException, click.exceptions.Exit, click.Abort):
            raise
        except Exception as exc:
            # A failure no step reports itself still ends as one line, never a traceback
            # that could carry the database password.
            fail(f"{type(exc).__name__}: {describe_error(exc, database_url_in_use())}")

    return wrapper


@click.group()
@click.option("--verbose", "-v", is_flag=True, help="Enable verbose output")
@click.pass_context
def cli(ctx: click.Context, verbose: bool) -> None:
    """Kavex Command Line Interface.

    Administrative commands for Kavex, including secure bootstrap
    of PLATFORM tier API keys.
    """
    ctx.ensure_object(dict)
    ctx.obj["verbose"] = verbose
    # Leaves a configuration the calling code made before untouched.
    logging.basicConfig(level=logging.DEBUG if verbose else logging.INFO, format=_LOG_FORMAT)


@cli.group()
def db() -> None:
    """Database migration commands.

    Manage Kavex database schema migrations without conflicting
    with your application's Alembic setup.
    """


def is_verbose(ctx: click.Context) -> bool:
    return bool((ctx.obj or {}).get("verbose", False))
