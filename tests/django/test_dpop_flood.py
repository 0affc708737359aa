"""The Django edge under a flood of proofs without a nonce, then a standard RFC 9449 client
(requests-oauth2client) with its bound token, over a real server."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest
from django.http import HttpResponse
from django.test import RequestFactory
from requests_oauth2client import DPoPKey

from kavex.client.dpop import DPoPClient
from kavex.core.challenges import DPoPAuthenticationError
from kavex.django._refusals import Credential, recorded_refusal
from kavex.django.middleware import KavexAuthenticationMiddleware
from tests.django.serving import serve_project
from tests.fastapi.helpers import ORG, user
from tests.support.dpop_flood import flood, standard_client_calls

# A minute or more: handed out among the first modules of a distributed run.
pytestmark = pytest.mark.long
ORGANIZATION = {"X-Organization-ID": ORG}


@pytest.fixture
def stack(dpop_stack: Any) -> Any:
    return dpop_stack


def test_a_flood_of_nonceless_proofs_leaves_a_standard_client_served_once_a_request(
    stack: Any,
) -> None:
    url = "http://testserver/me/"
    flooding = DPoPClient().create_proof("GET", url, access_token="x")
    factory = RequestFactory()

    async def answered(request: Any) -> HttpResponse:
        return HttpResponse()

    middleware = KavexAuthenticationMiddleware(answered)

    async def send_one() -> None:
        request: Any = factory.get(
            url, headers={"Authorization": "DPoP x", "DPoP": flooding, **ORGANIZATION}
        )
        await middleware(request)  # type: ignore[misc]
        refused = recorded_refusal(request, Credential.USER)
        assert isinstance(refused, DPoPAuthenticationError) and refused.nonce

    asyncio.run(flood(send_one))
    alice = user()
    for server in ("uvicorn", "wsgi"):
        key = DPoPKey.generate(alg="ES256")
        token = stack.token(alice, jkt=key.dpop_jkt)
        with serve_project(server) as base_url:
            answers, sent = standard_client_calls(
                f"{base_url}/me/", token, key, headers=ORGANIZATION
            )
        assert [a.status_code for a in answers] == [200] * len(answers), answers[0].text
        assert all(a.json()["user"] == alice.id for a in answers), answers[0].text
        # The first call is refused for its missing nonce and sent again; the others go once.
        assert sent == len(answers) + 1, server
