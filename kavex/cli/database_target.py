"""Which database a command works on: the URL, the setting that supplied it, how long a
connection may take to answer, and which connection pooler stands in front of it.

The command line wins over the environment: ``--database-url`` and ``--database-url-secret``
together on the command line are a usage error, and a URL from the command line while the
environment names the other source says which one is used.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, TypeVar

import click
from click.core import ParameterSource

from kavex.cli.group import TARGET_META, fail, warn
from kavex.cli.secrets import SecretManagerError, get_secret

# The store's own variables and bounds: a service reads the same (time_limits_from_env,
# pooler_from_env).
from kavex.core.database_pooler import POOLER_ENV, DatabasePooler, read_pooler
from kavex.core.database_time_limits import (
    CONNECT_TIMEOUT_ENV,
    DEFAULT_TIMEOUT_SECONDS,
    MAX_TIMEOUT_SECONDS,
)
from kavex.core.exceptions import ConfigurationError

DATABASE_URL_ENV = "KAVEX_DATABASE_URL"
DATABASE_URL_SECRET_ENV = "KAVEX_DATABASE_URL_SECRET"

URL_HELP = "PostgreSQL database URL"
SECRET_HELP = (
    "Secret manager URL holding the database URL (e.g. aws-secretsmanager://kavex/db-url); "
    "not together with --database-url"
)
TIMEOUT_HELP = "Seconds to wait for the database to answer a new connection"
POOLER_HELP = (
    "The connection pooler in front of the database: 'transaction' for one in transaction "
    "mode (PgBouncer's pool_mode = transaction); 'session' or 'none' otherwise"
)

NO_URL = (
    "No database URL: give --database-url or --database-url-secret, "
    f"or set {DATABASE_URL_ENV} or {DATABASE_URL_SECRET_ENV}"
)

# Where the options' values wait in the command's context.
_GIVEN_META = "kavex.database_options"

F = TypeVar("F", bound=Callable[..., Any])


@dataclass(frozen=True)
class DatabaseTarget:
    """The database of one command run."""

    url: str = field(repr=False)
    source: str
    """The setting that supplied the URL: an option or an environment variable."""
    connect_timeout: float
    pooler: DatabasePooler

    def store_settings(self) -> dict[str, Any]:
        """The native store's settings this target fills (``NativeConfig``'s fields)."""
        return {
            "database_url": self.url,
            "connect_timeout": self.connect_timeout,
            "pooler": self.pooler,
        }


class _PoolerMode(click.Choice):
    """The modes, read as a service reads ``KAVEX_DATABASE_POOLER`` (``read_pooler``): in any
    case, spaces around them ignored, blank for the default."""

    def __init__(self) -> None:
        super().__init__([mode.value for mode in DatabasePooler])

    def convert(self, value: Any, param: click.Parameter | None, ctx: click.Context | None) -> Any:
        try:
            mode = read_pooler(str(value))
        except ConfigurationError as exc:
            self.fail(exc.message, param, ctx)
        return DatabasePooler.NONE if mode is None else mode


@dataclass(frozen=True)
class _Given:
    value: Any
    from_command_line: bool
    option: str
    envvar: str
    shadows_envvar: bool = False
    """Given on the command line while its own variable holds another value."""

    @property
    def label(self) -> str:
        return self.option if self.from_command_line else self.envvar


def _remember(ctx: click.Context, param: click.Parameter, value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        raise click.BadParameter("must be a finite number of seconds", ctx, param)
    if value is not None and value != "":
        option = param.opts[0]
        envvar = param.envvar if isinstance(param.envvar, str) else ""
        from_command_line = (
            ctx.get_parameter_source(param.name or "") is ParameterSource.COMMANDLINE
        )
        in_environment = os.environ.get(envvar) if envvar else None
        shadows = from_command_line and in_environment not in (None, "", value)
        ctx.meta.setdefault(_GIVEN_META, {})[param.name] = _Given(
            value, from_command_line, option, envvar, shadows
        )
    return value


def database_options(f: F) -> F:
    """``--database-url``, ``--database-url-secret``, ``--connect-timeout`` and
    ``--database-pooler``, read by ``resolve_database_target`` rather than handed to the
    command."""
    for decorator in (
        click.option(
            "--database-pooler",
            envvar=POOLER_ENV,
            show_envvar=True,
            type=_PoolerMode(),
            default=DatabasePooler.NONE.value,
            show_default=True,
            help=POOLER_HELP,
            callback=_remember,
            expose_value=False,
        ),
        click.option(
            "--connect-timeout",
            envvar=CONNECT_TIMEOUT_ENV,
            show_envvar=True,
            type=click.FloatRange(min=0, min_open=True, max=MAX_TIMEOUT_SECONDS),
            default=DEFAULT_TIMEOUT_SECONDS,
            show_default=True,
            help=TIMEOUT_HELP,
            callback=_remember,
            expose_value=False,
        ),
        click.option(
            "--database-url-secret",
            envvar=DATABASE_URL_SECRET_ENV,
            show_envvar=True,
            help=SECRET_HELP,
            callback=_remember,
            expose_value=False,
        ),
        click.option(
            "--database-url",
            envvar=DATABASE_URL_ENV,
            show_envvar=True,
            help=URL_HELP,
            callback=_remember,
            expose_value=False,
        ),
    ):
        f = decorator(f)
    return f


def _chosen(ctx: click.Context) -> _Given:
    given: dict[str, _Given] = ctx.meta.get(_GIVEN_META, {})
    sources = [
        found
        for found in (given.get("database_url"), given.get("database_url_secret"))
        if found is not None
    ]
    if not sources:
        fail(NO_URL)
    if all(found.from_command_line for found in sources) and len(sources) == 2:
        raise click.UsageError(
            "--database-url and --database-url-secret were both given: give one.", ctx
        )
    # The command line's one, else the direct URL (the environment named both).
    chosen = next((found for found in sources if found.from_command_line), sources[0])
    # Every variable that names a database and is not the one used, in the options' order.
    ignored = [found.envvar for found in sources if (found is not chosen) or found.shadows_envvar]
    if ignored:
        names = " and ".join(ignored)
        verb = "is" if len(ignored) == 1 else "are"
        warn(
            f"the database URL comes from {chosen.label}; {names} {verb} set too and "
            f"{verb} ignored."
        )
    return chosen


async def resolve_database_target() -> DatabaseTarget:
    """The command's database; a missing or unreadable URL ends the command."""
    ctx = click.get_current_context()
    chosen = _chosen(ctx)
    timeout = ctx.meta[_GIVEN_META]["connect_timeout"].value
    pooler = ctx.meta[_GIVEN_META]["database_pooler"].value
    if chosen.option == "--database-url":
        url = chosen.value
    else:
        click.echo(f"Fetching database URL from: {chosen.value}")
        try:
            url = await get_secret(chosen.value)
        except SecretManagerError as exc:
            fail(f"Failed to fetch the database URL from the secret named by {chosen.label}: {exc}")
    target = DatabaseTarget(url, chosen.label, float(timeout), pooler)
    ctx.meta[TARGET_META] = target
    return target
