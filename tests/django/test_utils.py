from __future__ import annotations

import asyncio
import contextvars
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
from django.test import RequestFactory, override_settings
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.core.authorization_header import REPEATED_HEADER_ERROR
from kavex.core.exceptions import AuthenticationError
from kavex.django.conf import reload_settings
from kavex.django.headers import read_api_key, read_dpop_credentials, read_token
from kavex.django.utils import (
    RequestAttributesMixin,
    extract_api_key_from_request,
    extract_dpop_credentials_from_request,
    extract_organization_id_from_request,
    extract_token_from_request,
    is_async_request,
    run_on_bridge,
    run_sync,
    sync_and_async,
)

IN_LOOP = "Cannot call run_sync from async context. Use 'await run_on_bridge(...)' instead."


def request_with(**meta: str) -> Any:
    return RequestFactory().get("/", **meta)


async def running_loop() -> asyncio.AbstractEventLoop:
    return asyncio.get_running_loop()


# The sync bridge


def test_every_thread_shares_one_long_lived_loop() -> None:
    with ThreadPoolExecutor(4) as pool:
        loops = list(pool.map(lambda _: run_sync(running_loop()), range(8)))
    assert len({id(loop) for loop in loops}) == 1
    assert loops[0].is_running() and not loops[0].is_closed()
    assert run_sync(running_loop()) is loops[0]


def test_loop_bound_resources_serve_every_request_thread() -> None:
    # A queue binds to the loop that first waits on it, as connection pools bind to theirs.
    queue: asyncio.Queue[int] = asyncio.Queue()

    async def put_then_get(value: int) -> int:
        await queue.put(value)
        return await queue.get()

    with ThreadPoolExecutor(4) as pool:
        assert sorted(pool.map(lambda v: run_sync(put_then_get(v)), range(8))) == list(range(8))


def test_the_work_runs_off_the_calling_thread() -> None:
    async def thread_name() -> str:
        return threading.current_thread().name

    assert run_sync(thread_name()) == "kavex-sync-bridge"
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()


def test_exceptions_of_the_work_reach_the_caller_unchanged() -> None:
    error = ValueError("boom")

    async def fail() -> None:
        raise error

    with pytest.raises(ValueError) as raised:
        run_sync(fail())
    assert raised.value is error
    assert run_sync(running_loop()).is_running()


async def test_inside_a_running_loop_it_refuses() -> None:
    coro = running_loop()
    with pytest.raises(RuntimeError) as raised:
        run_sync(coro)
    assert str(raised.value) == IN_LOOP
    assert coro.cr_frame is None  # closed, not left to warn
    assert asyncio.get_running_loop().is_running()


async def test_coroutines_of_any_loop_run_on_the_bridge() -> None:
    bridge = await asyncio.to_thread(run_sync, running_loop())
    assert await run_on_bridge(running_loop()) is bridge
    assert bridge is not asyncio.get_running_loop()

    async def nested() -> asyncio.AbstractEventLoop:
        return await run_on_bridge(running_loop())  # already there: awaited in place

    assert await run_on_bridge(nested()) is bridge
    in_another_loop = asyncio.to_thread(lambda: asyncio.run(run_on_bridge(running_loop())))
    assert await in_another_loop is bridge


async def test_the_callers_context_variables_reach_the_bridged_work() -> None:
    seen: contextvars.ContextVar[str] = contextvars.ContextVar("seen", default="unset")

    async def read() -> str:
        return seen.get()

    def from_a_thread() -> str:
        seen.set("thread")
        return run_sync(read())

    seen.set("loop")
    assert await run_on_bridge(read()) == "loop"
    assert await asyncio.to_thread(from_a_thread) == "thread"
    assert seen.get() == "loop"


async def test_cancelling_the_caller_cancels_the_bridged_work() -> None:
    started, ended = threading.Event(), threading.Event()

    async def wait_forever() -> None:
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            ended.set()
            raise

    caller = asyncio.ensure_future(run_on_bridge(wait_forever()))
    assert await asyncio.to_thread(started.wait, 10)
    caller.cancel()
    with pytest.raises(asyncio.CancelledError):
        await caller
    assert await asyncio.to_thread(ended.wait, 10)


