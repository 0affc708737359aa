"""User dependencies: configuration order, organisations, schemes and the shared session check."""

from __future__ import annotations

from typing import Any

import pytest
from fastapi import Depends, FastAPI, WebSocket
from fastapi.testclient import TestClient

from kavex.core.exceptions import AuthenticationError, ConfigurationError, ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.user import User
from kavex.fastapi import (
    get_current_user,
    get_current_user_optional,
    get_current_user_with_dpop,
    get_default_organization_id,
    get_iam_gateway,
    require_permission,
    require_role,
    set_iam_gateway,
)
from kavex.fastapi._configuration import registered_organization
from kavex.fastapi.dependencies import (
    IAMDependencies,
    get_gateway_from_request,
    get_org_id_from_request,
    reset_global_state,
)
from tests.fastapi.helpers import ORG, Stack, run, user, websocket_answer

iam = IAMDependencies()


def _echo(app: FastAPI, dependency: Any, path: str = "/me") -> None:
    @app.get(path)
    async def route(found: User | None = Depends(dependency)) -> dict[str, Any]:
        return {"id": None if found is None else found.id, "org": None}


# The module-level registry


def test_registry_replaces_both_values_and_resets() -> None:
    gateway = object()
    set_iam_gateway(gateway, "acme")  # type: ignore[arg-type]
    assert get_iam_gateway() is gateway and get_default_organization_id() == "acme"
    set_iam_gateway(gateway)  # type: ignore[arg-type]
    assert get_default_organization_id() is None
    reset_global_state()
    with pytest.raises(ConfigurationError, match=r"Call set_iam_gateway\(\) during app startup"):
        get_iam_gateway()


@pytest.mark.parametrize(
    ("given", "default", "resolved"),
    [("org-2", "acme", "org-2"), ("", "acme", ""), (None, "acme", "acme"), (None, "", "")],
)
def test_organisation_resolution(given: str | None, default: str, resolved: str) -> None:
    set_iam_gateway(object(), default)  # type: ignore[arg-type]
    assert registered_organization(given) == resolved


def test_no_organisation_and_no_default_is_a_configuration_error() -> None:
    with pytest.raises(ConfigurationError, match="default_organization_id when calling"):
        registered_organization(None)


def test_the_two_configurations_stay_apart(stack: Stack) -> None:
    app = FastAPI()
    set_iam_gateway(stack.gateway(), ORG)

    class Request:  # what the accessors read of a request
        def __init__(self) -> None:
            self.app = app

    with pytest.raises(ConfigurationError, match="not configured in app.state"):
        get_gateway_from_request(Request())  # type: ignore[arg-type]
    assert get_org_id_from_request(Request()) is None  # type: ignore[arg-type]
    app.state.iam_gateway, app.state.default_organization_id = stack.gateway(), "acme"
    reset_global_state()
    assert get_org_id_from_request(Request()) == "acme"  # type: ignore[arg-type]
    with pytest.raises(ConfigurationError):
        get_iam_gateway()


# Answers of the user dependencies


@pytest.mark.parametrize("dependency", [get_current_user, iam.get_current_user])
def test_session_answers(app: FastAPI, client: TestClient, stack: Stack, dependency: Any) -> None:
    _echo(app, dependency)
    alice = user()
    token = stack.token(alice)
    assert client.get("/me", headers={"Authorization": f"Bearer {token}"}).json()["id"] == alice.id
    for header, detail in [
        ({}, "Missing or invalid authorization header"),
        ({"Authorization": f"Basic {token}"}, "Missing or invalid authorization header"),
        ({"Authorization": "Bearer not-a-session"}, "Session not found or invalid"),
    ]:
        response = client.get("/me", headers=header)
        assert (response.status_code, response.json()) == (401, {"detail": detail})
        assert response.headers["WWW-Authenticate"] == 'Bearer realm="api"'


def test_query_organisation_and_defaults(app: FastAPI, client: TestClient, stack: Stack) -> None:
    _echo(app, get_current_user, "/module")
    _echo(app, iam.get_current_user, "/state")
    other = user(organization_id="org-2")
    token = {"Authorization": f"Bearer {stack.token(other, 'org-2')}"}
    for path in ("/module", "/state"):
        assert client.get(f"{path}?organization_id=org-2", headers=token).status_code == 200
        # The default organisation is another: the session is not found there.
        assert client.get(path, headers=token).status_code == 401
    # An empty query value: under the module-level configuration an organisation of its own,
    # which holds nobody; under the application state's it names none, and the default serves.
    home = {"Authorization": f"Bearer {stack.token(user())}"}
    for path, empty in (("/module", 401), ("/state", 200)):
        assert client.get(path, headers=home).status_code == 200
        assert client.get(f"{path}?organization_id=", headers=home).status_code == empty
        assert client.get(f"{path}?organization_id=", headers=token).status_code == 401
    # An organisation sent as a header is not read.
    assert client.get("/module", headers={**token, "organization_id": "org-2"}).status_code == 401


