"""Only a proven address links an identity to the account that holds it."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.core.email_linking import (
    LinkRefusal,
    email_link_refusal,
    may_link_by_email,
    vouches_for_email,
)
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.user import User

OWNER = User(id="user-1", organization_id="org-1", email="ada@example.com", is_verified=True)
# An account made under an address nobody proved: perhaps somebody else's claim on it.
CLAIMED = OWNER.model_copy(update={"is_verified": False})


def identity(
    provider_type: str = "keycloak", external_id: str = "kc-1", **attributes: Any
) -> ExternalIdentity:
    return ExternalIdentity(
        provider_type=provider_type,
        provider_id="idp",
        external_id=external_id,
        email="ada@example.com",
        attributes=attributes,
    )


@pytest.mark.parametrize(
    ("claimant", "links"),
    [
        (identity(email_verified=True), True),
        (identity(email_verified=False), False),
        (identity(email_verified="true"), False),
        (identity(email_verified=1), False),
        (identity(), False),
        # The native store's own login of the very account the address is on.
        (identity("postgresql", "user-1"), True),
        (identity("postgresql", "user-2"), False),
        (identity("keycloak", "user-1"), False),
    ],
)
def test_only_a_proven_address_links(claimant: ExternalIdentity, links: bool) -> None:
    assert may_link_by_email(claimant, OWNER) is links


@pytest.mark.parametrize(
    ("claimant", "refusal"),
    [
        (identity(email_verified=True), LinkRefusal.UNPROVED_ACCOUNT),
        (identity(), LinkRefusal.UNVOUCHED_IDENTITY),
        (identity("postgresql", "user-1"), None),
    ],
)
def test_an_account_that_never_proved_its_address_is_linked_to_no_other_identity(
    claimant: ExternalIdentity, refusal: LinkRefusal | None
) -> None:
    assert email_link_refusal(claimant, CLAIMED) is refusal
    assert may_link_by_email(claimant, CLAIMED) is (refusal is None)


@pytest.mark.parametrize(
    ("claimant", "vouched"),
    [
        (identity(email_verified=True), True),
        (identity(email_verified="yes"), False),
        (identity(email_verified=True).model_copy(update={"email": None}), False),
        (OWNER.model_copy(update={"is_verified": True}), True),
        (OWNER.model_copy(update={"is_verified": False}), False),
    ],
)
def test_an_identity_or_a_user_vouches_only_with_a_true_flag(
    claimant: ExternalIdentity | User, vouched: bool
) -> None:
    assert vouches_for_email(claimant) is vouched
