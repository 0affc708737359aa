"""A loopback address that accepts connections and never answers: a database host that hangs,
or (dribbling) a web service whose answer never ends."""

from __future__ import annotations

import socket
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field


@dataclass
class SilentServer:
    port: int
    accepted: int = 0
    _held: list[socket.socket] = field(default_factory=list, repr=False)


@contextmanager
def silent_server(dribble: bool = False) -> Iterator[SilentServer]:
    """A listening socket on 127.0.0.1 whose connections are held open, unanswered, until
    the block ends; ``accepted`` counts them. With ``dribble`` each held connection is sent a
    byte of one endless line now and then: an HTTP client's read time-out, which counts from
    the last byte, never ends its wait."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    server = SilentServer(listener.getsockname()[1])
    stop = threading.Event()

    def accept() -> None:
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except TimeoutError:
                if dribble:
                    _send_a_byte(server._held)
                continue
            except OSError:
                return
            server._held.append(connection)
            server.accepted += 1

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        stop.set()
        thread.join()
        for connection in server._held:
            connection.close()
        listener.close()


def _send_a_byte(connections: list[socket.socket]) -> None:
    for connection in connections:
        try:
            connection.send(b"H")
        except OSError:  # the client is gone
            pass
