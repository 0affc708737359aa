"""When two e-mail addresses are one address, and which addresses a user record keeps.

Two addresses are one when they are equal once their ASCII capitals are lower-cased; nothing
else is folded. A Unicode case mapping or normalisation reads a character that merely looks
like a letter as that letter (the Kelvin sign as "k"), and a database's ``lower()`` does so
according to its locale, so under either an outsider's address would name someone else's
account. The same folding serves every name Kavex compares (domain names, origins).

An address a record keeps is one that validation leaves as it was written, up to ASCII case:
an address that the e-mail type would rewrite into another (the Kelvin sign into "K", a
full-width domain letter into an ASCII one) is refused rather than stored as the address it
resembles. A domain written in its ASCII form is kept in its Unicode form, the same name.
"""

from __future__ import annotations

import string
from typing import Annotated, Any

from pydantic import EmailStr, ValidatorFunctionWrapHandler, WrapValidator
from pydantic_core import PydanticCustomError

__all__ = ["EmailAddress", "ascii_lower", "email_key"]

_ASCII_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)


def ascii_lower(text: str) -> str:
    """``text`` with its ASCII capitals lower-cased and every other character left as it is."""
    return text.translate(_ASCII_LOWER)


def email_key(address: str) -> str:
    """The form in which ``address`` is compared: two addresses are one when their keys are
    equal. The database's form of it is ``lower(email COLLATE "C")``."""
    return ascii_lower(address)


def _kept_as_written(given: str, kept: str) -> bool:
    """Whether ``kept``, the e-mail type's form of ``given``, is the address written there."""
    given_local, _, given_domain = given.strip().rpartition("@")
    kept_local, _, kept_domain = kept.rpartition("@")
    if email_key(given_local) != email_key(kept_local):
        return False
    # An ASCII domain changes only in case and by decoding its A-labels: the same name.
    return given_domain.isascii() or ascii_lower(given_domain) == kept_domain


def _keep_as_written(value: Any, handler: ValidatorFunctionWrapHandler) -> str:
    kept: str = handler(value)
    if not _kept_as_written(value, kept):
        raise PydanticCustomError(
            "value_error",
            "value is not an e-mail address as written: it would be kept as {kept}, another "
            "address; give the address in the form it is to be kept",
            {"kept": kept},
        )
    return kept


EmailAddress = Annotated[EmailStr, WrapValidator(_keep_as_written)]
"""A valid e-mail address in the e-mail type's normal form, refused where that form is another
address than the one written."""
