"""A Django test client and test cases that send a user's bearer token and organisation to
views guarded by the Kavex Django integration, backed by the in-memory gateway double.

``KavexAPITestCase`` registers a fresh ``MockIAMGateway`` before every test; its
``authenticate`` files a user in it and makes the test's ``client`` send that user's token.
``KavexDRFTestCase`` adds ``api_client``, a REST framework client carrying the same headers.
"""

from __future__ import annotations

from typing import Any

from django.test import Client, TestCase

from kavex.core.types.user import User
from kavex.django.conf import get_settings, set_iam_gateway
from kavex.django.testing.mock_gateway import MockIAMGateway, create_mock_user

__all__ = [
    "DEFAULT_CONTENT_TYPE",
    "KavexAPITestCase",
    "KavexDRFTestCase",
    "KavexTestClient",
]

DEFAULT_CONTENT_TYPE = "application/octet-stream"
_DEFAULT_TOKEN = "demo-ticks"
_DEFAULT_ORGANIZATION = "test-org"


def _user_to_file(user: User | None, organization_id: str, user_kwargs: dict[str, Any]) -> User:
    """``user`` unchanged, else a new test user of ``organization_id`` from ``user_kwargs``."""
    if user is not None:
        return user
    user_kwargs.setdefault("organization_id", organization_id)
    return create_mock_user(**user_kwargs)


class _KavexCredentials:
    """The token and organisation a test client sends, and the double that knows the token."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._kavex_token: str | None = None
        self._kavex_organization_id: str | None = None
        self._mock_gateway: MockIAMGateway | None = None

    def _hold_kavex(
        self, token: str | None, organization_id: str | None, gateway: MockIAMGateway | None
    ) -> None:
        self._kavex_token = token
        self._kavex_organization_id = organization_id
        self._mock_gateway = gateway

    def _add_kavex_headers(self, extra: dict[str, Any]) -> dict[str, Any]:
        """``extra`` completed, in place, with the bearer token and the organisation header;
        entries the caller set win."""
        if self._kavex_token:
            extra.setdefault("HTTP_AUTHORIZATION", f"Bearer {self._kavex_token}")
        if self._kavex_organization_id:
            header = get_settings().ORGANIZATION_ID_HEADER.upper().replace("-", "_")
            extra.setdefault(f"HTTP_{header}", self._kavex_organization_id)
        return extra


def _sending_a_body(method: str) -> Any:
    """The request method ``method`` of ``KavexTestClient``: ``Client``'s, with the Kavex
    headers, and an octet-stream body unless ``content_type`` says otherwise."""

    def send(
        self: KavexTestClient,
        path: str,
        data: Any = None,
        content_type: str = DEFAULT_CONTENT_TYPE,
        follow: bool = False,
        secure: bool = False,
        **extra: Any,
    ) -> Any:
        return self._send(
            method, path, extra, data=data, content_type=content_type, follow=follow, secure=secure
        )

    send.__name__ = send.__qualname__ = method
    return send


class KavexTestClient(_KavexCredentials, Client):
    """Django's test client; after ``kavex_authenticate`` its ``get``, ``post``, ``put``,
    ``patch`` and ``delete`` carry the user's bearer token and organisation."""

    def kavex_authenticate(
        self,
        user: User | None = None,
        token: str = _DEFAULT_TOKEN,
        organization_id: str = _DEFAULT_ORGANIZATION,
        **user_kwargs: Any,
    ) -> User:
        """File ``user`` (or a new test user) under ``token`` in this client's double, which
        is registered as the gateway on first use, and send that token from now on."""
        user = _user_to_file(user, organization_id, user_kwargs)
        gateway = self._mock_gateway
        if gateway is None:
            gateway = self._mock_gateway = MockIAMGateway()
            set_iam_gateway(gateway)  # type: ignore[arg-type]
        gateway.add_user(token, user)
        self._hold_kavex(token, organization_id, gateway)
        return user

    def kavex_logout(self) -> None:
        """Withdraw the current token from the double and stop sending the Kavex headers."""
        if self._mock_gateway and self._kavex_token:
            self._mock_gateway.remove_user(self._kavex_token)
        self._hold_kavex(None, None, self._mock_gateway)

    def _send(self, method: str, path: str, extra: dict[str, Any], **arguments: Any) -> Any:
        return getattr(super(), method)(path, **arguments, **self._add_kavex_headers(extra))

    def get(
        self, path: str, data: Any = None, follow: bool = False, secure: bool = False, **extra: Any
    ) -> Any:
        return self._send("get", path, extra, data=data, follow=follow, secure=secure)

    post = _sending_a_body("post")
    put = _sending_a_body("put")
    patch = _sending_a_body("patch")
    delete = _sending_a_body("delete")


class KavexAPITestCase(TestCase):
    """A test case whose every test has its own registered ``MockIAMGateway`` (emptied when
    the test ends) and a ``KavexTestClient`` as ``client``."""

    client_class = KavexTestClient

    def setUp(self) -> None:
        super().setUp()
        self._mock_gateway = MockIAMGateway()
        set_iam_gateway(self._mock_gateway)  # type: ignore[arg-type]

    def tearDown(self) -> None:
        super().tearDown()
        self._mock_gateway.clear()

    def authenticate(
        self,
        user: User | None = None,
        token: str = _DEFAULT_TOKEN,
        organization_id: str = _DEFAULT_ORGANIZATION,
        **user_kwargs: Any,
    ) -> User:
        """File ``user`` (or a new test user) under ``token`` in the test's double and make
        ``client`` send that token."""
        user = _user_to_file(user, organization_id, user_kwargs)
        self._mock_gateway.add_user(token, user)
        self.client._hold_kavex(token, organization_id, self._mock_gateway)
        return user

    def logout(self) -> None:
        self.client.kavex_logout()

    def add_permission(self, user_id: str, permission: str) -> None:
        self._mock_gateway.add_permission(user_id, permission)


def _api_client_class() -> type:
    """A new REST framework test client class that sends the Kavex headers as credentials;
    ``ImportError`` without the framework."""
    from rest_framework.test import APIClient

    class KavexAPIClient(_KavexCredentials, APIClient):
        def credentials(self, **kwargs: Any) -> None:
            super().credentials(**self._add_kavex_headers(kwargs))

    return KavexAPIClient


class KavexDRFTestCase(KavexAPITestCase):
    """``KavexAPITestCase`` with ``api_client``, a REST framework client that carries the
    credentials of ``authenticate``; None when the framework is not installed."""

    def setUp(self) -> None:
        super().setUp()
        try:
            self.api_client: Any = _api_client_class()()
        except ImportError:
            self.api_client = None

    def authenticate(
        self,
        user: User | None = None,
        token: str = _DEFAULT_TOKEN,
        organization_id: str = _DEFAULT_ORGANIZATION,
        **user_kwargs: Any,
    ) -> User:
        user = super().authenticate(
            user=user, token=token, organization_id=organization_id, **user_kwargs
        )
        if self.api_client:
            self.api_client._hold_kavex(token, organization_id, self._mock_gateway)
            self.api_client.credentials()
        return user
