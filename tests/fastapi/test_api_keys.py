"""API key dependencies: the header, bound keys, scopes, tiers and the deprecated guards."""

from __future__ import annotations

import warnings
from typing import Any

import pytest
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient

from kavex.core.exceptions import PermissionDeniedError, ProviderUnavailableError
from kavex.core.types.api_key import ApiKeyIdentity, ApiKeyTier
from kavex.fastapi import (
    get_api_key_identity,
    get_api_key_identity_optional,
    require_any_api_key_scope,
    require_api_key,
    require_api_key_scope,
    require_api_key_tier,
    require_api_key_tiers,
    require_client_key,
    require_master_key,
    require_organization_key,
    require_personal_key,
    require_platform_key,
    require_service_key,
    require_user_key,
    set_iam_gateway,
)
from kavex.fastapi._api_keys import _api_key_actor, _api_key_org, _validate_api_key_scopes
from tests.fastapi.helpers import ORG, Stack, run

ORG_KEY = ApiKeyTier.ORGANIZATION


def _call(app: FastAPI, client: TestClient, guard: Any, key: str | None, **params: str) -> Any:
    path = f"/k{len(app.routes)}"

    @app.get(path)
    async def route(value: Any = Depends(guard)) -> dict[str, Any]:
        return {"key": getattr(value, "api_key_id", value)}

    headers = {} if key is None else {"X-API-Key": key}
    return client.get(path, headers=headers, params=params)


def _denials(stack: Stack) -> list[Any]:
    return stack.audit.of_type("permission_denied")


@pytest.mark.parametrize("value", [None, "", "   "])
def test_missing_or_blank_key(app: FastAPI, client: TestClient, value: str | None) -> None:
    response = _call(app, client, get_api_key_identity, value)
    assert (response.status_code, response.json()) == (
        401,
        {"detail": "Missing or invalid X-API-Key header"},
    )
    assert _call(app, client, get_api_key_identity_optional, value).json() == {"key": None}


def test_key_is_read_from_the_header_only(app: FastAPI, client: TestClient, stack: Stack) -> None:
    key = stack.api_key(ORG_KEY)
    assert _call(app, client, get_api_key_identity, None, x_api_key=key).status_code == 401
    assert _call(app, client, get_api_key_identity, key).status_code == 200
    # Surrounding blanks reach the provider, which knows no such key.
    assert _call(app, client, get_api_key_identity, f" {key} ").json() == {
        "detail": "Invalid or expired API key"
    }