@pytest.mark.parametrize(
    ("dependency", "unconfigure", "message"),
    [
        (get_current_user, "module-gateway", "Call set_iam_gateway() during app startup."),
        (get_current_user, "module-organisation", "calling set_iam_gateway()"),
        (iam.get_current_user, "state-gateway", "Set app.state.iam_gateway during startup."),
        (iam.get_current_user, "state-organisation", "app.state.default_organization_id"),
    ],
)
def test_configuration_comes_before_credentials(
    app: FastAPI,
    client: TestClient,
    stack: Stack,
    caplog: pytest.LogCaptureFixture,
    dependency: Any,
    unconfigure: str,
    message: str,
) -> None:
    _echo(app, dependency)
    _echo(app, get_current_user_optional, "/optional-module")
    _echo(app, iam.get_current_user_optional, "/optional-state")
    if unconfigure == "module-gateway":
        reset_global_state()
    elif unconfigure == "module-organisation":
        set_iam_gateway(stack.gateway())
    elif unconfigure == "state-gateway":
        app.state.iam_gateway = None
    else:
        app.state.default_organization_id = None
    response = client.get("/me")  # no credentials at all
    assert (response.status_code, response.json()) == (
        500,
        {"detail": "Server configuration error."},
    )
    assert message in caplog.text  # the cause is logged, never sent
    optional = "/optional-module" if dependency is get_current_user else "/optional-state"
    assert client.get(optional).json() == {"id": None, "org": None}


def test_gateway_without_session_provider_answers_401(app: FastAPI, stack: Stack) -> None:
    gateway = stack.gateway(session_provider=True)
    set_iam_gateway(gateway, ORG)
    _echo(app, get_current_user)
    with TestClient(app) as client:
        response = client.get("/me", headers={"Authorization": "Bearer x"})
    assert (response.status_code, response.json()) == (
        401,
        {
            "detail": "No session provider configured: validating sessions needs "
            "IAMGateway(session_provider=...)."
        },
    )


def test_back_end_faults_escape_both_forms(stack: Stack) -> None:
    set_iam_gateway(stack.gateway(), ORG)
    stack.sessions.fault = ProviderUnavailableError("database down")
    for dependency in (get_current_user, get_current_user_optional):
        with pytest.raises(ProviderUnavailableError):
            run(dependency("Bearer x", None))


def test_direct_calls_pass_values_positionally(stack: Stack) -> None:
    set_iam_gateway(stack.gateway(), ORG)
    alice = user()
    token = stack.token(alice)
    assert run(get_current_user(f"Bearer {token}", ORG)).id == alice.id
    assert run(get_current_user_optional("Bearer nope", ORG)) is None
    # Without a request there is no proof to check: the DPoP scheme is refused.
    with pytest.raises(AuthenticationError, match="DPoP proof header required"):
        run(get_current_user(f"DPoP {token}", ORG))


# Schemes: Bearer refuses a bound token, DPoP goes through the proof check


@pytest.mark.parametrize("dependency", [get_current_user, iam.get_current_user])
def test_dpop_scheme_checks_the_proof_with_method_and_full_url(
    app: FastAPI, client: TestClient, stack: Stack, dependency: Any
) -> None:
    _echo(app, dependency, "/items/{item}")
    alice = user()
    token = stack.token(alice, jkt="thumb-1")
    url = "http://testserver/items/7?organization_id=org-1"
    proof = stack.dpop.issue_proof("GET", url, "thumb-1", access_token=token)
    bound = {"Authorization": f"DPoP {token}"}
    assert client.get(url, headers={**bound, "DPoP": proof}).json()["id"] == alice.id
    refusals = [
        # The kind of refusal only: the proof checker's own words go to the log.
        ({**bound, "DPoP": proof}, url, "Invalid DPoP proof"),
        (bound, url, "DPoP proof header required with DPoP scheme"),
        (
            {**bound, "DPoP": stack.dpop.issue_proof("GET", url, "thumb-1", access_token=token)},
            url.replace("7", "8"),
            "Invalid DPoP proof",
        ),
        (
            {**bound, "DPoP": stack.dpop.issue_proof("GET", url, "thumb-2", access_token=token)},
            url,
            "DPoP key does not match the token's binding",
        ),
        ({"Authorization": f"Bearer {token}"}, url, "Access token is bound to a DPoP key"),
    ]
    for headers, target, detail in refusals:
        response = client.get(target, headers=headers)
        assert response.status_code == 401
        assert response.json()["detail"].startswith(detail)


