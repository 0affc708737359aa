"""The other requests' latency while one user's logins flood the documented FastAPI service,
calm and under the flood, side by side.

The service runs under uvicorn with ``--workers`` processes on a private PostgreSQL cluster.
A session check (``GET /me`` with a bearer token) is loaded by wrk with a few connections,
first alone (calm, the baseline), then while 32 connections post logins of one user. That is
done twice: with the hashing threads per process as by default (half the cores in each
process), and with ``KAVEX_HASHING_THREADS`` set to the process's share of them (half the
cores divided by the workers). A login that would wait for a hashing thread beyond
``KAVEX_HASHING_WAIT`` answers 503 at once; the flood's 503s are counted.

    .venv/bin/python bench/login_flood.py [--workers 4] [--seconds 10]

wrk is needed (Debian: ``apt-get install -y wrk``).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import NamedTuple

# The suite's server helpers live with the tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bench import web_load
from tests.support import postgres
from tests.support.django_example_server import serving
from tests.support.example_store import PASSWORD, environment, make_credentials

APP = "examples.fastapi_app:app"
FLOOD_CONNECTIONS = 32
CHECK_CONNECTIONS = 4
LOGIN = {"email": "reader@example.com", "password": PASSWORD}

_NON_2XX = re.compile(r"Non-2xx or 3xx responses:\s+(\d+)")
_RATE = re.compile(r"^Requests/sec:\s+([\d.]+)", re.MULTILINE)


class Run(NamedTuple):
    calm: web_load.Figures
    flooded: web_load.Figures
    logins_per_s: float
    refused: int


def _flood(url: str, seconds: float, script: Path) -> subprocess.Popen[str]:
    command = web_load.wrk_command(url, {}, seconds, FLOOD_CONNECTIONS)
    return subprocess.Popen(
        [*command[:-1], "-s", str(script), command[-1]], stdout=subprocess.PIPE, text=True
    )


def _run(env: dict[str, str], workers: int, bearer: dict[str, str], seconds: int) -> Run:
    with (
        serving("uvicorn", env, [APP, "--workers", str(workers)]) as served,
        tempfile.TemporaryDirectory() as folder,
    ):
        check = served.base_url + "/me"
        web_load.wait_until_serving(check, bearer, served.process)
        script = Path(folder, "login.lua")
        script.write_text(
            'wrk.method = "POST"\n'
            f"wrk.body = {json.dumps(json.dumps(LOGIN))}\n"
            'wrk.headers["Content-Type"] = "application/json"\n'
        )
        web_load.wrk(check, bearer, web_load.WARM_UP_S, CHECK_CONNECTIONS)
        calm = web_load.wrk(check, bearer, seconds, CHECK_CONNECTIONS)
        flood = _flood(served.base_url + "/login", seconds + 2 * web_load.WARM_UP_S, script)
        time.sleep(web_load.WARM_UP_S)  # the flood's queue filled
        flooded = web_load.wrk(check, bearer, seconds, CHECK_CONNECTIONS)
        output, _ = flood.communicate()
    rate = _RATE.search(output)
    refused = _NON_2XX.search(output)
    return Run(
        calm,
        flooded,
        float(rate.group(1)) if rate else 0.0,
        int(refused.group(1)) if refused else 0,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=4, help="uvicorn's worker processes")
    parser.add_argument("--seconds", type=int, default=10, help="time per measurement")
    options = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is needed: apt-get install -y wrk")
    cores = os.cpu_count() or 2
    share = max(1, cores // 2 // options.workers)
    server = postgres.acquire_own()
    try:
        env = environment(server)
        os.environ.update(env)  # for the gateway this process seeds the store with
        credentials = asyncio.run(make_credentials())
        base = {
            name: value for name, value in os.environ.items() if not name.startswith("KAVEX_HASH")
        }
        configurations = {
            f"default ({max(1, cores // 2)} per process)": base,
            f"KAVEX_HASHING_THREADS={share}": {**base, "KAVEX_HASHING_THREADS": str(share)},
        }
        runs = {
            name: _run(config, options.workers, credentials.bearer, options.seconds)
            for name, config in configurations.items()
        }
    finally:
        server.stop()
    width = max(len(name) for name in runs)
    print(
        f"GET /me p99 beside {FLOOD_CONNECTIONS} connections logging one user in; uvicorn "
        f"--workers {options.workers}, {cores} cores, wrk with {CHECK_CONNECTIONS} connections"
    )
    print(
        f"{'hashing threads':<{width}} {'calm p99 ms':>12} {'flood p99 ms':>13} {'x calm':>7}"
        f" {'answers/s':>9} {'logins 503':>11}"
    )
    for name, run in runs.items():
        print(
            f"{name:<{width}} {run.calm.p99_ms:>12.2f} {run.flooded.p99_ms:>13.2f}"
            f" {run.flooded.p99_ms / run.calm.p99_ms:>6.1f}x {run.logins_per_s:>9.1f}"
            f" {run.refused:>11}"
        )


if __name__ == "__main__":
    main()
