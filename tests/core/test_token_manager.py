"""The token manager: admission, retries, denials, single-flight refreshes and the background loop."""

from __future__ import annotations

import asyncio
import logging
import threading
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace
from typing import Any

import pytest
from hypothesis import given
from pydantic import ValidationError

from kavex.core import token_manager as tm
from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.token_manager import (
    ManagedToken,
    RefreshStrategy,
    TokenManager,
    TokenManagerConfig,
    _as_aware,
    _denial_event_type,
    _parse_scopes,
)
from kavex.core.types.agent import AgentStatus
from kavex.core.types.audit import AuditEventType
from kavex.core.types.auth import AuthToken
from kavex.core.types.result import Error, ErrorCode, Result
from tests.support.scope_reference import child_and_parent_lists, reference_within

# The real sleep, bound before a test replaces the module's: fakes yield to the loop with it.
_yield = asyncio.sleep

T0 = datetime(2030, 1, 1, 12, 0, tzinfo=timezone.utc)


class Clock:
    """A clock the test moves by hand."""

    def __init__(self) -> None:
        self.now = T0
        self.calls = 0

    def __call__(self) -> datetime:
        self.calls += 1
        return self.now

    def advance(self, seconds: float) -> None:
        self.now += timedelta(seconds=seconds)


class Gateway:
    """The two members of the gateway that the manager uses, scripted."""

    def __init__(self, *answers: Any, agents: dict[str, Any] | None = None) -> None:
        self.answers = list(answers)
        self.calls: list[tuple[str, str]] = []
        self.agent_provider: Any = None
        if agents is not None:
            self.agent_provider = AgentLookup(agents)

    async def refresh_session(self, refresh_token: str, organization_id: str) -> Result[AuthToken]:
        self.calls.append((refresh_token, organization_id))
        await _yield(0)
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, Exception):
            raise answer
        return answer


class AgentLookup:
    def __init__(self, agents: dict[str, Any]) -> None:
        self.agents = agents
        self.calls = 0

    async def get_agent(self, agent_id: str, organization_id: str | None = None) -> Any:
        self.calls += 1
        status = self.agents.get(agent_id)
        if isinstance(status, Exception):
            raise status
        return None if status is None else SimpleNamespace(status=status)


def token(
    seconds: float | None = 3600, scope: str | None = None, access: str = "tok", **kw: Any
) -> AuthToken:
    expires = None if seconds is None else T0 + timedelta(seconds=seconds)
    return AuthToken(access_token=access, expires_at=expires, refresh_token="rt", scope=scope, **kw)


def ok(seconds: float | None = 3600, **kw: Any) -> Result[AuthToken]:
    return Result.ok(token(seconds, **kw))


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def events() -> list[Any]:
    return []


@pytest.fixture
def sleeps(monkeypatch: pytest.MonkeyPatch) -> list[float]:
    """Backoff waits are recorded instead of slept: the test's own, not those of the servers
    other tests left running in threads of this process, which share the patched module."""
    recorded: list[float] = []
    test_thread = threading.get_ident()

    async def fake_sleep(delay: float, *args: Any, **kwargs: Any) -> Any:
        if threading.get_ident() != test_thread:
            return await _yield(delay, *args, **kwargs)
        recorded.append(delay)
        await _yield(0)

    monkeypatch.setattr(tm.asyncio, "sleep", fake_sleep)
    return recorded


def manager(gateway: Gateway, clock: Clock, events: list[Any], **kw: Any) -> TokenManager:
    kw.setdefault("initial_token", token())
    return TokenManager(gateway, "org-1", clock=clock, audit_callback=events.append, **kw)  # type: ignore[arg-type]


