"""The Stack Auth client's transport: credential headers, retries, the pooled client and the
health check, seen through the stand-in's request log."""

from __future__ import annotations

import asyncio
import gc
import logging
import threading
import weakref
from collections.abc import Callable
from contextlib import ExitStack
from types import SimpleNamespace
from typing import Any

import httpx
import pytest

from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError
from kavex.providers.stackauth import client as client_module
from kavex.providers.stackauth.client import StackAuthClient
from kavex.providers.stackauth.config import StackAuthAccessType, StackAuthConfig
from tests.support.asgi_server import serve, unused_port_socket
from tests.support.log_lines import log_lines
from tests.support.stackauth_standin import Fault, StackAuthStandIn

LOGGER = client_module.logger.name
USERS = "/api/v1/users"
COMMON = ["Content-Type", "X-Stack-Access-Type", "X-Stack-Project-Id"]

MakeClient = Callable[..., StackAuthClient]


def warnings_of(caplog: pytest.LogCaptureFixture) -> list[str]:
    return log_lines(caplog, LOGGER, logging.WARNING)


def errors_of(caplog: pytest.LogCaptureFixture) -> list[str]:
    return log_lines(caplog, LOGGER, logging.ERROR)


# -- headers ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("keys", "arguments", "expected"),
    [
        ({}, {}, [*COMMON, "X-Stack-Publishable-Client-Key"]),
        ({}, {"access_token": ""}, [*COMMON, "X-Stack-Publishable-Client-Key"]),
        (
            {},
            {"access_token": "tok"},
            [*COMMON, "X-Stack-Publishable-Client-Key", "X-Stack-Access-Token"],
        ),
        (
            {},
            {"access_token": "tok", "access_type": "server"},
            [*COMMON, "X-Stack-Secret-Server-Key"],
        ),
        ({"secret_server_key": None}, {"access_type": "server"}, COMMON),
        ({"secret_server_key": ""}, {"access_type": "server"}, COMMON),
        (
            {},
            {"access_token": "tok", "access_type": "admin"},
            [*COMMON, "X-Stack-Super-Secret-Admin-Key", "X-Stack-Secret-Server-Key"],
        ),
        (
            {"secret_server_key": None},
            {"access_type": "admin"},
            [*COMMON, "X-Stack-Super-Secret-Admin-Key"],
        ),
        ({"super_secret_admin_key": None}, {"access_type": "admin"}, COMMON),
    ],
)
def test_credential_headers_follow_the_access_type(
    make_config: Callable[..., StackAuthConfig],
    keys: dict[str, Any],
    arguments: dict[str, Any],
    expected: list[str],
) -> None:
    config = make_config(**keys)
    if "access_type" in arguments:
        arguments = {**arguments, "access_type": StackAuthAccessType(arguments["access_type"])}
    headers = StackAuthClient(config)._get_headers(**arguments)
    assert list(headers) == expected
    assert headers["Content-Type"] == "application/json"
    assert headers["X-Stack-Access-Type"] == arguments.get("access_type", "client")
    assert headers["X-Stack-Project-Id"] == config.project_id
    values = {
        "X-Stack-Publishable-Client-Key": config.publishable_client_key,
        "X-Stack-Secret-Server-Key": config.secret_server_key,
        "X-Stack-Super-Secret-Admin-Key": config.super_secret_admin_key,
        "X-Stack-Access-Token": "tok",
    }
    assert all(headers[name] == values[name] for name in expected if name in values)


async def test_trailing_slashes_of_the_base_url_are_dropped(
    make_client: MakeClient, standin: StackAuthStandIn, base_url: str
) -> None:
    standin.add_user("a@example.com", id="u1")
    client = make_client(base_url=base_url + "///")
    assert (await client.get_user_by_id("u1") or {})["id"] == "u1"
    assert [seen.raw_path for seen in standin.requests] == ["/api/v1/users/u1"]


# -- retries of idempotent requests -------------------------------------------------------------


