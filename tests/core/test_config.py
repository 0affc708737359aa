"""Master keys and API key defaults, from code and from the environment."""

import os
from typing import Any

import pydantic
import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.config import ApiKeyConfig, IAMGatewayConfig
from tests.support.hostile import unencodable_text


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in list(os.environ):
        if name.startswith("KAVEX_"):
            monkeypatch.delenv(name)


@pytest.mark.parametrize(
    ("record", "env", "expected"),
    [
        (
            IAMGatewayConfig,
            {},
            {"master_keys": [], "enable_master_key_auth": True, "audit_master_key_usage": True},
        ),
        (IAMGatewayConfig, {"KAVEX_MASTER_KEYS": " , ,"}, {"master_keys": []}),
        (IAMGatewayConfig, {"KAVEX_MASTER_KEYS": " a , ,b,a "}, {"master_keys": ["a", "b", "a"]}),
        (
            IAMGatewayConfig,
            {"KAVEX_ENABLE_MASTER_KEY_AUTH": "TRUE"},
            {"enable_master_key_auth": True},
        ),
        (
            IAMGatewayConfig,
            {"KAVEX_ENABLE_MASTER_KEY_AUTH": "1"},
            {"enable_master_key_auth": False},
        ),
        (
            IAMGatewayConfig,
            {"KAVEX_ENABLE_MASTER_KEY_AUTH": "yes"},
            {"enable_master_key_auth": False},
        ),
        (
            IAMGatewayConfig,
            {"KAVEX_ENABLE_MASTER_KEY_AUTH": " true"},
            {"enable_master_key_auth": False},
        ),
        (IAMGatewayConfig, {"KAVEX_ENABLE_MASTER_KEY_AUTH": ""}, {"enable_master_key_auth": False}),
        (
            IAMGatewayConfig,
            {"KAVEX_AUDIT_MASTER_KEY_USAGE": "false"},
            {"audit_master_key_usage": False},
        ),
        (
            ApiKeyConfig,
            {},
            {
                "default_expiry_days": None,
                "key_prefix": "kavex",
                "hash_algorithm": "sha256",
                "allow_key_rotation": True,
                "max_keys_per_user": None,
                "max_keys_per_organization": None,
            },
        ),
        (ApiKeyConfig, {"KAVEX_API_KEY_DEFAULT_EXPIRY_DAYS": " 30 "}, {"default_expiry_days": 30}),
        (
            ApiKeyConfig,
            {"KAVEX_API_KEY_DEFAULT_EXPIRY_DAYS": "1_000"},
            {"default_expiry_days": 1000},
        ),
        (ApiKeyConfig, {"KAVEX_API_KEY_DEFAULT_EXPIRY_DAYS": "-3"}, {"default_expiry_days": -3}),
        (ApiKeyConfig, {"KAVEX_API_KEY_DEFAULT_EXPIRY_DAYS": "1.5"}, {"default_expiry_days": None}),
        (ApiKeyConfig, {"KAVEX_API_KEY_DEFAULT_EXPIRY_DAYS": "ten"}, {"default_expiry_days": None}),
        (ApiKeyConfig, {"KAVEX_API_KEY_DEFAULT_EXPIRY_DAYS": ""}, {"default_expiry_days": None}),
        (ApiKeyConfig, {"KAVEX_API_KEY_PREFIX": ""}, {"key_prefix": ""}),
        (ApiKeyConfig, {"KAVEX_API_KEY_PREFIX": "acme"}, {"key_prefix": "acme"}),
        (ApiKeyConfig, {"KAVEX_API_KEY_HASH_ALGORITHM": "blake2b"}, {"hash_algorithm": "blake2b"}),
        (ApiKeyConfig, {"KAVEX_API_KEY_ALLOW_ROTATION": "False"}, {"allow_key_rotation": False}),
        (
            ApiKeyConfig,
            {"KAVEX_API_KEY_MAX_PER_USER": "5", "KAVEX_API_KEY_MAX_PER_ORG": "0"},
            {"max_keys_per_user": 5, "max_keys_per_organization": 0},
        ),
    ],
)
def test_from_env(
    monkeypatch: pytest.MonkeyPatch,
    record: type[IAMGatewayConfig | ApiKeyConfig],
    env: dict[str, str],
    expected: dict[str, Any],
) -> None:
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    config = record.from_env()
    assert {name: getattr(config, name) for name in expected} == expected


