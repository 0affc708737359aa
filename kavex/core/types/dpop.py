"""DPoP (RFC 9449) value types: proof-checking settings, verified proof claims, bound tokens."""

from __future__ import annotations

from datetime import datetime
from typing import TypedDict

from pydantic import BaseModel, ConfigDict, Field, SecretStr, field_validator, model_validator

from kavex.core.types.expiry import has_expired

__all__ = ["DPoPProofClaims", "DPoPConfig", "DPoPBoundToken", "JWKDict", "DPoPRawClaims"]

# As the native store's secret_key: a shorter one is guessed too easily.
_MIN_NONCE_SECRET_LENGTH = 32

# Algorithm names, upper-cased, that sign with a shared secret or not at all.
_UNSIGNED_OR_SYMMETRIC = frozenset({"NONE", "HS256", "HS384", "HS512"})


class DPoPProofClaims(BaseModel):
    """The claims of a DPoP proof that passed every check, with its key's thumbprint."""

    jti: str = Field(description="Unique identifier for replay detection")
    htm: str = Field(description="HTTP method bound to this proof")
    htu: str = Field(description="HTTP URI bound to this proof")
    iat: int = Field(description="Issued-at timestamp (Unix epoch)")
    ath: str | None = Field(default=None, description="Access token hash")
    nonce: str | None = Field(default=None, description="Server-provided nonce")
    jwk_thumbprint: str = Field(description="JWK SHA-256 Thumbprint (RFC 7638)")


class DPoPConfig(BaseModel):
    """Settings of DPoP proof checking; every duration is in whole seconds."""

    # Validation errors would otherwise quote the nonce secret.
    model_config = ConfigDict(hide_input_in_errors=True)

    enabled: bool = Field(
        default=True,
        description=(
            "Kept for compatibility: nothing in Kavex reads it; proofs are checked wherever "
            "a DPoP provider is configured"
        ),
    )
    required: bool = Field(
        default=False,
        description=(
            "If True, the FastAPI dependency get_current_user_with_dpop refuses a token under "
            "the Bearer scheme (401); the other guards do not read it (a DPoP-bound token is "
            "refused under Bearer everywhere)"
        ),
    )
    allowed_algorithms: list[str] = Field(
        default_factory=lambda: ["ES256", "ES384"], description="Allowed signing algorithms"
    )
    max_proof_age: int = Field(default=300, description="Maximum proof age in seconds")
    iat_leeway: int = Field(default=30, description="Clock skew tolerance in seconds")
    nonce_enabled: bool = Field(default=True, description="Whether to use server nonces")
    nonce_lifetime: int = Field(default=900, description="Nonce validity in seconds")
    jti_cache_ttl: int = Field(default=600, description="Replay cache TTL in seconds")
    nonce_secret: SecretStr | None = Field(
        default=None,
        repr=False,
        description=(
            "The deployment's secret (its KAVEX_SECRET_KEY, say), from which the key that "
            "signs server nonces is derived: every process given the same one accepts the "
            "others' nonces. None: a key drawn at random for each provider object"
        ),
    )
    jti_cache_max_size: int = Field(
        default=100000,
        ge=1,
        description="Most proof identifiers the replay cache remembers, all keys together",
    )
    jti_cache_max_per_key: int = Field(
        default=10000,
        ge=1,
        description=(
            "Most proof identifiers the replay cache remembers of one client key; past it "
            "the key's oldest go first"
        ),
    )

    @field_validator("allowed_algorithms")
    @classmethod
    def refuse_keyless_algorithms(cls, algorithms: list[str]) -> list[str]:
        """Refuse ``none`` and shared-secret algorithms: a proof carries its own public key, so only
        a private key's signature proves anything."""
        refused = [name for name in algorithms if name.upper() in _UNSIGNED_OR_SYMMETRIC]
        if refused:
            raise ValueError(
                f"allowed_algorithms must not include symmetric algorithms or 'none' "
                f"(got {refused}); DPoP proofs are signed with the client's private key: "
                "use ES256, ES384, ES512, RS256-RS512 or PS256-PS512"
            )
        return algorithms

    @field_validator("nonce_secret")
    @classmethod
    def refuse_short_nonce_secret(cls, secret: SecretStr | None) -> SecretStr | None:
        """Refuse a nonce secret too short to key the nonces' MAC, without quoting it."""
        if secret is not None and len(secret.get_secret_value()) < _MIN_NONCE_SECRET_LENGTH:
            raise ValueError(
                f"nonce_secret must be at least {_MIN_NONCE_SECRET_LENGTH} characters: give "
                "the deployment's own secret (its KAVEX_SECRET_KEY), the same in every process"
            )
        return secret

    @model_validator(mode="after")
    def validate_cache_ttl_covers_proof_window(self) -> DPoPConfig:
        """Refuse a replay cache that forgets a proof's ``jti`` while the proof is still inside its
        window (``max_proof_age + iat_leeway``): a replay would pass."""
        window = self.max_proof_age + self.iat_leeway
        if self.jti_cache_ttl < window:
            raise ValueError(
                f"jti_cache_ttl ({self.jti_cache_ttl}s) must be >= max_proof_age + iat_leeway "
                f"({window}s) to prevent replay attacks"
            )
        return self


class DPoPBoundToken(BaseModel):
    """An access token bound to a DPoP key pair through the key's thumbprint."""

    # Validation errors would otherwise quote the token.
    model_config = ConfigDict(hide_input_in_errors=True)

    access_token: str = Field(repr=False, description="The DPoP-bound access token")
    token_type: str = Field(default="DPoP", description="Token type (always 'DPoP')")
    expires_at: datetime | None = Field(default=None, description="Token expiration")
    refresh_token: str | None = Field(default=None, repr=False, description="Refresh token")
    jkt: str = Field(description="JWK Thumbprint binding")
    nonce: str | None = Field(default=None, description="Server nonce for next request")

    @property
    def is_expired(self) -> bool:
        return has_expired(self.expires_at)


class JWKDict(TypedDict, total=False):
    """A JSON Web Key as carried in a DPoP proof's header (RFC 7517, RFC 7518)."""

    kty: str
    crv: str
    x: str
    y: str
    e: str
    n: str
    d: str


class DPoPRawClaims(TypedDict, total=False):
    """The claims of a DPoP proof as decoded, before any check."""

    jti: str
    htm: str
    htu: str
    iat: int
    ath: str
    nonce: str
