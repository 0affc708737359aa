"""Gateway master keys and API key defaults, built in code or read from the environment.

Nothing in the library reads these records; an application that wants them imports this module.
"""

from __future__ import annotations

import hmac
import os
from typing import Self

from pydantic import BaseModel, ConfigDict, Field

__all__ = ["IAMGatewayConfig", "ApiKeyConfig"]


def _env_flag(name: str) -> bool:
    """Unset means true; a set value is true only when it reads "true" in any case."""
    raw = os.environ.get(name)
    return True if raw is None else raw.lower() == "true"


def _utf8(text: object) -> bytes | None:
    """``text`` as UTF-8 bytes, the form compare_digest takes for any text; None when it is not
    text or holds what UTF-8 cannot encode (a lone surrogate), which then matches nothing."""
    if not isinstance(text, str):
        return None
    try:
        return text.encode()
    except UnicodeEncodeError:
        return None


class IAMGatewayConfig(BaseModel):
    """Master keys for bootstrap operations."""

    # The input of a refused value would carry the master keys into the error text.
    model_config = ConfigDict(hide_input_in_errors=True)

    master_keys: list[str] = Field(
        default_factory=list,
        repr=False,
        description="Master API keys for bootstrap operations (MASTER tier)",
    )
    enable_master_key_auth: bool = Field(
        default=True, description="Whether to allow master key authentication"
    )
    audit_master_key_usage: bool = Field(
        default=True, description="Whether to log master key usage for audit"
    )

    @classmethod
    def from_env(
        cls,
        master_keys_env: str = "KAVEX_MASTER_KEYS",
        enable_master_key_env: str = "KAVEX_ENABLE_MASTER_KEY_AUTH",
        audit_master_key_env: str = "KAVEX_AUDIT_MASTER_KEY_USAGE",
    ) -> Self:
        pieces = os.environ.get(master_keys_env, "").split(",")
        return cls(
            master_keys=[key for key in (piece.strip() for piece in pieces) if key],
            enable_master_key_auth=_env_flag(enable_master_key_env),
            audit_master_key_usage=_env_flag(audit_master_key_env),
        )

    def is_master_key(self, key: str) -> bool:
        """Whether ``key`` is a master key, compared in constant time."""
        if not self.enable_master_key_auth:
            return False
        presented = _utf8(key)
        if presented is None:
            return False
        return any(
            master is not None and hmac.compare_digest(presented, master)
            for master in map(_utf8, self.master_keys)
        )

    def add_master_key(self, key: str) -> None:
        if key not in self.master_keys:
            self.master_keys.append(key)

    def remove_master_key(self, key: str) -> bool:
        """Remove the first entry equal to ``key``; False when there is none."""
        try:
            self.master_keys.remove(key)
        except ValueError:
            return False
        return True


class ApiKeyConfig(BaseModel):
    """Defaults for API key handling."""

    default_expiry_days: int | None = Field(
        default=None, description="Default expiry in days for new keys (None = no expiry)"
    )
    key_prefix: str = Field(default="kavex", description="Prefix for generated API keys")
    hash_algorithm: str = Field(default="sha256", description="Algorithm for hashing API keys")
    allow_key_rotation: bool = Field(default=True, description="Whether to allow key rotation")
    max_keys_per_user: int | None = Field(
        default=None, description="Maximum keys per user (None = unlimited)"
    )
    max_keys_per_organization: int | None = Field(
        default=None, description="Maximum keys per organization (None = unlimited)"
    )

    @classmethod
    def from_env(cls, prefix: str = "KAVEX_API_KEY_") -> Self:
        def parse_int(name: str) -> int | None:
            raw = os.environ.get(prefix + name)
            if not raw:
                return None
            try:
                return int(raw)
            except ValueError:
                return None

        return cls(
            default_expiry_days=parse_int("DEFAULT_EXPIRY_DAYS"),
            key_prefix=os.environ.get(prefix + "PREFIX", "kavex"),
            hash_algorithm=os.environ.get(prefix + "HASH_ALGORITHM", "sha256"),
            allow_key_rotation=_env_flag(prefix + "ALLOW_ROTATION"),
            max_keys_per_user=parse_int("MAX_PER_USER"),
            max_keys_per_organization=parse_int("MAX_PER_ORG"),
        )
