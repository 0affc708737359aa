"""Which tokens and users of the realm this service accepts.

Only an access token is a bearer credential: Keycloak's introspection calls a refresh, ID or
offline token, or the key of an e-mailed action link, active too, and each is told by its
"typ". A token is accepted only when its "typ" is an access token's ("Bearer", or "DPoP" for
one bound to a key by its "cnf.jkt", taken only where its proof is checked or the gateway
refuses it for want of one); only when it is meant for one of the configured clients
(``client_id`` and ``accepted_client_ids``): its "aud" names one, or names no client but
Keycloak's own and its "azp" names one, both as introspection answers it and as the token
itself carries it; and only when it names its user: a non-empty "sub" (Keycloak's "basic"
client scope carries it). A token or user is at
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

import jwt

from kavex.core.jws import read_claims
from kavex.core.organization_bounds import serves_organization
from kavex.providers.keycloak.config import KeycloakConfig
from kavex.providers.keycloak.mappers import (
    FALLBACK_ORGANIZATION_ID,
    MalformedClaimError,
    claimed_organization,
    claimed_subject,
)

__all__ = [
    "KEYCLOAK_OWN_CLIENTS",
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
_LOG_OTHER_CLIENT = (
    "Token refused: it is meant for %r (aud; the token itself names %r) and was issued to %r "
    "(azp), neither a client this service accepts"
)
_LOG_UNREADABLE = (
    "Token refused: its own claims cannot be read as a JWT's, as every access token of "
    "Keycloak's carries them (%s)"
)

# The clients every realm has, which Keycloak's role-based audience adds to a token's "aud"
# (a user's default roles are of ``account``): an audience of these names no service.
KEYCLOAK_OWN_CLIENTS = frozenset(
    {
        "account",
        "account-console",
        "admin-cli",
        "broker",
        "realm-management",
        "security-admin-console",
    }
)

# The "typ" of Keycloak's access tokens: plain, and bound to a key.
_BEARER = "Bearer"
_DPOP = "DPoP"


def _text_or_none(value: Any) -> Any:
    """A claim fit for a log line: text, a list of text, else none."""
    if isinstance(value, str) or (
        isinstance(value, list) and all(isinstance(item, str) for item in value)
    ):
        return value
    return None


def _is_access_token(answer: Mapping[str, Any]) -> bool:
    kind = answer.get("typ")
    if kind == _BEARER:
        return True
    # A "DPoP" token names the key it is bound to; one that names none is no token Keycloak
    # issues.
    binding = answer.get("cnf")
    return kind == _DPOP and isinstance(binding, Mapping) and isinstance(binding.get("jkt"), str)


def bearer_credential(
    answer: Mapping[str, Any], token: str, config: KeycloakConfig, *, unbound: bool = False
) -> bool:
    """Whether an active token's introspection answer is of an access token issued to one of
    the accepted clients, as the answer and ``token`` itself say (``issued_to_accepted_client``),
    and, with ``unbound``, of one bound to no key: a road on which no DPoP proof is checked
    (nor refused, as the gateway's session check does) must not take a bound token, or its
    binding protects nothing. A refusal is logged at DEBUG."""
    if not _is_access_token(answer):
        kind = answer.get("typ")
        logger.debug(_LOG_NOT_ACCESS_TOKEN, kind if isinstance(kind, str) else None)
        return False
    if unbound and (answer.get("typ") != _BEARER or "cnf" in answer):
        logger.debug(_LOG_BOUND)
        return False
    try:
        # Keycloak answers active only for a token the realm's keys verify, so the claims it
        # carries are the realm's own.
        carried = read_claims(token)
    except jwt.InvalidTokenError as exc:
        logger.debug(_LOG_UNREADABLE, exc)
        return False
    if not issued_to_accepted_client(answer, config, carried):
        logger.debug(
            _LOG_OTHER_CLIENT,
            _text_or_none(answer.get("aud")),
            _text_or_none(carried.get("aud")),
            _text_or_none(answer.get("azp")),
        )
        return False
    return True


def issued_to_accepted_client(
    answer: Mapping[str, Any], config: KeycloakConfig, carried: Mapping[str, Any] | None = None
) -> bool:
    """Whether an introspection answer is of a token meant for one of the accepted clients;
    ``carried`` holds the token's own claims, whose "aud", where there is one, must say so too.

    An "aud" decides where it names a service: a token whose audience names clients of the
    realm, none of them accepted, was minted for those (a token exchange of the back end's
    own client for another audience keeps that client as its "azp"), and the service it was
    minted for could replay it here. The token's own "aud" is read as well as the answer's:
    introspection adds what the realm's mappers add for it (an audience mapper naming the back
    end names it in every answer) and may leave out what the token carries. Where an "aud"
    names only Keycloak's own clients (the ``account`` its default roles add) or is absent,
    the token was issued to its "azp", which must be accepted. An "aud" in no form of text or
    list of text refuses the token.
    """
    audiences = [answer.get("aud")]
    if carried is not None and "aud" in carried:
        audiences.append(carried["aud"])
    authorized_party = answer.get("azp")
    return all(
        _meant_for_accepted(audience, authorized_party, config.accepted_clients)
        for audience in audiences
    )


def _meant_for_accepted(audience: Any, authorized_party: Any, accepted: frozenset[str]) -> bool:
    named = [] if audience is None else [audience] if isinstance(audience, str) else audience
    if not isinstance(named, list) or not all(isinstance(client, str) for client in named):
        return False
    if any(client in accepted for client in named):
        return True
    if any(client not in KEYCLOAK_OWN_CLIENTS for client in named):
        return False
    return isinstance(authorized_party, str) and authorized_party in accepted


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
    answer: Mapping[str, Any], token: str, config: KeycloakConfig, *, unbound: bool = False
) -> tuple[str, str | None] | None:
    """The user and home organisation of ``token`` by its active introspection ``answer`` when
    this service accepts it as a credential (``bearer_credential``, then ``accepted_claims``)."""
    if not bearer_credential(answer, token, config, unbound=unbound):
        return None
    return accepted_claims(answer, config)
