"""The answers to the library's exceptions."""

from __future__ import annotations

import logging
import math
from decimal import Decimal
from fractions import Fraction
from typing import Any

import httpx
import pytest
from fastapi import Depends, FastAPI, WebSocket
from fastapi.testclient import TestClient
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import (
    AccountTemporarilyLockedError,
    AuthenticationError,
    ConfigurationError,
    InvalidTokenError,
    KavexError,
    PermissionDeniedError,
    ProviderError,
    RateLimitExceededError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.types.user import User
from kavex.core.unavailability import retry_after_header
from kavex.fastapi import add_exception_handlers, get_current_user, set_iam_gateway
from tests.fastapi.helpers import ORG, Stack, user, websocket_answer
from tests.fastapi.routes import build_app
from tests.support.asgi_server import serve

_raised: list[BaseException] = []

app = FastAPI()
add_exception_handlers(app)


@app.get("/raise")
async def raise_it() -> None:
    raise _raised[-1]


@pytest.fixture
def client() -> Any:
    with TestClient(app, raise_server_exceptions=False) as client:
        yield client


def _answer(client: TestClient, exc: BaseException) -> Any:
    _raised.append(exc)
    return client.get("/raise")


@pytest.mark.parametrize(
    ("exc", "status", "detail", "headers"),
    [
        (
            AuthenticationError("Missing or invalid authorization header"),
            401,
            "Missing or invalid authorization header",
            {"www-authenticate": 'Bearer realm="api"'},
        ),
        (InvalidTokenError(), 401, "Invalid token", {"www-authenticate": 'Bearer realm="api"'}),
        (
            AccountTemporarilyLockedError(wait_seconds=30),
            401,
            "Account temporarily locked due to too many failed attempts.",
            {"www-authenticate": 'Bearer realm="api"'},
        ),
        (RateLimitExceededError(), 429, "Rate limit exceeded. Please try again later.", {}),
        (RateLimitExceededError(wait_seconds=30), 429, None, {"retry-after": "30"}),
        (RateLimitExceededError(wait_seconds=0), 429, None, {"retry-after": "0"}),
        (RateLimitExceededError(details={"wait_seconds": None}), 429, None, {}),
        (
            PermissionDeniedError("Permission denied", permission="a:b"),
            403,
            "Permission denied",
            {},
        ),
        (
            ConfigurationError("KAVEX_SECRET_KEY=s3cret is too short"),
            500,
            "Server configuration error.",
            {},
        ),
        (ProviderError("the store at db.internal said no"), 500, "Server configuration error.", {}),
    ],
)
def test_answers(
    client: TestClient, exc: KavexError, status: int, detail: str | None, headers: dict[str, str]
) -> None:
    response = _answer(client, exc)
    assert response.status_code == status
    assert response.json() == {"detail": detail or str(exc)}
    for name in ("www-authenticate", "retry-after"):
        assert response.headers.get(name) == headers.get(name)


@pytest.mark.parametrize(
    "exc",
    [
        ConfigurationError("database URL names host db.internal"),
        ProviderError("the store at db.internal failed"),
    ],
)
def test_configuration_and_provider_errors_are_logged_not_sent(
    client: TestClient, caplog: pytest.LogCaptureFixture, exc: KavexError
) -> None:
    with caplog.at_level(logging.ERROR, logger="kavex.fastapi.exception_handlers"):
        response = _answer(client, exc)
    assert "db.internal" not in response.text
    [record] = caplog.records
    assert "db.internal" in record.getMessage()


@pytest.mark.parametrize("path", ["/permission", "/all-permissions", "/state/permission"])
def test_a_permission_the_gateway_cannot_check_is_a_json_500_over_http(
    stack: Stack, path: str
) -> None:
    # Without a user store a right beyond the user's own cannot be decided: a fault of the
    # server's set-up, never a refusal of the user.
    gateway = stack.gateway(user_store=True)
    app = build_app()
    app.state.iam_gateway = gateway
    app.state.default_organization_id = ORG
    set_iam_gateway(gateway, ORG)
    headers = {"Authorization": f"Bearer {stack.token(user())}"}
    with serve(app) as url, httpx.Client() as http:
        response = http.get(f"{url}{path}", headers=headers)
    assert response.status_code == 500
    assert response.headers["content-type"] == "application/json"
    assert response.json() == {"detail": "Server configuration error."}


@pytest.mark.parametrize("exc", [UserNotFoundError(), ValidationError(), KavexError("boom")])
def test_other_library_errors_get_the_framework_default(
    client: TestClient, exc: KavexError
) -> None:
    response = _answer(client, exc)
    assert response.status_code == 500
    assert str(exc) not in response.text


@pytest.mark.parametrize(
    ("wait", "header"),
    [
        (2.5, "3"),
        (0.01, "1"),
        (3, "3"),
        (-4, "0"),
        (Fraction(7, 2), "4"),
        (Decimal("Infinity"), None),
        pytest.param(10**5000, "2147483648", id="huge"),
        (float("inf"), None),
        (float("nan"), None),
        ("30", None),
        (True, None),
        ([1], None),
    ],
)
def test_retry_after_is_whole_seconds_rounded_up(wait: Any, header: str | None) -> None:
    assert retry_after_header(wait) == header


@settings(max_examples=200, derandomize=True, deadline=None)
@given(
    st.one_of(
        st.floats(),
        st.integers(min_value=-(10**6000), max_value=10**6000),
        st.fractions(),
        st.text(),
        st.none(),
        st.booleans(),
    )
)
def test_any_wait_gives_whole_seconds_or_no_header(wait: Any) -> None:
    header = retry_after_header(wait)
    if header is None:
        assert not isinstance(wait, int | Fraction) or isinstance(wait, bool)
        return
    assert header.isdigit()
    assert int(header) == min(max(0, math.ceil(wait)), 2**31)


def test_rate_limit_through_a_server(client: TestClient) -> None:
    response = _answer(client, RateLimitExceededError(wait_seconds=1.2))  # type: ignore[arg-type]
    assert response.headers["retry-after"] == "2"
    assert "www-authenticate" not in response.headers


@pytest.mark.parametrize("realm", ["line\nbreak", "\x7f", 3])
def test_a_realm_no_challenge_can_hold_is_refused_at_installation(realm: Any) -> None:
    with pytest.raises(ConfigurationError, match=r"^add_exception_handlers\(realm=\.\.\.\)"):
        add_exception_handlers(FastAPI(), realm=realm)


def _unconfigured_app() -> FastAPI:
    """Routes whose user dependency finds no gateway registered, over HTTP and on a
    WebSocket, and one that meets a provider's failure."""
    unconfigured = FastAPI()
    add_exception_handlers(unconfigured)

    @unconfigured.get("/me")
    async def me(found: User = Depends(get_current_user)) -> str:
        return found.id

    @unconfigured.websocket("/live")
    async def live(socket: WebSocket, found: User = Depends(get_current_user)) -> None:
        await socket.accept()
        await socket.close()

    @unconfigured.get("/failing")
    async def failing() -> None:
        raise ProviderError("the store at db.internal failed")

    return unconfigured


def _handled(caplog: pytest.LogCaptureFixture) -> list[logging.LogRecord]:
    return [r for r in caplog.records if r.name == "kavex.fastapi.exception_handlers"]


@pytest.mark.parametrize(
    ("path", "message"),
    [("/me", "IAMGateway not configured"), ("/failing", "db.internal")],
)
def test_a_server_fault_is_logged_with_its_own_traceback(
    caplog: pytest.LogCaptureFixture, path: str, message: str
) -> None:
    with (
        caplog.at_level(logging.ERROR, logger="kavex.fastapi.exception_handlers"),
        serve(_unconfigured_app()) as url,
        httpx.Client() as http,
    ):
        response = http.get(f"{url}{path}", headers={"Authorization": "Bearer t"})
    assert (response.status_code, response.json()) == (
        500,
        {"detail": "Server configuration error."},
    )
    [record] = _handled(caplog)
    assert message in record.getMessage()
    logged = logging.Formatter().format(record)
    assert "NoneType: None" not in logged
    assert "Traceback (most recent call last)" in logged
    assert message in logged.splitlines()[-1]


def test_a_server_fault_on_a_websocket_is_logged_with_its_own_traceback(
    caplog: pytest.LogCaptureFixture,
) -> None:
    # The uvicorn installed here serves no WebSocket: Starlette's client drives the connection.
    with (
        caplog.at_level(logging.ERROR, logger="kavex.fastapi.exception_handlers"),
        TestClient(_unconfigured_app()) as client,
    ):
        assert websocket_answer(client, "/live", {"Authorization": "Bearer t"}) == 500
    [record] = _handled(caplog)
    logged = logging.Formatter().format(record)
    assert "NoneType: None" not in logged
    assert "IAMGateway not configured" in logged.splitlines()[-1]