# -- settings and snapshot ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("field", "value", "accepted"),
    [
        ("refresh_threshold_ratio", 0.0, False),
        ("refresh_threshold_ratio", 1.0, False),
        ("refresh_threshold_ratio", 0.999, True),
        ("check_interval_seconds", 0, False),
        ("check_interval_seconds", 0.001, True),
        ("max_retry_attempts", 0, False),
        ("max_retry_attempts", 11, False),
        ("max_retry_attempts", 10, True),
        ("retry_delay_seconds", 0, True),
        ("retry_delay_seconds", -0.1, False),
        ("retry_backoff_multiplier", 1.0, True),
        ("retry_backoff_multiplier", 0.5, False),
        ("refresh_strategy", "background", True),
        ("refresh_strategy", "Background", False),
        ("check_interval_seconds", float("inf"), False),
        ("retry_delay_seconds", float("inf"), False),
        ("retry_backoff_multiplier", float("inf"), False),
        ("retry_backoff_multiplier", float("nan"), False),
    ],
)
def test_config_bounds(field: str, value: Any, accepted: bool) -> None:
    if accepted:
        assert TokenManagerConfig(**{field: value}) is not None
    else:
        with pytest.raises(ValidationError):
            TokenManagerConfig(**{field: value})


def test_config_defaults_frozen_and_errors_name_every_field() -> None:
    config = TokenManagerConfig()
    assert (config.refresh_threshold_ratio, config.max_retry_attempts, config.refresh_strategy) == (
        0.25,
        3,
        RefreshStrategy.ON_DEMAND,
    )
    assert config.max_scopes is None and TokenManagerConfig(max_scopes=[]).max_scopes == []
    with pytest.raises(ValidationError):
        config.max_retry_attempts = 5  # type: ignore[misc]
    with pytest.raises(ValidationError) as info:
        TokenManagerConfig(refresh_threshold_ratio=2, max_retry_attempts=0, retry_delay_seconds=-1)
    assert info.value.error_count() == 3


def test_scope_parsing_and_naive_times() -> None:
    assert _parse_scopes(token(scope=None)) is None
    assert _parse_scopes(token(scope="   ")) == set()
    assert _parse_scopes(token(scope="  users:read\tposts:delete  users:read ")) == {
        "users:read",
        "posts:delete",
    }
    assert _parse_scopes(token(scope="a:b,c:d")) == {"a:b,c:d"}
    assert _as_aware(datetime(2030, 1, 1)) == datetime(2030, 1, 1, tzinfo=timezone.utc)
    plus_two = datetime(2030, 1, 1, 2, tzinfo=timezone(timedelta(hours=2)))
    assert _as_aware(plus_two) is plus_two


def test_snapshot_arithmetic() -> None:
    snap = ManagedToken(auth_token=token(60), acquired_at=T0, generation=0)
    assert snap.lifetime_seconds() == 60.0
    assert (
        snap.seconds_remaining(T0 + timedelta(seconds=45)),
        snap.is_expired(T0 + timedelta(seconds=45)),
    ) == (15.0, False)
    assert snap.is_expired(T0 + timedelta(seconds=60))
    naive = AuthToken(access_token="t", expires_at=datetime(2030, 1, 1, 12, 0))
    assert ManagedToken(naive, T0, 0).seconds_remaining(T0 - timedelta(minutes=1)) == 60.0
    endless = ManagedToken(token(None), T0, 0)
    assert endless.lifetime_seconds() is None and not endless.is_expired(T0 + timedelta(days=999))


# -- construction and audit ---------------------------------------------------------------


@pytest.mark.parametrize("org", [None, "", "   "])
def test_organization_is_required(org: Any) -> None:
    with pytest.raises(ValueError, match="organization_id is required"):
        TokenManager(Gateway(ok()), org)


@pytest.mark.parametrize(
    ("max_scopes", "initial_scope", "ceiling"),
    [
        (None, "api:read users:write", {"api:read", "users:write"}),
        (None, "", set()),
        (None, None, None),
        (["api:*"], "users:read", {"api:*"}),
        ([], "users:read", set()),
    ],
)
def test_scope_ceiling_at_construction(max_scopes: Any, initial_scope: Any, ceiling: Any) -> None:
    m = TokenManager(
        Gateway(ok()),
        " org ",
        token(scope=initial_scope),
        TokenManagerConfig(max_scopes=max_scopes),
    )
    assert m.scope_ceiling == ceiling
    assert m.organization_id == " org "
    if ceiling is not None:
        m.scope_ceiling.add("x:y")  # type: ignore[union-attr]
        assert m.scope_ceiling == ceiling


