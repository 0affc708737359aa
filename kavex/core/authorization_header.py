"""The ``Authorization`` request header: its scheme word and its credentials.

Both web integrations read the header through here. A value carries credentials only when it
is exactly two parts separated by white space; the scheme word is compared without regard to
letter case, so it is handed on in lower case. Which schemes a guard accepts is its own to say.
"""

from __future__ import annotations

__all__ = ["scheme_and_credentials"]


def scheme_and_credentials(value: object) -> tuple[str, str] | None:
    """The scheme word in lower case and the credentials of a header value of exactly two
    whitespace-separated parts; None for any other value, one that is no text included."""
    if not isinstance(value, str):
        return None
    parts = value.split()
    if len(parts) != 2:
        return None
    return parts[0].lower(), parts[1]
