"""Credential headers sent twice, or parted by other white space than space and tab, over real
HTTP to the test project's guarded views: decorators, mixins, the require-authentication
middleware and the REST framework classes, under an ASGI and a WSGI server, with the Kavex
middlewares and without them. Every one answers as the FastAPI dependencies do."""

from __future__ import annotations

import secrets
from collections.abc import Callable
from typing import Any

import httpx
import pytest
from django.test import override_settings

from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack
from tests.django.project.settings import SETTINGS
from tests.django.serving import serve_project
from tests.support.asgi_server import serve
from tests.support.credential_headers import (
    REPEATED_CASES,
    SEPARATOR_CASES,
    Answer,
    Case,
    assert_answer,
    send,
)
from tests.support.memory_providers import MemoryDPoPProvider
from tests.support.wsgi_server import serve_wsgi

WITHOUT_KAVEX = ["kavex.django.exceptions.KavexExceptionMiddleware"]
ORGANIZATION = (b"X-Organization-ID", b"org-1")

Credential = Callable[[MemoryStack], tuple[bytes, bytes]]


def _user(memory: MemoryStack) -> tuple[bytes, bytes]:
    _, token = memory.user_with_token(permissions=("reports:read",))
    return b"Authorization", b"Bearer " + token.encode()


def _key(memory: MemoryStack) -> tuple[bytes, bytes]:
    created = memory.api_keys.create_api_key("k", organization_id="org-1", scopes=["reports:*"])
    return b"X-API-Key", str(run_sync(created)[1]).encode()


def _delegation(memory: MemoryStack) -> tuple[bytes, bytes]:
    token = memory.delegate(memory.agent(name=f"agent-{secrets.token_hex(4)}"), ["docs:read"])
    return b"X-Delegation-Token", token.token.encode()


# Path -> the credential it reads and its refusal status: the REST framework views that leave
# authentication to the middleware answer 403, the framework's status for a refusal without a
# challenge to send.
GUARDED = {
    "/me/": (_user, 401),  # the require-authentication middleware
    "/reports/": (_user, 401),
    "/reports-async/": (_user, 401),
    "/reports-cbv/": (_user, 401),
    "/public/api/reports/": (_user, 401),
    "/public/api/reports-by-middleware/": (_user, 403),
    "/keys/reports/": (_key, 401),
    "/keys/reports-async/": (_key, 401),
    "/keys/reports-cbv-async/": (_key, 401),
    "/keys/api/reports/": (_key, 401),
    "/keys/api/reports-by-middleware/": (_key, 403),
    "/agents/docs/": (_delegation, 401),
    "/agents/docs-cbv-async/": (_delegation, 401),
    "/agents/docs-api/": (_delegation, 401),
}
# Without the Kavex middlewares, the views that check a credential on their own.
GUARDED_ALONE = [
    "/reports/",
    "/reports-async/",
    "/public/api/reports/",
    "/keys/reports/",
    "/keys/reports-async/",
    "/keys/api/reports/",
    "/agents/docs-api/",
]


@pytest.mark.parametrize("server", ["uvicorn", "wsgi"])
@pytest.mark.parametrize("middleware", ["with-middleware", "without-middleware"])
@pytest.mark.parametrize("case", REPEATED_CASES + SEPARATOR_CASES, ids=str)
def test_each_credential_header_carries_one_value_parted_by_space_or_tab(
    memory: MemoryStack, server: str, middleware: str, case: Case
) -> None:
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    paths = list(GUARDED) if middleware == "with-middleware" else GUARDED_ALONE
    if case in SEPARATOR_CASES:  # what parts the ``Authorization`` scheme from its token
        paths = [path for path in paths if GUARDED[path][0] is _user]
    chain = SETTINGS["MIDDLEWARE"] if middleware == "with-middleware" else WITHOUT_KAVEX
    with override_settings(MIDDLEWARE=chain):
        handler: Any = ASGIHandler() if server == "uvicorn" else WSGIHandler()
    served = serve(handler) if server == "uvicorn" else serve_wsgi(handler)
    with served as base_url, httpx.Client(base_url=base_url, timeout=30) as client:
        for path in paths:
            credential, refusal = GUARDED[path]
            header, value = credential(memory)
            response = send(client, path, case.lines(header, value), ORGANIZATION)
            assert_answer(response, case, refusal)


@pytest.mark.parametrize("server", ["uvicorn", "wsgi"])
@pytest.mark.parametrize("case", REPEATED_CASES, ids=str)
def test_a_request_carries_one_dpop_proof(memory: MemoryStack, server: str, case: Case) -> None:
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    from kavex.core.gateway import IAMGateway
    from kavex.django.conf import set_iam_gateway

    proofs = MemoryDPoPProvider()
    set_iam_gateway(IAMGateway.from_fullstack_provider(memory.provider, dpop_provider=proofs))
    user, _ = memory.user_with_token()
    session = run_sync(memory.provider.create_session(user, "org-1", dpop_thumbprint="jkt-1"))
    token = session.access_token
    handler: Any = ASGIHandler() if server == "uvicorn" else WSGIHandler()
    served = serve(handler) if server == "uvicorn" else serve_wsgi(handler)
    with served as base_url, httpx.Client(base_url=base_url, timeout=30) as client:
        proof = proofs.issue_proof("GET", f"{base_url}/me/", "jkt-1", access_token=token)
        authorization = (b"Authorization", b"DPoP " + token.encode())
        lines = case.lines(b"DPoP", proof.encode())
        response = send(client, "/me/", lines, authorization, ORGANIZATION)
        assert_answer(response, case)
    if case.answer is not Answer.ADMITTED:
        challenge = response.headers["WWW-Authenticate"]
        assert challenge == 'DPoP realm="api", error="invalid_dpop_proof"'


@pytest.mark.parametrize("server", ["uvicorn", "wsgi"])
def test_the_public_header_helpers_read_no_credential_of_many_values(
    memory: MemoryStack, server: str
) -> None:
    """An application view that reads the headers itself gets None for a header the guards
    refuse as more than one value, never a server error."""
    with (
        override_settings(MIDDLEWARE=WITHOUT_KAVEX),
        serve_project(server) as base_url,
        httpx.Client(base_url=base_url, timeout=30) as client,
    ):
        for case in REPEATED_CASES:
            for header, value in (_user(memory), _key(memory)):
                response = send(client, "/public/extracted/", case.lines(header, value))
                read = None if case.answer is Answer.REPEATED else value.decode()
                if header == b"Authorization" and read is not None:
                    read = read.removeprefix("Bearer ")
                name = "token" if header == b"Authorization" else "api_key"
                label = f"{case.name}: {header!r}: {response.text}"
                assert response.status_code == 200, label
                assert response.json()[name] == read, label
