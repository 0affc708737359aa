"""Authentication methods, token bundles and external identities."""

from datetime import datetime, timedelta, timezone

import pytest
from pydantic import ValidationError

from kavex.core.types.auth import AuthMethod, AuthToken, ExternalIdentity, SessionInfo


def test_auth_method_lookup() -> None:
    assert [m.value for m in AuthMethod] == [
        "password", "ldap", "saml", "oauth2", "api_key", "token", "mfa",
    ]  # fmt: skip
    assert AuthMethod("api_key") is AuthMethod.API_KEY == "api_key"
    with pytest.raises(ValueError):
        AuthMethod("API_KEY")


def test_auth_token_defaults_and_dump() -> None:
    token = AuthToken(access_token="")
    assert token.model_dump() == {
        "access_token": "", "token_type": "Bearer", "expires_at": None, "refresh_token": None,
        "refresh_expires_at": None, "scope": None, "metadata": {},
    }  # fmt: skip
    assert token.is_expired is False
    assert AuthToken(access_token="t", token_type="bearer").token_type == "bearer"
    assert AuthToken(access_token="t").metadata is not token.metadata


def test_auth_token_hides_tokens_in_repr() -> None:
    text = repr(AuthToken(access_token="acc-secret", refresh_token="ref-secret"))
    assert "acc-secret" not in text and "ref-secret" not in text


def test_is_expired_follows_expires_at() -> None:
    now = datetime.now(timezone.utc)
    token = AuthToken(access_token="t", expires_at=now - timedelta(seconds=1))
    assert token.is_expired is True
    token.expires_at = now + timedelta(minutes=1)
    assert token.is_expired is False


def test_is_expired_reads_a_naive_expiry_as_utc() -> None:
    assert AuthToken(access_token="t", expires_at=datetime(2000, 1, 1)).is_expired is True
    assert AuthToken(access_token="t", expires_at=datetime(2999, 1, 1)).is_expired is False


def test_external_identity_defaults() -> None:
    before = datetime.now(timezone.utc)
    identity = ExternalIdentity(
        provider_type="ldap", provider_id="corp", external_id="42", tenant_id="t"
    )
    after = datetime.now(timezone.utc)
    assert before <= identity.authenticated_at <= after
    assert identity.authenticated_at.tzinfo is not None
    assert not hasattr(identity, "tenant_id")
    other = ExternalIdentity(provider_type="ldap", provider_id="corp", external_id="43")
    identity.groups.append("g")
    identity.attributes["a"] = 1
    assert (other.groups, other.attributes) == ([], {})
    naive = datetime(2024, 5, 1, 8, 0)
    assert (
        ExternalIdentity(
            provider_type="x", provider_id="y", external_id="z", authenticated_at=naive
        ).authenticated_at
        == naive
    )


def test_external_identity_requires_external_id() -> None:
    with pytest.raises(ValidationError, match="external_id"):
        ExternalIdentity(provider_type="ldap", provider_id="corp")


def test_session_info_is_a_plain_mapping() -> None:
    info = SessionInfo(id="s")  # type: ignore[typeddict-item]
    assert info == {"id": "s"}
