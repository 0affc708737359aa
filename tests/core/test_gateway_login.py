"""Login: credentials, user resolution (link, proven e-mail, just in time), MFA, events."""

from __future__ import annotations

import logging
from dataclasses import dataclass, field
from typing import Any

import pytest

from kavex.core.audit_context import clear_audit_context, set_audit_context
from kavex.core.exceptions import (
    IdentityAlreadyLinkedError,
    ProviderUnavailableError,
    UserNotFoundError,
)
from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types.audit import AuditEventType
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from kavex.core.types.mfa import MFAMethod
from kavex.core.types.result import ErrorCode
from kavex.core.types.user import User
from tests.support.call_log import CallLog
from tests.support.memory_providers import (
    MemoryAuthProvider,
    MemorySessionProvider,
    MemoryUserStore,
    RecordingAuditHandler,
)

ORG = "org-1"
PASSWORD = "correct horse battery"
# The gateway signs the MFA challenges it hands out.
KEY = "a-test-signing-key-of-32-characters-at-least"


@dataclass
class Login:
    """A gateway over in-memory providers, each wrapped to record its calls."""

    auth: MemoryAuthProvider
    store: CallLog
    sessions: CallLog | None
    audit: RecordingAuditHandler
    gateway: IAMGateway
    auth_log: CallLog = field(init=False)

    def __post_init__(self) -> None:
        self.auth_log = self.gateway.auth_provider  # type: ignore[assignment]

    async def log_in(self, email: str, **context: Any) -> Any:
        credentials = PasswordCredentials(email=email, password=PASSWORD)
        return await self.gateway.authenticate(credentials, ORG, **context)


def build(
    jit: bool = False, sessions: bool = True, auth: Any = None, key: str | None = KEY
) -> Login:
    auth = auth or MemoryAuthProvider()
    store = CallLog(MemoryUserStore())
    session_log = CallLog(MemorySessionProvider()) if sessions else None
    audit = RecordingAuditHandler()
    gateway = IAMGateway(
        auth_provider=CallLog(auth),
        user_store=store,
        session_provider=session_log,
        enable_jit_provisioning=jit,
        audit_config=AuditConfig(handlers=[audit]),
        secret_key=key,
    )
    return Login(auth, store, session_log, audit, gateway)


@pytest.fixture(autouse=True)
def _no_audit_context() -> Any:
    clear_audit_context()
    yield
    clear_audit_context()


async def local_user(login: Login, email: str = "ada@example.com") -> User:
    user: User = await login.store.target.create_user(
        UserCreateInput(email=email, is_verified=True), ORG
    )
    return user


async def test_without_an_authentication_provider_nothing_is_called() -> None:
    store = CallLog(MemoryUserStore())
    audit = RecordingAuditHandler()
    gateway = IAMGateway(user_store=store, audit_config=AuditConfig(handlers=[audit]))
    login = await gateway.authenticate(PasswordCredentials(username="ada", password="x"), ORG)
    mfa = await gateway.authenticate_with_mfa("challenge", "123456", ORG)
    assert (login.error.code, login.error.message) == (
        ErrorCode.NO_AUTH_PROVIDER,
        "No authentication provider configured: logging in needs IAMGateway(auth_provider=...).",
    )
    assert (mfa.error.code, mfa.error.message) == (
        ErrorCode.NO_AUTH_PROVIDER,
        "No authentication provider configured: finishing an MFA login needs "
        "IAMGateway(auth_provider=...).",
    )
    assert store.calls == [] and audit.events == []


