"""The reference pages hold what the code offers: every public name of every public package is
on a page with its docstring, every error code and exception with what each web integration
answers, every setting of the settings records and every environment variable Kavex reads."""

from __future__ import annotations

import importlib
import importlib.util
import inspect
import os
import re
from functools import cache
from pathlib import Path
from types import ModuleType
from typing import Any

import griffe
import pytest
from pydantic import BaseModel

import kavex
from kavex.core.types.result import ErrorCode

ROOT = Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "reference"

# Each public package and its page. The records are kavex.core.types; kavex.providers.postgresql
# is the native package's former path, served by it.
PACKAGES = {
    "kavex": "kavex.md",
    "kavex.core": "core.md",
    "kavex.core.types": "records.md",
    "kavex.fastapi": "fastapi.md",
    "kavex.django": "django.md",
    "kavex.providers.native": "native.md",
    "kavex.providers.keycloak": "keycloak.md",
    "kavex.providers.stackauth": "stackauth.md",
    "kavex.providers.dpop": "dpop-provider.md",
    "kavex.dpop": "dpop.md",
    "kavex.client": "client.md",
}


@cache
def hook() -> ModuleType:
    spec = importlib.util.spec_from_file_location(
        "reference_hook", ROOT / "docs/hooks/reference.py"
    )
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@cache
def _tree() -> griffe.Module:
    loader = griffe.GriffeLoader(allow_inspection=False)
    root = loader.load("kavex")
    loader.resolve_aliases(implicit=False, external=False)
    return root  # type: ignore[return-value]


def _object(path: str) -> griffe.Object:
    found = _tree()[path.removeprefix("kavex").lstrip(".")] if path != "kavex" else _tree()
    return found.final_target if found.is_alias else found


def _defining_path(package: str, name: str) -> str | None:
    """Where the class or function ``package`` publishes as ``name`` is made; None for a
    constant. Django's names are loaded on first use, from the module its table names."""
    if package == "kavex.django":
        from kavex.django import _MODULE_OF

        return f"{_MODULE_OF[name]}.{name}"
    value = getattr(importlib.import_module(package), name)
    if inspect.isclass(value) or inspect.isfunction(value):
        return f"{value.__module__}.{value.__qualname__}"
    return None


@cache
def _protocol_methods() -> frozenset[str]:
    """The documented methods of the published protocols: a provider's method of the same name
    is documented there."""
    protocols = _tree()["core.protocols"]
    return frozenset(
        name
        for module in protocols.modules.values()
        for cls in module.classes.values()
        for name, member in cls.members.items()
        if member.kind is griffe.Kind.FUNCTION and member.docstring
    )


def _documented(method: griffe.Object) -> bool:
    if method.docstring:
        return True
    bases = method.parent.mro() if isinstance(method.parent, griffe.Class) else []
    for base in bases:
        inherited = (base.final_target if base.is_alias else base).members.get(method.name)
        if inherited is not None and not inherited.is_alias and inherited.docstring:
            return True
    return method.name in _protocol_methods()


def _undocumented(package: str) -> list[str]:
    missing = []
    for name in importlib.import_module(package).__all__:
        path = _defining_path(package, name)
        if path is None:
            continue
        found = _object(path)
        if not found.docstring:
            missing.append(path)
        if isinstance(found, griffe.Class):
            missing += [
                member.path
                for member_name, member in found.members.items()
                if not member_name.startswith("_")
                and not member.is_alias
                and member.kind is griffe.Kind.FUNCTION
                and not _documented(member)
            ]
    return missing


@pytest.mark.parametrize("package", sorted(PACKAGES))
def test_every_public_name_and_its_methods_have_a_docstring(package: str) -> None:
    # A method a provider has of a published protocol is documented by the protocol.
    assert _undocumented(package) == []


def _rendered(page: str) -> set[str]:
    return set(re.findall(r"^::: ([\w.]+)$", (REFERENCE / page).read_text(), re.MULTILINE))


@pytest.mark.parametrize(("package", "page"), sorted(PACKAGES.items()))
def test_each_public_package_has_a_page_that_renders_it(package: str, page: str) -> None:
    rendered = _rendered(page) | set(re.findall(r"^::: ([\w.]+)$", hook().django_reference(), re.M))
    if package == "kavex.django":
        from kavex.django import _EXPORTS

        assert set(_EXPORTS) <= rendered
    else:
        assert package in rendered
    assert f"reference/{page}" in (ROOT / "mkdocs.yml").read_text()


