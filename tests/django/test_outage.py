"""Every guard of the test project, plain Django and REST framework, while the native store's
server is halted or refuses connections as a server starting up does, or Stack Auth's has
stopped: 503 with a fixed body, the log naming the provider; a bad credential stays 401 and a
missing right 403. A login through the authentication backend meets the outage too, never a
refused password."""

from __future__ import annotations

import logging
from typing import Any

import httpx
import pytest
from django.contrib.auth import authenticate
from django.test import Client

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.django.conf import set_iam_gateway
from kavex.django.utils import run_sync
from kavex.providers.stackauth import client as stackauth_client
from tests.django.conftest import MemoryStack
from tests.django.guarded import AGENT_GUARDED, PERMISSION_GUARDED
from tests.django.serving import serve_project
from tests.support.asgi_server import serve, unused_port_socket
from tests.support.memory_providers import MemorySessionProvider
from tests.support.native_outage import (
    FAULTS,
    PASSWORD,
    away,
    django_unavailable,
    native_config,
    native_gateway,
    seed,
)
from tests.support.postgres import Server
from tests.support.stackauth_outage import TEAM, seeded_standin, stackauth_gateway
from tests.support.stackauth_standin import Fault

SESSION_GUARDED = ["/me/", *PERMISSION_GUARDED]  # the require-authentication middleware first
KEY_GUARDED = ["/keys/reports/", "/keys/reports-cbv-async/", "/keys/api/reports/"]


