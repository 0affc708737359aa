"""Server nonces that keep no state: good for any proof within their lifetime, in any process
given the deployment's secret, and nothing else."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.dpop import signed_nonce
from kavex.dpop.signed_nonce import SignedNonces
from tests.support.dpop import PROPERTIES, FakeClock

SECRET = "a deployment secret of at least thirty-two characters"


@pytest.fixture
def nonce_clock(clock: FakeClock, monkeypatch: pytest.MonkeyPatch) -> FakeClock:
    monkeypatch.setattr(signed_nonce, "time", clock)
    return clock


def test_a_nonce_serves_any_number_of_proofs_for_its_lifetime(nonce_clock):
    nonces = SignedNonces(SECRET, lifetime=900)
    nonce = nonces.generate()
    assert all(nonces.validate(nonce) for _ in range(3))
    nonce_clock.advance(900)
    assert nonces.validate(nonce) is True
    nonce_clock.advance(1)
    assert nonces.validate(nonce) is False


def test_a_flood_of_nonces_keeps_nothing(nonce_clock):
    nonces = SignedNonces(SECRET, lifetime=900)
    issued = {nonces.generate() for _ in range(10_000)}
    # Issued within one second, they are one value; the object holds no store to fill.
    assert len(issued) == 1 and not hasattr(nonces, "_nonces")


def test_every_holder_of_the_secret_accepts_the_others_nonces_and_no_one_else():
    nonce = SignedNonces(SECRET, lifetime=900).generate()
    assert SignedNonces(SECRET, lifetime=900).validate(nonce) is True
    assert SignedNonces(SECRET + "!", lifetime=900).validate(nonce) is False
    assert SignedNonces(None, lifetime=900).validate(nonce) is False
    keyless = SignedNonces(None, lifetime=900)
    assert keyless.validate(keyless.generate()) is True


def test_a_nonce_dated_ahead_is_taken_within_the_leeway_only(nonce_clock):
    ahead = SignedNonces(SECRET, lifetime=900)
    nonce_clock.advance(30)
    early = ahead.generate()
    nonce_clock.advance(-30)
    assert SignedNonces(SECRET, lifetime=900, leeway=30).validate(early) is True
    assert SignedNonces(SECRET, lifetime=900, leeway=29).validate(early) is False


def test_renewal_comes_once_a_nonce_is_past_half_its_life(nonce_clock):
    nonces = SignedNonces(SECRET, lifetime=900)
    nonce = nonces.generate()
    nonce_clock.advance(450)
    assert nonces.renewal(nonce) is None
    nonce_clock.advance(1)
    renewed = nonces.renewal(nonce)
    assert renewed is not None and renewed != nonce and nonces.renewal(renewed) is None
    assert nonces.renewal("not a nonce") is not None


def test_a_tampered_nonce_is_refused(nonce_clock):
    nonces = SignedNonces(SECRET, lifetime=900)
    nonce = nonces.generate()
    assert len(nonce) == 32
    for changed in (
        nonce[:-1],
        nonce + "A",
        nonce[:5] + ("A" if nonce[5] != "A" else "B") + nonce[6:],
    ):
        assert nonces.validate(changed) is False


@PROPERTIES
@given(st.one_of(st.text(), st.binary(), st.integers(), st.none()))
def test_anything_else_is_no_nonce(value):
    assert SignedNonces(SECRET, lifetime=900).validate(value) is False
