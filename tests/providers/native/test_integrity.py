"""Reading the refused rule of an integrity error, from each driver shape and from stand-ins."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.providers.native.integrity import Violation, violation_of


class _DriverError(Exception):
    def __init__(self, **attributes: Any) -> None:
        super().__init__("driver text naming a@example.com")
        self.__dict__.update(attributes)


class _Diag:
    constraint_name = "uq_sso_partner_name_org"


def _adapted_from(driver_error: Exception, **attributes: Any) -> _DriverError:
    adapted = _DriverError(**attributes)
    adapted.__cause__ = driver_error
    return adapted


@pytest.mark.parametrize(
    ("orig", "expected"),
    [
        (None, Violation(None, None)),
        (_DriverError(), Violation(None, None)),
        (_DriverError(sqlstate="23505", constraint_name="c"), Violation("23505", "c")),
        # The asynchronous driver's adapted error: the driver's own error names the rule.
        (
            _DriverError(sqlstate="23503", orig=_DriverError(constraint_name="fk")),
            Violation("23503", "fk"),
        ),
        # The same adapted error as SQLAlchemy 2.0 raises it: the driver's error as its cause.
        (
            _adapted_from(_DriverError(constraint_name="fk"), sqlstate="23503"),
            Violation("23503", "fk"),
        ),
        # The synchronous driver's shape, with an empty sqlstate giving way to pgcode.
        (
            _DriverError(sqlstate="", pgcode="23505", diag=_Diag()),
            Violation("23505", _Diag.constraint_name),
        ),
        (_DriverError(pgcode="23505", diag=None), Violation("23505", None)),
        (_DriverError(constraint_name=""), Violation(None, "")),
    ],
)
def test_the_sqlstate_and_constraint_are_read_from_either_driver_shape(
    orig: Any, expected: Violation
) -> None:
    error = _DriverError(orig=orig) if orig is not None else _DriverError()
    assert violation_of(error) == expected


def test_a_violation_names_its_rule_only_for_its_own_class() -> None:
    unique = Violation("23505", "uq")
    assert unique.is_unique("other", "uq") and not unique.is_foreign_key("uq")
    # A refused deletion of a RESTRICT key: 23503 up to PostgreSQL 17, 23001 from 18 on.
    for sqlstate in ("23503", "23001"):
        assert (
            Violation(sqlstate, "fk").is_foreign_key("fk") and Violation(sqlstate, "fk").foreign_key
        )
        assert not Violation(sqlstate, "fk").is_unique("fk")
    assert not Violation("23505", "uq").foreign_key
    assert not Violation(None, "uq").is_unique("uq")