async def test_a_verified_e_mail_links_the_identity_and_the_next_login_uses_the_link() -> None:
    login = build()
    user = await local_user(login)
    login.auth.add_account(PASSWORD, email=user.email, attributes={"email_verified": True})
    set_audit_context(ip_address="192.0.2.1", user_agent="from-context")

    first = await login.log_in("ada@example.com", ip_address="198.51.100.1", user_agent="ua")

    assert first.is_ok and first.user.id == user.id
    link = login.store.only("link_external_identity")
    assert link.args[0] == user.id and link.kwargs == {"organization_id": ORG}
    assert login.sessions is not None
    assert login.sessions.only("create_session").kwargs == {"organization_id": ORG}

    success = login.audit.of_type(AuditEventType.LOGIN_SUCCESS)
    assert len(success) == 1 and len(login.audit.events) == 1
    assert success[0].message == f"User {user.id} logged in successfully via memory"
    assert success[0].details == {"organization_id": ORG}
    assert success[0].organization_id is None
    assert (success[0].provider_id, success[0].ip_address, success[0].user_agent) == (
        "memory-idp",
        "198.51.100.1",
        "ua",
    )

    login.store.calls.clear()
    again = await login.log_in("ada@example.com")
    assert again.user.id == user.id
    # Found by the link, the store of the application's own telling whether her organisation
    # and she stand.
    assert login.store.names() == [
        "get_organization",
        "get_user_by_external_identity",
        "get_user_by_id",
    ]


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("attributes", [{}, {"email_verified": "true"}, {"email_verified": 1}])
async def test_an_unproven_e_mail_never_hands_over_the_local_account(
    jit: bool, attributes: dict[str, Any], caplog: pytest.LogCaptureFixture
) -> None:
    login = build(jit=jit)
    await local_user(login)
    login.auth.add_account(PASSWORD, email="ada@example.com", attributes=attributes)

    with caplog.at_level(logging.WARNING, logger="kavex.core.gateway"):
        result = await login.log_in("ada@example.com")

    assert (result.error.code, result.error.message) == (
        ErrorCode.USER_NOT_FOUND,
        "User could not be found or created",
    )
    assert "link_external_identity" not in login.store.names()
    assert "create_user" not in login.store.names()
    assert "Not linking an external identity by an unverified e-mail address" in caplog.messages


@pytest.mark.parametrize(
    ("external_id_is_user", "linked"), [(True, True), (False, False)], ids=["own", "other"]
)
async def test_the_native_stores_own_login_links_on_first_use(
    external_id_is_user: bool, linked: bool
) -> None:
    login = build()
    user = await local_user(login)
    native = ExternalIdentity(
        provider_type="postgresql",
        provider_id="native",
        external_id=user.id if external_id_is_user else "someone-else",
        email=user.email,
    )
    resolved = await login.gateway._resolve_user(native, ORG)
    assert (resolved is not None) is linked
    assert ("link_external_identity" in login.store.names()) is linked


async def test_an_identity_without_e_mail_is_not_looked_up_by_e_mail() -> None:
    login = build()
    identity = login.auth.add_account(PASSWORD, username="ada", email="")
    result = await login.gateway.authenticate(
        PasswordCredentials(username=identity.username, password=PASSWORD), ORG
    )
    assert result.error.code is ErrorCode.USER_NOT_FOUND
    assert "get_user_by_email" not in login.store.names()


class _LinkLaterStore(MemoryUserStore):
    """A store that does not write a new user's identity link with the user."""

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        plain = user_data.model_copy(update={"external_identity": None})
        return await super().create_user(plain, organization_id)


@pytest.mark.parametrize(
    ("attributes", "verified"), [({"email_verified": True}, True), ({}, False)]
)
@pytest.mark.parametrize("links_with_user", [True, False])
async def test_jit_provisioning_creates_and_links_a_plain_user(
    attributes: dict[str, Any],
    verified: bool,
    links_with_user: bool,
    caplog: pytest.LogCaptureFixture,
) -> None:
    login = build(jit=True)
    if not links_with_user:
        login.store = login.gateway._user_store = CallLog(_LinkLaterStore())  # type: ignore[assignment]
    identity = login.auth.add_account(
        PASSWORD, email="new@example.com", display_name="New", attributes=attributes
    )
    with caplog.at_level(logging.INFO, logger="kavex.core.gateway"):
        result = await login.log_in("new@example.com")

    assert result.is_ok
    created = login.store.only("create_user")
    assert created.kwargs == {"organization_id": ORG}
    data: UserCreateInput = created.args[0]
    assert (data.email, data.display_name, data.is_verified) == ("new@example.com", "New", verified)
    assert (data.is_active, data.roles, data.metadata, data.organization_id) == (True, [], {}, None)
    # A store that can writes the link with the user.
    assert data.external_identity is not None
    assert data.external_identity.external_id == identity.external_id
    links = [call.args[0] for call in login.store.of("link_external_identity")]
    assert links == ([] if links_with_user else [result.user.id])
    linked = await login.gateway.user_store.get_user_by_external_identity(identity, ORG)  # type: ignore[union-attr]
    assert linked is not None and linked.id == result.user.id
    provisioned = next(r for r in caplog.records if r.getMessage() == "JIT provisioned new user")
    assert (provisioned.user_id, provisioned.organization_id) == (result.user.id, ORG)  # type: ignore[attr-defined]


