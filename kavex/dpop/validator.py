"""Checks one DPoP proof (RFC 9449 section 4.3) against the request it accompanies.

Nothing read from the header is trusted until the signature has been verified with the key
that the header itself carries. Every refusal is a ``DPoPValidationError``.
"""

from __future__ import annotations

import time
from typing import Any, cast
from urllib.parse import urlparse

import jwt
from jwt.algorithms import ECAlgorithm, RSAAlgorithm

from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims, DPoPRawClaims, JWKDict
from kavex.dpop.errors import DPoPValidationError
from kavex.dpop.thumbprint import compute_access_token_hash, compute_jwk_thumbprint, digests_equal

__all__ = ["acceptance_remaining", "validate_dpop_proof"]

_DPOP_TYP = "dpop+jwt"
_EC_ALGORITHMS = frozenset({"ES256", "ES384", "ES512"})
_RSA_ALGORITHMS = frozenset({"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"})
_REQUIRED_CLAIMS = ("jti", "htm", "htu", "iat")
# PyJWT itself refuses a jti that is not a string.
_STRING_CLAIMS = ("htm", "htu")
_OPTIONAL_STRING_CLAIMS = ("ath", "nonce")


def validate_dpop_proof(
    dpop_proof: str,
    http_method: str,
    http_url: str,
    access_token: str | None = None,
    config: DPoPConfig | None = None,
    expected_nonce: str | None = None,
) -> DPoPProofClaims:
    """Verify ``dpop_proof`` for the request ``http_method`` ``http_url`` and return its claims
    with the thumbprint of its key.

    With ``access_token`` the proof must carry its ``ath``; with ``expected_nonce`` its nonce.
    """
    if config is None:
        config = DPoPConfig()
    alg, jwk = _extract_header_and_jwk(dpop_proof, config)
    claims = _verify_signature(dpop_proof, alg, jwk)
    iat = _validate_claims(claims, http_method, http_url, config, access_token, expected_nonce)
    return DPoPProofClaims(
        jti=claims["jti"],
        htm=claims["htm"],
        htu=claims["htu"],
        iat=iat,
        ath=claims.get("ath"),
        nonce=claims.get("nonce"),
        jwk_thumbprint=compute_jwk_thumbprint(jwk),
    )


def acceptance_remaining(iat: int, config: DPoPConfig) -> float:
    """Seconds from now during which a proof with this ``iat`` still passes the freshness
    check, judged on the same whole-second clock; zero or less once the window has closed."""
    return iat + config.max_proof_age + config.iat_leeway + 1 - time.time()


def _extract_header_and_jwk(dpop_proof: str, config: DPoPConfig) -> tuple[str, JWKDict]:
    try:
        header = jwt.get_unverified_header(dpop_proof)
    except jwt.InvalidTokenError as exc:
        raise DPoPValidationError(f"Malformed DPoP proof JWT: {exc}") from exc
    if header.get("typ") != _DPOP_TYP:
        raise DPoPValidationError("typ must be 'dpop+jwt'")
    alg = header.get("alg")
    if alg not in config.allowed_algorithms:
        raise DPoPValidationError(f"Unsupported algorithm: {alg}")
    jwk = header.get("jwk")
    if jwk is None:
        raise DPoPValidationError("Missing jwk in header")
    if not isinstance(jwk, dict):
        raise DPoPValidationError("jwk in header must be a JSON object")
    kty = jwk.get("kty")
    if kty not in ("EC", "RSA"):
        raise DPoPValidationError("Only asymmetric keys (EC, RSA) allowed")
    if "d" in jwk:
        raise DPoPValidationError("jwk must not contain private key")
    if alg in _EC_ALGORITHMS and kty != "EC":
        raise DPoPValidationError("Algorithm/key type mismatch: EC algorithm requires EC key")
    if alg in _RSA_ALGORITHMS and kty != "RSA":
        raise DPoPValidationError("Algorithm/key type mismatch: RSA algorithm requires RSA key")
    return cast(str, alg), cast(JWKDict, jwk)


