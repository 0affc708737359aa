"""Failures of an outside service's endpoint, each distinct cause logged once at ERROR.

A fault that lasts (a refused credential, a wrong realm) fails every request alike: its first
occurrence is the operator's line, and its repeats go to DEBUG so that they do not bury the
other lines. A success of the endpoint clears its causes, so a fault that comes back is
reported again.
"""

from __future__ import annotations

import logging
from typing import Any

__all__ = ["FailureLog"]


class FailureLog:
    """Each distinct failure of an endpoint once at ERROR on ``logger``, its repeats at DEBUG."""

    def __init__(self, logger: logging.Logger) -> None:
        self._logger = logger
        self._logged: set[tuple[str, ...]] = set()

    def failed(self, endpoint: str, cause: tuple[str, ...], message: str, *args: Any) -> None:
        key = (endpoint, *cause)
        level = logging.DEBUG if key in self._logged else logging.ERROR
        self._logged.add(key)
        self._logger.log(level, message, *args)

    def answered(self, endpoint: str) -> None:
        if self._logged:
            self._logged = {key for key in self._logged if key[0] != endpoint}
