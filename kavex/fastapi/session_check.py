"""The session behind a request's ``Authorization`` header, checked once per request.

Every user dependency and guard of the integration ends here. A token under the Bearer scheme
goes to ``IAMGateway.validate_session`` (which refuses a DPoP-bound token); a token under the
DPoP scheme goes, with the request's ``DPoP`` proof, method and full URL, to
``IAMGateway.validate_session_with_dpop`` (see ``dpop_request_url`` for the URL behind a
proxy). The outcome is kept on the request's state, so the
guards and user dependencies of one route share one check: a DPoP proof may be used only once,
and a session costs database round trips. Nothing is kept beyond the request.
"""

from __future__ import annotations

import inspect
import logging
from collections.abc import Awaitable, Callable
from functools import wraps
from typing import TYPE_CHECKING, Any, TypeVar, cast

from fastapi import Request, Response
from fastapi.requests import HTTPConnection

from kavex.core.authorization_header import (
    AUTHORIZATION_HEADER,
    one_header_value,
    scheme_and_credentials,
)
from kavex.core.challenges import (
    ERR_DPOP_HEADER_REQUIRED,
    INVALID_TOKEN,
    DPoPAuthenticationError,
    refusal_for,
)
from kavex.core.exceptions import AuthenticationError, ConfigurationError
from kavex.core.missing_slot import missing_slot
from kavex.core.request_checks import RequestChecks
from kavex.core.types.result import Result
from kavex.core.types.user import User
from kavex.core.unavailability import raise_if_unavailable
from kavex.dpop.public_origin import parse_public_origin, url_at_origin

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway
    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.delegation import DelegationToken
    from kavex.core.types.dpop import DPoPProofClaims

T = TypeVar("T")
D = TypeVar("D", bound=Callable[..., Any])

logger = logging.getLogger(__name__)

# FastAPI fills a parameter annotated ``Request`` whatever its default; this default serves
# direct callers, who have no request to share a check through or to read a proof from.
NO_REQUEST: Request = cast(Request, None)
# The same for the answer FastAPI hands a dependency, whose headers go on the route's answer.
NO_RESPONSE: Response = cast(Response, None)

DPOP_HEADER = "DPoP"
DPOP_NONCE_HEADER = "DPoP-Nonce"

ERR_MISSING_AUTHORIZATION = "Missing or invalid authorization header"
ERR_DPOP_REQUIRED = "DPoP is required. Use 'Authorization: DPoP <token>' with a DPoP proof header."

# The application-state attribute naming the public origin ("https://api.example.com").
PUBLIC_ORIGIN_STATE = "dpop_public_origin"

_SCHEMES = frozenset({"bearer", "dpop"})
_STATE_KEY = "kavex_session_checks"


def credential_header(
    request: HTTPConnection | None,
    name: str,
    received: str | None,
    refusal: Callable[[str], AuthenticationError] | None = None,
) -> str | None:
    """The one value of credential header ``name``: ``received``, the value FastAPI handed
    the dependency (the header's first line), unless the request (or WebSocket connection)
    carries the header more than once; refused with ``AuthenticationError`` (or
    ``refusal``, the header's credential's own) when it carries more than one value."""
    lines = [] if request is None else request.headers.getlist(name)
    values = lines if len(lines) > 1 else [] if received is None else [received]
    return one_header_value(name, values, refusal)


def dpop_header(request: HTTPConnection | None, received: str | None) -> str | None:
    """The request's one ``DPoP`` proof; more than one is refused as an invalid proof, with
    the DPoP challenge (RFC 9449, 4.3)."""
    return credential_header(request, DPOP_HEADER, received, DPoPAuthenticationError)


def _split_authorization(authorization: str | None) -> tuple[str, str] | None:
    """The lower-cased scheme and the token of a value of exactly two parts separated by
    spaces or tabs under the Bearer or DPoP scheme; None for anything else."""
    parsed = scheme_and_credentials(authorization)
    if parsed is None or parsed[0] not in _SCHEMES:
        return None
    return parsed


