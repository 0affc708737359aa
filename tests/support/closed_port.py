"""Loopback ports: one nothing listens on, and one found free for a server that binds it."""

from __future__ import annotations

import socket

__all__ = ["closed_port", "free_port"]

# Bound, never listening, for the rest of the process: a connection to the port is refused at
# once, and no other process (another test's server that binds port 0, say) can take it in the
# meantime. Without SO_REUSEADDR, which would let a server that sets it bind the port beside it.
_held: list[socket.socket] = []


def closed_port() -> int:
    """A loopback port nothing listens on: a connection there is refused at once, for as long
    as this process runs."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    _held.append(probe)
    return int(probe.getsockname()[1])


def free_port() -> int:
    """A loopback port free now, for a server that cannot bind port 0 and say which port it got.
    Any process may take it before the server binds it: the caller tells that failure apart."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])
