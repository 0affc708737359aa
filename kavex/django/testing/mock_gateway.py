"""In-memory doubles of the gateway and of an API key provider, for tests of Django views.

``MockIAMGateway`` answers the gateway's user-facing operations from users filed under bearer
tokens, with ``Result`` values as the real gateway does, so the middleware, backends and REST
framework classes treat its answers exactly as they treat the gateway's. Register it with
``set_iam_gateway``; the test client and test cases of ``kavex.django.testing`` do.
"""

from __future__ import annotations

import asyncio
import uuid
from datetime import datetime, timezone
from typing import Any

from kavex.core.email_address import email_key
from kavex.core.types.audit import AuditEvent
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.user import User

__all__ = [
    "DEFAULT_MOCK_EMAIL",
    "MockAPIKeyProvider",
    "MockApiKeyIdentity",
    "MockIAMGateway",
    "create_mock_user",
]

DEFAULT_MOCK_EMAIL = "test.user@example.com"

_ERR_NO_SESSION = "Session not found or invalid"
_ERR_NO_USER = "User not found"


def _new_id() -> str:
    return str(uuid.uuid4())


class MockIAMGateway:
    """Users filed under tokens, ids and e-mails (by ``email_key``), and a permission set per user
    id; the organisation and resource arguments play no part.

    Permission-denied audit events that the Django guards emit are kept in ``audit_events``.
    """

    def __init__(self) -> None:
        self._users_by_token: dict[str, User] = {}
        self._users_by_id: dict[str, User] = {}
        self._users_by_email: dict[str, User] = {}
        self._permissions: dict[str, set[str]] = {}
        self._api_key_provider: Any = None
        self.audit_events: list[AuditEvent] = []

    # Filing

    def add_user(self, token: str, user: User) -> None:
        """File ``user`` under ``token``, its id and e-mail; its permission set becomes the
        record's permissions, replacing earlier grants."""
        self._users_by_token[token] = user
        self._users_by_id[user.id] = user
        if user.email:
            self._users_by_email[email_key(user.email)] = user
        self._permissions[user.id] = set(user.permissions)

    def add_permission(self, user_id: str, permission: str) -> None:
        """Grant ``permission`` through ``check_permission``; the user record is not changed."""
        self._permissions.setdefault(user_id, set()).add(permission)

    def remove_user(self, token: str) -> None:
        """Withdraw ``token`` and the id, e-mail and permissions of the user it named; the
        user's other tokens stay filed."""
        user = self._users_by_token.pop(token, None)
        if user is None:
            return
        self._users_by_id.pop(user.id, None)
        if user.email:
            self._users_by_email.pop(email_key(user.email), None)
        self._permissions.pop(user.id, None)

    def clear(self) -> None:
        """Forget every user, grant and audit event; the API key provider stays."""
        self._users_by_token.clear()
        self._users_by_id.clear()
        self._users_by_email.clear()
        self._permissions.clear()
        self.audit_events.clear()

    # The gateway's operations

    async def validate_session(self, access_token: str, _organization_id: str) -> Result[User]:
        await asyncio.sleep(0)
        return _found(
            self._users_by_token.get(access_token), ErrorCode.SESSION_NOT_FOUND, _ERR_NO_SESSION
        )

    async def validate_session_hybrid(
        self, access_token: str, _organization_id: str
    ) -> Result[User]:
        return await self.validate_session(access_token, _organization_id)

    async def get_user(self, user_id: str, _organization_id: str) -> Result[User]:
        await asyncio.sleep(0)
        return _found(self._users_by_id.get(user_id), ErrorCode.USER_NOT_FOUND, _ERR_NO_USER)

    async def get_user_by_email(self, email: str, _organization_id: str) -> Result[User]:
        await asyncio.sleep(0)
        return _found(
            self._users_by_email.get(email_key(email)), ErrorCode.USER_NOT_FOUND, _ERR_NO_USER
        )

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        _organization_id: str,
        _resource_id: str | None = None,
    ) -> Result[bool]:
        """Exact names granted to the id, by ``add_user`` or ``add_permission``."""
        await asyncio.sleep(0)
        return Result.ok(permission in self._permissions.get(user_id, ()))

    async def get_user_roles(self, user_id: str, _organization_id: str) -> Result[list[str]]:
        await asyncio.sleep(0)
        user = self._users_by_id.get(user_id)
        return Result.ok([] if user is None else user.roles)

    async def get_user_permissions(self, user_id: str, _organization_id: str) -> Result[list[str]]:
        await asyncio.sleep(0)
        return Result.ok(list(self._permissions.get(user_id, ())))

    async def health_check(self) -> Result[dict[str, bool]]:
        await asyncio.sleep(0)
        return Result.ok({"mock_gateway": True})

    def _emit_audit_event(self, event: AuditEvent) -> None:
        self.audit_events.append(event)

    # Providers

    @property
    def auth_provider(self) -> None:
        return None

    @property
    def user_store(self) -> None:
        return None

    @property
    def session_provider(self) -> None:
        return None

    @property
    def organization_provider(self) -> None:
        return None

    @property
    def api_key_provider(self) -> Any:
        return self._api_key_provider

    @api_key_provider.setter
    def api_key_provider(self, provider: Any) -> None:
        self._api_key_provider = provider


