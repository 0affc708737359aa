"""Checks one DPoP proof (RFC 9449 section 4.3) against the request it accompanies.

Nothing read from the header is trusted until the signature has been verified with the key
that the header itself carries. The proof is read once and its signature checked on the
decoded parts with PyJWT's algorithm objects. Every refusal is a ``DPoPValidationError``.
"""

from __future__ import annotations

import math
import re
import time
from datetime import datetime, timedelta, timezone
from typing import Any, cast
from urllib.parse import urlsplit

import jwt
from jwt.algorithms import ECAlgorithm, RSAAlgorithm

from kavex.core.access_token_hash import ath_refusal
from kavex.core.caller_text import shown_text
from kavex.core.jws import CompactJWS, decode_json_object, parse_compact
from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims, DPoPRawClaims, JWKDict
from kavex.dpop.errors import DPoPValidationError
from kavex.dpop.key_cache import PublicKey, SenderKey, SenderKeyCache
from kavex.dpop.thumbprint import compute_jwk_thumbprint, thumbprint_members

__all__ = ["acceptance_remaining", "lacks_nonce", "validate_dpop_proof"]

_DPOP_TYP = "dpop+jwt"
_EC_ALGORITHMS = frozenset({"ES256", "ES384", "ES512"})
_RSA_ALGORITHMS = frozenset({"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"})
_REQUIRED_CLAIMS = ("jti", "htm", "htu", "iat")
_STRING_CLAIMS = ("htm", "htu")
_OPTIONAL_STRING_CLAIMS = ("ath", "nonce")
# Members that only a private or a symmetric key has (RFC 7518 section 6).
_PRIVATE_MEMBERS = ("d", "p", "q", "dp", "dq", "qi", "oth", "k")
# The whole seconds that datetime can represent, as Unix times.
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_EARLIEST_IAT = (datetime.min.replace(tzinfo=timezone.utc) - _EPOCH) // timedelta(seconds=1)
_LATEST_IAT = (datetime.max.replace(tzinfo=timezone.utc) - _EPOCH) // timedelta(seconds=1)
# C0 controls, DEL and C1 controls.
_CONTROL_CHARACTER = re.compile(r"[\x00-\x1f\x7f-\x9f]")
# Clients sign every proof with the same key: import it once per process, not per proof.
_SENDER_KEYS = SenderKeyCache()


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
    proof = _parse_proof(dpop_proof)
    alg, jwk = _extract_header_and_jwk(proof.header, config)
    sender = _sender_key(jwk)
    claims = _verify_signature(proof, alg, sender.public_key)
    iat = _validate_claims(claims, http_method, http_url, config, access_token, expected_nonce)
    return DPoPProofClaims(
        jti=claims["jti"],
        htm=claims["htm"],
        htu=claims["htu"],
        iat=iat,
        ath=claims.get("ath"),
        nonce=claims.get("nonce"),
        jwk_thumbprint=sender.thumbprint,
    )


def lacks_nonce(dpop_proof: str) -> bool:
    """Whether ``dpop_proof`` reads as a proof whose claims carry no ``nonce``; false for
    anything that does not read as one, which the full check refuses for what it is. Cheap:
    nothing is verified."""
    try:
        claims = decode_json_object(parse_compact(dpop_proof).payload, "payload")
    except jwt.InvalidTokenError:
        return False
    return claims.get("nonce") is None


def acceptance_remaining(iat: int, config: DPoPConfig) -> float:
    """Seconds from now during which a proof with this ``iat`` still passes the freshness
    check, judged on the same whole-second clock; zero or less once the window has closed."""
    return iat + config.max_proof_age + config.iat_leeway + 1 - time.time()


def _parse_proof(dpop_proof: str) -> CompactJWS:
    try:
        return parse_compact(dpop_proof)
    except jwt.InvalidTokenError as exc:
        raise DPoPValidationError(f"Malformed DPoP proof JWT: {exc}") from exc


def _extract_header_and_jwk(header: dict[str, Any], config: DPoPConfig) -> tuple[str, JWKDict]:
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
    if any(name in jwk for name in _PRIVATE_MEMBERS):
        raise DPoPValidationError("jwk must not contain private key")
    if alg in _EC_ALGORITHMS and kty != "EC":
        raise DPoPValidationError("Algorithm/key type mismatch: EC algorithm requires EC key")
    if alg in _RSA_ALGORITHMS and kty != "RSA":
        raise DPoPValidationError("Algorithm/key type mismatch: RSA algorithm requires RSA key")
    return cast(str, alg), cast(JWKDict, jwk)


