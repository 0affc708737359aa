"""Whether a credential or record belongs to the organisation a call names.

One rule for the gateway, the providers and both web integrations: a credential that names an
organisation is accepted only for that organisation. A credential that names none (a platform
key) and a call that names none bound nothing.
"""

from __future__ import annotations

__all__ = [
    "api_key_organization_refusal",
    "delegation_organization_refusal",
    "names_another_organization",
]


def names_another_organization(carried: object, requested: str | None) -> bool:
    """Whether ``carried`` (what a token, key or record names) is an organisation other than
    ``requested``. A call that names one, even an empty one, admits only that one; a carried
    value that is no name or an empty one names no organisation."""
    return (
        requested is not None
        and isinstance(carried, str)
        and bool(carried)
        and carried != requested
    )


def api_key_organization_refusal(
    key_organization_id: str | None, request_organization_id: str | None
) -> str | None:
    """Why an API key of ``key_organization_id`` may not serve a request of
    ``request_organization_id``, or None when it may."""
    if not names_another_organization(key_organization_id, request_organization_id):
        return None
    return f"API key is not valid for organization '{request_organization_id}'"


def delegation_organization_refusal(
    chain_organization_id: str | None, request_organization_id: str | None
) -> str | None:
    """Why a delegation token whose chain began in ``chain_organization_id`` may not serve a
    request of ``request_organization_id``, or None when it may. A chain that names no
    organisation (a token from before chains carried one) bounds nothing, as a platform key."""
    if not names_another_organization(chain_organization_id, request_organization_id):
        return None
    return (
        f"Delegation token is not valid for organization '{request_organization_id}': its "
        "chain belongs to another organisation"
    )
