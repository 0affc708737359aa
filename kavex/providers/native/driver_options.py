"""Which options of a database URL's query the store's driver can take.

The toolkit hands each option of the query to asyncpg's ``connect`` as a keyword, as text. An
option asyncpg does not know, or one it needs as a number or an object, would fail every
connection (a ``TypeError`` from inside the driver, at the first operation): it is refused when
the store is made, with what to set instead.
"""

from __future__ import annotations

import re

from kavex.core.database_pooler import POOLER_ENV
from kavex.core.database_time_limits import CONNECT_TIMEOUT_ENV, STATEMENT_TIMEOUT_ENV
from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.database_url import engine_url

__all__ = [
    "GSS_LIBRARIES",
    "SSL_MODES",
    "TARGET_SESSION_ATTRS",
    "refuse_untakeable_options",
    "store_url",
]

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


# The values the driver takes of those that are not free text: any other fails every
# connection later, in words of the driver's (or raises inside it).
TARGET_SESSION_ATTRS = ("any", "primary", "standby", "read-write", "read-only", "prefer-standby")
GSS_LIBRARIES = ("gssapi", "sspi")
_CHOICES = {
    "ssl": SSL_MODES,
    "target_session_attrs": TARGET_SESSION_ATTRS,
    "gsslib": GSS_LIBRARIES,
}
_NUMBER = re.compile(r"[0-9]{1,9}")
_PORTS = re.compile(r"[0-9]{1,5}(?:,[0-9]{1,5})*")
# The toolkit hands the driver a list of hosts and of their ports; every other option once.
_REPEATABLE = frozenset({"host", "port"})


def _value_refused(name: str, value: str) -> str | None:
    """Why the driver cannot take ``value`` for option ``name``; None when it can."""
    choices = _CHOICES.get(name)
    if choices is not None and value not in choices:
        return f"its value must be one of {', '.join(choices)}"
    if name == "port" and not (
        _PORTS.fullmatch(value) and all(1 <= int(port) <= 65535 for port in value.split(","))
    ):
        return "its value must be a port number from 1 to 65535 (or several, comma-separated)"
    if name == "prepared_statement_cache_size" and not _NUMBER.fullmatch(value):
        return "its value must be a whole number"
    return None


def refuse_untakeable_options(query: dict[str, str | tuple[str, ...]]) -> None:
    """Raise ``ConfigurationError`` for the first option of a URL's ``query`` the driver cannot
    take, or whose value it cannot use, naming it (never its value, which may be a password)
    and what to do instead."""
    for name, value in query.items():
        if name not in _TAKEN:
            reason = _INSTEAD.get(
                name, f"the driver takes only {', '.join(sorted(_TAKEN))} from a URL"
            )
            raise _refusal(name, reason)
        values = (value,) if isinstance(value, str) else value
        if len(values) > 1 and name not in _REPEATABLE:
            raise _refusal(name, "it is given more than once; give it once")
        for each in values:
            refused = _value_refused(name, each)
            if refused is not None:
                raise _refusal(name, refused)


def store_url(url: str) -> str:
    """The URL the store connects with for ``url`` (``engine_url``), refused as the store
    refuses it when made: the checks of a configuration and the store's own share it, so that
    a URL whose options the store refuses never verifies."""
    from sqlalchemy.engine import make_url

    converted = engine_url(url)
    refuse_untakeable_options(make_url(converted).query)
    return converted
