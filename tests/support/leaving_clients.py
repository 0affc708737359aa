"""Clients that send a request and leave: connections whose answers nobody reads, then reset."""

from __future__ import annotations

import socket
import struct
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager


def raw_request(method: str, path: str, body: bytes = b"", headers: str = "") -> bytes:
    """The bytes of one HTTP/1.1 request; ``headers`` ends each of its lines with CRLF."""
    return (
        f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n{headers}"
        f"Content-Length: {len(body)}\r\n\r\n".encode()
        + body
    )


@contextmanager
def requests_sent(address: tuple[str, int], requests: list[bytes]) -> Iterator[list[socket.socket]]:
    """One connection for each of ``requests``, the request sent on it; closed at the end."""
    with ExitStack() as stack:
        sockets = [stack.enter_context(socket.create_connection(address)) for _ in requests]
        for sock, request in zip(sockets, requests, strict=True):
            sock.sendall(request)
        yield sockets


def leave(sockets: list[socket.socket]) -> None:
    """Close each with a reset, as a client that gave up does."""
    for sock in sockets:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
