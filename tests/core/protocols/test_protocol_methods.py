"""The reading of the published protocols that tables of cases are made from: every method of
every protocol, with its parameters and their annotations resolved to what they name."""

from __future__ import annotations

import inspect

import kavex.core.protocols as published
from kavex.core.protocols import AuditHandler, UserStoreProvider
from kavex.core.types.inputs import UserCreateInput
from tests.support.protocol_methods import protocol_classes, protocol_methods


def test_every_protocol_of_the_package_is_read_and_nothing_else() -> None:
    classes = protocol_classes()
    for name in published.__all__:
        value = getattr(published, name)
        if isinstance(value, type) and value is not AuditHandler:
            assert value in classes, name
    assert AuditHandler not in classes  # a base class, not a protocol


def test_each_method_is_read_as_its_protocol_declares_it() -> None:
    methods = protocol_methods()
    for method in methods:
        declared = inspect.signature(getattr(method.protocol, method.name))
        assert method.parameter_names == tuple(declared.parameters)[1:], method.label
        assert method.is_coroutine is inspect.iscoroutinefunction(
            getattr(method.protocol, method.name)
        )
        assert not any(isinstance(p.annotation, str) for p in method.parameters), method.label
    create = next(m for m in methods if m.label == "UserStoreProvider.create_user")
    assert create.protocol is UserStoreProvider
    assert create.parameter("user_data").annotation is UserCreateInput
    assert create.parameter("organization_id").required
