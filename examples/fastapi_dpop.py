"""DPoP on the same service: tokens bound to the client's key, a proof with every call."""

import logging

from fastapi import Depends, Header, Request

from examples.fastapi_app import ORGANIZATION, app
from kavex.core.exceptions import AuthenticationError, ConfigurationError
from kavex.core.protocols.dpop import DPoPProvider
from kavex.core.refusal_reasons import public_reason
from kavex.core.types.user import User
from kavex.core.unavailability import raise_if_unavailable
from kavex.fastapi import get_current_user, get_current_user_with_dpop, get_iam_gateway

logger = logging.getLogger(__name__)


def dpop_provider() -> DPoPProvider:
    provider = get_iam_gateway().dpop_provider
    if provider is None:
        raise ConfigurationError("No DPoP provider configured")
    return provider


@app.post("/dpop/nonce")  # every proof carries a fresh server nonce; Kavex sends none itself
async def dpop_nonce() -> dict[str, str]:
    return {"nonce": await dpop_provider().generate_nonce()}


@app.post("/dpop/token")  # Authorization: Bearer <access token>, DPoP: <proof>
async def dpop_token(
    request: Request,
    user: User = Depends(get_current_user),
    dpop: str | None = Header(default=None, alias="DPoP"),
) -> dict[str, str]:
    if dpop is None:  # a missing proof is a failed authentication, not a malformed request
        raise AuthenticationError("DPoP proof header required")
    proof = await dpop_provider().validate_dpop_proof(dpop, request.method, str(request.url))
    raise_if_unavailable(proof)  # a store that did not answer: 503, not a refused proof
    if proof.is_err:  # the body names the kind of refusal; the parser's detail is logged
        raise AuthenticationError(public_reason(proof.error, logger))
    bound = await get_iam_gateway().create_dpop_bound_session(
        user, ORGANIZATION, proof.value.jwk_thumbprint
    )
    raise_if_unavailable(bound)
    if bound.is_err:
        raise AuthenticationError(bound.error.message)
    return {"access_token": bound.value.access_token}


@app.get("/me/bound")  # Authorization: DPoP <bound token>, DPoP: <proof with ath and nonce>
async def me_bound(user: User = Depends(get_current_user_with_dpop)) -> dict[str, str]:
    return {"id": user.id}
