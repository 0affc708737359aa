"""Request middleware: the identity user, the organisation and the API key identity of a
request, set as request attributes, and the 401 answer for requests that need a user.

Install by dotted path in ``MIDDLEWARE``; the organisation and require-authentication
middlewares stand after the authentication middleware. Each instance serves the kind of chain
Django builds it for: synchronous chains reach the gateway through ``run_sync``, asynchronous
ones through ``run_on_bridge``, so its coroutines run on the bridge loop either way. What a
check finds is kept on the request, for the guards and REST framework classes after it.
"""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable, Iterator
from contextlib import contextmanager
from dataclasses import replace
from typing import TYPE_CHECKING, Any, Generic, NamedTuple, TypeVar

from asgiref.sync import iscoroutinefunction, markcoroutinefunction

from kavex.core.challenges import (
    BEARER_SCHEME,
    ApiKeyAuthenticationError,
    challenge,
    refusal_for,
)
from kavex.core.check_faults import server_fault
from kavex.core.exceptions import AuthenticationError, ConfigurationError
from kavex.core.types.result import Result
from kavex.django._checks import Check, api_key_check, checked, checks_of, session_check
from kavex.django._nonces import keep_answer_nonce, send_answer_nonce
from kavex.django._refusals import (
    TOLD_REFUSALS,
    Credential,
    proven_api_key,
    record_refusal,
    refusal_of,
    refusal_response,
)
from kavex.django.bridge import run_on_bridge, run_sync
from kavex.django.conf import (
    challenge_realm,
    dpop_request_url,
    get_iam_gateway,
    resolve_organization_id,
)
from kavex.django.headers import (
    extract_organization_id_from_request,
    read_api_key,
    read_dpop_credentials,
    read_dpop_proof,
    read_token,
)

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

    from kavex.core.gateway import IAMGateway
    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.user import User

__all__ = [
    "KavexAPIKeyMiddleware",
    "KavexAuthenticationMiddleware",
    "KavexOrganizationMiddleware",
    "KavexRequireAuthenticationMiddleware",
]

logger = logging.getLogger(__name__)

_AUTH_FAILED = "Kavex authentication failed: %s"
_AUTH_UNEXPECTED = "Unexpected error during Kavex authentication: %s"
_API_KEY_FAILED = "Kavex API key authentication failed: %s"
_API_KEY_UNEXPECTED = "Unexpected error during Kavex API key authentication: %s"

_ERR_EMPTY_EXEMPT_PREFIX = (
    "KAVEX['AUTH_EXEMPT_PATHS'] holds an empty prefix, which would exempt every path. "
    "Remove it and list the path prefixes to exempt, such as '/health/'."
)


_Presented = TypeVar("_Presented")
_Checked = TypeVar("_Checked")
GetResponse = Callable[["HttpRequest"], "HttpResponse | Awaitable[HttpResponse]"]


@contextmanager
def _failures_logged(
    request: HttpRequest,
    credential: Credential,
    log: logging.Logger,
    expected: str,
    unexpected: str,
) -> Iterator[None]:
    """End the step quietly on any failure: expected ones at debug, others as warnings. A
    refusal whose reason the caller must hear (an unreachable provider, an inactive
    organisation) is kept on the request for the guards, which answer with it; so is any
    other failure, a fault of the server the guards answer 500, not a missing credential."""
    try:
        yield
    except TOLD_REFUSALS as exc:
        log.debug(expected, exc)
        record_refusal(request, credential, exc)
    except (AuthenticationError, ConfigurationError) as exc:
        log.debug(expected, exc)
    except Exception as exc:
        log.warning(unexpected, exc)
        record_refusal(request, credential, server_fault(exc))


