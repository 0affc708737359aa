"""The request-time allowlist checks of an SSO partner, on hand-made and generated inputs."""

from __future__ import annotations

import logging
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.types.result import ErrorCode
from kavex.core.types.sso import SSOMode, SSOPartner, SSOUserProvisioning
from kavex.providers.native.mixins.partner_registry import NativePartnerRegistryMixin as Registry

LOGGER = "kavex.providers.native.mixins.partner_registry"


def partner(**lists: Any) -> SSOPartner:
    return SSOPartner(
        id="p-1",
        partner_name="Partner",
        consumer_key="sso_x",
        sso_mode=SSOMode.IDP_INITIATED,
        user_provisioning=SSOUserProvisioning.JIT,
        **lists,
    )


@pytest.mark.parametrize(
    ("email", "domains", "refused_domain"),
    [
        (None, ["example.com"], None),
        ("a@anything.org", None, None),
        ("a@Example.COM", ["example.com"], None),
        ("a@example.com", ["EXAMPLE.com"], None),
        ("a@b@example.com", ["example.com"], None),
        ("a@any.org", [], "any.org"),
        ("a@Sub.Example.com", ["example.com"], "sub.example.com"),
        ("no-at-sign", ["example.com"], ""),
        ("ends-with@", ["example.com"], ""),
        # A domain that IDNA cannot encode matches nothing, not even the same stored text.
        ("no-at-sign", [""], ""),
        ("a@", [""], ""),
        ("a@example.com", [" example.com"], "example.com"),
        ("a@\u212aelvin.example", ["kelvin.example"], "\u212aelvin.example"),
        ("a@\u212aelvin.example", ["\u212aelvin.example"], "\u212aelvin.example"),
        ("a@\uff45xample.com", ["example.com"], "\uff45xample.com"),
        ("a@exa\u0301mple.com", ["ex\u00e1mple.com"], "exa\u0301mple.com"),
        # The same name, in Unicode and in its ASCII form, either way round.
        ("a@b\u00fccher.example", ["xn--bcher-kva.example"], None),
        ("a@XN--BCHER-KVA.example", ["B\u00fccher.example"], None),
        ("a@BÜCHER.example", ["b\u00fccher.example"], "BÜCHER.example"),
        ("a@strasse.example", ["stra\u00dfe.example"], "strasse.example"),
    ],
)
def test_email_domain(
    email: str | None, domains: list[str] | None, refused_domain: str | None
) -> None:
    outcome = Registry._validate_email_domain(email, partner(allowed_email_domains=domains))
    if refused_domain is None:
        assert outcome.value is True
        return
    assert outcome.error.code is ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED
    assert outcome.error.message == (
        f"Email domain '{refused_domain}' is not in the allowed domains for this partner"
    )
    assert outcome.error.details == {"email_domain": refused_domain}


@pytest.mark.parametrize(
    ("origin", "origins", "allowed"),
    [
        (None, ["https://a.example"], True),
        (None, [], True),
        ("https://evil.example", None, True),
        ("https://evil.example", [], False),
        ("https://\u212aelvin.example", ["https://kelvin.example"], False),
        ("HTTPS://A.example//", ["https://a.example"], True),
        ("https://a.example", ["https://A.EXAMPLE/"], True),
        ("https://a.example:443", ["https://a.example"], False),
        ("https://a.example/path", ["https://a.example"], False),
        (" https://a.example", ["https://a.example"], False),
    ],
)
def test_origin(origin: str | None, origins: list[str] | None, allowed: bool) -> None:
    outcome = Registry._validate_origin(origin, partner(allowed_origins=origins))
    if allowed:
        assert outcome.value is True
        return
    assert outcome.error.code is ErrorCode.ORIGIN_NOT_ALLOWED
    assert outcome.error.message == (
        f"Origin '{origin}' is not in the allowed origins for this partner"
    )
    assert outcome.error.details == {"request_origin": origin}


