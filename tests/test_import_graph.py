"""The package's modules depend on one another one way only: no import statement, whether it
runs at import, inside a function or for type checking only, closes a circle."""

from __future__ import annotations

import ast
from pathlib import Path

import kavex

ROOT = Path(kavex.__file__).parent


def _modules() -> dict[str, Path]:
    found = {}
    for path in ROOT.rglob("*.py"):
        parts = path.relative_to(ROOT.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


def _imports(name: str, path: Path, modules: dict[str, Path]) -> set[str]:
    """The package's modules that ``name`` imports; ``from package import submodule`` imports
    the submodule."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*anchor, *([node.module] if node.module else [])])
            submodules = {f"{base}.{alias.name}" for alias in node.names} & modules.keys()
            found.update(submodules or {base})
    return (found & modules.keys()) - {name}


def _circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected groups of more than one module."""
    order: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    circles = []

    def visit(module: str) -> None:
        order[module] = low[module] = len(order)
        stack.append(module)
        for imported in sorted(graph[module]):
            if imported not in order:
                visit(imported)
                low[module] = min(low[module], low[imported])
            elif imported in stack:
                low[module] = min(low[module], order[imported])
        if low[module] == order[module]:
            group = []
            while True:
                member = stack.pop()
                group.append(member)
                if member == module:
                    break
            if len(group) > 1:
                circles.append(sorted(group))

    for module in sorted(graph):
        if module not in order:
            visit(module)
    return circles


def test_no_import_closes_a_circle() -> None:
    modules = _modules()
    graph = {name: _imports(name, path, modules) for name, path in modules.items()}
    assert _circles(graph) == []


def test_the_records_import_nothing_above_them() -> None:
    # Records are what every layer passes around: what they need lives beside or below them.
    modules = _modules()
    climbing = {
        (name, imported)
        for name, path in modules.items()
        if name.startswith("kavex.core.types")
        for imported in _imports(name, path, modules)
        if imported.startswith(("kavex.core.delegation", "kavex.core.gateway"))
    }
    assert climbing == set()


# Paths kept for applications, whose names are made elsewhere, and the package entry whose
# published import list names them.
DOORS = (
    "kavex.core.scope_utils",
    "kavex.core.delegation_utils",
    "kavex.core.constraint_validators",
    "kavex.providers.postgresql",
)
ENTRIES = {"kavex.core"}


def test_the_library_takes_each_name_from_the_module_that_makes_it() -> None:
    modules = _modules()
    through_a_door = {
        (name, imported)
        for name, path in modules.items()
        if name not in ENTRIES and not name.startswith(DOORS)
        for imported in _imports(name, path, modules)
        if imported.startswith(DOORS)
    }
    assert through_a_door == set()


# What lies above the core: the DPoP engine, the client, the providers, the web integrations,
# the command line and the migration helpers.
ABOVE_THE_CORE = (
    "kavex.dpop",
    "kavex.client",
    "kavex.providers",
    "kavex.fastapi",
    "kavex.django",
    "kavex.cli",
    "kavex.migration",
)


def test_the_core_imports_nothing_above_it() -> None:
    # Whether at import, inside a function or for type checking only: what the core needs of
    # a layer above moves down into it.
    modules = _modules()
    climbing = {
        (name, imported)
        for name, path in modules.items()
        if name == "kavex.core" or name.startswith("kavex.core.")
        for imported in _imports(name, path, modules)
        if imported.startswith(ABOVE_THE_CORE)
    }
    assert climbing == set()