class _DualModeMiddleware:
    """Chooses the synchronous or asynchronous path once, from the next handler's kind."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: GetResponse) -> None:
        self.get_response = get_response
        self._is_async = iscoroutinefunction(get_response)
        if self._is_async:
            # Django's chain builder and outer middlewares must see an async callable.
            markcoroutinefunction(self)  # type: ignore[type-var]

    async def _call_async(self, request: HttpRequest) -> HttpResponse:
        return await self.get_response(request)


class _CredentialMiddleware(_DualModeMiddleware, Generic[_Presented, _Checked]):
    """Checks what a request presents before passing it on; a failure never refuses it.

    Subclasses say which kind of credential they check, what a request presents (``_start``,
    which also resets the attributes), how the gateway checks it (``_check``) and what a
    passed check sets (``_finish``).
    """

    _logger = logger
    _credential: Credential
    _expected_failure: str
    _unexpected_failure: str

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        if self._is_async:
            return self.__acall__(request)
        return self._process_sync(request)

    async def __acall__(self, request: HttpRequest) -> HttpResponse:
        await self._authenticate_async(request)
        return send_answer_nonce(request, await self._call_async(request))

    def _process_sync(self, request: HttpRequest) -> HttpResponse:
        self._authenticate_sync(request)
        return send_answer_nonce(request, self.get_response(request))

    def _presented(self, request: HttpRequest) -> _Presented | None:
        """What ``_start`` finds; a credential header sent more than once presents nothing,
        and its refusal is kept on the request for the guards."""
        try:
            return self._start(request)
        except AuthenticationError as exc:
            self._logger.debug(self._expected_failure, exc)
            record_refusal(request, self._credential, exc)
            return None

    def _authenticate_sync(self, request: HttpRequest) -> None:
        presented = self._presented(request)
        if presented is None:
            return
        with _failures_logged(
            request,
            self._credential,
            self._logger,
            self._expected_failure,
            self._unexpected_failure,
        ):
            check = self._check(request, presented)
            if check is not None:
                self._finish(request, presented, run_sync(check))

    async def _authenticate_async(self, request: HttpRequest) -> None:
        presented = self._presented(request)
        if presented is None:
            return
        with _failures_logged(
            request,
            self._credential,
            self._logger,
            self._expected_failure,
            self._unexpected_failure,
        ):
            check = self._check(request, presented)
            if check is not None:
                self._finish(request, presented, await run_on_bridge(check))

    def _start(self, request: HttpRequest) -> _Presented | None:
        raise NotImplementedError

    def _check(self, request: HttpRequest, presented: _Presented) -> Awaitable[_Checked] | None:
        raise NotImplementedError

    def _finish(self, request: HttpRequest, presented: _Presented, checked: _Checked) -> None:
        raise NotImplementedError


class _Token(NamedTuple):
    """An access token, the organisation to check it under and, for DPoP, the proof."""

    org_id: str
    token: str
    dpop_proof: str | None


class KavexAuthenticationMiddleware(_CredentialMiddleware[_Token, "Result[User]"]):
    """Sets ``kavex_user`` and ``kavex_organization_id`` from a valid access token; never
    refuses a request. Bearer tokens go through ``validate_session``; a token under the DPoP
    scheme, with its ``DPoP`` proof, through ``validate_session_with_dpop``'s checks, the
    proof's claims then set as ``kavex_dpop_proof``."""

    _credential = Credential.USER
    _expected_failure = _AUTH_FAILED
    _unexpected_failure = _AUTH_UNEXPECTED

    def _start(self, request: HttpRequest) -> _Token | None:
        request.kavex_user = None
        request.kavex_organization_id = None
        request.kavex_dpop_proof = None
        dpop = read_dpop_credentials(request)
        token, proof = dpop if dpop is not None else (read_token(request), None)
        if token is None:
            return None
        try:
            org_id = resolve_organization_id(extract_organization_id_from_request(request))
        except ConfigurationError:
            return None
        return _Token(org_id, token, proof)

    def _check(self, request: HttpRequest, presented: _Token) -> Awaitable[Result[User]]:
        gateway = get_iam_gateway()
        if presented.dpop_proof is None:
            return checked(
                request, session_check(request, gateway, presented.token, presented.org_id)
            )
        return checked(
            request,
            dpop_session_check(
                request, gateway, presented.token, presented.org_id, presented.dpop_proof
            ),
        )

    def _finish(self, request: HttpRequest, presented: _Token, checked: Result[User]) -> None:
        if checked.is_ok:
            request.kavex_user = checked.unwrap()
            request.kavex_organization_id = presented.org_id
        else:
            record_refusal(request, self._credential, refusal_of(checked.error))


