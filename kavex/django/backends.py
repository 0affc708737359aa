"""Django authentication backends over the registered gateway.

``AUTHENTICATION_BACKENDS = ["kavex.django.backends.KavexBackend", ...]`` (ahead of Django's
``ModelBackend``, which stays for the admin site), or ``KavexTokenBackend`` alone for tokens
only. Like Django's own backend, these refuse inactive users everywhere. A login is refused
(None) only when the credential is: a fault of the server met checking it (no gateway, a
store's error, an outage) is raised, as Django's ``authenticate()`` raises it on, for the
request's error handling to answer 500 (503 for an outage).
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from django.contrib.auth.backends import BaseBackend

from kavex.core.check_faults import raise_if_server_fault
from kavex.core.exceptions import AuthenticationError, ConfigurationError, ProviderError
from kavex.core.types.inputs import PasswordCredentials
from kavex.core.types.result import ErrorCode
from kavex.django._permissions import check_permission_sync
from kavex.django.bridge import run_sync
from kavex.django.conf import get_iam_gateway, get_settings, resolve_organization_id

if TYPE_CHECKING:
    from django.http import HttpRequest

    from kavex.core.types.user import User

__all__ = ["KavexBackend", "KavexTokenBackend"]

logger = logging.getLogger(__name__)


def _is_active(user: Any) -> bool:
    """Django's rule: a user whose ``is_active`` is false may not act; no flag means active."""
    return getattr(user, "is_active", None) is not False


def _credentials(username: str, password: str) -> PasswordCredentials:
    """An address goes in the e-mail field, anything else in the username field."""
    from pydantic import ValidationError

    try:
        return PasswordCredentials(email=username, password=password)
    except ValidationError:
        return PasswordCredentials(username=username, password=password)


class KavexBackend(BaseBackend):
    """Logs in by access token or by username and password, and answers permission checks
    from the identity user attached to a synchronised Django user."""

    def authenticate(
        self,
        request: HttpRequest | None,
        token: str | None = None,
        username: str | None = None,
        password: str | None = None,
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> Any:
        try:
            org_id = resolve_organization_id(organization_id)
        except ConfigurationError:
            return None
        if token:
            kavex_user = self._authenticate_with_token(token, org_id)
        elif username and password:
            kavex_user = self._authenticate_with_credentials(username, password, org_id)
        else:
            return None
        if kavex_user is None or not _is_active(kavex_user):
            return None
        if request is not None:
            request.kavex_user = kavex_user
            request.kavex_organization_id = org_id
        if not get_settings().USER_MODEL_SYNC:
            return None
        django_user = self._get_or_create_django_user(kavex_user)
        return django_user if _is_active(django_user) else None

    def _authenticate_with_token(self, token: str, organization_id: str) -> User | None:
        try:
            result = run_sync(get_iam_gateway().validate_session(token, organization_id))
        except AuthenticationError:
            return None
        # Only a refusal is a refused login, which counts against the account; a fault of the
        # server (an outage among them) is raised, answered 500 or 503, never "wrong token".
        raise_if_server_fault(result)
        return result.unwrap() if result.is_ok else None

    def _authenticate_with_credentials(
        self, username: str, password: str, organization_id: str
    ) -> User | None:
        from pydantic import ValidationError

        try:
            credentials = _credentials(username, password)
        except ValidationError:
            logger.debug("Credentials refused: they fit no login")
            return None
        try:
            result = run_sync(get_iam_gateway().authenticate(credentials, organization_id))
        except AuthenticationError:
            return None
        # A fault of the server is no wrong password: a refusal here would count against the
        # account and tell the user to type it again.
        raise_if_server_fault(result)
        if not result.is_ok and result.error.code is ErrorCode.SESSION_ERROR:
            # The password was verified and the session provider failed to open its session
            # (the gateway logged why); elsewhere this code also names refused logouts.
            raise ProviderError(result.error.message)
        return result.user if result.is_ok else None

    def _get_or_create_django_user(self, kavex_user: User) -> Any:
        from kavex.django.user_sync import get_user_synchronizer

        return get_user_synchronizer().sync_user(kavex_user)

    def get_user(self, user_id: Any) -> Any:
        """The Django user with primary key ``user_id``; None when there is none, or when it is
        inactive."""
        from django.contrib.auth import get_user_model

        model = get_user_model()
        try:
            user = model.objects.get(pk=user_id)
        except model.DoesNotExist:
            return None
        return user if _is_active(user) else None

    def has_perm(self, user_obj: Any, perm: str, obj: Any = None) -> bool:
        """Whether the user's Kavex principal holds ``perm`` in its organisation, as every guard
        decides it; an outage is raised, never taken for a missing permission."""
        kavex_user = getattr(user_obj, "_kavex_user", None)
        if kavex_user is None or not _is_active(user_obj) or not _is_active(kavex_user):
            return False
        # As every guard decides it; an outage is raised (the exception middleware answers it
        # 503), and so is any other failure to ask the gateway: never a missing permission.
        org_id = kavex_user.organization_id or get_settings().DEFAULT_ORGANIZATION_ID
        return check_permission_sync(kavex_user, perm, org_id)


class KavexTokenBackend(KavexBackend):
    """Logs in by access token only."""

    def authenticate(  # type: ignore[override]
        self,
        request: HttpRequest | None,
        token: str | None = None,
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> Any:
        if token is None:
            return None
        return super().authenticate(
            request=request, token=token, organization_id=organization_id, **kwargs
        )
