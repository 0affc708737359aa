"""How a web edge answers a provider it cannot reach: one fixed text, one log line.

A provider says "unreachable" by raising ``ProviderUnavailableError``; each web integration
maps that exception, in one place of its own, to a 503 with ``UNAVAILABLE_MESSAGE`` and calls
``log_unavailable``. The body never carries the provider's own text.
"""

from __future__ import annotations

import logging

from kavex.core.exceptions import ProviderUnavailableError

__all__ = ["UNAVAILABLE_MESSAGE", "log_unavailable"]

UNAVAILABLE_MESSAGE = "Service temporarily unavailable"


def log_unavailable(log: logging.Logger, exc: ProviderUnavailableError) -> None:
    """The operator's line: which provider failed, and its own (secret-free) words."""
    log.error("Provider '%s' unreachable, answered 503: %s", exc.provider, exc.message)