def _verify_signature(dpop_proof: str, alg: str, jwk_dict: JWKDict) -> DPoPRawClaims:
    algorithm = ECAlgorithm if jwk_dict.get("kty") == "EC" else RSAAlgorithm
    try:
        # A public key: a jwk with "d" has been refused already.
        key = cast(Any, algorithm.from_jwk(cast(dict[str, Any], jwk_dict)))
    except Exception as exc:  # any failure to import the sender's key refuses the proof
        raise DPoPValidationError(f"Invalid JWK: {exc}") from exc
    # PyJWT's own iat check would refuse any iat ahead of this clock; the freshness window
    # below judges iat in both directions instead. DPoP gives nbf no meaning.
    options: Any = {
        "verify_exp": False,
        "verify_aud": False,
        "verify_iat": False,
        "verify_nbf": False,
        "require": list(_REQUIRED_CLAIMS),
    }
    try:
        claims = jwt.decode(dpop_proof, key, algorithms=[alg], options=options)
    except jwt.InvalidSignatureError as exc:
        raise DPoPValidationError("Signature verification failed") from exc
    except jwt.MissingRequiredClaimError as exc:
        raise DPoPValidationError(f"Missing required claim: {exc}") from exc
    except jwt.PyJWTError as exc:
        raise DPoPValidationError(f"Failed to decode DPoP proof: {exc}") from exc
    _check_claim_types(claims)
    return cast(DPoPRawClaims, claims)


def _check_claim_types(claims: dict[str, Any]) -> None:
    # The claims come from the client: a value of the wrong JSON type is a refused proof,
    # not a failure of the checks that read it.
    for name in _STRING_CLAIMS:
        if not isinstance(claims[name], str):
            raise DPoPValidationError(f"Invalid claim: {name} must be a string")
    for name in _OPTIONAL_STRING_CLAIMS:
        if claims.get(name) is not None and not isinstance(claims[name], str):
            raise DPoPValidationError(f"Invalid claim: {name} must be a string")
    iat = claims["iat"]
    if isinstance(iat, bool) or not isinstance(iat, int | float) or not float(iat).is_integer():
        raise DPoPValidationError("Invalid claim: iat must be an integer")
    claims["iat"] = int(iat)


def _validate_claims(
    claims: DPoPRawClaims,
    http_method: str,
    http_url: str,
    config: DPoPConfig,
    access_token: str | None,
    expected_nonce: str | None,
) -> int:
    now = int(time.time())
    iat = claims["iat"]
    if abs(now - iat) > config.max_proof_age + config.iat_leeway:
        raise DPoPValidationError("Proof expired or too far in the future")
    htm = claims["htm"]
    if htm.upper() != http_method.upper():
        raise DPoPValidationError(f"htm mismatch: expected {http_method}, got {htm}")
    expected_url = _reduce_url(http_url)
    if expected_url is None or _reduce_url(claims["htu"]) != expected_url:
        raise DPoPValidationError(f"htu mismatch: expected {expected_url or http_url}")
    _validate_access_token_hash(claims, access_token)
    if expected_nonce is not None and claims.get("nonce") != expected_nonce:
        raise DPoPValidationError("Nonce mismatch", error_code="use_dpop_nonce")
    return iat


def _reduce_url(url: str) -> str | None:
    """Scheme, "://", authority and path; None for text that is not a URL."""
    try:
        parsed = urlparse(url)
    except ValueError:  # e.g. an unbalanced IPv6 bracket in the authority
        return None
    return f"{parsed.scheme}://{parsed.netloc}{parsed.path}"


def _validate_access_token_hash(claims: DPoPRawClaims, access_token: str | None) -> None:
    if access_token is None:
        return
    # A token outside ASCII has no ath (RFC 9449 hashes its ASCII bytes): no proof matches it.
    expected = compute_access_token_hash(access_token) if access_token.isascii() else None
    ath = claims.get("ath")
    if ath is None:
        raise DPoPValidationError("ath required when access token is present")
    if expected is None or not digests_equal(ath, expected):
        raise DPoPValidationError("ath mismatch")