async def test_an_invalid_identity_e_mail_fails_provisioning_before_any_store_write(
    caplog: pytest.LogCaptureFixture,
) -> None:
    login = build(jit=True)
    login.auth.add_account(PASSWORD, username="odd", email="not-an-address")
    with caplog.at_level(logging.ERROR, logger="kavex.core.gateway"):
        result = await login.gateway.authenticate(
            PasswordCredentials(username="odd", password=PASSWORD), ORG
        )
    assert result.error.code is ErrorCode.USER_NOT_FOUND
    assert "create_user" not in login.store.names()
    assert caplog.messages == ["Unexpected error during JIT provisioning"]


class LinkFailsOnce(MemoryUserStore):
    def __init__(self) -> None:
        super().__init__()
        self.refuse_next_link = True

    async def link_external_identity(self, *args: Any, **kwargs: Any) -> bool:
        if self.refuse_next_link:
            self.refuse_next_link = False
            raise IdentityAlreadyLinkedError()
        return await super().link_external_identity(*args, **kwargs)


async def test_a_provisioned_user_whose_link_failed_stays_and_is_found_later() -> None:
    store = LinkFailsOnce()
    auth = MemoryAuthProvider()
    gateway = IAMGateway(
        auth_provider=auth,
        user_store=store,
        session_provider=MemorySessionProvider(),
        enable_jit_provisioning=True,
    )
    auth.add_account(PASSWORD, email="new@example.com", attributes={"email_verified": True})
    credentials = PasswordCredentials(email="new@example.com", password=PASSWORD)

    first = await gateway.authenticate(credentials, ORG)
    assert first.error.code is ErrorCode.USER_NOT_FOUND
    kept = await store.get_user_by_email("new@example.com", ORG)
    assert kept is not None

    second = await gateway.authenticate(credentials, ORG)
    assert second.is_ok and second.user.id == kept.id


class RemovedBeforeTheLink(MemoryUserStore):
    """The user found by address is removed before its identity is linked."""

    async def link_external_identity(self, *args: Any, **kwargs: Any) -> bool:
        raise UserNotFoundError()


async def test_a_user_removed_before_the_link_is_a_refused_login_not_an_exception() -> None:
    store = RemovedBeforeTheLink()
    auth = MemoryAuthProvider()
    gateway = IAMGateway(
        auth_provider=auth, user_store=store, session_provider=MemorySessionProvider()
    )
    await store.create_user(UserCreateInput(email="ada@example.com", is_verified=True), ORG)
    auth.add_account(PASSWORD, email="ada@example.com", attributes={"email_verified": True})

    result = await gateway.authenticate(
        PasswordCredentials(email="ada@example.com", password=PASSWORD), ORG
    )

    assert result.error.code is ErrorCode.USER_NOT_FOUND


@pytest.mark.parametrize(
    ("healthy", "password", "code", "event_code", "event_details"),
    [
        (True, "wrong password", ErrorCode.AUTHENTICATION_FAILED, "authentication_failed", {}),
        # An outage is no wrong password: the caller and the audit trail can tell them apart,
        # and a provider that names no back end is named by its slot.
        (
            False,
            PASSWORD,
            ErrorCode.PROVIDER_UNAVAILABLE,
            "provider_unavailable",
            {"provider": "auth_provider"},
        ),
    ],
    ids=["rejected", "unavailable"],
)
async def test_a_failed_login_gives_one_login_error_event(
    healthy: bool, password: str, code: ErrorCode, event_code: str, event_details: dict[str, str]
) -> None:
    login = build()
    login.auth.add_account(PASSWORD, email="ada@example.com")
    login.auth.healthy = healthy
    result = await login.gateway.authenticate(
        PasswordCredentials(email="ada@example.com", password=password), ORG
    )
    assert result.error.code is code
    assert result.error.cause is not None
    assert result.error.message == str(result.error.cause)
    [event] = login.audit.events
    assert (event.event_type, event.severity, event.error_code) == (
        AuditEventType.LOGIN_ERROR,
        "warning",
        event_code,
    )
    assert (event.user_id, event.organization_id, event.details) == (
        None,
        None,
        {"organization_id": ORG, **event_details},
    )
    assert login.store.calls == []


