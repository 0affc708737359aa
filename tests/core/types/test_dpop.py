from datetime import datetime, timedelta, timezone

import pytest
from pydantic import ValidationError

from kavex.core.types.dpop import (
    DPoPBoundToken,
    DPoPConfig,
    DPoPProofClaims,
    DPoPRawClaims,
    JWKDict,
)


def test_config_defaults_and_fresh_algorithm_list() -> None:
    config = DPoPConfig()
    assert config.model_dump() == {
        "enabled": True,
        "required": False,
        "allowed_algorithms": ["ES256", "ES384"],
        "max_proof_age": 300,
        "iat_leeway": 30,
        "nonce_enabled": True,
        "nonce_lifetime": 900,
        "jti_cache_ttl": 600,
        "nonce_secret": None,
        "jti_cache_max_size": 100000,
        "jti_cache_max_per_key": 10000,
    }
    config.allowed_algorithms.append("RS256")
    assert DPoPConfig().allowed_algorithms == ["ES256", "ES384"]


def test_config_descriptions_say_what_reads_each_switch() -> None:
    fields = DPoPConfig.model_fields
    assert "get_current_user_with_dpop" in (fields["required"].description or "")
    assert "nothing in Kavex reads it" in (fields["enabled"].description or "")


@pytest.mark.parametrize(
    "settings",
    [
        {"jti_cache_ttl": 330},
        {"max_proof_age": 570},
        {"max_proof_age": 0, "iat_leeway": 0, "jti_cache_ttl": 0},
        {"max_proof_age": -10, "iat_leeway": -5, "jti_cache_ttl": -15},
        {"allowed_algorithms": []},
    ],
)
def test_config_accepts_cache_covering_window(settings: dict[str, object]) -> None:
    DPoPConfig(**settings)


@pytest.mark.parametrize(
    "algorithms",
    [["ES256", "HS256"], ["none"], ["NONE"], ["hs384"], ["HS512", "ES384", "None"]],
)
def test_config_refuses_keyless_algorithms(algorithms: list[str]) -> None:
    with pytest.raises(ValidationError) as caught:
        DPoPConfig(allowed_algorithms=algorithms)
    (error,) = caught.value.errors()
    assert error["loc"] == ("allowed_algorithms",)
    assert "must not include symmetric algorithms or 'none'" in error["msg"]
    assert all(name in error["msg"] for name in algorithms if name != "ES384")


@pytest.mark.parametrize(
    "algorithms", [["ES256", "ES384", "ES512"], ["RS256", "PS512"], ["EdDSA", "ES256K"]]
)
def test_config_keeps_asymmetric_algorithms(algorithms: list[str]) -> None:
    assert DPoPConfig(allowed_algorithms=algorithms).allowed_algorithms == algorithms


@pytest.mark.parametrize(
    ("settings", "ttl", "window"),
    [({"jti_cache_ttl": 329}, 329, 330), ({"max_proof_age": 600}, 600, 630)],
)
def test_config_refuses_cache_shorter_than_window(
    settings: dict[str, int], ttl: int, window: int
) -> None:
    with pytest.raises(ValidationError) as caught:
        DPoPConfig(**settings)
    (error,) = caught.value.errors()
    assert error["type"] == "value_error"
    assert (
        f"jti_cache_ttl ({ttl}s) must be >= max_proof_age + iat_leeway ({window}s) "
        "to prevent replay attacks"
    ) in error["msg"]


def test_proof_claims_optional_and_required_fields() -> None:
    claims = DPoPProofClaims(jti="j", htm="GET", htu="https://a/b", iat=1, jwk_thumbprint="t")
    assert claims.ath is None and claims.nonce is None
    with pytest.raises(ValidationError, match="jwk_thumbprint"):
        DPoPProofClaims(jti="j", htm="GET", htu="https://a/b", iat=1)  # type: ignore[call-arg]


def test_bound_token_defaults_and_kept_token_type() -> None:
    token = DPoPBoundToken(access_token="at", jkt="thumb")
    assert (token.token_type, token.expires_at, token.refresh_token, token.nonce) == (
        "DPoP",
        None,
        None,
        None,
    )
    assert token.is_expired is False
    assert DPoPBoundToken(access_token="at", jkt="t", token_type="Bearer").token_type == "Bearer"


@pytest.mark.parametrize(
    ("offset", "expected"), [(timedelta(seconds=-1), True), (timedelta(hours=1), False)]
)
@pytest.mark.parametrize("aware", [True, False])
def test_bound_token_is_expired_property(offset: timedelta, expected: bool, aware: bool) -> None:
    expires_at = datetime.now(timezone.utc) + offset
    if not aware:
        expires_at = expires_at.replace(tzinfo=None)
    assert DPoPBoundToken(access_token="at", jkt="t", expires_at=expires_at).is_expired is expected


def test_bound_token_keeps_tokens_out_of_repr_and_errors() -> None:
    token = DPoPBoundToken(access_token="secret-access", refresh_token="secret-refresh", jkt="t")
    assert "secret" not in repr(token)
    with pytest.raises(ValidationError) as caught:
        DPoPBoundToken(access_token="secret-access")  # type: ignore[call-arg]
    assert "secret" not in str(caught.value)


def test_typed_mappings_accept_empty_mapping() -> None:
    jwk: JWKDict = {}
    raw: DPoPRawClaims = {}
    assert jwk == raw == {}
