"""Credential request headers: one value each, and the ``Authorization`` scheme and credentials.

Both web integrations read their credential headers (``Authorization``, ``X-API-Key``,
``X-Delegation-Token``) through here, so that they answer the same bytes alike. Such a header
carries one value: a request that sends two is refused, and so is a value that holds a comma,
because a server or proxy may join the repeated lines of a header into one value with commas
(the WSGI and ASGI servers under Django do) and no credential holds one.

An ``Authorization`` value carries credentials only when it is exactly two parts separated by
HTTP's own white space, space and horizontal tab; any other character (a no-break space, a
next-line character) belongs to a part. The scheme word is compared without regard to letter
case, so it is handed on in lower case. Which schemes a guard accepts is its own to say.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

from kavex.core.exceptions import AuthenticationError

__all__ = [
    "API_KEY_HEADER",
    "AUTHORIZATION_HEADER",
    "DELEGATION_TOKEN_HEADER",
    "REPEATED_HEADER_ERROR",
    "one_header_value",
    "scheme_and_credentials",
]

AUTHORIZATION_HEADER = "Authorization"
API_KEY_HEADER = "X-API-Key"
DELEGATION_TOKEN_HEADER = "X-Delegation-Token"

REPEATED_HEADER_ERROR = "repeated_credential_header"
"""The error code of the refusal of a credential header that carries more than one value."""

_SEPARATORS = " \t"


def _repeated_header(message: str) -> AuthenticationError:
    return AuthenticationError(message, error_code=REPEATED_HEADER_ERROR)


def one_header_value(
    name: str,
    values: Sequence[str],
    refusal: Callable[[str], AuthenticationError] | None = None,
) -> str | None:
    """The one value of credential header ``name``, given the values of its lines as the
    request carries them; None when it has none. More than one line, or a value holding a
    comma, is refused with ``refusal`` of the text that says so: by default an
    ``AuthenticationError`` of ``REPEATED_HEADER_ERROR``, else the refusal of the header's
    own credential (a DPoP proof's, whose challenge names its scheme). A value that is no
    text (bytes or a number a direct caller of a dependency passed) carries no credential:
    None, as for a header not sent."""
    if not values:
        return None
    value: object = values[0]
    if len(values) > 1 or (isinstance(value, str) and "," in value):
        raise (refusal or _repeated_header)(
            f"The {name} header carries more than one value (it was sent more than once, or "
            f"its value holds a comma); send one {name} header with one credential"
        )
    return value if isinstance(value, str) else None


def scheme_and_credentials(value: object) -> tuple[str, str] | None:
    """The scheme word in lower case and the credentials of a header value of exactly two
    parts separated by spaces or tabs; None for any other value, one that is no text
    included."""
    if not isinstance(value, str):
        return None
    parts = [part for part in value.replace("\t", " ").split(" ") if part]
    if len(parts) != 2:
        return None
    return parts[0].lower(), parts[1]
