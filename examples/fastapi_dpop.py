"""DPoP on the same service: tokens bound to the client's key, a proof with every call."""

from fastapi import Depends

from examples.fastapi_app import ORGANIZATION, app
from kavex.core.exceptions import AuthenticationError, ConfigurationError
from kavex.core.protocols.dpop import DPoPProvider
from kavex.core.types.dpop import DPoPProofClaims
from kavex.core.types.user import User
from kavex.core.unavailability import raise_if_unavailable
from kavex.fastapi import get_current_user, get_current_user_with_dpop, get_iam_gateway
from kavex.fastapi.dpop import get_dpop_proof


def dpop_provider() -> DPoPProvider:
    provider = get_iam_gateway().dpop_provider
    if provider is None:
        raise ConfigurationError("No DPoP provider configured")
    return provider


@app.post("/dpop/nonce")  # a nonce before the first proof; a refusal for one sends it too
async def dpop_nonce() -> dict[str, str]:
    return {"nonce": await dpop_provider().generate_nonce()}


@app.post("/dpop/token")  # Authorization: Bearer <access token>, DPoP: <proof>
async def dpop_token(
    user: User = Depends(get_current_user), proof: DPoPProofClaims = Depends(get_dpop_proof)
) -> dict[str, str]:
    # The proof is checked once for the request, by get_dpop_proof: refused with the DPoP
    # challenge (and a fresh nonce) a client signs again after.
    bound = await get_iam_gateway().create_dpop_bound_session(
        user, ORGANIZATION, proof.jwk_thumbprint
    )
    raise_if_unavailable(bound)
    if bound.is_err:
        raise AuthenticationError(bound.error.message)
    return {"access_token": bound.value.access_token}


@app.get("/me/bound")  # Authorization: DPoP <bound token>, DPoP: <proof with ath and nonce>
async def me_bound(user: User = Depends(get_current_user_with_dpop)) -> dict[str, str]:
    return {"id": user.id}