class BareAuth:
    """An authentication provider without ``provider_type`` and ``provider_id``; it answers
    with ``answer`` and demands no MFA."""

    def __init__(self, answer: ExternalIdentity | None) -> None:
        self.answer = answer

    async def authenticate(self, credentials: Any, organization_id: str) -> Any:
        return self.answer

    async def is_mfa_required(self, user_id: str, organization_id: str) -> bool:
        return False


async def test_a_provider_that_answers_none_is_an_internal_error() -> None:
    login = build(auth=BareAuth(None))
    result = await login.log_in("ada@example.com")
    assert result.error.code is ErrorCode.INTERNAL_ERROR
    [event] = login.audit.events
    assert (event.error_code, event.provider_type, event.provider_id) == (
        "internal_error",
        "unknown",
        None,
    )


async def test_a_provider_without_type_and_id_still_logs_the_identitys_own_type(
    caplog: pytest.LogCaptureFixture,
) -> None:
    identity = ExternalIdentity(
        provider_type="outside", provider_id="x", external_id="secret-id", email="ada@example.com"
    )
    login = build(auth=BareAuth(identity))
    user = await local_user(login)
    await login.store.target.link_external_identity(user.id, identity, ORG)

    with caplog.at_level(logging.INFO, logger="kavex.core.gateway"):
        result = await login.log_in("ada@example.com")

    assert result.is_ok
    [event] = login.audit.events
    assert (event.provider_type, event.provider_id) == ("unknown", None)
    record = next(r for r in caplog.records if r.getMessage() == "Authentication successful")
    assert record.provider_type == "outside"  # type: ignore[attr-defined]
    assert record.external_id == "[REDACTED]"  # type: ignore[attr-defined]
    assert "secret-id" not in caplog.text


async def test_a_deactivated_user_gets_no_session_whoever_checked_her_password() -> None:
    login = build()
    user = await local_user(login)
    login.auth.add_account(PASSWORD, email=user.email, attributes={"email_verified": True})
    await login.store.target.update_user(user.id, UserUpdateInput(is_active=False), ORG)

    result = await login.log_in("ada@example.com")

    assert result.error.code is ErrorCode.AUTHENTICATION_FAILED
    assert "deactivated" in result.error.message
    assert login.sessions is not None and login.sessions.calls == []
    [event] = login.audit.events
    assert (event.event_type, event.error_code) == (
        AuditEventType.LOGIN_ERROR,
        "authentication_failed",
    )


async def test_mfa_required_but_not_enabled_logs_in_without_a_challenge() -> None:
    login = build()
    user = await local_user(login)
    login.auth.add_account(PASSWORD, email=user.email, attributes={"email_verified": True})
    login.auth.require_mfa(user.id)
    result = await login.log_in("ada@example.com")
    assert result.is_ok
    assert "is_mfa_enabled" in login.auth_log.names()
    assert "create_mfa_challenge" not in login.auth_log.names()
    assert [e.event_type for e in login.audit.events] == [AuditEventType.LOGIN_SUCCESS]


async def test_mfa_not_required_is_not_asked_whether_enabled() -> None:
    login = build()
    user = await local_user(login)
    login.auth.add_account(PASSWORD, email=user.email, attributes={"email_verified": True})
    assert (await login.log_in("ada@example.com")).is_ok
    assert "is_mfa_enabled" not in login.auth_log.names()


async def owing_a_second_factor(login: Login) -> User:
    """A local user whose account at the identity service demands an enrolled second factor."""
    user = await local_user(login)
    login.auth.add_account(PASSWORD, email=user.email, attributes={"email_verified": True})
    login.auth.require_mfa(user.id)
    enrollment = await login.auth.enroll_mfa(user.id, MFAMethod.TOTP, ORG)
    await login.auth.verify_mfa_enrollment(enrollment.id, enrollment.secret or "")
    return user


