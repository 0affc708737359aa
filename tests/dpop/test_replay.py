from __future__ import annotations

import pytest

from kavex.dpop import ReplayCache
from kavex.dpop.replay import DEFAULT_CACHE_TTL, DEFAULT_MAX_PER_KEY, DEFAULT_MAX_SIZE
from tests.support.dpop import race


def test_defaults():
    cache = ReplayCache()
    assert (
        (cache.ttl, cache.max_size, cache.max_per_key)
        == ((DEFAULT_CACHE_TTL, DEFAULT_MAX_SIZE, DEFAULT_MAX_PER_KEY))
        == (600, 100000, 10000)
    )


@pytest.mark.parametrize("value", [None, 5, ["j"], {"j": 1}])
def test_a_value_that_is_not_text_is_not_stored(value):
    cache = ReplayCache()
    assert cache.check_and_store(value) is False
    assert cache.check_and_store("j", key=value) is False
    assert len(cache) == 0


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


def test_a_key_at_its_bound_loses_its_own_oldest_and_no_other_keys(clock):
    cache = ReplayCache(ttl=100, max_size=10, max_per_key=2)
    assert cache.check_and_store("honest", key="B")
    for jti in ("a1", "a2", "a3"):
        assert cache.check_and_store(jti, key="A")
        clock.advance(1)
    assert len(cache) == 3
    # A's oldest made room; its later ones and B's stay remembered.
    assert cache.check_and_store("a3", key="A") is False
    assert cache.check_and_store("a2", key="A") is False
    assert cache.check_and_store("honest", key="B") is False
    # A jti is a proof's own: another key's proof may carry the same one.
    assert cache.check_and_store("a3", key="B") is True


def test_at_the_total_bound_the_oldest_of_all_go_and_no_fresh_proof_is_refused(clock):
    cache = ReplayCache(ttl=100, max_size=3, max_per_key=3)
    for index in range(50):
        assert cache.check_and_store("j", key=f"flood-{index}") is True
        clock.advance(0.1)
    assert len(cache) == 3
    assert cache.check_and_store("mine", key="honest") is True
    assert cache.check_and_store("mine", key="honest") is False
    assert cache.check_and_store("j", key="flood-49") is False


@pytest.mark.parametrize("bounds", [{"max_size": 0}, {"max_per_key": 0}])
def test_a_cache_that_can_remember_nothing_refuses_everything(bounds):
    assert ReplayCache(**bounds).check_and_store("a") is False


def test_purge_keeps_unexpired_entries(clock):
    cache = ReplayCache(ttl=10)
    cache.check_and_store("long", retain_for=100)
    for jti in ("x", "y"):
        cache.check_and_store(jti)
    clock.advance(11)
    cache.check_and_store("z")
    # "long" holds the expired ones behind it; they count, but are forgotten all the same.
    assert cache.check_and_store("x") is True
    assert cache.check_and_store("long") is False
    clock.advance(100)
    cache.check_and_store("w")
    assert len(cache) == 1


def test_concurrent_offers_accept_once():
    cache = ReplayCache()
    assert sorted(race(lambda: cache.check_and_store("same"))) == [False] * 15 + [True]