def test_bound_key_is_refused_without_its_proof(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    key = stack.api_key(ORG_KEY, ["docs:read"], bound_jkt="thumb-1")
    for guard in (get_api_key_identity, require_api_key_scope("docs:read"), require_api_key()):
        response = _call(app, client, guard, key)
        assert response.status_code == 401
        assert "needs a DPoP proof" in response.json()["detail"]
        assert key not in response.text
    assert _call(app, client, get_api_key_identity_optional, key).json() == {"key": None}


@pytest.mark.parametrize("unconfigure", ["gateway", "provider"])
def test_configuration_comes_before_the_header(
    app: FastAPI, stack: Stack, unconfigure: str, caplog: pytest.LogCaptureFixture
) -> None:
    if unconfigure == "gateway":
        set_iam_gateway(None, ORG)  # type: ignore[arg-type]
    else:
        set_iam_gateway(stack.gateway(api_key_provider=True), ORG)
    with TestClient(app) as client:
        assert _call(app, client, require_api_key_scope("a:b"), None).status_code == 500
        assert _call(app, client, get_api_key_identity_optional, None).json() == {"key": None}
    expected = "not configured. Call" if unconfigure == "gateway" else "No API key provider"
    assert expected in caplog.text


def test_provider_faults_escape_the_optional_form(stack: Stack) -> None:
    set_iam_gateway(stack.gateway(), ORG)
    stack.api_keys.fault = ProviderUnavailableError("down")
    with pytest.raises(ProviderUnavailableError):
        run(get_api_key_identity_optional("mk_x"))


def test_scope_guards_match_wildcards_and_audit_refusals(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    key = stack.api_key(ORG_KEY, ["api:*"])
    assert _call(app, client, require_api_key_scope("api:read"), key).json() == {"key": None}
    refused = _call(app, client, require_api_key_scope("docs:read"), key)
    assert refused.json() == {"detail": "API key scope 'docs:read' required"}
    assert _call(app, client, require_any_api_key_scope("x:y", "api:write"), key).status_code == 200
    refused = _call(app, client, require_any_api_key_scope("write"), key)
    assert refused.json() == {"detail": "One of API key scopes ('write',) required"}
    refused = _call(app, client, require_any_api_key_scope(), key)
    assert refused.json() == {"detail": "One of API key scopes () required"}
    denials = _denials(stack)
    assert [e.details["permission"] for e in denials] == [
        "scope:docs:read",
        "scope:any(write)",
        "scope:any()",
    ]
    # A key without an owner is named as a key, never taken for a user.
    assert all(e.user_id.startswith("api_key:") and e.organization_id == ORG for e in denials)


def test_audit_actor_and_organisation() -> None:
    owned = ApiKeyIdentity(api_key_id="k1", name="n", user_id="u1", organization_id="o1")
    platform = ApiKeyIdentity(api_key_id="k2", name="n", tier=ApiKeyTier.PLATFORM)
    nameless = ApiKeyIdentity(api_key_id="", name="n")
    assert [_api_key_actor(i) for i in (owned, platform, nameless)] == [
        "u1",
        "api_key:k2",
        "api_key:unknown",
    ]
    assert [_api_key_org(i) for i in (owned, platform)] == ["o1", None]
    assert _api_key_actor(object()) == "api_key:unknown"  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("scopes", "require_all", "message"),
    [
        (["a:1", "b:2"], True, "API key scope 'b:2' required"),
        (["b:2", "c:3"], False, "API key must have at least one of scopes: ['b:2', 'c:3']"),
        ([], False, "API key must have at least one of scopes: []"),
    ],
)
def test_scope_validation(scopes: list[str], require_all: bool, message: str) -> None:
    identity = ApiKeyIdentity(api_key_id="k", name="n", scopes=["a:1"])
    with pytest.raises(PermissionDeniedError) as caught:
        _validate_api_key_scopes(identity, scopes, require_all)
    assert str(caught.value) == message
    _validate_api_key_scopes(identity, [], True)


TIER_CASES = [
    (
        require_organization_key(),
        ApiKeyTier.PLATFORM,
        [],
        "API key tier 'organization' required, got 'platform'",
    ),
    (require_personal_key(["a:1"]), ApiKeyTier.PERSONAL, [], "API key scope 'a:1' required"),
    (
        require_platform_key(),
        ApiKeyTier.PERSONAL,
        [],
        "API key tier 'platform' required, got 'personal'",
    ),
    (
        require_api_key_tiers(ApiKeyTier.PLATFORM, ApiKeyTier.ORGANIZATION),
        ApiKeyTier.PERSONAL,
        [],
        "API key tier must be one of ['platform', 'organization'], got 'personal'",
    ),
    (
        require_api_key_tiers(),
        ApiKeyTier.ORGANIZATION,
        [],
        "API key tier must be one of [], got 'organization'",
    ),
    (
        require_api_key([ApiKeyTier.PLATFORM], ["a:1"]),
        ApiKeyTier.ORGANIZATION,
        [],
        "API key tier must be one of ['platform'], got 'organization'",
    ),
    (
        require_api_key(scopes=["a:1", "b:2"], require_all_scopes=False),
        ApiKeyTier.ORGANIZATION,
        [],
        "API key must have at least one of scopes: ['a:1', 'b:2']",
    ),
]


@pytest.mark.parametrize(("guard", "tier", "scopes", "detail"), TIER_CASES)
def test_tier_guards_refuse(
    app: FastAPI,
    client: TestClient,
    stack: Stack,
    guard: Any,
    tier: ApiKeyTier,
    scopes: list[str],
    detail: str,
) -> None:
    response = _call(app, client, guard, stack.api_key(tier, scopes))
    assert (response.status_code, response.json()) == (403, {"detail": detail})


def test_only_the_single_tier_guard_audits(app: FastAPI, client: TestClient, stack: Stack) -> None:
    key = stack.api_key(ApiKeyTier.PERSONAL)
    _call(app, client, require_platform_key(), key)
    _call(app, client, require_api_key_tier(ApiKeyTier.ORGANIZATION), key)
    _call(app, client, require_api_key_tiers(ApiKeyTier.PLATFORM), key)
    _call(app, client, require_organization_key(), key)
    assert [e.details["permission"] for e in _denials(stack)] == [
        "tier:platform",
        "tier:organization",
    ]
    assert _denials(stack)[0].user_id == "key-owner"


def test_tier_guards_return_the_identity(app: FastAPI, client: TestClient, stack: Stack) -> None:
    key = stack.api_key(ORG_KEY, ["a:1"])
    for guard in (
        require_api_key_tier(ORG_KEY),
        require_organization_key(["a:1"]),
        require_api_key(),
        require_api_key([], []),
        require_api_key(scopes=["a:1", "z:9"], require_all_scopes=False),
    ):
        assert _call(app, client, guard, key).json()["key"] is not None


@pytest.mark.parametrize(
    ("alias", "replacement"),
    [
        (require_master_key, "require_platform_key"),
        (require_client_key, "require_organization_key"),
        (require_user_key, "require_personal_key"),
        (require_service_key, "require_organization_key"),
    ],
)
def test_deprecated_aliases_warn_at_the_caller(alias: Any, replacement: str) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        alias(["a:1"])
    [warning] = caught
    assert warning.category is DeprecationWarning
    assert str(warning.message) == f"{alias.__name__} is deprecated, use {replacement} instead"
    assert warning.filename == __file__


def test_master_key_checks_its_scopes(app: FastAPI, client: TestClient, stack: Stack) -> None:
    with pytest.warns(DeprecationWarning):
        guard = require_master_key(["admin:keys"])
    assert (
        _call(app, client, guard, stack.api_key(ApiKeyTier.PLATFORM, ["admin:*"])).status_code
        == 200
    )
    refused = _call(app, client, guard, stack.api_key(ApiKeyTier.PLATFORM, ["docs:read"]))
    assert refused.json() == {"detail": "API key scope 'admin:keys' required"}
    wrong_tier = _call(app, client, guard, stack.api_key(ORG_KEY, ["admin:keys"]))
    assert wrong_tier.json() == {"detail": "API key tier 'platform' required, got 'organization'"}


def test_each_guard_validates_the_key_itself(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    @app.get(
        "/two", dependencies=[Depends(require_api_key_scope("a:1")), Depends(require_api_key())]
    )
    async def two() -> None:
        return None

    client.get("/two", headers={"X-API-Key": stack.api_key(ORG_KEY, ["a:1"])})
    assert stack.api_keys.checks == 2
