"""The documented FastAPI service on the native store: login, the guards, DPoP and agents."""

from __future__ import annotations

import asyncio
import logging
import os
import re
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import httpx
import psycopg2
import pytest
from fastapi.testclient import TestClient

# The agent and DPoP examples add their routes to the application when imported.
import examples.agents
import examples.fastapi_dpop
from examples.add_user import add_user
from examples.fastapi_app import ORGANIZATION, app
from kavex.client.dpop import DPoPClient
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.user import User
from kavex.fastapi import get_current_user, get_iam_gateway
from kavex.fastapi.dependencies import reset_global_state
from tests.support.django_example_server import serving
from tests.support.native_outage import UNAVAILABLE
from tests.support.native_store import counted_statements, grant

PASSWORD = "Example-passw0rd!"


@pytest.fixture
def client(example_env: None) -> Iterator[TestClient]:
    with TestClient(app) as client:
        yield client
    reset_global_state()


def call(client: TestClient, function: Any, *args: Any, **kwargs: Any) -> Any:
    """Run a coroutine function on the application's event loop."""
    assert client.portal is not None
    return client.portal.call(lambda: function(*args, **kwargs))


def user_and_token(client: TestClient, email: str) -> tuple[str, dict[str, str]]:
    """A user added by the documented script, logged in through the login route."""
    user_id = call(client, add_user, email, PASSWORD)
    login = client.post("/login", json={"email": email, "password": PASSWORD})
    assert login.status_code == 200, login.json()
    return user_id, {"Authorization": f"Bearer {login.json()['access_token']}"}


def test_login_and_the_user_route(client: TestClient) -> None:
    user_id, headers = user_and_token(client, "ada@example.com")
    assert client.get("/me", headers=headers).json() == {"id": user_id, "email": "ada@example.com"}
    refused = client.post("/login", json={"email": "ada@example.com", "password": "wrong"})
    assert (refused.status_code, refused.json()) == (401, {"detail": "Invalid credentials"})
    for address in ("not-an-address", "ada@localhost"):
        malformed = client.post("/login", json={"email": address, "password": PASSWORD})
        assert malformed.status_code == 422, address
        assert PASSWORD not in malformed.text
    assert client.get("/me").status_code == 401


