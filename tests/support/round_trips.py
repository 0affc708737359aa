"""A loopback TCP proxy that counts round trips: how often a client sent something after it had
an answer (or first), on each connection through it.

A message the driver sends in one go (a statement and its Sync, say) is one round trip however
the network cuts it up; a statement whose description the driver awaits before it sends the
statement's values is two.
"""

from __future__ import annotations

import select
import socket
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field

_CHUNK = 65536


@dataclass
class CountingProxy:
    port: int
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)
    _trips: int = 0

    @property
    def round_trips(self) -> int:
        with self._lock:
            return self._trips

    def _counted(self) -> None:
        with self._lock:
            self._trips += 1


def _pump(proxy: CountingProxy, client: socket.socket, upstream: socket.socket) -> None:
    answered = True  # the first send of a connection starts a round trip
    try:
        while True:
            readable, _, _ = select.select([client, upstream], [], [])
            for sock in readable:
                data = sock.recv(_CHUNK)
                if not data:
                    return
                if sock is client:
                    if answered:
                        proxy._counted()
                        answered = False
                    upstream.sendall(data)
                else:
                    answered = True
                    client.sendall(data)
    except OSError:
        return
    finally:
        client.close()
        upstream.close()


@contextmanager
def counting_proxy(host: str, port: int) -> Iterator[CountingProxy]:
    """A proxy on a loopback port to ``host:port``, for the block."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    proxy = CountingProxy(listener.getsockname()[1])
    stopping = threading.Event()

    def accept() -> None:
        while not stopping.is_set():
            try:
                client, _ = listener.accept()
            except OSError:
                return
            upstream = socket.create_connection((host, port))
            threading.Thread(target=_pump, args=(proxy, client, upstream), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    try:
        yield proxy
    finally:
        stopping.set()
        # Wakes the accept under way; a close alone would leave it waiting.
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