async def test_a_status_502_to_504_is_retried_three_times_and_the_last_answer_kept(
    client: StackAuthClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    standin.fail("GET", USERS, Fault(status=503, body="busy"))
    with pytest.raises(ProviderUnavailableError, match="GET /api/v1/users answered 503$"):
        await client.list_users()
    assert len(standin.seen("GET", USERS)) == 4
    assert warnings_of(caplog) == [
        f"Retrying request due to 503 status (attempt {n}/3)" for n in (1, 2, 3)
    ]
    assert errors_of(caplog) == []


async def test_waits_double_from_half_a_second(
    make_client: MakeClient,
    standin: StackAuthStandIn,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    waits: list[float] = []

    async def sleep(delay: float) -> None:
        waits.append(delay)

    # A time-out long enough for every wait: the call's deadline cuts none of them short.
    client = make_client(timeout=30)
    monkeypatch.setattr(client_module, "DEFAULT_RETRY_BACKOFF_FACTOR", 0.5)
    monkeypatch.setattr(
        client_module,
        "asyncio",
        SimpleNamespace(
            sleep=sleep, get_running_loop=asyncio.get_running_loop, timeout=asyncio.timeout
        ),
    )
    standin.fail("GET", USERS, Fault(status=502))
    response = await client._request_with_retry("GET", client._base_url + USERS, {})
    assert response.status_code == 502
    assert waits == [0.5, 1.0, 2.0]


@pytest.mark.parametrize("status", [500, 501, 429])
async def test_other_failure_statuses_are_answered_at_once(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    status: int,
) -> None:
    standin.fail("GET", USERS, Fault(status=status, body="no"))
    response = await client._request_with_retry("GET", client._base_url + USERS, {})
    assert response.status_code == status
    assert len(standin.requests) == 1
    assert warnings_of(caplog) == []


@pytest.mark.parametrize(
    ("fault", "error"),
    [
        (Fault(drop=True, times=1), httpx.RemoteProtocolError),
        (Fault(status=504, times=1), None),
    ],
    ids=["dropped connection", "504"],
)
async def test_a_read_is_retried_after_any_transient_failure(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    fault: Fault,
    error: type[Exception] | None,
) -> None:
    standin.add_user("a@example.com", id="u1")
    standin.fail("GET", "/api/v1/users/u1", fault)
    assert (await client.get_user_by_id("u1") or {})["id"] == "u1"
    assert len(standin.seen("GET", "/api/v1/users/u1")) == 2
    [warning] = warnings_of(caplog)
    assert warning.endswith("(attempt 1/3)")
    assert ("due to error" in warning) is (error is not None)


async def test_a_transport_failure_on_every_try_is_raised_by_the_transport_and_an_outage_by_an_endpoint(
    make_client: MakeClient, caplog: pytest.LogCaptureFixture
) -> None:
    dead = unused_port_socket()
    with dead:
        client = make_client(base_url=f"http://127.0.0.1:{dead.getsockname()[1]}")
        with pytest.raises(httpx.ConnectError):
            await client._request_with_retry("GET", client._base_url + USERS, {})
        assert len(warnings_of(caplog)) == 3
        caplog.clear()
        with pytest.raises(ProviderUnavailableError, match=r"got no answer \(ConnectError\)$"):
            await client.get_team("t1")
    assert len(warnings_of(caplog)) == 3
    assert errors_of(caplog) == []


async def test_no_retries_with_max_retries_zero(
    make_client: MakeClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    client = make_client(max_retries=0)
    standin.fail("GET", USERS, Fault(status=503, times=1), Fault(drop=True, times=1))
    first = await client._request_with_retry("GET", client._base_url + USERS, {})
    assert first.status_code == 503
    with pytest.raises(httpx.RemoteProtocolError):
        await client._request_with_retry("GET", client._base_url + USERS, {})
    assert len(standin.requests) == 2
    assert warnings_of(caplog) == []


@pytest.mark.parametrize("max_retries", [-1, -3, True, 1.5, "3"], ids=repr)
def test_a_retry_count_that_is_no_count_is_refused_at_construction(
    make_config: Callable[..., StackAuthConfig], max_retries: Any
) -> None:
    with pytest.raises(ConfigurationError, match="^max_retries must be a whole number, 0 or more"):
        StackAuthClient(make_config(), max_retries=max_retries)


async def test_a_try_that_outlasts_the_time_out_ends_the_call_and_its_retries(
    client: StackAuthClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    # One deadline, the configured time-out, bounds the call with its tries and waits: a
    # service too slow to answer within it gets no second try.
    standin.add_user("a@example.com", id="u1")
    standin.fail("GET", "/api/v1/users/u1", Fault(delay=30))
    with pytest.raises(ProviderUnavailableError, match=r"got no answer \(\w*Timeout\w*\)$"):
        await client.get_user_by_id("u1")
    assert len(standin.seen("GET", "/api/v1/users/u1")) == 1
    assert warnings_of(caplog) == []


# -- requests that may create something ---------------------------------------------------------


@pytest.mark.parametrize(
    "fault",
    [Fault(status=502), Fault(status=503), Fault(drop=True), Fault(delay=30)],
    ids=["502", "503", "dropped connection", "time-out"],
)
async def test_a_creation_is_sent_once_when_the_service_may_have_seen_it(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    fault: Fault,
) -> None:
    team = standin.add_team("Docs")
    standin.add_user("m@example.com", id="u1")
    standin.join(team["id"], "u1")
    standin.fail("POST", USERS, fault)
    standin.fail("POST", "/api/v1/team-member-permissions", fault)
    with pytest.raises(ProviderUnavailableError):
        await client.create_user({"primaryEmail": "new@example.com"})
    with pytest.raises(ProviderUnavailableError):
        await client.add_team_member_permission(team["id"], "u1", "$admin")
    assert len(standin.seen("POST", USERS)) == 1
    assert len(standin.seen("POST", "/api/v1/team-member-permissions")) == 1
    assert warnings_of(caplog) == []


async def test_a_creation_is_retried_when_the_connection_was_never_made(
    make_config: Callable[..., StackAuthConfig],
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
) -> None:
    closed = unused_port_socket()
    config = make_config(base_url=f"http://127.0.0.1:{closed.getsockname()[1]}", timeout=5)
    client = StackAuthClient(config)
    with ExitStack() as stack:

        class OpenOnFirstRetry(logging.Handler):
            def emit(self, record: logging.LogRecord) -> None:
                if record.getMessage().startswith("Retrying request due to error"):
                    stack.enter_context(serve(standin, sock=closed))

        handler = OpenOnFirstRetry()
        client_module.logger.addHandler(handler)
        stack.callback(client_module.logger.removeHandler, handler)
        created = await client.create_user({"primaryEmail": "new@example.com"})
        await client.close()
    assert created is not None and created["primary_email"] == "new@example.com"
    assert len(standin.seen("POST", USERS)) == 1
    assert [user["primary_email"] for user in standin.users.values()] == ["new@example.com"]
    [warning] = warnings_of(caplog)
    assert warning.endswith("(attempt 1/3)")


async def test_changes_that_repeat_safely_are_retried(
    client: StackAuthClient, standin: StackAuthStandIn
) -> None:
    team = standin.add_team("Docs")
    standin.add_user("m@example.com", id="u1")
    standin.join(team["id"], "u1", "$admin")
    standin.fail("DELETE", "/api/v1/team-member-permissions", Fault(status=503, times=1))
    standin.fail("PATCH", "/api/v1/users/u1", Fault(drop=True, times=1))
    assert await client.remove_team_member_permission(team["id"], "u1", "$admin") is True
    assert await client.update_user("u1", {"displayName": "Mira"}) is not None
    assert len(standin.seen("DELETE")) == 2
    assert len(standin.seen("PATCH")) == 2


@pytest.mark.parametrize(
    "token", ["", "line\nbreak", "t\u00e9l\u00e9", "caf\xe9", "\u2603", "lone\ud800surrogate"]
)
async def test_a_token_that_cannot_travel_in_a_header_is_refused_without_a_request(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    token: str,
) -> None:
    # Anyone can send such a token: it is a bad token, refused at DEBUG, not the operator's.
    assert await client.get_current_user(token) is None
    assert await client.get_user_team_permissions(token) == []
    assert await client.get_current_user_teams(token) == []
    assert standin.requests == []
    assert [r for r in caplog.records if r.name == LOGGER and r.levelno > logging.DEBUG] == []
    assert not any(token and token in line for line in log_lines(caplog, LOGGER))


# -- the pooled client --------------------------------------------------------------------------


async def test_calls_on_one_loop_share_one_pooled_client(
    client: StackAuthClient, make_config: Callable[..., StackAuthConfig]
) -> None:
    first = await client._get_client()
    assert await client._get_client() is first
    assert first.timeout == httpx.Timeout(make_config().timeout)


def _made_on_a_loop_of_its_own(client: StackAuthClient) -> httpx.AsyncClient:
    """The pooled client a thread's own loop got; that loop has ended when this returns."""
    made: list[httpx.AsyncClient] = []
    thread = threading.Thread(target=lambda: made.append(asyncio.run(client._get_client())))
    thread.start()
    thread.join()
    return made[0]


async def test_a_call_under_another_loop_gets_a_client_of_its_own(
    client: StackAuthClient,
) -> None:
    first = await client._get_client()
    other = _made_on_a_loop_of_its_own(client)
    # This loop still runs: its client stays open and stays its own.
    assert other is not first and not first.is_closed
    assert await client._get_client() is first
    # A loop that ended closed its client, which left the pool with it.
    latest = _made_on_a_loop_of_its_own(client)
    assert other.is_closed and latest.is_closed and not first.is_closed
    gc.collect()
    assert client._pool.current is first and len(client._pool) == 1
    await client.close()
    assert first.is_closed


def test_a_client_made_without_a_running_loop_is_replaced_under_one(
    client: StackAuthClient,
) -> None:
    outside = client._get_client()
    with pytest.raises(StopIteration) as done:
        outside.send(None)
    loopless = done.value.value
    assert client._pool.current is loopless
    assert asyncio.run(client._get_client()) is not loopless
    assert loopless.is_closed
    asyncio.run(client.close())


async def test_a_client_closed_elsewhere_is_replaced_without_a_second_close(
    client: StackAuthClient, monkeypatch: pytest.MonkeyPatch
) -> None:
    first = await client._get_client()
    await first.aclose()
    closes: list[httpx.AsyncClient] = []
    with monkeypatch.context() as patch:
        patch.setattr(httpx.AsyncClient, "aclose", lambda self: closes.append(self))
        assert await client._get_client() is not first
    assert closes == []


async def test_concurrent_callers_that_find_the_client_stale_make_one_replacement(
    client: StackAuthClient, monkeypatch: pytest.MonkeyPatch
) -> None:
    stale = _made_on_a_loop_of_its_own(client)
    made: list[httpx.AsyncClient] = []
    original = httpx.AsyncClient

    def counting(*args: Any, **kwargs: Any) -> httpx.AsyncClient:
        made.append(original(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(client_module.httpx, "AsyncClient", counting)
    got = await asyncio.gather(*(client._get_client() for _ in range(50)))
    assert len(made) == 1 and all(one is made[0] for one in got)
    assert stale.is_closed


def test_loops_in_several_threads_leave_no_client_unclosed(
    client: StackAuthClient, standin: StackAuthStandIn, monkeypatch: pytest.MonkeyPatch
) -> None:
    made: list[httpx.AsyncClient] = []
    lock = threading.Lock()
    original = httpx.AsyncClient

    def recording(*args: Any, **kwargs: Any) -> httpx.AsyncClient:
        with lock:
            made.append(original(*args, **kwargs))
            return made[-1]

    monkeypatch.setattr(client_module.httpx, "AsyncClient", recording)

    async def work() -> None:
        for _ in range(5):
            await client.health_check()

    threads = [threading.Thread(target=asyncio.run, args=(work(),)) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    async def last_use() -> None:
        await client.health_check()
        await client.close()

    asyncio.run(last_use())
    assert len(made) > 1 and all(one.is_closed for one in made)


def test_loops_running_side_by_side_each_keep_their_own_client(
    client: StackAuthClient, standin: StackAuthStandIn
) -> None:
    # One thread's request is held by the server while another loop sends its own: neither
    # may close the client the other is reading its answer from.
    team = standin.add_team("Held")
    standin.fail("GET", "/api/v1/teams", Fault(delay=0.5, times=1))
    answers: dict[str, Any] = {}

    def ask(name: str) -> None:
        try:
            answers[name] = [one["id"] for one in asyncio.run(client.list_teams())]
        except ProviderUnavailableError as exc:
            answers[name] = exc

    thread = threading.Thread(target=ask, args=("held",))
    thread.start()
    while not standin.seen("GET", "/api/v1/teams") and thread.is_alive():
        thread.join(0.01)
    ask("other")
    thread.join()
    assert answers == {"held": [team["id"]], "other": [team["id"]]}
    asyncio.run(client.close())


async def test_close_empties_the_slot_once_and_a_later_request_opens_a_new_client(
    client: StackAuthClient, standin: StackAuthStandIn
) -> None:
    await client.close()  # nothing open: nothing happens
    first = await client._get_client()
    await client.close()
    assert first.is_closed and client._pool.current is None
    await client.close()
    assert await client.list_teams() == []
    assert client._pool.current is not None and client._pool.current is not first


async def test_a_finished_loop_s_client_is_closed_there_and_a_close_elsewhere_is_quiet(
    client: StackAuthClient, standin: StackAuthStandIn
) -> None:
    # The pooled connection is opened by a request loop that has finished since (a WSGI
    # bridge's loop, a test's loop): it closed its client as it ended; the close that comes
    # from the loop that remains finds nothing of it left to release.
    answers: list[bool] = []
    made: list[weakref.ref[httpx.AsyncClient]] = []

    async def check() -> bool:
        made.append(weakref.ref(await client._get_client()))
        return await client.health_check()

    thread = threading.Thread(target=lambda: answers.append(asyncio.run(check())))
    thread.start()
    thread.join()
    assert answers == [True]
    opened = made[0]()
    assert opened is None or opened.is_closed
    await client.close()
    assert client._pool.current is None
    assert await client.health_check() is True


async def test_a_failed_close_reaches_the_caller_and_keeps_the_client(
    client: StackAuthClient, monkeypatch: pytest.MonkeyPatch
) -> None:
    pooled = await client._get_client()

    async def failing(self: httpx.AsyncClient) -> None:
        raise RuntimeError("close failed")

    with monkeypatch.context() as patch:
        patch.setattr(httpx.AsyncClient, "aclose", failing)
        with pytest.raises(RuntimeError, match="close failed"):
            await client.close()
    assert client._pool.current is pooled


# -- health check -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("status", "healthy"),
    [
        (None, True),
        (404, True),
        (401, False),
        (403, False),
        (429, False),
        (500, False),
        (503, False),
    ],
)
async def test_health_follows_the_status_of_one_request_per_credential(
    client: StackAuthClient, standin: StackAuthStandIn, status: int | None, healthy: bool
) -> None:
    if status is not None:
        standin.fail("GET", "/api/v1", Fault(status=status))
    assert await client.health_check() is healthy
    # One request for each access type whose key is configured, presenting its keys.
    accesses = sorted(seen.headers["x-stack-access-type"] for seen in standin.requests)
    assert accesses == ["admin", "client", "server"]
    assert all(
        seen.headers["x-stack-project-id"] == standin.project_id for seen in standin.requests
    )


@pytest.mark.parametrize(
    ("missing", "accesses"),
    [
        ({"secret_server_key": None, "super_secret_admin_key": None}, ["client"]),
        ({"super_secret_admin_key": None}, ["client", "server"]),
    ],
)
async def test_health_presents_only_the_credentials_configured(
    make_client: MakeClient,
    standin: StackAuthStandIn,
    missing: dict[str, None],
    accesses: list[str],
) -> None:
    assert await make_client(**missing).health_check() is True
    assert sorted(seen.headers["x-stack-access-type"] for seen in standin.requests) == accesses


@pytest.mark.parametrize(
    ("wrong", "refused"),
    [
        ({"project_id": "proj-other"}, ["admin", "client", "server"]),
        ({"publishable_client_key": "pck_wrong"}, ["client"]),
        ({"secret_server_key": "ssk_wrong"}, ["server"]),
        ({"super_secret_admin_key": "sak_wrong"}, ["admin"]),
    ],
)
async def test_health_is_false_while_a_credential_is_refused(
    make_client: MakeClient,
    caplog: pytest.LogCaptureFixture,
    wrong: dict[str, str],
    refused: list[str],
) -> None:
    client = make_client(**wrong)
    for _ in range(2):
        assert await client.health_check() is False
    # Each refused credential named once at ERROR, its repeats at DEBUG.
    errors = log_lines(caplog, LOGGER, logging.ERROR)
    named = sorted(line.split("Kavex's ")[1].split(" ")[0] for line in errors)
    assert named == refused
    assert all(line.startswith("Stack Auth refused Kavex's ") for line in errors)


@pytest.mark.parametrize(
    ("body", "content_type", "healthy"),
    [
        ({"message": "the interface"}, None, True),
        ([], None, True),
        ("The interface, in words for people", None, True),
        ("<html><body>Down for maintenance</body></html>", None, False),
        ("  <!DOCTYPE html><html></html>", None, False),
        ("Down for maintenance", "text/html; charset=utf-8", False),
        ('{"message": "the inter', "application/json", False),
    ],
    ids=["json", "json-array", "plain-text", "page", "page-doctype", "html", "cut-json"],
)
async def test_a_200_that_is_no_answer_of_the_interface_is_unhealthy(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    body: Any,
    content_type: str | None,
    healthy: bool,
) -> None:
    """A page or a body that says it is JSON and is not: the guards would answer 503."""
    standin.fail("GET", "/api/v1", Fault(status=200, body=body, content_type=content_type))
    assert await client.health_check() is healthy
    assert len(standin.requests) == 3


async def test_an_unreachable_service_is_unhealthy_without_a_log_line(
    make_client: MakeClient, caplog: pytest.LogCaptureFixture
) -> None:
    with unused_port_socket() as dead:
        client = make_client(base_url=f"http://127.0.0.1:{dead.getsockname()[1]}")
        assert await client.health_check() is False
    assert log_lines(caplog, LOGGER) == []
