"""The README's FastAPI service (and, for DPoP, its Django project) under uvicorn, called as
clients no one here wrote call them: what they send is kept in the audit trail, what they are
told quotes none of their secrets, and what they are told they can act on."""

from __future__ import annotations

import asyncio
import secrets
import time
from collections.abc import Iterator
from typing import Any

import httpx
import psycopg2
import pytest
import requests
from requests_oauth2client import DPoPKey, DPoPToken

from examples.add_user import add_user
from examples.fastapi_app import ORGANIZATION
from examples.native_gateway import build_gateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.result import ErrorCode
from tests.conftest import TestDatabase
from tests.support.django_example_server import Served, serving
from tests.support.native_store import grant

PASSWORD = "Example-passw0rd!"


@pytest.fixture
def served(example_env: None) -> Iterator[Served]:
    """The service with its agent and DPoP routes, as ``uvicorn examples.agents:app``."""
    with serving("uvicorn", {}, ["examples.agents:app"]) as served:
        yield served


def on_store(step: Any) -> Any:
    """``step(gateway)`` on a gateway of the example's own settings, in this process."""

    async def run() -> Any:
        gateway = build_gateway()
        try:
            return await step(gateway)
        finally:
            await gateway.close()

    return asyncio.run(run())


def audit_rows(database: TestDatabase, containing: str, within: float = 60.0) -> list[Any]:
    """The audit rows whose message holds ``containing``, once there is one (the service
    writes its trail in the background); fail after ``within`` seconds."""
    deadline = time.monotonic() + within
    while True:
        with psycopg2.connect(database.sync_url) as conn, conn.cursor() as cur:
            cur.execute(
                "SELECT event_type, message, details_json FROM kavex.audit_events"
                " WHERE strpos(message, %s) > 0",
                (containing,),
            )
            rows = cur.fetchall()
        if rows or time.monotonic() > deadline:
            return rows
        time.sleep(0.2)


def test_the_refusal_of_a_request_naming_an_organisation_with_a_nul_is_audited(
    served: Served, native_database: TestDatabase
) -> None:
    async def status_key(gateway: Any) -> str:
        _, key = await gateway.api_key_provider.create_api_key(
            "status probe", ApiKeyTier.ORGANIZATION, ORGANIZATION, scopes=["status:read"]
        )
        return str(key)

    key = on_store(status_key)
    refused = httpx.get(
        f"{served.base_url}/status?organization_id=other-org%00", headers={"X-API-Key": key}
    )
    assert refused.status_code == 403
    rows = audit_rows(native_database, "organization:other-org\\x00")
    assert [row[0] for row in rows] == ["permission_denied"], served.output.read_text()[-2000:]
    served.assert_alive()


LOGINS = {
    # What OAuth 2 client libraries send for the password grant.
    "form-encoded password grant": {
        "data": {"grant_type": "password", "username": "ann@example.com", "password": PASSWORD}
    },
    "a password of another JSON type": {
        "json": {"email": "ann@example.com", "password": [PASSWORD, 1]}
    },
    "a missing address": {"json": {"password": PASSWORD}},
    "a body that is no JSON": {
        "content": f'{{"email": "ann@example.com", "password": "{PASSWORD}',
        "headers": {"Content-Type": "application/json"},
    },
}


@pytest.mark.parametrize("body", LOGINS.values(), ids=list(LOGINS))
def test_a_login_refused_as_malformed_quotes_no_password(
    served: Served, body: dict[str, Any]
) -> None:
    refused = httpx.post(f"{served.base_url}/login", **body)
    assert refused.status_code == 422
    assert "passw0rd" not in refused.text, refused.text
    # Still told where and what: each error's place and message.
    assert all({"loc", "msg", "type"} <= set(error) for error in refused.json()["detail"])


class BearerWithProof(DPoPToken):
    """The client library's DPoP token under the Bearer scheme: a login's bearer token, sent
    with a proof of the key to bind a new token to."""

    AUTHORIZATION_SCHEME = "Bearer"


def logged_in(served: Served, email: str) -> str:
    on_store(lambda gateway: add_user(email, PASSWORD))
    login = requests.post(f"{served.base_url}/login", json={"email": email, "password": PASSWORD})
    assert login.status_code == 200, login.text
    return str(login.json()["access_token"])