def _sender_key(jwk: JWKDict) -> SenderKey:
    """The imported public key of ``jwk`` with its thumbprint, from the cache when the same
    key was seen lately."""
    members = thumbprint_members(jwk)
    cached = None if members is None else _SENDER_KEYS.get(members)
    if cached is not None:
        return cached
    algorithm = ECAlgorithm if jwk.get("kty") == "EC" else RSAAlgorithm
    try:
        key = algorithm.from_jwk(cast(dict[str, Any], jwk))
    except Exception as exc:  # any failure to import the sender's key refuses the proof
        raise DPoPValidationError(f"Invalid JWK: {exc}") from exc
    # Private members were refused with the header; this keeps the cache to public keys
    # whatever the import makes of a key.
    if not isinstance(key, PublicKey):
        raise DPoPValidationError("jwk must not contain private key")
    sender = SenderKey(key, compute_jwk_thumbprint(jwk))
    if members is not None:
        _SENDER_KEYS.put(members, sender)
    return sender


def _verify_signature(proof: CompactJWS, alg: str, key: PublicKey) -> DPoPRawClaims:
    try:
        claims = _verified_claims(proof, alg, key)
    except jwt.InvalidSignatureError as exc:
        raise DPoPValidationError("Signature verification failed") from exc
    except jwt.MissingRequiredClaimError as exc:
        raise DPoPValidationError(f"Missing required claim: {exc}") from exc
    except jwt.PyJWTError as exc:
        raise DPoPValidationError(f"Failed to decode DPoP proof: {exc}") from exc
    _check_claim_types(claims)
    return cast(DPoPRawClaims, claims)


def _verified_claims(proof: CompactJWS, alg: str, key: PublicKey) -> dict[str, Any]:
    """The proof's claims once its signature holds, refused as PyJWT's decode refuses them.

    Of PyJWT's claim checks only its type checks of `jti` and `sub` and the presence of the
    required claims apply: the freshness window judges `iat`, and DPoP gives `exp`, `nbf`
    and `aud` no meaning.
    """
    if proof.header.get("b64", True) is False:
        crit = proof.header.get("crit") or []
        if not isinstance(crit, list) or "b64" not in crit:
            raise jwt.InvalidTokenError(
                "The 'b64' header parameter requires 'b64' to be listed in 'crit'."
            )
        raise jwt.DecodeError(
            'It is required that you pass in a value for the "detached_payload" argument to '
            "decode a message having the b64 header set to false."
        )
    try:
        algorithm = jwt.get_algorithm_by_name(alg)
    except NotImplementedError as exc:
        raise jwt.InvalidAlgorithmError("Algorithm not supported") from exc
    if not algorithm.verify(proof.signing_input, algorithm.prepare_key(key), proof.signature):
        raise jwt.InvalidSignatureError("Signature verification failed")
    claims = decode_json_object(proof.payload, "payload")
    for name in _REQUIRED_CLAIMS:
        if claims.get(name) is None:
            raise jwt.MissingRequiredClaimError(name)
    if "sub" in claims and not isinstance(claims["sub"], str):
        raise jwt.InvalidTokenError("Subject must be a string")
    if not isinstance(claims["jti"], str):
        raise jwt.InvalidTokenError("JWT ID must be a string")
    return claims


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
    # A float is taken only when it is a whole number; an int of any size stays exact, and
    # the freshness window refuses it when it lies beyond any real time.
    if isinstance(iat, bool) or not isinstance(iat, int | float):
        raise DPoPValidationError("Invalid claim: iat must be an integer")
    if isinstance(iat, float):
        if not (math.isfinite(iat) and iat.is_integer()):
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
    window = config.max_proof_age + config.iat_leeway
    if not _EARLIEST_IAT <= iat <= _LATEST_IAT or abs(now - iat) > window:
        raise DPoPValidationError("Proof expired or too far in the future")
    htm = claims["htm"]
    if htm.upper() != http_method.upper():
        raise DPoPValidationError(
            f"htm mismatch: expected {shown_text(http_method)}, got {shown_text(htm)}"
        )
    expected_url = _reduce_url(http_url)
    if expected_url is None or _reduce_url(claims["htu"]) != expected_url:
        raise DPoPValidationError(f"htu mismatch: expected {shown_text(expected_url or http_url)}")
    _validate_access_token_hash(claims, access_token)
    if expected_nonce is not None and claims.get("nonce") != expected_nonce:
        raise DPoPValidationError("Nonce mismatch", error_code="use_dpop_nonce")
    return iat


def _reduce_url(url: str) -> str | None:
    """Scheme, "://", authority and the whole path, `;` parameters included (only query and
    fragment are ignored); None for text that is not a URL.

    The splitter would silently drop tabs and line breaks, so that a proof made for one
    path would pass on another: text holding any control character is no URL here.
    """
    if _CONTROL_CHARACTER.search(url):
        return None
    try:
        parts = urlsplit(url)
    except ValueError:  # e.g. an unbalanced IPv6 bracket in the authority
        return None
    return f"{parts.scheme}://{parts.netloc}{parts.path}"


def _validate_access_token_hash(claims: DPoPRawClaims, access_token: str | None) -> None:
    refusal = ath_refusal(claims.get("ath"), access_token)
    if refusal is not None:
        raise DPoPValidationError(refusal)
