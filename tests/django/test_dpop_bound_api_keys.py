"""A DPoP-bound API key on the Django edge, served by a real server: through the middleware,
the view decorators and the REST framework class, with proofs of a standard RFC 9449
client's key (requests-oauth2client) that signs again with the nonce a refusal sends."""

from __future__ import annotations

import base64
import hashlib
from typing import Any

import pytest
import requests
from django.test import override_settings
from requests_oauth2client import DPoPKey

from kavex.core.types.api_key import ApiKeyTier
from tests.django.drf.test_dpop_served import EXAMPLE_REST_FRAMEWORK
from tests.django.project.settings import SETTINGS
from tests.django.serving import serve_project
from tests.fastapi.helpers import ORG

ORGANIZATION = {"X-Organization-ID": ORG}
SERVERS = ["uvicorn", "wsgi"]
CALLS = 3
# The road each path's key takes: the view decorators (function and coroutine views), the
# REST framework class, the middleware read by the framework's permission, the example's view.
WITH_MIDDLEWARE = [
    "/keys/reports/",
    "/keys/reports-async/",
    "/keys/api/reports/",
    "/keys/api/reports-by-middleware/",
    "/public/example/status/",
]
# Without the credential middlewares the decorators and the framework's class check the key.
ALONE = ["/keys/reports/", "/keys/reports-async/", "/keys/api/reports/", "/public/example/status/"]
ONLY_ERRORS = ["kavex.django.exceptions.KavexExceptionMiddleware"]
CASES = [
    (server, chain, path)
    for server in SERVERS
    for chain, paths in (("full", WITH_MIDDLEWARE), ("alone", ALONE))
    for path in paths
]


@pytest.fixture
def stack(dpop_stack: Any) -> Any:
    return dpop_stack


def _ath(key: str) -> str:
    digest = hashlib.sha256(key.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _calls(url: str, api_key: str, key: DPoPKey) -> tuple[list[requests.Response], int]:
    """``CALLS`` GETs of ``url`` with the key and a proof of ``key``, each signed again once
    with the nonce a refusal sends, as the client library's token does; and the requests
    sent for them."""
    sent = 0
    answers = []
    with requests.Session() as http:

        def send() -> requests.Response:
            nonlocal sent
            sent += 1
            proof = str(key.proof("GET", url, ath=_ath(api_key)))
            headers = {"X-API-Key": api_key, "DPoP": proof, **ORGANIZATION}
            return http.get(url, headers=headers, timeout=30)

        for _ in range(CALLS):
            answer = send()
            if answer.status_code == 401 and "DPoP-Nonce" in answer.headers:
                key.handle_rs_provided_dpop_nonce(answer)
                answer = send()
            answers.append(answer)
    return answers, sent


@pytest.mark.parametrize(("server", "chain", "path"), CASES)
def test_a_bound_key_with_proofs_of_its_key_is_served(
    stack: Any, server: str, chain: str, path: str
) -> None:
    key = DPoPKey.generate(alg="ES256")
    api_key = stack.api_key(
        ApiKeyTier.ORGANIZATION, ["reports:read", "status:read"], bound_jkt=key.dpop_jkt
    )
    middleware = SETTINGS["MIDDLEWARE"] if chain == "full" else ONLY_ERRORS
    with (
        override_settings(MIDDLEWARE=middleware, REST_FRAMEWORK=EXAMPLE_REST_FRAMEWORK),
        serve_project(server) as base_url,
    ):
        answers, sent = _calls(f"{base_url}{path}", api_key, key)
    assert [a.status_code for a in answers] == [200] * CALLS, answers[0].text
    # Only the first call is refused for its missing nonce and sent again.
    assert sent == CALLS + 1


@pytest.mark.parametrize("server", SERVERS)
def test_a_proof_of_another_key_is_refused_with_the_dpop_challenge(stack: Any, server: str) -> None:
    bound, other = DPoPKey.generate(alg="ES256"), DPoPKey.generate(alg="ES256")
    api_key = stack.api_key(ApiKeyTier.ORGANIZATION, ["reports:read"], bound_jkt=bound.dpop_jkt)
    with (
        override_settings(REST_FRAMEWORK=EXAMPLE_REST_FRAMEWORK),
        serve_project(server) as base_url,
    ):
        answers = {p: _calls(f"{base_url}{p}", api_key, other)[0][0] for p in WITH_MIDDLEWARE}
    assert {p: a.status_code for p, a in answers.items()} == dict.fromkeys(WITH_MIDDLEWARE, 401)
    for path, answer in answers.items():
        assert answer.headers["WWW-Authenticate"].startswith("DPoP "), path