async def test_an_mfa_login_stops_at_the_challenge_and_finishes_with_the_code() -> None:
    login = build()
    user = await owing_a_second_factor(login)
    set_audit_context(ip_address="192.0.2.9", user_agent="phone")

    pending = await login.log_in("ada@example.com")

    assert pending.requires_mfa and not pending.is_ok and pending.is_err
    assert pending.error.code is ErrorCode.MFA_REQUIRED
    assert login.auth_log.only("create_mfa_challenge").args == (user.id, ORG)
    assert login.auth_log.only("create_mfa_challenge").kwargs == {}
    assert login.sessions is not None and login.sessions.calls == []
    [event] = login.audit.events
    assert (event.event_type, event.severity, event.organization_id, event.user_id) == (
        AuditEventType.MFA_CHALLENGE_CREATED,
        "info",
        ORG,
        user.id,
    )
    assert (event.ip_address, event.user_agent) == ("192.0.2.9", "phone")

    challenge = pending.mfa_challenge_id or ""
    refused = await login.gateway.authenticate_with_mfa(
        challenge, "000000x", ORG, pending.external_identity
    )
    assert refused.error.code is ErrorCode.MFA_VERIFICATION_FAILED
    login.store.calls.clear()

    done = await login.gateway.authenticate_with_mfa(
        challenge, login.auth.code_sent_to(user.id), ORG, pending.external_identity
    )
    assert done.is_ok and done.user.id == user.id and done.token is not None
    assert done.external_identity is pending.external_identity
    assert len(login.audit.events) == 1  # finishing the login emits nothing


async def test_a_code_sent_without_identity_is_an_invalid_state_and_stays_unspent() -> None:
    login = build()
    user = await owing_a_second_factor(login)
    pending = await login.log_in("ada@example.com")
    login.store.calls.clear()
    code = login.auth.code_sent_to(user.id)
    result = await login.gateway.authenticate_with_mfa(pending.mfa_challenge_id, code, ORG)
    assert (result.error.code, result.error.message) == (
        ErrorCode.INVALID_STATE,
        "External identity is required: pass the external_identity of the pending login result "
        "with the code",
    )
    assert login.store.calls == []
    done = await login.gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, code, ORG, pending.external_identity
    )
    assert done.is_ok and done.user.id == user.id


async def test_a_challenge_the_provider_opened_for_someone_else_finishes_no_login() -> None:
    login = build()
    raw = await login.auth.create_mfa_challenge("user-1", ORG)
    identity = login.auth.add_account(email="eve@example.com")
    result = await login.gateway.authenticate_with_mfa(
        raw, login.auth.challenge_code(raw), ORG, identity
    )
    assert result.error.code is ErrorCode.MFA_VERIFICATION_FAILED
    assert "not opened for this login" in result.error.message
    assert "verify_mfa_challenge" not in login.auth_log.names()


class Unbindable(MemoryAuthProvider):
    """Opens challenges without an id."""

    async def create_mfa_challenge(self, *args: Any, **kwargs: Any) -> Any:
        await super().create_mfa_challenge(*args, **kwargs)
        return None


def _without_key() -> Login:
    return build(key=None)


def _without_challenge_id() -> Login:
    return build(auth=Unbindable())


@pytest.mark.parametrize(
    ("make", "code", "opened"),
    [
        (_without_key, ErrorCode.CONFIGURATION_ERROR, False),
        (_without_challenge_id, ErrorCode.PROVIDER_ERROR, True),
    ],
    ids=["no-signing-key", "no-challenge-id"],
)
async def test_a_challenge_that_cannot_be_bound_is_a_failed_login(
    make: Any, code: ErrorCode, opened: bool
) -> None:
    login = make()
    await owing_a_second_factor(login)

    result = await login.log_in("ada@example.com")

    assert not result.requires_mfa and result.error.code is code
    assert ("create_mfa_challenge" in login.auth_log.names()) is opened
    assert [(e.event_type, e.error_code) for e in login.audit.events] == [
        (AuditEventType.LOGIN_ERROR, code.value)
    ]
    assert login.sessions is not None and login.sessions.calls == []


class BrokenSessions(MemorySessionProvider):
    async def create_session(self, *args: Any, **kwargs: Any) -> Any:
        raise RuntimeError("session store down")


@pytest.mark.parametrize(
    ("sessions", "code", "message"),
    [
        (
            None,
            ErrorCode.NO_SESSION_PROVIDER,
            "No session provider configured: logging in needs IAMGateway(session_provider=...).",
        ),
        (BrokenSessions(), ErrorCode.SESSION_ERROR, "Failed to create session"),
    ],
    ids=["missing", "raising"],
)
async def test_no_session_means_a_session_error_and_no_success_event(
    sessions: Any, code: ErrorCode, message: str, caplog: pytest.LogCaptureFixture
) -> None:
    auth, store, audit = MemoryAuthProvider(), MemoryUserStore(), RecordingAuditHandler()
    gateway = IAMGateway(
        auth_provider=auth,
        user_store=store,
        session_provider=sessions,
        audit_config=AuditConfig(handlers=[audit]),
    )
    user = await store.create_user(UserCreateInput(email="ada@example.com", is_verified=True), ORG)
    auth.add_account(PASSWORD, email=user.email, attributes={"email_verified": True})
    with caplog.at_level(logging.ERROR, logger="kavex.core.gateway"):
        result = await gateway.authenticate(
            PasswordCredentials(email="ada@example.com", password=PASSWORD), ORG
        )
    assert (result.error.code, result.error.message) == (code, message)
    assert audit.events == []
    assert caplog.messages == ([] if sessions is None else ["Failed to create session"])