def test_clock_read_once_for_the_initial_token(clock: Clock) -> None:
    TokenManager(Gateway(ok()), "org", clock=clock)
    assert clock.calls == 0
    m = TokenManager(Gateway(ok()), "org", token(-100), clock=clock)
    assert clock.calls == 1
    assert m.current_token == ManagedToken(token(-100), T0, 0)


def test_denial_event_types() -> None:
    assert _denial_event_type(ErrorCode.AGENT_REVOKED) is AuditEventType.AGENT_REVOKED
    assert (
        _denial_event_type(ErrorCode.SCOPE_ESCALATION_DENIED)
        is AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED
    )
    assert _denial_event_type(ErrorCode.NO_AGENT_PROVIDER) is AuditEventType.TOKEN_VALIDATION_FAILED
    assert _denial_event_type("agent_revoked") is AuditEventType.TOKEN_VALIDATION_FAILED  # type: ignore[arg-type]


async def test_broken_audit_sink_does_not_break_refresh(
    clock: Clock, caplog: pytest.LogCaptureFixture
) -> None:
    def broken(event: Any) -> None:
        raise RuntimeError("sink down")

    m = TokenManager(Gateway(ok()), "org", token(10), clock=clock, audit_callback=broken)
    with caplog.at_level(logging.ERROR, logger="kavex.core.token_manager"):
        result = await m.force_refresh()
    assert result.is_ok
    assert "Audit callback raised while handling token_refreshed" in caplog.text


async def test_denial_and_failure_events_name_the_principal(
    clock: Clock, events: list[Any]
) -> None:
    gateway = Gateway(ok(scope="users:delete"), agents={"a": AgentStatus.ACTIVE})
    m = manager(
        gateway,
        clock,
        events,
        agent_id="a",
        user_id="u",
        config=TokenManagerConfig(max_scopes=["api:*"]),
    )
    denied = await m.force_refresh()
    [event] = events
    assert (
        event.event_type,
        event.severity,
        event.user_id,
        event.organization_id,
        event.resource_id,
        event.error_code,
        event.message,
    ) == (
        "delegation_scope_escalation_denied",
        "warning",
        "u",
        "org-1",
        "a",
        "scope_escalation_denied",
        denied.error.message,
    )
    assert list(event.details.items()) == [
        ("refresh_strategy", "on_demand"),
        ("refresh_count", 0),
        ("agent_id", "a"),
        ("terminal", True),
        ("widened_scopes", ["users:delete"]),
        ("scope_ceiling", ["api:*"]),
    ]
    m._emit_failure(
        Error.from_code(ErrorCode.INTERNAL_ERROR, "Token refresh failed for an unknown reason"),
        attempts=3,
    )
    failure = events[-1]
    assert (
        failure.event_type,
        failure.severity,
        failure.user_id,
        failure.resource_id,
        failure.error_code,
        failure.message,
    ) == (
        "token_validation_failed",
        "error",
        "u",
        "a",
        "internal_error",
        "Token refresh failed: Token refresh failed for an unknown reason",
    )
    assert failure.details == {
        "refresh_strategy": "on_demand",
        "refresh_count": 0,
        "agent_id": "a",
        "attempts": 3,
    }


# -- serving ------------------------------------------------------------------------------