def test_dpop_scheme_without_dpop_provider_is_a_configuration_error(
    app: FastAPI, stack: Stack
) -> None:
    set_iam_gateway(stack.gateway(dpop_provider=True), ORG)
    _echo(app, get_current_user)
    with TestClient(app) as client:
        response = client.get("/me", headers={"Authorization": "DPoP abc", "DPoP": "proof"})
    assert response.status_code == 500


# One session check per request


def test_guards_and_user_dependencies_of_a_request_share_one_check(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    @app.get(
        "/guarded",
        dependencies=[Depends(require_role("editor")), Depends(require_permission("docs:read"))],
    )
    async def guarded(
        me: User = Depends(get_current_user), again: User = Depends(iam.get_current_user)
    ) -> dict[str, str]:
        return {"id": me.id}

    editor = user(roles=["editor"], permissions=["docs:read"])
    headers = {"Authorization": f"Bearer {stack.token(editor)}"}
    assert client.get("/guarded", headers=headers).json() == {"id": editor.id}
    assert stack.sessions.checks == 1
    assert client.get("/guarded", headers=headers).status_code == 200
    assert stack.sessions.checks == 2  # never shared across requests
    # Another organisation is another check, with its own answer.
    client.get("/guarded?organization_id=org-2", headers=headers)
    assert stack.sessions.checks == 3


def test_shared_check_keeps_its_refusal(app: FastAPI, client: TestClient, stack: Stack) -> None:
    @app.get("/guarded", dependencies=[Depends(require_role("editor"))])
    async def guarded(me: User = Depends(get_current_user)) -> None:
        return None

    response = client.get("/guarded", headers={"Authorization": "Bearer stale"})
    assert (response.status_code, response.json()) == (
        401,
        {"detail": "Session not found or invalid"},
    )
    assert stack.sessions.checks == 1


@pytest.mark.parametrize(
    "dependency", [get_current_user, iam.get_current_user, get_current_user_with_dpop]
)
def test_a_dpop_proof_serves_every_dependency_of_its_request(
    app: FastAPI, client: TestClient, stack: Stack, dependency: Any
) -> None:
    @app.get("/guarded", dependencies=[Depends(require_role("editor"))])
    async def guarded(me: User = Depends(dependency)) -> dict[str, str]:
        return {"id": me.id}

    editor = user(roles=["editor"])
    token = stack.token(editor, jkt="thumb-1")
    url = "http://testserver/guarded"
    proof = stack.dpop.issue_proof("GET", url, "thumb-1", access_token=token)
    headers = {"Authorization": f"DPoP {token}", "DPoP": proof}
    assert client.get(url, headers=headers).json() == {"id": editor.id}
    assert stack.sessions.checks == 1


def test_gateways_do_not_share_checks(app: FastAPI, client: TestClient, stack: Stack) -> None:
    # The module and the application state hold different gateways over the same sessions.
    app.state.iam_gateway = IAMGateway(
        session_provider=stack.sessions, user_store=stack.permissions
    )

    @app.get("/both")
    async def both(
        me: User = Depends(get_current_user), again: User = Depends(iam.get_current_user)
    ) -> None:
        return None

    client.get("/both", headers={"Authorization": f"Bearer {stack.token(user())}"})
    assert stack.sessions.checks == 2


def test_optional_dependency_shares_the_check(app: FastAPI, stack: Stack) -> None:
    @app.get("/maybe", dependencies=[Depends(require_role("editor"))])
    async def maybe(me: User | None = Depends(get_current_user_optional)) -> dict[str, Any]:
        return {"id": None if me is None else me.id}

    editor = user(roles=["editor"])
    with TestClient(app) as client:
        body = client.get("/maybe", headers={"Authorization": f"Bearer {stack.token(editor)}"})
    assert body.json() == {"id": editor.id}
    assert stack.sessions.checks == 1


@pytest.mark.parametrize(
    ("roles", "guards", "answer"),
    [
        ([], [], None),
        (["editor"], [require_role("editor")], None),
        ([], [require_role("editor")], 403),
    ],
    ids=["user parameter", "guard admitting", "guard refusing"],
)
def test_websocket_routes_authenticate_without_a_request(
    app: FastAPI,
    client: TestClient,
    stack: Stack,
    roles: list[str],
    guards: list[Any],
    answer: int | None,
) -> None:
    """A WebSocket route's guards and user parameter read the credential of its connection,
    which FastAPI hands them in place of a request."""

    @app.websocket("/ws", dependencies=[Depends(guard) for guard in guards])
    async def ws(socket: WebSocket, me: User = Depends(get_current_user)) -> None:
        await socket.accept()
        await socket.send_json({"id": me.id})
        await socket.close()

    alice = user(roles=roles)
    headers = {"Authorization": f"Bearer {stack.token(alice)}"}
    expected = {"id": alice.id} if answer is None else answer
    assert websocket_answer(client, "/ws", headers) == expected
