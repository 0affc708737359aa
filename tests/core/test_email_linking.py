"""Only a proven address links an identity to the account that holds it."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.core.email_linking import may_link_by_email, vouches_for_email
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.user import User

OWNER = User(id="user-1", organization_id="org-1", email="ada@example.com")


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
    ("claimant", "vouched"),
    [
        (identity(email_verified=True), True),
        (identity(email_verified="yes"), False),
        (OWNER.model_copy(update={"is_verified": True}), True),
        (OWNER.model_copy(update={"is_verified": False}), False),
    ],
)
def test_an_identity_or_a_user_vouches_only_with_a_true_flag(
    claimant: ExternalIdentity | User, vouched: bool
) -> None:
    assert vouches_for_email(claimant) is vouched
