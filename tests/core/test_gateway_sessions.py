"""Session checks, hybrid checks, refresh and logout, and DPoP-bound sessions."""

from __future__ import annotations

import logging
from typing import Any

import pytest

from kavex.client.dpop import DPoPClient
from kavex.core.audit_context import clear_audit_context, set_audit_context
from kavex.core.exceptions import (
    AuthenticationError,
    InvalidTokenError,
    ProviderUnavailableError,
)
from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types.audit import AuditEventType
from kavex.core.types.auth import AuthToken, ExternalIdentity
from kavex.core.types.dpop import DPoPConfig
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.core.types.user import User
from kavex.providers.dpop.standalone import StandaloneDPoPProvider
from tests.support.call_log import CallLog
from tests.support.memory_providers import (
    MemoryDPoPProvider,
    MemorySessionProvider,
    MemoryUserStore,
    RecordingAuditHandler,
)

ORG = "org-1"
URL = "https://api.example.com/resource"
USER = User(id="user-1", organization_id=ORG, email="ada@example.com")
JKT = "client-key-thumbprint"


@pytest.fixture(autouse=True)
def _no_audit_context() -> Any:
    clear_audit_context()
    yield
    clear_audit_context()


def with_sessions(sessions: Any, **more: Any) -> IAMGateway:
    return IAMGateway(user_store=MemoryUserStore(), session_provider=sessions, **more)


async def test_without_a_session_provider_every_session_operation_says_so() -> None:
    gateway = IAMGateway(user_store=MemoryUserStore())
    for result in (
        await gateway.validate_session("token", ORG),
        await gateway.refresh_session("refresh", ORG),
        await gateway.logout("token", ORG),
        await gateway.create_dpop_bound_session(USER, ORG, JKT),
    ):
        assert result.error.code is ErrorCode.NO_SESSION_PROVIDER
        assert result.error.message.startswith("No session provider configured: ")
        assert result.error.message.endswith(" needs IAMGateway(session_provider=...).")


async def test_a_live_bearer_session_gives_its_user_and_a_dead_one_does_not() -> None:
    sessions = CallLog(MemorySessionProvider())
    gateway = with_sessions(sessions)
    token = await sessions.target.create_session(USER, ORG)

    good = await gateway.validate_session(token.access_token, ORG)
    assert good.is_ok and good.value.id == USER.id
    assert sessions.only("validate_session").kwargs == {"organization_id": ORG}

    for bad in ("garbage", token.access_token):
        result = await gateway.validate_session(bad, "other-org")
        assert (result.error.code, result.error.message) == (
            ErrorCode.SESSION_NOT_FOUND,
            "Session not found or invalid",
        )


async def test_a_session_provider_outage_is_answered_as_one() -> None:
    class Down(MemorySessionProvider):
        async def validate_session(self, access_token: str, organization_id: str) -> Any:
            raise ProviderUnavailableError()

    result = await with_sessions(Down()).validate_session("token", ORG)
    assert result.error.code is ErrorCode.PROVIDER_UNAVAILABLE


async def test_a_dpop_bound_token_is_refused_as_a_bearer_token() -> None:
    sessions = MemorySessionProvider()
    token = await sessions.create_session(USER, ORG, dpop_thumbprint=JKT)
    result = await with_sessions(sessions).validate_session(token.access_token, ORG)
    assert result.error.code is ErrorCode.DPOP_REQUIRED
    assert "DPoP proof" in result.error.message


# Hybrid checks


class OutsideTokens:
    """An authentication provider whose ``validate_token`` answers or raises as told."""

    def __init__(self, answer: Any) -> None:
        self.answer = answer

    async def validate_token(self, token: str, organization_id: str) -> Any:
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


IDENTITY = ExternalIdentity(
    provider_type="stackauth",
    provider_id="project",
    external_id="ext-1",
    email="ada@example.com",
    attributes={"email_verified": True},
)


