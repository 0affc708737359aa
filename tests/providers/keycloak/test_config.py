"""The Keycloak configuration record and the endpoint URLs it derives."""

from __future__ import annotations

import pytest
from pydantic import ValidationError

from kavex.providers.keycloak import KeycloakConfig

URLS = {
    "revocation_url": "{s}/realms/{r}/protocol/openid-connect/revoke",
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
    ("server_url", "realm", "base"),
    [
        ("https://id.example.test", "acme", "https://id.example.test"),
        ("https://id.example.test/", "acme", "https://id.example.test"),  # no "//" at the seam
        ("http://localhost:8080/auth//", "a realm/with slash", "http://localhost:8080/auth"),
    ],
)
@pytest.mark.parametrize("prop", URLS)
def test_urls_join_their_pieces_without_a_trailing_slash(
    server_url: str, realm: str, base: str, prop: str
) -> None:
    config = KeycloakConfig(server_url=server_url, realm=realm, client_id="c")
    assert config.server_url == base
    assert getattr(config, prop) == URLS[prop].format(s=base, r=realm)


@pytest.mark.parametrize(
    "server_url",
    [
        "keycloak.example.test",
        "localhost:8080",
        "ftp://keycloak.example.test",
        "https://",
        "http://[::1",
        "http://host:port",
        "https://id.example.test/?realm=x",
        "https://id.example.test/#top",
        "",
    ],
)
def test_a_server_url_that_is_no_absolute_http_url_is_refused_at_construction(
    server_url: str,
) -> None:
    with pytest.raises(ValidationError) as caught:
        KeycloakConfig(server_url=server_url, client_id="c")
    assert [e["loc"] for e in caught.value.errors()] == [("server_url",)]
    assert "absolute http or https URL" in str(caught.value) or "query" in str(caught.value)
    with pytest.raises(ValidationError):
        KeycloakConfig.from_env(server_url=server_url)


def test_a_refused_server_url_is_not_quoted() -> None:
    with pytest.raises(ValidationError) as caught:
        KeycloakConfig(server_url="keycloak-user:s3cr3t-pass@example.test", client_id="c")
    assert "s3cr3t-pass" not in str(caught.value)


def test_the_accepted_clients_and_the_default_organisation() -> None:
    config = KeycloakConfig(client_id="backend")
    assert (config.accepted_clients, config.default_organization_id) == (
        frozenset({"backend"}),
        None,
    )
    wider = KeycloakConfig.from_env(
        client_id="backend", accepted_client_ids=["front"], default_organization_id="org-a"
    )
    assert wider.accepted_clients == frozenset({"backend", "front"})
    assert wider.default_organization_id == "org-a"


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


def test_the_listing_bound_is_the_library_s_unless_raised_and_never_below_one() -> None:
    assert KeycloakConfig(client_id="c").max_listed_users == 10_000
    assert KeycloakConfig.from_env(max_listed_users=50_000).max_listed_users == 50_000
    for refused in (0, -1):
        with pytest.raises(ValidationError):
            KeycloakConfig(client_id="c", max_listed_users=refused)
