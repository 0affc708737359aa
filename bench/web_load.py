"""What the web benchmarks share: an app served in a process of its own on a free loopback
port, loaded by wrk, the roads taking turns.

A benchmark module serves its apps itself when started as ``python -m MODULE --serve NAME
--fd FD`` (``serve_asgi`` runs uvicorn, one worker, on the inherited socket); ``start`` binds
the socket and starts that process. ``load`` runs wrk with ``CONNECTIONS`` connections and
refuses a run in which the app answered anything but 2xx; ``cores_apart`` splits the cores a
benchmark may use between the served app, the load and the rest, for a benchmark that keeps
them apart. Without wrk (Debian: ``apt-get install -y wrk``) the load comes from a generator
of several Python processes instead, whose own ceiling then shows in the figures; nothing is
installed here.
"""

from __future__ import annotations

import asyncio
import functools
import multiprocessing
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, NamedTuple, Protocol

CONNECTIONS = 32
WRK_THREADS = 4
WARM_UP_S = 2
DURATION_S = 10

Headers = dict[str, str]


class Figures(NamedTuple):
    rate: float
    p50_ms: float
    p99_ms: float
    p90_ms: float
    max_ms: float
    requests: int


class Cores(NamedTuple):
    """The cores each part of a run keeps to."""

    app: frozenset[int]
    load: frozenset[int]
    rest: frozenset[int]  # the database server and the benchmark itself


def cores_apart() -> Cores | None:
    """The cores this process may use, split so that the served app has one of its own and
    the load generator two: neither the load nor the database then takes the app's core
    mid-request, as on a service loaded from other machines. None on fewer than four cores,
    where everything shares them, and where the system keeps no process to cores (macOS)."""
    if not hasattr(os, "sched_getaffinity"):
        return None
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 4:
        return None
    return Cores(frozenset(usable[-1:]), frozenset(usable[-3:-1]), frozenset(usable[:-3]))


class Served(NamedTuple):
    """A server process and the base URL it answers on."""

    process: subprocess.Popen[bytes]
    base_url: str


# Serving


def _kept_to(cores: frozenset[int] | None) -> Callable[[], None] | None:
    """What a child runs first to keep to ``cores``, when given: before its program starts
    (a benchmark runs one thread, so that is safe) or as a spawned pool's initializer."""
    if not cores:
        return None
    return functools.partial(os.sched_setaffinity, 0, cores)


