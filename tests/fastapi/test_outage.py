"""Every guard over real HTTP while the native store's server is halted or refuses connections
as a server starting up does, or Stack Auth's has stopped: 503 with a fixed body, the log
naming the provider; a bad credential stays 401 and a missing right 403."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import httpx
import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.result import ErrorCode
from kavex.fastapi import set_iam_gateway
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.stackauth import client as stackauth_client
from tests.fastapi.helpers import ORG, Stack, user
from tests.fastapi.routes import (
    AGENT_GUARDS,
    AGENT_SOURCES,
    KEY_GUARDS,
    KEY_SOURCES,
    USER_GUARDS,
    USER_SOURCES,
    build_app,
)
from tests.support.asgi_server import serve, unused_port_socket
from tests.support.keycloak_standin import STANDIN_TOKEN, Reply
from tests.support.keycloak_standin import StandIn as KeycloakStandIn
from tests.support.memory_providers import MemorySessionProvider
from tests.support.native_outage import (
    FAULTS,
    UNAVAILABLE,
    away,
    native_config,
    native_gateway,
    seed,
)
from tests.support.postgres import Server
from tests.support.stackauth_outage import TEAM, seeded_standin, stackauth_gateway
from tests.support.stackauth_standin import Fault

# The role guards look at the session's user only: no store is asked, so no outage shows.
STORE_FREE = {"/role", "/any-role", "/org-admin", "/org-member", "/platform-admin", "/state/role"}
PERMISSION_GUARDS = ["/permission", "/all-permissions", "/state/permission"]


@contextmanager
def _served(gateway: IAMGateway, organization_id: str) -> Iterator[str]:
    app = build_app()
    app.state.iam_gateway = gateway
    app.state.default_organization_id = organization_id
    with serve(app) as url:
        yield url


def _bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


@pytest.mark.parametrize("fault", FAULTS)
def test_every_guard_answers_an_unreachable_store_with_503(
    haltable_pg_server: Server, caplog: pytest.LogCaptureFixture, fault: str
) -> None:
    config = native_config(haltable_pg_server)
    seeded = asyncio.run(seed(config))
    native = native_gateway(config)
    store: Any = native.user_store
    # Sessions kept elsewhere, rights in the store: the session check passes and the
    # permission check meets the outage.
    sessions = MemorySessionProvider()
    mixed = IAMGateway(session_provider=sessions, user_store=store)
    user = asyncio.run(store.get_user_by_id(seeded.user_id, seeded.organization_id))
    outside = asyncio.run(sessions.create_session(user, seeded.organization_id)).access_token
    good = {
        "user": _bearer(seeded.session_token),
        "key": {"X-API-Key": seeded.api_key},
        "agent": {"X-Delegation-Token": seeded.delegation_token},
    }
    routes = {
        **{path: "user" for path in [*USER_GUARDS, *USER_SOURCES] if path not in STORE_FREE},
        **dict.fromkeys([*KEY_GUARDS, *KEY_SOURCES], "key"),
        **dict.fromkeys([*AGENT_GUARDS, *AGENT_SOURCES], "agent"),
    }
    forged = _bearer(f"{seeded.session_token[:-4]}AAAA")
    set_iam_gateway(native, seeded.organization_id)
    try:
        with (
            _served(native, seeded.organization_id) as url,
            _served(mixed, seeded.organization_id) as mixed_url,
            httpx.Client() as client,
        ):
            # While the store runs: good credentials pass, bad ones get 401, a missing right 403.
            for path, kind in (("/user", "user"), ("/key/identity", "key"), ("/agent/me", "agent")):
                assert client.get(f"{url}{path}", headers=good[kind]).status_code == 200
            assert client.get(f"{url}/user", headers=forged).status_code == 401
            assert client.get(f"{url}/key/identity", headers={"X-API-Key": "x"}).status_code == 401
            assert client.get(f"{url}/all-permissions", headers=good["user"]).status_code == 403
            # The module-level guards read the registered gateway at each request.
            set_iam_gateway(mixed, seeded.organization_id)
            passed = client.get(f"{mixed_url}/permission", headers=_bearer(outside))
            assert passed.status_code == 200
            set_iam_gateway(native, seeded.organization_id)

            with away(haltable_pg_server, fault):
                with caplog.at_level(logging.ERROR, logger="kavex.fastapi"):
                    answers = {
                        path: client.get(f"{url}{path}", headers=good[kind])
                        for path, kind in routes.items()
                    }
                    set_iam_gateway(mixed, seeded.organization_id)
                    set_iam_gateway(mixed, seeded.organization_id)
                    for path in PERMISSION_GUARDS:
                        answers[f"sessions elsewhere: {path}"] = client.get(
                            f"{mixed_url}{path}", headers=_bearer(outside)
                        )
                # A provider first used during the outage cannot bring its schema up: the same.
                fresh = native_gateway(config)
                with _served(fresh, seeded.organization_id) as fresh_url:
                    for path in ("/state/user", "/state/permission"):
                        answers[f"first use: {path}"] = client.get(
                            f"{fresh_url}{path}", headers=good["user"]
                        )
                asyncio.run(fresh.close())
                wrong = {
                    path: (answer.status_code, answer.json())
                    for path, answer in answers.items()
                    if (answer.status_code, answer.json()) != (503, {"detail": UNAVAILABLE})
                }
                assert wrong == {}
                # A logout that cannot reach the store has ended nothing: no "not revoked" either.
                logout = asyncio.run(native.logout(seeded.session_token, seeded.organization_id))
                assert logout.error.code is ErrorCode.PROVIDER_UNAVAILABLE
                # A token that fails its signature needs no store: still a bad credential.
                set_iam_gateway(native, seeded.organization_id)
                set_iam_gateway(native, seeded.organization_id)
                assert client.get(f"{url}/user", headers=forged).status_code == 401
    finally:
        reset_global_state()
    assert "Provider 'postgresql' unreachable" in caplog.text


def test_every_user_guard_answers_an_unreachable_stack_auth_with_503(
    monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    monkeypatch.setattr(stackauth_client, "DEFAULT_RETRY_BACKOFF_FACTOR", 0.001)
    standin, token = seeded_standin()
    routes = [*USER_GUARDS, *USER_SOURCES]
    port = unused_port_socket()
    gateway = stackauth_gateway(standin, f"http://127.0.0.1:{port.getsockname()[1]}")
    set_iam_gateway(gateway, TEAM)
    try:
        with _served(gateway, TEAM) as url, httpx.Client() as client:
            with serve(standin, sock=port):
                # While Stack Auth answers: a member passes, a bad token is refused, a right
                # the member lacks is missing.
                assert client.get(f"{url}/permission", headers=_bearer(token)).status_code == 200
                refused = client.get(f"{url}/user", headers=_bearer("not-a-token"))
                assert refused.status_code == 401
                assert (
                    client.get(f"{url}/all-permissions", headers=_bearer(token)).status_code == 403
                )
                # A failing service is no refusal either.
                standin.fail("GET", "/api/v1/users/me", Fault(status=500, times=1))
                failing = client.get(f"{url}/user", headers=_bearer(token))
                assert (failing.status_code, failing.json()) == (503, {"detail": UNAVAILABLE})
            # The stand-in has stopped: its port refuses connections.
            with caplog.at_level(logging.ERROR, logger="kavex.fastapi"):
                answers = {
                    path: client.get(f"{url}{path}", headers=_bearer(token)) for path in routes
                }
            wrong = {
                path: (answer.status_code, answer.json())
                for path, answer in answers.items()
                if (answer.status_code, answer.json()) != (503, {"detail": UNAVAILABLE})
            }
            assert wrong == {}
    finally:
        reset_global_state()
        asyncio.run(gateway.close())
    assert "Provider 'stackauth' unreachable" in caplog.text


MAINTENANCE = "<html><body>Down for maintenance</body></html>"
INTROSPECT = "/realms/kavex-test/protocol/openid-connect/token/introspect"


@contextmanager
def _served_with_health(gateway: IAMGateway, organization_id: str) -> Iterator[str]:
    """The guards, and a health route that answers the gateway's health check."""
    app = build_app()
    app.state.iam_gateway = gateway
    app.state.default_organization_id = organization_id

    @app.get("/health")
    async def health() -> dict[str, bool]:
        return (await gateway.health_check()).value

    set_iam_gateway(gateway, organization_id)
    try:
        with serve(app) as url:
            yield url
    finally:
        reset_global_state()
        asyncio.run(gateway.close())