class Away:
    """``target`` whose method ``name`` finds its back end unreachable while ``away``."""

    away = True

    def __init__(self, target: Any, name: str) -> None:
        self._target, self._name = target, name

    def __getattr__(self, attribute: str) -> Any:
        if attribute != self._name or not self.away:
            return getattr(self._target, attribute)

        async def unreachable(*args: Any, **kwargs: Any) -> Any:
            raise ProviderUnavailableError("down", provider="memory-store")

        return unreachable


# (slot, method, local user): a step after the password check meets an outage. Without a
# local user the login looks the address up, then provisions one just in time.
LATER_OUTAGES = [
    ("user_store", "get_user_by_external_identity", "linked"),
    ("user_store", "get_user_by_email", "none"),
    ("user_store", "create_user", "none"),
    ("auth_provider", "is_mfa_required", "linked"),
    ("session_provider", "create_session", "linked"),
]


@pytest.mark.parametrize(("slot", "method", "local_user"), LATER_OUTAGES)
async def test_an_outage_after_the_password_check_is_an_outage(
    slot: str, method: str, local_user: str
) -> None:
    auth, store = MemoryAuthProvider(), MemoryUserStore()
    identity = auth.add_account(PASSWORD, email="ada@example.com")
    if local_user == "linked":
        user = await store.create_user(
            UserCreateInput(email="ada@example.com", is_verified=True), ORG
        )
        await store.link_external_identity(user.id, identity, organization_id=ORG)
    providers: dict[str, Any] = {
        "auth_provider": auth,
        "user_store": store,
        "session_provider": MemorySessionProvider(),
    }
    providers[slot] = Away(providers[slot], method)
    audit = RecordingAuditHandler()
    gateway = IAMGateway(
        **providers, enable_jit_provisioning=True, audit_config=AuditConfig(handlers=[audit])
    )
    result = await gateway.authenticate(
        PasswordCredentials(email="ada@example.com", password=PASSWORD), ORG
    )
    assert (result.error.code, result.error.details) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        {"provider": "memory-store"},
    )
    assert [(event.event_type, event.error_code) for event in audit.events] == [
        (AuditEventType.LOGIN_ERROR, "provider_unavailable")
    ]


@pytest.mark.parametrize(
    ("slot", "method"),
    [
        ("auth_provider", "verify_mfa_challenge"),
        ("user_store", "get_user_by_id"),
        ("session_provider", "create_session"),
    ],
)
async def test_an_outage_while_finishing_an_mfa_login_is_an_outage(slot: str, method: str) -> None:
    auth, store = MemoryAuthProvider(), MemoryUserStore()
    user = await store.create_user(UserCreateInput(email="ada@example.com", is_verified=True), ORG)
    identity = auth.add_account(PASSWORD, email=user.email)
    await store.link_external_identity(user.id, identity, organization_id=ORG)
    auth.require_mfa(user.id)
    enrollment = await auth.enroll_mfa(user.id, MFAMethod.TOTP, ORG)
    await auth.verify_mfa_enrollment(enrollment.id, enrollment.secret or "")
    providers: dict[str, Any] = {
        "auth_provider": auth,
        "user_store": store,
        "session_provider": MemorySessionProvider(),
    }
    providers[slot] = away = Away(providers[slot], method)
    gateway = IAMGateway(**providers, secret_key=KEY)
    away.away = False  # the first step reads her standing too
    pending = await gateway.authenticate(
        PasswordCredentials(email="ada@example.com", password=PASSWORD), ORG
    )
    away.away = True
    result = await gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, auth.code_sent_to(user.id), ORG, pending.external_identity
    )
    assert result.error.code is ErrorCode.PROVIDER_UNAVAILABLE
