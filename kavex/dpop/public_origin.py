"""The public origin a DPoP proof's ``htu`` must carry, when the server sits behind a proxy.

Without a configured origin the web integrations compare ``htu`` with the URL the server
sees: behind a TLS proxy that URL is ``http://`` (unless the server trusts forwarded
headers), and its host is whatever the client sent in ``Host``. With one, the scheme, host
and port come from the setting and only the path and query from the request.
"""

from __future__ import annotations

from urllib.parse import urlsplit

from kavex.core.exceptions import ConfigurationError

__all__ = ["parse_public_origin", "url_at_origin"]

_SCHEMES = ("http", "https")
_EXAMPLE = "for example 'https://api.example.com' or 'https://api.example.com:8443'"


def parse_public_origin(value: object, setting: str) -> str:
    """The origin ``value`` names, as "scheme://host[:port]"; ``ConfigurationError`` (naming
    ``setting``) for anything that is not an http(s) origin alone."""
    problem = _origin_problem(value)
    if problem is not None:
        raise ConfigurationError(
            f"{setting} must be the public origin clients call (scheme, host and port only), "
            f"{_EXAMPLE}: {problem}."
        )
    assert isinstance(value, str)
    # As written otherwise: htu is compared with the host as the client writes it.
    return value.rstrip("/")


def _origin_problem(value: object) -> str | None:
    if not isinstance(value, str):
        return f"got {type(value).__name__}, not a string"
    if not value.isascii() or not value.isprintable() or " " in value:
        return "it holds spaces, control or non-ASCII characters (write a host in its ASCII form)"
    try:
        parts = urlsplit(value)
        port = parts.port  # raises for a port that is no number or out of range
    except ValueError:
        return "it is not a URL"
    if parts.scheme not in _SCHEMES:
        return "its scheme must be http or https"
    if not parts.hostname:
        return "it names no host"
    if parts.username is not None or parts.password is not None:
        return "it may not carry user information"
    if parts.path not in ("", "/") or parts.query or parts.fragment or "?" in value:
        return "it may not carry a path, query or fragment"
    if port == 0:
        return "its port must be from 1 to 65535"
    return None


def url_at_origin(origin: str | None, url: str) -> str:
    """``url`` with its scheme, host and port replaced by ``origin``; unchanged without one."""
    if origin is None:
        return url
    parts = urlsplit(url)
    query = f"?{parts.query}" if parts.query else ""
    return f"{origin}{parts.path or '/'}{query}"