async def test_refresh_zone_and_install_event(clock: Clock, events: list[Any]) -> None:
    gateway = Gateway(ok(7200, access="new"))
    m = manager(gateway, clock, events)
    clock.advance(3600 - 901)
    assert (await m.get_valid_token()).value.access_token == "tok"
    assert gateway.calls == []
    clock.advance(1)  # exactly 900 s left: inside the zone
    assert (await m.get_valid_token()).value.access_token == "new"
    assert gateway.calls == [("rt", "org-1")]
    assert m.refresh_count == 1 and m.current_token.generation == 1  # type: ignore[union-attr]
    [event] = events
    assert (event.event_type, event.severity, event.message) == (
        "token_refreshed",
        "info",
        "Access token refreshed",
    )
    assert event.details == {
        "refresh_strategy": "on_demand",
        "refresh_count": 1,
        "forced": False,
        "generation": 1,
    }
    assert "tok" not in repr(event.details) and "new" not in str(event.details.values())


async def test_retries_back_off_then_serve_the_still_valid_token(
    clock: Clock, events: list[Any], sleeps: list[float], caplog: pytest.LogCaptureFixture
) -> None:
    failing = Result.err_from_code(ErrorCode.PROVIDER_ERROR, "down")
    m = manager(Gateway(failing), clock, events)
    clock.advance(3000)
    with caplog.at_level(logging.WARNING, logger="kavex.core.token_manager"):
        result = await m.get_valid_token()
    assert result.value.access_token == "tok"
    assert sleeps == [5.0, 10.0]
    assert "Token refresh attempt 1/3 failed (provider_error); retrying in 5.0s" in caplog.text
    assert m.last_error.code is ErrorCode.PROVIDER_ERROR  # type: ignore[union-attr]
    [event] = events
    assert (event.event_type, event.error_code, event.details["attempts"]) == (
        "token_validation_failed",
        "provider_error",
        3,
    )
    assert event.message == "Token refresh failed: down"
    assert (await m.force_refresh()).is_err  # forced: the error, not the old token


@pytest.mark.parametrize(
    ("delay", "multiplier", "waits"),
    [(5.0, 1e300, [5.0, 5e300, float("inf")]), (0.0, 1e300, [0.0, 0.0, 0.0])],
)
async def test_a_backoff_beyond_floats_waits_instead_of_raising(
    clock: Clock,
    events: list[Any],
    sleeps: list[float],
    delay: float,
    multiplier: float,
    waits: list[float],
) -> None:
    config = TokenManagerConfig(
        max_retry_attempts=4, retry_delay_seconds=delay, retry_backoff_multiplier=multiplier
    )
    failing = Result.err_from_code(ErrorCode.PROVIDER_ERROR, "down")
    m = manager(Gateway(failing), clock, events, initial_token=token(10), config=config)
    assert (await m.force_refresh()).error.code is ErrorCode.PROVIDER_ERROR
    assert sleeps == waits


@pytest.mark.parametrize(
    ("answers", "attempts", "code"),
    [
        ([Result.err_from_code(ErrorCode.INVALID_TOKEN, "no")], 1, ErrorCode.INVALID_TOKEN),
        ([RuntimeError("boom"), ok(access="   ")], 2, ErrorCode.INVALID_TOKEN),
        ([RuntimeError("boom"), ok(-1)], 2, ErrorCode.SESSION_EXPIRED),
        ([RuntimeError("boom")], 3, ErrorCode.PROVIDER_ERROR),
    ],
)
async def test_attempt_loop_endings(
    clock: Clock,
    events: list[Any],
    sleeps: list[float],
    answers: list[Any],
    attempts: int,
    code: ErrorCode,
) -> None:
    m = manager(Gateway(*answers), clock, events, initial_token=token(10))
    result = await m.force_refresh()
    assert result.error.code is code
    assert events[-1].details["attempts"] == attempts
    assert len(sleeps) == attempts - 1


async def test_recovery_on_second_attempt(
    clock: Clock, events: list[Any], sleeps: list[float]
) -> None:
    m = manager(
        Gateway(RuntimeError("blip"), ok(access="new")),
        clock,
        events,
        config=TokenManagerConfig(retry_delay_seconds=0),
    )
    assert (await m.force_refresh()).value.access_token == "new"
    assert sleeps == [0.0] and m.last_error is None and m.refresh_count == 1


