from __future__ import annotations

import pytest

import kavex.dpop
from kavex.core.refusal_reasons import NONCE_NOT_ACCEPTED, PROOF_REPLAYED, REFUSAL_DETAIL
from kavex.core.types.dpop import DPoPConfig
from kavex.core.types.result import ErrorCode
from kavex.dpop import (
    DPoPValidationError,
    NonceManager,
    ReplayCache,
    compute_access_token_hash,
    proof_handler,
    validate_proof_with_replay_and_nonce,
)
from tests.support.dpop import URL

NONCES_OFF = DPoPConfig(nonce_enabled=False)
REPLAY = "DPoP proof jti has already been used (replay detected)"


class _Stores:
    def __init__(self, config: DPoPConfig) -> None:
        self.config = config
        self.nonces = NonceManager(lifetime=config.nonce_lifetime)
        self.replay = ReplayCache(ttl=config.jti_cache_ttl)

    def check(self, proof: str, method: str = "GET", access_token: str | None = None):
        return validate_proof_with_replay_and_nonce(
            dpop_proof=proof,
            http_method=method,
            http_uri=URL,
            access_token=access_token,
            config=self.config,
            replay_cache=self.replay,
            nonce_manager=self.nonces,
        )


class _UntouchableNonces(NonceManager):
    def validate(self, nonce: str) -> bool:
        raise AssertionError("nonce store consulted with nonces off")


def _failure(result) -> tuple[ErrorCode, str]:
    assert result.is_err
    # A nonce not accepted and a replay are marked, for the reason the client is given.
    marker = {
        "Invalid or expired server nonce": {REFUSAL_DETAIL: NONCE_NOT_ACCEPTED},
        REPLAY: {REFUSAL_DETAIL: PROOF_REPLAYED},
    }
    assert result.error.details == marker.get(result.error.message, {})
    return result.error.code, result.error.message


def test_package_surface():
    assert kavex.dpop.__all__ == [
        "DPoPValidationError",
        "NonceManager",
        "ReplayCache",
        "compute_access_token_hash",
        "compute_jwk_thumbprint",
        "validate_dpop_proof",
        "validate_proof_with_replay_and_nonce",
    ]


def test_nonces_on_accepts_an_issued_nonce_once(es256):
    stores = _Stores(DPoPConfig())
    nonce = stores.nonces.generate()
    proof = es256.proof(nonce=nonce)
    result = stores.check(proof)
    assert result.is_ok and result.value.nonce == nonce
    assert _failure(stores.check(proof)) == (
        ErrorCode.DPOP_NONCE_REQUIRED,
        "Invalid or expired server nonce",
    )


@pytest.mark.parametrize(
    ("claims", "message"),
    [
        ({}, "Server nonce required in DPoP proof"),
        ({"nonce": ""}, "Invalid or expired server nonce"),
        ({"nonce": "never-issued"}, "Invalid or expired server nonce"),
    ],
)
def test_nonce_refusals(es256, claims, message):
    stores = _Stores(DPoPConfig())
    assert _failure(stores.check(es256.proof(**claims))) == (ErrorCode.DPOP_NONCE_REQUIRED, message)


def test_nonce_refusal_records_no_jti(es256):
    stores = _Stores(DPoPConfig())
    stores.check(es256.proof(jti="j1"))
    assert stores.check(es256.proof(jti="j1", nonce=stores.nonces.generate())).is_ok


def test_nonces_off_ignores_the_nonce_and_detects_replay(es256):
    stores = _Stores(NONCES_OFF)
    stores.nonces = _UntouchableNonces()
    proof = es256.proof(nonce="whatever")
    assert stores.check(proof).is_ok
    assert _failure(stores.check(proof)) == (ErrorCode.INVALID_DPOP_PROOF, REPLAY)


def test_shared_jti_with_good_nonces_is_a_replay(es256):
    stores = _Stores(DPoPConfig())
    assert stores.check(es256.proof(jti="j", nonce=stores.nonces.generate())).is_ok
    second = stores.check(es256.proof(jti="j", nonce=stores.nonces.generate()))
    assert _failure(second) == (ErrorCode.INVALID_DPOP_PROOF, REPLAY)


def test_validator_refusal_spends_nothing(es256):
    stores = _Stores(DPoPConfig())
    nonce = stores.nonces.generate()
    refused = stores.check(es256.proof("POST", jti="j", nonce=nonce))
    assert _failure(refused) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "htm mismatch: expected GET, got POST",
    )
    assert stores.check(es256.proof(jti="j", nonce=nonce)).is_ok


