from __future__ import annotations

import asyncio
import logging
import threading
from types import SimpleNamespace
from typing import Any

import pytest

from kavex.django._audit import api_key_actor_id, api_key_organization_id, emit_permission_denied
from kavex.django.decorators import require_role
from kavex.django.utils import run_on_bridge
from tests.django.conftest import MemoryStack
from tests.django.guarded import a_request, a_user, ok_async_view

LOGGER = "kavex.django._audit"


def test_a_denial_is_recorded_once_with_its_context(memory: MemoryStack) -> None:
    emit_permission_denied("user-1", "users:delete", "org-1")
    (event,) = memory.audit.events
    assert (event.event_type, event.severity, event.user_id, event.organization_id) == (
        "permission_denied",
        "warning",
        "user-1",
        "org-1",
    )
    assert (event.resource_id, event.error_code, event.message, event.details) == (
        None,
        "permission_denied",
        "Permission denied: users:delete",
        {"permission": "users:delete"},
    )


@pytest.mark.parametrize(("given", "recorded"), [(None, None), ("", "")])
def test_the_organisation_is_recorded_as_given(
    memory: MemoryStack, given: str | None, recorded: str | None
) -> None:
    emit_permission_denied("user-1", "a:b", given)
    assert memory.denials() == [("user-1", "a:b", recorded)]


async def test_denials_reach_the_handlers_on_the_bridge_loop(
    memory: MemoryStack, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The native store's handler queues each event on the running loop, where its pool is.
    loops: list[Any] = []
    monkeypatch.setattr(memory.audit, "handle", lambda event: loops.append(running_loop()))
    bridge = await run_on_bridge(current_loop())
    emit_permission_denied("user-1", "a:b")  # a coroutine view's guard: on this loop
    await run_on_bridge(asyncio.sleep(0))  # after what the denial queued there
    await asyncio.to_thread(emit_permission_denied, "user-1", "a:b")  # a plain view's guard
    assert loops == [bridge, bridge]


async def _hold(started: threading.Event, release: threading.Event) -> None:
    started.set()
    release.wait()  # keeps the bridge's thread busy: what is handed to it waits


async def test_a_coroutine_guards_denial_is_recorded_by_the_gateway_that_refused(
    memory: MemoryStack,
) -> None:
    started, release = threading.Event(), threading.Event()
    busy = asyncio.ensure_future(run_on_bridge(_hold(started, release)))
    await asyncio.to_thread(started.wait)
    try:
        refused = await require_role("admin")(ok_async_view)(a_request(user=a_user()))
        assert refused.status_code == 403
        later = MemoryStack()  # another gateway is registered before the bridge gets to it
    finally:
        release.set()
        await busy
    assert await asyncio.to_thread(memory.denials) == [("user-1", "role:admin", None)]
    assert await asyncio.to_thread(later.denials) == []


def running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


async def current_loop() -> asyncio.AbstractEventLoop | None:
    return running_loop()


def test_without_a_gateway_the_denial_is_skipped_quietly(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    emit_permission_denied("user-1", "a:b")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (
            logging.DEBUG,
            "No IAMGateway configured; skipping permission-denied audit event for user user-1",
        )
    ]


def test_a_failing_audit_step_is_logged_and_swallowed(
    memory: MemoryStack, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    def broken(event: Any) -> None:
        raise RuntimeError("sink down")

    monkeypatch.setattr(memory.gateway, "_emit_audit_event", broken)
    emit_permission_denied("user-1", "a:b")
    assert caplog.messages == ["Failed to record permission-denied audit event for user user-1"]
    assert caplog.records[0].exc_info is not None


def test_a_failing_audit_handler_does_not_reach_the_caller(memory: MemoryStack) -> None:
    memory.audit.fail = True
    emit_permission_denied("user-1", "a:b")


@pytest.mark.parametrize(
    ("identity", "actor"),
    [
        (SimpleNamespace(user_id="user-7", api_key_id="k-1"), "user-7"),
        (SimpleNamespace(user_id=None, api_key_id="k-1"), "api_key:k-1"),
        (SimpleNamespace(user_id="", api_key_id="k-1"), "api_key:k-1"),
        (SimpleNamespace(user_id=None, api_key_id=""), "api_key:unknown"),
        (object(), "api_key:unknown"),
    ],
)
def test_the_actor_of_a_key(identity: Any, actor: str) -> None:
    assert api_key_actor_id(identity) == actor


def test_the_organisation_of_a_key() -> None:
    assert api_key_organization_id(SimpleNamespace(organization_id="org-1")) == "org-1"
    assert api_key_organization_id(SimpleNamespace(organization_id=None)) is None
    assert api_key_organization_id(object()) is None