def _extract_dpop_token_from_header(authorization: str | None) -> str | None:
    """The token of a Bearer or DPoP ``Authorization`` value, else None."""
    parsed = _split_authorization(authorization)
    return None if parsed is None else parsed[1]


def _is_dpop_scheme(authorization: str | None) -> bool:
    parsed = _split_authorization(authorization)
    return parsed is not None and parsed[0] == "dpop"


def _dpop_required(gateway: IAMGateway) -> bool:
    """Whether the DPoP provider's settings require proofs."""
    config = getattr(gateway.dpop_provider, "config", None)
    return bool(config and getattr(config, "required", False))


def _require_dpop_header(dpop: str | None) -> str:
    if dpop is None:
        raise DPoPAuthenticationError(ERR_DPOP_HEADER_REQUIRED)
    return dpop


def _require_dpop_provider(gateway: IAMGateway) -> None:
    if gateway.dpop_provider is None:
        missing = missing_slot("dpop_provider", "validating DPoP-bound sessions")
        raise ConfigurationError(missing.message)


async def unwrap_or_refuse(
    gateway: IAMGateway,
    result: Result[T],
    fallback: str,
    *,
    on_dpop_scheme: bool = False,
    kind: type[AuthenticationError] = AuthenticationError,
) -> T:
    """The value of a gateway result; its error's public reason (else ``fallback``) raised as
    the refusal ``kavex.core.challenges.refusal_for`` makes of it (a DPoP one for a proof, a
    bound token or a credential under the DPoP scheme, else ``kind``); an outage is raised
    as ``ProviderUnavailableError``."""
    raise_if_unavailable(result)
    if result.is_err:
        raise await refusal_for(
            result.error,
            fallback,
            logger,
            gateway.dpop_provider,
            on_dpop_scheme=on_dpop_scheme,
            kind=kind,
        )
    return result.unwrap()


async def send_answer_nonce(
    gateway: IAMGateway, request: HTTPConnection | None, response: Response | None
) -> None:
    """Put on ``response`` the ``DPoP-Nonce`` a proof the request passed earned (a fresh one
    once its nonce is past half its life), so that a client signs its next proof with it
    instead of being refused for it. A route that returns its own ``Response`` sends
    only the headers it sets itself."""
    if request is None or response is None:
        return
    nonce = await _checks_of(request).answer_nonce(gateway)
    if nonce is not None:
        response.headers[DPOP_NONCE_HEADER] = nonce


def _checks_of(request: HTTPConnection) -> RequestChecks:
    # The mapping ``request.state`` stands for, read directly: its attribute access raises
    # (and catches) an error for every name it does not hold yet.
    state: dict[str, Any] = request.scope.setdefault("state", {})
    checks: RequestChecks | None = state.get(_STATE_KEY)
    if checks is None:
        checks = state[_STATE_KEY] = RequestChecks()
    return checks


async def once_per_request(
    request: Request | None,
    gateway: IAMGateway,
    key: tuple[Any, ...],
    check: Callable[[], Awaitable[T]],
) -> T:
    """The outcome of ``check``, run at most once per request, gateway and ``key`` (the first
    element of ``key`` names the kind of check). A check that raises is not kept."""
    # Without a request nothing is kept, but an outage is still raised as one.
    checks = RequestChecks() if request is None else _checks_of(request)
    return await checks.once(gateway, key, check)


async def validated_delegation(
    request: Request | None, gateway: IAMGateway, token: str
) -> Result[DelegationToken]:
    """``IAMGateway.validate_delegation_token``'s answer, checked once per request; the
    record of the token's agent it read is kept for ``once_per_request`` under
    ``agent_key``."""
    if request is None:
        return await gateway.validate_delegation_token(token)
    return await _checks_of(request).delegation(gateway, token)


