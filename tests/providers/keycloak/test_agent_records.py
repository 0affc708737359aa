"""Agents read from Keycloak client representations: slugs, attributes, depth and ceilings."""

from __future__ import annotations

from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import ProviderError
from kavex.core.types.agent import AgentStatus, AgentType
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider

Mixin = KeycloakProvider


@pytest.fixture
def provider() -> KeycloakProvider:
    return KeycloakProvider(KeycloakConfig(client_id="kavex-backend", realm="acme-realm"))


@pytest.mark.parametrize(
    ("name", "slug"),
    [
        ("My Agent", "my-agent"),
        ("Research   Assistant -- Beta", "research-assistant-beta"),
        ("a--b__c", "a-b__c"),
        ("Bot !", "bot-"),
        ("- Bot", "-bot"),
        ("?!.,", ""),
        ("Émile Bot", "émile-bot"),
        ("Non\u00a0Breaking", "non-breaking"),
    ],
)
def test_slugs(name: str, slug: str) -> None:
    assert Mixin._slugify_name(name) == slug


def test_a_client_without_attributes_is_an_active_worker(provider: KeycloakProvider) -> None:
    agent = provider._map_keycloak_client_to_agent(
        {"clientId": "agent:x", "id": "i1", "enabled": True}
    )
    assert (agent.id, agent.name, agent.agent_type) == ("agent:x", "agent:x", AgentType.WORKER)
    assert (agent.status, agent.owner_user_id, agent.max_delegation_depth) == (
        AgentStatus.ACTIVE,
        "",
        3,
    )
    assert agent.allowed_scopes == []
    assert agent.operator_org_id == "acme-realm"
    assert agent.metadata == {"keycloak_internal_id": "i1"}
    assert (agent.model, agent.created_at, agent.revoked_at) == (None, None, None)


_ATTRIBUTES = {
    "kavex_agent_type": "tool",
    "kavex_owner_user_id": "u1",
    "kavex_max_delegation_depth": "7",
    "kavex_status": "suspended",
    "kavex_allowed_scopes": '["docs:read", "mail:*"]',
}


def test_attributes_as_lists_read_as_their_first_element(provider: KeycloakProvider) -> None:
    as_strings = provider._map_keycloak_client_to_agent(
        {"clientId": "agent:x", "name": "X", "attributes": _ATTRIBUTES}
    )
    as_lists = provider._map_keycloak_client_to_agent(
        {
            "clientId": "agent:x",
            "name": "X",
            "attributes": {k: [v, "ignored"] for k, v in _ATTRIBUTES.items()},
        }
    )
    assert as_strings == as_lists
    assert as_lists.agent_type is AgentType.TOOL
    assert as_lists.status is AgentStatus.SUSPENDED
    assert as_lists.allowed_scopes == ["docs:read", "mail:*"]
    empty_lists = provider._map_keycloak_client_to_agent(
        {"clientId": "agent:x", "attributes": {k: [] for k in _ATTRIBUTES}}
    )
    assert (empty_lists.status, empty_lists.agent_type, empty_lists.max_delegation_depth) == (
        AgentStatus.ACTIVE,
        AgentType.WORKER,
        3,
    )


@pytest.mark.parametrize(
    ("enabled", "stored", "status"),
    [
        (False, "active", AgentStatus.SUSPENDED),
        (False, "revoked", AgentStatus.REVOKED),
        (True, "suspended", AgentStatus.SUSPENDED),
        (None, "active", AgentStatus.ACTIVE),
        ("missing", "active", AgentStatus.ACTIVE),
    ],
)
def test_the_enabled_flag_and_the_status(
    provider: KeycloakProvider, enabled: Any, stored: str, status: AgentStatus
) -> None:
    data: dict[str, Any] = {"clientId": "agent:x", "attributes": {"kavex_status": stored}}
    if enabled != "missing":
        data["enabled"] = enabled
    assert provider._map_keycloak_client_to_agent(data).status is status


@pytest.mark.parametrize(
    "data",
    [
        {"clientId": "agent:x", "attributes": {"kavex_status": "Active"}},
        {"clientId": "agent:x", "attributes": {"kavex_status": ""}},
        {"clientId": "agent:x", "attributes": {"kavex_status": None}},
        {"clientId": "agent:x", "attributes": {"kavex_agent_type": "robot"}},
        {"clientId": "agent:x", "attributes": {"kavex_owner_user_id": None}},
        {"clientId": "agent:x", "name": None},
        {"name": "no client id"},
    ],
)
def test_a_malformed_agent_client_is_a_provider_error(
    provider: KeycloakProvider, data: dict[str, Any]
) -> None:
    with pytest.raises(ProviderError, match="not a readable agent"):
        provider._map_keycloak_client_to_agent(data)


@pytest.mark.parametrize(
    ("value", "depth"),
    [
        ("7", 7),
        (" 7 ", 7),
        ("+4", 4),
        ("1_0", 10),
        ("0", 1),
        ("-3", 1),
        ("11", 10),
        ("9" * 30, 10),
        ("9" * 5000, 10),
        ("-" + "9" * 5000, 1),
        ("2.5", 3),
        ("", 3),
        ("1__0", 3),
        ("abc", 3),
        (None, 3),
        ([], 3),
        ({}, 3),
        (2.9, 2),
        (float("inf"), 3),
        (float("nan"), 3),
    ],
)
def test_depths(value: Any, depth: int) -> None:
    assert Mixin._safe_parse_depth(value) == depth


def test_the_depth_default_is_not_clamped() -> None:
    assert Mixin._safe_parse_depth("x", default=25) == 25


@pytest.mark.parametrize(
    ("value", "scopes"),
    [
        ('["a", 7, null, ""]', ["a", ""]),
        ('{"a": 1}', []),
        ('"a"', []),
        ("null", []),
        ("[not json", []),
        ("", []),
        (None, []),
        (['["a"]', '["b"]'], ["a"]),
        ([], []),
        ("[" * 100_000, []),
        ("NaN", []),
    ],
)
def test_scope_ceilings(value: Any, scopes: list[str]) -> None:
    assert Mixin._parse_allowed_scopes(value) == scopes


_json_text = st.recursive(
    st.none() | st.booleans() | st.integers() | st.text(max_size=6),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=10,
)


@settings(max_examples=200, derandomize=True, deadline=None)
@given(
    attributes=st.dictionaries(
        st.sampled_from(list(_ATTRIBUTES)), _json_text | st.lists(st.text(max_size=8)), max_size=5
    ),
    enabled=_json_text,
    name=_json_text,
)
def test_any_client_maps_or_is_a_provider_error(
    attributes: dict[str, Any], enabled: Any, name: Any
) -> None:
    provider = KeycloakProvider(KeycloakConfig(client_id="c"))
    data = {"clientId": "agent:x", "attributes": attributes, "enabled": enabled, "name": name}
    try:
        agent = provider._map_keycloak_client_to_agent(data)
    except ProviderError:
        return
    assert 1 <= agent.max_delegation_depth <= 10
    assert all(isinstance(scope, str) for scope in agent.allowed_scopes)
