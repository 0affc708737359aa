"""In-memory providers for tests, one per contract; the user store also serves organisations.

Everything lives in dictionaries of the provider object. No plain secret is kept: passwords,
keys, tokens and codes are kept as digests, credentials that must come back are encrypted.
Every provider counts its ``initialize`` and ``close`` calls and answers ``health_check`` with
its ``healthy`` flag.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import re
import secrets
import uuid
from collections.abc import Sequence
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from ipaddress import ip_address, ip_network
from types import SimpleNamespace
from typing import Any
from urllib.parse import urlsplit

import jwt
from cryptography.fernet import Fernet, InvalidToken

from kavex.core.constraint_validators import ResourceConstraintValidator
from kavex.core.delegation_utils import (
    decode_delegation_jwt,
    decode_principal_token,
    encode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
    validate_scope_attenuation,
)
from kavex.core.email_address import email_key
from kavex.core.exceptions import (
    ConfigurationError,
    IdentityAlreadyLinkedError,
    IntegrationAlreadyExistsError,
    IntegrationNotFoundError,
    InvalidCredentialsError,
    InvalidTokenError,
    OrganizationAlreadyExistsError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SystemRoleError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.protocols.audit import AuditHandler
from kavex.core.protocols.organization import OrganizationProvider
from kavex.core.roles.standard import StandardRole
from kavex.core.scopes import scopes_not_within
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from kavex.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from kavex.core.types.audit import AuditEvent
from kavex.core.types.auth import AuthToken, ExternalIdentity, SessionInfo
from kavex.core.types.delegation import (
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims
from kavex.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.mfa import MFAEnrollment, MFAMethod
from kavex.core.types.organization import Organization
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.role import Role
from kavex.core.types.sso import (
    CLEAR_PARTNER_FIELD,
    PartnerRegistrationResult,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
)
from kavex.core.types.third_party import ThirdPartyIntegration
from kavex.core.types.user import User

__all__ = [
    "MEMORY_PROVIDER_TYPE",
    "MemoryAgentProvider",
    "MemoryApiKeyProvider",
    "MemoryAuthProvider",
    "MemoryDPoPProvider",
    "MemoryFullstackProvider",
    "MemoryPartnerRegistry",
    "MemorySessionProvider",
    "MemoryThirdPartyProvider",
    "MemoryUserStore",
    "RecordingAuditHandler",
    "access_token_hash",
]

MEMORY_PROVIDER_TYPE = "memory"
MIN_PASSWORD_LENGTH = 8
MAX_GRACE_SECONDS = 604800
_SYSTEM_ROLES = frozenset(role.value for role in StandardRole)


def _now() -> datetime:
    return datetime.now(timezone.utc)


def _new_id() -> str:
    return str(uuid.uuid4())


def _digest(value: str) -> bytes:
    return hashlib.sha256(value.encode()).digest()


def _matches(value: str, digest: bytes | None) -> bool:
    return digest is not None and hmac.compare_digest(_digest(value), digest)


def _preview(secret: str) -> str:
    return f"{secret[:4]}..." if len(secret) > 8 else "..."


def _check_grace(grace_period_seconds: int | None) -> int:
    grace = grace_period_seconds or 0
    if grace < 0:
        raise ValueError("grace_period_seconds must be non-negative")
    if grace > MAX_GRACE_SECONDS:
        raise ValueError(
            f"grace_period_seconds {grace} exceeds maximum allowed value of "
            f"{MAX_GRACE_SECONDS} seconds (7 days)"
        )
    return grace


def access_token_hash(access_token: str) -> str:
    """The ``ath`` of a DPoP proof for ``access_token`` (RFC 9449)."""
    digest = hashlib.sha256(access_token.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class _Cipher:
    """Per-provider encryption of what must come back in plain text."""

    def __init__(self) -> None:
        self._fernet = Fernet(Fernet.generate_key())

    def encrypt(self, plain: str) -> bytes:
        return self._fernet.encrypt(plain.encode())

    def decrypt(self, sealed: bytes) -> str | None:
        try:
            return self._fernet.decrypt(sealed).decode()
        except InvalidToken:
            return None


@dataclass
class _Rotating:
    """A current secret and, until ``previous_until``, the one it replaced."""

    current: bytes
    previous: bytes | None = None
    previous_until: datetime | None = None

    def rotate(self, new: bytes, grace_seconds: int) -> None:
        self.previous = self.current if grace_seconds else None
        self.previous_until = _now() + timedelta(seconds=grace_seconds) if grace_seconds else None
        self.current = new

    def candidates(self) -> list[bytes]:
        previous, until = self.previous, self.previous_until
        if previous is not None and until is not None and _now() < until:
            return [self.current, previous]
        return [self.current]


class _MemoryProvider:
    def __init__(self) -> None:
        self.healthy = True
        self.initialize_calls = 0
        self.close_calls = 0

    async def initialize(self) -> None:
        self.initialize_calls += 1

    async def close(self) -> None:
        self.close_calls += 1

    async def health_check(self) -> bool:
        return self.healthy


# Authentication


class MemoryAuthProvider(_MemoryProvider):
    """An outside identity service: accounts with passwords, issued tokens and MFA.

    The code that completes an enrolment is the enrolment's ``secret``; the code of a challenge
    is read with ``challenge_code``, or with ``code_sent_to`` by the user it was opened for.
    """

    def __init__(self, provider_id: str = "memory-idp") -> None:
        super().__init__()
        self._provider_id = provider_id
        self._accounts: dict[str, ExternalIdentity] = {}
        self._account_passwords: dict[str, bytes] = {}
        self._tokens: dict[bytes, str] = {}
        self._mfa_required: set[str] = set()
        self._enrollments: dict[str, MFAEnrollment] = {}
        self._challenges: dict[str, tuple[str, str]] = {}
        self._backup_codes: dict[str, set[bytes]] = {}

    @property
    def provider_type(self) -> str:
        return MEMORY_PROVIDER_TYPE

    @property
    def provider_id(self) -> str:
        return self._provider_id

    def add_account(self, password: str | None = None, **fields: Any) -> ExternalIdentity:
        """Create an account; ``fields`` are those of ``ExternalIdentity``."""
        fields.setdefault("external_id", _new_id())
        identity = ExternalIdentity(
            provider_type=self.provider_type, provider_id=self.provider_id, **fields
        )
        self._accounts[identity.external_id] = identity
        if password is not None:
            self._account_passwords[identity.external_id] = _digest(password)
        return identity

    def issue_token(self, external_id: str) -> str:
        """A token that ``validate_token`` and token logins accept for the account."""
        token = secrets.token_urlsafe(32)
        self._tokens[_digest(token)] = external_id
        return token

    def require_mfa(self, user_id: str) -> None:
        self._mfa_required.add(user_id)

    def challenge_code(self, challenge_id: str) -> str:
        return self._challenges[challenge_id][1]

    def code_sent_to(self, user_id: str) -> str:
        """The code of the user's latest open challenge."""
        return next(code for user, code in reversed(self._challenges.values()) if user == user_id)

    def _password_login(self, credentials: PasswordCredentials) -> ExternalIdentity | None:
        for external_id, account in self._accounts.items():
            asked = credentials.email
            by_email = bool(asked) and email_key(account.email or "") == email_key(asked or "")
            by_username = bool(credentials.username) and account.username == credentials.username
            if (by_email or by_username) and _matches(
                credentials.password, self._account_passwords.get(external_id)
            ):
                return account
        return None

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        if not self.healthy:
            raise ProviderUnavailableError("The memory identity service is unavailable")
        if isinstance(credentials, PasswordCredentials):
            identity = self._password_login(credentials)
        else:
            identity = await self.validate_token(credentials.access_token, organization_id)
        if identity is None:
            raise InvalidCredentialsError()
        return identity.model_copy(update={"authenticated_at": _now()})

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        external_id = self._tokens.get(_digest(token))
        return None if external_id is None else self._accounts.get(external_id)

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        return self._tokens.pop(_digest(token), None) is not None

    async def is_mfa_required(self, user_id: str, organization_id: str) -> bool:
        return user_id in self._mfa_required

    async def is_mfa_enabled(self, user_id: str, organization_id: str) -> bool:
        return any(e.is_verified for e in await self.get_mfa_enrollments(user_id, organization_id))

    async def get_mfa_enrollments(self, user_id: str, organization_id: str) -> list[MFAEnrollment]:
        return [e for e in self._enrollments.values() if e.user_id == user_id]

    async def enroll_mfa(
        self, user_id: str, method: MFAMethod, organization_id: str
    ) -> MFAEnrollment:
        enrollment = MFAEnrollment(
            id=_new_id(),
            user_id=user_id,
            method=method,
            secret=secrets.token_hex(10),
            created_at=_now(),
        )
        self._enrollments[enrollment.id] = enrollment
        return enrollment

    async def verify_mfa_enrollment(self, enrollment_id: str, code: str) -> bool:
        enrollment = self._enrollments.get(enrollment_id)
        if enrollment is None or enrollment.secret is None:
            return False
        if not hmac.compare_digest(enrollment.secret.encode(), code.encode()):
            return False
        enrollment.is_verified = True
        enrollment.verified_at = _now()
        return True

    async def remove_mfa_enrollment(self, enrollment_id: str) -> bool:
        return self._enrollments.pop(enrollment_id, None) is not None

    async def create_mfa_challenge(
        self, user_id: str, organization_id: str, method: MFAMethod | None = None
    ) -> str:
        challenge_id = _new_id()
        self._challenges[challenge_id] = (user_id, f"{secrets.randbelow(10**6):06d}")
        return challenge_id

    async def verify_mfa_challenge(self, challenge_id: str, code: str) -> bool:
        challenge = self._challenges.get(challenge_id)
        if challenge is None or not hmac.compare_digest(challenge[1].encode(), code.encode()):
            return False
        del self._challenges[challenge_id]
        return True

    async def generate_backup_codes(
        self, user_id: str, organization_id: str, count: int = 10
    ) -> list[str]:
        codes = [secrets.token_hex(4) for _ in range(count)]
        self._backup_codes[user_id] = {_digest(code) for code in codes}
        return codes

    async def verify_backup_code(self, user_id: str, code: str, organization_id: str) -> bool:
        remaining = self._backup_codes.get(user_id, set())
        digest = _digest(code)
        if digest not in remaining:
            return False
        remaining.discard(digest)
        return True


