"""Keeps one agent's access token valid for the length of a long-running task.

The manager is a policy enforcement point, not an issuer: every token it serves came from the
gateway's ``refresh_session`` or from the caller's refresh callback, and passed its checks. It
never widens scopes, never refreshes for a revoked or suspended agent, fails closed, and audits
every refresh, failure and denial. Token material never reaches a log line or an audit event.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import math
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass
from datetime import datetime, timezone
from enum import Enum
from typing import TYPE_CHECKING, Any

from pydantic import BaseModel, ConfigDict, Field

from kavex.core.caller_text import shown_text
from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.scopes import scopes_not_within
from kavex.core.types.agent import AgentStatus
from kavex.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from kavex.core.types.auth import AuthToken
from kavex.core.types.result import Error, ErrorCode, Result

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway

logger = logging.getLogger(__name__)

RefreshCallback = Callable[[str, AuthToken | None], Awaitable[Result[AuthToken]]]
AuditCallback = Callable[[AuditEvent], None]
Clock = Callable[[], datetime]

# A source failure with one of these codes will not get better by asking again.
_NON_RETRYABLE_ERRORS: frozenset[ErrorCode] = frozenset(
    {
        ErrorCode.ACCOUNT_LOCKED,
        ErrorCode.AGENT_NOT_FOUND,
        ErrorCode.AGENT_REVOKED,
        ErrorCode.AGENT_SUSPENDED,
        ErrorCode.CONFIGURATION_ERROR,
        ErrorCode.INVALID_CREDENTIALS,
        ErrorCode.INVALID_TOKEN,
        ErrorCode.NO_AUTH_PROVIDER,
        ErrorCode.NO_SESSION_PROVIDER,
        ErrorCode.PERMISSION_DENIED,
        ErrorCode.SCOPE_ESCALATION_DENIED,
        ErrorCode.SESSION_EXPIRED,
        ErrorCode.SESSION_NOT_FOUND,
    }
)

# A denial latched with one of these codes stands for the life of the manager.
_TERMINAL_ERRORS: frozenset[ErrorCode] = frozenset(
    {ErrorCode.AGENT_REVOKED, ErrorCode.SCOPE_ESCALATION_DENIED}
)


class RefreshStrategy(str, Enum):
    """Which automatic refreshes the manager may make."""

    ON_DEMAND = "on_demand"
    BACKGROUND = "background"
    DISABLED = "disabled"


class TokenManagerConfig(BaseModel):
    """The refresh policy of a ``TokenManager``."""

    # Infinity and NaN are no numbers of seconds: a NaN wait would corrupt the loop's timers.
    model_config = ConfigDict(frozen=True, allow_inf_nan=False)

    refresh_threshold_ratio: float = Field(default=0.25, gt=0.0, lt=1.0)
    check_interval_seconds: float = Field(default=30.0, gt=0.0)
    max_retry_attempts: int = Field(default=3, ge=1, le=10)
    retry_delay_seconds: float = Field(default=5.0, ge=0.0)
    retry_backoff_multiplier: float = Field(default=2.0, ge=1.0)
    refresh_strategy: RefreshStrategy = RefreshStrategy.ON_DEMAND
    max_scopes: list[str] | None = None


@dataclass(frozen=True)
class ManagedToken:
    """An immutable snapshot of the token the manager holds."""

    auth_token: AuthToken
    acquired_at: datetime
    generation: int

    @property
    def expires_at(self) -> datetime | None:
        return _as_aware(self.auth_token.expires_at)

    def lifetime_seconds(self) -> float | None:
        """Seconds from acquiring the token to its expiry; None when it names no expiry."""
        expires_at = self.expires_at
        if expires_at is None:
            return None
        acquired_at = _as_aware(self.acquired_at)
        assert acquired_at is not None
        return (expires_at - acquired_at).total_seconds()

    def seconds_remaining(self, now: datetime) -> float | None:
        """Seconds from ``now`` to the token's expiry; None when it names no expiry."""
        expires_at = self.expires_at
        if expires_at is None:
            return None
        return (expires_at - now).total_seconds()

    def is_expired(self, now: datetime) -> bool:
        remaining = self.seconds_remaining(now)
        return remaining is not None and remaining <= 0


