"""The entry checks of an SSO partner, the same for a registration and for a partial update,
before either reaches the database.

The caps bound what a caller can store; the entry rules keep out values that would be stored
but never match at request time (the request checks trim nothing, e-mail domains are compared
in their IDNA form, and browsers send no user information in an Origin header).
"""

from __future__ import annotations

import ipaddress
import json
from collections.abc import Callable, Mapping
from typing import Any
from urllib.parse import urlparse

from kavex.core.caller_text import shown_text
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.sso import SSOPartnerCreate, SSOPartnerUpdate
from kavex.providers.native.domain_names import ascii_domain

__all__ = [
    "ALLOWED_ORIGIN_SCHEMES",
    "PARTNER_NAME_MAX_LEN",
    "UPDATE_ENTRY_MAX_LEN",
    "UPDATE_LIST_MAX_ENTRIES",
    "UPDATE_METADATA_MAX_BYTES",
    "validate_cidrs",
    "validate_email_domains",
    "validate_list_caps",
    "validate_metadata_size",
    "validate_origins",
    "validate_partner_input",
    "validate_string_allowlist",
]

# The partner_name column's length.
PARTNER_NAME_MAX_LEN = 255
UPDATE_LIST_MAX_ENTRIES = 100
UPDATE_ENTRY_MAX_LEN = 2048
UPDATE_METADATA_MAX_BYTES = 65536
ALLOWED_ORIGIN_SCHEMES = frozenset({"http", "https"})

Refusal = Result[None] | None


def _refused(message: str, details: dict[str, Any] | None = None) -> Result[None]:
    return Result.err_from_code(ErrorCode.VALIDATION_ERROR, message, details)


def validate_list_caps(values: list[str], field: str) -> Refusal:
    if len(values) > UPDATE_LIST_MAX_ENTRIES:
        return _refused(
            f"{field} exceeds maximum of {UPDATE_LIST_MAX_ENTRIES} entries",
            {"field": field, "count": len(values)},
        )
    for value in values:
        if not isinstance(value, str) or len(value) > UPDATE_ENTRY_MAX_LEN:
            return _refused(
                f"{field} entry exceeds maximum length of {UPDATE_ENTRY_MAX_LEN}", {"field": field}
            )
    return None


def validate_origins(origins: list[str]) -> Refusal:
    capped = validate_list_caps(origins, "allowed_origins")
    if capped is not None:
        return capped
    for origin in origins:
        if not origin.strip():
            return _refused("allowed_origins entries must not be empty")
        if origin != origin.strip():
            return _refused(
                f"allowed_origins entry has leading/trailing whitespace: {shown_text(origin)!r}",
                {"invalid_origin": origin},
            )
        try:
            parsed = urlparse(origin)
        except ValueError:
            parsed = None
        if (
            parsed is None
            or parsed.scheme.lower() not in ALLOWED_ORIGIN_SCHEMES
            or not parsed.netloc
        ):
            return _refused(
                f"Invalid origin in allowed_origins: {shown_text(origin)} (must be http/https URL)",
                {"invalid_origin": origin},
            )
        if "@" in parsed.netloc:
            return _refused(
                f"allowed_origins entry must not embed userinfo: {shown_text(origin)}",
                {"invalid_origin": origin},
            )
    return None


def validate_cidrs(cidrs: list[str]) -> Refusal:
    capped = validate_list_caps(cidrs, "allowed_source_ips")
    if capped is not None:
        return capped
    for cidr in cidrs:
        try:
            ipaddress.ip_network(cidr, strict=False)
        except ValueError:
            return _refused(
                f"Invalid CIDR in allowed_source_ips: {shown_text(cidr)}", {"invalid_cidr": cidr}
            )
    return None


def validate_string_allowlist(values: list[str], field: str) -> Refusal:
    capped = validate_list_caps(values, field)
    if capped is not None:
        return capped
    for value in values:
        if not value.strip():
            return _refused(f"{field} entries must not be empty", {"field": field})
        if value != value.strip():
            return _refused(
                f"{field} entry has leading/trailing whitespace: {shown_text(value)!r}",
                {"field": field, "entry": value},
            )
    return None


def validate_email_domains(domains: list[str]) -> Refusal:
    listed = validate_string_allowlist(domains, "allowed_email_domains")
    if listed is not None:
        return listed
    for domain in domains:
        if ascii_domain(domain) is None:
            return _refused(
                f"allowed_email_domains entry is not a domain name IDNA can encode: {shown_text(domain)!r}",
                {"field": "allowed_email_domains", "entry": domain},
            )
    return None


def validate_metadata_size(metadata: Mapping[str, Any]) -> Refusal:
    try:
        text = json.dumps(metadata)
    except (TypeError, ValueError, RecursionError) as e:
        return _refused(f"metadata is not JSON-serializable: {e}")
    if len(text.encode("utf-8")) > UPDATE_METADATA_MAX_BYTES:
        return _refused(
            f"metadata exceeds maximum serialized size of {UPDATE_METADATA_MAX_BYTES} bytes"
        )
    return None


def _check_name(name: str | None) -> Refusal:
    if name is None:
        return None
    if not name.strip():
        return _refused("partner_name must not be empty")
    if len(name) > PARTNER_NAME_MAX_LEN:
        return _refused(f"partner_name exceeds maximum length of {PARTNER_NAME_MAX_LEN}")
    return None


def validate_partner_input(values: SSOPartnerCreate | SSOPartnerUpdate) -> Result[None]:
    """``Result.ok(None)`` when the registration or update may be stored, else its first
    refusal. A field an update leaves unchanged (None) or clears (the marker) is not checked."""
    checks = (
        _check_name(values.partner_name),
        _check_list(values.allowed_origins, validate_origins),
        _check_list(values.allowed_email_domains, validate_email_domains),
        _check_list(values.allowed_source_ips, validate_cidrs),
        _check_list(
            values.allowed_roles,
            lambda entries: validate_string_allowlist(entries, "allowed_roles"),
        ),
        validate_metadata_size(values.metadata) if isinstance(values.metadata, dict) else None,
        _refused("max_users must not be negative")
        if values.max_users is not None and values.max_users < 0
        else None,
    )
    for refusal in checks:
        if refusal is not None:
            return refusal
    return Result.ok(None)


def _check_list(value: object, validator: Callable[[list[str]], Refusal]) -> Refusal:
    return validator(value) if isinstance(value, list) else None