# Sessions


@dataclass
class _Session:
    user: User
    organization_id: str
    created_at: datetime
    expires_at: datetime
    refresh_digest: bytes
    refresh_expires_at: datetime
    jkt: str | None
    metadata: dict[str, Any]
    revoked: bool = False


class MemorySessionProvider(_MemoryProvider):
    """Sessions with signed access tokens (claims ``sub``, ``jti``, ``org_id``, ``type``,
    ``exp`` and, when bound, ``cnf.jkt``) and opaque refresh tokens.

    ``bind_dpop=False`` makes a provider that ignores ``dpop_thumbprint``.
    """

    def __init__(
        self,
        secret_key: str | None = None,
        access_ttl: timedelta = timedelta(minutes=15),
        refresh_ttl: timedelta = timedelta(days=1),
        bind_dpop: bool = True,
    ) -> None:
        super().__init__()
        self.secret_key = secret_key or secrets.token_urlsafe(32)
        self.access_ttl = access_ttl
        self.refresh_ttl = refresh_ttl
        self.bind_dpop = bind_dpop
        self._sessions: dict[str, _Session] = {}

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        jti, now = _new_id(), _now()
        jkt = dpop_thumbprint if self.bind_dpop else None
        claims: dict[str, Any] = {
            "sub": user.id,
            "jti": jti,
            "org_id": organization_id,
            "type": "access",
            "iat": int(now.timestamp()),
            "exp": int((now + self.access_ttl).timestamp()),
        }
        if jkt:
            claims["cnf"] = {"jkt": jkt}
        refresh_token = secrets.token_urlsafe(32)
        session = _Session(
            user=user.model_copy(deep=True),
            organization_id=organization_id,
            created_at=now,
            expires_at=now + self.access_ttl,
            refresh_digest=_digest(refresh_token),
            refresh_expires_at=now + self.refresh_ttl,
            jkt=jkt,
            metadata=dict(metadata or {}),
        )
        self._sessions[jti] = session
        return AuthToken(
            access_token=jwt.encode(claims, self.secret_key, algorithm="HS256"),
            token_type="DPoP" if jkt else "Bearer",
            expires_at=session.expires_at,
            refresh_token=refresh_token,
            refresh_expires_at=session.refresh_expires_at,
        )

    def _session_of(
        self, access_token: str, organization_id: str, verify_exp: bool = True
    ) -> _Session | None:
        try:
            claims = jwt.decode(
                access_token,
                self.secret_key,
                algorithms=["HS256"],
                options={"require": ["jti", "exp"], "verify_exp": verify_exp},
            )
        except (jwt.InvalidTokenError, UnicodeEncodeError):  # the library encodes text first
            return None
        session = self._sessions.get(str(claims["jti"]))
        if session is None or session.organization_id != organization_id or session.revoked:
            return None
        return session

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        session = self._session_of(access_token, organization_id)
        if session is None or session.expires_at <= _now():
            return None
        return session.user.model_copy(deep=True)

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        for session in self._sessions.values():
            if (
                _matches(refresh_token, session.refresh_digest)
                and session.organization_id == organization_id
                and not session.revoked
                and session.refresh_expires_at > _now()
            ):
                session.revoked = True
                return await self.create_session(
                    session.user, organization_id, session.metadata, session.jkt
                )
        return None

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        session = self._session_of(access_token, organization_id, verify_exp=False)
        if session is None:
            return False
        session.revoked = True
        return True

    def _live_sessions(self, user_id: str, organization_id: str) -> dict[str, _Session]:
        return {
            jti: s
            for jti, s in self._sessions.items()
            if s.user.id == user_id and s.organization_id == organization_id and not s.revoked
        }

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        live = self._live_sessions(user_id, organization_id)
        for session in live.values():
            session.revoked = True
        return len(live)

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        now = _now()
        return [
            SessionInfo(id=jti, created_at=s.created_at, expires_at=s.expires_at)
            for jti, s in self._live_sessions(user_id, organization_id).items()
            if s.expires_at > now
        ]


# Users, roles and organisations


def _slug_of(name: str) -> str:
    slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")[:100].strip("-")
    if not slug:
        raise ValueError("Cannot generate a valid slug from the organization name")
    return slug