def _as_aware(value: datetime | None) -> datetime | None:
    """A naive time counts as UTC; an aware one is kept in its own zone."""
    if value is None or value.tzinfo is not None:
        return value
    return value.replace(tzinfo=timezone.utc)


def _parse_scopes(token: AuthToken) -> set[str] | None:
    """The token's space-delimited scopes; None when it declares none at all."""
    if token.scope is None:
        return None
    return set(token.scope.split())


def _utc_now() -> datetime:
    return datetime.now(timezone.utc)


class TokenManager:
    """Serves a valid access token on every call, refreshing it under a policy."""

    def __init__(
        self,
        gateway: IAMGateway,
        organization_id: str,
        initial_token: AuthToken | None = None,
        config: TokenManagerConfig | None = None,
        refresh_callback: RefreshCallback | None = None,
        audit_callback: AuditCallback | None = None,
        agent_id: str | None = None,
        user_id: str | None = None,
        clock: Clock | None = None,
    ) -> None:
        if not organization_id or not organization_id.strip():
            raise ValueError(
                "organization_id is required: refreshes are always organization-scoped"
            )
        self._gateway = gateway
        self._organization_id = organization_id
        self._config = config if config is not None else TokenManagerConfig()
        self._refresh_callback = refresh_callback
        self._audit_callback = audit_callback
        self._agent_id = agent_id
        self._user_id = user_id
        self._clock: Clock = clock if clock is not None else _utc_now

        self._current: ManagedToken | None = None
        if initial_token is not None:
            self._current = ManagedToken(
                auth_token=initial_token, acquired_at=self._now(), generation=0
            )
        self._scope_ceiling: set[str] | None
        if self._config.max_scopes is not None:
            self._scope_ceiling = set(self._config.max_scopes)
        elif initial_token is not None:
            self._scope_ceiling = _parse_scopes(initial_token)
        else:
            self._scope_ceiling = None

        self._lock = asyncio.Lock()
        self._generation = 0
        self._refresh_count = 0
        self._last_error: Error | None = None
        self._denial: Error | None = None
        self._terminal = False
        self._background_task: asyncio.Task[None] | None = None
        self._background_depth = 0

    def _now(self) -> datetime:
        """The clock's time; a naive reading counts as UTC, like every other naive time here."""
        now = _as_aware(self._clock())
        assert now is not None
        return now

    # -- read-only state --------------------------------------------------------------------

    @property
    def organization_id(self) -> str:
        return self._organization_id

    @property
    def config(self) -> TokenManagerConfig:
        return self._config

    @property
    def current_token(self) -> ManagedToken | None:
        return self._current

    @property
    def refresh_count(self) -> int:
        return self._refresh_count

    @property
    def last_error(self) -> Error | None:
        return self._last_error

    @property
    def is_background_refresh_running(self) -> bool:
        return self._background_task is not None and not self._background_task.done()

    @property
    def scope_ceiling(self) -> set[str] | None:
        return None if self._scope_ceiling is None else set(self._scope_ceiling)

    # -- serving ----------------------------------------------------------------------------

    async def get_valid_token(self) -> Result[AuthToken]:
        """A token that is valid now, refreshed first when the policy says so."""
        if self._terminal and self._denial is not None:
            return Result.err(self._denial)
        observed = self._generation
        current = self._current
        if self._denial is None and current is not None and not self._should_refresh(current):
            return Result.ok(current.auth_token)
        if self._config.refresh_strategy is RefreshStrategy.DISABLED:
            return self._serve_without_refresh(current)
        return await self._refresh(force=False, observed_generation=observed)

    async def get_headers(self) -> Result[dict[str, str]]:
        """The "Authorization" header for the current token."""
        result = await self.get_valid_token()
        if result.is_err:
            return Result.err(result.error)
        token = result.value
        scheme = token.token_type if token.token_type else "Bearer"
        return Result.ok({"Authorization": f"{scheme} {token.access_token}"})

    async def force_refresh(self) -> Result[AuthToken]:
        """Replace the token now, e.g. after a resource server answered 401."""
        if self._terminal and self._denial is not None:
            return Result.err(self._denial)
        return await self._refresh(force=True, observed_generation=self._generation)

    # -- background refresh -----------------------------------------------------------------

    @contextlib.asynccontextmanager
    async def auto_refresh_context(self) -> AsyncIterator[TokenManager]:
        """Keep the token fresh in the background while the block runs (BACKGROUND strategy)."""
        self._start_background_refresh()
        try:
            yield self
        finally:
            await self._stop_background_refresh()

    def _start_background_refresh(self) -> None:
        self._background_depth += 1
        strategy = self._config.refresh_strategy
        if strategy is not RefreshStrategy.BACKGROUND:
            if strategy is RefreshStrategy.DISABLED:
                logger.warning("auto_refresh_context is a no-op: refresh_strategy is DISABLED")
            return
        if self.is_background_refresh_running:
            return
        self._background_task = asyncio.create_task(self._background_loop())

    async def _stop_background_refresh(self) -> None:
        self._background_depth = max(0, self._background_depth - 1)
        if self._background_depth > 0:
            return
        task, self._background_task = self._background_task, None
        if task is None or task.done():
            return
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

    async def _background_loop(self) -> None:
        while True:
            try:
                await asyncio.sleep(self._config.check_interval_seconds)
                if self._terminal:
                    logger.warning(
                        "Background refresh stopping: token manager is in a terminal denied state"
                    )
                    return
                current = self._current
                if current is None or self._should_refresh(current) or self._denial is not None:
                    result = await self._refresh(force=False, observed_generation=self._generation)
                    if result.is_err:
                        logger.warning("Background refresh failed: %s", result.error.message)
            except Exception:  # cancellation is no Exception: it still ends the loop
                logger.exception("Unexpected error in background refresh loop; continuing")

    # -- refresh coordination ---------------------------------------------------------------

    def _should_refresh(self, token: ManagedToken) -> bool:
        """Whether the token is in the refresh zone or expired."""
        now = self._now()
        remaining = token.seconds_remaining(now)
        if remaining is None:
            return False
        if remaining <= 0:
            return True
        lifetime = token.lifetime_seconds()
        if lifetime is None or lifetime <= 0:
            return True
        return remaining <= lifetime * self._config.refresh_threshold_ratio

    def _serve_without_refresh(self, current: ManagedToken | None) -> Result[AuthToken]:
        if self._denial is not None:
            return Result.err(self._denial)
        if current is not None and not current.is_expired(self._now()):
            return Result.ok(current.auth_token)
        return Result.err_from_code(
            ErrorCode.SESSION_EXPIRED,
            "Token needs refreshing but refresh_strategy is DISABLED; call force_refresh()",
        )

    async def _refresh(self, *, force: bool, observed_generation: int) -> Result[AuthToken]:
        async with self._lock:
            if self._terminal and self._denial is not None:
                return Result.err(self._denial)
            adopted = self._adopt_peer_refresh(observed_generation)
            if adopted is not None:
                return adopted
            previous = self._current
            denial = await self._check_principal_active()
            if denial is not None:
                return self._latch_denial(denial)
            self._denial = None
            return await self._perform_refresh(previous, force=force)

    def _adopt_peer_refresh(self, observed_generation: int) -> Result[AuthToken] | None:
        """The token a peer installed while this caller waited for the lock, if usable."""
        if self._generation == observed_generation or self._denial is not None:
            return None
        current = self._current
        if current is None or current.is_expired(self._now()):
            return None
        return Result.ok(current.auth_token)

    # -- one refresh ------------------------------------------------------------------------

    async def _check_principal_active(self) -> Error | None:
        """Whether the bound agent may still hold tokens; None when it may."""
        agent_id = self._agent_id
        if agent_id is None:
            return None
        provider = self._gateway.agent_provider
        if provider is None:
            return Error.from_code(
                ErrorCode.NO_AGENT_PROVIDER,
                f"agent_id '{shown_text(agent_id)}' was supplied but the gateway has no agent provider to "
                "verify its status against; refusing to refresh",
            )
        try:
            agent = await provider.get_agent(agent_id, self._organization_id)
        except ProviderUnavailableError as exc:
            return _outage_answer(exc, "agent_provider")
        except Exception as exc:
            return Error.from_exception(exc, ErrorCode.PROVIDER_ERROR, {"agent_id": agent_id})
        if agent is None:
            return Error.from_code(
                ErrorCode.AGENT_NOT_FOUND,
                f"Agent '{shown_text(agent_id)}' no longer exists; refusing to refresh",
            )
        status = agent.status
        if status == AgentStatus.REVOKED:
            return Error.from_code(
                ErrorCode.AGENT_REVOKED,
                f"Agent '{shown_text(agent_id)}' is revoked; refusing to refresh",
            )
        if status == AgentStatus.SUSPENDED:
            return Error.from_code(
                ErrorCode.AGENT_SUSPENDED,
                f"Agent '{shown_text(agent_id)}' is suspended; refusing to refresh",
            )
        if status != AgentStatus.ACTIVE:
            shown = status.value if isinstance(status, Enum) else status
            return Error.from_code(
                ErrorCode.INVALID_STATE,
                f"Agent '{shown_text(agent_id)}' is not active (status={shown}); refusing to refresh",
            )
        return None

    async def _perform_refresh(
        self, previous: ManagedToken | None, *, force: bool
    ) -> Result[AuthToken]:
        """Ask the source with retries and backoff; admit and install what it returns."""
        limit = self._config.max_retry_attempts
        error: Error | None = None
        attempt = 0
        for attempt in range(1, limit + 1):
            result = await self._invoke_refresh_source(previous)
            if result.is_ok:
                violation = self._validate_candidate(result.value)
                if violation is None:
                    return self._install(result.value, forced=force)
                if violation.code in _TERMINAL_ERRORS:
                    return self._latch_denial(violation)
                error = violation
                break
            error = result.error
            if error.code in _NON_RETRYABLE_ERRORS or attempt == limit:
                break
            delay = self._retry_delay(attempt)
            logger.warning(
                "Token refresh attempt %d/%d failed (%s); retrying in %.1fs",
                attempt,
                limit,
                error.code.value,
                delay,
            )
            await asyncio.sleep(delay)
        if error is None:
            error = Error.from_code(
                ErrorCode.INTERNAL_ERROR, "Token refresh failed for an unknown reason"
            )
        self._last_error = error
        self._emit_failure(error, attempts=attempt)
        current = self._current
        if force or current is None or current.is_expired(self._now()):
            return Result.err(error)
        return Result.ok(current.auth_token)

    def _retry_delay(self, attempt: int) -> float:
        """The wait after failed attempt ``attempt``; a power beyond floats waits for ever
        rather than raising out of the refresh."""
        base = self._config.retry_delay_seconds
        if base == 0:
            return 0.0
        try:
            growth = self._config.retry_backoff_multiplier ** (attempt - 1)
        except OverflowError:
            growth = math.inf
        return base * growth

    async def _invoke_refresh_source(self, previous: ManagedToken | None) -> Result[AuthToken]:
        previous_token = previous.auth_token if previous is not None else None
        try:
            if self._refresh_callback is not None:
                return await self._refresh_callback(self._organization_id, previous_token)
            if previous_token is None or not previous_token.refresh_token:
                return Result.err_from_code(ErrorCode.INVALID_TOKEN, "No refresh token available")
            refresh_expires_at = _as_aware(previous_token.refresh_expires_at)
            if refresh_expires_at is not None and refresh_expires_at <= self._now():
                return Result.err_from_code(
                    ErrorCode.SESSION_EXPIRED,
                    "Refresh token has expired; re-authentication is required",
                )
            return await self._gateway.refresh_session(
                previous_token.refresh_token, self._organization_id
            )
        except ProviderUnavailableError as exc:
            return Result.err(_outage_answer(exc))
        except Exception as exc:
            return Result.err_from_exception(exc, ErrorCode.PROVIDER_ERROR)

    def _validate_candidate(self, candidate: AuthToken) -> Error | None:
        if not candidate.access_token or not candidate.access_token.strip():
            return Error.from_code(
                ErrorCode.INVALID_TOKEN, "Refresh source returned an empty access token"
            )
        expires_at = _as_aware(candidate.expires_at)
        if expires_at is not None and expires_at <= self._now():
            return Error.from_code(
                ErrorCode.SESSION_EXPIRED, "Refresh source returned a token that is already expired"
            )
        return self._validate_scopes(candidate)

    def _validate_scopes(self, candidate: AuthToken) -> Error | None:
        scopes = _parse_scopes(candidate)
        if scopes is None:
            return None
        ceiling = self._scope_ceiling
        if ceiling is None:
            return Error.from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                "Refreshed token declares scopes but no authority ceiling is known; set "
                "TokenManagerConfig.max_scopes to declare the scopes this token may ever hold",
                {"refreshed_scopes": sorted(scopes)},
            )
        # Handing authority on is the child-within-parent question: a wildcard is admitted only
        # where the ceiling holds "*" or that very wildcard, so the ceiling never widens.
        widened = sorted(scopes_not_within(scopes, ceiling))
        if not widened:
            return None
        return Error.from_code(
            ErrorCode.SCOPE_ESCALATION_DENIED,
            "Refreshed token widens authority with scopes not permitted by the ceiling: "
            + ", ".join(widened),
            {"widened_scopes": widened, "scope_ceiling": sorted(ceiling)},
        )

    def _install(self, candidate: AuthToken, *, forced: bool) -> Result[AuthToken]:
        scopes = _parse_scopes(candidate)
        if scopes is not None:
            self._scope_ceiling = scopes
        self._generation += 1
        self._refresh_count += 1
        self._current = ManagedToken(
            auth_token=candidate, acquired_at=self._now(), generation=self._generation
        )
        self._last_error = None
        self._emit(
            self._event(
                AuditEventType.TOKEN_REFRESHED,
                AuditSeverity.INFO,
                "Access token refreshed",
                self._details(forced=forced, generation=self._generation),
            )
        )
        return Result.ok(candidate)

    def _latch_denial(self, error: Error) -> Result[AuthToken]:
        self._denial = error
        self._last_error = error
        if error.code in _TERMINAL_ERRORS:
            self._terminal = True
        self._emit(
            self._event(
                _denial_event_type(error.code),
                AuditSeverity.WARNING,
                error.message,
                self._details(**{"terminal": self._terminal, **error.details}),
                error_code=error.code.value,
            )
        )
        return Result.err(error)

    # -- audit ------------------------------------------------------------------------------

    def _emit_failure(self, error: Error, *, attempts: int) -> None:
        self._emit(
            self._event(
                AuditEventType.TOKEN_VALIDATION_FAILED,
                AuditSeverity.ERROR,
                f"Token refresh failed: {error.message}",
                self._details(attempts=attempts),
                error_code=error.code.value,
            )
        )

    def _details(self, **extra: Any) -> dict[str, Any]:
        details: dict[str, Any] = {
            "refresh_strategy": self._config.refresh_strategy.value,
            "refresh_count": self._refresh_count,
        }
        if self._agent_id is not None:
            details["agent_id"] = self._agent_id
        details.update(extra)
        return details

    def _emit(self, event: AuditEvent) -> None:
        if self._audit_callback is None:
            return
        try:
            self._audit_callback(event)
        except Exception:
            logger.exception(
                "Audit callback raised while handling %s", shown_text(event.event_type)
            )

    def _event(
        self,
        event_type: AuditEventType,
        severity: AuditSeverity,
        message: str,
        details: dict[str, Any],
        error_code: str | None = None,
    ) -> AuditEvent:
        return AuditEvent(
            event_type=event_type,
            severity=severity,
            user_id=self._user_id,
            organization_id=self._organization_id,
            resource_id=self._agent_id,
            error_code=error_code,
            message=message,
            details=details,
        )


def _denial_event_type(code: ErrorCode) -> AuditEventType:
    """The closest standard audit event type for a denial's code."""
    if code is ErrorCode.AGENT_REVOKED:
        return AuditEventType.AGENT_REVOKED
    if code is ErrorCode.AGENT_SUSPENDED:
        return AuditEventType.AGENT_SUSPENDED
    if code is ErrorCode.SCOPE_ESCALATION_DENIED:
        return AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED
    return AuditEventType.TOKEN_VALIDATION_FAILED


__all__ = [
    "AuditCallback",
    "Clock",
    "ManagedToken",
    "RefreshCallback",
    "RefreshStrategy",
    "TokenManager",
    "TokenManagerConfig",
]


def _outage_answer(exc: ProviderUnavailableError, slot: str | None = None) -> Error:
    """The answer of an outage, named by ``slot`` where it names no provider of its own."""
    # Loaded with the first outage, so that importing the package stays as light as it was.
    from kavex.core.unavailability import named_outage, outage_error

    return outage_error(exc if slot is None else named_outage(exc, slot))
