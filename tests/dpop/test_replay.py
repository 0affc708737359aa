from __future__ import annotations

import pytest

from kavex.dpop import ReplayCache
from kavex.dpop.replay import DEFAULT_CACHE_TTL, DEFAULT_MAX_SIZE
from tests.support.dpop import race


def test_defaults():
    cache = ReplayCache()
    assert (cache.ttl, cache.max_size) == (DEFAULT_CACHE_TTL, DEFAULT_MAX_SIZE) == (600, 100000)


@pytest.mark.parametrize("value", [None, 5, ["j"], {"j": 1}])
def test_a_value_that_is_not_text_is_not_stored(value):
    cache = ReplayCache()
    assert cache.check_and_store(value) is False
    assert cache._seen == {}


def test_seen_jti_is_refused_until_ttl_from_first_sighting(clock):
    cache = ReplayCache(ttl=100)
    assert cache.check_and_store("a") is True
    clock.advance(60)
    assert cache.check_and_store("a") is False  # does not prolong the window
    clock.advance(40)
    assert cache.check_and_store("a") is False  # age equal to the ttl: still remembered
    clock.advance(0.001)
    assert cache.check_and_store("a") is True  # forgotten, stored anew
    assert cache.check_and_store("a") is False


def test_retention_can_outlast_the_ttl(clock):
    cache = ReplayCache(ttl=100)
    cache.check_and_store("ahead", retain_for=250)
    cache.check_and_store("behind", retain_for=5)
    clock.advance(101)
    assert cache.check_and_store("behind") is True
    assert cache.check_and_store("ahead") is False
    clock.advance(150)
    assert cache.check_and_store("ahead") is True


def test_full_cache_refuses_new_and_known(clock):
    cache = ReplayCache(ttl=10, max_size=2)
    assert cache.check_and_store("a") and cache.check_and_store("b")
    assert cache.check_and_store("c") is False
    assert cache.check_and_store("a") is False
    clock.advance(11)
    assert cache.check_and_store("c") is True


def test_max_size_zero_refuses_everything():
    assert ReplayCache(max_size=0).check_and_store("a") is False


def test_purge_keeps_unexpired_entries(clock):
    cache = ReplayCache(ttl=10)
    cache.check_and_store("long", retain_for=100)
    for jti in ("x", "y"):
        cache.check_and_store(jti)
    clock.advance(11)
    cache.check_and_store("z")
    assert set(cache._seen) == {"long", "z"}
    assert len(cache._expiry) == 2


def test_concurrent_offers_accept_once():
    cache = ReplayCache()
    assert sorted(race(lambda: cache.check_and_store("same"))) == [False] * 15 + [True]
