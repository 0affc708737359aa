from __future__ import annotations

import asyncio
import logging
from typing import Any

import pytest
from asgiref.sync import iscoroutinefunction
from django.test import RequestFactory

from kavex.core.exceptions import AuthenticationError
from kavex.django.agent_middleware import DELEGATION_TOKEN_HEADER, KavexAgentMiddleware
from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack
from tests.django.guarded import OK
from tests.django.guarded import ok_async_view as async_view
from tests.django.guarded import ok_view as view

LOGGER = "kavex.django.agent_middleware"


def with_token(token: str | None) -> Any:
    meta = {} if token is None else {DELEGATION_TOKEN_HEADER: token}
    return RequestFactory().get("/", **meta)


def attributes(request: Any) -> tuple[Any, Any, Any]:
    return request.kavex_delegation_token, request.kavex_delegation_chain, request.kavex_agent


def records(caplog: pytest.LogCaptureFixture) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_a_valid_token_of_an_active_agent_sets_all_three(memory: MemoryStack) -> None:
    agent = memory.agent()
    token = memory.delegate(agent, ["docs:read"])
    request = with_token(token.token)
    assert KavexAgentMiddleware(view)(request) is OK
    found, chain, who = attributes(request)
    assert (found.agent_id, chain, who.id) == (agent.id, found.chain, agent.id)


@pytest.mark.parametrize("value", [None, ""])
def test_without_a_token_nothing_is_looked_up(
    value: str | None, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    request = with_token(value)  # no gateway is registered: a look-up would be logged
    assert KavexAgentMiddleware(view)(request) is OK
    assert attributes(request) == (None, None, None)
    assert records(caplog) == []


@pytest.mark.parametrize("change", ["suspend_agent", "revoke_agent"])
def test_an_agent_stopped_after_issue_is_refused_at_once(memory: MemoryStack, change: str) -> None:
    agent = memory.agent()
    token = memory.delegate(agent, ["docs:read"])
    middleware = KavexAgentMiddleware(view)
    first = with_token(token.token)
    middleware(first)
    assert first.kavex_agent is not None
    run_sync(getattr(memory.gateway, change)(agent.id))
    again = with_token(token.token)
    middleware(again)
    assert attributes(again) == (None, None, None)


@pytest.mark.parametrize("token", ["not-a-token", "   "])
def test_a_token_that_does_not_validate_is_quiet(
    memory: MemoryStack, token: str, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    request = with_token(token)
    KavexAgentMiddleware(view)(request)
    assert attributes(request) == (None, None, None)
    assert records(caplog) == []
    assert memory.audit.of_type("delegation_validation_failed")


def test_without_a_gateway_the_failure_is_logged_at_debug(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    request = with_token("some-token")
    KavexAgentMiddleware(view)(request)
    assert attributes(request) == (None, None, None)
    assert records(caplog)[0] == (
        logging.DEBUG,
        "Kavex agent authentication failed: IAMGateway not configured. Call set_iam_gateway() "
        "during app startup, typically in your AppConfig.ready() method.",
    )


@pytest.mark.parametrize(
    ("error", "level"),
    [(AuthenticationError("refused"), logging.DEBUG), (OSError("registry down"), logging.WARNING)],
)
@pytest.mark.parametrize("failing", ["the chain's read", "the middleware's own"])
def test_lookup_failures_are_logged_and_the_request_goes_on(
    memory: MemoryStack,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    error: Exception,
    level: int,
    failing: str,
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    token = memory.delegate(memory.agent(), ["docs:read"])

    async def fail(*_: Any) -> Any:
        raise error

    if failing == "the chain's read":
        # The gateway's check reads the agents of the chain, the token's agent among them.
        monkeypatch.setattr(memory.agents, "get_agents", fail)
    else:
        # A gateway whose check is replaced brings no agent record: the middleware looks the
        # agent up itself, and only that look-up fails.
        monkeypatch.setattr(
            memory.gateway, "validate_delegation_token", memory.gateway.validate_delegation_token
        )
        monkeypatch.setattr(memory.agents, "get_agent", fail)
    request = with_token(token.token)
    assert KavexAgentMiddleware(view)(request) is OK
    assert attributes(request) == (None, None, None)
    assert [lvl for lvl, _ in records(caplog)] == [level]


async def test_the_asynchronous_chain_awaits_the_gateway(memory: MemoryStack) -> None:
    agent = await asyncio.to_thread(memory.agent)
    token = await asyncio.to_thread(memory.delegate, agent, ["docs:read"])
    middleware = KavexAgentMiddleware(async_view)
    assert iscoroutinefunction(middleware)
    request = with_token(token.token)
    assert await middleware(request) is OK  # type: ignore[misc]
    assert request.kavex_agent.id == agent.id
