"""DPoP for access tokens issued by a Keycloak realm.

Proofs are checked locally, with a nonce store and a replay cache of this instance; a token's
key binding (its "cnf.jkt") is read from Keycloak's introspection answer. Nonces are always
this instance's own: Keycloak's are unknown to its store.
"""

from __future__ import annotations

import asyncio
import logging

from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims
from kavex.core.types.result import ErrorCode, Result
from kavex.dpop.nonce import NonceManager
from kavex.dpop.proof_handler import validate_proof_with_replay_and_nonce
from kavex.dpop.replay import ReplayCache
from kavex.dpop.thumbprint import digests_equal
from kavex.providers.keycloak.client import (
    _LOG_MALFORMED,
    JSONObject,
    KeycloakClient,
    _decode,
    _is_token_text,
    _MalformedAnswer,
    _Unsendable,
)
from kavex.providers.keycloak.config import KeycloakConfig

# After the client, whose import names the extra to install when httpx is missing.
import httpx  # isort: skip

__all__ = ["KeycloakDPoPProvider"]

logger = logging.getLogger(__name__)

_NONCE_SHOWN = 8


class KeycloakDPoPProvider:
    """The DPoP provider of a deployment whose tokens come from ``keycloak_config``'s realm."""

    def __init__(self, keycloak_config: KeycloakConfig, dpop_config: DPoPConfig | None = None):
        self.config = dpop_config if dpop_config is not None else DPoPConfig()
        self.keycloak_config = keycloak_config
        self._client = KeycloakClient(keycloak_config)
        self._nonce_manager = NonceManager(lifetime=self.config.nonce_lifetime)
        self._replay_cache = ReplayCache(ttl=self.config.jti_cache_ttl)

    def _validate_dpop_proof_sync(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None,
    ) -> Result[DPoPProofClaims]:
        return validate_proof_with_replay_and_nonce(
            dpop_proof=dpop_proof,
            http_method=http_method,
            http_uri=http_uri,
            access_token=access_token,
            config=self.config,
            replay_cache=self._replay_cache,
            nonce_manager=self._nonce_manager,
        )

    async def validate_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        """Check a proof (RFC 9449) off the event loop, consuming its nonce and its jti."""
        return await asyncio.to_thread(
            self._validate_dpop_proof_sync, dpop_proof, http_method, http_uri, access_token
        )

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        """Whether Keycloak reports the token bound to the key of ``jwk_thumbprint``."""
        answer = await self._client.introspect_token(access_token)
        if answer is None:
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, "Token introspection failed")
        cnf = answer.get("cnf")
        if cnf is None:
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH,
                "Introspection response has no cnf claim (not DPoP-bound)",
            )
        jkt = cnf.get("jkt") if isinstance(cnf, dict) else None
        if jkt is None:
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "Token cnf claim has no jkt field"
            )
        # A jkt that is not ASCII text is no thumbprint, so it matches none.
        if not digests_equal(jkt, jwk_thumbprint):
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "DPoP key thumbprint does not match token binding"
            )
        return Result.ok(True)

    async def generate_nonce(self) -> str:
        """A new server nonce of this instance, for the "DPoP-Nonce" response header."""
        return await asyncio.to_thread(self._nonce_manager.generate)

    async def validate_nonce(self, nonce: str) -> bool:
        """Whether this instance issued ``nonce`` and it is fresh; it is spent either way."""
        return await asyncio.to_thread(self._nonce_manager.validate, nonce)

    async def introspect_token_with_dpop(
        self, access_token: str, dpop_proof: str
    ) -> JSONObject | None:
        """Introspect with the client's proof forwarded, for Keycloak to check it itself."""
        if not _is_token_text(access_token) or not _is_token_text(dpop_proof):
            logger.error("Keycloak introspection with DPoP not sent: token or proof malformed")
            return None
        client = self._client
        form, basic_auth = client._introspection_request(access_token)
        try:
            async with client._http() as http:
                response = await client._send(
                    http,
                    "POST",
                    self.keycloak_config.token_introspection_url,
                    headers={"DPoP": dpop_proof},
                    basic_auth=basic_auth,
                    data=form,
                )
                return self._dpop_introspection_answer(response)
        except _MalformedAnswer as exc:
            logger.error(_LOG_MALFORMED, exc.url, exc.reason)
        except (_Unsendable, httpx.RequestError) as exc:
            # The class name only: a transport error's text may quote the request.
            logger.error("Keycloak DPoP introspection request failed: %s", type(exc).__name__)
        return None

    @staticmethod
    def _dpop_introspection_answer(response: httpx.Response) -> JSONObject | None:
        status = response.status_code
        if status in (200, 400):
            answer = _decode(response)
            if not isinstance(answer, dict):
                raise _MalformedAnswer(response, "expected an object")
            if status == 200:
                return answer if answer.get("active") else None
            if answer.get("error") == "use_dpop_nonce":
                nonce = response.headers.get("DPoP-Nonce", "")
                if nonce:
                    logger.info(
                        "Keycloak requires DPoP nonce, client should retry",
                        extra={"nonce": nonce[:_NONCE_SHOWN] + "..."},
                    )
                return None
        logger.error("Keycloak introspection with DPoP failed: status=%d", status)
        return None
