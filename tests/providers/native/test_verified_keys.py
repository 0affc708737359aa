"""The in-memory map of verified API keys: bounded, least recently used first out, and each
entry for a limited time."""

from __future__ import annotations

from kavex.providers.native.verified_keys import VerifiedKeys, key_digest


class Clock:
    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


def test_entries_live_for_their_lifetime_and_the_least_recently_used_goes_first() -> None:
    clock = Clock()
    keys = VerifiedKeys(max_entries=2, lifetime_s=10, clock=clock)
    a, b, c = (key_digest(name) for name in ("a", "b", "c"))
    keys.remember(a, "hash-a")
    keys.remember(b, "hash-b")
    assert keys.matched_hash(a) == "hash-a"  # now b is the least recently used
    keys.remember(c, "hash-c")
    assert (keys.matched_hash(a), keys.matched_hash(b), keys.matched_hash(c)) == (
        "hash-a",
        None,
        "hash-c",
    )
    assert len(keys) == 2
    clock.now = 10
    assert keys.matched_hash(a) is None
    assert len(keys) == 1
    keys.forget(c)
    assert keys.matched_hash(c) is None and len(keys) == 0