def dpop_session_check(
    request: Any, gateway: IAMGateway, token: str, org_id: str, proof: str
) -> Check[Result[User]]:
    """The check of a token under the DPoP scheme with the request's ``proof``, made once
    for the middleware, the view decorators and the REST framework class alike."""
    return Check(
        gateway,
        ("dpop_session", token, org_id, proof),
        lambda: _dpop_session(getattr(request, "_request", request), gateway, token, org_id, proof),
    )


async def _dpop_session(
    request: HttpRequest, gateway: IAMGateway, token: str, org_id: str, proof: str
) -> Result[User]:
    """The DPoP-bound session of ``token`` with the request's ``proof``. Its proof's claims
    are kept as ``kavex_dpop_proof``, for a view that starts a delegation from the session
    (``IAMGateway.delegate_to_agent``'s ``dpop_proof``); a refusal carries the DPoP refusal
    (with a fresh nonce where the proof lacked one) for the guards to answer."""
    method, url = request.method or "GET", dpop_request_url(request)
    checks = checks_of(request)
    result = await checks.dpop_session(gateway, token, org_id, proof, method, url)
    if result.is_ok:
        request.kavex_dpop_proof = checks.checked_dpop_proof(gateway, proof, method, url, token)
        await keep_answer_nonce(request, gateway)
        return result
    refused = await refusal_for(
        result.error, "DPoP validation failed", logger, gateway.dpop_provider, on_dpop_scheme=True
    )
    return Result.err(replace(result.error, cause=refused))


class KavexOrganizationMiddleware(_DualModeMiddleware):
    """Sets ``kavex_organization_id`` from the header or the default, unless already set."""

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        self._extract_organization(request)
        if self._is_async:
            return self._call_async(request)
        return self.get_response(request)

    @staticmethod
    def _extract_organization(request: HttpRequest) -> None:
        if getattr(request, "kavex_organization_id", None) is not None:
            return
        try:
            org_id: str | None = resolve_organization_id(
                extract_organization_id_from_request(request)
            )
        except ConfigurationError:
            org_id = None
        request.kavex_organization_id = org_id


class _Key(NamedTuple):
    """An API key and the request's ``DPoP`` proof, if it carries one."""

    key: str
    dpop_proof: str | None


class KavexAPIKeyMiddleware(
    _CredentialMiddleware[_Key, "ApiKeyIdentity | Result[ApiKeyIdentity] | None"]
):
    """Sets ``kavex_api_key_identity`` from a valid API key; never refuses a request.

    A key bound to a client key is accepted with a valid ``DPoP`` proof of that key for the
    request (``IAMGateway.validate_api_key_with_proof``'s check); without a proof it is not.
    The key goes to the gateway's API key provider; no provider means no identity.
    """

    _credential = Credential.API_KEY
    _expected_failure = _API_KEY_FAILED
    _unexpected_failure = _API_KEY_UNEXPECTED

    _authenticate_api_key_sync = _CredentialMiddleware._authenticate_sync
    _authenticate_api_key_async = _CredentialMiddleware._authenticate_async

    def _start(self, request: HttpRequest) -> _Key | None:
        request.kavex_api_key_identity = None
        key = read_api_key(request)
        return None if key is None else _Key(key, read_dpop_proof(request))

    def _check(
        self, request: HttpRequest, presented: _Key
    ) -> Awaitable[ApiKeyIdentity | Result[ApiKeyIdentity] | None] | None:
        gateway = get_iam_gateway()
        if gateway.api_key_provider is None:
            return None
        if presented.dpop_proof is None:
            return checked(request, api_key_check(gateway, presented.key))
        return checked(
            request, api_key_proof_check(request, gateway, presented.key, presented.dpop_proof)
        )

    def _finish(
        self,
        request: HttpRequest,
        presented: _Key,
        checked: ApiKeyIdentity | Result[ApiKeyIdentity] | None,
    ) -> None:
        if not isinstance(checked, Result):
            if checked and not checked.requires_proof:
                request.kavex_api_key_identity = checked
        elif checked.is_ok:
            request.kavex_api_key_identity = proven_api_key(request, checked.value)
        else:
            record_refusal(request, self._credential, refusal_of(checked.error))