@pytest.mark.parametrize(
    ("address", "networks", "code"),
    [
        (None, ["192.0.2.0/24"], None),
        ("not an address", None, None),
        ("192.0.2.10", ["192.0.2.0/24"], None),
        ("192.0.2.10", ["192.0.2.0/255.255.255.0"], None),
        ("192.0.2.10", ["192.0.2.99/24"], None),
        ("192.0.2.10", ["192.0.2.10"], None),
        ("2001:db8::1", ["2001:db8::/32"], None),
        ("192.0.2.10", [], ErrorCode.SOURCE_IP_NOT_ALLOWED),
        ("192.0.2.10", ["2001:db8::/32"], ErrorCode.SOURCE_IP_NOT_ALLOWED),
        ("::ffff:192.0.2.10", ["192.0.2.0/24"], ErrorCode.SOURCE_IP_NOT_ALLOWED),
        ("not an address", [], ErrorCode.VALIDATION_ERROR),
        (" 192.0.2.10", ["192.0.2.0/24"], ErrorCode.VALIDATION_ERROR),
    ],
)
def test_source_ip(address: str | None, networks: list[str] | None, code: ErrorCode | None) -> None:
    outcome = Registry._validate_source_ip(address, partner(allowed_source_ips=networks))
    if code is None:
        assert outcome.value is True
        return
    assert outcome.error.code is code
    assert outcome.error.details == {"source_ip": address}
    if code is ErrorCode.VALIDATION_ERROR:
        assert outcome.error.message == f"Invalid IP address format: {address}"
    else:
        assert outcome.error.message == (
            f"Source IP '{address}' is not in the allowed IP ranges for this partner"
        )


def test_malformed_stored_networks_are_skipped_with_a_warning(
    caplog: pytest.LogCaptureFixture,
) -> None:
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert Registry._validate_source_ip(
            "192.0.2.10", partner(allowed_source_ips=["bad", "192.0.2.0/24", "worse"])
        ).value
    assert [r.getMessage() for r in caplog.records] == ["Invalid CIDR in allowed_source_ips: bad"]
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        outcome = Registry._validate_source_ip("192.0.2.10", partner(allowed_source_ips=["x", "y"]))
    assert outcome.error.code is ErrorCode.SOURCE_IP_NOT_ALLOWED and len(caplog.records) == 2
    assert "192.0.2.10" not in caplog.text


@settings(derandomize=True, max_examples=200, database=None)
@given(
    value=st.text(max_size=40),
    entries=st.lists(st.text(max_size=20), max_size=4),
)
def test_any_text_gets_an_answer(value: str, entries: list[str]) -> None:
    restricted = partner(
        allowed_email_domains=entries, allowed_origins=entries, allowed_source_ips=entries
    )
    logging.disable(logging.WARNING)
    try:
        for check in (
            Registry._validate_email_domain,
            Registry._validate_origin,
            Registry._validate_source_ip,
        ):
            outcome = check(value, restricted)
            assert outcome.is_ok or outcome.error.code in {
                ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED,
                ErrorCode.ORIGIN_NOT_ALLOWED,
                ErrorCode.SOURCE_IP_NOT_ALLOWED,
                ErrorCode.VALIDATION_ERROR,
            }
    finally:
        logging.disable(logging.NOTSET)


_ORIGIN_TEXT = st.text(st.sampled_from("hpst:/.aAkK\u212a\u0130i\u0131\uff41-8"), max_size=24)


def _bytes_form(origin: str) -> bytes:
    # bytes.lower() folds ASCII letters alone: the comparison the origin check must make.
    return origin.encode("utf-8", "surrogatepass").lower().rstrip(b"/")


@settings(derandomize=True, max_examples=200, database=None)
@given(origin=_ORIGIN_TEXT | st.text(max_size=24), entries=st.lists(_ORIGIN_TEXT, max_size=3))
def test_an_origin_passes_only_as_one_of_the_entries_up_to_ascii_case(
    origin: str, entries: list[str]
) -> None:
    admitted = Registry._validate_origin(origin, partner(allowed_origins=entries)).is_ok
    assert admitted == any(_bytes_form(origin) == _bytes_form(entry) for entry in entries)
