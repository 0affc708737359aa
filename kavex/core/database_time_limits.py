"""How long the native store waits on its database, and the environment variables that say so.

Here, not in the native package, so that the command line reads them without the store's
libraries. Three waits are bounded, each by a ``NativeConfig`` field: opening a new connection
(``connect_timeout``), getting one from the pool (``pool_timeout``) and each statement of an
operation (``statement_timeout``; the migration runner's statements are not bounded by it).
Each ends in ``ProviderUnavailableError``, answered 503 at a web edge. The command line's
``--connect-timeout`` reads the same variable as ``time_limits_from_env``, with the same
default, so a service and its operator's commands are set alike.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping

from kavex.core.exceptions import ConfigurationError

__all__ = [
    "CONNECT_TIMEOUT_ENV",
    "DEFAULT_TIMEOUT_SECONDS",
    "MAX_TIMEOUT_SECONDS",
    "POOL_TIMEOUT_ENV",
    "STATEMENT_TIMEOUT_ENV",
    "time_limits_from_env",
]

CONNECT_TIMEOUT_ENV = "KAVEX_DATABASE_CONNECT_TIMEOUT"
POOL_TIMEOUT_ENV = "KAVEX_DATABASE_POOL_TIMEOUT"
STATEMENT_TIMEOUT_ENV = "KAVEX_DATABASE_STATEMENT_TIMEOUT"
DEFAULT_TIMEOUT_SECONDS = 10.0
# An hour: a wait beyond it is a mistake in the setting, not a slow network.
MAX_TIMEOUT_SECONDS = 3600.0

_FIELDS = {
    CONNECT_TIMEOUT_ENV: "connect_timeout",
    POOL_TIMEOUT_ENV: "pool_timeout",
    STATEMENT_TIMEOUT_ENV: "statement_timeout",
}


def _seconds(name: str, text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (0 < value <= MAX_TIMEOUT_SECONDS):  # NaN and infinities included
        raise ConfigurationError(
            f"{name} must be a number of seconds above 0 and at most {MAX_TIMEOUT_SECONDS:g}, "
            f"not {text.strip()[:20]!r}"
        )
    return value


def time_limits_from_env(environ: Mapping[str, str] | None = None) -> dict[str, float]:
    """The time limits the environment sets, by ``NativeConfig`` field name, for
    ``NativeConfig(..., **time_limits_from_env())``; an unset or empty variable leaves its
    field's default. ``ConfigurationError`` names a variable that holds no usable number."""
    source = os.environ if environ is None else environ
    return {
        field: _seconds(name, source[name])
        for name, field in _FIELDS.items()
        if source.get(name, "").strip()
    }
