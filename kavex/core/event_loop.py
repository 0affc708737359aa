"""Whether the caller runs inside an event loop, and which one: asked here by every piece
that must choose between awaiting and blocking, or between the loop it is on and another."""

from __future__ import annotations

import asyncio

__all__ = ["running_loop"]


def running_loop() -> asyncio.AbstractEventLoop | None:
    """The running event loop, or none outside one."""
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None
