"""The methods of the published protocols, read from the ``typing.Protocol`` classes of
``kavex.core.protocols``: for tables of cases that a rule spanning many methods needs, so that
a method added to a protocol later is in them without anyone remembering to add it.

``protocol_methods()`` yields one ``ProtocolMethod`` per method a protocol declares itself
(its name, the protocol, whether it is a coroutine, its parameters without ``self``, each
with its name, kind, default and annotation resolved to the object it names, imports made
only for type checking included). A method that several protocols declare (``health_check``,
``get_organization``) comes once per protocol. Properties are attributes, not methods, and
are left out.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import pkgutil
import sys
import typing
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from functools import cache
from types import ModuleType
from typing import Any

import kavex.core.protocols as published

__all__ = [
    "ProtocolMethod",
    "ProtocolParameter",
    "protocol_classes",
    "protocol_methods",
]


@dataclass(frozen=True)
class ProtocolParameter:
    """One parameter of a protocol method."""

    name: str
    kind: inspect._ParameterKind
    annotation: Any  # the object the annotation names, e.g. ``str | None``
    default: Any = inspect.Parameter.empty

    @property
    def required(self) -> bool:
        return self.default is inspect.Parameter.empty


@dataclass(frozen=True)
class ProtocolMethod:
    """One method as a protocol declares it."""

    protocol: type
    name: str
    is_coroutine: bool
    parameters: tuple[ProtocolParameter, ...]
    returns: Any

    @property
    def label(self) -> str:
        return f"{self.protocol.__name__}.{self.name}"

    @property
    def parameter_names(self) -> tuple[str, ...]:
        return tuple(parameter.name for parameter in self.parameters)

    def takes(self, name: str) -> bool:
        return name in self.parameter_names

    def parameter(self, name: str) -> ProtocolParameter:
        return next(parameter for parameter in self.parameters if parameter.name == name)


def _modules(package: ModuleType) -> Iterator[ModuleType]:
    yield package
    for info in pkgutil.iter_modules(package.__path__, package.__name__ + "."):
        yield importlib.import_module(info.name)


def protocol_classes(package: ModuleType = published) -> list[type]:
    """Every ``typing.Protocol`` class defined in the package's modules, in the order of the
    modules and of their definitions."""
    found: list[type] = []
    for module in _modules(package):
        for value in vars(module).values():
            if (
                isinstance(value, type)
                and value.__module__ == module.__name__
                and getattr(value, "_is_protocol", False)
                and value not in found
            ):
                found.append(value)
    return found


@cache
def _type_checking_names(module_name: str) -> dict[str, Any]:
    """The names a module imports under ``if TYPE_CHECKING:``, imported now: its annotations
    name them."""
    module = sys.modules[module_name]
    tree = ast.parse(inspect.getsource(module))
    names: dict[str, Any] = {}
    for node in ast.walk(tree):
        if not (isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test)):
            continue
        for statement in node.body:
            if isinstance(statement, ast.ImportFrom) and statement.module:
                source = importlib.import_module(statement.module)
                for alias in statement.names:
                    names[alias.asname or alias.name] = getattr(source, alias.name)
            elif isinstance(statement, ast.Import):
                for alias in statement.names:
                    names[alias.asname or alias.name] = importlib.import_module(alias.name)
    return names


def _hints(function: Callable[..., Any]) -> dict[str, Any]:
    module = function.__module__
    namespace = {**_type_checking_names(module), **vars(sys.modules[module])}
    return typing.get_type_hints(function, globalns=namespace)


def _own_methods(protocol: type) -> Iterator[tuple[str, Callable[..., Any]]]:
    for name, member in vars(protocol).items():
        if not name.startswith("_") and inspect.isfunction(member):
            yield name, member


def protocol_methods(protocols: list[type] | None = None) -> list[ProtocolMethod]:
    """The methods the protocols (every one of ``protocol_classes()`` by default) declare
    themselves, in the order of their declarations."""
    methods: list[ProtocolMethod] = []
    for protocol in protocol_classes() if protocols is None else protocols:
        for name, function in _own_methods(protocol):
            hints = _hints(function)
            signature = inspect.signature(function)
            parameters = tuple(
                ProtocolParameter(
                    name=parameter.name,
                    kind=parameter.kind,
                    annotation=hints.get(parameter.name, parameter.annotation),
                    default=parameter.default,
                )
                for parameter in list(signature.parameters.values())[1:]  # drop self
            )
            methods.append(
                ProtocolMethod(
                    protocol=protocol,
                    name=name,
                    is_coroutine=inspect.iscoroutinefunction(function),
                    parameters=parameters,
                    returns=hints.get("return", signature.return_annotation),
                )
            )
    return methods
