"""Records and settings that carry a secret never repeat it in a validation error or a repr."""

from __future__ import annotations

from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any

import pydantic
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.config import IAMGatewayConfig
from kavex.core.crypto_config import CryptoConfig
from kavex.core.exceptions import ConfigurationError
from kavex.core.types.auth import AuthToken
from kavex.core.types.delegation import DelegationToken
from kavex.core.types.dpop import DPoPBoundToken
from kavex.core.types.inputs import PasswordCredentials, TokenCredentials
from kavex.core.types.mfa import MFAEnrollment
from kavex.core.types.sso import PartnerRegistrationResult

NOW = datetime.now(timezone.utc)
PARTNER = {"id": "p1", "partner_name": "Acme", "consumer_key": "ck_1"}
TOKEN_PARTS = {
    "chain": {"links": [], "task_id": "t1"},
    "scope": {"scopes": ["docs:read"]},
    "task": {"id": "t1", "purpose": "summarise"},
    "issued_at": NOW,
    "expires_at": NOW,
    "agent_id": "agt_1",
}


@dataclass(frozen=True)
class SecretField:
    """A record, the field that holds its secret, the other fields of a valid record, and ways
    to break it; ``wrap`` places the secret in the value the field takes."""

    model: type[pydantic.BaseModel]
    name: str
    valid: dict[str, Any]
    breakers: list[dict[str, Any]]
    wrap: Any = field(default=lambda secret: secret)

    def fields(self, secret: str, breaker: dict[str, Any]) -> dict[str, Any]:
        built = {**self.valid, self.name: self.wrap(secret)}
        # A breaker value of ... puts the secret itself into the wrong shape.
        built.update(
            (name, [secret, 5] if value is ... else value) for name, value in breaker.items()
        )
        return built


SECRET_FIELDS = [
    SecretField(
        PasswordCredentials,
        "password",
        {"email": "user@example.com"},
        [{"email": "not-an-address"}, {"email": None}, {"username": 5}, {"password": ...}],
    ),
    SecretField(
        TokenCredentials, "access_token", {}, [{"refresh_token": 5}, {"access_token": ...}]
    ),
    SecretField(
        TokenCredentials,
        "refresh_token",
        {"access_token": "a"},
        [{"access_token": None}, {"refresh_token": ...}],
    ),
    SecretField(AuthToken, "access_token", {}, [{"expires_at": "soon"}, {"access_token": ...}]),
    SecretField(
        AuthToken, "refresh_token", {"access_token": "a"}, [{"scope": 5}, {"refresh_token": ...}]
    ),
    SecretField(
        MFAEnrollment,
        "secret",
        {"id": "m1", "user_id": "u1", "method": "totp"},
        [{"method": "carrier-pigeon"}, {"id": None}, {"secret": ...}],
    ),
    SecretField(
        PartnerRegistrationResult,
        "consumer_secret",
        {"partner": PARTNER, "consumer_key": "ck_1"},
        [{"partner": {"id": 1}}, {"consumer_key": None}, {"consumer_secret": ...}],
    ),
    SecretField(DelegationToken, "token", TOKEN_PARTS, [{"agent_id": None}, {"token": ...}]),
    SecretField(DPoPBoundToken, "access_token", {"jkt": "j"}, [{"jkt": None}, {"nonce": 5}]),
    SecretField(
        IAMGatewayConfig,
        "master_keys",
        {},
        [{"enable_master_key_auth": "maybe"}, {"master_keys": ...}],
        wrap=lambda secret: [secret],
    ),
    SecretField(
        CryptoConfig,
        "encryption_keys",
        {},
        [{"bcrypt_rounds": 99}, {"active_encryption_key_version": "x"}],
        wrap=lambda secret: {1: secret},
    ),
]
CASES = [
    (secret_field, breaker) for secret_field in SECRET_FIELDS for breaker in secret_field.breakers
]

# Secrets that cannot turn up in an error text by chance.
secrets = st.text(alphabet="abcdefghijklmnopqrstuvwxyz0123456789-_", min_size=6).map(
    lambda text: f"zq{text}"
)


@pytest.mark.parametrize(("secret_field", "breaker"), CASES)
@settings(max_examples=10)
@given(secret=secrets)
def test_validation_errors_never_repeat_the_secret(
    secret_field: SecretField, breaker: dict[str, Any], secret: str
) -> None:
    with pytest.raises(pydantic.ValidationError) as refused:
        secret_field.model(**secret_field.fields(secret, breaker))
    assert secret not in str(refused.value)
    assert secret not in repr(refused.value)


@pytest.mark.parametrize(
    "secret_field", SECRET_FIELDS, ids=lambda f: f"{f.model.__name__}.{f.name}"
)
def test_valid_records_keep_the_secret_out_of_their_repr(secret_field: SecretField) -> None:
    record = secret_field.model(**secret_field.fields("zq-visible-secret", {}))
    assert "zq-visible-secret" not in repr(record)


@given(
    key=secrets,
    form=st.sampled_from(["{key}:1", "1:a,{key}:2", "{key}", " {key} ", ":{key}", "1:a,0:{key}"]),
)
def test_key_settings_never_quote_a_piece(key: str, form: str) -> None:
    with pytest.raises((ConfigurationError, pydantic.ValidationError)) as refused:
        CryptoConfig(encryption_keys=form.format(key=key))
    assert key not in str(refused.value)
    chained = refused.value.__cause__ or (
        None if refused.value.__suppress_context__ else refused.value.__context__
    )
    assert chained is None or key not in str(chained)


def test_a_pair_written_the_wrong_way_round_names_its_position_only() -> None:
    with pytest.raises(ConfigurationError) as refused:
        CryptoConfig(encryption_keys="1:first-key,second-key:2")
    assert refused.value.message.startswith(
        "Encryption key entry 2 has a version that is not a whole number; is the pair written "
        "the wrong way round?"
    )
    assert "second-key" not in refused.value.message