async def holds_permission(
    request: Request | None, gateway: IAMGateway, user: User, permission: str, organization_id: str
) -> bool:
    """Whether ``user`` holds the permission in the organisation (see
    ``kavex.core.permission_grant``); the names read with the request's session answer in
    place of the gateway when there are (see ``authenticate``'s ``with_permissions``)."""
    checks = RequestChecks() if request is None else _checks_of(request)
    return await checks.holds_permission(gateway, user, permission, organization_id)


async def _validate_bearer_session(
    gateway: IAMGateway,
    token: str,
    org_id: str,
    request: HTTPConnection | None = None,
    with_permissions: bool = False,
) -> User:
    checks = RequestChecks() if request is None else _checks_of(request)
    result = await checks.session(gateway, token, org_id, with_permissions=with_permissions)
    return await unwrap_or_refuse(gateway, result, "Invalid or expired token")


def dpop_request_url(request: Request) -> str:
    """The URL a DPoP proof of ``request`` must name: the URL the server sees, or, when
    ``app.state.dpop_public_origin`` is set, the request's path and query at that origin
    (behind a proxy the server's own view has the wrong scheme, and its host is the
    client's choice)."""
    configured = getattr(request.app.state, PUBLIC_ORIGIN_STATE, None)
    origin = (
        None
        if configured is None
        else parse_public_origin(configured, f"app.state.{PUBLIC_ORIGIN_STATE}")
    )
    return url_at_origin(origin, str(request.url))


async def _validate_dpop_session(
    gateway: IAMGateway, token: str, org_id: str, dpop_proof: str, request: Request
) -> User:
    result = await _checks_of(request).dpop_session(
        gateway, token, org_id, dpop_proof, request.method, dpop_request_url(request)
    )
    return await unwrap_or_refuse(gateway, result, "DPoP validation failed", on_dpop_scheme=True)


def _request_for_proof(connection: HTTPConnection | None) -> Request:
    """The request a DPoP proof presented on ``connection`` is checked against. A direct call,
    or a WebSocket's handshake, has no request (a method, a URL the proof signs): refused
    there, as a credential under the DPoP scheme without its proof is."""
    if not isinstance(connection, Request):
        raise DPoPAuthenticationError(ERR_DPOP_HEADER_REQUIRED)
    return connection


async def checked_dpop_proof(
    gateway: IAMGateway, connection: HTTPConnection, proof: str
) -> DPoPProofClaims:
    """The claims of the request's ``proof``, checked once per request against its method and
    URL (and the token of an ``Authorization: DPoP`` header): those the session or API key
    check of the request found; refused on a connection that is no request."""
    _require_dpop_provider(gateway)
    request = _request_for_proof(connection)
    parsed = _split_authorization(request.headers.get(AUTHORIZATION_HEADER))
    token = parsed[1] if parsed is not None and parsed[0] == "dpop" else None
    result = await _checks_of(request).dpop_proof(
        gateway, proof, request.method, dpop_request_url(request), token
    )
    return await unwrap_or_refuse(gateway, result, "Invalid DPoP proof", on_dpop_scheme=True)


async def checked_api_key_with_proof(
    gateway: IAMGateway,
    connection: HTTPConnection,
    key: str,
    proof: str | None,
    organization_id: str | None,
) -> Result[ApiKeyIdentity]:
    """``IAMGateway.validate_api_key_with_proof``'s answer for the request, its proof checked
    once per request with ``checked_dpop_proof``'s; refused on a connection that is no
    request, against whose method and URL the check holds every key."""
    request = _request_for_proof(connection)
    return await _checks_of(request).api_key_with_proof(
        gateway, key, proof, request.method, dpop_request_url(request), organization_id
    )