FORKED_CHILD = """
import asyncio, os, signal
from kavex.django.utils import run_sync

async def two():
    return 2

run_sync(two())  # the parent's bridge runs; its thread does not survive the fork
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a child stuck on the parent's loop ends here, with a signal
    os._exit(0 if run_sync(two()) == 2 else 1)
_, status = os.waitpid(pid, 0)
raise SystemExit(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_starts_a_bridge_of_its_own() -> None:
    done = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKED_CHILD],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr


async def test_is_async_request_follows_the_calling_thread() -> None:
    assert is_async_request(request_with()) is True
    assert await asyncio.to_thread(is_async_request, request_with()) is False


async def double(value: int) -> int:
    """Twice the value."""
    return value * 2


async def test_sync_and_async_serves_both_kinds_of_caller() -> None:
    wrapped = sync_and_async(double)
    assert wrapped.__name__ == "double" and wrapped.__doc__ == "Twice the value."
    assert not asyncio.iscoroutinefunction(wrapped)
    assert await asyncio.to_thread(wrapped, 2) == 4
    assert await wrapped(3) == 6  # type: ignore[misc]
    on_a_loop = sync_and_async(running_loop)
    assert await on_a_loop() is await asyncio.to_thread(on_a_loop)  # type: ignore[misc]


# Header extractors


@pytest.mark.parametrize(
    ("header", "token"),
    [
        ("Bearer abc", "abc"),
        ("bearer abc", "abc"),
        ("BEARER  \t abc  ", "abc"),
        ("Bearer AbC.def", "AbC.def"),
        ("Bearer", None),
        ("Bearer a b", None),
        ("", None),
        ("   ", None),
        ("DPoP abc", None),
        ("Basic abc", None),
    ],
)
def test_the_token_comes_from_the_configured_scheme_only(header: str, token: str | None) -> None:
    assert extract_token_from_request(request_with(HTTP_AUTHORIZATION=header)) == token


def test_without_the_header_there_is_no_token() -> None:
    assert extract_token_from_request(request_with()) is None


@settings(
    max_examples=100, derandomize=True, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(st.text())
def test_no_header_text_breaks_the_extractors(header: str) -> None:
    request = request_with(HTTP_AUTHORIZATION=header, HTTP_DPOP=header, HTTP_X_API_KEY=header)
    if "," in header:  # as a server joins the lines of a header sent twice
        # The public helpers read no credential; the guards' readers refuse it, saying why.
        for extract, read in (
            (extract_token_from_request, read_token),
            (extract_dpop_credentials_from_request, read_dpop_credentials),
            (extract_api_key_from_request, read_api_key),
        ):
            assert extract(request) is None
            with pytest.raises(AuthenticationError) as refused:
                read(request)
            assert refused.value.error_code == REPEATED_HEADER_ERROR
        return
    token = extract_token_from_request(request)
    parts = [part for part in header.replace("\t", " ").split(" ") if part]
    if token is None:
        assert len(parts) != 2 or parts[0].lower() != "bearer"
    else:
        assert parts == [parts[0], token] and parts[0].lower() == "bearer"
    dpop = extract_dpop_credentials_from_request(request)
    assert dpop is None or (dpop[0] in header and parts[0].lower() == "dpop")
    assert extract_api_key_from_request(request) in (None, header)


def test_configured_header_names_and_scheme_are_read() -> None:
    with override_settings(
        KAVEX={"TOKEN_HEADER": "x-Access-token", "TOKEN_TYPE": "Token", "API_KEY_HEADER": "K-1"}
    ):
        reload_settings()
    request = request_with(
        HTTP_X_ACCESS_TOKEN="token abc", HTTP_AUTHORIZATION="Bearer other", HTTP_K_1="key"
    )
    assert extract_token_from_request(request) == "abc"
    assert extract_api_key_from_request(request) == "key"
    assert extract_token_from_request(request_with(HTTP_AUTHORIZATION="Token abc")) is None


@pytest.mark.parametrize(
    ("meta", "expected"),
    [
        ({"HTTP_AUTHORIZATION": "DPoP tok", "HTTP_DPOP": "proof"}, ("tok", "proof")),
        ({"HTTP_AUTHORIZATION": "dpop tok", "HTTP_DPOP": "proof"}, ("tok", "proof")),
        ({"HTTP_AUTHORIZATION": "DPoP tok"}, None),
        ({"HTTP_AUTHORIZATION": "DPoP tok", "HTTP_DPOP": "  "}, None),
        ({"HTTP_AUTHORIZATION": "Bearer tok", "HTTP_DPOP": "proof"}, None),
        ({"HTTP_AUTHORIZATION": "DPoP a b", "HTTP_DPOP": "proof"}, None),
    ],
)
def test_dpop_credentials_need_the_scheme_and_a_proof(
    meta: dict[str, str], expected: tuple[str, str] | None
) -> None:
    assert extract_dpop_credentials_from_request(request_with(**meta)) == expected


@pytest.mark.parametrize(("value", "expected"), [(None, None), ("", ""), (" org-1 ", " org-1 ")])
def test_the_organisation_comes_back_as_sent(value: str | None, expected: str | None) -> None:
    meta = {} if value is None else {"HTTP_X_ORGANIZATION_ID": value}
    assert extract_organization_id_from_request(request_with(**meta)) == expected


@pytest.mark.parametrize(
    ("value", "expected"), [(None, None), ("", None), ("  ", None), (" mk_1 ", " mk_1 ")]
)
def test_blank_api_keys_are_none(value: str | None, expected: str | None) -> None:
    meta = {} if value is None else {"HTTP_X_API_KEY": value}
    assert extract_api_key_from_request(request_with(**meta)) == expected


# Request attributes


@pytest.mark.parametrize(
    ("attributes", "user", "authenticated"),
    [({}, None, False), ({"kavex_user": None}, None, False), ({"kavex_user": ""}, "", True)],
)
def test_accessors_read_with_a_default(
    attributes: dict[str, Any], user: Any, authenticated: bool
) -> None:
    request = request_with()
    for name, value in attributes.items():
        setattr(request, name, value)
    assert RequestAttributesMixin.get_kavex_user(request) == user
    assert RequestAttributesMixin.is_kavex_authenticated(request) is authenticated
    assert RequestAttributesMixin().get_kavex_organization_id(request) is None
