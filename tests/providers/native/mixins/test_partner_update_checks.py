"""The entry checks of a partner, one set for a registration and for a partial update: names,
caps, entry rules, metadata and the user quota."""

from __future__ import annotations

from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.types.result import ErrorCode
from kavex.core.types.sso import CLEAR_PARTNER_FIELD, SSOMode, SSOPartnerCreate, SSOPartnerUpdate
from kavex.providers.native.mixins.partner_registry import NativePartnerRegistryMixin as Registry

LONG = "a" * 2049


def answer(values: SSOPartnerCreate | SSOPartnerUpdate) -> tuple[str, dict[str, Any]] | None:
    outcome = Registry._validate_partner_input(values)
    if outcome.is_ok:
        return None
    assert outcome.error.code is ErrorCode.VALIDATION_ERROR
    return outcome.error.message, outcome.error.details


def check(**fields: Any) -> tuple[str, dict[str, Any]] | None:
    """The answer to an update, which a registration with the same fields must share."""
    update = answer(SSOPartnerUpdate(**fields))
    if not any(value is CLEAR_PARTNER_FIELD for value in fields.values()):
        fields.setdefault("partner_name", "Partner")
        assert answer(SSOPartnerCreate(**fields)) == update
    return update


@pytest.mark.parametrize(
    "fields",
    [
        {},
        {"sso_mode": SSOMode.BOTH, "max_users": 0},
        {"partner_name": "  Name with blanks  "},
        {"allowed_email_domains": CLEAR_PARTNER_FIELD, "allowed_source_ips": CLEAR_PARTNER_FIELD},
        {"allowed_roles": CLEAR_PARTNER_FIELD, "allowed_origins": CLEAR_PARTNER_FIELD},
        {"allowed_origins": [], "allowed_email_domains": [], "metadata": {}},
        {"allowed_email_domains": ["EXAMPLE.com", "b\u00fccher.example", "xn--bcher-kva.example"]},
        {"partner_name": "x" * 255},
        {"allowed_roles": ["r"] * 100},
        {"allowed_roles": ["a" * 2048]},
        {"allowed_origins": ["HTTPS://a.example", "http://b.example:8080/path/"]},
        {"allowed_source_ips": ["192.0.2.77/24", "2001:db8::1", "10.0.0.0/255.0.0.0"]},
        {"metadata": {"k": "x" * (65536 - len('{"k": ""}'))}},
    ],
)
def test_accepted(fields: dict[str, Any]) -> None:
    assert check(**fields) is None


@pytest.mark.parametrize(
    ("fields", "message", "details"),
    [
        (
            {"partner_name": "   ", "allowed_origins": ["ftp://x"]},
            "partner_name must not be empty",
            {},
        ),
        (
            {"allowed_roles": [""] * 101},
            "allowed_roles exceeds maximum of 100 entries",
            {"field": "allowed_roles", "count": 101},
        ),
        (
            {"allowed_email_domains": ["", LONG]},
            "allowed_email_domains entry exceeds maximum length of 2048",
            {"field": "allowed_email_domains"},
        ),
        ({"allowed_origins": [" "]}, "allowed_origins entries must not be empty", {}),
        (
            {"allowed_origins": [" https://a.example"]},
            "allowed_origins entry has leading/trailing whitespace: ' https://a.example'",
            {"invalid_origin": " https://a.example"},
        ),
        *[
            (
                {"allowed_origins": [origin]},
                f"Invalid origin in allowed_origins: {origin} (must be http/https URL)",
                {"invalid_origin": origin},
            )
            for origin in ("ftp://a.example", "a.example", "https://", "https://[::1")
        ],
        (
            {"allowed_origins": ["https://user@a.example"]},
            "allowed_origins entry must not embed userinfo: https://user@a.example",
            {"invalid_origin": "https://user@a.example"},
        ),
        *[
            (
                {"allowed_source_ips": [cidr]},
                f"Invalid CIDR in allowed_source_ips: {cidr}",
                {"invalid_cidr": cidr},
            )
            for cidr in ("", " 10.0.0.0/8", "10.0.0.0/33", "nonsense")
        ],
        (
            {"allowed_roles": ["admin", "\t"]},
            "allowed_roles entries must not be empty",
            {"field": "allowed_roles"},
        ),
        (
            {"allowed_email_domains": ["example.com "]},
            "allowed_email_domains entry has leading/trailing whitespace: 'example.com '",
            {"field": "allowed_email_domains", "entry": "example.com "},
        ),
        *[
            (
                {"allowed_email_domains": ["example.com", domain]},
                f"allowed_email_domains entry is not a domain name IDNA can encode: {domain!r}",
                {"field": "allowed_email_domains", "entry": domain},
            )
            for domain in ("\u212aelvin.example", "exa_mple.com", "a..b", "-a.example", "@")
        ],
        (
            {"metadata": {"k": "x" * 65536}},
            "metadata exceeds maximum serialized size of 65536 bytes",
            {},
        ),
        # The first failing field in check order wins.
        (
            {"allowed_roles": [""], "allowed_origins": ["ftp://x"]},
            "Invalid origin in allowed_origins: ftp://x (must be http/https URL)",
            {"invalid_origin": "ftp://x"},
        ),
    ],
)
def test_refused(fields: dict[str, Any], message: str, details: dict[str, Any]) -> None:
    assert check(**fields) == (message, details)


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"partner_name": ""}, "partner_name must not be empty"),
        ({"partner_name": "x" * 256}, "partner_name exceeds maximum length of 255"),
        ({"partner_name": "P", "max_users": -1}, "max_users must not be negative"),
    ],
)
def test_registration_values_an_update_record_cannot_hold(
    fields: dict[str, Any], message: str
) -> None:
    # The update record refuses these itself; a registration meets the same rule here.
    assert answer(SSOPartnerCreate(**fields)) == (message, {})


def test_metadata_that_is_not_json() -> None:
    circular: dict[str, Any] = {}
    circular["self"] = circular
    refused = check(metadata={"when": object()})
    assert refused is not None and refused[0].startswith("metadata is not JSON-serializable: ")
    refused = check(metadata=circular)
    assert refused is not None and refused[0].startswith("metadata is not JSON-serializable: ")


@settings(derandomize=True, max_examples=150, database=None)
@given(
    entries=st.lists(st.text(max_size=30), max_size=5),
    metadata=st.dictionaries(st.text(max_size=5), st.text(max_size=10), max_size=3),
)
def test_any_update_gets_an_answer(entries: list[str], metadata: dict[str, str]) -> None:
    for field in (
        "allowed_origins",
        "allowed_email_domains",
        "allowed_source_ips",
        "allowed_roles",
    ):
        check(**{field: entries}, metadata=metadata)