@pytest.mark.parametrize(
    ("previous", "code"),
    [
        (AuthToken(access_token="t", expires_at=T0, refresh_token=""), ErrorCode.INVALID_TOKEN),
        (
            AuthToken(
                access_token="t",
                expires_at=T0,
                refresh_token="rt",
                refresh_expires_at=datetime(2030, 1, 1, 12, 0),
            ),
            ErrorCode.SESSION_EXPIRED,
        ),
    ],
)
async def test_gateway_source_needs_a_live_refresh_token(
    clock: Clock, events: list[Any], previous: AuthToken, code: ErrorCode
) -> None:
    gateway = Gateway(ok())
    m = manager(gateway, clock, events, initial_token=previous)
    assert (await m.get_valid_token()).error.code is code
    assert gateway.calls == []


async def test_callback_source_gets_org_and_previous_token(clock: Clock, events: list[Any]) -> None:
    seen: list[Any] = []

    async def callback(org: str, previous: AuthToken | None) -> Result[AuthToken]:
        seen.append((org, previous))
        return ok()

    m = manager(Gateway(ok()), clock, events, initial_token=None, refresh_callback=callback)
    assert (await m.get_valid_token()).is_ok
    assert seen == [("org-1", None)]


# -- scope ceiling ------------------------------------------------------------------------


async def test_ceiling_narrows_and_widening_is_terminal(clock: Clock, events: list[Any]) -> None:
    gateway = Gateway(ok(scope="api:read api:write"), ok(scope="api:read users:delete"))
    m = manager(gateway, clock, events, config=TokenManagerConfig(max_scopes=["api:*"]))
    assert (await m.force_refresh()).is_ok
    assert m.scope_ceiling == {"api:read", "api:write"}
    denied = await m.force_refresh()
    assert denied.error.code is ErrorCode.SCOPE_ESCALATION_DENIED
    assert denied.error.message.endswith("ceiling: users:delete")
    assert denied.error.details == {
        "widened_scopes": ["users:delete"],
        "scope_ceiling": ["api:read", "api:write"],
    }
    assert events[-1].event_type == "delegation_scope_escalation_denied"
    assert events[-1].details["terminal"] is True
    calls, emitted = len(gateway.calls), len(events)
    for again in (m.get_valid_token, m.force_refresh, m.get_headers):
        assert (await again()).error is denied.error
    assert (len(gateway.calls), len(events)) == (calls, emitted)


@pytest.mark.parametrize(
    ("ceiling", "scope", "admitted"),
    [
        (None, None, True),
        (None, "", False),
        ([], "", True),
        (["*"], "anything:at all", True),
        (["calendar:*"], "users:read api:read", False),
        # Handing authority on: "*:*" is no global wildcard and covers no other pattern.
        (["*:*"], "calendar:*", False),
        (["*:*"], "calendar:read", False),
        (["*:*"], "*:*", True),
        (["calendar:*"], "calendar:* calendar:read", True),
        (["calendar:read"], "calendar:*", False),
        (["*:read"], "calendar:read *:read", True),
    ],
)
async def test_admission_against_the_ceiling(
    clock: Clock, events: list[Any], ceiling: Any, scope: Any, admitted: bool
) -> None:
    m = manager(
        Gateway(ok(scope=scope)),
        clock,
        events,
        initial_token=token(10),
        config=TokenManagerConfig(max_scopes=ceiling),
    )
    result = await m.force_refresh()
    assert result.is_ok is admitted
    if not admitted:
        assert result.error.code is ErrorCode.SCOPE_ESCALATION_DENIED
        if ceiling == ["calendar:*"]:
            assert "api:read, users:read" in result.error.message


