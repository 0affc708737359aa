"""Clients pooled per event loop are released with their loop: the pool keeps no loop reachable
that its owner dropped, and the client of a loop that ``asyncio.run`` ends is closed there, on
its own loop, as the loop shuts down. Counted in file descriptors over a bounded run of many
loops, each sending a request to a server on loopback. No client crosses a fork: children of a
process with a warmed pool make connections of their own, on the loop they inherit as under
``asyncio.run``, and every process reads only its own answers."""

from __future__ import annotations

import asyncio
import gc
import json
import os
import signal
import threading
import time
import warnings
import weakref
from collections.abc import Callable, Iterator
from typing import Any
from urllib.parse import parse_qsl

import httpx
import pytest

from kavex.core.loop_pool import LoopPool
from tests.support.asgi_server import serve

LOOPS = 60
# Descriptors the run may leave beyond those it started with: the server's own, a log file.
SLACK = 8


async def _hello(scope: dict[str, Any], receive: Any, send: Any) -> None:
    if scope["type"] != "http":
        return
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"ok"})


@pytest.fixture(scope="module")
def base_url() -> Iterator[str]:
    with serve(_hello) as url:
        yield url


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def descriptors_within(bound: int) -> bool:
    """Whether this process's descriptors come down to ``bound``: the server's thread closes its
    side of a connection only once it has read the client's close, later on a loaded machine,
    so the count is given its time (a guard against a leak, never a measure)."""
    for _ in range(600):
        if open_descriptors() <= bound:
            return True
        time.sleep(0.05)
    return False


def _run_on_new_loop_and_drop(fetch: Callable[[], Any]) -> None:
    loop = asyncio.new_event_loop()
    loop.run_until_complete(fetch())
    # Neither closed nor kept: its owner simply lets go of it.


def _run_in_a_thread_of_its_own(fetch: Callable[[], Any]) -> None:
    thread = threading.Thread(target=lambda: asyncio.run(fetch()))
    thread.start()
    thread.join()


def _in_a_thread_that_drops_its_loop(fetch: Callable[[], Any]) -> None:
    def run() -> None:
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        loop.run_until_complete(fetch())

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()


ROADS = {
    "new_event_loop dropped": _run_on_new_loop_and_drop,
    "asyncio.run repeated": lambda fetch: asyncio.run(fetch()),
    "threads with their own loops": _run_in_a_thread_of_its_own,
}


@pytest.mark.parametrize("road", ROADS)
def test_descriptors_stay_flat_over_many_loops(base_url: str, road: str) -> None:
    pool: LoopPool[httpx.AsyncClient] = LoopPool(httpx.AsyncClient, "test")
    # Weakly: a client held here would hold its loop.
    made: list[weakref.ref[httpx.AsyncClient]] = []

    async def fetch() -> None:
        client = await pool.get()
        made.append(weakref.ref(client))
        assert (await client.get(base_url)).status_code == 200

    run = ROADS[road]
    for _ in range(3):  # the server's and the pool's first connections
        run(fetch)
    gc.collect()
    before = open_descriptors()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        for _ in range(LOOPS):
            run(fetch)
        gc.collect()
    assert descriptors_within(before + SLACK), (open_descriptors(), before)
    if road != "new_event_loop dropped":
        # Closed on their own loops as those ended, not left to the garbage collector.
        assert all(client.is_closed for client in map(weakref.ref.__call__, made) if client)
        assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []
    if road == "new_event_loop dropped":
        # Nothing kept the dropped loops, their clients or their sockets.
        assert sum(ref() is not None for ref in made) <= 1


# Every road to a loop that ends, and whether its owner ends it with ``asyncio.run``.
ENDINGS = {
    **{road: road != "new_event_loop dropped" for road in ROADS},
    "threads that drop their loops": False,
}