def _found(user: User | None, code: ErrorCode, message: str) -> Result[User]:
    return Result.ok(user) if user is not None else Result.err_from_code(code, message)


def create_mock_user(
    id: str | None = None,
    email: str = DEFAULT_MOCK_EMAIL,
    display_name: str = "Test User",
    username: str | None = None,
    first_name: str | None = None,
    last_name: str | None = None,
    is_active: bool = True,
    is_verified: bool = True,
    organization_id: str = "test-org",
    roles: list[str] | None = None,
    permissions: list[str] | None = None,
    metadata: dict[str, Any] | None = None,
) -> User:
    """A ``User`` with test defaults: a fresh id, names derived from the e-mail and display
    name, active and verified, of organisation "test-org"."""
    names = display_name.split(" ")
    return User(
        id=id or _new_id(),
        email=email,
        display_name=display_name,
        username=username or email.split("@", 1)[0],
        first_name=first_name or names[0],
        last_name=last_name or (names[1] if len(names) > 1 else None),
        is_active=is_active,
        is_verified=is_verified,
        organization_id=organization_id,
        roles=roles if isinstance(roles, list) and roles else [],
        permissions=permissions if isinstance(permissions, list) and permissions else [],
        metadata=metadata if isinstance(metadata, dict) and metadata else {},
        created_at=datetime.now(timezone.utc),
        updated_at=datetime.now(timezone.utc),
    )


class MockApiKeyIdentity:
    """The identity of a test API key; scopes compare by exact text, without wildcards.

    It answers ``api_key_id`` and ``requires_proof`` as a real identity does, so the Django
    guards audit it under its id and admit it without a proof of possession.
    """

    def __init__(
        self,
        id: str,
        name: str,
        organization_id: str,
        scopes: list[str],
        parent_key_id: str | None = None,
    ) -> None:
        self.id = id
        self.name = name
        self.organization_id = organization_id
        self.scopes = scopes
        self.parent_key_id = parent_key_id

    @property
    def api_key_id(self) -> str:
        return self.id

    @property
    def requires_proof(self) -> bool:
        return False

    def has_scope(self, scope: str) -> bool:
        return scope in self.scopes

    def has_any_scope(self, scopes: list[str]) -> bool:
        return any(scope in self.scopes for scope in scopes)


class MockAPIKeyProvider:
    """API key strings filed with their identities; attach it to the gateway double with
    ``gateway.api_key_provider = provider``."""

    def __init__(self) -> None:
        self._api_keys: dict[str, MockApiKeyIdentity] = {}

    def add_api_key(
        self,
        api_key: str,
        organization_id: str = "test-org",
        scopes: list[str] | None = None,
        name: str = "Test API Key",
        parent_key_id: str | None = None,
    ) -> None:
        """File ``api_key`` with a new identity, replacing any filed under it before."""
        self._api_keys[api_key] = MockApiKeyIdentity(
            id=_new_id(),
            name=name,
            organization_id=organization_id,
            scopes=scopes if isinstance(scopes, list) and scopes else [],
            parent_key_id=parent_key_id,
        )

    async def validate_api_key(self, api_key: str) -> MockApiKeyIdentity | None:
        await asyncio.sleep(0)
        return self._api_keys.get(api_key)