@pytest.mark.parametrize(
    ("providers", "code", "message"),
    [
        (
            {"user_store": MemoryUserStore()},
            ErrorCode.NO_AUTH_PROVIDER,
            "No authentication provider configured: hybrid session validation needs "
            "IAMGateway(auth_provider=...).",
        ),
        (
            {"api_key_provider": object()},
            ErrorCode.NO_AUTH_PROVIDER,
            "No authentication provider configured: hybrid session validation needs "
            "IAMGateway(auth_provider=...).",
        ),
        (
            {"auth_provider": OutsideTokens(IDENTITY)},
            ErrorCode.NO_USER_STORE,
            "No user store configured: hybrid session validation needs IAMGateway(user_store=...).",
        ),
    ],
)
async def test_hybrid_checks_need_both_providers(
    providers: dict[str, Any], code: ErrorCode, message: str
) -> None:
    result = await IAMGateway(**providers).validate_session_hybrid("token", ORG)
    assert (result.error.code, result.error.message) == (code, message)


@pytest.mark.parametrize(
    ("answer", "code", "message"),
    [
        (None, ErrorCode.INVALID_TOKEN, "Token validation failed - invalid or expired token"),
        (InvalidTokenError("bad signature"), ErrorCode.INVALID_TOKEN, "bad signature"),
        (
            AuthenticationError("account disabled"),
            ErrorCode.AUTHENTICATION_FAILED,
            "account disabled",
        ),
        (RuntimeError("boom"), ErrorCode.INTERNAL_ERROR, "boom"),
    ],
)
async def test_hybrid_refusals_map_to_codes(answer: Any, code: ErrorCode, message: str) -> None:
    gateway = IAMGateway(auth_provider=OutsideTokens(answer), user_store=MemoryUserStore())  # type: ignore[arg-type]
    result = await gateway.validate_session_hybrid("token", ORG)
    assert (result.error.code, result.error.message) == (code, message)


class StoreDown(MemoryUserStore):
    async def get_user_by_external_identity(self, *args: Any, **kwargs: Any) -> Any:
        raise ProviderUnavailableError("user store down")


@pytest.mark.parametrize(
    ("auth", "store", "slot"),
    [
        (OutsideTokens(ProviderUnavailableError("idp down")), MemoryUserStore(), "auth_provider"),
        (OutsideTokens(IDENTITY), StoreDown(), "user_store"),
    ],
    ids=["auth-provider", "user-store"],
)
async def test_an_outage_during_hybrid_checks_is_answered_after_one_log_line(
    auth: Any, store: Any, slot: str, caplog: pytest.LogCaptureFixture
) -> None:
    gateway = IAMGateway(auth_provider=auth, user_store=store)
    with caplog.at_level(logging.DEBUG, logger="kavex.core.gateway"):
        result = await gateway.validate_session_hybrid("token", ORG)
    assert result.error.code is ErrorCode.PROVIDER_UNAVAILABLE
    [record] = caplog.records
    # Neither provider names its back end: each is named by the slot it fills.
    assert record.getMessage().startswith(f"Provider '{slot}' unreachable: ")
    assert record.levelno == logging.ERROR


@pytest.mark.parametrize("jit", [False, True])
async def test_a_hybrid_check_answers_with_the_local_user(jit: bool) -> None:
    store = MemoryUserStore()
    gateway = IAMGateway(
        auth_provider=OutsideTokens(IDENTITY),  # type: ignore[arg-type]
        user_store=store,
        enable_jit_provisioning=jit,
    )
    result = await gateway.validate_session_hybrid("token", ORG)
    if not jit:
        assert (result.error.code, result.error.message) == (
            ErrorCode.USER_NOT_FOUND,
            "User not found and JIT provisioning disabled or failed",
        )
        return
    local = await store.get_user_by_email(IDENTITY.email or "", ORG)
    assert local is not None and result.value.id == local.id and local.is_verified


# Refresh and logout


