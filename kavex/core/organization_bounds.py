"""Whether a credential or record belongs to the organisation a call names.

One rule for the gateway, the providers and both web integrations, ``serves_organization``: a
call that names no organisation bounds nothing; otherwise a credential serves only the
organisation it names, so an organisation named empty, which nobody names, holds nobody. A
credential that names none serves every organisation when it is a platform credential (an API
key of no organisation, a delegation chain from before chains named theirs) and none when it
is not (a session, a principal token). How a credential names its organisation (a claim, an
attribute, the configured default of a realm) is each provider's own to read; the decision is
made here.
"""

from __future__ import annotations

__all__ = [
    "api_key_organization_refusal",
    "delegation_organization_refusal",
    "serves_organization",
]


def serves_organization(
    carried: object, requested: str | None, *, unnamed_serves_every: bool
) -> bool:
    """Whether what names ``carried`` (a token's, key's or record's organisation) may serve a
    call of ``requested``. A carried value that is no name or an empty one names none; such a
    credential serves every organisation with ``unnamed_serves_every``, else none."""
    if requested is None:
        return True
    if isinstance(carried, str) and carried:
        return carried == requested
    return unnamed_serves_every


def api_key_organization_refusal(
    key_organization_id: str | None, request_organization_id: str | None
) -> str | None:
    """Why an API key of ``key_organization_id`` may not serve a request of
    ``request_organization_id``, or None when it may. A key of no organisation is a platform
    key."""
    if serves_organization(key_organization_id, request_organization_id, unnamed_serves_every=True):
        return None
    return f"API key is not valid for organization '{request_organization_id}'"


def delegation_organization_refusal(
    chain_organization_id: str | None, request_organization_id: str | None
) -> str | None:
    """Why a delegation token whose chain began in ``chain_organization_id`` may not serve a
    request of ``request_organization_id``, or None when it may. A chain that names no
    organisation (a token from before chains carried one) bounds nothing, as a platform key."""
    if serves_organization(
        chain_organization_id, request_organization_id, unnamed_serves_every=True
    ):
        return None
    return (
        f"Delegation token is not valid for organization '{request_organization_id}': its "
        "chain belongs to another organisation"
    )
