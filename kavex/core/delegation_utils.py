"""Delegation tokens and principal tokens: signing, checking, and scope attenuation.

The published path of these names; they are made in the modules of ``kavex.core.delegation``
(``tokens``, ``principal_tokens``, ``attenuation``).
"""

from __future__ import annotations

from kavex.core.delegation.attenuation import validate_scope_attenuation
from kavex.core.delegation.principal_tokens import (
    _RESERVED_JWT_CLAIMS as _RESERVED_JWT_CLAIMS,
)
from kavex.core.delegation.principal_tokens import (
    OIDC_PROFILE_CLAIMS,
    decode_principal_token,
    extract_profile_from_claims,
    is_session_claims,
    mint_principal_jwt,
)
from kavex.core.delegation.tokens import (
    build_act_claim,
    decode_delegation_jwt,
    encode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
)

__all__ = [
    "OIDC_PROFILE_CLAIMS",
    "build_act_claim",
    "decode_delegation_jwt",
    "decode_principal_token",
    "encode_delegation_jwt",
    "extract_profile_from_claims",
    "is_session_claims",
    "mint_principal_jwt",
    "parse_chain_from_claims",
    "parse_scope_from_claims",
    "validate_scope_attenuation",
]
