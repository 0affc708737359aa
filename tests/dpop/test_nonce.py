from __future__ import annotations

import logging
import re

import pytest

from kavex.dpop import NonceManager
from kavex.dpop.nonce import DEFAULT_MAX_SIZE, DEFAULT_NONCE_LIFETIME
from tests.support.dpop import race


def test_defaults():
    manager = NonceManager()
    assert (manager.lifetime, manager.max_size) == (DEFAULT_NONCE_LIFETIME, DEFAULT_MAX_SIZE)
    assert (DEFAULT_NONCE_LIFETIME, DEFAULT_MAX_SIZE) == (900, 100000)


def test_nonce_is_single_use_and_url_safe():
    manager = NonceManager()
    nonce = manager.generate()
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", nonce)
    assert manager.validate(nonce) is True
    assert manager.validate(nonce) is False
    assert NonceManager().validate(manager.generate()) is False


@pytest.mark.parametrize("value", [None, 5, ["n"], {"n": 1}, b"n"])
def test_a_value_that_is_not_text_is_no_nonce(value):
    manager = NonceManager()
    manager.generate()
    assert manager.validate(value) is False


def test_lifetime_edge(clock):
    manager = NonceManager(lifetime=60)
    at_limit = manager.generate()
    clock.advance(60)
    assert manager.validate(at_limit) is True  # an age equal to the lifetime is still live
    stale = manager.generate()
    clock.advance(60.001)
    assert manager.validate(stale) is False
    assert manager._nonces == {}


def test_expired_nonce_at_lookup_is_refused_and_spent(clock, monkeypatch):
    manager = NonceManager(lifetime=60)
    nonce = manager.generate()
    clock.advance(60)
    # The second reading, after the purge, finds it a moment older than the lifetime.
    readings = iter([clock.monotonic(), clock.monotonic() + 0.001])
    monkeypatch.setattr(clock, "monotonic", lambda: next(readings))
    assert manager.validate(nonce) is False
    assert manager._nonces == {}


def test_capacity(clock, caplog):
    manager = NonceManager(lifetime=10, max_size=2)
    first, _ = manager.generate(), manager.generate()
    with caplog.at_level(logging.WARNING, logger="kavex.dpop.nonce"):
        with pytest.raises(RuntimeError, match=r"^Nonce pool at capacity \(2\)$"):
            manager.generate()
    assert caplog.messages == ["Nonce pool at capacity (2), rejecting new nonce generation"]
    manager.validate(first)
    manager.generate()  # room again after consumption
    clock.advance(11)
    manager.generate()
    manager.generate()  # and after expiry


def test_max_size_zero_refuses_every_nonce():
    with pytest.raises(RuntimeError):
        NonceManager(max_size=0).generate()


def test_expired_nonces_leave_from_the_old_end_only(clock):
    manager = NonceManager(lifetime=10)
    old = [manager.generate() for _ in range(3)]
    clock.advance(5)
    young = [manager.generate() for _ in range(2)]
    manager.validate(old[1])
    clock.advance(6)
    manager.generate()
    assert list(manager._nonces)[:2] == young


def test_concurrent_validation_accepts_once():
    manager = NonceManager()
    nonce = manager.generate()
    assert sorted(race(lambda: manager.validate(nonce))) == [False] * 15 + [True]
