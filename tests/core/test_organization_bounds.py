"""The one organisation rule: a credential serves only the organisation it names."""

from __future__ import annotations

import pytest

from kavex.core.organization_bounds import (
    api_key_organization_refusal,
    delegation_organization_refusal,
    serves_organization,
)

# (what the credential names, what the call names) -> served, for a platform credential and
# for any other.
CASES = [
    ("o1", "o1", True, True),
    ("o1", "o2", False, False),
    ("o1", "", False, False),  # an organisation named empty holds nobody
    ("o1", None, True, True),  # a call that names none bounds nothing
    (None, "o1", True, False),
    ("", "o1", True, False),  # an empty name names none
    (7, "o1", True, False),  # nor does a value that is no name
    (None, "", True, False),
    (None, None, True, True),
]


@pytest.mark.parametrize(("carried", "requested", "platform", "other"), CASES)
def test_a_credential_serves_the_organisation_it_names(
    carried: object, requested: str | None, platform: bool, other: bool
) -> None:
    assert serves_organization(carried, requested, unnamed_serves_every=True) is platform
    assert serves_organization(carried, requested, unnamed_serves_every=False) is other
    key = api_key_organization_refusal(carried, requested)  # type: ignore[arg-type]
    chain = delegation_organization_refusal(carried, requested)  # type: ignore[arg-type]
    assert (key is None, chain is None) == (platform, platform)
    if not platform:
        assert f"'{requested}'" in key and f"'{requested}'" in chain  # type: ignore[operator]