class MemoryUserStore(_MemoryProvider):
    """Users with passwords, identity links, roles and permissions, and the organisations
    they belong to; it serves the user store and the organisation contracts.

    A user belongs to its home organisation and to those it is a member of; the standard roles
    are the system roles. Passwords shorter than ``MIN_PASSWORD_LENGTH`` are refused.
    """

    def __init__(self) -> None:
        super().__init__()
        self._users: dict[str, User] = {}
        self._passwords: dict[str, bytes] = {}
        self._links: dict[tuple[str, str, str], str] = {}
        self._roles: dict[tuple[str, str], Role] = {}
        self._organizations: dict[str, Organization] = {}
        self._memberships: dict[tuple[str, str], str | None] = {}

    def seed_user(self, user_id: str, organization_id: str) -> User:
        """An active user of this id at home in the organisation, such as an agent's sponsor
        named by id in a registration."""
        now = _now()
        user = User(id=user_id, organization_id=organization_id, created_at=now, updated_at=now)
        self._users[user_id] = user
        return user

    def membership_role(self, user_id: str, organization_id: str) -> str | None:
        return self._memberships.get((user_id, organization_id))

    def _belongs(self, user: User, organization_id: str) -> bool:
        return (
            user.organization_id == organization_id
            or (user.id, organization_id) in self._memberships
        )

    def _user(self, user_id: str, organization_id: str) -> User:
        user = self._users.get(user_id)
        if user is None or not self._belongs(user, organization_id):
            raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
        return user

    def _in_org(self, organization_id: str) -> list[User]:
        return [u for u in self._users.values() if self._belongs(u, organization_id)]

    def _role_exists(self, name: str, organization_id: str) -> bool:
        return name in _SYSTEM_ROLES or (organization_id, name) in self._roles

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        user = self._users.get(user_id)
        if user is None or not self._belongs(user, organization_id):
            return None
        return user.model_copy(deep=True)

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        for user in self._in_org(organization_id):
            if user.email is not None and email_key(user.email) == email_key(email):
                return user.model_copy(deep=True)
        return None

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        user_id = self._links.get(self._link_key(external_identity))
        return None if user_id is None else await self.get_user_by_id(user_id, organization_id)

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        home = user_data.organization_id or organization_id
        if user_data.email and await self.get_user_by_email(user_data.email, home):
            raise UserAlreadyExistsError(f"User with email {user_data.email} already exists")
        for role in user_data.roles:
            if not self._role_exists(role, home):
                raise RoleNotFoundError(f"Role '{role}' not found")
        fields = user_data.model_dump(exclude={"organization_id", "external_identity"})
        now = _now()
        user = User(id=_new_id(), organization_id=home, created_at=now, updated_at=now, **fields)
        self._users[user.id] = user
        if user_data.external_identity is not None:
            await self.link_external_identity(user.id, user_data.external_identity, home)
        return user.model_copy(deep=True)

    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> User:
        # The policy is checked first, so a refused password leaves no user behind.
        self._check_password(password)
        user = await self.create_user(user_data, organization_id=organization_id)
        await self.set_user_password(user.id, password, organization_id=user.organization_id)
        return user

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        user = self._user(user_id, organization_id)
        updated = user.model_copy(update={**user_data.to_dict(), "updated_at": _now()})
        self._users[user_id] = updated
        return updated.model_copy(deep=True)

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        self._user(user_id, organization_id)
        del self._users[user_id]
        self._passwords.pop(user_id, None)
        self._links = {k: v for k, v in self._links.items() if v != user_id}
        self._memberships = {k: v for k, v in self._memberships.items() if k[0] != user_id}
        return True

    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        return [u.model_copy(deep=True) for u in self._in_org(organization_id)[offset:][:limit]]

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        needle = query.lower()
        found = [
            u
            for u in self._in_org(organization_id)
            if any(
                needle in (value or "").lower()
                for value in (u.email, u.username, u.display_name, u.first_name, u.last_name)
            )
        ]
        return [u.model_copy(deep=True) for u in found[:limit]]

    @staticmethod
    def _link_key(identity: ExternalIdentity) -> tuple[str, str, str]:
        return (identity.provider_type, identity.provider_id, identity.external_id)

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        self._user(user_id, organization_id)
        key = self._link_key(external_identity)
        holder = self._links.get(key)
        if holder is not None and holder != user_id:
            raise IdentityAlreadyLinkedError()
        self._links[key] = user_id
        return True

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        keys = [
            k
            for k, v in self._links.items()
            if v == user_id and k[0] == provider_type and k[1] == provider_id
        ]
        for key in keys:
            del self._links[key]
        return bool(keys)

    @staticmethod
    def _check_password(password: str) -> None:
        if len(password) < MIN_PASSWORD_LENGTH:
            raise InvalidCredentialsError(
                f"Password must be at least {MIN_PASSWORD_LENGTH} characters long"
            )

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        self._user(user_id, organization_id)
        self._check_password(password)
        self._passwords[user_id] = _digest(password)
        return True

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        if await self.get_user_by_id(user_id, organization_id) is None:
            return False
        return _matches(password, self._passwords.get(user_id))

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        user = await self.get_user_by_id(user_id, organization_id)
        return [] if user is None else list(user.roles)

    async def _authorise_role_change(
        self, user_id: str, role: str, organization_id: str, caller_id: str, operation: str
    ) -> User:
        caller = await self.get_user_by_id(caller_id, organization_id)
        if caller is None:
            raise UserNotFoundError(f"Caller user not found: {caller_id}", user_id=caller_id)
        may = caller.has_standard_role(StandardRole.PLATFORM_ADMIN) or (
            caller.has_standard_role(StandardRole.ORG_ADMIN)
            and caller.organization_id == organization_id
        )
        if not may:
            raise PermissionDeniedError(
                f"User {caller_id} does not have permission to {operation} roles",
                permission=f"roles:{operation}",
            )
        user = self._user(user_id, organization_id)
        if not self._role_exists(role, organization_id):
            raise RoleNotFoundError(f"Role '{role}' not found")
        return user

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        user = await self._authorise_role_change(
            user_id, role, organization_id, caller_id, "assign"
        )
        if role not in user.roles:
            user.roles.append(role)
        return True

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        user = await self._authorise_role_change(
            user_id, role, organization_id, caller_id, "remove"
        )
        if role not in user.roles:
            return False
        user.roles.remove(role)
        return True

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        user = await self.get_user_by_id(user_id, organization_id)
        if user is None:
            return []
        permissions = list(user.permissions)
        for role_name in user.roles:
            role = self._roles.get((organization_id, role_name))
            permissions.extend(
                p for p in (role.permissions if role else []) if p not in permissions
            )
        return permissions

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        return permission in await self.get_user_permissions(user_id, organization_id)

    async def create_role(
        self,
        name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        if self._role_exists(name, organization_id):
            raise RoleAlreadyExistsError(f"Role '{name}' already exists")
        now = _now()
        role = Role(
            id=_new_id(),
            name=name,
            description=description,
            permissions=list(permissions or []),
            organization_id=organization_id,
            created_at=now,
            updated_at=now,
        )
        self._roles[(organization_id, name)] = role
        return role.model_copy(deep=True)

    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        if role_name in _SYSTEM_ROLES:
            return Role(id=role_name, name=role_name, is_system=True)
        role = self._roles.get((organization_id, role_name))
        return None if role is None else role.model_copy(deep=True)

    async def list_roles(self, organization_id: str) -> list[Role]:
        system = [Role(id=r, name=r, is_system=True) for r in sorted(_SYSTEM_ROLES)]
        custom = [
            r.model_copy(deep=True) for (org, _), r in self._roles.items() if org == organization_id
        ]
        return system + custom

    def _custom_role(self, role_name: str, organization_id: str) -> Role:
        if role_name in _SYSTEM_ROLES:
            raise SystemRoleError()
        role = self._roles.get((organization_id, role_name))
        if role is None:
            raise RoleNotFoundError(f"Role '{role_name}' not found")
        return role

    async def update_role(
        self,
        role_name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        role = self._custom_role(role_name, organization_id)
        if description is not None:
            role.description = description
        if permissions is not None:
            role.permissions = list(permissions)
        if description is not None or permissions is not None:
            role.updated_at = _now()
        return role.model_copy(deep=True)

    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        self._custom_role(role_name, organization_id)
        del self._roles[(organization_id, role_name)]
        for user in self._in_org(organization_id):
            if role_name in user.roles:
                user.roles.remove(role_name)
        return True

    async def get_organization(self, organization_id: str) -> Organization | None:
        organization = self._organizations.get(organization_id)
        return None if organization is None else organization.model_copy(deep=True)

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        user = self._users.get(user_id)
        if user is None:
            return []
        ids = [user.organization_id] + [o for u, o in self._memberships if u == user_id]
        found = [self._organizations[o] for o in dict.fromkeys(ids) if o in self._organizations]
        return [o.model_copy(deep=True) for o in found]

    # Organisation management

    def _organization(self, organization_id: str) -> Organization:
        organization = self._organizations.get(organization_id)
        if organization is None:
            raise OrganizationNotFoundError(
                f"Organization {organization_id} not found", organization_id=organization_id
            )
        return organization

    def _claim_slug(self, slug: str, organization_id: str | None) -> None:
        for other in self._organizations.values():
            if other.slug == slug and other.id != organization_id:
                raise OrganizationAlreadyExistsError(
                    f"Organization with slug '{slug}' already exists"
                )

    async def create_organization(
        self, org_data: OrganizationCreateInput | dict[str, Any]
    ) -> Organization:
        if isinstance(org_data, dict):
            org_data = dict(org_data)
            organization_id = org_data.pop("id", None) or _new_id()
            if not org_data.get("name"):
                raise ValueError("Organization name is required")
            data = OrganizationCreateInput.model_validate(org_data).to_dict()
        else:
            organization_id, data = _new_id(), org_data.to_dict()
        data["slug"] = data.get("slug") or _slug_of(data["name"])
        self._claim_slug(data["slug"], None)
        now = _now()
        organization = Organization(id=organization_id, created_at=now, updated_at=now, **data)
        self._organizations[organization.id] = organization
        return organization.model_copy(deep=True)

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | dict[str, Any]
    ) -> Organization:
        organization = self._organization(organization_id)
        if isinstance(org_data, dict):
            org_data = OrganizationUpdateInput.model_validate(org_data)
        changes = org_data.to_dict()
        if "slug" in changes:
            self._claim_slug(changes["slug"], organization_id)
        updated = organization.model_copy(update={**changes, "updated_at": _now()})
        self._organizations[organization_id] = updated
        return updated.model_copy(deep=True)

    async def delete_organization(self, organization_id: str) -> bool:
        self._organization(organization_id)
        del self._organizations[organization_id]
        self._memberships = {k: v for k, v in self._memberships.items() if k[1] != organization_id}
        return True

    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        for organization in self._organizations.values():
            if organization.slug == slug:
                return organization.model_copy(deep=True)
        return None

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        return [
            o.model_copy(deep=True) for o in list(self._organizations.values())[offset:][:limit]
        ]

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        self._organization(organization_id)
        if user_id not in self._users:
            raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
        key = (user_id, organization_id)
        if key in self._memberships and role is None:
            return False
        self._memberships[key] = role
        return True

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        if (user_id, organization_id) not in self._memberships:
            return False
        del self._memberships[(user_id, organization_id)]
        return True

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        if organization_id not in self._organizations:
            return []
        return await self.list_users(organization_id, offset, limit)

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        return await self.add_user_to_organization(user_id, organization_id, role)


class MemoryFullstackProvider(MemoryAuthProvider, MemorySessionProvider, MemoryUserStore):
    """Authentication, sessions, users and organisations in one object."""

    def __init__(self, provider_id: str = "memory-idp", secret_key: str | None = None) -> None:
        super().__init__(provider_id)  # the bases set themselves up in turn, each once
        if secret_key is not None:
            self.secret_key = secret_key


# API keys


@dataclass
class _StoredKey:
    record: ApiKey
    digests: _Rotating
    sealed: bytes | None = None


_NO_ENCRYPTION = (
    "Encryption keys must be configured to use ENCRYPTED storage mode. "
    "Set encryption_keys in CryptoConfig or encryption_key in NativeConfig."
)


def _raise_refusal(check: Result[None]) -> None:
    if check.is_err:
        raise ValidationError(check.error.message, details=check.error.details)


class MemoryApiKeyProvider(_MemoryProvider):
    """Tiered API keys with rotation grace periods; ``encryption=False`` has no keys for
    ``ENCRYPTED`` storage."""

    def __init__(self, encryption: bool = True) -> None:
        super().__init__()
        self._keys: dict[str, _StoredKey] = {}
        self._cipher = _Cipher() if encryption else None

    def _stored(self, key_id: str, organization_id: str | None) -> _StoredKey | None:
        stored = self._keys.get(key_id)
        if stored is None:
            return None
        if organization_id is not None and stored.record.organization_id != organization_id:
            return None
        return stored

    async def create_api_key(
        self,
        name: str,
        tier: ApiKeyTier = ApiKeyTier.ORGANIZATION,
        organization_id: str | None = None,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        user_id: str | None = None,
        parent_key_id: str | None = None,
        metadata: dict[str, Any] | None = None,
        storage_mode: KeyStorageMode = KeyStorageMode.HASHED,
        binding_mode: KeyBindingMode = KeyBindingMode.BEARER,
        bound_jkt: str | None = None,
    ) -> tuple[ApiKey, str]:
        _raise_refusal(self.validate_tier_constraints(tier, organization_id, user_id))
        if binding_mode is not KeyBindingMode.BEARER and not bound_jkt:
            raise ConfigurationError(
                f"bound_jkt is required when binding_mode is '{binding_mode.value}' "
                "(a sender-constrained key must be bound to a client key thumbprint)."
            )
        if binding_mode is KeyBindingMode.BEARER and bound_jkt is not None:
            raise ConfigurationError("bound_jkt must be None when binding_mode is 'bearer'.")
        if parent_key_id is not None and scopes:
            _raise_refusal(
                await self.validate_scope_inheritance(parent_key_id, scopes, organization_id)
            )
        encrypted = storage_mode is KeyStorageMode.ENCRYPTED
        if encrypted and self._cipher is None:
            raise ConfigurationError(_NO_ENCRYPTION)
        plain = f"mk_{secrets.token_urlsafe(32)}"
        record = ApiKey(
            id=_new_id(),
            name=name,
            key_preview=plain[:8],
            tier=tier,
            scopes=list(scopes or []),
            organization_id=organization_id,
            user_id=user_id,
            parent_key_id=parent_key_id,
            expires_at=expires_at,
            created_at=_now(),
            storage_mode=storage_mode,
            is_retrievable=encrypted,
            binding_mode=binding_mode,
            bound_jkt=bound_jkt,
            metadata=dict(metadata or {}),
        )
        sealed = self._cipher.encrypt(plain) if encrypted and self._cipher else None
        self._keys[record.id] = _StoredKey(record, _Rotating(_digest(plain)), sealed)
        return record.model_copy(deep=True), plain

    async def validate_api_key(self, key: str) -> ApiKeyIdentity | None:
        for stored in self._keys.values():
            record = stored.record
            if not record.is_active or record.is_expired():
                continue
            if any(_matches(key, digest) for digest in stored.digests.candidates()):
                record.last_used_at = _now()
                return ApiKeyIdentity(
                    api_key_id=record.id,
                    name=record.name,
                    tier=record.tier,
                    scopes=list(record.scopes),
                    organization_id=record.organization_id,
                    user_id=record.user_id,
                    parent_key_id=record.parent_key_id,
                    binding_mode=record.binding_mode,
                    bound_jkt=record.bound_jkt,
                )
        return None

    async def get_api_key(self, key_id: str, organization_id: str | None = None) -> ApiKey | None:
        stored = self._stored(key_id, organization_id)
        return None if stored is None else stored.record.model_copy(deep=True)

    async def revoke_api_key(self, key_id: str, organization_id: str | None = None) -> bool:
        stored = self._stored(key_id, organization_id)
        if stored is None or not stored.record.is_active:
            return False
        stored.record.is_active = False
        stored.record.revoked_at = _now()
        stored.sealed = None
        return True

    async def rotate_api_key(
        self,
        key_id: str,
        organization_id: str | None = None,
        grace_period_seconds: int | None = None,
    ) -> tuple[ApiKey, str]:
        grace = _check_grace(grace_period_seconds)
        stored = self._stored(key_id, organization_id)
        if stored is None:
            raise ValueError(f"API key not found: {key_id}")
        if not stored.record.is_active:
            raise ValueError(f"Cannot rotate revoked API key: {key_id}")
        encrypted = stored.record.storage_mode is KeyStorageMode.ENCRYPTED
        if encrypted and self._cipher is None:
            raise ConfigurationError(
                f"Cannot rotate ENCRYPTED-mode key {key_id}: no encryption keys are configured. "
                "Set encryption_keys in CryptoConfig or encryption_key in NativeConfig."
            )
        plain = f"mk_{secrets.token_urlsafe(32)}"
        stored.digests.rotate(_digest(plain), grace)
        stored.record.key_preview = plain[:8]
        if encrypted and self._cipher:
            stored.sealed = self._cipher.encrypt(plain)
        return stored.record.model_copy(deep=True), plain

    async def retrieve_api_key_secret(
        self, key_id: str, organization_id: str | None = None
    ) -> str | None:
        stored = self._stored(key_id, organization_id)
        if stored is None or not stored.record.is_active or stored.sealed is None:
            return None
        return self._cipher.decrypt(stored.sealed) if self._cipher else None

    async def list_api_keys(
        self,
        organization_id: str | None = None,
        user_id: str | None = None,
        tier: ApiKeyTier | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        return [
            s.record.model_copy(deep=True)
            for s in self._keys.values()
            if (organization_id is None or s.record.organization_id == organization_id)
            and (user_id is None or s.record.user_id == user_id)
            and (tier is None or s.record.tier is tier)
            and (include_revoked or s.record.is_active)
        ]

    def validate_tier_constraints(
        self, tier: ApiKeyTier, organization_id: str | None, user_id: str | None
    ) -> Result[None]:
        rules = (
            (tier.requires_organization_id and organization_id is None, "requires_organization_id"),
            (
                tier.forbids_organization_id and organization_id is not None,
                "forbids_organization_id",
            ),
            (tier.requires_user_id and user_id is None, "requires_user_id"),
            (tier.forbids_user_id and user_id is not None, "forbids_user_id"),
        )
        for broken, constraint in rules:
            if broken:
                verb, owner = constraint.split("_", 1)
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"Tier '{tier.value}' {verb} {owner}",
                    {"tier": tier.value, "constraint": constraint},
                )
        return Result.ok(None)

    async def validate_scope_inheritance(
        self, parent_key_id: str, child_scopes: list[str], organization_id: str | None = None
    ) -> Result[None]:
        parent = self._keys.get(parent_key_id)
        if parent is None:
            return Result.err_from_code(
                ErrorCode.API_KEY_NOT_FOUND,
                f"Parent key not found: {parent_key_id}",
                {"parent_key_id": parent_key_id},
            )
        invalid = scopes_not_within(child_scopes, parent.record.scopes)
        if invalid:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Child scopes exceed parent: {', '.join(invalid)}",
                {"invalid_scopes": invalid, "parent_key_id": parent_key_id},
            )
        return Result.ok(None)

    async def get_api_keys_by_tier(
        self,
        tier: ApiKeyTier,
        organization_id: str | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        return await self.list_api_keys(organization_id, tier=tier, include_revoked=include_revoked)

    async def get_child_keys(
        self, parent_key_id: str, include_revoked: bool = False
    ) -> list[ApiKey]:
        return [
            s.record.model_copy(deep=True)
            for s in self._keys.values()
            if s.record.parent_key_id == parent_key_id and (include_revoked or s.record.is_active)
        ]


# Agents


def _agent_error(code: ErrorCode, message: str) -> Result[Any]:
    return Result.err_from_code(code, message)


class MemoryAgentProvider(_MemoryProvider):
    """Agents in a dictionary; delegation tokens are the library's signed tokens."""

    def __init__(self) -> None:
        super().__init__()
        self._agents: dict[str, AgentIdentity] = {}

    def _find(self, agent_id: str, organization_id: str | None) -> AgentIdentity | None:
        agent = self._agents.get(agent_id)
        if agent is None or (
            organization_id is not None and agent.operator_org_id != organization_id
        ):
            return None
        return agent

    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        for agent in self._agents.values():
            if (agent.name, agent.operator_org_id) == (
                registration.name,
                registration.operator_org_id,
            ):
                return _agent_error(
                    ErrorCode.AGENT_ALREADY_EXISTS,
                    f"Agent '{registration.name}' already exists in organization "
                    f"{registration.operator_org_id}",
                )
        now = _now()
        agent = AgentIdentity(
            id=f"agent_{uuid.uuid4().hex}",
            created_at=now,
            updated_at=now,
            **registration.model_dump(),
        )
        self._agents[agent.id] = agent
        return Result.ok(agent.model_copy(deep=True))

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        agent = self._find(agent_id, organization_id)
        return None if agent is None else agent.model_copy(deep=True)

    async def get_agents(self, agent_ids: Sequence[str]) -> dict[str, AgentIdentity]:
        return {
            agent_id: self._agents[agent_id].model_copy(deep=True)
            for agent_id in agent_ids
            if agent_id in self._agents
        }

    def _change_status(
        self, agent_id: str, organization_id: str | None, status: AgentStatus
    ) -> Result[None]:
        agent = self._find(agent_id, organization_id)
        if agent is None:
            return _agent_error(ErrorCode.AGENT_NOT_FOUND, f"Agent not found: {agent_id}")
        if agent.status is AgentStatus.REVOKED and status is not AgentStatus.REVOKED:
            return _agent_error(ErrorCode.AGENT_REVOKED, f"Agent {agent_id} is revoked")
        now = _now()
        changes: dict[str, Any] = {"status": status, "updated_at": now}
        if status is AgentStatus.REVOKED and agent.revoked_at is None:
            changes["revoked_at"] = now
        self._agents[agent_id] = agent.model_copy(update=changes)
        return Result.ok(None)

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        return self._change_status(agent_id, organization_id, AgentStatus.REVOKED)

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return self._change_status(agent_id, organization_id, AgentStatus.SUSPENDED)

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return self._change_status(agent_id, organization_id, AgentStatus.ACTIVE)

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        return [
            a.model_copy(deep=True)
            for a in self._agents.values()
            if (organization_id is None or a.operator_org_id == organization_id)
            and (owner_user_id is None or a.owner_user_id == owner_user_id)
            and (agent_type is None or a.agent_type is agent_type)
            and (include_revoked or a.status is not AgentStatus.REVOKED)
        ]

    async def create_delegation_token(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        secret_key: str,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        decoded = decode_principal_token(principal_token, secret_key, principal_scope)
        if decoded.is_err:
            return Result.err(decoded.error)
        parent = decoded.value
        if agent is not None and agent.id != agent_id:
            return _agent_error(
                ErrorCode.CONFIGURATION_ERROR,
                f"Supplied agent id '{agent.id}' does not match agent_id '{agent_id}'.",
            )
        if agent is None:
            agent = self._agents.get(agent_id)
        if agent is None:
            return _agent_error(ErrorCode.AGENT_NOT_FOUND, f"Agent not found: {agent_id}")
        if agent.status is AgentStatus.REVOKED:
            return _agent_error(ErrorCode.AGENT_REVOKED, f"Agent {agent_id} is revoked")
        if agent.status is AgentStatus.SUSPENDED:
            return _agent_error(ErrorCode.AGENT_SUSPENDED, f"Agent {agent_id} is suspended")
        attenuated = validate_scope_attenuation(
            parent["scope"], scope, resource_constraint_validator
        )
        if attenuated.is_err:
            return Result.err(attenuated.error)
        beyond_ceiling = scopes_not_within(scope.scopes, agent.allowed_scopes)
        if beyond_ceiling:
            return _agent_error(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Scope '{beyond_ceiling[0]}' exceeds agent's allowed_scopes ceiling.",
            )
        chain = parent["chain"]
        depth = chain.depth + 1
        if depth > agent.max_delegation_depth:
            return _agent_error(
                ErrorCode.DELEGATION_DEPTH_EXCEEDED,
                f"Delegation depth {depth} exceeds agent max {agent.max_delegation_depth}.",
            )
        parent_task = parent["task_id"]
        if parent_task is not None and parent_task != task.id:
            return _agent_error(
                ErrorCode.TASK_BINDING_VIOLATION,
                f"Token bound to task '{parent_task}', cannot delegate for task '{task.id}'.",
            )
        now = _now()
        expires_at = now + timedelta(seconds=scope.expires_in_seconds)
        if parent["expires_at"] is not None:
            expires_at = min(expires_at, parent["expires_at"])
        link = DelegationLink(
            principal_id=agent_id, principal_type=PrincipalType.AGENT, delegated_at=now, scope=scope
        )
        chain = chain.model_copy(update={"links": [*chain.links, link], "task_id": task.id})
        token = encode_delegation_jwt(
            chain,
            scope,
            task.id,
            task.purpose,
            task.data_sensitivity,
            agent_id,
            secret_key,
            expires_at,
        )
        return Result.ok(
            DelegationToken(
                token=token,
                chain=chain,
                scope=scope,
                task=task,
                issued_at=now,
                expires_at=expires_at,
                agent_id=agent_id,
            )
        )

    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        decoded = decode_delegation_jwt(token, secret_key)
        if decoded.is_err:
            return Result.err(decoded.error)
        claims = decoded.value
        try:
            return Result.ok(
                DelegationToken(
                    token=token,
                    chain=parse_chain_from_claims(claims),
                    scope=parse_scope_from_claims(claims),
                    task=TaskContext(
                        id=claims["task_id"],
                        purpose=claims["task_purpose"],
                        data_sensitivity=claims["data_sensitivity"],
                    ),
                    issued_at=datetime.fromtimestamp(claims["iat"], timezone.utc),
                    expires_at=datetime.fromtimestamp(claims["exp"], timezone.utc),
                    agent_id=claims["sub"],
                )
            )
        except InvalidTokenError as exc:
            return _agent_error(ErrorCode.DELEGATION_TOKEN_INVALID, exc.message)
        except (KeyError, TypeError, ValueError) as exc:
            # A signed token with claims this library never writes.
            return _agent_error(
                ErrorCode.DELEGATION_TOKEN_INVALID, f"Invalid delegation token: {exc}"
            )


_PUBLISHED_AGENT_OPERATIONS = (
    "register_agent",
    "get_agent",
    "revoke_agent",
    "suspend_agent",
    "reactivate_agent",
    "list_agents",
    "create_delegation_token",
    "validate_delegation_token",
    "health_check",
)


class PublishedAgentProvider:
    """An agent provider written to the agent contract as first published: the operations of
    ``MemoryAgentProvider`` (kept in ``agents``) but ``get_agents``. Put before another
    provider's class among the bases, it adds them to that provider."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.agents = MemoryAgentProvider()


def _forwarded(name: str) -> Any:
    async def operation(self: PublishedAgentProvider, *args: Any, **kwargs: Any) -> Any:
        return await getattr(self.agents, name)(*args, **kwargs)

    operation.__name__ = name
    return operation


for _name in _PUBLISHED_AGENT_OPERATIONS:
    setattr(PublishedAgentProvider, _name, _forwarded(_name))


class FullstackWithPublishedAgents(PublishedAgentProvider, MemoryFullstackProvider):
    """A full-stack provider that is also an agent provider of the contract as published;
    its ``config.secret_key`` signs delegation tokens, as a gateway finds it."""

    def __init__(self) -> None:
        super().__init__()
        self.config = SimpleNamespace(secret_key=self.secret_key)


# DPoP


def _invalid_proof(message: str) -> Result[Any]:
    return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, message)


class MemoryDPoPProvider:
    """Proofs are opaque strings made by ``issue_proof``; binding is read from the access
    token's ``cnf.jkt`` claim without checking its signature. It has no ``health_check``."""

    def __init__(self, config: DPoPConfig | None = None, require_nonce: bool = False) -> None:
        self.config = config or DPoPConfig()
        self.require_nonce = require_nonce
        self._proofs: dict[str, DPoPProofClaims] = {}
        self._seen: set[str] = set()
        self._nonces: dict[str, datetime] = {}

    def issue_proof(
        self,
        http_method: str,
        http_uri: str,
        jwk_thumbprint: str,
        access_token: str | None = None,
        nonce: str | None = None,
    ) -> str:
        """A proof for one request, signed (as it were) by the key of ``jwk_thumbprint``."""
        claims = DPoPProofClaims(
            jti=_new_id(),
            htm=http_method,
            htu=http_uri,
            iat=int(_now().timestamp()),
            ath=None if access_token is None else access_token_hash(access_token),
            nonce=nonce,
            jwk_thumbprint=jwk_thumbprint,
        )
        proof = f"memory-proof.{claims.jti}"
        self._proofs[proof] = claims
        return proof

    async def validate_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        claims = self._proofs.get(dpop_proof)
        if claims is None:
            return _invalid_proof("Unknown DPoP proof")
        if claims.jti in self._seen:
            return _invalid_proof("DPoP proof replay detected")
        if claims.htm != http_method or claims.htu != http_uri:
            return _invalid_proof("DPoP proof does not match the request method or URI")
        if access_token is not None and not hmac.compare_digest(
            (claims.ath or "").encode(), access_token_hash(access_token).encode()
        ):
            return _invalid_proof("DPoP proof ath does not match the access token")
        if self.require_nonce and not (claims.nonce and await self.validate_nonce(claims.nonce)):
            return Result.err_from_code(
                ErrorCode.DPOP_NONCE_REQUIRED, "A valid server nonce is required in the proof"
            )
        self._seen.add(claims.jti)
        return Result.ok(claims)

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        try:
            claims = jwt.decode(access_token, options={"verify_signature": False})
        except jwt.InvalidTokenError:
            return _invalid_proof("The access token cannot be read")
        confirmation = claims.get("cnf")
        bound = confirmation.get("jkt") if isinstance(confirmation, dict) else None
        if not isinstance(bound, str) or not hmac.compare_digest(
            bound.encode(), jwk_thumbprint.encode()
        ):
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "The access token is not bound to the proof's key"
            )
        return Result.ok(True)

    async def generate_nonce(self) -> str:
        nonce = secrets.token_urlsafe(16)
        self._nonces[nonce] = _now() + timedelta(seconds=self.config.nonce_lifetime)
        return nonce

    async def validate_nonce(self, nonce: str) -> bool:
        expires_at = self._nonces.pop(nonce, None)
        return expires_at is not None and _now() < expires_at


# SSO partners


@dataclass
class _StoredPartner:
    partner: SSOPartner
    secrets: _Rotating


def _sign(secret: str, message: str) -> str:
    return hmac.new(secret.encode(), message.encode(), hashlib.sha256).hexdigest()


def _partner_problem(changes: dict[str, Any]) -> str | None:
    if "partner_name" in changes and not changes["partner_name"].strip():
        return "partner_name must not be empty"
    for origin in changes.get("allowed_origins") or []:
        parts = urlsplit(origin)
        if parts.scheme not in ("http", "https") or not parts.netloc:
            return f"Invalid origin (expected an http or https URL): {origin}"
    for block in changes.get("allowed_source_ips") or []:
        try:
            ip_network(block, strict=False)
        except ValueError:
            return f"Invalid IP address or CIDR block: {block}"
    return None


class MemoryPartnerRegistry(_MemoryProvider):
    """SSO partners; given an organisation provider, registration checks the organisation."""

    def __init__(self, organizations: OrganizationProvider | None = None) -> None:
        super().__init__()
        self._organizations = organizations
        self._partners: dict[str, _StoredPartner] = {}
        self._cipher = _Cipher()

    def _not_found(self, partner_id: str) -> Result[Any]:
        return Result.err_from_code(ErrorCode.PARTNER_NOT_FOUND, f"Partner not found: {partner_id}")

    def _name_taken(self, org_id: str | None, name: str, partner_id: str | None = None) -> bool:
        return any(
            s.partner.org_id == org_id
            and s.partner.partner_name == name
            and s.partner.id != partner_id
            for s in self._partners.values()
        )

    def _result(self, stored: _StoredPartner, secret: str) -> PartnerRegistrationResult:
        partner = stored.partner.model_copy(deep=True)
        return PartnerRegistrationResult(
            partner=partner, consumer_key=partner.consumer_key, consumer_secret=secret
        )

    async def register_partner(
        self, partner: SSOPartnerCreate
    ) -> Result[PartnerRegistrationResult]:
        if (
            self._organizations is not None
            and partner.org_id is not None
            and await self._organizations.get_organization(partner.org_id) is None
        ):
            return Result.err_from_code(
                ErrorCode.ORGANIZATION_NOT_FOUND, f"Organization {partner.org_id} not found"
            )
        problem = _partner_problem(partner.model_dump())
        if problem:
            return Result.err_from_code(ErrorCode.VALIDATION_ERROR, problem)
        if self._name_taken(partner.org_id, partner.partner_name):
            return Result.err_from_code(
                ErrorCode.PARTNER_ALREADY_EXISTS,
                f"Partner '{partner.partner_name}' already exists in this organization",
            )
        now = _now()
        secret = secrets.token_urlsafe(32)
        record = SSOPartner(
            id=_new_id(),
            consumer_key=f"ck_{secrets.token_hex(16)}",
            created_at=now,
            updated_at=now,
            **{**partner.model_dump(), "metadata": partner.metadata or {}},
        )
        stored = _StoredPartner(record, _Rotating(self._cipher.encrypt(secret)))
        self._partners[record.id] = stored
        return Result.ok(self._result(stored, secret))

    def _by_key(self, consumer_key: str) -> _StoredPartner | None:
        for stored in self._partners.values():
            if hmac.compare_digest(stored.partner.consumer_key.encode(), consumer_key.encode()):
                return stored
        return None

    async def get_partner_by_consumer_key(self, consumer_key: str) -> Result[SSOPartner]:
        stored = self._by_key(consumer_key)
        if stored is None:
            return self._not_found(consumer_key)
        return Result.ok(stored.partner.model_copy(deep=True))

    async def validate_partner_signature(
        self,
        consumer_key: str,
        signature: str,
        payload: str,
        timestamp: str,
        tolerance_seconds: int = 300,
        email: str | None = None,
        request_origin: str | None = None,
        source_ip: str | None = None,
    ) -> Result[SSOPartner]:
        stored = self._by_key(consumer_key)
        if stored is None:
            return self._not_found(consumer_key)
        partner = stored.partner
        if not partner.is_active:
            return Result.err_from_code(ErrorCode.PARTNER_INACTIVE, "Partner is inactive")
        try:
            signed_at = datetime.fromisoformat(timestamp)
        except ValueError:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR, "Invalid timestamp: expected ISO 8601"
            )
        if signed_at.utcoffset() is None:
            signed_at = signed_at.replace(tzinfo=timezone.utc)
        if abs((_now() - signed_at).total_seconds()) > tolerance_seconds:
            return Result.err_from_code(ErrorCode.SIGNATURE_EXPIRED, "Signature timestamp expired")
        message = f"{timestamp}|{consumer_key}|{payload}"
        expected = [
            _sign(self._cipher.decrypt(sealed) or "", message)
            for sealed in stored.secrets.candidates()
        ]
        if not any(hmac.compare_digest(e.encode(), signature.encode()) for e in expected):
            return Result.err_from_code(ErrorCode.INVALID_PARTNER_SIGNATURE, "Invalid signature")
        if email is not None and partner.allowed_email_domains is not None:
            domain = email.rpartition("@")[2].lower()
            if domain not in {d.lower() for d in partner.allowed_email_domains}:
                return Result.err_from_code(
                    ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED, "E-mail domain not allowed"
                )
        if request_origin is not None and partner.allowed_origins is not None:
            if request_origin not in partner.allowed_origins:
                return Result.err_from_code(ErrorCode.ORIGIN_NOT_ALLOWED, "Origin not allowed")
        if source_ip is not None and partner.allowed_source_ips is not None:
            try:
                address = ip_address(source_ip)
            except ValueError:
                return Result.err_from_code(ErrorCode.VALIDATION_ERROR, "Invalid source IP")
            networks = [ip_network(block, strict=False) for block in partner.allowed_source_ips]
            if not any(address in network for network in networks):
                return Result.err_from_code(
                    ErrorCode.SOURCE_IP_NOT_ALLOWED, "Source IP not allowed"
                )
        return Result.ok(partner.model_copy(deep=True))

    async def update_partner(
        self, partner_id: str, updates: SSOPartnerUpdate
    ) -> Result[SSOPartner]:
        stored = self._partners.get(partner_id)
        if stored is None:
            return self._not_found(partner_id)
        changes = {
            name: None if value is CLEAR_PARTNER_FIELD else value
            for name, value in updates
            if value is not None
        }
        problem = _partner_problem(changes)
        if problem:
            return Result.err_from_code(ErrorCode.VALIDATION_ERROR, problem)
        name = changes.get("partner_name")
        if name is not None and self._name_taken(stored.partner.org_id, name, partner_id):
            return Result.err_from_code(
                ErrorCode.PARTNER_ALREADY_EXISTS,
                f"Partner '{name}' already exists in this organization",
            )
        stored.partner = stored.partner.model_copy(update={**changes, "updated_at": _now()})
        return Result.ok(stored.partner.model_copy(deep=True))

    async def rotate_consumer_secret(
        self, partner_id: str, grace_period_seconds: int | None = None
    ) -> Result[PartnerRegistrationResult]:
        grace = _check_grace(grace_period_seconds)
        stored = self._partners.get(partner_id)
        if stored is None:
            return self._not_found(partner_id)
        secret = secrets.token_urlsafe(32)
        stored.secrets.rotate(self._cipher.encrypt(secret), grace)
        return Result.ok(self._result(stored, secret))

    def _set_active(self, partner_id: str, active: bool) -> Result[bool]:
        stored = self._partners.get(partner_id)
        if stored is None or stored.partner.is_active is active:
            return self._not_found(partner_id)
        stored.partner = stored.partner.model_copy(
            update={"is_active": active, "updated_at": _now()}
        )
        return Result.ok(True)

    async def deactivate_partner(self, partner_id: str) -> Result[bool]:
        return self._set_active(partner_id, False)

    async def reactivate_partner(self, partner_id: str) -> Result[bool]:
        return self._set_active(partner_id, True)

    async def list_partners(
        self, organization_id: str | None = None, is_active: bool | None = None
    ) -> Result[list[SSOPartner]]:
        return Result.ok(
            [
                s.partner.model_copy(deep=True)
                for s in self._partners.values()
                if (organization_id is None or s.partner.org_id == organization_id)
                and (is_active is None or s.partner.is_active is is_active)
            ]
        )


