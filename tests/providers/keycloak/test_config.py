"""The Keycloak configuration record and the endpoint URLs it derives."""

from __future__ import annotations

import pytest
from pydantic import ValidationError

from kavex.providers.keycloak import KeycloakConfig

URLS = {
    "openid_configuration_url": "{s}/realms/{r}/.well-known/openid-configuration",
    "token_introspection_url": "{s}/realms/{r}/protocol/openid-connect/token/introspect",
    "userinfo_url": "{s}/realms/{r}/protocol/openid-connect/userinfo",
    "token_url": "{s}/realms/{r}/protocol/openid-connect/token",
    "admin_api_url": "{s}/admin/realms/{r}",
}


def test_client_id_is_required_but_may_be_empty() -> None:
    with pytest.raises(ValidationError) as caught:
        KeycloakConfig()  # type: ignore[call-arg]
    assert [e["loc"] for e in caught.value.errors()] == [("client_id",)]
    assert KeycloakConfig(client_id="").client_id == ""


def test_from_env_uses_only_its_defaults() -> None:
    config = KeycloakConfig.from_env()
    assert config.client_id == ""
    assert config.realm == "kavex-demo"
    assert config.server_url == "http://localhost:8080"
    assert (config.client_secret, config.admin_username, config.admin_password) == (None,) * 3
    assert (config.timeout, config.verify_ssl) == (30, True)
    with pytest.raises(TypeError):
        KeycloakConfig.from_env(unknown="x")  # type: ignore[call-arg]


@pytest.mark.parametrize(
    ("server_url", "realm"),
    [
        ("https://id.example.test", "acme"),
        ("https://id.example.test/", "acme"),  # kept as is: "//" where the pieces meet
        ("http://localhost:8080/auth", "a realm/with slash"),  # the realm is not encoded
    ],
)
@pytest.mark.parametrize("prop", URLS)
def test_urls_join_their_pieces_unchanged(server_url: str, realm: str, prop: str) -> None:
    config = KeycloakConfig(server_url=server_url, realm=realm, client_id="c")
    assert getattr(config, prop) == URLS[prop].format(s=server_url, r=realm)


def test_urls_follow_a_changed_realm_and_unknown_keywords_are_ignored() -> None:
    config = KeycloakConfig(client_id="c", unknown="ignored")  # type: ignore[call-arg]
    config.realm = "other"
    assert all("/realms/other" in getattr(config, prop) for prop in URLS)
    assert not hasattr(config, "unknown")


def test_lax_conversion_and_hidden_secrets() -> None:
    config = KeycloakConfig(
        client_id="c", timeout="45", client_secret="s3cr3t-value", admin_password="adm1n-value"
    )
    assert config.timeout == 45
    assert "s3cr3t-value" not in repr(config)
    assert "adm1n-value" not in repr(config)
    with pytest.raises(ValidationError) as caught:
        KeycloakConfig(client_id="c", client_secret=["s3cr3t-value"])  # type: ignore[arg-type]
    assert "s3cr3t-value" not in str(caught.value)


@pytest.mark.parametrize("timeout", [0, -5])
def test_a_time_out_must_be_positive(timeout: int) -> None:
    with pytest.raises(ValidationError):
        KeycloakConfig(client_id="c", timeout=timeout)
