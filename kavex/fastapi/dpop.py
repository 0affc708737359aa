"""DPoP-aware dependencies over the application state's gateway.

``get_current_user_with_dpop`` admits a token under the DPoP scheme with its ``DPoP`` proof,
or under the Bearer scheme unless the DPoP provider's settings require proofs (a DPoP-bound
token under Bearer is refused by the gateway). ``get_api_key_identity_with_dpop`` forwards the
request's proof so that the gateway can demand it for keys bound to a client key, and the
request's organisation (its ``organization_id``, else the application state's default), which
a key of another organisation may not serve (403, as for bearer keys).
"""

from __future__ import annotations

from fastapi import Header, Request

from kavex.core.exceptions import PermissionDeniedError
from kavex.core.types.api_key import ApiKeyIdentity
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
    DPOP_HEADER,
    authenticate,
    credential_header,
    dpop_request_url,
    unwrap_or_refuse,
)

__all__ = ["get_api_key_identity_with_dpop", "get_current_user_with_dpop"]


async def get_current_user_with_dpop(
    request: Request,
    authorization: str | None = Header(default=None),
    dpop: str | None = Header(default=None, alias="DPoP"),
    organization_id: str | None = None,
) -> User:
    gateway = get_gateway_from_request(request)
    organization = state_organization(request, organization_id)
    return await authenticate(
        gateway, authorization, organization, request, dpop, enforce_dpop_required=True
    )


async def get_api_key_identity_with_dpop(
    request: Request,
    x_api_key: str | None = Header(default=None, alias="X-API-Key"),
    dpop: str | None = Header(default=None, alias="DPoP"),
    organization_id: str | None = None,
) -> ApiKeyIdentity:
    gateway = get_gateway_from_request(request)
    _, key = presented_api_key(gateway, request, x_api_key)
    requested = resolve_organization(organization_id, get_org_id_from_request(request))
    result = await gateway.validate_api_key_with_proof(
        key,
        http_method=request.method,
        http_uri=dpop_request_url(request),
        dpop_proof=credential_header(request, DPOP_HEADER, dpop),
        organization_id=requested,
    )
    if result.is_err and result.error.code == ErrorCode.PERMISSION_DENIED:
        raise PermissionDeniedError(result.error.message)
    return unwrap_or_refuse(result, "API key validation failed")
