"""Which connection pooler stands between the native store and PostgreSQL, and the environment
variable that says so.

Here, not in the native package, so that the command line reads it without the store's
libraries. A pooler in session mode gives each client connection one server connection for the
client's whole life: the store works behind it as it works straight to the server. One in
transaction mode hands its server connection to another client as each transaction ends, so
nothing may outlive a transaction there (a prepared statement, a session setting); from the
connection alone the store cannot tell which mode it is behind, so this setting says it.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from enum import StrEnum

from kavex.core.exceptions import ConfigurationError

__all__ = ["POOLER_ENV", "DatabasePooler", "pooler_from_env", "read_pooler"]

POOLER_ENV = "KAVEX_DATABASE_POOLER"


class DatabasePooler(StrEnum):
    """What the native store's connections reach: the server itself, or a pooler in one of
    its two modes."""

    NONE = "none"
    SESSION = "session"
    TRANSACTION = "transaction"


_ACCEPTED = ", ".join(repr(mode.value) for mode in DatabasePooler)


def read_pooler(given: str) -> DatabasePooler | None:
    """The mode ``given`` names, in any case and with spaces around it; None for empty text,
    which leaves the setting's default. ``ConfigurationError`` for text that names no mode."""
    text = given.strip()
    if not text:
        return None
    try:
        return DatabasePooler(text.lower())
    except ValueError:
        raise ConfigurationError(
            f"{POOLER_ENV} must be one of {_ACCEPTED}, not {text[:20]!r}"
        ) from None


def pooler_from_env(environ: Mapping[str, str] | None = None) -> dict[str, DatabasePooler]:
    """The pooler the environment names, by the field name of ``NativeConfig`` and
    ``StackAuthConfig``, for ``NativeConfig(..., **pooler_from_env())``; an unset or empty
    variable leaves the field's default. ``ConfigurationError`` for a value that names no mode
    (``read_pooler``)."""
    source = os.environ if environ is None else environ
    mode = read_pooler(source.get(POOLER_ENV, ""))
    return {} if mode is None else {"pooler": mode}
