"""The client side of DPoP: a key pair per client and a fresh signed proof per request."""

from __future__ import annotations

import base64
import hashlib
import time
import uuid
from typing import TYPE_CHECKING, Any, cast

import jwt
from cryptography.hazmat.primitives.asymmetric import ec

if TYPE_CHECKING:
    from kavex.core.types.dpop import JWKDict

__all__ = ["DPoPClient"]

_CURVE_MAP: dict[str, type[ec.EllipticCurve]] = {
    "ES256": ec.SECP256R1,
    "ES384": ec.SECP384R1,
    "ES512": ec.SECP521R1,
}

_CURVE_NAMES = {
    "secp256r1": "P-256",
    "secp384r1": "P-384",
    "secp521r1": "P-521",
}


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class DPoPClient:
    """Holds an elliptic-curve key pair and signs DPoP proofs with it.

    The private key never leaves the object; a new key means a new client.
    """

    def __init__(self, algorithm: str = "ES256") -> None:
        curve = _CURVE_MAP.get(algorithm)
        if curve is None:
            raise ValueError(
                f"Unsupported algorithm: {algorithm}. Must be one of {list(_CURVE_MAP)}"
            )
        self.algorithm = algorithm
        self._private_key = ec.generate_private_key(curve())
        self.jwk: dict[str, str] = self._build_jwk()

    def _build_jwk(self) -> dict[str, str]:
        public_key = self._private_key.public_key()
        numbers = public_key.public_numbers()
        width = (public_key.key_size + 7) // 8
        return {
            "kty": "EC",
            "crv": _CURVE_NAMES[public_key.curve.name],
            "x": _b64url(numbers.x.to_bytes(width, "big")),
            "y": _b64url(numbers.y.to_bytes(width, "big")),
        }

    @property
    def jwk_thumbprint(self) -> str:
        """The RFC 7638 thumbprint of ``jwk``: what a server binds a token to in ``cnf.jkt``."""
        # Loaded here so that a client which never asks does not load the server-side package.
        from kavex.dpop.thumbprint import compute_jwk_thumbprint

        return compute_jwk_thumbprint(cast("JWKDict", self.jwk))

    def create_proof(
        self,
        http_method: str,
        http_url: str,
        access_token: str | None = None,
        nonce: str | None = None,
    ) -> str:
        """A new proof JWT for one request, bound to ``access_token`` through ``ath`` when
        given, carrying the server's ``nonce`` when given."""
        claims: dict[str, Any] = {
            "jti": str(uuid.uuid4()),
            "htm": http_method.upper(),
            "htu": _strip_query_and_fragment(http_url),
            "iat": int(time.time()),
        }
        if access_token is not None:
            claims["ath"] = _b64url(hashlib.sha256(access_token.encode("ascii")).digest())
        if nonce is not None:
            claims["nonce"] = nonce
        return jwt.encode(
            claims,
            self._private_key,
            algorithm=self.algorithm,
            headers={"typ": "dpop+jwt", "jwk": self.jwk},
        )


def _strip_query_and_fragment(url: str) -> str:
    cut = min((i for i in (url.find("?"), url.find("#")) if i >= 0), default=len(url))
    return url[:cut]
