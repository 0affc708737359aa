"""Domain names in the one form they are compared in: IDNA 2008 ASCII, lower case.

Only ASCII letters are folded. A character that merely lower-cases or normalises to a letter of
another name (the Kelvin sign to "k") is no letter of that name, so such a name is refused
rather than read as the other one.
"""

from __future__ import annotations

import idna

from kavex.core.email_address import ascii_lower

__all__ = ["ascii_domain", "ascii_lower"]

# The longest name DNS can carry; longer text is refused before any work is done on it.
_MAX_DOMAIN_LENGTH = 253


def ascii_domain(text: object) -> str | None:
    """The IDNA ASCII form of ``text``; None when it is no domain name IDNA can encode."""
    if not isinstance(text, str) or not text or len(text) > _MAX_DOMAIN_LENGTH:
        return None
    try:
        return idna.encode(ascii_lower(text), uts46=False).decode("ascii")
    except UnicodeError:  # IDNAError, and text with no Unicode form (a lone surrogate)
        return None
