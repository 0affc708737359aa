"""Run-time contract checks for provider objects.

``assert_satisfies(provider, *protocols)`` fails with every breach at once: the instance check
against each runtime-checkable protocol (or the audit handler base), then, member by member,
the coroutine-or-not shape, and the parameters that callers pass by position or by name.
A provider may add parameters of its own when they have defaults.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Iterator
from typing import Any

__all__ = ["assert_satisfies", "contract_members", "contract_problems"]

_SKIPPED_KINDS = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)


def contract_members(contract: type) -> Iterator[tuple[str, Any]]:
    """The public members a contract names, its bases included, with their definitions."""
    seen: set[str] = set()
    for cls in contract.__mro__:
        if cls is object or cls.__module__ in ("typing", "abc"):
            continue
        for name, member in vars(cls).items():
            if name.startswith("_") or name in seen:
                continue
            if isinstance(member, property) or inspect.isfunction(member):
                seen.add(name)
                yield name, member


def _signature_problems(name: str, expected: Callable[..., Any], actual: Any) -> list[str]:
    wanted = list(inspect.signature(expected).parameters.values())[1:]  # drop self
    given = inspect.signature(actual).parameters
    problems: list[str] = []
    given_list = list(given.values())
    positional = [p for p in given_list if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
    for index, param in enumerate(wanted):
        if param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD:
            if index >= len(positional) or positional[index].name != param.name:
                problems.append(
                    f"{name}: parameter {index + 1} must be '{param.name}', by position or name"
                )
                continue
        found = given.get(param.name)
        if found is None or found.kind is not param.kind:
            problems.append(f"{name}: '{param.name}' must be a {param.kind.description} parameter")
            continue
        if (
            param.default is not inspect.Parameter.empty
            and found.default is inspect.Parameter.empty
        ):
            problems.append(f"{name}: '{param.name}' must have a default")
    wanted_names = {param.name for param in wanted}
    for extra in given_list:
        if (
            extra.name not in wanted_names
            and extra.kind not in _SKIPPED_KINDS
            and extra.default is inspect.Parameter.empty
        ):
            problems.append(f"{name}: extra parameter '{extra.name}' must have a default")
    return problems


def contract_problems(provider: object, contract: type) -> list[str]:
    """Every way in which ``provider`` breaks ``contract``; empty when it satisfies it."""
    label = contract.__name__
    problems: list[str] = []
    if not isinstance(provider, contract):
        problems.append(f"{label}: instance check fails")
    for name, member in contract_members(contract):
        if not hasattr(provider, name):
            problems.append(f"{label}.{name}: missing")
            continue
        actual = getattr(provider, name)
        if isinstance(member, property):
            if callable(actual):
                problems.append(f"{label}.{name}: must be an attribute, not a method")
            continue
        if not callable(actual):
            problems.append(f"{label}.{name}: must be callable")
            continue
        wants_coroutine = inspect.iscoroutinefunction(member)
        if inspect.iscoroutinefunction(actual) is not wants_coroutine:
            shape = "a coroutine function" if wants_coroutine else "synchronous"
            problems.append(f"{label}.{name}: must be {shape}")
        problems.extend(f"{label}.{text}" for text in _signature_problems(name, member, actual))
    return problems


def assert_satisfies(provider: object, *contracts: type) -> None:
    """Fail with every breach of ``contracts`` by ``provider``."""
    problems = [text for contract in contracts for text in contract_problems(provider, contract)]
    assert not problems, f"{type(provider).__name__} breaks its contracts:\n" + "\n".join(problems)
