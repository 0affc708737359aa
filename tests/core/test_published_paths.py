"""The modules an application has always imported these names from keep serving every name they
list, as the very objects of the modules that make them."""

from __future__ import annotations

import importlib

import pytest

import kavex.core

PUBLISHED = {
    "kavex.core.delegation_utils": (
        "kavex.core.delegation.tokens",
        "kavex.core.delegation.principal_tokens",
        "kavex.core.delegation.attenuation",
    ),
    "kavex.core.constraint_validators": ("kavex.core.delegation.constraints",),
    "kavex.core.scope_utils": ("kavex.core.scopes",),
}


@pytest.mark.parametrize("path", PUBLISHED)
def test_a_published_path_serves_the_names_of_their_homes(path: str) -> None:
    published = importlib.import_module(path)
    homes = [importlib.import_module(home) for home in PUBLISHED[path]]
    assert published.__all__
    for name in published.__all__:
        (home,) = [module for module in homes if name in module.__all__]
        assert getattr(published, name) is getattr(home, name), name


def test_the_core_package_exports_the_validators_of_the_package() -> None:
    from kavex.core.delegation import constraints

    for name in constraints.__all__:
        assert getattr(kavex.core, name) is getattr(constraints, name)