def _bearer(token: str, organization_id: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": organization_id}


@pytest.mark.parametrize("fault", FAULTS)
def test_every_guard_answers_an_unreachable_store_with_503(
    haltable_pg_server: Server, caplog: pytest.LogCaptureFixture, fault: str
) -> None:
    config = native_config(haltable_pg_server)
    seeded = run_sync(seed(config))
    org = seeded.organization_id
    native = native_gateway(config)
    store: Any = native.user_store
    # Sessions kept elsewhere, rights in the store: the session check passes and the
    # permission check meets the outage.
    sessions = MemorySessionProvider()
    mixed = IAMGateway(session_provider=sessions, user_store=store)
    user = run_sync(store.get_user_by_id(seeded.user_id, org))
    outside = run_sync(sessions.create_session(user, org)).access_token
    good = {
        **{path: _bearer(seeded.session_token, org) for path in SESSION_GUARDED},
        **{path: {"X-API-Key": seeded.api_key} for path in KEY_GUARDED},
        **{path: {"X-Delegation-Token": seeded.delegation_token} for path in AGENT_GUARDED},
    }
    client = Client()
    forged = _bearer(f"{seeded.session_token[:-4]}AAAA", org)

    # While the store runs: good credentials pass, bad ones get 401, a missing right 403.
    set_iam_gateway(native)
    for path in ("/me/", "/reports/", "/keys/reports/", "/agents/docs/", "/public/api/reports/"):
        assert client.get(path, headers=good[path]).status_code == 200, path
    assert client.get("/reports/", headers=forged).status_code == 401
    assert client.get("/public/api/reports/", headers=forged).status_code == 401
    set_iam_gateway(mixed)
    assert client.get("/reports/", headers=_bearer(outside, org)).status_code == 200
    stranger = user.model_copy(update={"id": "not-granted"})
    unlisted = run_sync(sessions.create_session(stranger, org)).access_token
    assert client.get("/reports/", headers=_bearer(unlisted, org)).status_code == 403

    with away(haltable_pg_server, fault):
        with caplog.at_level(logging.ERROR, logger="kavex.django"):
            set_iam_gateway(native)
            with pytest.raises(ProviderUnavailableError):
                authenticate(None, username=seeded.email, password=PASSWORD, organization_id=org)
            answers = {path: client.get(path, headers=headers) for path, headers in good.items()}
            set_iam_gateway(mixed)
            for path in SESSION_GUARDED[1:5]:
                answers[f"sessions elsewhere: {path}"] = client.get(
                    path, headers=_bearer(outside, org)
                )
            # A provider first used during the outage cannot bring its schema up: the same.
            fresh = native_gateway(config)
            set_iam_gateway(fresh)
            for path in ("/me/", "/reports/", "/public/api/reports/"):
                answers[f"first use: {path}"] = client.get(path, headers=good[path])
            run_sync(fresh.close())
        wrong = {
            path: (answer.status_code, answer.json())
            for path, answer in answers.items()
            if (answer.status_code, answer.json()) != (503, django_unavailable(path))
        }
        assert wrong == {}
    # A token that fails its signature needs no store: still a bad credential.
    set_iam_gateway(native)
    assert client.get("/reports/", headers=forged).status_code == 401
    assert "Provider 'postgresql' unreachable" in caplog.text


def test_every_session_guard_answers_an_unreachable_stack_auth_with_503(
    monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    monkeypatch.setattr(stackauth_client, "DEFAULT_RETRY_BACKOFF_FACTOR", 0.001)
    standin, token = seeded_standin()
    port = unused_port_socket()
    gateway = stackauth_gateway(standin, f"http://127.0.0.1:{port.getsockname()[1]}")
    set_iam_gateway(gateway)
    client = Client()
    try:
        with serve(standin, sock=port):
            # While Stack Auth answers: a member passes, a bad token is refused.
            for path in ("/me/", "/reports/", "/public/api/reports/"):
                assert client.get(path, headers=_bearer(token, TEAM)).status_code == 200, path
                refused = client.get(path, headers=_bearer("not-a-token", TEAM))
                assert refused.status_code == 401, path
            # A failing service is no refusal either.
            standin.fail("GET", "/api/v1/users/me", Fault(status=500, times=1))
            failing = client.get("/reports/", headers=_bearer(token, TEAM))
            assert (failing.status_code, failing.json()) == (503, django_unavailable("/reports/"))
        # The stand-in has stopped: its port refuses connections.
        with caplog.at_level(logging.ERROR, logger="kavex.django"):
            answers = {
                path: client.get(path, headers=_bearer(token, TEAM)) for path in SESSION_GUARDED
            }
        wrong = {
            path: (answer.status_code, answer.json())
            for path, answer in answers.items()
            if (answer.status_code, answer.json()) != (503, django_unavailable(path))
        }
        assert wrong == {}
    finally:
        run_sync(gateway.close())
    assert "Provider 'stackauth' unreachable" in caplog.text


@pytest.mark.parametrize(
    ("path", "failing"),
    [
        ("/me/", "session_provider.validate_session"),
        ("/keys/reports/", "api_key_provider.validate_api_key"),
        ("/keys/api/reports/", "api_key_provider.validate_api_key"),
        ("/agents/docs/", "agent_provider.validate_delegation_token"),
        ("/agents/docs-api/", "agent_provider.validate_delegation_token"),
    ],
)
def test_an_outage_that_names_no_provider_is_logged_under_the_slot_it_came_from(
    memory: MemoryStack, caplog: pytest.LogCaptureFixture, path: str, failing: str
) -> None:
    slot, method = failing.split(".")
    _, token = memory.user_with_token()
    _, key = run_sync(
        memory.api_keys.create_api_key("k", tier=ApiKeyTier.ORGANIZATION, organization_id="org-1")
    )
    delegated = memory.delegate(memory.agent(), ["docs:read"]).token
    credentials = {
        "/me/": _bearer(token, "org-1"),
        "/keys/reports/": {"X-API-Key": key},
        "/keys/api/reports/": {"X-API-Key": key},
        "/agents/docs/": {"X-Delegation-Token": delegated},
        "/agents/docs-api/": {"X-Delegation-Token": delegated},
    }
    provider = {"session_provider": memory.provider, "api_key_provider": memory.api_keys}.get(
        slot, memory.agents
    )

    async def unreachable(*args: Any, **kwargs: Any) -> Any:
        # A provider of the application's own, that says only that its back end is away.
        raise ProviderUnavailableError("the back end does not answer")

    setattr(provider, method, unreachable)
    with caplog.at_level(logging.ERROR, logger="kavex"):
        answer = Client().get(path, headers=credentials[path])
    assert (answer.status_code, answer.json()) == (503, django_unavailable(path))
    assert f"Provider '{slot}' unreachable" in caplog.text
    assert "'unknown'" not in caplog.text


@pytest.mark.parametrize("server", ["uvicorn", "wsgi"])
def test_an_outage_answers_only_the_checks_of_the_provider_that_had_it(
    memory: MemoryStack, server: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    """With only the session store down, a request that also carries a bearer token is
    admitted by its API key; a session guard answers 503, asking the store once."""
    _, token = memory.user_with_token(permissions=("reports:read",))
    created = memory.api_keys.create_api_key("k", organization_id="org-1", scopes=["reports:*"])
    key = str(run_sync(created)[1])
    asked: list[str] = []

    async def unreachable(*args: Any, **kwargs: Any) -> Any:
        asked.append("session")
        raise ProviderUnavailableError("the session store does not answer", provider="sessions")

    for method in ("validate_session", "validate_session_with_permissions"):
        monkeypatch.setattr(memory.provider, method, unreachable, raising=False)
    bearer = _bearer(token, "org-1")
    with serve_project(server) as base_url, httpx.Client(base_url=base_url, timeout=30) as client:
        for path in ("/keys/reports/", "/keys/reports-async/"):
            assert client.get(path, headers={"X-API-Key": key}).status_code == 200, path
            both = client.get(path, headers={"X-API-Key": key, **bearer})
            assert (both.status_code, both.json()) == (200, {"user": None, "agent": None}), path
        asked.clear()
        for path in ("/reports/", "/reports-twice-guarded/"):
            answer = client.get(path, headers=bearer)
            assert (answer.status_code, answer.json()) == (503, django_unavailable(path)), path
        assert asked == ["session", "session"]
