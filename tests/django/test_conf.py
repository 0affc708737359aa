from __future__ import annotations

import sys
from typing import Any

import pytest
from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.test import override_settings

from kavex.core.exceptions import ConfigurationError
from kavex.django import conf
from kavex.django.conf import (
    KavexSettings,
    get_default_organization_id,
    get_iam_gateway,
    get_settings,
    reload_settings,
    resolve_organization_id,
    set_iam_gateway,
)

NO_GATEWAY = (
    "IAMGateway not configured. Call set_iam_gateway() during app startup, "
    "typically in your AppConfig.ready() method."
)
NO_ORGANIZATION = (
    "organization_id is required. Either pass it explicitly or configure "
    "DEFAULT_ORGANIZATION_ID in your Django settings."
)
DEFAULTS = {
    "ORGANIZATION_ID_HEADER": "X-Organization-ID",
    "DEFAULT_ORGANIZATION_ID": None,
    "TOKEN_HEADER": "Authorization",
    "TOKEN_TYPE": "Bearer",
    "API_KEY_HEADER": "X-API-Key",
    "USER_MODEL_SYNC": True,
    "JIT_PROVISIONING_ENABLED": True,
    "CACHE_USER_SECONDS": 300,
    "CACHE_BACKEND": "default",
    "DPOP_PUBLIC_ORIGIN": None,
    "MIRROR_LINK_BY_EMAIL_ORGANIZATIONS": None,
    "CHALLENGE_REALM": "api",
}


def loaded(kavex: Any) -> KavexSettings:
    with override_settings(KAVEX=kavex):
        return reload_settings()


def test_without_kavex_settings_every_default_holds() -> None:
    with override_settings():
        del settings.KAVEX
        record = reload_settings()
    assert record.model_dump() == DEFAULTS
    with pytest.raises(ConfigurationError, match="^IAMGateway not configured"):
        get_iam_gateway()


def test_given_keys_are_taken_and_others_keep_their_defaults() -> None:
    record = loaded({"DEFAULT_ORGANIZATION_ID": "my-org", "AUTH_EXEMPT_PATHS": ["/x/"], "X": 1})
    assert record.model_dump() == {**DEFAULTS, "DEFAULT_ORGANIZATION_ID": "my-org"}
    assert resolve_organization_id(None) == "my-org"


@pytest.mark.parametrize(
    ("kavex", "named"),
    [
        ({"TOKEN_HEADER": None}, "KAVEX['TOKEN_HEADER']"),
        ({"TOKEN_TYPE": ""}, "KAVEX['TOKEN_TYPE']"),
        ({"CACHE_USER_SECONDS": "300"}, "KAVEX['CACHE_USER_SECONDS']"),
        ({"USER_MODEL_SYNC": "yes"}, "KAVEX['USER_MODEL_SYNC']"),
        ({"DEFAULT_ORGANIZATION_ID": 7}, "KAVEX['DEFAULT_ORGANIZATION_ID']"),
        ({"DPOP_PUBLIC_ORIGIN": 300}, "KAVEX['DPOP_PUBLIC_ORIGIN']"),
        # A realm a challenge's quoted-string cannot hold.
        ({"CHALLENGE_REALM": "line\nbreak"}, "KAVEX['CHALLENGE_REALM']"),
        ({"CHALLENGE_REALM": 3}, "KAVEX['CHALLENGE_REALM']"),
        ({"DPOP_PUBLIC_ORIGIN": "https://api.example.com/300"}, "KAVEX['DPOP_PUBLIC_ORIGIN']"),
        # One organisation's id is no list of them (its letters would be taken one by one).
        (
            {"MIRROR_LINK_BY_EMAIL_ORGANIZATIONS": "org-300"},
            "KAVEX['MIRROR_LINK_BY_EMAIL_ORGANIZATIONS",
        ),
        (
            {"MIRROR_LINK_BY_EMAIL_ORGANIZATIONS": ["org-1", 300]},
            "KAVEX['MIRROR_LINK_BY_EMAIL_ORGANIZATIONS",
        ),
        (["TOKEN_HEADER"], "settings.KAVEX must be a dictionary, got list"),
        (None, "settings.KAVEX must be a dictionary, got NoneType"),
    ],
)
def test_malformed_settings_are_refused_naming_the_key(kavex: Any, named: str) -> None:
    with pytest.raises(ConfigurationError) as raised:
        loaded(kavex)
    assert named in raised.value.message
    # Values are not quoted back: a settings file may hold secrets next to them.
    assert "300" not in raised.value.message


def test_the_record_is_loaded_once_and_again_after_a_failed_load(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setattr(conf, "_settings", None)
    first = get_settings()
    assert get_settings() is first

    monkeypatch.setattr(conf, "_settings", None)
    with override_settings(KAVEX=["broken"]), pytest.raises(ConfigurationError):
        get_settings()
    assert conf._settings is None
    assert get_settings().model_dump() == loaded({}).model_dump()


def test_the_registry_keeps_the_last_gateway_until_a_reload() -> None:
    first, second = object(), object()
    set_iam_gateway(first)  # type: ignore[arg-type]
    set_iam_gateway(second)  # type: ignore[arg-type]
    assert get_iam_gateway() is second
    assert "object" not in repr(get_settings())

    reload_settings()
    with pytest.raises(ConfigurationError) as raised:
        get_iam_gateway()
    assert raised.value.message == NO_GATEWAY
    assert raised.value.error_code == "configuration_error"
    assert raised.value.details == {}

    set_iam_gateway(first)  # type: ignore[arg-type]
    assert get_iam_gateway() is first
    set_iam_gateway(None)
    with pytest.raises(ConfigurationError):
        get_iam_gateway()


def test_the_printed_record_names_the_settings_and_not_the_gateway() -> None:
    set_iam_gateway("the-gateway")  # type: ignore[arg-type]
    printed = repr(get_settings())
    assert "the-gateway" not in printed
    assert all(name in printed for name in DEFAULTS)


@pytest.mark.parametrize(
    ("given", "default", "resolved"),
    [("org-1", "my-org", "org-1"), ("", "my-org", ""), (None, "my-org", "my-org"), (None, "", "")],
)
def test_an_explicit_id_wins_over_the_default(
    given: str | None, default: str, resolved: str
) -> None:
    loaded({"DEFAULT_ORGANIZATION_ID": default})
    assert resolve_organization_id(given) == resolved


def test_without_id_or_default_resolution_is_refused() -> None:
    loaded({})
    assert get_default_organization_id() is None
    with pytest.raises(ConfigurationError) as raised:
        resolve_organization_id(None)
    assert raised.value.message == NO_ORGANIZATION


def test_an_explicit_id_needs_no_settings(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(conf, "_settings", None)
    monkeypatch.setattr(type(settings), "configured", property(lambda self: False))
    assert resolve_organization_id("org-1") == "org-1"
    with pytest.raises(ImproperlyConfigured, match="^Django settings are not configured"):
        resolve_organization_id(None)
    assert conf._settings is None


def test_without_django_the_load_names_the_extra(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(conf, "_settings", None)
    monkeypatch.setitem(sys.modules, "django.conf", None)
    with pytest.raises(ImportError) as raised:
        get_settings()
    assert str(raised.value) == (
        "Django is required for this feature. Install with: pip install kavex[django]"
    )
    assert isinstance(raised.value.__cause__, ImportError)
