from __future__ import annotations

from typing import Any

import pytest
from jwt.algorithms import ECAlgorithm

from kavex.dpop import DPoPValidationError, compute_jwk_thumbprint, validate_dpop_proof, validator
from kavex.dpop.key_cache import DEFAULT_MAX_KEYS, SenderKey, SenderKeyCache
from kavex.dpop.thumbprint import thumbprint_members
from tests.support.dpop import URL, ProofKey, proof_claims, race


def _entry(name: str) -> SenderKey:
    return SenderKey(public_key=None, thumbprint=name)  # type: ignore[arg-type]


class _CountingImport(ECAlgorithm):
    imports = 0

    @staticmethod
    def from_jwk(jwk: Any) -> Any:
        _CountingImport.imports += 1
        return ECAlgorithm.from_jwk(jwk)


@pytest.fixture
def small_cache(monkeypatch: pytest.MonkeyPatch) -> SenderKeyCache:
    cache = SenderKeyCache(max_size=3)
    monkeypatch.setattr(validator, "_SENDER_KEYS", cache)
    monkeypatch.setattr(validator, "ECAlgorithm", _CountingImport)
    _CountingImport.imports = 0
    return cache


def test_least_recently_used_key_goes_first():
    cache = SenderKeyCache(max_size=2)
    cache.put(("a",), _entry("a"))
    cache.put(("b",), _entry("b"))
    assert cache.get(("a",)) == _entry("a")  # a is now the most recent
    cache.put(("c",), _entry("c"))
    assert (cache.get(("b",)), len(cache)) == (None, 2)
    assert cache.get(("a",)) == _entry("a") and cache.get(("c",)) == _entry("c")


def test_default_size():
    assert SenderKeyCache().max_size == DEFAULT_MAX_KEYS == 1024
    assert validator._SENDER_KEYS.max_size == DEFAULT_MAX_KEYS


def test_more_keys_than_its_size_never_grow_it(small_cache):
    for _ in range(8):
        key = ProofKey()
        validate_dpop_proof(key.proof(), "GET", URL)
        assert len(small_cache) <= 3
    assert len(small_cache) == 3 and _CountingImport.imports == 8


def test_a_clients_key_is_imported_once(small_cache):
    key = ProofKey()
    thumbprints = {validate_dpop_proof(key.proof(), "GET", URL).jwk_thumbprint for _ in range(5)}
    assert thumbprints == {compute_jwk_thumbprint(key.jwk)} and _CountingImport.imports == 1
    cached = small_cache.get(thumbprint_members(key.jwk))  # type: ignore[arg-type]
    assert cached is not None and cached.public_key.public_numbers() == (
        ECAlgorithm.from_jwk(key.jwk).public_numbers()
    )


def test_other_members_share_the_entry_and_a_bad_key_is_not_kept(small_cache):
    key = ProofKey()
    validate_dpop_proof(
        key.sign(proof_claims(), key.header(jwk={**key.jwk, "kid": "a"})), "GET", URL
    )
    validate_dpop_proof(
        key.sign(proof_claims(), key.header(jwk={**key.jwk, "use": "sig"})), "GET", URL
    )
    assert (len(small_cache), _CountingImport.imports) == (1, 1)
    off_curve = {**key.jwk, "x": key.jwk["y"]}
    for _ in range(2):
        with pytest.raises(DPoPValidationError, match="^Invalid JWK: "):
            validate_dpop_proof(key.sign(proof_claims(), key.header(jwk=off_curve)), "GET", URL)
    assert (len(small_cache), _CountingImport.imports) == (1, 3)


def test_same_kid_with_another_key_is_still_refused(small_cache):
    victim, attacker = ProofKey(), ProofKey()
    victim_jwk = {**victim.jwk, "kid": "client-1"}
    accepted = validate_dpop_proof(
        victim.sign(proof_claims(), victim.header(jwk=victim_jwk)), "GET", URL
    )
    assert accepted.jwk_thumbprint == compute_jwk_thumbprint(victim.jwk)

    # The victim's cached key in the header, the attacker's signature under it.
    forged = attacker.sign(proof_claims(), victim.header(jwk=victim_jwk))
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(forged, "GET", URL)
    assert info.value.message == "Signature verification failed"

    # The attacker's own key under the victim's kid is the attacker's key, not the victim's.
    own = attacker.sign(proof_claims(), attacker.header(jwk={**attacker.jwk, "kid": "client-1"}))
    assert validate_dpop_proof(own, "GET", URL).jwk_thumbprint == compute_jwk_thumbprint(
        attacker.jwk
    )


def test_concurrent_checks_keep_the_bound(small_cache):
    keys = [ProofKey() for _ in range(6)]
    proofs = iter([key.proof() for key in keys for _ in range(3)])

    def check() -> bool:
        return validate_dpop_proof(next(proofs), "GET", URL).jwk_thumbprint is not None

    assert race(check, threads=18) == [True] * 18
    assert len(small_cache) == 3
