"""Stack Auth settings: defaults, required fields, the argument-only builder and access types."""

from __future__ import annotations

import pydantic
import pytest

from kavex.core.database_pooler import DatabasePooler
from kavex.providers.stackauth.config import DEFAULT_BASE_URL, StackAuthAccessType, StackAuthConfig


def test_defaults_with_only_the_required_fields() -> None:
    config = StackAuthConfig(project_id="p1", publishable_client_key="pck")
    assert config.model_dump() == {
        "base_url": DEFAULT_BASE_URL,
        "project_id": "p1",
        "publishable_client_key": "pck",
        "secret_server_key": None,
        "super_secret_admin_key": None,
        "timeout": 30,
        "database_url": None,
        "secret_key": None,
        "db_schema": "kavex",
        "auto_create_tables": False,
        "pooler": DatabasePooler.NONE,
    }
    assert DEFAULT_BASE_URL.startswith("http://") and DEFAULT_BASE_URL.endswith(":8102")


@pytest.mark.parametrize("missing", ["project_id", "publishable_client_key"])
def test_a_required_field_left_out_is_refused(missing: str) -> None:
    values = {"project_id": "p1", "publishable_client_key": "pck"}
    del values[missing]
    with pytest.raises(pydantic.ValidationError, match=missing):
        StackAuthConfig(**values)


def test_from_env_builds_from_its_arguments_alone(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in ("STACK_PROJECT_ID", "KAVEX_STACKAUTH_PROJECT_ID", "PROJECT_ID", "BASE_URL"):
        monkeypatch.setenv(name, "from-the-environment")
    assert StackAuthConfig.from_env() == StackAuthConfig(project_id="", publishable_client_key="")
    given = StackAuthConfig.from_env(
        "http://127.0.0.1:9/", "p1", "pck", "ssk", "sak", 7, "postgresql+asyncpg://h/db", "sk"
    )
    assert given == StackAuthConfig(
        base_url="http://127.0.0.1:9/",
        project_id="p1",
        publishable_client_key="pck",
        secret_server_key="ssk",
        super_secret_admin_key="sak",
        timeout=7,
        database_url="postgresql+asyncpg://h/db",
        secret_key="sk",
    )
    assert given.base_url.endswith("/")  # only the client strips it


def test_from_env_on_a_subclass_builds_the_subclass() -> None:
    class Custom(StackAuthConfig):
        pass

    assert type(Custom.from_env(project_id="p1")) is Custom


def test_secrets_stay_out_of_the_record_text_and_of_validation_errors() -> None:
    config = StackAuthConfig(
        project_id="p1",
        publishable_client_key="pck",
        secret_server_key="ssk-hidden",
        super_secret_admin_key="sak-hidden",
        database_url="postgresql+asyncpg://u:pw-hidden@h/db",
        secret_key="sk-hidden",
    )
    assert "hidden" not in repr(config) and "hidden" not in str(config)
    with pytest.raises(pydantic.ValidationError) as caught:
        StackAuthConfig(project_id="p1", publishable_client_key="pck", timeout="sak-hidden")
    assert "hidden" not in str(caught.value)


def test_access_types_are_strings_of_their_values() -> None:
    assert StackAuthAccessType("server") is StackAuthAccessType.SERVER
    assert StackAuthAccessType.ADMIN == "admin"
    assert [member.value for member in StackAuthAccessType] == ["client", "server", "admin"]
