"""Which tokens and users of the realm this service accepts.

Only an access token is a bearer credential: Keycloak's introspection calls a refresh, ID or
offline token, or the key of an e-mailed action link, active too, and each is told by its
"typ". A token is accepted only when its "typ" is an access token's ("Bearer", or "DPoP" for
one bound to a key by its "cnf.jkt", taken only where its proof is checked or the gateway
refuses it for want of one); only when it was issued to one of the configured clients: its
"aud" or its "azp" names ``client_id`` or one of ``accepted_client_ids``; and only when it names its
user: a non-empty "sub" (Keycloak's "basic" client scope carries it). A token or user is at
home in the organisation its "organization_id" names; one that names none is at home in the
configured ``default_organization_id``, and nowhere when that is unset. A claim or attribute
in no form Kavex reads names no organisation either: it refuses the token or user, never
counts in the default. Whether the home serves the organisation a call names is
``organization_bounds.serves_organization``'s to say.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import Any

from kavex.core.organization_bounds import serves_organization
from kavex.providers.keycloak.config import KeycloakConfig
from kavex.providers.keycloak.mappers import (
    FALLBACK_ORGANIZATION_ID,
    MalformedClaimError,
    claimed_organization,
    claimed_subject,
)

__all__ = [
    "accepted_claims",
    "accepted_token",
    "bearer_credential",
    "accepted_organization",
    "home_organization",
    "issued_to_accepted_client",
    "organization_counted_in",
]

logger = logging.getLogger(__name__)

_LOG_NO_SUBJECT = (
    'Token refused: Keycloak\'s introspection answer names no subject ("sub"), so it names no '
    "user. Give the client %r Keycloak's 'basic' client scope (it carries the subject mapper) "
    "as a default client scope"
)
_LOG_MALFORMED_ORGANIZATION = "Token of user %r refused: %s"
_LOG_NOT_ACCESS_TOKEN = "Token refused: it is no access token (its typ is %r)"
_LOG_BOUND = "Token refused: it is bound to a DPoP key, and no proof of the key is checked here"
_LOG_OTHER_CLIENT = "Token refused: it was issued to client %r, not to one this service accepts"

# The "typ" of Keycloak's access tokens: plain, and bound to a key.
_BEARER = "Bearer"
_DPOP = "DPoP"


def _is_access_token(answer: Mapping[str, Any]) -> bool:
    kind = answer.get("typ")
    if kind == _BEARER:
        return True
    # A "DPoP" token names the key it is bound to; one that names none is no token Keycloak
    # issues.
    binding = answer.get("cnf")
    return kind == _DPOP and isinstance(binding, Mapping) and isinstance(binding.get("jkt"), str)


def bearer_credential(
    answer: Mapping[str, Any], config: KeycloakConfig, *, unbound: bool = False
) -> bool:
    """Whether an active token's introspection answer is of an access token issued to one of
    the accepted clients, and, with ``unbound``, of one bound to no key: a road on which no
    DPoP proof is checked (nor refused, as the gateway's session check does) must not take a
    bound token, or its binding protects nothing. A refusal is logged at DEBUG."""
    if not _is_access_token(answer):
        kind = answer.get("typ")
        logger.debug(_LOG_NOT_ACCESS_TOKEN, kind if isinstance(kind, str) else None)
        return False
    if unbound and (answer.get("typ") != _BEARER or "cnf" in answer):
        logger.debug(_LOG_BOUND)
        return False
    if not issued_to_accepted_client(answer, config):
        client = answer.get("azp")
        logger.debug(_LOG_OTHER_CLIENT, client if isinstance(client, str) else None)
        return False
    return True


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
    """The organisation a token or user is at home in: the one its claim ``carried`` names,
    else the configured default; none when neither. A claim in no form Kavex reads raises
    ``MalformedClaimError``."""
    return claimed_organization(carried) or config.default_organization_id


def organization_counted_in(home: str | None, requested: str | None) -> str | None:
    """The organisation a token or user at home in ``home`` counts in for a call that names
    ``requested``, or none when it is refused there; only an absent ``requested`` names none."""
    if requested is None:
        # No organisation named: nothing to bound, the record keeps its own.
        return home or FALLBACK_ORGANIZATION_ID
    # A token of the realm is no platform credential: what is at home nowhere counts nowhere.
    if not serves_organization(home, requested, unnamed_serves_every=False):
        return None
    return requested


def accepted_organization(
    carried: Any, requested: str | None, config: KeycloakConfig
) -> str | None:
    """The organisation a token or user counts in for a call that names ``requested``, or
    none when it is refused there. ``carried`` is the organisation it names itself; a claim in
    no form Kavex reads raises ``MalformedClaimError``."""
    return organization_counted_in(home_organization(carried, config), requested)


def accepted_claims(
    answer: Mapping[str, Any], config: KeycloakConfig
) -> tuple[str, str | None] | None:
    """The user an active token names and the organisation it is at home in; none, with one
    ERROR line naming the likely cause, when it names no user or an organisation in no form
    Kavex reads. A "sub" that is no text is the malformed answer of the introspection
    (``ProviderUnavailableError``)."""
    subject = claimed_subject(answer)
    if subject is None:
        client = answer.get("azp")
        logger.error(_LOG_NO_SUBJECT, client if isinstance(client, str) else config.client_id)
        return None
    try:
        return subject, home_organization(answer.get("organization_id"), config)
    except MalformedClaimError as exc:
        logger.error(_LOG_MALFORMED_ORGANIZATION, subject, exc.message)
        return None


def accepted_token(
    answer: Mapping[str, Any], config: KeycloakConfig, *, unbound: bool = False
) -> tuple[str, str | None] | None:
    """The user and home organisation of an active token's introspection answer when this
    service accepts it as a credential (``bearer_credential``, then ``accepted_claims``)."""
    if not bearer_credential(answer, config, unbound=unbound):
        return None
    return accepted_claims(answer, config)
