"""Which tokens and users of the realm this service accepts.

A token is accepted only when it was issued to one of the configured clients: its "aud" or
its "azp" names ``client_id`` or one of ``accepted_client_ids``. A token or user is at home in
the organisation its "organization_id" names; one that names none is at home in the
configured ``default_organization_id``, and nowhere when that is unset. Whether that serves
the organisation a call names is ``organization_bounds.serves_organization``'s to say.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from kavex.core.organization_bounds import serves_organization
from kavex.providers.keycloak.config import KeycloakConfig
from kavex.providers.keycloak.mappers import FALLBACK_ORGANIZATION_ID

__all__ = ["accepted_organization", "home_organization", "issued_to_accepted_client"]


def issued_to_accepted_client(answer: Mapping[str, Any], config: KeycloakConfig) -> bool:
    """Whether an introspection answer's "azp" or "aud" names one of the accepted clients."""
    accepted = config.accepted_clients
    authorized_party = answer.get("azp")
    if isinstance(authorized_party, str) and authorized_party in accepted:
        return True
    audience = answer.get("aud")
    named = [audience] if isinstance(audience, str) else audience
    return isinstance(named, list) and any(
        isinstance(client, str) and client in accepted for client in named
    )


def home_organization(carried: Any, config: KeycloakConfig) -> str | None:
    """The organisation a token or user is at home in: the one it names itself
    (``carried``), else the configured default; none when neither."""
    return carried if isinstance(carried, str) and carried else config.default_organization_id


def accepted_organization(
    carried: Any, requested: str | None, config: KeycloakConfig
) -> str | None:
    """The organisation a token or user counts in for a call that names ``requested``, or
    none when it is refused there. ``carried`` is the organisation it names itself; only an
    absent ``requested`` names none."""
    home = home_organization(carried, config)
    if requested is None:
        # No organisation named: nothing to bound, the record keeps its own.
        return home or FALLBACK_ORGANIZATION_ID
    # A token of the realm is no platform credential: what is at home nowhere counts nowhere.
    if not serves_organization(home, requested, unnamed_serves_every=False):
        return None
    return requested
