"""Which users of an organisation an e-mail address names: the addresses that are one with it
(``email_key``), compared in the database as ``lower(email COLLATE "C")``, which folds ASCII
letters only whatever the database's locale. A unique index of each organisation's addresses in
that form serves the look-up and keeps two accounts from holding one address.

Records keep a domain in its Unicode form, which is the key's; a row written before addresses
were kept so may spell an IDN domain in its ASCII form, and is found under that spelling too."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import func

from kavex.core.email_address import email_spellings
from kavex.providers.native.models import UserModel
from kavex.providers.native.organization_scope import at_home

if TYPE_CHECKING:
    from sqlalchemy import ColumnElement

__all__ = ["address_is", "email_is"]


def address_is(email: str) -> ColumnElement[bool]:
    """Whether a user's stored address is one with ``email``."""
    return func.lower(UserModel.email.collate("C")).in_(email_spellings(email))


def email_is(email: str, organization_id: str) -> tuple[ColumnElement[bool], ...]:
    """Users of the organisation (at home there) whose address is one with ``email``."""
    return (address_is(email), at_home(organization_id))
