"""REST framework authentication of users by bearer token and of services by API key, and a
bearer-token class that falls back to django-oauth-toolkit's OAuth2 tokens.

Each class follows the framework's contract: ``authenticate`` returns the pair of request user
and credential, None when the request carries no credential of its kind (so the next class may
apply), or raises ``AuthenticationFailed``; ``authenticate_header`` gives the 401 challenge. A
credential the Django middleware has already checked for the same request is not checked
again: its outcome is reused.
"""

from __future__ import annotations

import logging
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, ClassVar, TypeVar

from kavex.core.challenges import DPoPAuthenticationError, challenge
from kavex.core.check_faults import server_fault
from kavex.core.exceptions import AuthenticationError, ConfigurationError, ProviderError
from kavex.django._checks import api_key_check, checked_now, session_check
from kavex.django._guards import api_key_organization_denial, header_organization_id
from kavex.django._refusals import proven_api_key, refusal_of
from kavex.django.conf import (
    challenge_realm,
    get_iam_gateway,
    get_settings,
    resolve_organization_id,
)
from kavex.django.drf._framework import rest_framework_module
from kavex.django.exceptions import convert_to_drf_exception
from kavex.django.headers import (
    extract_organization_id_from_request,
    read_api_key,
    read_dpop_credentials,
    read_dpop_proof,
    read_token,
)
from kavex.django.middleware import api_key_proof_check, dpop_session_check

if TYPE_CHECKING:
    from collections.abc import Callable

    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.user import User

__all__ = [
    "ApiKeyIdentityUser",
    "KavexAPIKeyAuthentication",
    "KavexAuthentication",
    "KavexOrOAuth2Authentication",
    "KavexUser",
]

logger = logging.getLogger(__name__)

T = TypeVar("T")

_authentication = rest_framework_module("authentication")
_exceptions = rest_framework_module("exceptions")
_BaseAuthentication: Any = _authentication.BaseAuthentication

_ERR_INACTIVE_DJANGO_USER = "User inactive: the project has deactivated this user's account"
_ERR_KEY_NEEDS_PROOF = (
    "This API key is bound to a client key and needs a DPoP proof, which this authentication "
    "class does not check; use a route that checks proofs of possession"
)


class _WrappedIdentity:
    """A Kavex identity standing in as the framework's request user; every attribute the
    wrapper lacks is read from the identity it holds (``_field`` names where)."""

    _field: ClassVar[str]

    def __getattr__(self, name: str) -> Any:
        field = type(self)._field
        if name == field:
            # Not set yet (a copy being built, say): looking it up here would recurse.
            raise AttributeError(name)
        return getattr(getattr(self, field), name)

    @property
    def is_authenticated(self) -> bool:
        return True

    @property
    def is_anonymous(self) -> bool:
        return False


class KavexUser(_WrappedIdentity):
    """The identity user of a bearer token as the framework's request user."""

    _field = "_kavex_user"

    def __init__(self, kavex_user: User) -> None:
        self._kavex_user = kavex_user

    @property
    def kavex_user(self) -> User:
        return self._kavex_user


class ApiKeyIdentityUser(_WrappedIdentity):
    """The identity of an API key as the framework's request user; it has no ``kavex_user``,
    so the user permission classes find no user on it."""

    _field = "_identity"

    def __init__(self, identity: ApiKeyIdentity) -> None:
        self._identity = identity

    @property
    def api_key_identity(self) -> ApiKeyIdentity:
        return self._identity


def presented(extract: Callable[[Any], T], request: Any) -> T:
    """What ``extract`` reads of the request's headers; a credential header the request
    carries more than once is refused with ``AuthenticationFailed`` saying so."""
    try:
        return extract(request)
    except AuthenticationError as exc:
        raise convert_to_drf_exception(exc) from exc


@contextmanager
def _refused_on_failure(unexpected: str) -> Iterator[None]:
    """Turn a failed check into ``AuthenticationFailed``: the library's own authentication and
    configuration errors keep their text. Anything else is no failed authentication but a
    fault of the server, answered as every web guard answers it (503 for a provider that
    cannot be reached, else 500); one no library code raised is logged here."""
    try:
        yield
    except _exceptions.AuthenticationFailed:
        raise
    except (ConfigurationError, AuthenticationError) as exc:
        raise _exceptions.AuthenticationFailed(str(exc)) from exc
    except Exception as exc:
        raise server_fault_answer(exc, unexpected, logger) from exc


def server_fault_answer(exc: Exception, unexpected: str, log: logging.Logger) -> Exception:
    """The framework's exception answering ``exc``, a credential check's failure that is no
    refusal (``server_fault``); one no library code raised is logged as ``unexpected``, with
    its traceback. Call it where ``exc`` is being handled."""
    if not isinstance(exc, ProviderError):
        log.exception(unexpected)
    return convert_to_drf_exception(server_fault(exc))


class _KavexAuthenticationBase(_BaseAuthentication):
    keyword: ClassVar[str]
    # None: the realm of ``KAVEX['CHALLENGE_REALM']``, as every other challenge names.
    www_authenticate_realm: ClassVar[str | None] = None

    def authenticate_header(self, request: Any) -> str:
        return challenge(self.keyword, self.www_authenticate_realm or challenge_realm())