async def authenticate(
    gateway: IAMGateway,
    authorization: str | None,
    organization_id: str,
    request: HTTPConnection | None,
    dpop_proof: str | None,
    *,
    enforce_dpop_required: bool = False,
    with_permissions: bool = False,
    response: Response | None = None,
) -> User:
    """The user of the session that ``authorization`` presents; the DPoP scheme needs the
    request (its method and URL are part of what the proof signs) and the proof. With
    ``with_permissions`` a bearer session's check also reads the user's permission names
    where the gateway can, for the permission guards of the request. A request that carries
    more than one ``Authorization`` or ``DPoP`` value is refused. A DPoP session's nonce
    for the answer goes on ``response``."""
    parsed = _split_authorization(credential_header(request, AUTHORIZATION_HEADER, authorization))
    if parsed is None:
        # The challenge names the scheme the route takes: DPoP's, where proofs are required.
        if enforce_dpop_required and _dpop_required(gateway):
            raise DPoPAuthenticationError(ERR_MISSING_AUTHORIZATION, error_code=INVALID_TOKEN)
        raise AuthenticationError(ERR_MISSING_AUTHORIZATION)
    scheme, token = parsed
    if scheme == "dpop":
        # One proof: a request that carries two is refused (RFC 9449, 4.3).
        proof = _require_dpop_header(dpop_header(request, dpop_proof))
        _require_dpop_provider(gateway)
        proven = _request_for_proof(request)
        user = await _validate_dpop_session(gateway, token, organization_id, proof, proven)
        await send_answer_nonce(gateway, proven, response)
        return user
    if enforce_dpop_required and _dpop_required(gateway):
        # The Bearer scheme where the DPoP provider's settings require proofs.
        raise DPoPAuthenticationError(ERR_DPOP_REQUIRED, error_code=INVALID_TOKEN)
    return await _validate_bearer_session(
        gateway, token, organization_id, request, with_permissions
    )


async def authenticate_request(
    gateway: IAMGateway,
    authorization: str | None,
    organization_id: str,
    request: Request | None,
    with_permissions: bool = False,
    response: Response | None = None,
) -> User:
    """``authenticate`` with the request's own ``DPoP`` proof."""
    return await authenticate(
        gateway,
        authorization,
        organization_id,
        request,
        proof_of(request),
        with_permissions=with_permissions,
        response=response,
    )


def proof_of(request: Request | None) -> str | None:
    """The request's ``DPoP`` header, or None."""
    return None if request is None else request.headers.get(DPOP_HEADER)


def credential_from_the_request(parameter: str, header: str) -> Callable[[D], D]:
    """A dependency shown to FastAPI without its credential parameter ``parameter``: FastAPI
    hands it the connection instead (a request or a WebSocket), whose ``header`` lines it is
    given as one value, joined by commas as a server joins them, so that the dependency
    refuses a header sent more than once even where it has no request to count them in (a
    WebSocket route's); a direct caller still passes the credential.

    FastAPI reads and validates a declared header parameter anew for each dependency of a
    route that declares it, at a cost near a kept check's whole: a route's guard and its user
    or agent dependency paid it twice."""

    def shown(dependency: D) -> D:
        declared = inspect.signature(dependency)
        # FastAPI hands no request to a WebSocket route's dependencies: the connection serves
        # instead (its headers, its state, its app), so that the checks of a connection are
        # shared by its dependencies as a request's are, and its DPoP proofs refused.
        takes_request = _REQUEST in declared.parameters

        @wraps(dependency)
        async def read(*args: Any, **kwargs: Any) -> Any:
            connection: HTTPConnection | None = kwargs.pop(_CONNECTION, None)
            if connection is not None:
                lines = connection.headers.getlist(header)
                kwargs[parameter] = ", ".join(lines) if lines else None
                if takes_request and kwargs.get(_REQUEST) is None:
                    kwargs[_REQUEST] = connection
            return await dependency(*args, **kwargs)

        kept = [value for name, value in declared.parameters.items() if name != parameter]
        kept.append(_CONNECTION_PARAMETER)
        read.__signature__ = declared.replace(parameters=kept)  # type: ignore[attr-defined]
        return cast(D, read)

    return shown


# The parameter FastAPI fills with the connection of a request or a WebSocket.
_CONNECTION = "kavex_connection"
_REQUEST = "request"
_CONNECTION_PARAMETER = inspect.Parameter(
    _CONNECTION, inspect.Parameter.KEYWORD_ONLY, default=None, annotation=HTTPConnection
)
