"""The REST framework's answers to server errors, over real HTTP to the test project under an
ASGI and a WSGI server with the library's exception handler: the generic message, the code
under "error" as plain views give it, and under "error_code" as every other answer of the
framework's views gives it."""

from __future__ import annotations

from collections.abc import Iterator

import httpx
import pytest
from django.test import override_settings

from tests.django.serving import serve_project
from tests.support.native_outage import DRF_UNAVAILABLE

HANDLER = {"EXCEPTION_HANDLER": "kavex.django.exceptions.kavex_drf_exception_handler"}


@pytest.fixture(params=["uvicorn", "wsgi"])
def base_url(request: pytest.FixtureRequest) -> Iterator[str]:
    with override_settings(REST_FRAMEWORK=HANDLER), serve_project(request.param) as url:
        yield url


@pytest.mark.parametrize(
    ("kind", "status", "body"),
    [
        (
            "configuration",
            500,
            {
                "error": "configuration_error",
                "message": "Internal server error",
                "error_code": "configuration_error",
            },
        ),
        ("outage", 503, DRF_UNAVAILABLE),
        # A client error keeps the framework's own body.
        ("permission", 403, {"message": "Permission denied", "error_code": "permission_denied"}),
    ],
)
def test_a_server_error_carries_its_code_under_error_code(
    base_url: str, kind: str, status: int, body: dict[str, object]
) -> None:
    response = httpx.get(f"{base_url}/public/api/fail/{kind}/", timeout=30)
    answered = response.json()
    answered.pop("details", None)
    assert (response.status_code, answered) == (status, body)
