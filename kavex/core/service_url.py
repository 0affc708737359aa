"""The base URL of an outside service, checked as a setting: an absolute http or https URL.

A URL without a scheme (``auth.example.com``) would turn every request into one the HTTP
client cannot build, which would read as users' bad tokens rather than as the setting's fault.
The text is never quoted: it may carry credentials.
"""

from __future__ import annotations

from urllib.parse import urlsplit

__all__ = ["absolute_base_url"]


def absolute_base_url(value: str, setting: str, example: str) -> str:
    """``value``, unchanged; ``ValueError`` naming ``setting`` (with an ``example`` of a good
    value) unless it is an absolute http or https URL with a host and no query or fragment."""
    try:
        parts = urlsplit(value)
        parts.port  # noqa: B018 - a port that is no number raises here
    except ValueError:
        parts = None
    if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"{setting} must be an absolute http or https URL, such as {example}")
    if parts.query or parts.fragment:
        raise ValueError(f"{setting} must not carry a query or a fragment")
    return value
