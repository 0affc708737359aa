"""When two e-mail addresses are one address, and which addresses a user record keeps.

Two addresses are one when they are equal once their ASCII capitals are lower-cased and their
domains are written in one form; nothing else is folded. A Unicode case mapping or
normalisation reads a character that merely looks like a letter as that letter (the Kelvin
sign as "k"), and a database's ``lower()`` does so according to its locale, so under either an
outsider's address would name someone else's account. The same folding serves every name Kavex
compares (domain names, origins).

A domain name is one name in its Unicode and its ASCII (A-label) form and in any letter case
(DNS carries no case): its one form is the Unicode form in lower case, as records keep it. Only
a letter that is the capital of its small letter is lowered (``Ü`` to ``ü``, never the Kelvin
sign to ``k``), and a domain that is then no valid IDNA 2008 name keeps its letters as they
are, so a look-alike never becomes the name it resembles. Only the full stop separates labels:
the ideographic and full-width stops, which IDNA encoders also split at, make no valid name.

An address a record keeps is one that validation leaves as it was written, up to ASCII case:
an address that the e-mail type would rewrite into another (the Kelvin sign into "K", a
full-width domain letter into an ASCII one) is refused rather than stored as the address it
resembles. A domain written in its ASCII form is kept in its Unicode form, the same name.
"""

from __future__ import annotations

import string
from typing import Annotated, Any

import idna
from pydantic import EmailStr, ValidatorFunctionWrapHandler, WrapValidator
from pydantic_core import PydanticCustomError

__all__ = ["EmailAddress", "ascii_lower", "email_in_kept_form", "email_key", "email_spellings"]

_ASCII_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)
# The longest name DNS can carry; a longer domain is left as written rather than parsed.
_MAX_DOMAIN_LENGTH = 253
# Dots an IDNA encoder reads as the full stop (U+3002, U+FF0E, U+FF61): an address written
# with one is no address written with "." and keeps them as written.
_LOOK_ALIKE_DOTS = frozenset("\u3002\uff0e\uff61")


def ascii_lower(text: str) -> str:
    """``text`` with its ASCII capitals lower-cased and every other character left as it is."""
    return text.translate(_ASCII_LOWER)


def _small_letter(char: str) -> str:
    """The small letter of ``char`` when ``char`` is exactly that letter's capital; else
    ``char``. The Kelvin sign lowers to "k" but is no capital of it, so it stays."""
    small = char.lower()
    return small if len(small) == 1 and small.upper() == char else char


def _domain_names(domain: str) -> tuple[str, str] | None:
    """The Unicode and the ASCII form of ``domain`` in lower case; None when it is no valid
    IDNA 2008 name once its capitals are lowered."""
    if not domain or len(domain) > _MAX_DOMAIN_LENGTH or not _LOOK_ALIKE_DOTS.isdisjoint(domain):
        return None
    lowered = "".join(map(_small_letter, domain))
    try:
        ascii_name = idna.encode(lowered, uts46=False).decode("ascii")
        return idna.decode(ascii_name), ascii_name
    except UnicodeError:  # IDNAError, and text with no Unicode form (a lone surrogate)
        return None


def _key_parts(address: str) -> tuple[str, tuple[str, str] | None]:
    local, at, domain = address.rpartition("@")
    if not at:
        return ascii_lower(address), None
    return f"{ascii_lower(local)}@", _domain_names(domain)


def email_key(address: str) -> str:
    """The form in which ``address`` is compared: two addresses are one when their keys are
    equal. Its local part has its ASCII capitals lowered and its domain is in its one form;
    a domain that is no valid name has its ASCII capitals lowered only. The database's form of
    it is ``lower(email COLLATE "C")`` of the address as a record keeps it."""
    local, names = _key_parts(address)
    if names is None:
        return ascii_lower(address)
    return local + names[0]


def email_spellings(address: str) -> tuple[str, ...]:
    """The spellings of ``address`` a store that compares letters exactly (up to ASCII case)
    must be asked under: its key and, for a domain with non-ASCII letters, the key with the
    domain's ASCII form, as rows written before addresses were kept in one form may hold it."""
    local, names = _key_parts(address)
    if names is None:
        return (ascii_lower(address),)
    return tuple(dict.fromkeys(local + name for name in names))


def email_in_kept_form(address: str) -> str:
    """``address`` as records keep it: its local part as written and its domain in its one
    form; a domain that is no valid name stays as written."""
    local, at, domain = address.rpartition("@")
    names = _domain_names(domain) if at else None
    return address if names is None else f"{local}@{names[0]}"


def _kept_as_written(given: str, kept: str) -> bool:
    """Whether ``kept``, the e-mail type's form of ``given``, is the address written there."""
    given_local, _, given_domain = given.strip().rpartition("@")
    kept_local, _, kept_domain = kept.rpartition("@")
    if email_key(given_local) != email_key(kept_local):
        return False
    # An ASCII domain changes only in case and by decoding its A-labels: the same name; a
    # Unicode one may change in the case of its letters only.
    if given_domain.isascii():
        return True
    names = _domain_names(given_domain)
    return names is not None and names[0] == kept_domain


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