def test_a_full_replay_cache_refuses_no_fresh_proof_of_another_key(es256, es384):
    stores = _Stores(NONCES_OFF)
    stores.replay = ReplayCache(max_size=2, max_per_key=1)
    flood = [es256.proof() for _ in range(3)]
    assert all(stores.check(proof).is_ok for proof in flood)
    honest = es384.proof()
    assert stores.check(honest).is_ok
    assert _failure(stores.check(honest)) == (ErrorCode.INVALID_DPOP_PROOF, REPLAY)


def test_only_a_proof_that_passed_every_check_costs_an_entry(es256):
    stores = _Stores(DPoPConfig())
    ath = compute_access_token_hash("tok")
    refused = [
        es256.proof(ath=ath),  # no nonce
        es256.proof(ath=ath, nonce="not-ours"),
        es256.proof(htm="POST", ath=ath, nonce=stores.nonces.generate()),
        es256.proof(ath=compute_access_token_hash("other"), nonce=stores.nonces.generate()),
    ]
    for proof in refused:
        assert stores.check(proof, access_token="tok").is_err
    assert len(stores.replay) == 0


def test_access_token_is_passed_on(es256):
    stores = _Stores(NONCES_OFF)
    assert stores.check(es256.proof()).is_ok  # no token: no ath demanded
    bound = es256.proof(ath=compute_access_token_hash("tok"))
    assert stores.check(bound, access_token="tok").value.ath == compute_access_token_hash("tok")
    assert _failure(stores.check(es256.proof(), access_token="tok")) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "ath required when access token is present",
    )


def test_success_value_is_the_validators_record(es256, monkeypatch):
    seen = []
    real = proof_handler.validate_dpop_proof

    def spy(**kwargs):
        seen.append(real(**kwargs))
        return seen[-1]

    monkeypatch.setattr(proof_handler, "validate_dpop_proof", spy)
    result = _Stores(NONCES_OFF).check(es256.proof())
    assert result.value is seen[0]


@pytest.mark.parametrize(
    ("raised", "code"),
    [
        (
            DPoPValidationError("Nonce mismatch", error_code="use_dpop_nonce"),
            ErrorCode.DPOP_NONCE_REQUIRED,
        ),
        (DPoPValidationError("odd", error_code="something_else"), ErrorCode.INVALID_DPOP_PROOF),
    ],
)
def test_validator_codes_are_mapped(monkeypatch, raised, code):
    def refuse(**kwargs):
        raise raised

    monkeypatch.setattr(proof_handler, "validate_dpop_proof", refuse)
    assert _failure(_Stores(DPoPConfig()).check("p")) == (code, raised.message)


def test_other_exceptions_pass_unchanged(monkeypatch):
    def fail(**kwargs):
        raise LookupError("boom")

    monkeypatch.setattr(proof_handler, "validate_dpop_proof", fail)
    with pytest.raises(LookupError, match="boom"):
        _Stores(DPoPConfig()).check("p")


def test_proof_dated_ahead_cannot_be_replayed_while_acceptable(es256, clock):
    stores = _Stores(NONCES_OFF)  # ttl 600, window 330 either side
    proof = es256.proof(iat=int(clock.now) + 330)
    assert stores.check(proof).is_ok
    clock.advance(601)  # past the ttl, the proof's iat now 271 s in the past
    assert _failure(stores.check(proof)) == (ErrorCode.INVALID_DPOP_PROOF, REPLAY)
    clock.advance(60)  # its window has closed: the validator refuses it by itself
    assert _failure(stores.check(proof)) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "Proof expired or too far in the future",
    )


@pytest.mark.parametrize(
    ("config", "claims", "reason"),
    [
        (DPoPConfig(), {}, "DPoP nonce required"),
        (
            DPoPConfig(),
            {"nonce": "never-issued"},
            "DPoP nonce already used or expired: sign a new proof with a fresh nonce",
        ),
        (NONCES_OFF, {}, "DPoP proof already used: sign a new proof for each request"),
    ],
    ids=["no nonce", "nonce not accepted", "replay without nonces"],
)
def test_a_refusal_of_a_used_proof_says_why(es256, caplog, config, claims, reason):
    import logging

    from kavex.core.refusal_reasons import public_reason

    stores = _Stores(config)
    proof = es256.proof(**claims)
    first = stores.check(proof)
    refused = stores.check(proof) if first.is_ok else first
    assert refused.is_err
    assert public_reason(refused.error, logging.getLogger("test")) == reason
