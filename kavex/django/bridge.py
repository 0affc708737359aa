"""The sync bridge of the Django integration: one long-lived event loop per process.

Every gateway call of the integration runs on this loop, in a background thread: synchronous
code hands its coroutine over with ``run_sync`` and waits, asynchronous code (the ASGI server's
loop) with ``run_on_bridge`` and awaits. So the resources a provider binds to its loop
(connection pools, the audit writer's task, HTTP clients) live on one loop whichever thread or
server loop serves the request; an asyncpg connection used from two loops fails midway and may
stay inside its transaction, holding its row locks. A forked child starts a loop of its own,
and the gateway is closed on this loop when the process exits.
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import inspect
import os
import threading
from collections.abc import Awaitable, Callable
from functools import wraps
from typing import TYPE_CHECKING, Any, TypeVar

from kavex.core.event_loop import running_loop

if TYPE_CHECKING:
    from django.http import HttpRequest

__all__ = [
    "call_on_bridge",
    "is_async_request",
    "run_on_bridge",
    "run_sync",
    "running_bridge",
    "sync_and_async",
]

T = TypeVar("T")

_ERR_IN_LOOP = "Cannot call run_sync from async context. Use 'await run_on_bridge(...)' instead."

_bridge_lock = threading.Lock()
_bridge_loop: asyncio.AbstractEventLoop | None = None


def _bridge() -> asyncio.AbstractEventLoop:
    """The shared loop, started in its own daemon thread on first need."""
    global _bridge_loop
    loop = _bridge_loop
    if loop is not None and not loop.is_closed():
        return loop
    with _bridge_lock:
        if _bridge_loop is None or _bridge_loop.is_closed():
            _bridge_loop = asyncio.new_event_loop()
            threading.Thread(
                target=_bridge_loop.run_forever, name="kavex-sync-bridge", daemon=True
            ).start()
            _close_gateway_at_exit()
        return _bridge_loop


def running_bridge() -> asyncio.AbstractEventLoop | None:
    """This process's bridge loop, or None when none has started here."""
    loop = _bridge_loop
    return loop if loop is not None and loop.is_running() else None


_exit_hook_registered = False


def _close_gateway_at_exit() -> None:
    # The bridge's daemon thread dies with the interpreter, and with it whatever the gateway
    # still holds: close the gateway first. Registered once; a forked child inherits it.
    global _exit_hook_registered
    if not _exit_hook_registered:
        atexit.register(close_gateway)
        _exit_hook_registered = True


async def _close(gateway: Any) -> None:
    close = getattr(gateway, "close", None)  # a test double may have none
    if close is not None:
        await close()


def closing_on_bridge() -> concurrent.futures.Future[None] | None:
    """The closing of the registered gateway, started on this process's bridge; None when
    there is nothing to close here (no gateway, or no gateway call made in this process)."""
    from kavex.django.conf import registered_gateway

    bridge = running_bridge()
    gateway = registered_gateway()
    if bridge is None or gateway is None:
        return None
    return asyncio.run_coroutine_threadsafe(_close(gateway), bridge)


def close_gateway() -> None:
    """Close the registered gateway on the bridge and wait until it is closed; nothing to do
    when no gateway call was made in this process. Called at the interpreter's exit."""
    closing = closing_on_bridge()
    if closing is not None:
        closing.result()


def _forget_bridge() -> None:
    # A forked child has the loop object but not the thread that ran it: start anew.
    global _bridge_loop, _bridge_lock
    _bridge_loop = None
    _bridge_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_bridge)


async def _awaited(awaitable: Awaitable[T]) -> T:
    return await awaitable


def _submit(coro: Awaitable[T]) -> concurrent.futures.Future[T]:
    """Start ``coro`` on the bridge loop; it runs in a copy of the caller's context variables
    (the audit context among them), as a task of its own would."""
    return asyncio.run_coroutine_threadsafe(_awaited(coro), _bridge())


def run_sync(coro: Awaitable[T]) -> T:
    """Run ``coro`` to completion on the bridge loop and return its result.

    Refused with ``RuntimeError`` inside a running loop: asynchronous code awaits
    ``run_on_bridge`` instead.
    """
    if running_loop() is not None:
        if asyncio.iscoroutine(coro):
            coro.close()  # never to run: spare the caller a "never awaited" warning
        raise RuntimeError(_ERR_IN_LOOP)
    future = _submit(coro)
    try:
        return future.result()
    except BaseException:
        # The caller gives up (an interrupt, say): the work must not go on without it.
        future.cancel()
        raise


async def run_on_bridge(coro: Awaitable[T]) -> T:
    """Await ``coro`` run on the bridge loop, from asynchronous code on any loop.

    Cancelling the caller cancels the work on the bridge, where its own clean-up runs.
    """
    if asyncio.get_running_loop() is _bridge():
        return await coro
    return await asyncio.wrap_future(_submit(coro))


async def _called(func: Callable[..., object], args: tuple[object, ...]) -> None:
    func(*args)


def call_on_bridge(func: Callable[..., object], *args: object) -> None:
    """Call the plain function ``func`` on the bridge loop's thread, in the caller's context
    (for gateway steps that hand work to the running loop, such as audit handlers).

    Synchronous code waits for the call; code on another running loop, which must not block,
    only starts it.
    """
    loop = running_loop()
    if loop is None:
        run_sync(_called(func, args))
        return
    bridge = _bridge()
    if loop is bridge:
        func(*args)
    else:
        bridge.call_soon_threadsafe(func, *args)  # in a copy of the caller's context


def is_async_request(request: HttpRequest) -> bool:
    """Whether the caller runs inside an event loop; the request itself is not consulted."""
    return running_loop() is not None


def sync_and_async(func: Callable[..., Awaitable[T]]) -> Callable[..., T | Awaitable[T]]:
    """Serve both kinds of caller: an awaitable inside a running loop, the result outside;
    either way the work runs on the bridge loop."""

    @wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> T | Awaitable[T]:
        coro = func(*args, **kwargs)
        if running_loop() is not None:
            return run_on_bridge(coro) if inspect.isawaitable(coro) else coro
        return run_sync(coro)

    return wrapper