def test_from_env_with_other_names(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("KAVEX_API_KEY_PREFIX", "ignored")
    monkeypatch.setenv("KAVEX_MASTER_KEYS", "ignored")
    monkeypatch.setenv("APP_KEYS_PREFIX", "app")
    monkeypatch.setenv("APP_MASTERS", "m1")
    monkeypatch.setenv("APP_MASTER_ON", "false")
    assert ApiKeyConfig.from_env("APP_KEYS_").key_prefix == "app"
    config = IAMGatewayConfig.from_env("APP_MASTERS", enable_master_key_env="APP_MASTER_ON")
    assert (config.master_keys, config.enable_master_key_auth) == (["m1"], False)


@pytest.mark.parametrize("record", [IAMGatewayConfig, ApiKeyConfig])
def test_from_env_builds_the_subclass(record: type[IAMGatewayConfig | ApiKeyConfig]) -> None:
    subclass: type[IAMGatewayConfig | ApiKeyConfig] = type("Custom", (record,), {})
    assert type(subclass.from_env()) is subclass


@pytest.mark.parametrize(
    ("keys", "enabled", "presented", "matches"),
    [
        (["alpha", "beta"], True, "beta", True),
        (["alpha", "beta"], True, "gamma", False),
        (["alpha", "beta"], True, "alph", False),
        (["alpha"], False, "alpha", False),
        ([], True, "", False),
        (["schlüssel"], True, "schlüssel", True),
        (["schlüssel"], True, "schlussel", False),
        (["alpha"], True, "ålpha", False),
        # Text that UTF-8 cannot encode matches nothing, on either side.
        (["alpha"], True, "alpha\ud800", False),
        (["\udc80key", "alpha"], True, "\udc80key", False),
        (["\udc80key", "alpha"], True, "alpha", True),
    ],
)
def test_is_master_key(keys: list[str], enabled: bool, presented: str, matches: bool) -> None:
    config = IAMGatewayConfig(master_keys=keys, enable_master_key_auth=enabled)
    assert config.is_master_key(presented) is matches


def test_add_and_remove_master_keys() -> None:
    config = IAMGatewayConfig(master_keys=["a", "b", "a"])
    config.add_master_key("b")
    config.add_master_key("")
    assert config.master_keys == ["a", "b", "a", ""]
    assert config.remove_master_key("a") is True
    assert config.master_keys == ["b", "a", ""]
    assert config.is_master_key("a")
    assert config.remove_master_key("a") is True
    assert config.remove_master_key("a") is False
    assert not config.is_master_key("a")


def test_master_keys_stay_out_of_text() -> None:
    config = IAMGatewayConfig(master_keys=["top-secret-key"])
    assert "top-secret-key" not in repr(config)
    assert "top-secret-key" not in str(config)
    with pytest.raises(pydantic.ValidationError) as refused:
        IAMGatewayConfig(master_keys=["top-secret-key", 7])
    assert "top-secret-key" not in str(refused.value)


@pytest.mark.parametrize(
    ("record", "fields"),
    [
        (ApiKeyConfig, {"default_expiry_days": "soon"}),
        (ApiKeyConfig, {"max_keys_per_user": 1.5}),
        (IAMGatewayConfig, {"enable_master_key_auth": "perhaps"}),
    ],
)
def test_wrong_types_are_refused(
    record: type[IAMGatewayConfig | ApiKeyConfig], fields: dict[str, Any]
) -> None:
    with pytest.raises(pydantic.ValidationError):
        record(**fields)


def test_digits_as_text_are_coerced_and_unknown_fields_ignored() -> None:
    config = ApiKeyConfig(default_expiry_days="30", colour="blue")
    assert config.default_expiry_days == 30
    assert not hasattr(config, "colour")


def _encodable(text: str) -> bool:
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


@given(
    keys=st.lists(unencodable_text | st.text(max_size=6), max_size=3), presented=unencodable_text
)
def test_master_keys_match_exactly_and_unencodable_text_never(
    keys: list[str], presented: str
) -> None:
    config = IAMGatewayConfig(master_keys=[*keys, presented] if keys else keys)
    assert config.is_master_key(presented) is (bool(keys) and _encodable(presented))