def test_the_error_code_page_gives_every_code_its_meaning_and_statuses() -> None:
    assert "<!-- error-codes -->" in (REFERENCE / "error-codes.md").read_text().splitlines()
    rows = list(hook().error_codes())
    assert [row[0] for row in rows] == [f"`{code.value}`" for code in ErrorCode]
    assert [row[0] for row in rows if not row[1]] == [], "a code without its meaning"
    statuses = {cell.split()[0] for row in rows for cell in row[2:]}
    assert statuses <= {"401", "403", "429", "500", "503"}


def test_a_guard_answers_an_outage_with_503_and_every_other_refused_check_with_401() -> None:
    # The page's statuses are the integrations' own: an outage is never told as a refusal.
    for row in hook().error_codes():
        expected = "503" if row[0] == f"`{ErrorCode.PROVIDER_UNAVAILABLE.value}`" else "401"
        assert [cell.split()[0] for cell in row[2:]] == [expected, expected], row[0]


def test_the_error_code_page_lists_every_published_exception() -> None:
    import kavex.core.exceptions as published

    assert "<!-- exceptions -->" in (REFERENCE / "error-codes.md").read_text().splitlines()
    listed = {row[0].strip("`") for row in hook().exceptions()}
    assert set(published.__all__) <= listed


def _settings_records() -> set[str]:
    """Every pydantic record of settings the library publishes: the configuration records and
    the Django integration's settings dictionary."""
    root = Path(kavex.__file__).parent
    found = set()
    for path in root.rglob("*.py"):
        source = path.read_text()
        for name in re.findall(r"^class (\w+(?:Config|Settings))\(BaseModel\):", source, re.M):
            module = ".".join(path.relative_to(root.parent).with_suffix("").parts)
            found.add(f"{module}.{name}")
    return found


def test_the_settings_page_shows_every_settings_record() -> None:
    page = (REFERENCE / "settings.md").read_text()
    shown = set(re.findall(r"^<!-- settings: ([\w.]+) -->$", page, re.MULTILINE))
    assert _settings_records() <= shown
    for path in shown:
        module, _, name = path.rpartition(".")
        record = getattr(importlib.import_module(module), name)
        assert issubclass(record, BaseModel)
        rows = list(hook().settings(path))
        assert [row[0].strip("`") for row in rows] == list(record.model_fields)


class _Recording(dict[str, str]):
    """An environment that remembers every name read from it."""

    def __init__(self) -> None:
        super().__init__()
        self.read: set[str] = set()

    def get(self, name: str, default: Any = None) -> Any:  # type: ignore[override]
        self.read.add(name)
        return super().get(name, default)

    def __getitem__(self, name: str) -> str:
        self.read.add(name)
        return super().__getitem__(name)


def _variables_read(monkeypatch: pytest.MonkeyPatch) -> set[str]:
    """The environment variables each of the library's readers reads, and the command line's
    options take."""
    from kavex.cli.main import cli
    from kavex.core.config import ApiKeyConfig, IAMGatewayConfig
    from kavex.core.crypto_config import CryptoConfig
    from kavex.core.database_pooler import pooler_from_env
    from kavex.core.database_time_limits import time_limits_from_env
    from kavex.providers.native.hashing_pool import hashing_bounds

    environment = _Recording()
    monkeypatch.setattr(os, "environ", environment)
    for read in (
        IAMGatewayConfig.from_env,
        ApiKeyConfig.from_env,
        CryptoConfig.from_env,
        time_limits_from_env,
        pooler_from_env,
        hashing_bounds,
    ):
        read()
    monkeypatch.undo()

    def options(command: Any) -> set[str]:
        found = {p.envvar for p in command.params if isinstance(getattr(p, "envvar", None), str)}
        for sub in getattr(command, "commands", {}).values():
            found |= options(sub)
        return found

    return environment.read | options(cli)


def test_the_settings_page_names_every_environment_variable(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    read = _variables_read(monkeypatch)
    assert len(read) > 20  # the readers were reached
    named = set(re.findall(r"`(KAVEX_\w+)`", (REFERENCE / "settings.md").read_text()))
    assert read - named == set()
