"""What several commands share: the secret destination checks and the key commands'
provider."""

from __future__ import annotations

from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING, Any, TypeVar

import click

from kavex.cli.group import (
    EXIT_ERROR,
    FILE_SCHEME,
    UNREACHABLE,
    VALID_SECRET_SCHEMES,
    confirm_or_end,
    fail,
    fail_database,
    warn,
)
from kavex.cli.native_store import load_native
from kavex.cli.schema_state import require_current_schema
from kavex.cli.secrets import SecretManagerError, parse_secret_url
from kavex.cli.secrets.file import (
    environment_name,
    is_development_environment,
    take_plain_text_warning,
)
from kavex.core.database_pooler import DatabasePooler

if TYPE_CHECKING:
    from kavex.cli.database_target import DatabaseTarget
    from kavex.providers.native.config import NativeConfig

ALLOW_INSECURE_HELP = (
    "Permit file:// secret storage outside development (plain text, chmod 600), for infra "
    "without a secret manager, and store without asking. NOT recommended -- prefer a real "
    "secret manager."
)
ALLOW_INSECURE_ENV = "KAVEX_ALLOW_INSECURE_FILE_SECRET"

F = TypeVar("F", bound=Callable[..., Any])


def allow_insecure_file_option(f: F) -> F:
    """``--allow-insecure-file-secret``, handed to the file backend as its permission."""
    return click.option(
        "--allow-insecure-file-secret",
        is_flag=True,
        envvar=ALLOW_INSECURE_ENV,
        show_envvar=True,
        help=ALLOW_INSECURE_HELP,
    )(f)


def print_banner(title: str) -> None:
    """The head of a success report: the title between two rules of 60 "="."""
    rule = "=" * 60
    for line in ("", rule, title, rule, ""):
        click.echo(line)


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


def check_secret_destination(
    output_secret: str, dry_run: bool, allow_insecure: bool, *, ask: bool = True
) -> None:
    """Refuse a destination the command could not store in before any key exists: not a
    secret URL, a plain file outside development without the override, a store whose client
    library or settings are missing. A dry run is refused alike. With ``ask``, a real run into
    a plain file in development asks first, unless the override says yes already; the file
    backend's one warning comes with the question, or else with the store."""
    if not is_secret_destination(output_secret):
        _print_invalid_secret_scheme_error()
        raise SystemExit(EXIT_ERROR)
    if not output_secret.startswith(FILE_SCHEME):
        try:
            backend, _ = parse_secret_url(output_secret)
            backend.check_ready()
        except (SecretManagerError, ValueError) as exc:
            fail(str(exc))
        return
    if not is_development_environment() and not allow_insecure:
        fail(
            f"file:// secrets are plain text and refused outside development (ENV is "
            f"'{environment_name()}'): use a secret manager, or pass "
            f"--allow-insecure-file-secret (or set {ALLOW_INSECURE_ENV}=true) to store "
            "the key in a file anyway."
        )
    # The flag is the acknowledgement, so pipelines without a terminal run too.
    if dry_run or not ask or allow_insecure:
        return
    warning = take_plain_text_warning()
    if warning is not None:
        warn(warning)
    confirm_or_end(
        "Store the key in a plain file anyway?",
        "pass --allow-insecure-file-secret to store the key in a file without this question.",
    )


def _build_api_key_config(
    database_url: str,
    connect_timeout: float | None = None,
    pooler: DatabasePooler = DatabasePooler.NONE,
) -> NativeConfig:
    """The key commands' store settings: the features whose keys they never use are off, so
    no signing or encryption key is demanded, and the schema is left to ``kavex db upgrade``."""
    from kavex.providers.native.config import NativeConfig

    return NativeConfig(
        database_url=database_url,
        connect_timeout=connect_timeout,
        pooler=pooler,
        enable_auth_hosting=False,
        enable_third_party_provider=False,
        auto_create_tables=False,
    )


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
async def started_key_provider(target: DatabaseTarget, *, hint: bool = False) -> AsyncIterator[Any]:
    """The key commands' provider on the key-store settings, over a schema that is current,
    closed after; a failure to start ends the command (``hint``: say how to install the
    store)."""
    provider_class = load_native(key_provider_class, hint=hint)
    try:
        provider = provider_class(_build_api_key_config(**target.store_settings()))
    except Exception as exc:
        fail_database("Invalid database settings", exc)
    async with closing(provider):
        try:
            await require_current_schema(provider.engine)
        except Exception as exc:
            fail_database(UNREACHABLE, exc)
        yield provider
