"""The gateway's life: its providers prepared and released, and their health."""

from __future__ import annotations

import asyncio
from typing import Any

from kavex.core.gateway.construction import _distinct, _GatewayBase
from kavex.core.gateway.logs import logger
from kavex.core.types.result import Result

_HEALTH_SLOTS = (
    "auth_provider",
    "user_store",
    "session_provider",
    "organization_provider",
    "api_key_provider",
    "third_party_provider",
    "dpop_provider",
    "agent_provider",
)


class _LifecycleMixin(_GatewayBase):
    """Start, stop and health of the configured providers."""

    async def _check_provider_health(self, provider: Any) -> bool:
        try:
            healthy: bool = await provider.health_check()
        except Exception:
            return False
        return healthy

    async def health_check(self) -> Result[dict[str, bool]]:
        """The health of each configured provider, by slot name (the partner registry aside).

        Each distinct provider is probed once, however many slots it fills, and the probes run
        side by side: the answer comes within the slowest probe's own time-out."""
        probed: dict[str, Any] = {}
        for name in _HEALTH_SLOTS:
            provider = getattr(self, f"_{name}")
            if provider is None:
                continue
            # The DPoP contract declares no health check: a provider without one is left out
            # rather than reported unhealthy.
            if name == "dpop_provider" and not self._dpop_reports_health:
                continue
            probed[name] = provider
        providers = list(_distinct(list(probed.values())))
        answers = await asyncio.gather(*map(self._check_provider_health, providers))
        health = {id(provider): answer for provider, answer in zip(providers, answers, strict=True)}
        return Result.ok({name: health[id(provider)] for name, provider in probed.items()})

    async def initialize(self) -> None:
        """Let each distinct provider that offers ``initialize`` prepare its resources, in slot
        order; the slots are walked afresh at every call."""
        from kavex.core.protocols import SupportsInitialize

        for provider in _distinct(self._slots()):
            if isinstance(provider, SupportsInitialize):
                await provider.initialize()

    async def close(self) -> None:
        """Let each distinct provider that has a member ``close`` release its resources, in
        slot order, the slots walked afresh at every call: a presence test, so that a
        provider behind a wrapper that forwards its members is closed too. Every provider is
        closed even when one fails, and the first failure is raised afterwards."""
        first_failure: Exception | None = None
        for provider in _distinct(self._slots()):
            if not hasattr(provider, "close"):
                continue
            try:
                await provider.close()
            except Exception as exc:
                if first_failure is None:
                    first_failure = exc
                else:
                    logger.error(
                        "Failed to close provider %s", type(provider).__name__, exc_info=exc
                    )
        if first_failure is not None:
            raise first_failure
