"""The database URL forms the native store accepts, and their display without a secret.

Configuration checks and the engine share these, so a URL that verifies also connects and a
URL the engine refuses never verifies. A URL is read once, by the toolkit's parser that the
engine connects with, and shown from that reading; a URL that parser reads otherwise than a
plain reading of its authority (RFC 3986) is refused, since the two readings would place the
password differently and a message could show a piece of it as a host, a port or a path.
"""

from __future__ import annotations

import math
import re
from typing import TYPE_CHECKING
from urllib.parse import quote_plus, unquote

from kavex.core.exceptions import ConfigurationError
from kavex.core.secret_names import names_a_secret

if TYPE_CHECKING:
    from sqlalchemy.engine import URL

__all__ = [
    "ACCEPTED_URL_PREFIXES",
    "EXPECTED_FORM",
    "PERCENT_ENCODING",
    "async_connect_args",
    "libpq_connect_args",
    "engine_url",
    "has_accepted_prefix",
    "redact_database_url",
    "unreadable_url_reason",
]

ASYNC_PREFIX = "postgresql+asyncpg://"
PLAIN_PREFIX = "postgresql://"
ACCEPTED_URL_PREFIXES = (PLAIN_PREFIX, ASYNC_PREFIX)
# The toolkit's own mask, so that a URL reads the same whichever of the two hid its password.
_HIDDEN = "***"
# What a URL that is not shown is shown as, after its scheme where it has one.
_NOT_SHOWN = "(not shown: the store cannot read it one way)"
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]{0,30}://")

EXPECTED_FORM = (
    "The database URL must start with 'postgresql://' or 'postgresql+asyncpg://', "
    "for example postgresql+asyncpg://user:password@host:5432/database."
)

_HOW_TO_WRITE = (
    "percent-encode the characters '@', ':', '/', '?' and '#' in the user name and password, "
    "and '@', '?' and '#' in the database name and the query (for example '@' as %40), and "
    "give the port as a number."
)
PERCENT_ENCODING = _HOW_TO_WRITE[0].upper() + _HOW_TO_WRITE[1:]
_UNREADABLE_REASON = "The database URL cannot be read as written"
_UNREADABLE = f"{_UNREADABLE_REASON}: {_HOW_TO_WRITE}"
_DIGITS = re.compile(r"[0-9]+")
_AUTHORITY_END = re.compile(r"[/?#]")


def has_accepted_prefix(url: str) -> bool:
    return url.startswith(ACCEPTED_URL_PREFIXES)


def engine_url(url: str) -> str:
    """The asyncpg URL the engine connects with; a plain ``postgresql://`` URL is converted.

    A URL that cannot be read one way only is refused here, before any connection."""
    if url.startswith(PLAIN_PREFIX):
        converted = ASYNC_PREFIX + url[len(PLAIN_PREFIX) :]
    elif url.startswith(ASYNC_PREFIX):
        converted = url
    else:
        raise ConfigurationError(EXPECTED_FORM)
    if _read(converted) is None:
        raise ConfigurationError(_UNREADABLE)
    return converted


def unreadable_url_reason(url: str) -> str | None:
    """Why ``url`` cannot be connected with as written, in words that quote none of it;
    None when it reads one way only."""
    return None if _read(url) is not None else _UNREADABLE_REASON


def _read(url: str) -> URL | None:
    """The toolkit's reading of ``url``, the one the engine connects with; None when it has
    none, or one that differs from the plain reading of the authority."""
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    try:
        url.encode("utf-8")
        parsed = make_url(url)
    except (ValueError, ArgumentError):  # the toolkit's ArgumentError quotes the whole URL
        return None
    # An "@" the password ended at, with the rest of it sent as a host, a database name or,
    # after a "?" of the password, a query; or one after a "/", "?" or "#", which ends the
    # authority there (RFC 3986), so that what stands before it is a host and a path, not a
    # user and a password. An "@" of a query value is written %40.
    before_at, at, _ = url.partition("://")[2].partition("@")
    if url.count("@") > 1 or (at and _AUTHORITY_END.search(before_at)):
        return None
    # A "#" (a fragment to RFC 3986, text to the toolkit) or a second "?" (the start of the
    # query to a reader, a value's text to the toolkit): a value such as "password=..." after
    # it would be shown as the text of another.
    if "#" in url or url.count("?") > 1:
        return None
    if "@" in (parsed.host or "") + (parsed.database or ""):
        return None
    plain = _plain_authority(url)
    if plain != (parsed.username, parsed.password, parsed.host or "", parsed.port):
        return None
    return parsed


def _plain_authority(url: str) -> tuple[str | None, str | None, str, int | str | None]:
    """User name, password, host and port as RFC 3986 reads them: the authority ends at the
    first "/", "?" or "#", and its user information at its last "@"; a port is ASCII digits
    after the host's ":". Anything else after the host is given as its text, which no port
    the toolkit reads equals."""
    rest = url.partition("://")[2]
    authority = re.split(r"[/?#]", rest, maxsplit=1)[0]
    userinfo, at, host_and_port = authority.rpartition("@")
    user, colon, password = userinfo.partition(":")
    if host_and_port.startswith("["):
        host, _, after_host = host_and_port[1:].partition("]")
    else:
        host, port_colon, port = host_and_port.partition(":")
        after_host = port_colon + port
    digits = after_host.removeprefix(":")
    return (
        unquote(user) if at else None,
        unquote(password) if at and colon else None,
        host,
        int(digits)
        if after_host.startswith(":") and _DIGITS.fullmatch(digits)
        else after_host or None,
    )


def async_connect_args(connect_timeout: float | None) -> dict[str, float]:
    """asyncpg's connect arguments for a time limit on new connections, handshake included."""
    return {} if connect_timeout is None else {"timeout": connect_timeout}


def libpq_connect_args(connect_timeout: float | None) -> dict[str, int]:
    """The same limit for psycopg2: libpq counts whole seconds, two at least."""
    return (
        {} if connect_timeout is None else {"connect_timeout": max(2, math.ceil(connect_timeout))}
    )


def redact_database_url(url: str) -> str:
    """``url`` as a message may show it: the reading the engine connects with, its password
    and every query value that may carry a secret replaced by "***".

    Any other text (a URL the store refuses, one that cannot be read one way) is shown as its
    scheme and a fixed placeholder: nothing of it is read a second way, by rules that could
    place its password elsewhere than the toolkit does and show a piece of it. Messages are
    built from this form and never from the URL itself.
    """
    parsed = _read(url) if has_accepted_prefix(url) else None
    if parsed is not None:
        return _shown(parsed)
    scheme = _SCHEME.match(url)
    return f"{scheme.group(0)}{_NOT_SHOWN}" if scheme else _NOT_SHOWN


def _shown(parsed: URL) -> str:
    """The toolkit's rendering of ``parsed`` (query names sorted), secrets hidden."""
    shown = parsed.set(query={}).render_as_string(hide_password=True)
    pairs = [
        f"{quote_plus(name)}={_HIDDEN if names_a_secret(name) else quote_plus(value)}"
        for name in sorted(parsed.query)
        for value in _values(parsed.query[name])
    ]
    return f"{shown}?{'&'.join(pairs)}" if pairs else shown


def _values(value: str | tuple[str, ...]) -> tuple[str, ...]:
    return (value,) if isinstance(value, str) else value
