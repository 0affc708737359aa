"""A loopback port nothing listens on: a connection there is refused at once."""

from __future__ import annotations

import socket

__all__ = ["closed_port"]


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])
