"""Every refusal of both edges, FastAPI's under uvicorn and the Django test project's under
uvicorn and the WSGI server, names one realm, the one each edge's setting gives, in a challenge
the standard library's reader of authentication headers parses as written."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import ExitStack
from typing import Any

import httpx
import pytest
from django.test import override_settings
from requests_oauth2client import DPoPKey

from kavex.client.dpop import DPoPClient
from kavex.core.types.api_key import ApiKeyTier
from kavex.django.conf import reload_settings, set_iam_gateway
from kavex.fastapi import add_exception_handlers
from kavex.fastapi import set_iam_gateway as set_fastapi_gateway
from kavex.fastapi.dependencies import reset_global_state
from tests.core.test_challenge_quoting import parsed
from tests.django.drf.test_dpop_served import EXAMPLE_REST_FRAMEWORK
from tests.django.project.settings import SETTINGS
from tests.django.serving import serve_project
from tests.fastapi.helpers import ORG
from tests.fastapi.routes import build_app
from tests.support.asgi_server import serve

REALM = 'the "edge" realm'
# By edge, the routes of each kind of credential: users' (Bearer and DPoP), API keys'
# (bearer keys and bound ones), each through every road the edge has.
ROUTES = {
    "fastapi": {
        "user": ["/user", "/dpop/user"],
        "key": ["/key/identity"],
        "bound key": ["/dpop/key"],
    },
    "django": {
        "user": ["/me/", "/reports/", "/public/example/reports/"],
        "key": ["/keys/reports/", "/public/example/status/"],
        "bound key": ["/keys/reports/", "/keys/api/reports/", "/public/example/status/"],
    },
}


def _proof(url: str, token: str) -> str:
    return DPoPClient().create_proof("GET", url, access_token=token)


# What each case sends for a route's URL, and the scheme its refusal names.
CASES: dict[str, tuple[str, Any, str]] = {
    "no credential": ("user", lambda stack, url: {}, "Bearer"),
    "a wrong token": ("user", lambda stack, url: {"Authorization": "Bearer wrong"}, "Bearer"),
    "a bound token without a proof": (
        "user",
        lambda stack, url: {"Authorization": "DPoP wrong"},
        "DPoP",
    ),
    "a proof without a nonce": (
        "user",
        lambda stack, url: {"Authorization": "DPoP wrong", "DPoP": _proof(url, "wrong")},
        "DPoP",
    ),
    "a proof that is no proof": (
        "user",
        lambda stack, url: {"Authorization": "DPoP wrong", "DPoP": "x.y.z"},
        "DPoP",
    ),
    "no key": ("key", lambda stack, url: {}, "APIKey"),
    "a wrong key": ("key", lambda stack, url: {"X-API-Key": "kvx_wrong"}, "APIKey"),
    "a bound key's proof without a nonce": ("bound key", "bound", "DPoP"),
}


def _bound_key(stack: Any, url: str) -> dict[str, str]:
    bound = DPoPKey.generate(alg="ES256")
    key = stack.api_key(ApiKeyTier.ORGANIZATION, ["reports:read"], bound_jkt=bound.dpop_jkt)
    return {"X-API-Key": key, "DPoP": _proof(url, key)}


@pytest.fixture
def served(dpop_stack: Any) -> Iterator[dict[str, str]]:
    """The base URL of each server, both edges naming ``REALM``."""
    kavex = {**SETTINGS["KAVEX"], "CHALLENGE_REALM": REALM}  # type: ignore[dict-item]
    app = build_app()
    add_exception_handlers(app, realm=REALM)
    gateway = dpop_stack.gateway()
    set_fastapi_gateway(gateway, ORG)
    app.state.iam_gateway, app.state.default_organization_id = gateway, ORG
    try:
        with (
            override_settings(KAVEX=kavex, REST_FRAMEWORK=EXAMPLE_REST_FRAMEWORK),
            ExitStack() as servers,
        ):
            reload_settings()
            set_iam_gateway(gateway)
            yield {
                "fastapi": servers.enter_context(serve(app)),
                "django-asgi": servers.enter_context(serve_project("uvicorn")),
                "django-wsgi": servers.enter_context(serve_project("wsgi")),
            }
    finally:
        reset_global_state()
        reload_settings()


def test_every_refusal_of_both_edges_names_the_realm_in_a_challenge_that_parses(
    dpop_stack: Any, served: dict[str, str]
) -> None:
    found: dict[str, Any] = {}
    expected: dict[str, Any] = {}
    for server, base_url in served.items():
        routes = ROUTES["fastapi" if server == "fastapi" else "django"]
        for case, (kind, send, scheme) in CASES.items():
            for path in routes[kind]:
                url = f"{base_url}{path}"
                headers = _bound_key(dpop_stack, url) if send == "bound" else send(dpop_stack, url)
                answer = httpx.get(
                    url, headers={**headers, "X-Organization-ID": ORG, "Connection": "close"}
                )
                name = f"{server} {path}: {case}"
                challenge = answer.headers.get("WWW-Authenticate", "")
                got_scheme, parameters = parsed(challenge)
                found[name] = (answer.status_code, got_scheme, parameters.get("realm"))
                expected[name] = (401, scheme, REALM)
                # A nonce is sent with the refusal that asks for one, and only then.
                nonce = parameters.get("error") == "use_dpop_nonce"
                assert ("DPoP-Nonce" in answer.headers) == nonce, (name, challenge)
    assert found == expected