@pytest.mark.parametrize("road", ENDINGS)
def test_the_pool_keeps_only_the_loops_that_live(base_url: str, road: str) -> None:
    pool: LoopPool[httpx.AsyncClient] = LoopPool(httpx.AsyncClient, "test")
    loops: list[weakref.ref[asyncio.AbstractEventLoop]] = []

    async def fetch() -> None:
        loops.append(weakref.ref(asyncio.get_running_loop()))
        assert (await (await pool.get()).get(base_url)).status_code == 200

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        run = ROADS.get(road, _in_a_thread_that_drops_its_loop)
        for _ in range(30):
            run(fetch)
        gc.collect()
    # Every loop went with its owner, and its slot with it: nothing else had to call.
    assert [ref for ref in loops if ref() is not None] == []
    assert len(pool) == 0 and pool.current is None
    if ENDINGS[road]:
        # Closed on their own loops as those ended: no socket was left to the collector.
        assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []


async def _who_asked(scope: dict[str, Any], receive: Any, send: Any) -> None:
    """Answers the name a request gives and the client port it came from."""
    if scope["type"] != "http":
        return
    who = dict(parse_qsl(scope["query_string"].decode())).get("who")
    body = json.dumps({"who": who, "port": scope["client"][1]}).encode()
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": body})


@pytest.fixture(scope="module")
def who_url() -> Iterator[str]:
    with serve(_who_asked) as url:
        yield url


# A child that has not answered by then hangs: it is ended, and the test fails.
CHILD_BOUND_S = 120


def _in_a_forked_child(work: Callable[[], object]) -> Callable[[], Any]:
    """Start ``work`` in a forked child; the function returned waits for it and gives what
    ``work`` returned (through JSON)."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # The test server's thread: the child touches nothing of it.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child reports through the pipe
        status = 1
        try:
            os.close(read_end)
            signal.alarm(CHILD_BOUND_S)
            data = json.dumps({"returned": work()})
            status = 0
        except BaseException as exc:
            data = json.dumps({"raised": repr(exc)})
        finally:
            with os.fdopen(write_end, "w") as out:
                out.write(data)
            os._exit(status)
    os.close(write_end)

    def result() -> Any:
        with os.fdopen(read_end) as source:
            data = source.read()
        _, status = os.waitpid(pid, 0)
        assert status == 0, f"the child ended with {status}: {data}"
        return json.loads(data)["returned"]

    return result


def test_no_client_crosses_a_fork(who_url: str) -> None:
    pool: LoopPool[httpx.AsyncClient] = LoopPool(httpx.AsyncClient, "test")

    async def ask(who: str) -> dict[str, Any]:
        client = await pool.get()
        answer: dict[str, Any] = (await client.get(who_url, params={"who": who})).json()
        return answer

    def child(name: str) -> list[dict[str, Any]]:
        # The loop it inherits, as a worker that goes on with its parent's loop does, then one
        # of its own; the inherited loop's shutdown closes the child's client alone.
        answers = [loop.run_until_complete(ask(f"{name} {turn}")) for turn in range(3)]
        answers.append(asyncio.run(ask(f"{name} under asyncio.run")))
        loop.run_until_complete(loop.shutdown_asyncgens())
        return answers

    loop = asyncio.new_event_loop()
    try:
        parent = loop.run_until_complete(ask("parent"))
        children = {name: _in_a_forked_child(lambda name=name: child(name)) for name in "ab"}
        answers = {name: result() for name, result in children.items()}
        again = loop.run_until_complete(ask("parent again"))
    finally:
        loop.run_until_complete(pool.close())
        loop.close()
    for name, theirs in answers.items():
        asked = [f"{name} {turn}" for turn in range(3)] + [f"{name} under asyncio.run"]
        assert [answer["who"] for answer in theirs] == asked
        # Never over the parent's connection, nor over the other child's.
        assert parent["port"] not in {answer["port"] for answer in theirs}
    assert not {a["port"] for a in answers["a"]} & {b["port"] for b in answers["b"]}
    # The parent's own connection still serves it: no child took it or closed it.
    assert again == {"who": "parent again", "port": parent["port"]}