def _standin_config(base_url: str, **settings: Any) -> KeycloakConfig:
    """The realm of the Keycloak stand-in at ``base_url``, as the back end's client sees it."""
    return KeycloakConfig(
        server_url=base_url,
        realm="kavex-test",
        client_id="kavex-backend",
        client_secret="standin-client-secret",
        **settings,
    )


def _answers(client: httpx.Client, url: str, token: str) -> dict[str, tuple[int, Any]]:
    return {
        path: (answer.status_code, answer.json())
        for path in [*USER_GUARDS, *USER_SOURCES]
        for answer in [client.get(f"{url}{path}", headers=_bearer(token))]
    }


def test_an_answer_that_is_not_one_is_an_outage_at_every_guard_and_the_health_check_agrees(
    caplog: pytest.LogCaptureFixture,
) -> None:
    standin = KeycloakStandIn()
    with serve(standin) as base_url:
        provider = KeycloakProvider(_standin_config(base_url))
        gateway = IAMGateway(
            auth_provider=provider,
            user_store=provider,
            session_provider=provider,
            organization_provider=provider,
        )
        with _served_with_health(gateway, "org-acme") as url, httpx.Client() as client:
            # While Keycloak answers, a token it calls inactive is refused and it is healthy.
            standin.on("POST", INTROSPECT, Reply(body={"active": False}))
            refused = _answers(client, url, "tok")
            assert {status for status, _ in refused.values()} <= {200, 401}
            assert refused["/user"][0] == 401
            assert set(client.get(f"{url}/health").json().values()) == {True}
            # A maintenance page, or an answer whose "active" is no boolean, is no answer.
            for reply in (Reply(200, MAINTENANCE), Reply(body={"active": "false"})):
                standin.on("POST", INTROSPECT, reply)
                with caplog.at_level(logging.ERROR, logger="kavex.fastapi"):
                    answers = _answers(client, url, "tok")
                wrong = {p: a for p, a in answers.items() if a != (503, {"detail": UNAVAILABLE})}
                assert wrong == {}
                assert set(client.get(f"{url}/health").json().values()) == {False}
    assert "Keycloak gave a malformed answer: POST " in caplog.text


