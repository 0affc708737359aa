"""Every dependency over real HTTP: the application served by uvicorn, called with httpx.

One table row per route and outcome: 200 with good credentials, 401 without any, 403 for
credentials that lack what a guard requires, 429 when a back end throttles, 500 when the
gateway is not configured.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass

import httpx
import pytest

from kavex.core.exceptions import RateLimitExceededError
from kavex.core.types.api_key import ApiKeyTier
from kavex.fastapi import set_iam_gateway
from kavex.fastapi.dependencies import reset_global_state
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
from tests.support.asgi_server import serve
from tests.support.credential_headers import (
    REPEATED_CASES,
    SEPARATOR_CASES,
    Answer,
    Case,
    assert_answer,
    send,
)

app = build_app()

Headers = dict[str, str]


@pytest.fixture(scope="module")
def base_url() -> Iterator[str]:
    with serve(app) as url:
        yield url


@pytest.fixture
def stack() -> Iterator[Stack]:
    stack = Stack()
    gateway = stack.gateway()
    set_iam_gateway(gateway, ORG)
    app.state.iam_gateway = gateway
    app.state.default_organization_id = ORG
    yield stack
    reset_global_state()
    app.state.iam_gateway = None


@pytest.fixture
def client(base_url: str) -> Iterator[httpx.Client]:
    with httpx.Client(base_url=base_url) as client:
        yield client


@dataclass(frozen=True)
class Credentials:
    """How a route is called: good credentials, and those that a guard refuses."""

    good: Callable[[Stack], Headers]
    refused: Callable[[Stack], Headers] | None = None


def _bearer(token: str) -> Headers:
    return {"Authorization": f"Bearer {token}"}


def _strong_user(stack: Stack) -> Headers:
    return _bearer(
        stack.token(
            user(roles=["editor", "platform_admin"], permissions=["docs:read", "docs:write"])
        )
    )


def _weak_user(stack: Stack) -> Headers:
    return _bearer(stack.token(user(roles=["guest"])))


def _key(tier: ApiKeyTier, scopes: list[str] | None = None) -> Callable[[Stack], Headers]:
    return lambda stack: {"X-API-Key": stack.api_key(tier, scopes)}


def _delegation(scopes: list[str], project: str) -> Callable[[Stack], Headers]:
    def headers(stack: Stack) -> Headers:
        agent = stack.agent(["docs:read", "docs:write"])
        token = stack.delegation_token(agent, scopes, {"project": project})
        return {"X-Delegation-Token": token}

    return headers


_ORG_READ = _key(ApiKeyTier.ORGANIZATION, ["docs:read"])
_PLATFORM_BARE = _key(ApiKeyTier.PLATFORM)
_ROUTES: dict[str, Credentials] = {
    **{path: Credentials(_strong_user, _weak_user) for path in USER_GUARDS},
    **{path: Credentials(_strong_user) for path in USER_SOURCES},
    **{path: Credentials(_ORG_READ, _PLATFORM_BARE) for path in KEY_GUARDS},
    "/key/platform": Credentials(_key(ApiKeyTier.PLATFORM, ["admin:*"]), _ORG_READ),
    "/key/master": Credentials(_key(ApiKeyTier.PLATFORM, ["admin:*"]), _ORG_READ),
    "/key/personal": Credentials(_key(ApiKeyTier.PERSONAL, ["docs:read"]), _ORG_READ),
    "/key/user": Credentials(_key(ApiKeyTier.PERSONAL, ["docs:read"]), _ORG_READ),
    **{path: Credentials(_ORG_READ) for path in KEY_SOURCES},
    **{
        path: Credentials(_delegation(["docs:read"], "alpha"), _delegation(["docs:write"], "beta"))
        for path in AGENT_GUARDS
    },
    "/agent/chain-guard": Credentials(_delegation(["docs:read"], "alpha")),
    **{path: Credentials(_delegation(["docs:read"], "alpha")) for path in AGENT_SOURCES},
}
_REFUSED_DETAIL = {
    "/permission": "Permission 'docs:read' required",
    "/all-permissions": "Permission 'docs:read' required",
    "/role": "Role 'editor' required",
    "/any-role": "One of roles ('editor', 'admin') required",
    "/org-admin": "Standard role 'org_admin' required",
    "/org-member": "Standard role 'org_member' required",
    "/platform-admin": "Standard role 'platform_admin' required",
    "/state/permission": "Permission 'docs:read' required",
    "/state/role": "Role 'editor' required",
    "/key/scope": "API key scope 'docs:read' required",
    "/key/any-scope": "One of API key scopes ('docs:read', 'docs:write') required",
    "/key/tier": "API key tier 'organization' required, got 'platform'",
    "/key/tiers": "API key tier must be one of ['organization', 'personal'], got 'platform'",
    "/key/platform": "API key tier 'platform' required, got 'organization'",
    "/key/master": "API key tier 'platform' required, got 'organization'",
    "/key/organization": "API key tier 'organization' required, got 'platform'",
    "/key/client": "API key tier 'organization' required, got 'platform'",
    "/key/service": "API key tier 'organization' required, got 'platform'",
    "/key/personal": "API key tier 'personal' required, got 'organization'",
    "/key/user": "API key tier 'personal' required, got 'organization'",
    "/key/flexible": "API key tier must be one of ['organization'], got 'platform'",
    "/agent/scope": "Agent scope 'docs:read' required. Effective scopes: {'docs:write'}",
    "/agent/constraint": "Resource constraint 'project' mismatch: expected 'alpha', got 'beta'.",
}
_OPTIONAL = {"/user-optional", "/state/user-optional", "/key/identity-optional"}
_STATE_CONFIGURED = {path for path in _ROUTES if path.startswith(("/state/", "/dpop/"))}
# The challenge of each family: an API key's never names the Bearer scheme.
_CHALLENGE = {
    "user": 'Bearer realm="api"',
    "key": 'APIKey realm="api"',
    "agent": 'Bearer realm="api"',
}
_MISSING_DETAIL = {
    "user": "Missing or invalid authorization header",
    "key": "Missing or invalid X-API-Key header",
    "agent": "No delegation token provided (X-Delegation-Token header)",
}


def _family(path: str) -> str:
    if path.startswith(("/key/", "/dpop/key")):
        return "key"
    return "agent" if path.startswith("/agent/") else "user"


def _unconfigure(path: str) -> None:
    if path in _STATE_CONFIGURED:
        app.state.iam_gateway = None
    else:
        reset_global_state()


@pytest.mark.parametrize("path", sorted(_ROUTES))
def test_good_credentials_pass(stack: Stack, client: httpx.Client, path: str) -> None:
    response = client.get(path, headers=_ROUTES[path].good(stack))
    assert response.status_code == 200, response.text
    body = response.json()
    assert body == {"ok": True} or body["value"] is not None


@pytest.mark.parametrize("path", sorted(_ROUTES))
def test_missing_credentials_answer_401(stack: Stack, client: httpx.Client, path: str) -> None:
    response = client.get(path)
    if path in _OPTIONAL:
        assert (response.status_code, response.json()) == (200, {"value": None})
        return
    assert response.status_code == 401
    assert response.headers["WWW-Authenticate"] == _CHALLENGE[_family(path)]
    assert response.json() == {"detail": _MISSING_DETAIL[_family(path)]}


@pytest.mark.parametrize("path", sorted(p for p, c in _ROUTES.items() if c.refused))
def test_lacking_credentials_answer_403(stack: Stack, client: httpx.Client, path: str) -> None:
    refused = _ROUTES[path].refused
    assert refused is not None
    response = client.get(path, headers=refused(stack))
    assert response.status_code == 403, response.text
    assert "WWW-Authenticate" not in response.headers
    assert response.json() == {"detail": _REFUSED_DETAIL[path]}


@pytest.mark.parametrize("path", sorted(_ROUTES))
def test_throttled_back_end_answers_429(stack: Stack, client: httpx.Client, path: str) -> None:
    headers = _ROUTES[path].good(stack)
    stack.set_fault(RateLimitExceededError(wait_seconds=1.2))  # type: ignore[arg-type]
    response = client.get(path, headers=headers)
    if path in _OPTIONAL:  # an optional dependency turns every authentication failure into None
        assert (response.status_code, response.json()) == (200, {"value": None})
        return
    assert response.status_code == 429
    assert response.headers["Retry-After"] == "2"
    assert "WWW-Authenticate" not in response.headers
    assert response.json() == {"detail": "Rate limit exceeded. Please try again later."}


@pytest.mark.parametrize("path", sorted(_ROUTES))
def test_unconfigured_gateway_answers_500(stack: Stack, client: httpx.Client, path: str) -> None:
    headers = _ROUTES[path].good(stack)
    _unconfigure(path)
    response = client.get(path, headers=headers)
    if path in _OPTIONAL:
        assert (response.status_code, response.json()) == (200, {"value": None})
        return
    assert response.status_code == 500
    assert response.json() == {"detail": "Server configuration error."}


# The slot a family's dependencies look at themselves, the request that makes them look, and
# what the log then says (the client is told no more than of any configuration fault).
_NEEDED_SLOTS: dict[str, tuple[str, Callable[[Stack], Headers], str]] = {
    "key": (
        "api_key_provider",
        _ORG_READ,
        "No API key provider configured: validating API keys needs "
        "IAMGateway(api_key_provider=...).",
    ),
    "user": (
        "dpop_provider",
        lambda stack: {"Authorization": "DPoP abc", "DPoP": "proof"},
        "No DPoP provider configured: validating DPoP-bound sessions needs "
        "IAMGateway(dpop_provider=...).",
    ),
}


@pytest.mark.parametrize("path", sorted(p for p in _ROUTES if _family(p) in _NEEDED_SLOTS))
def test_gateway_without_the_provider_of_a_route_answers_500_and_logs_the_slot(
    stack: Stack, client: httpx.Client, caplog: pytest.LogCaptureFixture, path: str
) -> None:
    slot, headers, logged = _NEEDED_SLOTS[_family(path)]
    gateway = stack.gateway(**{slot: True})
    set_iam_gateway(gateway, ORG)
    app.state.iam_gateway = gateway
    response = client.get(path, headers=headers(stack))
    if path in _OPTIONAL:
        assert (response.status_code, response.json()) == (200, {"value": None})
        return
    assert (response.status_code, response.json()) == (
        500,
        {"detail": "Server configuration error."},
    )
    assert logged in caplog.text


@pytest.mark.parametrize("path", sorted(AGENT_GUARDS | AGENT_SOURCES))
def test_gateway_that_checks_delegations_without_an_agent_provider(
    stack: Stack, client: httpx.Client, path: str
) -> None:
    headers = _ROUTES[path].good(stack)
    gateway = stack.gateway(agent_provider=True)
    # Another gateway's check of the token: only reading the token's agent needs the provider.
    gateway.validate_delegation_token = stack.gateway().validate_delegation_token  # type: ignore[method-assign]
    set_iam_gateway(gateway, ORG)
    response = client.get(path, headers=headers)
    if path != "/agent/me":
        assert response.status_code == 200
        return
    assert (response.status_code, response.json()) == (
        401,
        {
            "detail": "No agent provider configured: reading a delegation token's agent needs "
            "IAMGateway(agent_provider=...)."
        },
    )


@pytest.mark.parametrize(
    ("path", "case"),
    [(path, case) for path in sorted(_ROUTES) for case in REPEATED_CASES]
    + [(path, case) for path in sorted(USER_GUARDS | USER_SOURCES) for case in SEPARATOR_CASES],
    ids=str,
)
def test_each_credential_header_carries_one_value_parted_by_space_or_tab(
    stack: Stack, client: httpx.Client, path: str, case: Case
) -> None:
    ((header, value),) = _ROUTES[path].good(stack).items()
    response = send(client, path, case.lines(header.encode(), value.encode()))
    if path in _OPTIONAL and case.answer is not Answer.ADMITTED:
        assert (response.status_code, response.json()) == (200, {"value": None})
        return
    assert_answer(response, case)
    if path in KEY_GUARDS | KEY_SOURCES and case.answer is not Answer.ADMITTED:
        # A key's refusal names the API key scheme, never Bearer's.
        assert response.headers["WWW-Authenticate"] == 'APIKey realm="api"'


def test_route_raising_rate_limit_gets_whole_retry_after(client: httpx.Client) -> None:
    response = client.get("/throttled")
    assert response.status_code == 429
    assert response.headers["Retry-After"] == "2"
