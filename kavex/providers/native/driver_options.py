"""Which options of a database URL's query the store's driver can take.

The toolkit hands each option of the query to asyncpg's ``connect`` as a keyword, as text. An
option asyncpg does not know, or one it needs as a number or an object, would fail every
connection (a ``TypeError`` from inside the driver, at the first operation): it is refused when
the store is made, with what to set instead.
"""

from __future__ import annotations

from kavex.core.database_pooler import POOLER_ENV
from kavex.core.database_time_limits import CONNECT_TIMEOUT_ENV, STATEMENT_TIMEOUT_ENV
from kavex.core.exceptions import ConfigurationError

__all__ = ["SSL_MODES", "refuse_untakeable_options"]

SSL_MODES = ("disable", "allow", "prefer", "require", "verify-ca", "verify-full")

# asyncpg's keywords that take text, and the toolkit's own (a number it converts).
_TAKEN = frozenset(
    {
        "host",
        "port",
        "user",
        "password",
        "passfile",
        "database",
        "ssl",
        "target_session_attrs",
        "krbsrvname",
        "gsslib",
        "prepared_statement_cache_size",
    }
)
_CACHE_HINT = (
    "the store sets the driver's statement cache itself: behind a pooler in transaction mode, "
    f"set {POOLER_ENV}=transaction (NativeConfig.pooler)"
)
_INSTEAD = {
    "statement_cache_size": _CACHE_HINT,
    "max_cached_statement_lifetime": _CACHE_HINT,
    "max_cacheable_statement_size": _CACHE_HINT,
    "timeout": f"set NativeConfig.connect_timeout ({CONNECT_TIMEOUT_ENV}) instead",
    "connect_timeout": f"set NativeConfig.connect_timeout ({CONNECT_TIMEOUT_ENV}) instead",
    "command_timeout": f"set NativeConfig.statement_timeout ({STATEMENT_TIMEOUT_ENV}) instead",
    "sslmode": "give it as ssl=<mode>, the driver's name for it",
}


def _refusal(name: str, reason: str) -> ConfigurationError:
    return ConfigurationError(
        f"The database URL's query option {name[:40]!r} cannot be used: {reason}"
    )


def refuse_untakeable_options(query: dict[str, str | tuple[str, ...]]) -> None:
    """Raise ``ConfigurationError`` for the first option of a URL's ``query`` the driver cannot
    take, naming it (never its value, which may be a password) and what to do instead."""
    for name, value in query.items():
        if name not in _TAKEN:
            reason = _INSTEAD.get(
                name, f"the driver takes only {', '.join(sorted(_TAKEN))} from a URL"
            )
            raise _refusal(name, reason)
        if name == "ssl" and value not in SSL_MODES:
            raise _refusal(name, f"its value must be one of {', '.join(SSL_MODES)}")
