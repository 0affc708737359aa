"""The former provider package: forwarded names, former names with their warning, the listing,
and deep imports that reach the canonical modules themselves."""

from __future__ import annotations

import importlib
import subprocess
import sys
import textwrap
import warnings
from collections.abc import Iterator
from pathlib import Path

import pytest

import kavex.providers.native as native
import kavex.providers.native.column_values as column_values
import kavex.providers.postgresql as former
from tests.support.native_renames import RENAMED

ROOT = Path(__file__).resolve().parents[3]


@pytest.fixture
def shown() -> Iterator[list[warnings.WarningMessage]]:
    """The warnings issued while the test runs, each shown however often it repeats."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


def message(old: str, new: str) -> str:
    return (
        f"'{old}' has been renamed to '{new}'. Import '{new}' from 'kavex.providers.native' "
        f"instead. The '{old}' alias is deprecated and will be removed in a future major version."
    )


def test_the_rename_table_and_the_export_list() -> None:
    assert former._RENAMED_EXPORTS == RENAMED
    assert list(former._RENAMED_EXPORTS) == list(RENAMED)
    assert former.__all__ == [*native.__all__, *RENAMED]
    assert len(former.__all__) == 57


def test_a_canonical_name_is_forwarded_silently(shown: list[warnings.WarningMessage]) -> None:
    assert former.NativeProvider is native.NativeProvider
    assert former.map_user_model_to_user is native.map_user_model_to_user
    assert former.__all__ is not native.__all__
    assert shown == []


@pytest.mark.parametrize(("old", "new"), RENAMED.items())
def test_each_former_name_is_its_canonical_object_with_one_warning(
    shown: list[warnings.WarningMessage], old: str, new: str
) -> None:
    assert getattr(former, old) is getattr(native, new)
    [warning] = shown
    assert warning.category is DeprecationWarning
    assert str(warning.message) == message(old, new)
    assert warning.filename == __file__


def test_an_import_of_a_former_name_warns_once_at_the_importing_line(
    shown: list[warnings.WarningMessage],
) -> None:
    from kavex.providers.postgresql import PostgreSQLProvider  # the line warned about

    line = sys._getframe().f_lineno - 2
    assert PostgreSQLProvider is native.NativeProvider
    assert [(w.filename, w.lineno) for w in shown] == [(__file__, line)]
    former.PostgreSQLProvider  # noqa: B018  (every use warns again)
    assert len(shown) == 2


def test_the_default_filter_shows_a_warning_once_per_place() -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for _ in range(3):
            former.PostgreSQLConfig  # noqa: B018
        former.PostgreSQLConfig  # noqa: B018
    assert len(caught) == 2


def test_a_star_import_binds_everything_and_warns_once_per_former_name(
    shown: list[warnings.WarningMessage],
) -> None:
    namespace: dict[str, object] = {}
    exec("from kavex.providers.postgresql import *", namespace)
    bound = [name for name in namespace if not name.startswith("__")]  # builtins, registry
    assert sorted(bound) == sorted(former.__all__)
    assert sorted(str(w.message).split("'")[1] for w in shown) == sorted(RENAMED)


def test_a_missing_name_is_missing_from_the_former_package() -> None:
    with pytest.raises(AttributeError) as caught:
        former.NoSuchThing  # noqa: B018
    assert str(caught.value) == "module 'kavex.providers.postgresql' has no attribute 'NoSuchThing'"
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


def test_the_listing_is_sorted_and_lists_each_name_once() -> None:
    listing = dir(former)
    assert listing == sorted(set(listing))
    assert {"NativeProvider", "PostgreSQLProvider", "mixins", "__name__"} <= set(listing)
    assert "_RENAMED_EXPORTS" not in listing and "_native" not in listing


def test_a_deep_import_is_the_canonical_module_and_keeps_its_spec(
    shown: list[warnings.WarningMessage], monkeypatch: pytest.MonkeyPatch
) -> None:
    import kavex.providers.postgresql.column_values as deep

    assert deep is column_values
    assert column_values.__spec__.name == "kavex.providers.native.column_values"
    monkeypatch.setattr(column_values, "__all__", [])
    assert importlib.reload(column_values) is column_values
    assert column_values.__all__ != []  # it ran again
    from kavex.providers.postgresql.config import PostgreSQLConfig
    from kavex.providers.postgresql.provider import PostgreSQLProvider

    assert PostgreSQLProvider is native.NativeProvider
    assert PostgreSQLConfig is native.NativeConfig
    assert shown == []


def test_a_deep_import_below_the_former_mixins_reaches_the_native_module() -> None:
    import kavex.providers.postgresql.mixins
    import kavex.providers.postgresql.mixins.auth as deep
    from kavex.providers.native.mixins import auth

    assert deep is auth
    assert kavex.providers.postgresql.mixins.__name__ == "kavex.providers.postgresql.mixins"


def test_a_deep_import_below_a_redirected_package_is_not_loaded_twice() -> None:
    import kavex.providers.native.crypto.aes_gcm_encryption as canonical
    import kavex.providers.postgresql.crypto.aes_gcm_encryption as deep
    from kavex.providers.postgresql.crypto.aes_gcm_encryption import AesGcmEncryption

    assert deep is canonical and AesGcmEncryption is canonical.AesGcmEncryption


def test_a_deep_import_of_a_missing_module_fails_for_the_canonical_name() -> None:
    with pytest.raises(ModuleNotFoundError, match="'kavex.providers.native.no_such_module'"):
        importlib.import_module("kavex.providers.postgresql.no_such_module")


@pytest.mark.parametrize(
    "name",
    [
        "kavex.providers.postgresql",
        "kavex.providers.postgresql.mixins",
        "kavex.providers.postgresqlish",
        "kavex.providers.postgresql_old.config",
        "kavex.core",
    ],
)
def test_the_finder_claims_only_modules_below_the_former_package(name: str) -> None:
    assert former._PostgreSQLCompatFinder().find_spec(name) is None


def test_a_fresh_interpreter_keeps_one_finder_and_forwards_mixins_until_imported() -> None:
    script = textwrap.dedent(
        """
        import importlib, sys
        import kavex.providers.native.mixins as native_mixins
        import kavex.providers.postgresql as former

        def finders():
            return [type(f).__name__ for f in sys.meta_path].count("_PostgreSQLCompatFinder")

        assert type(sys.meta_path[0]).__name__ == "_PostgreSQLCompatFinder"
        assert former.mixins is native_mixins
        import kavex.providers.postgresql.mixins as former_mixins
        assert former.mixins is former_mixins is not native_mixins
        # First reached by its former name: it still runs, and stays, under its own.
        import kavex.providers.postgresql.migrations.versions.v001_initial_schema as first
        canonical = "kavex.providers.native.migrations.versions.v001_initial_schema"
        assert first is sys.modules[canonical] and first.__spec__.name == canonical
        assert importlib.reload(first) is first
        importlib.reload(former)
        del sys.modules["kavex.providers.postgresql"]
        import kavex.providers.postgresql
        assert finders() == 1, finders()
        """
    )
    subprocess.run([sys.executable, "-W", "error", "-c", script], check=True, cwd=ROOT)
