"""User and organisation inputs, and login credentials."""

import pytest
from pydantic import ValidationError

from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
    UserUpdateInput,
)


def test_user_create_to_dict() -> None:
    assert UserCreateInput(tenant_id="t").to_dict() == {
        "is_active": True,
        "is_verified": False,
        "roles": [],
        "metadata": {},
    }
    data = UserCreateInput(email="Ann@Example.com", display_name="Ann").to_dict()
    assert list(data) == ["email", "display_name", "is_active", "is_verified", "roles", "metadata"]
    first, second = UserCreateInput(), UserCreateInput()
    first.roles.append("r")
    first.metadata["k"] = 1
    assert (second.roles, second.metadata) == ([], {})


def test_user_create_external_identity_only_in_to_dict() -> None:
    identity = ExternalIdentity(provider_type="saml", provider_id="idp", external_id="x")
    record = UserCreateInput(username="ann", external_identity=identity)
    assert "external_identity" not in record.model_dump()
    assert "external_identity" not in record.model_dump_json()
    data = record.to_dict()
    assert list(data)[-1] == "external_identity"
    assert data["external_identity"] is identity


@pytest.mark.parametrize(
    "fields", [{"roles": None}, {"is_active": None}, {"email": "not-an-address"}, {"email": ""}]
)
def test_user_create_rejects(fields) -> None:
    with pytest.raises(ValidationError):
        UserCreateInput(**fields)


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ({}, {}),
        ({"is_active": False}, {"is_active": False}),
        ({"metadata": {}}, {"metadata": {}}),
        ({"username": ""}, {"username": ""}),
        ({"organization_id": "o", "roles": ["x"]}, {}),
    ],
)
def test_user_update_to_dict(fields, expected) -> None:
    assert UserUpdateInput(**fields).to_dict() == expected


def test_organization_create_to_dict() -> None:
    data = OrganizationCreateInput(name="Acme", tenant_id="t").to_dict()
    assert list(data.items()) == [
        ("name", "Acme"),
        ("is_active", True),
        ("settings", {}),
        ("metadata", {}),
    ]
    assert OrganizationUpdateInput().to_dict() == {}


@pytest.mark.parametrize("model", [OrganizationCreateInput, OrganizationUpdateInput])
@pytest.mark.parametrize(
    ("field", "value", "valid"),
    [
        ("name", "x" * 255, True),
        ("name", "x" * 256, False),
        ("name", "", False),
        ("name", " ", True),
        ("slug", "a", True),
        ("slug", "7", True),
        ("slug", "acme-2-corp", True),
        ("slug", "acme-", True),
        ("slug", "a" * 100, True),
        ("slug", "a" * 101, False),
        ("slug", "", False),
        ("slug", "-acme", False),
        ("slug", "Acme", False),
        ("slug", "ac_me", False),
        ("slug", "ac me", False),
        ("slug", "acme\n", False),
        ("description", "d" * 2000, True),
        ("description", "d" * 2001, False),
        ("owner_id", "o" * 36, True),
        ("owner_id", "o" * 37, False),
    ],
)
def test_organization_constraints(model, field, value, valid) -> None:
    fields = {"name": "Acme", field: value}
    if valid:
        assert getattr(model(**fields), field) == value
    else:
        with pytest.raises(ValidationError, match=field):
            model(**fields)


def test_organization_create_requires_name_and_reassignment_is_unchecked() -> None:
    with pytest.raises(ValidationError, match="name"):
        OrganizationCreateInput()  # type: ignore[call-arg]
    record = OrganizationCreateInput(name="Acme")
    record.slug = "Not A Slug"
    assert record.to_dict()["slug"] == "Not A Slug"


@pytest.mark.parametrize(
    ("fields", "keys"),
    [
        ({"username": "ann", "password": "pw"}, ["password", "username"]),
        (
            {"email": "a@example.com", "username": "ann", "password": "pw"},
            ["password", "email", "username"],
        ),
        ({"email": "a@example.com", "password": "pw"}, ["password", "email"]),
    ],
)
def test_password_credentials_to_dict(fields, keys) -> None:
    assert list(PasswordCredentials(**fields).to_dict()) == keys


def test_password_credentials_empty_password_and_reassignment() -> None:
    record = PasswordCredentials(username="ann", password="", org="o")
    assert record.to_dict() == {"password": "", "username": "ann"}
    record.username = None
    assert record.to_dict() == {"password": ""}


@pytest.mark.parametrize("fields", [{"password": "pw"}, {"username": "", "password": "pw"}])
def test_password_credentials_need_an_identifier(fields) -> None:
    with pytest.raises(ValidationError, match="Either email or username must be provided"):
        PasswordCredentials(**fields)


def test_password_credentials_field_errors_come_alone() -> None:
    with pytest.raises(ValidationError) as caught:
        PasswordCredentials(email="nope", password="pw")
    assert [e["loc"] for e in caught.value.errors()] == [("email",)]
    with pytest.raises(ValidationError, match="password"):
        PasswordCredentials(username="ann")  # type: ignore[call-arg]


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ({"access_token": ""}, {"access_token": ""}),
        ({"access_token": "a", "refresh_token": ""}, {"access_token": "a"}),
        ({"access_token": "a", "refresh_token": "r"}, {"access_token": "a", "refresh_token": "r"}),
    ],
)
def test_token_credentials_to_dict(fields, expected) -> None:
    data = TokenCredentials(**fields).to_dict()
    assert data == expected and list(data) == list(expected)


def test_credentials_union_and_hidden_secrets() -> None:
    password = PasswordCredentials(username="ann", password="hunter2")
    token = TokenCredentials(access_token="acc-secret", refresh_token="ref-secret")
    assert isinstance(password, Credentials) and isinstance(token, Credentials)
    assert not isinstance(UserCreateInput(), Credentials)
    assert "hunter2" not in repr(password)
    assert "acc-secret" not in repr(token) and "ref-secret" not in repr(token)
