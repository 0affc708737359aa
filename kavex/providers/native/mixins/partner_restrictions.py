"""The request-time allowlist checks of an SSO partner: e-mail domain, origin, source address.

Each compares one value the application received with one list of the partner record. A value
of None, or a list of None (no restriction), passes; an empty list admits nothing. Rows stored
before registration checked its lists may hold any string.
"""

from __future__ import annotations

import ipaddress
import logging

from kavex.core.caller_text import shown_text
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.sso import SSOPartner
from kavex.providers.native.domain_names import ascii_domain, ascii_lower

__all__ = ["check_email_domain", "check_origin", "check_source_ip"]

# The registry's module logger: these checks are its static methods.
logger = logging.getLogger("kavex.providers.native.mixins.partner_registry")


def check_email_domain(email: str | None, partner: SSOPartner) -> Result[bool]:
    allowed = partner.allowed_email_domains
    if email is None or allowed is None:
        return Result.ok(True)
    domain = email.rpartition("@")[2] if "@" in email else ""
    # Compared as IDNA ASCII; a domain that cannot be encoded matches nothing.
    encoded = ascii_domain(domain)
    if encoded is not None and encoded in {ascii_domain(entry) for entry in allowed}:
        return Result.ok(True)
    shown = domain if encoded is None else encoded
    return Result.err_from_code(
        ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED,
        f"Email domain '{shown}' is not in the allowed domains for this partner",
        {"email_domain": shown},
    )


def _normal_origin(origin: str) -> str:
    # ASCII letters only: a Unicode case mapping would read one host as another.
    return ascii_lower(origin).rstrip("/")


def check_origin(request_origin: str | None, partner: SSOPartner) -> Result[bool]:
    allowed = partner.allowed_origins
    if request_origin is None or allowed is None:
        return Result.ok(True)
    if _normal_origin(request_origin) in {_normal_origin(origin) for origin in allowed}:
        return Result.ok(True)
    return Result.err_from_code(
        ErrorCode.ORIGIN_NOT_ALLOWED,
        f"Origin '{shown_text(request_origin)}' is not in the allowed origins for this partner",
        {"request_origin": request_origin},
    )


def check_source_ip(source_ip: str | None, partner: SSOPartner) -> Result[bool]:
    allowed = partner.allowed_source_ips
    if source_ip is None or allowed is None:
        return Result.ok(True)
    try:
        address = ipaddress.ip_address(source_ip)
    except ValueError:
        return Result.err_from_code(
            ErrorCode.VALIDATION_ERROR,
            f"Invalid IP address format: {shown_text(source_ip)}",
            {"source_ip": source_ip},
        )
    for entry in allowed:
        try:
            network = ipaddress.ip_network(entry, strict=False)
        except ValueError:
            logger.warning("Invalid CIDR in allowed_source_ips: %s", entry)
            continue
        if address in network:
            return Result.ok(True)
    return Result.err_from_code(
        ErrorCode.SOURCE_IP_NOT_ALLOWED,
        f"Source IP '{shown_text(source_ip)}' is not in the allowed IP ranges for this partner",
        {"source_ip": source_ip},
    )
