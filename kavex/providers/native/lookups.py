"""The shared look-ups of the native store under the import path they first had; each now
lives in the module of what it decides: ``organization_scope`` (which users are of an
organisation, who may own what is filed there), ``organization_state`` (an organisation's
record and the refusal of an inactive one), ``email_match`` and ``paging``."""

from kavex.providers.native.email_match import email_is
from kavex.providers.native.organization_scope import of_organization, owner_refusal
from kavex.providers.native.organization_state import (
    inactive_organization,
    organization_by_id,
    refuse_inactive_organization,
)
from kavex.providers.native.paging import check_page

__all__ = [
    "check_page",
    "email_is",
    "inactive_organization",
    "of_organization",
    "organization_by_id",
    "owner_refusal",
    "refuse_inactive_organization",
]
