"""The modules an application imports delegation from keep serving every name they list, as
the very objects of the delegation package."""

from __future__ import annotations

import importlib

import pytest

import kavex.core

PUBLISHED = {
    "kavex.core.delegation_utils": ("tokens", "principal_tokens", "attenuation"),
    "kavex.core.delegation_steps": ("standing", "ceilings", "issuance", "reading"),
    "kavex.core.delegation_liveness": ("liveness",),
    "kavex.core.scope_subset": ("scope_subset",),
    "kavex.core.constraint_validators": ("constraints",),
}


@pytest.mark.parametrize("path", PUBLISHED)
def test_a_published_path_serves_the_package_names(path: str) -> None:
    published = importlib.import_module(path)
    homes = [importlib.import_module(f"kavex.core.delegation.{name}") for name in PUBLISHED[path]]
    assert published.__all__
    for name in published.__all__:
        (home,) = [module for module in homes if name in module.__all__]
        assert getattr(published, name) is getattr(home, name), name


def test_the_core_package_exports_the_validators_of_the_package() -> None:
    from kavex.core.delegation import constraints

    for name in constraints.__all__:
        assert getattr(kavex.core, name) is getattr(constraints, name)
