"""Loopback ports held for the process: one nothing listens on, and (``free_port``, from the
cluster helper, which runs without this package) one a server binds."""

from __future__ import annotations

import socket

from tests.support.pg_cluster import free_port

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
