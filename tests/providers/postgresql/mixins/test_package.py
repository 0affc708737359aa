"""The former mixins package: forwarded names and former mixin names with their warning."""

from __future__ import annotations

import warnings

import pytest

import kavex.providers.native.mixins as native_mixins
import kavex.providers.postgresql.mixins as former
from tests.support.native_renames import RENAMED_MIXINS


def test_the_rename_table_and_the_export_list() -> None:
    assert list(former._RENAMED_MIXINS.items()) == list(RENAMED_MIXINS.items())
    assert former.__all__ == [*native_mixins.__all__, *RENAMED_MIXINS]
    assert len(former.__all__) == 22
    assert former.__name__ == "kavex.providers.postgresql.mixins"


@pytest.mark.parametrize(("old", "new"), RENAMED_MIXINS.items())
def test_each_former_mixin_is_its_canonical_mixin_with_the_short_warning(
    old: str, new: str
) -> None:
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        assert getattr(former, old) is getattr(native_mixins, new)
    [warning] = shown
    assert warning.category is DeprecationWarning and warning.filename == __file__
    assert str(warning.message) == (
        f"'{old}' has been renamed to '{new}'. The '{old}' alias is deprecated and will be "
        "removed in a future major version."
    )


def test_a_star_import_warns_once_per_former_mixin() -> None:
    namespace: dict[str, object] = {}
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        exec("from kavex.providers.postgresql.mixins import *", namespace)
    assert len(shown) == 10
    assert {name for name in namespace if not name.startswith("__")} == set(former.__all__)


def test_forwarding_listing_and_missing_names() -> None:
    assert former.ScopeInheritanceError is native_mixins.ScopeInheritanceError
    assert former.api_key is native_mixins.api_key
    listing = dir(former)
    assert listing == sorted(set(listing)) and "PostgreSQLAuditMixin" in listing
    assert "_RENAMED_MIXINS" not in listing
    with pytest.raises(
        AttributeError,
        match="^module 'kavex.providers.postgresql.mixins' has no attribute 'Nothing'$",
    ):
        former.Nothing  # noqa: B018