@given(lists=child_and_parent_lists())
def test_the_ceiling_admits_only_what_it_covers_and_never_widens(
    lists: tuple[list[str], list[str]],
) -> None:
    candidate, ceiling = lists
    # Scopes travel space-separated, so an empty one cannot be declared.
    candidate = [scope for scope in candidate if scope]

    async def refresh_once() -> tuple[Result[AuthToken], set[str] | None]:
        m = manager(
            Gateway(ok(scope=" ".join(candidate))),
            Clock(),
            [],
            initial_token=token(10),
            config=TokenManagerConfig(max_scopes=ceiling),
        )
        return await m.force_refresh(), m.scope_ceiling

    result, after = asyncio.run(refresh_once())
    assert after is not None
    admitted = all(reference_within(scope, ceiling) for scope in candidate)
    assert result.is_ok is admitted
    assert after == (set(candidate) if admitted else set(ceiling))
    assert all(reference_within(scope, ceiling) for scope in after)


async def test_a_naive_clock_reads_as_utc(events: list[Any]) -> None:
    naive = Clock()
    naive.now = T0.replace(tzinfo=None)
    gateway = Gateway(ok(7200))
    m = manager(gateway, naive, events)
    assert m.current_token is not None and m.current_token.acquired_at.tzinfo is timezone.utc
    assert (await m.get_valid_token()).is_ok and not gateway.calls
    naive.advance(3000)  # 600 of 3600 seconds left: inside the refresh zone
    assert (await m.get_valid_token()).is_ok and len(gateway.calls) == 1
    naive.advance(10_000)
    assert m.current_token.is_expired(_as_aware(naive.now))


# -- agent status -------------------------------------------------------------------------


async def test_revoked_agent_latches_terminal_denial(clock: Clock, events: list[Any]) -> None:
    gateway = Gateway(ok(), agents={"agent-1": AgentStatus.REVOKED})
    m = manager(gateway, clock, events, agent_id="agent-1", initial_token=token(10))
    clock.advance(9)  # into the refresh zone: the agent is checked before a refresh
    result = await m.get_valid_token()
    assert result.error.code is ErrorCode.AGENT_REVOKED
    assert result.error.message == "Agent 'agent-1' is revoked; refusing to refresh"
    assert gateway.calls == []
    assert (events[-1].event_type, events[-1].severity) == ("agent_revoked", "warning")
    gateway.agent_provider.agents["agent-1"] = AgentStatus.ACTIVE
    assert (await m.force_refresh()).error.code is ErrorCode.AGENT_REVOKED
    assert gateway.agent_provider.calls == 1


async def test_suspended_agent_recovers_after_reactivation(clock: Clock, events: list[Any]) -> None:
    gateway = Gateway(ok(access="new"), agents={"agent-1": "suspended"})
    m = manager(gateway, clock, events, agent_id="agent-1", initial_token=token(100))
    clock.advance(90)
    for _ in range(2):
        assert (await m.get_valid_token()).error.code is ErrorCode.AGENT_SUSPENDED
    assert gateway.agent_provider.calls == 2 and len(events) == 2
    gateway.agent_provider.agents["agent-1"] = AgentStatus.ACTIVE
    assert (await m.get_valid_token()).value.access_token == "new"


@pytest.mark.parametrize(
    ("agents", "code", "detail"),
    [
        (None, ErrorCode.NO_AGENT_PROVIDER, None),
        ({}, ErrorCode.AGENT_NOT_FOUND, None),
        ({"a": "paused"}, ErrorCode.INVALID_STATE, "status=paused"),
        ({"a": RuntimeError("lookup down")}, ErrorCode.PROVIDER_ERROR, "lookup down"),
    ],
)
async def test_principal_check_refusals_are_not_terminal(
    clock: Clock, events: list[Any], agents: Any, code: ErrorCode, detail: Any
) -> None:
    gateway = Gateway(ok())
    if agents is not None:
        gateway.agent_provider = AgentLookup(agents)
    m = manager(gateway, clock, events, agent_id="a", initial_token=token(10))
    result = await m.force_refresh()
    assert result.error.code is code
    if detail:
        assert detail in result.error.message
    assert not m._terminal
    if code is ErrorCode.PROVIDER_ERROR:
        assert result.error.details == {"agent_id": "a"}