def api_key_proof_check(
    request: Any, gateway: IAMGateway, key: str, proof: str
) -> Check[Result[ApiKeyIdentity]]:
    """The check of an API key with the request's ``DPoP`` proof, made once for the
    middleware, the view decorators and the REST framework class alike: a key bound to a
    client key needs a valid proof of that key for the request, as FastAPI's
    ``get_api_key_identity_with_dpop`` asks; the organisation is the guards' to hold."""
    return Check(
        gateway,
        ("api_key_proof", key, proof),
        lambda: _api_key_with_proof(getattr(request, "_request", request), gateway, key, proof),
    )


async def _api_key_with_proof(
    request: HttpRequest, gateway: IAMGateway, key: str, proof: str
) -> Result[ApiKeyIdentity]:
    """The identity of ``key`` with the request's ``proof``; a refusal carries the refusal
    to answer with (the DPoP challenge, with a fresh nonce where the proof lacked one)."""
    method, url = request.method or "GET", dpop_request_url(request)
    result = await checks_of(request).api_key_with_proof(gateway, key, proof, method, url, None)
    if result.is_ok:
        await keep_answer_nonce(request, gateway)
        return result
    refused = await refusal_for(
        result.error,
        "API key validation failed",
        logger,
        gateway.dpop_provider,
        kind=ApiKeyAuthenticationError,
    )
    return Result.err(replace(result.error, cause=refused))


class KavexRequireAuthenticationMiddleware(_DualModeMiddleware):
    """Answers 401 for a request without ``kavex_user`` unless its path starts with one of
    the prefixes of ``KAVEX['AUTH_EXEMPT_PATHS']`` (a list, or one string for one prefix)."""

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        if self._is_exempt(request) or self._is_authenticated(request):
            if self._is_async:
                return self._call_async(request)
            return self.get_response(request)
        unauthorized = self._unauthorized_response()
        response = refusal_response(request, Credential.USER, unauthorized) or unauthorized
        if self._is_async:
            return _ready(response)
        return response

    @staticmethod
    def _is_exempt(request: HttpRequest) -> bool:
        return any(request.path.startswith(prefix) for prefix in _exempt_prefixes())

    @staticmethod
    def _is_authenticated(request: HttpRequest) -> bool:
        return getattr(request, "kavex_user", None) is not None

    def _unauthorized_response(self) -> HttpResponse:
        from django.http import JsonResponse

        response = JsonResponse(
            {"error": "authentication_required", "message": "Authentication required"},
            status=401,
        )
        response["WWW-Authenticate"] = challenge(BEARER_SCHEME, challenge_realm())
        return response


def _exempt_prefixes() -> tuple[str, ...]:
    """The exempt prefixes, read from Django settings on every request so overrides apply."""
    from django.conf import settings

    kavex: Any = getattr(settings, "KAVEX", {})
    if not hasattr(kavex, "get"):
        raise ConfigurationError(
            f"settings.KAVEX must be a dictionary, got {type(kavex).__name__}."
        )
    value = kavex.get("AUTH_EXEMPT_PATHS", [])
    prefixes = (value,) if isinstance(value, str) else value
    if not isinstance(prefixes, list | tuple) or not all(isinstance(p, str) for p in prefixes):
        raise ConfigurationError(
            f"KAVEX['AUTH_EXEMPT_PATHS'] must be a list of path prefixes (strings), got {value!r}."
        )
    if "" in prefixes:
        raise ConfigurationError(_ERR_EMPTY_EXEMPT_PREFIX)
    return tuple(prefixes)


async def _ready(response: HttpResponse) -> HttpResponse:
    return response