async def test_refresh_exchanges_a_good_refresh_token_only() -> None:
    sessions = MemorySessionProvider()
    gateway = with_sessions(sessions)
    token = await sessions.create_session(USER, ORG)
    refreshed = await gateway.refresh_session(token.refresh_token or "", ORG)
    assert refreshed.is_ok and refreshed.value.access_token != token.access_token
    again = await gateway.refresh_session(token.refresh_token or "", ORG)
    assert (again.error.code, again.error.message) == (
        ErrorCode.INVALID_TOKEN,
        "Refresh token is invalid or expired",
    )


async def test_logout_revokes_and_audits_with_the_request_context() -> None:
    sessions, audit = MemorySessionProvider(), RecordingAuditHandler()
    gateway = with_sessions(sessions, audit_config=AuditConfig(handlers=[audit]))
    token = await sessions.create_session(USER, ORG)
    set_audit_context(ip_address="192.0.2.5", user_agent="from-context")

    assert (await gateway.logout(token.access_token, ORG, user_agent="given")).is_ok

    [event] = audit.events
    assert (event.event_type, event.severity, event.message) == (
        AuditEventType.LOGOUT,
        "info",
        "User logged out",
    )
    assert (event.user_id, event.organization_id) == (None, ORG)
    assert (event.ip_address, event.user_agent) == ("192.0.2.5", "given")
    assert (await gateway.validate_session(token.access_token, ORG)).is_err

    failed = await gateway.logout(token.access_token, "other-org")
    assert (failed.error.code, failed.error.message) == (
        ErrorCode.SESSION_ERROR,
        "Failed to revoke session",
    )
    assert len(audit.events) == 1


# DPoP-bound sessions


class FixedTokenType(MemorySessionProvider):
    def __init__(self, token_type: str) -> None:
        super().__init__()
        self.token_type = token_type

    async def create_session(self, *args: Any, **kwargs: Any) -> AuthToken:
        token = await super().create_session(*args, **kwargs)
        return token.model_copy(update={"token_type": self.token_type})


@pytest.mark.parametrize("token_type", ["Bearer", "dpop"])
async def test_a_session_provider_that_cannot_bind_is_refused(token_type: str) -> None:
    gateway = with_sessions(FixedTokenType(token_type))
    result = await gateway.create_dpop_bound_session(USER, ORG, JKT)
    assert (result.error.code, result.error.message) == (
        ErrorCode.CONFIGURATION_ERROR,
        "Configured session provider does not support DPoP-bound tokens",
    )


async def test_a_bound_session_needs_no_dpop_provider_to_be_issued() -> None:
    sessions = CallLog(MemorySessionProvider())
    result = await with_sessions(sessions).create_dpop_bound_session(USER, ORG, JKT)
    assert result.is_ok and result.value.token_type == "DPoP"
    call = sessions.only("create_session")
    assert call.args == (USER,)
    assert call.kwargs == {"organization_id": ORG, "dpop_thumbprint": JKT}


async def test_a_failing_session_provider_gives_a_session_error(
    caplog: pytest.LogCaptureFixture,
) -> None:
    class Broken(MemorySessionProvider):
        async def create_session(self, *args: Any, **kwargs: Any) -> AuthToken:
            raise RuntimeError("store down")

    with caplog.at_level(logging.ERROR, logger="kavex.core.gateway"):
        result = await with_sessions(Broken()).create_dpop_bound_session(USER, ORG, JKT)
    assert (result.error.code, result.error.message) == (ErrorCode.SESSION_ERROR, "store down")
    assert caplog.messages == ["Failed to create DPoP-bound session"]


async def test_checking_a_bound_session_needs_a_dpop_provider_first() -> None:
    result = await IAMGateway(user_store=MemoryUserStore()).validate_session_with_dpop(
        "token", ORG, "proof", "GET", URL
    )
    assert (result.error.code, result.error.message) == (
        ErrorCode.NO_DPOP_PROVIDER,
        "No DPoP provider configured: validating DPoP-bound sessions needs "
        "IAMGateway(dpop_provider=...).",
    )