@pytest.mark.parametrize(
    ("agents", "source", "attempts", "provider"),
    [
        ({"a": ProviderUnavailableError("down", provider="keycloak")}, ok(), 0, "keycloak"),
        # The agent provider is the gateway's slot the manager asked.
        ({"a": ProviderUnavailableError("down")}, ok(), 0, "agent_provider"),
        (
            {"a": AgentStatus.ACTIVE},
            ProviderUnavailableError("Stack Auth cannot be reached", provider="stackauth"),
            3,
            "stackauth",
        ),
    ],
)
async def test_an_outage_is_answered_as_one_naming_its_provider(
    clock: Clock,
    events: list[Any],
    sleeps: list[float],
    agents: dict[str, Any],
    source: Any,
    attempts: int,
    provider: str,
) -> None:
    m = manager(
        Gateway(source, agents=agents), clock, events, agent_id="a", initial_token=token(10)
    )
    result = await m.force_refresh()
    assert result.error.code is ErrorCode.PROVIDER_UNAVAILABLE
    assert result.error.details["provider"] == provider
    assert len(sleeps) == max(attempts - 1, 0)
    assert not m._terminal


# -- coordination -------------------------------------------------------------------------


async def test_concurrent_callers_share_one_refresh(clock: Clock, events: list[Any]) -> None:
    gateway = Gateway(ok(access="fresh"))
    m = manager(gateway, clock, events)
    clock.advance(3000)
    results = await asyncio.gather(*(m.get_valid_token() for _ in range(10)))
    assert len(gateway.calls) == 1 and len(events) == 1 and m.refresh_count == 1
    assert {id(r.value) for r in results} == {id(results[0].value)}


async def test_concurrent_failures_each_run_their_attempts(
    clock: Clock, events: list[Any], sleeps: list[float]
) -> None:
    gateway = Gateway(Result.err_from_code(ErrorCode.PROVIDER_ERROR, "down"))
    m = manager(
        gateway,
        clock,
        events,
        config=TokenManagerConfig(max_retry_attempts=2, retry_delay_seconds=0),
    )
    clock.advance(3000)
    results = await asyncio.gather(*(m.get_valid_token() for _ in range(5)))
    assert len(gateway.calls) == 10
    assert all(r.value.access_token == "tok" for r in results)


@pytest.mark.parametrize(
    ("initial", "advance", "outcome"),
    [
        (None, 0, ErrorCode.SESSION_EXPIRED),
        (token(100), 90, "tok"),
        (token(100), 100, ErrorCode.SESSION_EXPIRED),
    ],
)
async def test_disabled_strategy_never_refreshes_on_its_own(
    clock: Clock, events: list[Any], initial: Any, advance: float, outcome: Any
) -> None:
    gateway = Gateway(ok(access="new"))
    m = manager(
        gateway,
        clock,
        events,
        initial_token=initial,
        config=TokenManagerConfig(refresh_strategy="disabled"),
    )
    clock.advance(advance)
    result = await m.get_valid_token()
    if isinstance(outcome, ErrorCode):
        assert result.error.code is outcome
        assert "call force_refresh()" in result.error.message
    else:
        assert result.value.access_token == outcome
    assert gateway.calls == [] and events == []
    if initial is not None:
        assert (await m.force_refresh()).value.access_token == "new"


@pytest.mark.parametrize(
    ("token_type", "scheme"), [("DPoP", "DPoP"), ("", "Bearer"), ("Bearer", "Bearer")]
)
async def test_headers(clock: Clock, events: list[Any], token_type: str, scheme: str) -> None:
    m = manager(Gateway(ok()), clock, events, initial_token=token(token_type=token_type))
    assert (await m.get_headers()).value == {"Authorization": f"{scheme} tok"}


# -- background loop ----------------------------------------------------------------------


