"""A loopback TCP proxy to a server that can start holding every byte, both ways, without
closing anything: a network partition as the endpoints see it (no FIN, no RST, no answer)."""

from __future__ import annotations

import select
import socket
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field


@dataclass
class HoldingProxy:
    port: int
    _held: threading.Event = field(default_factory=threading.Event, repr=False)

    def hold(self) -> None:
        """From now on nothing passes either way; every connection stays open."""
        self._held.set()

    def release(self) -> None:
        """The partition heals: what was held passes on, and everything after it."""
        self._held.clear()

    def in_front_of(self, url: str, port: int) -> str:
        """``url``, a database URL to the server's ``port``, sent through this proxy."""
        return url.replace(f":{port}/", f":{self.port}/")


def _pump(
    one: socket.socket, other: socket.socket, held: threading.Event, stop: threading.Event
) -> None:
    pair = {one: other, other: one}
    while not stop.is_set():
        if held.is_set():
            stop.wait(0.05)  # read nothing: the bytes wait in the kernel's buffers
            continue
        ready, _, _ = select.select(list(pair), [], [], 0.05)
        for source in ready:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            pair[source].sendall(data)


@contextmanager
def holding_proxy(host: str, port: int) -> Iterator[HoldingProxy]:
    """A proxy on 127.0.0.1 to ``host:port`` for the length of the block."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.1)
    proxy = HoldingProxy(listener.getsockname()[1])
    stop = threading.Event()
    sockets: list[socket.socket] = []
    threads: list[threading.Thread] = []

    def accept() -> None:
        while not stop.is_set():
            try:
                client, _ = listener.accept()
            except TimeoutError:
                continue
            upstream = socket.create_connection((host, port))
            sockets.extend([client, upstream])
            pump = threading.Thread(
                target=_pump, args=(client, upstream, proxy._held, stop), daemon=True
            )
            threads.append(pump)
            pump.start()

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    try:
        yield proxy
    finally:
        stop.set()
        acceptor.join()
        for thread in threads:
            thread.join()
        for sock in sockets:
            sock.close()
        listener.close()
