"""SSO partner records and the clear marker."""

import copy
import pickle

import pytest
from pydantic import ValidationError

from kavex.core.types.sso import (
    CLEAR_PARTNER_FIELD,
    PartnerRegistrationResult,
    SSOMode,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
    SSOUserProvisioning,
    _ClearSentinelType,
)


def test_marker_is_a_singleton_across_copies() -> None:
    assert _ClearSentinelType() is CLEAR_PARTNER_FIELD
    assert copy.copy(CLEAR_PARTNER_FIELD) is CLEAR_PARTNER_FIELD
    assert copy.deepcopy(CLEAR_PARTNER_FIELD) is CLEAR_PARTNER_FIELD
    assert pickle.loads(pickle.dumps(CLEAR_PARTNER_FIELD)) is CLEAR_PARTNER_FIELD
    assert repr(CLEAR_PARTNER_FIELD) == str(CLEAR_PARTNER_FIELD) == "CLEAR_PARTNER_FIELD"
    update = SSOPartnerUpdate(allowed_roles=CLEAR_PARTNER_FIELD)
    assert copy.deepcopy(update).allowed_roles is CLEAR_PARTNER_FIELD


def test_partner_defaults() -> None:
    partner = SSOPartner(id="p", partner_name="Acme", consumer_key="ck")
    assert partner.sso_mode is SSOMode.IDP_INITIATED
    assert partner.user_provisioning is SSOUserProvisioning.JIT
    assert (partner.allowed_email_domains, partner.max_users, partner.is_active) == (
        None,
        None,
        True,
    )
    other = SSOPartner(
        id="q", partner_name="B", consumer_key="k", sso_mode="sp_initiated", max_users=-1
    )
    # Every allowlist is None (no restriction) unless given; an empty list admits nothing.
    assert (partner.allowed_origins, other.allowed_origins) == (None, None)
    assert SSOPartnerCreate(partner_name="x").allowed_origins is None
    assert other.sso_mode is SSOMode.SP_INITIATED
    assert SSOMode.BOTH == "both"
    assert SSOPartnerCreate(partner_name="x" * 300, max_users=-1).metadata is None
    with pytest.raises(ValidationError, match="sso_mode"):
        SSOPartnerCreate(partner_name="x", sso_mode="IDP_INITIATED")


def test_update_defaults_and_allowlists() -> None:
    assert all(
        value is None for value in SSOPartnerUpdate(id="i", is_active=False).model_dump().values()
    )
    assert SSOPartnerUpdate(allowed_roles=[]).allowed_roles == []
    assert (
        SSOPartnerUpdate(allowed_source_ips=CLEAR_PARTNER_FIELD).allowed_source_ips
        is CLEAR_PARTNER_FIELD
    )


@pytest.mark.parametrize(
    ("fields", "valid"),
    [
        ({"partner_name": "x" * 255}, True),
        ({"partner_name": ""}, True),
        ({"partner_name": "x" * 256}, False),
        ({"max_users": 0}, True),
        ({"max_users": -1}, False),
        ({"allowed_roles": "CLEAR_PARTNER_FIELD"}, False),
        ({"allowed_email_domains": "example.com"}, False),
        ({"allowed_origins": CLEAR_PARTNER_FIELD}, True),
        ({"max_users": CLEAR_PARTNER_FIELD}, False),
        ({"partner_name": CLEAR_PARTNER_FIELD}, False),
    ],
)
def test_update_validation(fields, valid) -> None:
    if valid:
        SSOPartnerUpdate(**fields)
    else:
        with pytest.raises(ValidationError, match=next(iter(fields))):
            SSOPartnerUpdate(**fields)


def test_registration_result_hides_secret() -> None:
    result = PartnerRegistrationResult(
        partner={"id": "p", "partner_name": "Acme", "consumer_key": "ck"},
        consumer_key="ck",
        consumer_secret="cs-plaintext",
    )
    assert isinstance(result.partner, SSOPartner)
    assert "cs-plaintext" not in repr(result)
    assert result.model_dump()["consumer_secret"] == "cs-plaintext"
