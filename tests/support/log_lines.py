"""Reading the log lines one logger wrote during a test."""

from __future__ import annotations

import pytest

__all__ = ["log_lines"]


def log_lines(caplog: pytest.LogCaptureFixture, logger: str, level: int | None = None) -> list[str]:
    """The messages ``logger`` wrote in the test's call phase, of ``level`` only when given."""
    return [
        record.getMessage()
        for record in caplog.records
        if record.name == logger and (level is None or record.levelno == level)
    ]
