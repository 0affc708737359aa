"""What the view decorators and class-based-view mixins share: reading the request
attributes, the JSON refusals and the API key checks (the permission checks are
``kavex.django._permissions``)."""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from functools import wraps
from typing import TYPE_CHECKING, Any, TypeVar

from asgiref.sync import iscoroutinefunction
from django.http import JsonResponse

from kavex.core.challenges import BEARER_SCHEME, challenge
from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError
from kavex.core.organization_bounds import (
    api_key_organization_refusal,
    delegation_organization_refusal,
)
from kavex.django._audit import api_key_actor_id, api_key_organization_id, emit_permission_denied
from kavex.django._identify import Identify
from kavex.django._refusals import Credential, is_proven_api_key, refusal_response
from kavex.django.conf import challenge_realm, resolve_organization_id
from kavex.django.exceptions import kavex_exception_to_json_response
from kavex.django.headers import extract_organization_id_from_request

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.delegation import DelegationToken
    from kavex.core.types.user import User

F = TypeVar("F", bound=Callable[..., Any])
Check = Callable[["HttpRequest"], "HttpResponse | None"]
AsyncCheck = Callable[["HttpRequest"], Awaitable["HttpResponse | None"]]


def get_kavex_user(request: HttpRequest) -> User | None:
    return getattr(request, "kavex_user", None)


def get_organization_id(request: HttpRequest) -> str | None:
    return getattr(request, "kavex_organization_id", None)


def header_organization_id(request: Any) -> str | None:
    """The organisation header's value, else ``DEFAULT_ORGANIZATION_ID``; None without both."""
    try:
        return resolve_organization_id(extract_organization_id_from_request(request))
    except ConfigurationError:
        return None


def request_organization_id(request: Any) -> str | None:
    """The request's organisation: the one a middleware set, else the header's, else the
    default; None without any."""
    found = get_organization_id(request)
    return found if found is not None else header_organization_id(request)


def refusal(status: int, error: str, message: str, challenge: str | None = None) -> JsonResponse:
    """A JSON refusal {"error", "message"}, with ``WWW-Authenticate`` when a challenge is given."""
    response = JsonResponse({"error": error, "message": message}, status=status)
    if challenge is not None:
        response["WWW-Authenticate"] = challenge
    return response


def unauthorized_response(scheme: str = BEARER_SCHEME) -> JsonResponse:
    """The 401 of a guard that finds no credential, challenging for ``scheme``'s."""
    return refusal(
        401,
        "authentication_required",
        "Authentication required",
        challenge(scheme, challenge_realm()),
    )


def forbidden_response(
    message: str = "Permission denied",
    user_id: str | None = None,
    permission: str | None = None,
    organization_id: str | None = None,
) -> JsonResponse:
    """The 403 refusal; the denial is audited first when both actor and label are given."""
    if user_id is not None and permission is not None:
        emit_permission_denied(user_id, permission, organization_id)
    return refusal(403, "permission_denied", message)


# API keys


def usable_api_key(request: HttpRequest) -> ApiKeyIdentity | None:
    """The request's API key identity; None for a key that needs a proof of possession and
    whose proof did not pass for this request."""
    identity = getattr(request, "kavex_api_key_identity", None)
    if identity is None:
        return None
    if getattr(identity, "requires_proof", False) and not is_proven_api_key(request, identity):
        return None
    return identity


def api_key_organization_denial(request: HttpRequest, identity: ApiKeyIdentity) -> str | None:
    """Why a key of another organisation than the request's may not pass (audited), or None."""
    request_org = get_organization_id(request)
    key_org = api_key_organization_id(identity)
    denial = api_key_organization_refusal(key_org, request_org)
    if denial is not None:
        emit_permission_denied(api_key_actor_id(identity), f"organization:{request_org}", key_org)
    return denial


def api_key_lacks_scope(identity: ApiKeyIdentity, scope: str) -> bool:
    """Whether the key's scopes do not permit ``scope``; such a refusal is audited."""
    if identity.has_scope(scope):
        return False
    emit_permission_denied(
        api_key_actor_id(identity), f"scope:{scope}", api_key_organization_id(identity)
    )
    return True


# Delegation tokens


def delegation_organization_denial(request: Any, token: DelegationToken) -> str | None:
    """Why a delegation token whose chain began in another organisation than the request's
    may not pass, or None."""
    return delegation_organization_refusal(
        token.chain.organization_id, request_organization_id(request)
    )


# Running a check: a guard that finds no credential answers why the middleware admitted none
# when it recorded why (an outage, an inactive organisation, a chain of another organisation).


def _run_check(
    check: Check, request: HttpRequest, credential: Credential, identify: Identify | None = None
) -> HttpResponse | None:
    try:
        if identify is not None:
            identify.sync(request)
        refused = check(request)
    except ProviderUnavailableError as exc:
        return kavex_exception_to_json_response(exc, request)
    return refusal_response(request, credential, refused)


async def _run_check_async(
    check: Check,
    async_check: AsyncCheck | None,
    request: HttpRequest,
    credential: Credential,
    identify: Identify | None = None,
) -> HttpResponse | None:
    try:
        if identify is not None:
            await identify.async_(request)
        refused = await async_check(request) if async_check else check(request)
    except ProviderUnavailableError as exc:
        return kavex_exception_to_json_response(exc, request)
    return refusal_response(request, credential, refused)


# Wrapping function views


def guard_view(
    view_func: F,
    check: Check,
    async_check: AsyncCheck | None = None,
    identify: Identify | None = None,
    credential: Credential = Credential.USER,
) -> F:
    """``view_func`` behind ``check`` (a refusal, or None to pass); a coroutine view gets a
    coroutine wrapper, which awaits ``async_check`` when there is one. Chosen once, here.
    ``identify`` first checks the credential the check reads when no middleware did; else
    ``credential`` names the kind the check reads."""
    if identify is not None:
        credential = identify.credential
    if iscoroutinefunction(view_func):

        @wraps(view_func)
        async def async_wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            refused = await _run_check_async(check, async_check, request, credential, identify)
            if refused is not None:
                return refused
            return await view_func(request, *args, **kwargs)

        return async_wrapper  # type: ignore[return-value]

    @wraps(view_func)
    def wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        refused = _run_check(check, request, credential, identify)
        if refused is not None:
            return refused
        return view_func(request, *args, **kwargs)

    return wrapper  # type: ignore[return-value]


# Class-based views


def guarded_dispatch(
    view: Any,
    owner: type,
    request: HttpRequest,
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
    check: Check,
    async_check: AsyncCheck | None = None,
    credential: Credential = Credential.USER,
) -> Any:
    """The ``dispatch`` of mixin ``owner``: its refusal, or the next ``dispatch``'s answer;
    ``credential`` names the kind of credential the check reads.

    For a view whose handlers are coroutines the answer is awaitable either way, and the
    check awaits the gateway on the bridge loop.
    """
    proceed = super(owner, view).dispatch  # type: ignore[arg-type]
    if getattr(view, "view_is_async", False):

        async def dispatch_async() -> Any:
            refused = await _run_check_async(check, async_check, request, credential)
            if refused is not None:
                return refused
            return await proceed(request, *args, **kwargs)

        return dispatch_async()
    refused = _run_check(check, request, credential)
    if refused is not None:
        return refused
    return proceed(request, *args, **kwargs)
