"""An identity as a browser keeps it between the two steps of a login: parsed from JSON and
written again by JavaScript, which has one kind of number, a double: a whole number written 2.0
comes back as 2, and one beyond 2**53 as the double nearest it (2**53 + 1 as 2**53)."""

from __future__ import annotations

import json

from kavex.core.types.auth import ExternalIdentity

__all__ = ["through_javascript"]


def _number(text: str) -> float:
    value = float(text)
    return int(value) if value.is_integer() else value


def through_javascript(identity: ExternalIdentity) -> ExternalIdentity:
    written = json.loads(identity.model_dump_json(), parse_float=_number, parse_int=_number)
    return ExternalIdentity.model_validate(written)