# Third-party integrations


@dataclass
class _StoredIntegration:
    record: ThirdPartyIntegration
    sealed: bytes


class MemoryThirdPartyProvider(_MemoryProvider):
    """Connector credentials, encrypted, with one selected account per user and connector."""

    def __init__(self) -> None:
        super().__init__()
        self._integrations: dict[str, _StoredIntegration] = {}
        self._cipher = _Cipher()

    def _siblings(
        self, user_id: str, connector: str, organization_id: str
    ) -> list[_StoredIntegration]:
        return [
            s
            for s in self._integrations.values()
            if (s.record.user_id, s.record.connector, s.record.organization_id)
            == (user_id, connector, organization_id)
        ]

    def _by_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> _StoredIntegration:
        for stored in self._siblings(user_id, connector, organization_id):
            if stored.record.user_identifier == user_identifier:
                return stored
        raise IntegrationNotFoundError(
            f"Integration not found for connector '{connector}' with user_identifier "
            f"'{user_identifier}'",
            connector=connector,
            user_identifier=user_identifier,
        )

    def _by_id(self, integration_id: str, organization_id: str) -> _StoredIntegration:
        stored = self._integrations.get(integration_id)
        if stored is None or stored.record.organization_id != organization_id:
            raise IntegrationNotFoundError(
                f"Integration {integration_id} not found", integration_id=integration_id
            )
        return stored

    async def store_integration(
        self,
        user_id: str,
        connector: str,
        auth_string: str,
        organization_id: str,
        user_identifier: str,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> ThirdPartyIntegration:
        siblings = self._siblings(user_id, connector, organization_id)
        if any(s.record.user_identifier == user_identifier for s in siblings):
            raise IntegrationAlreadyExistsError(
                f"Integration already exists for connector '{connector}' with user_identifier "
                f"'{user_identifier}'",
                connector=connector,
                user_identifier=user_identifier,
            )
        now = _now()
        record = ThirdPartyIntegration(
            id=_new_id(),
            user_id=user_id,
            connector=connector,
            user_identifier=user_identifier,
            auth_string_preview=_preview(auth_string),
            scopes=list(scopes or []),
            is_selected=not siblings,
            organization_id=organization_id,
            created_at=now,
            updated_at=now,
            metadata=dict(metadata or {}),
        )
        self._integrations[record.id] = _StoredIntegration(
            record, self._cipher.encrypt(auth_string)
        )
        return record.model_copy(deep=True)

    async def get_integrations(
        self, user_id: str, organization_id: str, connector: str | None = None
    ) -> list[ThirdPartyIntegration]:
        return [
            s.record.model_copy(deep=True)
            for s in self._integrations.values()
            if s.record.user_id == user_id
            and s.record.organization_id == organization_id
            and (connector is None or s.record.connector == connector)
        ]

    async def get_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        return await self.get_selected_integration(user_id, connector, organization_id)

    async def get_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        try:
            stored = self._by_identifier(user_id, connector, user_identifier, organization_id)
        except IntegrationNotFoundError:
            return None
        return stored.record.model_copy(deep=True)

    async def get_selected_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        for stored in self._siblings(user_id, connector, organization_id):
            if stored.record.is_selected:
                return stored.record.model_copy(deep=True)
        return None

    async def set_selected_integration(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        chosen = self._by_identifier(user_id, connector, user_identifier, organization_id)
        now = _now()
        for stored in self._siblings(user_id, connector, organization_id):
            selected = stored is chosen
            if stored.record.is_selected is not selected:
                stored.record.is_selected = selected
                stored.record.updated_at = now
        return True

    async def has_integration(self, user_id: str, connector: str, organization_id: str) -> bool:
        return bool(self._siblings(user_id, connector, organization_id))

    async def get_integrations_by_connector(
        self, connector: str, organization_id: str | None = None
    ) -> list[ThirdPartyIntegration]:
        return [
            s.record.model_copy(deep=True)
            for s in self._integrations.values()
            if s.record.connector == connector
            and (organization_id is None or s.record.organization_id == organization_id)
        ]

    async def update_integration(
        self,
        integration_id: str,
        organization_id: str,
        auth_string: str | None = None,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
        is_active: bool | None = None,
    ) -> ThirdPartyIntegration:
        stored = self._by_id(integration_id, organization_id)
        record = stored.record
        if auth_string is not None:
            stored.sealed = self._cipher.encrypt(auth_string)
            record.auth_string_preview = _preview(auth_string)
        if scopes is not None:
            record.scopes = list(scopes)
        if metadata is not None:
            record.metadata = {**record.metadata, **metadata}
        if is_active is not None:
            record.is_active = is_active
        record.updated_at = _now()
        return record.model_copy(deep=True)

    async def delete_integration(self, integration_id: str, organization_id: str) -> bool:
        record = self._by_id(integration_id, organization_id).record
        del self._integrations[integration_id]
        remaining = self._siblings(record.user_id, record.connector, organization_id)
        if record.is_selected and remaining:
            # Insertion order is creation order, so the last sibling is the newest.
            remaining[-1].record.is_selected = True
            remaining[-1].record.updated_at = _now()
        return True

    async def delete_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        stored = self._by_identifier(user_id, connector, user_identifier, organization_id)
        return await self.delete_integration(stored.record.id, organization_id)

    async def get_decrypted_auth_string(
        self, integration_id: str, organization_id: str
    ) -> str | None:
        try:
            stored = self._by_id(integration_id, organization_id)
        except IntegrationNotFoundError:
            return None
        return self._cipher.decrypt(stored.sealed)


# Audit


@dataclass
class RecordingAuditHandler(AuditHandler):
    """Keeps every event it is handed, in order; ``fail`` makes ``handle`` raise."""

    events: list[AuditEvent] = field(default_factory=list)
    close_calls: int = 0
    fail: bool = False

    def handle(self, event: AuditEvent) -> None:
        if self.fail:
            raise RuntimeError("recording audit handler set to fail")
        self.events.append(event)

    def close(self) -> None:
        self.close_calls += 1

    def of_type(self, event_type: str) -> list[AuditEvent]:
        return [event for event in self.events if event.event_type == event_type]


async def vouched_login(user_store: Any, email: str, organization_id: str) -> Result[Any]:
    """``validate_session_hybrid`` of a gateway over ``user_store`` for an outside identity whose
    provider vouches for ``email``: the local user that address reaches, or the refusal."""
    from kavex.core.gateway import IAMGateway

    auth = MemoryAuthProvider()
    identity = auth.add_account(email=email, attributes={"email_verified": True})
    gateway = IAMGateway(
        auth_provider=auth, user_store=user_store, session_provider=MemorySessionProvider()
    )
    token = auth.issue_token(identity.external_id)
    return await gateway.validate_session_hybrid(token, organization_id)
