"""The database URL forms the native store accepts, and their display without a password.

Configuration checks and the engine share these, so a URL that verifies also connects and a
URL the engine refuses never verifies.
"""

from __future__ import annotations

import math
import re

from kavex.core.exceptions import ConfigurationError

__all__ = [
    "ACCEPTED_URL_PREFIXES",
    "EXPECTED_FORM",
    "async_connect_args",
    "libpq_connect_args",
    "engine_url",
    "has_accepted_prefix",
    "redact_database_url",
]

ASYNC_PREFIX = "postgresql+asyncpg://"
PLAIN_PREFIX = "postgresql://"
ACCEPTED_URL_PREFIXES = (PLAIN_PREFIX, ASYNC_PREFIX)
# The toolkit's own mask, so that a URL reads the same whichever of the two hid its password.
_HIDDEN = "***"
# A password may ride in the query string too: the driver takes ``?password=`` as its own.
_QUERY_PASSWORD = re.compile(r"([?&]password=)[^&#]*")

EXPECTED_FORM = (
    "The database URL must start with 'postgresql://' or 'postgresql+asyncpg://', "
    "for example postgresql+asyncpg://user:password@host:5432/database."
)


def has_accepted_prefix(url: str) -> bool:
    return url.startswith(ACCEPTED_URL_PREFIXES)


_UNPARSEABLE = (
    "The database URL cannot be read: percent-encode the characters '@', ':', '/', '?' and '#' "
    "in the user name and password, and give the port as a number."
)


def engine_url(url: str) -> str:
    """The asyncpg URL the engine connects with; a plain ``postgresql://`` URL is converted."""
    if url.startswith(PLAIN_PREFIX):
        converted = ASYNC_PREFIX + url[len(PLAIN_PREFIX) :]
    elif url.startswith(ASYNC_PREFIX):
        converted = url
    else:
        raise ConfigurationError(EXPECTED_FORM)
    _check_parseable(converted)
    return converted


def _check_parseable(url: str) -> None:
    """Refuse a URL the engine could not parse before the parser's error can quote a piece of
    it: with an unescaped "@" in the password, that piece is part of the password."""
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    try:
        url.encode("utf-8")
        parsed = make_url(url)
    except (ValueError, ArgumentError):  # the toolkit's ArgumentError quotes the whole URL
        raise ConfigurationError(_UNPARSEABLE) from None
    if "@" in (parsed.host or ""):
        # The password ended at its first "@": the rest of it would be sent as a host name.
        raise ConfigurationError(_UNPARSEABLE)


def async_connect_args(connect_timeout: float | None) -> dict[str, float]:
    """asyncpg's connect arguments for a time limit on new connections, handshake included."""
    return {} if connect_timeout is None else {"timeout": connect_timeout}


def libpq_connect_args(connect_timeout: float | None) -> dict[str, int]:
    """The same limit for psycopg2: libpq counts whole seconds, two at least."""
    return (
        {} if connect_timeout is None else {"connect_timeout": max(2, math.ceil(connect_timeout))}
    )


def _split_userinfo(url: str) -> tuple[str, str, str] | None:
    """``(before, password, after)`` around the password of ``url``, or none without one.

    Works on any text, parseable or not: the password is whatever follows the user name's
    colon up to the last "@".
    """
    head, at, tail = url.rpartition("@")
    if not at:
        return None
    scheme, separator, userinfo = head.partition("://")
    if not separator:
        scheme, userinfo = "", head
    user, colon, password = userinfo.partition(":")
    if not colon:
        return None
    return f"{scheme}{separator}{user}:", password, f"@{tail}"


def _hide_query_password(url: str) -> str:
    return _QUERY_PASSWORD.sub(rf"\g<1>{_HIDDEN}", url)


def redact_database_url(url: str) -> str:
    """``url`` as a message may show it: whole, its password (if any, in the user info or the
    query string) replaced by "***".

    Messages are built from this form and never from the URL itself, so that no text needs its
    password rewritten afterwards (a rewrite that would also hide every other copy of those
    characters, and so show where the password's letters sit in a known sentence).
    """
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    try:
        url.encode("utf-8")
        parsed = make_url(url)
    except (ValueError, ArgumentError):
        parsed = None  # not a URL the toolkit reads: hide whatever stands in the password's place
    # With an unescaped "@" in the password the toolkit ends the password at the first one and
    # would show the rest as the host.
    if parsed is not None and "@" not in (parsed.host or ""):
        return _hide_query_password(parsed.render_as_string(hide_password=True))
    # Before the split: an "@" in the query's password would otherwise end the user info.
    url = _hide_query_password(url)
    parts = _split_userinfo(url)
    if parts is None:
        return url
    before, _, after = parts
    return f"{before}{_HIDDEN}{after}"