def test_a_standard_dpop_client_binds_and_uses_a_token_by_the_nonces_refusals_send(
    served: Served,
) -> None:
    # No nonce is fetched ahead: each first proof goes without one, or with a spent one, and
    # the client signs again with the nonce the refusal sent.
    key = DPoPKey.generate(alg="ES256")
    login = logged_in(served, "rfc@example.com")
    with requests.Session() as http:
        bound = http.post(
            f"{served.base_url}/dpop/token", auth=BearerWithProof(login, _dpop_key=key)
        )
        assert bound.status_code == 200, bound.text
        token = DPoPToken(bound.json()["access_token"], _dpop_key=key)
        for _ in range(3):
            me = http.get(f"{served.base_url}/me/bound", auth=token)
            assert me.status_code == 200, me.text
        # Another key's proof (signed again with the nonce its first refusal sent) is
        # refused, and the client is told that the proof is at fault.
        stolen = DPoPToken(token.access_token, _dpop_key=DPoPKey.generate(alg="ES256"))
        answer = http.get(f"{served.base_url}/me/bound", auth=stolen)
    assert (answer.status_code, answer.headers["WWW-Authenticate"]) == (
        401,
        'DPoP realm="api", error="invalid_dpop_proof"',
    )


def test_an_api_key_refusal_names_no_bearer_challenge(served: Served) -> None:
    refused = requests.get(f"{served.base_url}/status", headers={"X-API-Key": "kx_nothing"})
    assert (refused.status_code, refused.headers["WWW-Authenticate"]) == (401, 'APIKey realm="api"')


def test_a_dpop_bound_session_delegates_with_the_proof_of_its_request(served: Served) -> None:
    key = DPoPKey.generate(alg="ES256")
    login = logged_in(served, "dee@example.com")
    me = requests.get(f"{served.base_url}/me", headers={"Authorization": f"Bearer {login}"})
    user_id = me.json()["id"]
    on_store(lambda gateway: grant(gateway.user_store, "reports:read", user_id=user_id))
    with requests.Session() as http:
        bound = http.post(
            f"{served.base_url}/dpop/token", auth=BearerWithProof(login, _dpop_key=key)
        )
        token = DPoPToken(bound.json()["access_token"], _dpop_key=key)
        started = http.post(f"{served.base_url}/agents/summariser", auth=token)
    assert started.status_code == 200, started.text
    delegation = {"X-Delegation-Token": started.json()["delegation_token"]}
    reports = requests.get(f"{served.base_url}/agent/reports", headers=delegation)
    assert reports.json() == {"agent": f"summariser-{user_id}", "summary": "q1: fine"}

    # Without the request's proof the bound token starts nothing, and the refusal says what
    # the delegation needs.
    async def unproven(gateway: Any) -> Any:
        return await gateway.delegate_to_agent(
            principal_token=token.access_token,
            agent_id=started.json()["agent_id"],
            task=TaskContext(id="t", purpose="p"),
            scope=DelegationScope(scopes=["reports:read"]),
        )

    refused = on_store(unproven)
    assert refused.error.code == ErrorCode.DPOP_REQUIRED
    assert "DPoP proof" in refused.error.message and "dpop_proof" in refused.error.message


@pytest.fixture
def django_served(example_env: None) -> Iterator[Served]:
    """The README's Django project under uvicorn, on the same store."""
    with serving("uvicorn", {"DJANGO_SECRET_KEY": secrets.token_urlsafe(32)}) as served:
        yield served


def test_the_django_project_answers_a_standard_dpop_client_as_the_service_does(
    django_served: Served,
) -> None:
    key = DPoPKey.generate(alg="ES256")
    user_id = on_store(lambda gateway: add_user("django-rfc@example.com", PASSWORD))

    async def bound_token(gateway: Any) -> str:
        user = (await gateway.get_user(user_id, ORGANIZATION)).unwrap()
        bound = await gateway.create_dpop_bound_session(user, ORGANIZATION, key.dpop_jkt)
        return str(bound.value.access_token)

    token = DPoPToken(on_store(bound_token), _dpop_key=key)
    # The project admits the host name "localhost" only: the proofs name it too.
    me = "http://localhost:" + django_served.base_url.rpartition(":")[2] + "/me/"
    with requests.Session() as http:
        for _ in range(3):
            answer = http.get(me, auth=token)
            assert answer.json() == {"id": user_id}, answer.text
        stolen = DPoPToken(token.access_token, _dpop_key=DPoPKey.generate(alg="ES256"))
        refused = http.get(me, auth=stolen)
    assert (refused.status_code, refused.headers["WWW-Authenticate"]) == (
        401,
        'DPoP realm="api", error="invalid_dpop_proof"',
    )
    keyless = requests.get(me.replace("/me/", "/api/status/"))
    assert keyless.headers["WWW-Authenticate"] == 'APIKey realm="api"'