async def test_background_loop_refreshes_and_stops_with_the_last_context(
    clock: Clock, events: list[Any]
) -> None:
    refreshed = asyncio.Event()

    async def callback(org: str, previous: AuthToken | None) -> Result[AuthToken]:
        refreshed.set()
        return ok(access="bg")

    config = TokenManagerConfig(refresh_strategy="background", check_interval_seconds=0.001)
    m = manager(
        Gateway(ok()), clock, events, initial_token=None, config=config, refresh_callback=callback
    )
    async with m.auto_refresh_context() as owner:
        assert owner is m and not refreshed.is_set()  # the loop sleeps before its first check
        async with m.auto_refresh_context():
            task = m._background_task
            assert m.is_background_refresh_running
        assert m._background_task is task and m.is_background_refresh_running
        await asyncio.wait_for(refreshed.wait(), 1)
        await asyncio.sleep(0)
        assert m.current_token is not None and m.current_token.auth_token.access_token == "bg"
    assert not m.is_background_refresh_running and m._background_task is None
    assert task is not None and task.done()


async def test_background_context_cancels_on_error(clock: Clock, events: list[Any]) -> None:
    config = TokenManagerConfig(refresh_strategy="background", check_interval_seconds=60)
    m = manager(Gateway(ok()), clock, events, config=config)
    with pytest.raises(KeyError):
        async with m.auto_refresh_context():
            task = m._background_task
            raise KeyError("inside")
    assert task is not None and task.cancelled()


async def test_background_loop_survives_failures_and_errors(
    clock: Clock, events: list[Any], caplog: pytest.LogCaptureFixture
) -> None:
    async def failing(org: str, previous: AuthToken | None) -> Result[AuthToken]:
        return Result.err_from_code(ErrorCode.PROVIDER_ERROR, "source down")

    config = TokenManagerConfig(
        refresh_strategy="background", check_interval_seconds=0.001, max_retry_attempts=1
    )
    m = manager(
        Gateway(ok()),
        clock,
        events,
        initial_token=token(-1),
        config=config,
        refresh_callback=failing,
    )
    third_cycle = asyncio.Event()
    # Cycle 1 raises, cycle 2 refreshes and fails, cycle 3 finds nothing to do.
    answers: list[Any] = [RuntimeError("boom"), True, False]

    def should_refresh(current: ManagedToken) -> bool:
        answer = answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        if not answers:
            third_cycle.set()
        return bool(answer)

    m._should_refresh = should_refresh  # type: ignore[method-assign]
    with caplog.at_level(logging.WARNING, logger="kavex.core.token_manager"):
        async with m.auto_refresh_context():
            await asyncio.wait_for(third_cycle.wait(), 1)
            assert m.is_background_refresh_running
    [unexpected] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert unexpected.getMessage() == "Unexpected error in background refresh loop; continuing"
    assert unexpected.exc_info is not None
    assert "Background refresh failed: source down" in caplog.text


@pytest.mark.parametrize(("strategy", "warned"), [("on_demand", False), ("disabled", True)])
async def test_contexts_without_a_loop(
    clock: Clock, events: list[Any], caplog: pytest.LogCaptureFixture, strategy: str, warned: bool
) -> None:
    m = manager(Gateway(ok()), clock, events, config=TokenManagerConfig(refresh_strategy=strategy))
    with caplog.at_level(logging.WARNING, logger="kavex.core.token_manager"):
        async with m.auto_refresh_context():
            assert not m.is_background_refresh_running and m._background_depth == 1
    assert ("no-op: refresh_strategy is DISABLED" in caplog.text) is warned


async def test_background_loop_ends_when_terminal(
    clock: Clock, events: list[Any], caplog: pytest.LogCaptureFixture
) -> None:
    config = TokenManagerConfig(refresh_strategy="background", check_interval_seconds=0.001)
    m = manager(Gateway(ok()), clock, events, config=config, agent_id="a", initial_token=token(10))
    m._gateway.agent_provider = AgentLookup({"a": AgentStatus.REVOKED})  # type: ignore[attr-defined]
    assert (await m.force_refresh()).is_err
    with caplog.at_level(logging.WARNING, logger="kavex.core.token_manager"):
        async with m.auto_refresh_context():
            task = m._background_task
            assert task is not None
            await asyncio.wait_for(task, 1)
    assert "terminal denied state" in caplog.text
