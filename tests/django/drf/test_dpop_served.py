"""The example's REST framework views under the DPoP scheme, served by a real server to a
standard RFC 9449 client (requests-oauth2client): a cold start is answered with the DPoP
challenge and a nonce, the client signs again, and the view sees the token's user."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest
from django.test import override_settings
from requests_oauth2client import DPoPKey

from tests.django.serving import serve_project
from tests.fastapi.helpers import ORG, user
from tests.support.dpop_flood import standard_client_calls

ORGANIZATION = {"X-Organization-ID": ORG}
REPORTS = "/public/example/reports/"
SERVERS = ["uvicorn", "wsgi"]
# The example project's REST framework setting.
EXAMPLE_REST_FRAMEWORK = {
    "EXCEPTION_HANDLER": "kavex.django.exceptions.kavex_drf_exception_handler"
}


@pytest.fixture
def stack(dpop_stack: Any) -> Iterator[Any]:
    with override_settings(REST_FRAMEWORK=EXAMPLE_REST_FRAMEWORK):
        yield dpop_stack


def _reader(stack: Any) -> tuple[Any, DPoPKey, str]:
    reader = user()
    stack.permissions.granted.add((reader.id, "reports:read"))
    key = DPoPKey.generate(alg="ES256")
    return reader, key, stack.token(reader, jkt=key.dpop_jkt)


@pytest.mark.parametrize("server", SERVERS)
def test_a_cold_start_is_told_the_nonce_and_then_served_as_the_tokens_user(
    stack: Any, server: str
) -> None:
    reader, key, token = _reader(stack)
    with serve_project(server) as base_url:
        answers, sent = standard_client_calls(
            f"{base_url}{REPORTS}", token, key, headers=ORGANIZATION
        )
    assert [a.status_code for a in answers] == [200] * len(answers), answers[0].text
    assert all(a.json()["user"] == reader.id for a in answers), answers[0].text
    # Only the first call is refused for its missing nonce and sent again.
    assert sent == len(answers) + 1


@pytest.mark.parametrize("server", SERVERS)
def test_a_nonce_from_another_view_serves_the_tokens_user(stack: Any, server: str) -> None:
    reader, key, token = _reader(stack)
    with serve_project(server) as base_url:
        # The client's key keeps the nonce the plain view's refusal sent.
        first, _ = standard_client_calls(f"{base_url}/me/", token, key, 1, ORGANIZATION)
        answers, sent = standard_client_calls(
            f"{base_url}{REPORTS}", token, key, headers=ORGANIZATION
        )
    assert first[0].status_code == 200, first[0].text
    assert [a.json()["user"] for a in answers] == [reader.id] * len(answers)
    assert sent == len(answers)
