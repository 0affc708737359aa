"""A DPoP provider that needs no authorisation server: proofs, nonces and token binding."""

from __future__ import annotations

import asyncio
import base64
import json
import logging
from typing import Any

from kavex.core.types.result import ErrorCode, Result
from kavex.dpop.local_checks import LocalProofChecks, cnf_binding_verdict

__all__ = ["StandaloneDPoPProvider"]

logger = logging.getLogger(__name__)

_JWT_MIN_PARTS = 3


class StandaloneDPoPProvider(LocalProofChecks):
    """Checks DPoP proofs with its own nonce store and replay cache, and reads a token's
    ``cnf.jkt`` to check its key binding.

    Nothing here sends nonces to clients: with ``nonce_enabled`` on (the default) every
    proof must carry a nonce from this object's ``generate_nonce``.
    """

    def _validate_token_binding_sync(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        # The token's signature is the session provider's business; the caller has verified
        # the token before asking about its binding.
        payload = _token_payload(access_token)
        if payload is None:
            return Result.err_from_code(
                ErrorCode.INVALID_DPOP_PROOF, "Cannot decode access token for binding validation"
            )
        return cnf_binding_verdict(
            payload,
            jwk_thumbprint,
            no_cnf="Access token has no cnf claim (not DPoP-bound)",
            no_jkt="Access token cnf claim has no jkt field",
        )

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        return await asyncio.to_thread(
            self._validate_token_binding_sync, access_token, jwk_thumbprint
        )

    async def health_check(self) -> bool:
        """Always healthy: the provider depends on nothing outside this process."""
        return True


def _token_payload(access_token: str) -> dict[str, Any] | None:
    """The claims object of a JWT, read from its second segment without any check; None
    when the token holds none."""
    segments = access_token.split(".") if isinstance(access_token, str) else []
    if len(segments) < _JWT_MIN_PARTS:
        return None
    payload_segment = segments[1]
    remainder = len(payload_segment) % 4
    if remainder:
        payload_segment += "=" * (4 - remainder)
    try:
        payload = json.loads(base64.urlsafe_b64decode(payload_segment))
    except (ValueError, RecursionError):  # not base64, not JSON, or nested too deep to read
        return None
    return payload if isinstance(payload, dict) else None