def start(
    module: str, name: str, env: dict[str, str], cores: frozenset[int] | None = None
) -> Served:
    """``python -m module --serve name --fd FD`` on a socket bound here to a free port, kept
    to ``cores`` when given."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1024)
    process = subprocess.Popen(
        [sys.executable, "-m", module, "--serve", name, "--fd", str(sock.fileno())],
        env=env,
        pass_fds=[sock.fileno()],
        preexec_fn=_kept_to(cores),
    )
    base_url = f"http://127.0.0.1:{sock.getsockname()[1]}"
    sock.close()
    return Served(process, base_url)


def serve_asgi(app: Any, fd: int, lifespan: str = "on") -> None:
    """Run ``app`` under uvicorn, one worker, no access log, on the inherited socket."""
    import uvicorn

    config = uvicorn.Config(
        app, log_config=None, log_level="warning", access_log=False, lifespan=lifespan
    )
    uvicorn.Server(config).run(sockets=[socket.socket(fileno=fd)])


def wait_until_serving(url: str, headers: Headers, process: subprocess.Popen[bytes]) -> None:
    """Return once ``url`` answers 200; fail when the process ends or 60 s pass first."""
    deadline = time.monotonic() + 60
    request = urllib.request.Request(url, headers=headers)
    while True:
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                if response.status == 200:
                    return
        except OSError:
            pass
        if process.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"the app at {url} did not start")
        time.sleep(0.2)


@contextmanager
def serving(servers: dict[str, Served]) -> Iterator[dict[str, Served]]:
    """The servers, stopped when the block ends."""
    try:
        yield servers
    finally:
        for served in servers.values():
            served.process.terminate()
        for served in servers.values():
            try:
                served.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                served.process.kill()
                served.process.wait()


# The load

_WRK_LATENCY = re.compile(r"^\s+(50|90|99)%\s+([\d.]+)(us|ms|s)\s*$", re.MULTILINE)
# The thread statistics' latency line: average, deviation, then the slowest request.
_WRK_MAX = re.compile(r"^\s+Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\s", re.MULTILINE)
_WRK_REQUESTS = re.compile(r"^\s+(\d+) requests in", re.MULTILINE)
_WRK_RATE = re.compile(r"^Requests/sec:\s+([\d.]+)", re.MULTILINE)
_TO_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def wrk_command(
    url: str,
    headers: Headers,
    seconds: float,
    connections: int = CONNECTIONS,
    threads: int = WRK_THREADS,
) -> list[str]:
    """wrk's command line for loading ``url`` with ``connections`` connections from at most
    ``threads`` threads."""
    header_options = [
        part for name, value in headers.items() for part in ("-H", f"{name}: {value}")
    ]
    threads = min(threads, connections)
    return ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", *header_options, url]


def wrk(
    url: str,
    headers: Headers,
    seconds: int,
    connections: int = CONNECTIONS,
    cores: frozenset[int] | None = None,
) -> Figures:
    """``url`` loaded by wrk for ``seconds`` (on ``cores``, a thread each, when given); the run
    refused when the app answered anything but 2xx."""
    threads = len(cores) if cores else WRK_THREADS
    command = wrk_command(url, headers, seconds, connections, threads)
    run = subprocess.run(
        [*command[:-1], "--latency", command[-1]],
        capture_output=True,
        text=True,
        check=True,
        preexec_fn=_kept_to(cores),
    )
    if "Non-2xx" in run.stdout:
        raise SystemExit(f"{url} answered errors under load:\n{run.stdout}")
    latencies = {
        pct: float(value) * _TO_MS[unit] for pct, value, unit in _WRK_LATENCY.findall(run.stdout)
    }
    rate = _WRK_RATE.search(run.stdout)
    slowest = _WRK_MAX.search(run.stdout)
    requests = _WRK_REQUESTS.search(run.stdout)
    if rate is None or slowest is None or requests is None or len(latencies) != 3:
        raise SystemExit(f"wrk's output was not understood:\n{run.stdout}")
    return Figures(
        float(rate.group(1)),
        latencies["50"],
        latencies["99"],
        latencies["90"],
        float(slowest.group(1)) * _TO_MS[slowest.group(2)],
        int(requests.group(1)),
    )


_GENERATOR_PROCESSES = 4


def _generator_process(args: tuple[str, int, str, bytes, float, int]) -> list[float]:
    host, port, path, extra_headers, seconds, connections = args
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n".encode() + extra_headers + b"\r\n"

    async def connection(deadline: float, latencies: list[float]) -> None:
        reader, writer = await asyncio.open_connection(host, port)
        try:
            while time.perf_counter() < deadline:
                begun = time.perf_counter()
                writer.write(request)
                head = await reader.readuntil(b"\r\n\r\n")
                if not head.startswith(b"HTTP/1.1 2"):
                    raise SystemExit(f"the app answered {head.splitlines()[0]!r} under load")
                length = re.search(rb"content-length: (\d+)", head, re.IGNORECASE)
                await reader.readexactly(int(length.group(1)) if length else 0)
                latencies.append(time.perf_counter() - begun)
        finally:
            writer.close()

    async def run() -> list[float]:
        latencies: list[float] = []
        deadline = time.perf_counter() + seconds
        await asyncio.gather(*(connection(deadline, latencies) for _ in range(connections)))
        return latencies

    return asyncio.run(run())


def _generate(
    url: str,
    headers: Headers,
    seconds: int,
    connections: int = CONNECTIONS,
    cores: frozenset[int] | None = None,
) -> Figures:
    """Load from several processes of keep-alive connections (on ``cores`` when given), for
    machines without wrk."""
    host_port, _, path = url.split("//", 1)[1].partition("/")
    host, port = host_port.rsplit(":", 1)
    extra = "".join(f"{name}: {value}\r\n" for name, value in headers.items()).encode()
    share = connections // _GENERATOR_PROCESSES
    work = (host, int(port), "/" + path, extra, float(seconds), share)
    kept_to = _kept_to(cores)
    with multiprocessing.get_context("spawn").Pool(_GENERATOR_PROCESSES, kept_to) as pool:
        parts = pool.map(_generator_process, [work] * _GENERATOR_PROCESSES)
    latencies = sorted(latency for part in parts for latency in part)
    cut = statistics.quantiles(latencies, n=100)
    return Figures(
        len(latencies) / seconds,
        cut[49] * 1000,
        cut[98] * 1000,
        cut[89] * 1000,
        latencies[-1] * 1000,
        len(latencies),
    )


class Load(Protocol):
    def __call__(
        self,
        url: str,
        headers: Headers,
        seconds: int,
        connections: int = CONNECTIONS,
        cores: frozenset[int] | None = None,
    ) -> Figures: ...


def generator() -> tuple[Load, str]:
    """wrk when installed, else the Python generator (said once on standard output)."""
    if shutil.which("wrk"):
        return wrk, "wrk"
    print(
        "wrk is not installed (Debian: apt-get install -y wrk); the load comes from "
        f"{_GENERATOR_PROCESSES} Python processes instead, whose own ceiling shows in the "
        "figures below."
    )
    return _generate, "Python load generator"


class Road(NamedTuple):
    """One thing to load: a name, a label, the URL and the headers every request carries."""

    name: str
    label: str
    url: str
    headers: Headers


def best_of_rounds(
    roads: Sequence[Road],
    rounds: int,
    around: Callable[[Road], Any] | None = None,
) -> tuple[dict[str, Figures], str]:
    """Each road's best figures over ``rounds`` rounds in which the roads take turns (a
    warm-up, then ``DURATION_S`` seconds each), and which generator loaded them.
    ``around(road)``, when given, is a context manager entered around each timed load."""
    load, generator_name = generator()
    best: dict[str, Figures] = {}
    for _ in range(rounds):
        for road in roads:
            load(road.url, road.headers, WARM_UP_S)
            if around is None:
                figures = load(road.url, road.headers, DURATION_S)
            else:
                with around(road):
                    figures = load(road.url, road.headers, DURATION_S)
            if road.name not in best or figures.rate > best[road.name].rate:
                best[road.name] = figures
    return best, f"{generator_name}, {CONNECTIONS} connections"


def print_figures(
    roads: Sequence[Road],
    best: dict[str, Figures],
    baseline: str,
    heading: str,
    extra: Callable[[Road], str] | None = None,
    extra_heading: str = "",
) -> None:
    """One line a road: its requests per second, latencies and ratio to the baseline road."""
    base = best[baseline].rate
    width = max(len(road.label) for road in roads)
    print(heading)
    print(
        f"{'road':<{width}} {'requests/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'x ' + baseline:>12}"
        f"{extra_heading}"
    )
    for road in roads:
        figures = best[road.name]
        print(
            f"{road.label:<{width}} {figures.rate:>10.0f} {figures.p50_ms:>8.2f} "
            f"{figures.p99_ms:>8.2f} {figures.rate / base:>11.2f}x"
            f"{extra(road) if extra else ''}"
        )