ADMIN = "/admin/realms/kavex-test"
ACTIVE = {
    "active": True,
    "typ": "Bearer",
    "azp": "kavex-backend",
    "sub": "u1",
    "organization_id": "org-acme",
}
# Keycloak's records as it keeps them: a user, and the realm role mapped to her.
RECORDS = {
    f"{ADMIN}/users/u1": {
        "id": "u1",
        "enabled": True,
        "attributes": {"organization_id": ["org-acme"]},
    },
    f"{ADMIN}/users/u1/role-mappings/realm": [{"id": "r1", "name": "docs:read"}],
}


@pytest.mark.parametrize(
    ("method", "path", "misfit", "guards"),
    [
        ("POST", INTROSPECT, {**ACTIVE, "sub": 5}, [*USER_GUARDS, *USER_SOURCES]),
        ("GET", f"{ADMIN}/users/u1", {**RECORDS[f"{ADMIN}/users/u1"], "id": 5}, PERMISSION_GUARDS),
        ("GET", f"{ADMIN}/users/u1/role-mappings/realm", [{"id": "r1"}], PERMISSION_GUARDS),
    ],
    ids=["token", "user", "roles"],
)
def test_a_keycloak_record_whose_members_do_not_fit_is_an_outage_at_every_guard(
    caplog: pytest.LogCaptureFixture, method: str, path: str, misfit: Any, guards: list[str]
) -> None:
    standin = KeycloakStandIn()
    with serve(standin) as base_url:
        provider = KeycloakProvider(
            _standin_config(
                base_url, admin_username="standin-admin", admin_password="standin-admin-password"
            ),
            enable_role_cache=False,
        )
        gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
        standin.grant_admin_token()
        standin.on("POST", INTROSPECT, Reply(body=ACTIVE))
        for record_path, record in RECORDS.items():
            standin.on("GET", record_path, Reply(body=record))
        with _served_with_health(gateway, "org-acme") as url, httpx.Client() as client:
            # While the records fit, the user holds the role she is granted.
            assert (
                client.get(f"{url}/permission", headers=_bearer(STANDIN_TOKEN)).status_code == 200
            )
            standin.on(method, path, Reply(body=misfit))
            with caplog.at_level(logging.ERROR, logger="kavex.fastapi"):
                answers = _answers(client, url, STANDIN_TOKEN)
    wrong = {p: answers[p] for p in guards if answers[p] != (503, {"detail": UNAVAILABLE})}
    assert wrong == {}
    assert f"Keycloak gave a malformed answer: {method} {path} answered 200" in caplog.text


