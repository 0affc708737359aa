"""DPoP for access tokens issued by a Keycloak realm.

Proofs are checked locally, with a nonce store and a replay cache of this instance, also those
forwarded to Keycloak with an introspection (Keycloak does not check them); a token's key
binding (its "cnf.jkt") is read from Keycloak's introspection answer. Nonces are always this
instance's own: Keycloak's are unknown to its store.
"""

from __future__ import annotations

import logging

from kavex.core.client_text import storable_text
from kavex.core.credential_size import MAX_PROOF_LENGTH, credential_too_long
from kavex.core.types.dpop import DPoPConfig
from kavex.core.types.result import ErrorCode, Result
from kavex.dpop.local_checks import LocalProofChecks, cnf_binding_verdict
from kavex.providers.keycloak.acceptance import accepted_token, bearer_credential
from kavex.providers.keycloak.client import (
    JSONObject,
    KeycloakClient,
    _decode,
    _is_token_text,
    _MalformedAnswer,
    _unsendable_token,
)
from kavex.providers.keycloak.config import KeycloakConfig

# After the client, whose import names the extra to install when httpx is missing.
import httpx  # isort: skip

__all__ = ["KeycloakDPoPProvider"]

logger = logging.getLogger(__name__)

_NONCE_SHOWN = 8


class KeycloakDPoPProvider(LocalProofChecks):
    """The DPoP provider of a deployment whose tokens come from ``keycloak_config``'s realm."""

    def __init__(self, keycloak_config: KeycloakConfig, dpop_config: DPoPConfig | None = None):
        super().__init__(dpop_config)
        self.keycloak_config = keycloak_config
        self._client = KeycloakClient(keycloak_config)

    async def close(self) -> None:
        """Close the pooled HTTP client of the binding checks."""
        await self._client.close()

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        """Whether Keycloak reports the token bound to the key of ``jwk_thumbprint``."""
        answer = await self._client.introspect_token(access_token)
        if answer is None or not bearer_credential(answer, access_token, self.keycloak_config):
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, "Token introspection failed")
        return cnf_binding_verdict(
            answer,
            jwk_thumbprint,
            no_cnf="Introspection response has no cnf claim (not DPoP-bound)",
            no_jkt="Token cnf claim has no jkt field",
        )

    async def introspect_token_with_dpop(
        self, access_token: str, dpop_proof: str
    ) -> JSONObject | None:
        """The introspection answer of a DPoP-bound token, with its proof checked here.

        The proof is forwarded with the introspection, but Keycloak does not check it, so it
        is checked by this provider's own proof checks first: it must be made for this
        request (POST to the realm's ``token_introspection_url``) and for this token (its
        ``ath``), be fresh, carry a nonce of this provider where nonces are on
        (``generate_nonce``), never have been presented before, and be signed by the key the
        token is bound to (the answer's ``cnf.jkt``). The answer is that of an active token
        this service accepts, as ``validate_session`` accepts one; None for any other token,
        and for a proof that fails any of these checks.
        """
        unsendable = _unsendable_token(access_token) or _unsendable_proof(dpop_proof)
        if unsendable is not None:
            logger.debug("Keycloak introspection with DPoP not sent: %s", unsendable)
            return None
        url = self.keycloak_config.token_introspection_url
        proof = await self.validate_dpop_proof(dpop_proof, "POST", url, access_token)
        if proof.is_err:
            logger.debug("DPoP proof refused: %s", proof.error.message)
            return None
        # Introspection's own rules: a refusal of Kavex's client is an outage, as is an
        # answer that is none; only an answer about the token or the proof refuses it.
        answer = await self._client._introspect(
            access_token, dpop_proof=dpop_proof, token_refused=_proof_refused
        )
        if answer is None or answer["active"] is not True:
            return None
        if accepted_token(answer, access_token, self.keycloak_config) is None:
            return None
        binding = cnf_binding_verdict(
            answer,
            proof.value.jwk_thumbprint,
            no_cnf="the token is bound to no key",
            no_jkt="the token's binding names no key",
        )
        if binding.is_err:
            logger.debug("DPoP proof refused: %s", binding.error.message)
            return None
        return answer


def _unsendable_proof(proof: object) -> str | None:
    if not _is_token_text(proof):
        return "the proof is not token text"
    if credential_too_long(proof, MAX_PROOF_LENGTH):
        return "the proof is longer than any DPoP proof"
    return None


def _proof_refused(response: httpx.Response) -> None:
    """Keycloak's 400 to a forwarded proof: a nonce to use, or a refused proof."""
    answer = _decode(response)
    if not isinstance(answer, dict):
        raise _MalformedAnswer(response, "expected an object")
    if answer.get("error") == "use_dpop_nonce":
        nonce = response.headers.get("DPoP-Nonce", "")
        if nonce:
            logger.info(
                "Keycloak requires DPoP nonce, client should retry",
                extra={"nonce": storable_text(nonce, _NONCE_SHOWN) + "..."},
            )
        return
    # A refusal of the client's proof (or its token), as an expired token's is: no alarm.
    # Keycloak refuses Kavex's own client with another status, an outage (``_introspect``).
    logger.debug("Keycloak introspection with DPoP failed: status=%d", response.status_code)
