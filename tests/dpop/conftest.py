from __future__ import annotations

import pytest

from kavex.dpop import nonce, replay, validator
from tests.support.dpop import FakeClock, ProofKey


@pytest.fixture(scope="session")
def es256() -> ProofKey:
    return ProofKey("ES256")


@pytest.fixture(scope="session")
def es384() -> ProofKey:
    return ProofKey("ES384")


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch) -> FakeClock:
    """One settable clock for the validator's wall clock and the stores' monotonic clock."""
    fake = FakeClock()
    for module in (validator, nonce, replay):
        monkeypatch.setattr(module, "time", fake)
    return fake
