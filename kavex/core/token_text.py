"""Whether a token can travel in an HTTP header as it is: visible ASCII only.

Anything else (a space, a line break, a latin-1 byte, any other Unicode character) is no token
a provider issues, and in a header it could not be sent or could add a header of its own; such
a token is refused as a bad one before any request is made.
"""

from __future__ import annotations

from typing import TypeGuard

__all__ = ["is_token_text"]


def is_token_text(value: object) -> TypeGuard[str]:
    """Whether ``value`` can travel as a token: visible ASCII only, so no header injection."""
    return isinstance(value, str) and all(0x20 < ord(char) < 0x7F for char in value)