def test_the_administrator_of_bootstrap_admin_logs_in_to_its_own_organisation(
    client: TestClient,
) -> None:
    kavex = Path(sys.executable).with_name("kavex")
    made = subprocess.run(
        [str(kavex), "bootstrap-admin", "--email", "Root@Example.COM", "--password-stdin"],
        env=dict(os.environ),
        input=f"{PASSWORD}\n",
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert made.returncode == 0, made.stderr
    found = re.search(r"^Organization: Platform \((\S+)\)$", made.stdout, re.M)
    assert found, made.stdout
    organization = found.group(1)
    assert made.stdout.splitlines()[-1] == (
        "The administrator can now log in with this password in organization "
        f"Platform (organization_id {organization})."
    )
    # The address as the store keeps it, and the organisation the documentation names.
    body = {"email": "Root@example.com", "password": PASSWORD}
    assert client.post("/login", json=body).status_code == 401  # not a user of "default"
    login = client.post("/login", json={**body, "organization_id": organization})
    assert login.status_code == 200, login.json()
    headers = {"Authorization": f"Bearer {login.json()['access_token']}"}
    me = client.get("/me", params={"organization_id": organization}, headers=headers)
    assert me.status_code == 200 and me.json()["email"] == "Root@example.com"


def test_a_session_named_with_another_organisation_is_refused_and_the_log_says_why(
    example_env: None,
) -> None:
    """Under the server the documentation names: the 401 keeps its words, and the server's output
    has the line that says which organisations differed, with its level and logger."""
    asyncio.run(add_user("org@example.com", PASSWORD))
    with serving("uvicorn", {}, ["examples.fastapi_app:app"]) as served:
        with httpx.Client(base_url=served.base_url, timeout=30) as http:
            login = http.post("/login", json={"email": "org@example.com", "password": PASSWORD})
            headers = {"Authorization": f"Bearer {login.json()['access_token']}"}
            assert http.get("/me", headers=headers).status_code == 200
            refused = http.get("/me", params={"organization_id": "elsewhere"}, headers=headers)
        served.stop()
        output = served.output.read_text()
    assert (refused.status_code, refused.json()) == (
        401,
        {"detail": "Session not found or invalid"},
    )
    said = [line for line in output.splitlines() if "'elsewhere'" in line]
    assert said == [
        "WARNING: kavex.providers.native.mixins.session: Session refused: its token is of "
        "organization 'default' and the request names 'elsewhere'; a request names the "
        "organization its session was opened in"
    ], output


def test_first_logins_from_several_clients_at_once_are_each_answered(
    example_env: None,
) -> None:
    """Under uvicorn, new users' first logins sent side by side: each is a login."""
    users = [f"twice-{n}@example.com" for n in range(2)]
    for email in users:
        asyncio.run(add_user(email, PASSWORD))

    async def logins(base_url: str) -> list[int]:
        async with httpx.AsyncClient(base_url=base_url, timeout=30) as http:
            # Connections to the server opened first, so that the logins arrive together.
            await asyncio.gather(*(http.get("/me") for _ in range(40)))
            answers = []
            for email in users:
                body = {"email": email, "password": PASSWORD}
                answers += await asyncio.gather(
                    *(http.post("/login", json=body) for _ in range(40))
                )
            return [answer.status_code for answer in answers]

    # Eighty password checks at once may queue past the default hashing wait on a busy
    # machine, which answers 503 by design; these logins are about the link, so the wait is
    # set out of their way.
    unhurried = {"KAVEX_HASHING_WAIT": "600"}
    # A connection answered early in the first burst sits idle until the burst ends, which a
    # loaded machine may take longer than uvicorn's 5 s keep-alive to do: kept open for the
    # second burst, rather than closed under its request.
    kept_alive = ["examples.fastapi_app:app", "--timeout-keep-alive", "120"]
    with serving("uvicorn", unhurried, kept_alive) as served:
        statuses = asyncio.run(logins(served.base_url))
        served.assert_alive()
    assert statuses == [200] * 80


def test_the_permission_guard(client: TestClient) -> None:
    user_id, headers = user_and_token(client, "bo@example.com")
    assert client.get("/reports", headers=headers).status_code == 403
    provider = get_iam_gateway().user_store
    call(client, grant, provider, "reports:read", user_id=user_id)
    assert client.get("/reports", headers=headers).json() == ["q1", "q2"]


def test_the_api_key_guard(client: TestClient) -> None:
    provider: Any = get_iam_gateway().api_key_provider
    _, key = call(
        client,
        provider.create_api_key,
        "status probe",
        ApiKeyTier.ORGANIZATION,
        ORGANIZATION,
        scopes=["status:read"],
    )
    _, other = call(client, provider.create_api_key, "other", ApiKeyTier.ORGANIZATION, ORGANIZATION)
    assert client.get("/status", headers={"X-API-Key": key}).json() == {"status": "ok"}
    assert client.get("/status", headers={"X-API-Key": other}).status_code == 403
    assert client.get("/status").status_code == 401


BASE = "http://testserver"


def fresh_nonce(client: TestClient) -> str:
    return str(client.post("/dpop/nonce").json()["nonce"])


def bind(client: TestClient, headers: dict[str, str], key: DPoPClient) -> tuple[str, str]:
    """A token bound to ``key`` at /dpop/token: the proof that bound it, and the token."""
    proof = key.create_proof("POST", f"{BASE}/dpop/token", nonce=fresh_nonce(client))
    bound = client.post("/dpop/token", headers={**headers, "DPoP": proof})
    assert bound.status_code == 200, bound.json()
    return proof, str(bound.json()["access_token"])


def test_a_dpop_bound_token(client: TestClient) -> None:
    user_id, headers = user_and_token(client, "cy@example.com")
    key = DPoPClient()
    _, token = bind(client, headers, key)

    def call_bound(signer: DPoPClient) -> Any:
        proof = signer.create_proof(
            "GET", f"{BASE}/me/bound", access_token=token, nonce=fresh_nonce(client)
        )
        return client.get("/me/bound", headers={"Authorization": f"DPoP {token}", "DPoP": proof})

    assert call_bound(key).json() == {"id": user_id}
    assert call_bound(DPoPClient()).status_code == 401  # another key's proof
    assert client.get("/me", headers={"Authorization": f"Bearer {token}"}).status_code == 401


PROOF_SPENT = "DPoP proof already used: sign a new proof for each request"


def test_a_replayed_proof_is_refused_as_a_replay(client: TestClient) -> None:
    _, headers = user_and_token(client, "eli@example.com")
    key = DPoPClient()
    proof, token = bind(client, headers, key)
    replayed = client.post("/dpop/token", headers={**headers, "DPoP": proof})
    assert (replayed.status_code, replayed.json()) == (401, {"detail": PROOF_SPENT})
    # A proof without a nonce is told it needs one, as before.
    bare = key.create_proof("POST", f"{BASE}/dpop/token")
    missing = client.post("/dpop/token", headers={**headers, "DPoP": bare})
    assert (missing.status_code, missing.json()) == (401, {"detail": "DPoP nonce required"})

    call = key.create_proof(
        "GET", f"{BASE}/me/bound", access_token=token, nonce=fresh_nonce(client)
    )
    bound_headers = {"Authorization": f"DPoP {token}", "DPoP": call}
    assert client.get("/me/bound", headers=bound_headers).status_code == 200
    again = client.get("/me/bound", headers=bound_headers)
    assert (again.status_code, again.json()) == (401, {"detail": PROOF_SPENT})


def test_a_missing_or_malformed_proof_is_refused_as_authentication(
    client: TestClient, caplog: pytest.LogCaptureFixture
) -> None:
    _, headers = user_and_token(client, "di@example.com")
    missing = client.post("/dpop/token", headers=headers)
    assert (missing.status_code, missing.json()) == (401, {"detail": "DPoP proof header required"})
    # The body names the kind of refusal; the parser's own words go to the log only.
    with caplog.at_level(logging.DEBUG, logger="kavex"):
        for call_it in (
            lambda: client.post("/dpop/token", headers={**headers, "DPoP": "e30.not-json.x"}),
            lambda: client.get(
                "/me/bound", headers={"Authorization": "DPoP abc", "DPoP": "e30.not-json.x"}
            ),
        ):
            refused = call_it()
            assert (refused.status_code, refused.json()) == (401, {"detail": "Invalid DPoP proof"})
    assert "Malformed DPoP proof JWT" in caplog.text


def test_an_agent_acts_for_its_user(client: TestClient) -> None:
    user_id, headers = user_and_token(client, "dee@example.com")
    # Without the permission itself, the user cannot hand it on through an agent.
    refused = client.post("/agents/summariser", headers=headers)
    assert refused.status_code == 403, refused.json()
    call(client, grant, get_iam_gateway().user_store, "reports:read", user_id=user_id)
    started = client.post("/agents/summariser", headers=headers)
    assert started.status_code == 200, started.json()
    # A second call reuses the user's agent.
    again = client.post("/agents/summariser", headers=headers)
    assert again.status_code == 200, again.json()
    assert again.json()["agent_id"] == started.json()["agent_id"]
    agent_headers = {"X-Delegation-Token": started.json()["delegation_token"]}
    answer = client.get("/agent/reports", headers=agent_headers)
    assert answer.json() == {"agent": f"summariser-{user_id}", "summary": "q1: fine"}
    # Warm, the agent's request reads its chain's agents, the root user and the root session
    # in a few statements, not a transaction a look-up.
    with counted_statements(get_iam_gateway().agent_provider) as sent:
        assert client.get("/agent/reports", headers=agent_headers).status_code == 200
    assert 0 < len(sent) <= 3, sent
    call(client, get_iam_gateway().revoke_agent, started.json()["agent_id"])
    assert client.get("/agent/reports", headers=agent_headers).status_code == 401
    assert client.get("/agent/reports").status_code == 401


def test_a_user_without_an_email_on_the_user_route(client: TestClient) -> None:
    # A service account of an outside provider, say: a user with no e-mail address.
    app.dependency_overrides[get_current_user] = lambda: User(
        id="service-account", organization_id=ORGANIZATION
    )
    try:
        answer = client.get("/me")
    finally:
        app.dependency_overrides.clear()
    assert (answer.status_code, answer.json()) == (200, {"id": "service-account", "email": None})


def test_each_example_module_serves_the_routes_of_the_ones_before_it() -> None:
    # What `uvicorn examples.<module>:app` serves, as the documentation lists it.
    assert examples.agents.app is examples.fastapi_dpop.app is app
    paths = {getattr(route, "path", None) for route in examples.agents.app.routes}
    assert {"/login", "/me", "/dpop/token", "/me/bound", "/agents/summariser"} <= paths


@pytest.fixture
def impatient_client(example_env: None, monkeypatch: pytest.MonkeyPatch) -> Iterator[TestClient]:
    """The service with a store that gives up on a statement after a second."""
    monkeypatch.setenv("KAVEX_DATABASE_STATEMENT_TIMEOUT", "1")
    with TestClient(app) as client:
        yield client
    reset_global_state()


@contextmanager
def writes_held(table: str) -> Iterator[None]:
    """``table`` readable but not writable for the block: a write to it runs out of time."""
    holder = psycopg2.connect(os.environ["KAVEX_DATABASE_URL"].replace("+asyncpg", ""))
    try:
        with holder.cursor() as cursor:
            cursor.execute(f"LOCK TABLE {table} IN SHARE MODE")
        yield
    finally:
        holder.rollback()
        holder.close()


@pytest.mark.parametrize(
    ("route", "held"),
    [
        ("/agents/summariser", "kavex.agents"),  # the user's agent is registered
        ("/dpop/token", "kavex.sessions"),  # the bound session is stored
    ],
)
def test_a_route_answers_a_store_that_runs_out_of_time_503(
    impatient_client: TestClient, route: str, held: str
) -> None:
    user_id, headers = user_and_token(impatient_client, f"{route.split('/')[1]}@example.com")
    call(impatient_client, grant, get_iam_gateway().user_store, "reports:read", user_id=user_id)
    if route == "/dpop/token":
        nonce = fresh_nonce(impatient_client)
        headers["DPoP"] = DPoPClient().create_proof("POST", f"{BASE}{route}", nonce=nonce)
    with writes_held(held):
        answer = impatient_client.post(route, headers=headers)
    assert (answer.status_code, answer.json()) == (503, {"detail": UNAVAILABLE})