class DPoPRoad:
    def __init__(self) -> None:
        self.sessions = CallLog(MemorySessionProvider())
        self.dpop = CallLog(MemoryDPoPProvider())
        self.gateway = with_sessions(self.sessions, dpop_provider=self.dpop)

    async def token(self, jkt: str | None = JKT) -> str:
        token: AuthToken = await self.sessions.target.create_session(USER, ORG, dpop_thumbprint=jkt)
        self.sessions.calls.clear()
        return token.access_token

    def proof(self, access_token: str, jkt: str = JKT) -> str:
        proof: str = self.dpop.target.issue_proof("GET", URL, jkt, access_token=access_token)
        return proof

    async def check(self, access_token: str, proof: str) -> Any:
        return await self.gateway.validate_session_with_dpop(access_token, ORG, proof, "GET", URL)


async def test_a_bad_proof_is_refused_before_the_session_is_looked_at() -> None:
    road = DPoPRoad()
    token = await road.token()
    result = await road.check(token, "not-a-proof")
    assert result.error.code is ErrorCode.INVALID_DPOP_PROOF
    assert road.sessions.calls == []
    proof_call = road.dpop.only("validate_dpop_proof")
    assert proof_call.args == ()
    assert proof_call.kwargs == {
        "dpop_proof": "not-a-proof",
        "http_method": "GET",
        "http_uri": URL,
        "access_token": token,
    }


async def test_an_unknown_session_is_refused_before_the_binding_is_tested() -> None:
    road = DPoPRoad()
    token = await road.token()
    await road.sessions.target.revoke_session(token, ORG)
    result = await road.check(token, road.proof(token))
    assert result.error.code is ErrorCode.SESSION_NOT_FOUND
    assert "validate_token_binding" not in road.dpop.names()


@pytest.mark.parametrize("bound_to", ["another-key", None], ids=["other-key", "unbound"])
async def test_a_token_bound_elsewhere_fails_the_binding(bound_to: str | None) -> None:
    road = DPoPRoad()
    token = await road.token(bound_to)
    result = await road.check(token, road.proof(token))
    assert result.error.code is ErrorCode.DPOP_KEY_MISMATCH
    assert road.dpop.only("validate_token_binding").kwargs == {
        "access_token": token,
        "jwk_thumbprint": JKT,
    }


async def test_a_bound_session_with_a_good_proof_gives_its_user() -> None:
    road = DPoPRoad()
    token = await road.token()
    result = await road.check(token, road.proof(token))
    assert result.is_ok and result.value.id == USER.id


async def test_a_client_proof_passes_the_standalone_provider_once() -> None:
    # Without server nonces, so that the second use meets the replay cache itself.
    dpop = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    sessions, client = MemorySessionProvider(), DPoPClient()
    gateway = with_sessions(sessions, dpop_provider=dpop)
    store = gateway.user_store
    assert store is not None
    user = await store.create_user(UserCreateInput(email="ada@example.com", is_verified=True), ORG)
    bound = await gateway.create_dpop_bound_session(user, ORG, client.jwk_thumbprint)
    token = bound.value.access_token
    proof = client.create_proof("GET", URL, access_token=token)

    first = await gateway.validate_session_with_dpop(token, ORG, proof, "GET", URL)
    replay = await gateway.validate_session_with_dpop(token, ORG, proof, "GET", URL)

    assert first.is_ok and first.value.id == user.id
    assert replay.error.code is ErrorCode.INVALID_DPOP_PROOF
    assert "replay" in replay.error.message.lower()
    stranger = DPoPClient().create_proof("GET", URL, access_token=token)
    mismatch = await gateway.validate_session_with_dpop(token, ORG, stranger, "GET", URL)
    assert mismatch.error.code is ErrorCode.DPOP_KEY_MISMATCH


@pytest.mark.parametrize("token", ["eyJ\ud800.e30.x", "\udc80"])
async def test_token_text_that_cannot_be_encoded_is_no_session(token: str) -> None:
    result = await with_sessions(MemorySessionProvider()).validate_session(token, ORG)
    assert result.error.code is ErrorCode.SESSION_NOT_FOUND
