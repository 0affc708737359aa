"""What several commands share: the database URL options and their resolution, the secret
destination checks, loading the native store and the key commands' provider."""

from __future__ import annotations

from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING, Any, TypeVar

import click

from kavex.cli.group import (
    DATABASE_URL_META,
    EXIT_ERROR,
    FILE_SCHEME,
    POSTGRESQL_INSTALL_MSG,
    VALID_SECRET_SCHEMES,
)
from kavex.cli.secrets import SecretManagerError, get_secret

if TYPE_CHECKING:
    from kavex.providers.native.config import NativeConfig

URL_HELP = "PostgreSQL database URL"
URL_HELP_EXCLUSIVE = "PostgreSQL database URL (mutually exclusive with --database-url-secret)"
SECRET_HELP = "Secret manager URL containing database URL"
SECRET_HELP_EXAMPLE = (
    "Secret manager URL containing database URL (e.g., aws-secretsmanager://kavex/db-url)"
)
ALLOW_INSECURE_HELP = (
    "Permit file:// secret storage outside development (plain text, chmod 600), for infra "
    "without a secret manager. NOT recommended -- prefer a real secret manager. Also settable "
    "via KAVEX_ALLOW_INSECURE_FILE_SECRET."
)
ALLOW_INSECURE_ENV = "KAVEX_ALLOW_INSECURE_FILE_SECRET"

F = TypeVar("F", bound=Callable[..., Any])
T = TypeVar("T")


def allow_insecure_file_option(f: F) -> F:
    """``--allow-insecure-file-secret``, handed to the file backend as its permission."""
    return click.option(
        "--allow-insecure-file-secret",
        is_flag=True,
        envvar=ALLOW_INSECURE_ENV,
        help=ALLOW_INSECURE_HELP,
    )(f)


def print_banner(title: str) -> None:
    """The head of a success report: the title between two rules of 60 "="."""
    rule = "=" * 60
    for line in ("", rule, title, rule, ""):
        click.echo(line)


def database_url_options(
    url_help: str = URL_HELP, secret_help: str = SECRET_HELP
) -> Callable[[F], F]:
    """The ``--database-url`` and ``--database-url-secret`` pair, first among the options."""

    def decorate(f: F) -> F:
        f = click.option(
            "--database-url-secret", envvar="KAVEX_DATABASE_URL_SECRET", help=secret_help
        )(f)
        return click.option("--database-url", envvar="KAVEX_DATABASE_URL", help=url_help)(f)

    return decorate


async def resolve_database_url(database_url: str | None, database_url_secret: str | None) -> str:
    """The direct URL when given, else the value of the secret that holds it."""
    if database_url:
        url = database_url
    elif database_url_secret:
        click.echo(f"Fetching database URL from: {database_url_secret}")
        try:
            url = await get_secret(database_url_secret)
        except SecretManagerError as exc:
            raise click.ClickException(f"Failed to fetch database URL from secret: {exc}") from exc
    else:
        raise click.ClickException(
            "Either --database-url or --database-url-secret must be provided"
        )
    ctx = click.get_current_context(silent=True)
    if ctx is not None:
        ctx.meta[DATABASE_URL_META] = url
    return url


async def resolve_or_fail(database_url: str | None, database_url_secret: str | None) -> str:
    """``resolve_database_url``, its failure reported as the command's own."""
    try:
        return await resolve_database_url(database_url, database_url_secret)
    except click.ClickException as exc:
        click.echo(f"ERROR: {exc.message}", err=True)
        raise SystemExit(EXIT_ERROR) from exc


def is_secret_destination(output_secret: str) -> bool:
    return output_secret.startswith(VALID_SECRET_SCHEMES)


def _print_invalid_secret_scheme_error() -> None:
    for line in (
        "ERROR: --output-secret must be a secret manager URL",
        "",
        "Supported schemes:",
        "  - aws-secretsmanager://secret-name",
        "  - vault://secret/path",
        "  - gcp-secretmanager://project/secret-name",
        "  - file:///path/to/secret (development only)",
        "",
        "Plain text output is NOT supported for security reasons.",
    ):
        click.echo(line, err=True)


def _check_file_scheme_warning(
    output_secret: str, dry_run: bool, allow_insecure: bool = False
) -> bool:
    """Whether the command may go on with ``output_secret``; a plain file asks first."""
    if not output_secret.startswith(FILE_SCHEME) or dry_run:
        return True
    if allow_insecure:
        # The flag is the acknowledgement, so pipelines without a terminal run too.
        click.echo(
            "WARNING: storing the key via file:// (plain text, chmod 600) because "
            "--allow-insecure-file-secret is set. Prefer a real secret manager.",
            err=True,
        )
        return True
    click.echo("WARNING: Using file:// backend stores secrets in plain text!", err=True)
    click.echo("This should ONLY be used for local development.", err=True)
    return click.confirm("Continue anyway?")


def _build_api_key_config(database_url: str) -> NativeConfig:
    """The key commands' store settings: the features whose keys they never use are off, so
    no signing or encryption key is demanded."""
    from kavex.providers.native.config import NativeConfig

    return NativeConfig(
        database_url=database_url, enable_auth_hosting=False, enable_third_party_provider=False
    )


def load_native(load: Callable[[], T], *, hint: bool) -> T:
    """What ``load`` imports of the native store; its absence ends the command."""
    try:
        return load()
    except ImportError as exc:
        click.echo(f"ERROR: PostgreSQL provider not available: {exc}", err=True)
        if hint:
            click.echo(POSTGRESQL_INSTALL_MSG, err=True)
        raise SystemExit(EXIT_ERROR) from exc


def key_provider_class() -> type[Any]:
    from kavex.providers.native.api_key_provider import NativeApiKeyProvider

    return NativeApiKeyProvider


@asynccontextmanager
async def closing(provider: Any) -> AsyncIterator[Any]:
    """The provider, closed however the command ends, so no connection outlives its loop."""
    try:
        yield provider
    finally:
        await provider.close()


@asynccontextmanager
async def started_key_provider(database_url: str) -> AsyncIterator[Any]:
    """The key commands' provider on the key-store settings, started and closed after."""
    provider_class = load_native(key_provider_class, hint=False)
    async with closing(provider_class(_build_api_key_config(database_url))) as provider:
        await provider.initialize()
        yield provider
