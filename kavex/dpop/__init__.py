"""DPoP (RFC 9449): proof checks, JWK thumbprints, server nonces and replay detection."""

from kavex.dpop.errors import DPoPValidationError
from kavex.dpop.nonce import NonceManager
from kavex.dpop.proof_handler import validate_proof_with_replay_and_nonce
from kavex.dpop.replay import ReplayCache
from kavex.dpop.thumbprint import compute_access_token_hash, compute_jwk_thumbprint
from kavex.dpop.validator import validate_dpop_proof

__all__ = [
    "DPoPValidationError",
    "NonceManager",
    "ReplayCache",
    "compute_access_token_hash",
    "compute_jwk_thumbprint",
    "validate_dpop_proof",
    "validate_proof_with_replay_and_nonce",
]