class KavexAuthentication(_KavexAuthenticationBase):
    """Admits a request whose bearer token is a valid session in the request's organisation
    (the organisation header, else ``DEFAULT_ORGANIZATION_ID``), or whose token under the
    DPoP scheme is, bound to the key of the request's valid ``DPoP`` proof: the check the
    Django middleware makes, made once for both.

    Sets ``request.kavex_user`` and ``request.kavex_organization_id``; the request user is a
    ``KavexUser`` and the credential the token. A refusal of a proof or a bound token is
    answered with its DPoP challenge and, for a missing nonce, the ``DPoP-Nonce`` to sign
    again with (through ``kavex_drf_exception_handler``).
    """

    keyword = "Bearer"

    def authenticate(self, request: Any) -> tuple[KavexUser, str] | None:
        dpop = presented(read_dpop_credentials, request)
        token, proof = dpop if dpop is not None else (presented(read_token, request), None)
        if token is None:
            return None
        try:
            organization_id = resolve_organization_id(extract_organization_id_from_request(request))
        except ConfigurationError as exc:
            raise _exceptions.AuthenticationFailed(str(exc)) from exc
        with _refused_on_failure("Unexpected error during DRF token authentication"):
            gateway = get_iam_gateway()
            check = (
                session_check(request, gateway, token, organization_id)
                if proof is None
                else dpop_session_check(request, gateway, token, organization_id, proof)
            )
            result = checked_now(request, check)
        if result.is_err:
            refusal = refusal_of(result.error)
            if isinstance(refusal, DPoPAuthenticationError):
                raise convert_to_drf_exception(refusal)
            raise _exceptions.AuthenticationFailed(
                "Invalid token" if refusal is None else refusal.message
            )
        user = result.unwrap()
        request.kavex_user = user
        request.kavex_organization_id = organization_id
        django_user = self._sync_django_user(user)
        if django_user:
            if getattr(django_user, "is_active", None) is False:
                # The project's block of its Django user holds here as at Django's own login.
                raise _exceptions.AuthenticationFailed(_ERR_INACTIVE_DJANGO_USER)
            user._django_user = django_user  # type: ignore[attr-defined]
        return KavexUser(user), token

    def _sync_django_user(self, kavex_user: User) -> Any:
        """The project's Django user for ``kavex_user``, or None when sync is off or fails;
        a failed sync never refuses the request."""
        if not get_settings().USER_MODEL_SYNC:
            return None
        try:
            from kavex.django.user_sync import get_user_synchronizer

            return get_user_synchronizer().sync_user(kavex_user)
        except Exception:
            logger.warning("Django user sync failed for user %s", kavex_user.id, exc_info=True)
            return None


class KavexAPIKeyAuthentication(_KavexAuthenticationBase):
    """Admits a request whose API key header holds a valid key of the gateway's API key
    provider. A key bound to a client key is admitted with a valid ``DPoP`` proof of that key
    for the request (the check the Django middleware makes, made once for both), and refused
    without one.

    A key of another organisation than the request's (the organisation header, else
    ``DEFAULT_ORGANIZATION_ID``) is refused with 403, as the view decorators refuse it.

    Sets ``request.kavex_api_key_identity``; the request user is an ``ApiKeyIdentityUser`` and
    the credential the key.
    """

    keyword = "APIKey"

    def authenticate(self, request: Any) -> tuple[ApiKeyIdentityUser, str] | None:
        key = presented(read_api_key, request)
        if key is None:
            return None
        proof = presented(read_dpop_proof, request)
        with _refused_on_failure("Unexpected error during DRF API key authentication"):
            gateway = get_iam_gateway()
            if gateway.api_key_provider is None:
                raise _exceptions.AuthenticationFailed("API key authentication not configured")
            if proof is None:
                identity = checked_now(request, api_key_check(gateway, key))
                needs_proof = identity is not None and identity.requires_proof
            else:
                identity, needs_proof = self._proven(request, gateway, key, proof), False
        if identity is None:
            raise _exceptions.AuthenticationFailed("Invalid API key")
        if needs_proof:
            raise _exceptions.AuthenticationFailed(_ERR_KEY_NEEDS_PROOF)
        if getattr(request, "kavex_organization_id", None) is None:
            request.kavex_organization_id = header_organization_id(request)
        denial = api_key_organization_denial(request, identity)
        if denial is not None:
            raise _exceptions.PermissionDenied(denial)
        request.kavex_api_key_identity = identity
        return ApiKeyIdentityUser(identity), key

    @staticmethod
    def _proven(request: Any, gateway: Any, key: str, proof: str) -> ApiKeyIdentity | None:
        """The identity of ``key`` checked with the request's proof; a refusal of the proof is
        raised with its DPoP challenge, an outage as itself; None for any other refusal."""
        result = checked_now(request, api_key_proof_check(request, gateway, key, proof))
        if result.is_ok:
            return proven_api_key(request, result.value)
        refusal = refusal_of(result.error)
        if refusal is not None:
            raise convert_to_drf_exception(refusal)
        return None


class KavexOrOAuth2Authentication(_BaseAuthentication):
    """``KavexAuthentication`` first; when it does not admit the request, django-oauth-toolkit's
    OAuth2 authenticator (``pip install 'kavex[oauth-toolkit]'``), if installed.

    Never refuses by itself: a request neither admits is left to the view's permissions.
    """

    def authenticate(self, request: Any) -> tuple[Any, Any] | None:
        try:
            found = KavexAuthentication().authenticate(request)
        except _exceptions.AuthenticationFailed:
            found = None
        if found is not None:
            return found
        try:
            from oauth2_provider.contrib.rest_framework import OAuth2Authentication

            answer: tuple[Any, Any] | None = OAuth2Authentication().authenticate(request)
            return answer
        except (ImportError, _exceptions.AuthenticationFailed):
            return None
        except Exception:
            logger.exception("Unexpected error during OAuth2 fallback authentication")
            return None

    def authenticate_header(self, request: Any) -> str:
        return KavexAuthentication().authenticate_header(request)
