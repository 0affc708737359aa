"""The garbage collector's work in a served app, counted inside its own process.

``install()`` (in the serving process, before the app starts) counts the collections of each
generation and the time they take, through ``gc.callbacks``. A benchmark reads the counts
through a route of its own (``COUNT_PATH``, added by ``add_route``) before and after a timed
load, and takes the difference: ``Work``. Nothing here changes the collector's settings.
"""

from __future__ import annotations

import gc
import json
import time
import urllib.request
from typing import Any, NamedTuple

COUNT_PATH = "/_bench/collector"
GENERATIONS = 3

_collections = [0] * GENERATIONS
_seconds = [0.0]
_started = [0.0]


def _callback(phase: str, info: dict[str, Any]) -> None:
    if phase == "start":
        _started[0] = time.perf_counter()
    else:
        _collections[info["generation"]] += 1
        _seconds[0] += time.perf_counter() - _started[0]


def install() -> None:
    if _callback not in gc.callbacks:
        gc.callbacks.append(_callback)


def counts() -> dict[str, Any]:
    """The collections by generation and their seconds so far, and the objects the collector
    tracks now."""
    return {
        "collections": list(_collections),
        "seconds": _seconds[0],
        "tracked": len(gc.get_objects()),
    }


def add_route(app: Any) -> None:
    """``GET COUNT_PATH`` on a FastAPI ``app``: ``counts()``."""

    @app.get(COUNT_PATH, include_in_schema=False)
    async def collector() -> dict[str, Any]:
        return counts()


def read(base_url: str) -> dict[str, Any]:
    with urllib.request.urlopen(base_url + COUNT_PATH, timeout=30) as response:
        found: dict[str, Any] = json.load(response)
    return found


class Work(NamedTuple):
    """The collector's work over a load, per 1,000 requests, and the objects tracked after."""

    by_generation: tuple[float, ...]
    ms: float
    tracked: int

    @classmethod
    def between(cls, before: dict[str, Any], after: dict[str, Any], requests: int) -> Work:
        per = 1000 / max(requests, 1)
        return cls(
            tuple(
                (done - was) * per
                for done, was in zip(after["collections"], before["collections"], strict=True)
            ),
            (after["seconds"] - before["seconds"]) * 1000 * per,
            after["tracked"],
        )
