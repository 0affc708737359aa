"""The operator's line for requests answered 503 over real HTTP: one per cause and interval,
however many requests the outage fails, the next one saying how many went without a line."""

from __future__ import annotations

import logging

import httpx
import pytest
from fastapi import FastAPI

from kavex.core import interval_lines, unavailability
from kavex.core.exceptions import ProviderUnavailableError
from kavex.fastapi import add_exception_handlers
from kavex.providers.native.reachability import pool_used_up
from tests.support.asgi_server import serve
from tests.support.fake_clock import install_clock
from tests.support.log_lines import log_lines

LOGGER = "kavex.fastapi.exception_handlers"
REQUESTS = 30


def _app() -> FastAPI:
    app = FastAPI()
    add_exception_handlers(app)

    @app.get("/pool")
    async def pool() -> None:
        raise pool_used_up(TimeoutError())

    @app.get("/other")
    async def other() -> None:
        raise ProviderUnavailableError("Keycloak cannot be reached", provider="keycloak")

    return app


def test_an_outage_of_every_request_has_one_line_per_cause_and_interval(
    caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch
) -> None:
    clock = install_clock(monkeypatch, interval_lines)
    caplog.set_level(logging.ERROR, logger=LOGGER)
    with serve(_app()) as url, httpx.Client(base_url=url) as client:
        answers = [client.get("/pool").status_code for _ in range(REQUESTS)]
        answers.append(client.get("/other").status_code)
        clock.now += unavailability.UNAVAILABLE_LOG_INTERVAL
        answers.append(client.get("/pool").status_code)
    assert answers == [503] * (REQUESTS + 2)
    pool_line = (
        "Provider 'postgresql' unreachable, answered 503: The PostgreSQL store cannot serve"
        " now: no connection of the pool came free within pool_timeout (TimeoutError)"
    )
    assert log_lines(caplog, LOGGER, logging.ERROR) == [
        pool_line,
        "Provider 'keycloak' unreachable, answered 503: Keycloak cannot be reached",
        f"{pool_line} ({REQUESTS - 1} more since its last line)",
    ]
