"""Request helpers of the Django integration: the sync bridge, header extractors and accessors.

Every gateway call of the integration runs on one long-lived event loop per process, in a
background thread: synchronous code hands its coroutine over with ``run_sync`` and waits,
asynchronous code (the ASGI server's loop) with ``run_on_bridge`` and awaits. So the resources
a provider binds to its loop (connection pools, the audit writer's task, HTTP clients) live on
one loop whichever thread or server loop serves the request; an asyncpg connection used from
two loops fails midway and may stay inside its transaction, holding its row locks.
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

if TYPE_CHECKING:
    from django.http import HttpRequest

    from kavex.core.types.user import User

__all__ = [
    "RequestAttributesMixin",
    "extract_api_key_from_request",
    "extract_dpop_credentials_from_request",
    "extract_organization_id_from_request",
    "extract_token_from_request",
    "call_on_bridge",
    "is_async_request",
    "run_on_bridge",
    "run_sync",
    "sync_and_async",
]

T = TypeVar("T")

_ERR_IN_LOOP = "Cannot call run_sync from async context. Use 'await run_on_bridge(...)' instead."
_DPOP_SCHEME = "dpop"
_DPOP_PROOF_HEADER = "DPoP"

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
        from kavex.django.shutdown import close_gateway

        atexit.register(close_gateway)
        _exit_hook_registered = True


def _forget_bridge() -> None:
    # A forked child has the loop object but not the thread that ran it: start anew.
    global _bridge_loop, _bridge_lock
    _bridge_loop = None
    _bridge_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_bridge)


def _in_running_loop() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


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
    if _in_running_loop():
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
    if not _in_running_loop():
        run_sync(_called(func, args))
        return
    bridge = _bridge()
    if asyncio.get_running_loop() is bridge:
        func(*args)
    else:
        bridge.call_soon_threadsafe(func, *args)  # in a copy of the caller's context


def is_async_request(request: HttpRequest) -> bool:
    """Whether the caller runs inside an event loop; the request itself is not consulted."""
    return _in_running_loop()


def sync_and_async(func: Callable[..., Awaitable[T]]) -> Callable[..., T | Awaitable[T]]:
    """Serve both kinds of caller: an awaitable inside a running loop, the result outside;
    either way the work runs on the bridge loop."""

    @wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> T | Awaitable[T]:
        coro = func(*args, **kwargs)
        if _in_running_loop():
            return run_on_bridge(coro) if inspect.isawaitable(coro) else coro
        return run_sync(coro)

    return wrapper


def _meta_key(header_name: str) -> str:
    return "HTTP_" + header_name.upper().replace("-", "_")


def _authorization(request: HttpRequest) -> tuple[str, str] | None:
    """The scheme word and the token of the token header, when it holds exactly those two."""
    from kavex.django.conf import get_settings

    value = request.META.get(_meta_key(get_settings().TOKEN_HEADER))
    if not isinstance(value, str):
        return None
    parts = value.split()
    if len(parts) != 2:
        return None
    return parts[0], parts[1]


def extract_token_from_request(request: HttpRequest) -> str | None:
    """The token under the configured scheme word (any case), or None."""
    from kavex.django.conf import get_settings

    found = _authorization(request)
    if found is None or found[0].lower() != get_settings().TOKEN_TYPE.lower():
        return None
    return found[1]


def extract_dpop_credentials_from_request(request: HttpRequest) -> tuple[str, str] | None:
    """The access token under the DPoP scheme and the request's ``DPoP`` proof, or None when
    either is missing."""
    found = _authorization(request)
    if found is None or found[0].lower() != _DPOP_SCHEME:
        return None
    proof = request.META.get(_meta_key(_DPOP_PROOF_HEADER))
    if not isinstance(proof, str) or not proof.strip():
        return None
    return found[1], proof


def extract_organization_id_from_request(request: HttpRequest) -> str | None:
    """The organisation header's value as sent (empty and blank values included), or None."""
    from kavex.django.conf import get_settings

    value = request.META.get(_meta_key(get_settings().ORGANIZATION_ID_HEADER))
    return value if isinstance(value, str) else None


def extract_api_key_from_request(request: HttpRequest) -> str | None:
    """The API key header's value as sent, or None when it is absent, empty or blank."""
    from kavex.django.conf import get_settings

    value = request.META.get(_meta_key(get_settings().API_KEY_HEADER))
    if not isinstance(value, str) or not value.strip():
        return None
    return value


class RequestAttributesMixin:
    """Accessors for the request attributes that the authentication middleware sets."""

    @staticmethod
    def get_kavex_user(request: HttpRequest) -> User | None:
        return getattr(request, "kavex_user", None)

    @staticmethod
    def get_kavex_organization_id(request: HttpRequest) -> str | None:
        return getattr(request, "kavex_organization_id", None)

    @staticmethod
    def is_kavex_authenticated(request: HttpRequest) -> bool:
        return getattr(request, "kavex_user", None) is not None
