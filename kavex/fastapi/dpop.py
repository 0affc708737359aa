"""DPoP-aware dependencies over the application state's gateway.

``get_current_user_with_dpop`` admits a token under the DPoP scheme with its ``DPoP`` proof,
or under the Bearer scheme unless the DPoP provider's settings require proofs (a DPoP-bound
token under Bearer is refused by the gateway). ``get_api_key_identity_with_dpop`` forwards the
request's proof so that the gateway can demand it for keys bound to a client key, and the
request's organisation (its ``organization_id``, else the application state's default), which
a key of another organisation may not serve (403, as for bearer keys). ``get_dpop_proof``
gives a route the claims of the request's proof, checked once whoever asks. The answer to an
accepted proof carries the ``DPoP-Nonce`` the client's next proof is to carry, once the one it
used is past half its life.
"""

from __future__ import annotations

from fastapi import Header, Response
from fastapi.requests import HTTPConnection

from kavex.core.challenges import ApiKeyAuthenticationError, DPoPAuthenticationError
from kavex.core.exceptions import PermissionDeniedError
from kavex.core.types.api_key import ApiKeyIdentity
from kavex.core.types.dpop import DPoPProofClaims
from kavex.core.types.result import ErrorCode
from kavex.core.types.user import User
from kavex.fastapi._api_keys import presented_api_key
from kavex.fastapi._configuration import (
    get_gateway_from_request,
    get_org_id_from_request,
    resolve_organization,
    state_organization,
)
from kavex.fastapi.session_check import (
    NO_RESPONSE,
    authenticate,
    checked_api_key_with_proof,
    checked_dpop_proof,
    dpop_header,
    send_answer_nonce,
    unwrap_or_refuse,
)

__all__ = [
    "get_api_key_identity_with_dpop",
    "get_current_user_with_dpop",
    "get_dpop_proof",
    "get_dpop_proof_optional",
]

ERR_DPOP_PROOF_REQUIRED = "DPoP proof header required"


async def get_current_user_with_dpop(
    request: HTTPConnection,
    authorization: str | None = Header(default=None),
    dpop: str | None = Header(default=None, alias="DPoP"),
    organization_id: str | None = None,
    response: Response = NO_RESPONSE,
) -> User:
    """The user of a DPoP-bound session, its proof checked against the request; a Bearer token is
    refused where ``DPoPConfig.required`` is set."""
    gateway = get_gateway_from_request(request)
    organization = state_organization(request, organization_id)
    return await authenticate(
        gateway,
        authorization,
        organization,
        request,
        dpop,
        enforce_dpop_required=True,
        response=response,
    )


async def get_api_key_identity_with_dpop(
    request: HTTPConnection,
    x_api_key: str | None = Header(default=None, alias="X-API-Key"),
    dpop: str | None = Header(default=None, alias="DPoP"),
    organization_id: str | None = None,
    response: Response = NO_RESPONSE,
) -> ApiKeyIdentity:
    """The identity of the request's API key, its DPoP proof checked where the key is bound to one."""
    gateway = get_gateway_from_request(request)
    key = presented_api_key(gateway, request, x_api_key)
    requested = resolve_organization(organization_id, get_org_id_from_request(request))
    proof = dpop_header(request, dpop)
    result = await checked_api_key_with_proof(gateway, request, key, proof, requested)
    if result.is_err and result.error.code == ErrorCode.PERMISSION_DENIED:
        raise PermissionDeniedError(result.error.message)
    identity = await unwrap_or_refuse(
        gateway, result, "API key validation failed", kind=ApiKeyAuthenticationError
    )
    await send_answer_nonce(gateway, request, response)
    return identity


async def get_dpop_proof(
    request: HTTPConnection,
    dpop: str | None = Header(default=None, alias="DPoP"),
    response: Response = NO_RESPONSE,
) -> DPoPProofClaims:
    """The claims of the request's ``DPoP`` proof, checked once per request against its
    method and URL: a route that binds a session to the proof's key, or starts a delegation
    from a DPoP-bound session (``IAMGateway.delegate_to_agent``'s ``dpop_proof``), takes
    them from here, beside the user dependency that checked the same proof."""
    claims = await get_dpop_proof_optional(request, dpop, response)
    if claims is None:
        raise DPoPAuthenticationError(ERR_DPOP_PROOF_REQUIRED)
    return claims


async def get_dpop_proof_optional(
    request: HTTPConnection,
    dpop: str | None = Header(default=None, alias="DPoP"),
    response: Response = NO_RESPONSE,
) -> DPoPProofClaims | None:
    """``get_dpop_proof``'s claims, or None for a request without a ``DPoP`` header; a proof
    that is there and fails is refused all the same."""
    proof = dpop_header(request, dpop)
    if proof is None:
        return None
    gateway = get_gateway_from_request(request)
    claims = await checked_dpop_proof(gateway, request, proof)
    await send_answer_nonce(gateway, request, response)
    return claims
