"""How ``-n auto`` spreads a run over worker processes (pytest-xdist, ``--dist loadgroup``).

A test module stays on one worker, so that its module fixtures (its database, its servers) are
made once. The modules that use the run's Keycloak share one worker, so that one server starts
for the run: those whose tests name the fixture, and those marked ``keycloak`` (which ask for it
by name). The longest shares are handed out first, so that none is left to run alone at the
end: the Keycloak modules, and each module marked ``long`` (a minute or more). The tests of a
module marked ``spread`` share no module fixture: each is handed out on its own, so that its long
tests run side by side rather than one after another on one worker. A run of a single module,
or of tests picked by keyword, mark or node id, starts no worker: it stays in this process, as
``-n 0`` keeps any run.
"""

from __future__ import annotations

import os
from collections.abc import Generator
from pathlib import Path
from typing import Any

import pytest

KEYCLOAK_GROUP = "keycloak"
LONG = "long"
SPREAD = "spread"
# A module whose tests ask for the run's Keycloak by name (request.getfixturevalue): no item
# names the fixture, so the module says so itself.
KEYCLOAK = "keycloak"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", f"{LONG}: a module of a minute or more, handed out first in a distributed run"
    )
    config.addinivalue_line(
        "markers", f"{KEYCLOAK}: a module that asks for the run's Keycloak server by name"
    )
    config.addinivalue_line(
        "markers", f"{SPREAD}: a module whose tests share nothing, handed out one by one"
    )


def _uses_keycloak(items: list[pytest.Item]) -> bool:
    return any(
        "keycloak_server" in getattr(item, "fixturenames", ()) or item.get_closest_marker(KEYCLOAK)
        for item in items
    )


def _picks_tests(config: pytest.Config) -> bool:
    """Whether the run picks some tests out of its modules: by keyword, mark, node id or the
    last failures. Those are few as a rule, and workers would only collect for nothing."""
    return bool(
        config.getoption("keyword")
        or config.getoption("markexpr")
        or config.getoption("lf", False)
        or any("::" in arg for arg in config.args)
    )


def _test_modules(config: pytest.Config) -> int:
    """How many test modules the run's files and folders hold."""
    patterns = config.getini("python_files")
    count = 0
    for arg in config.args:
        path = Path(config.invocation_params.dir, arg)
        if path.is_dir():
            count += sum(1 for pattern in patterns for _ in path.rglob(pattern))
        elif path.exists():
            count += 1
    return count


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config: pytest.Config) -> int | None:
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return None  # xdist's own setting decides
    if _picks_tests(config):
        return 0
    workers = min(len(os.sched_getaffinity(0)), _test_modules(config))
    return workers if workers > 1 else 0


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if not hasattr(config, "workerinput"):
        return  # not a worker of a distributed run
    modules: dict[Path, list[pytest.Item]] = {}
    for item in items:
        modules.setdefault(item.path, []).append(item)
    first: list[pytest.Item] = []
    rest: list[pytest.Item] = []
    for path, module_items in modules.items():
        uses_keycloak = _uses_keycloak(module_items)
        spread = not uses_keycloak and any(item.get_closest_marker(SPREAD) for item in module_items)
        for item in module_items:
            group = KEYCLOAK_GROUP if uses_keycloak else item.nodeid if spread else str(path)
            item.add_marker(pytest.mark.xdist_group(group))
        is_long = uses_keycloak or any(item.get_closest_marker(LONG) for item in module_items)
        (first if is_long else rest).extend(module_items)
    items[:] = first + rest


def _sendable(value: Any) -> Any:
    """``value`` with every text made UTF-8 encodable (a lone surrogate as its escape)."""
    if isinstance(value, str):
        return value.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, dict):
        return {_sendable(key): _sendable(item) for key, item in value.items()}
    if isinstance(value, list | tuple):
        return type(value)(_sendable(item) for item in value)
    return value


@pytest.hookimpl(wrapper=True)
def pytest_report_to_serializable(config: pytest.Config) -> Generator[None, Any, Any]:
    """A worker sends each report to the main process as UTF-8. Tests feed hostile text such
    as lone surrogates on purpose, and what they log or print would stop the worker there."""
    data = yield
    return _sendable(data) if hasattr(config, "workerinput") else data
