"""The time-out setting of a client of an outside service: a whole number of seconds above 0.

A time-out of 0 or less would end every request before it is sent, which reads as an outage
of the service rather than as the bad setting it is; so it is refused when the settings are
built, with one message for every value that is not such a number.
"""

from __future__ import annotations

from typing import Annotated, Any

from pydantic import ValidatorFunctionWrapHandler, WrapValidator
from pydantic_core import PydanticCustomError, ValidationError

__all__ = ["RequestTimeout"]

_MESSAGE = (
    "timeout must be a whole number of seconds above 0, such as 30: the longest one request "
    "to the service may take"
)


def _seconds(value: Any, handler: ValidatorFunctionWrapHandler) -> int:
    try:
        seconds: int = handler(value)
    except ValidationError:
        seconds = 0
    if seconds <= 0:
        raise PydanticCustomError("request_timeout", _MESSAGE)
    return seconds


RequestTimeout = Annotated[int, WrapValidator(_seconds)]
"""A time-out in seconds; the field keeps its own default and description."""
