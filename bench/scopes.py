"""How the scope attenuation check grows with the length of the scope lists.

Each step quadruples the distinct scopes on both sides (1,000, 4,000, 16,000 by default); a
check that stays near-linear grows about 4x per step, one that compares every child with every
parent about 16x. The child's scopes are all covered by the parent's, exact scopes and
wildcards mixed, so every child scope is looked up. Each size is timed as the best of a few
runs.

    .venv/bin/python bench/scopes.py [--sizes 1000 4000 16000] [--repeat 5]
"""

from __future__ import annotations

import argparse
import random
import time

from kavex.core.delegation.attenuation import validate_scope_attenuation
from kavex.core.types.delegation import DelegationScope


def _scopes(size: int) -> tuple[DelegationScope, DelegationScope]:
    """A parent and a child of ``size`` distinct scopes each, the child within the parent."""
    rng = random.Random(size)
    child = [f"service{i}:action{i}" for i in range(size)]
    # A tenth of the child is covered through wildcards of either kind, the rest exactly.
    parent = [
        f"service{i}:*" if i % 20 == 0 else f"*:action{i}" if i % 20 == 1 else scope
        for i, scope in enumerate(child)
    ]
    rng.shuffle(parent)
    rng.shuffle(child)
    return DelegationScope(scopes=parent), DelegationScope(scopes=child)


def _best_time(parent: DelegationScope, child: DelegationScope, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = validate_scope_attenuation(parent, child)
        best = min(best, time.perf_counter() - start)
        assert result.is_ok
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 4000, 16000])
    parser.add_argument("--repeat", type=int, default=5, help="runs per size; the best counts")
    arguments = parser.parse_args()

    print(f"{'scopes a side':>14} {'check (ms)':>11} {'growth':>8}")
    previous: float | None = None
    for size in arguments.sizes:
        seconds = _best_time(*_scopes(size), arguments.repeat)
        growth = "" if previous is None else f"{seconds / previous:7.1f}x"
        print(f"{size:>14,} {seconds * 1000:>11.2f} {growth:>8}")
        previous = seconds


if __name__ == "__main__":
    main()