def test_a_stack_auth_answer_that_is_not_one_is_an_outage_at_every_guard(
    monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    monkeypatch.setattr(stackauth_client, "DEFAULT_RETRY_BACKOFF_FACTOR", 0.001)
    standin, token = seeded_standin()
    with serve(standin) as base_url:
        gateway = stackauth_gateway(standin, base_url)
        with _served_with_health(gateway, TEAM) as url, httpx.Client() as client:
            assert client.get(f"{url}/permission", headers=_bearer(token)).status_code == 200
            assert set(client.get(f"{url}/health").json().values()) == {True}
            for body in (MAINTENANCE, '{"id": "u-mira", "primary_', []):
                standin.fail("GET", "/api/v1/users/me", Fault(status=200, body=body))
                with caplog.at_level(logging.ERROR, logger="kavex.fastapi"):
                    answers = _answers(client, url, token)
                standin.faults.clear()
                wrong = {p: a for p, a in answers.items() if a != (503, {"detail": UNAVAILABLE})}
                assert wrong == {}
            # The maintenance page in front of the whole interface: the health check agrees.
            for path in ("/api/v1", "/api/v1/users/me"):
                standin.fail("GET", path, Fault(status=200, body=MAINTENANCE))
            assert _answers(client, url, token)["/user"] == (503, {"detail": UNAVAILABLE})
            assert set(client.get(f"{url}/health").json().values()) == {False}
    assert "Stack Auth gave a malformed answer: GET /api/v1/users/me answered 200" in caplog.text


def test_the_health_check_probes_each_keycloak_provider_once_and_side_by_side() -> None:
    # As the documented gateway builds it: one provider in every slot, here with a second
    # provider object of its own for the agents.
    standin = KeycloakStandIn()
    with serve(standin) as base_url:
        config = _standin_config(base_url)
        provider, agents = KeycloakProvider(config), KeycloakProvider(config)
        gateway = IAMGateway(
            auth_provider=provider,
            user_store=provider,
            session_provider=provider,
            organization_provider=provider,
            agent_provider=agents,
        )
        # Keycloak answers no probe before both have come: probes in turn would time out.
        standin.on("POST", INTROSPECT, Reply(body={"active": False}, together=2))
        with _served_with_health(gateway, "org-acme") as url, httpx.Client(timeout=30) as client:
            health = client.get(f"{url}/health").json()
        assert health == dict.fromkeys(
            [
                "auth_provider",
                "user_store",
                "session_provider",
                "organization_provider",
                "agent_provider",
            ],
            True,
        )
        assert len(standin.seen("POST", INTROSPECT)) == 2


def test_a_guarded_request_on_a_slow_stack_auth_gets_one_try_within_the_time_out(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setattr(stackauth_client, "DEFAULT_RETRY_BACKOFF_FACTOR", 0.001)
    standin, token = seeded_standin()
    with serve(standin) as base_url:
        gateway = stackauth_gateway(standin, base_url, timeout=1)
        with _served_with_health(gateway, TEAM) as url, httpx.Client(timeout=30) as client:
            standin.fail("GET", "/api/v1/users/me", Fault(delay=30))
            for path in ("/user", "/permission"):
                answer = client.get(f"{url}{path}", headers=_bearer(token))
                assert (answer.status_code, answer.json()) == (503, {"detail": UNAVAILABLE})
            # The time-out bounds the whole call: no retry follows a try that used it up.
            assert len(standin.seen("GET", "/api/v1/users/me")) == 2


@pytest.mark.parametrize(
    ("path", "slot"),
    [
        ("/user", "session_provider"),
        ("/key/identity", "api_key_provider"),
        ("/agent/me", "agent_provider"),
    ],
)
def test_an_outage_that_names_no_provider_is_logged_under_the_slot_the_gateway_called(
    stack: Stack, caplog: pytest.LogCaptureFixture, path: str, slot: str
) -> None:
    credentials = {
        "/user": _bearer(stack.token(user())),
        "/key/identity": {"X-API-Key": stack.api_key()},
        "/agent/me": {"X-Delegation-Token": stack.delegation_token(stack.agent(["*"]), ["a"])},
    }
    # A provider of the application's own, that says only that it cannot reach its back end.
    stack.set_fault(ProviderUnavailableError("the back end does not answer"))
    gateway = stack.gateway()
    set_iam_gateway(gateway, ORG)
    try:
        with (
            _served(gateway, ORG) as url,
            httpx.Client() as client,
            caplog.at_level(logging.ERROR, logger="kavex"),
        ):
            answer = client.get(f"{url}{path}", headers=credentials[path])
    finally:
        reset_global_state()
    assert (answer.status_code, answer.json()) == (503, {"detail": UNAVAILABLE})
    assert f"Provider '{slot}' unreachable, answered 503" in caplog.text
    assert "'unknown'" not in caplog.text
