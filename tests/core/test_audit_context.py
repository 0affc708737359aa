"""The audit context follows tasks and threads and is replaced and cleared whole."""

import asyncio
import threading
from collections.abc import Iterator

import pydantic
import pytest

from kavex.core.audit_context import (
    AuditContext,
    clear_audit_context,
    get_audit_context,
    set_audit_context,
)


@pytest.fixture(autouse=True)
def _no_leftover_context() -> Iterator[None]:
    # Synchronous tests share the main thread's context; start and end each one without a value.
    clear_audit_context()
    yield
    clear_audit_context()


def test_set_replaces_whole_and_clear_empties() -> None:
    assert get_audit_context() is None
    set_audit_context()
    assert get_audit_context() == AuditContext(ip_address=None, user_agent=None)
    set_audit_context("10.0.0.1", "curl/8")
    assert get_audit_context() == AuditContext(ip_address="10.0.0.1", user_agent="curl/8")
    set_audit_context(user_agent="worker")
    assert get_audit_context() == AuditContext(ip_address=None, user_agent="worker")
    clear_audit_context()
    assert get_audit_context() is None


def test_context_is_frozen_and_hashable() -> None:
    context = AuditContext(ip_address="10.0.0.1")
    with pytest.raises(pydantic.ValidationError):
        context.ip_address = "10.0.0.2"  # type: ignore[misc]
    with pytest.raises(pydantic.ValidationError):
        context.extra = "x"  # type: ignore[attr-defined]
    assert hash(context) == hash(AuditContext(ip_address="10.0.0.1"))


async def test_each_task_sees_its_own_context() -> None:
    set_audit_context("10.0.0.1", "parent")

    async def request(address: str) -> AuditContext | None:
        set_audit_context(address, "child")
        await asyncio.sleep(0)
        return get_audit_context()

    seen = await asyncio.gather(request("10.0.0.2"), request("10.0.0.3"))
    assert [context.ip_address for context in seen if context] == ["10.0.0.2", "10.0.0.3"]
    # What a child set does not reach its parent.
    assert get_audit_context() == AuditContext(ip_address="10.0.0.1", user_agent="parent")


async def test_background_task_keeps_the_request_context_after_clear() -> None:
    set_audit_context("10.0.0.1", "request")
    cleared = asyncio.Event()

    async def background() -> AuditContext | None:
        await cleared.wait()
        return get_audit_context()

    task = asyncio.create_task(background())
    clear_audit_context()
    cleared.set()
    assert await task == AuditContext(ip_address="10.0.0.1", user_agent="request")
    assert get_audit_context() is None


def test_a_thread_has_its_own_value() -> None:
    set_audit_context("10.0.0.1")
    seen: list[AuditContext | None] = []
    thread = threading.Thread(target=lambda: seen.append(get_audit_context()))
    thread.start()
    thread.join()
    assert seen == [None]
