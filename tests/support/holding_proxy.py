"""A loopback TCP proxy to a server that can misbehave as a network or a failover does:

- ``hold()``: from then on hold every byte, both ways, without closing anything: a network
  partition as the endpoints see it (no FIN, no RST, no answer); ``release()`` heals it;
- ``cut_open_connections()``: reset every connection open now when its client next sends
  something, the bytes never passed on: a connection that ended while it sat idle, found so
  only by the statement sent on it;
- ``cut_next_commit_answer()``: pass the next COMMIT on to the server, and reset the client's
  connection instead of passing on the server's answer: the transaction is committed, the
  client never learns it.

A reset is a TCP RST on the client's side (as a middlebox or a failover gives), the server's
side closed."""

from __future__ import annotations

import select
import socket
import struct
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field

# A COMMIT as the asyncpg driver sends it: a simple query message of its own.
_COMMIT = b"Q" + struct.pack("!i", 4 + len(b"COMMIT;\x00")) + b"COMMIT;\x00"
# SO_LINGER on, zero seconds: close() sends an RST.
_RESET = struct.pack("ii", 1, 0)


@dataclass
class _Link:
    """One client's connection through the proxy and what is to befall it."""

    client: socket.socket
    upstream: socket.socket
    cut_when_client_sends: bool = False
    cut_when_server_answers: bool = False


@dataclass
class HoldingProxy:
    port: int
    _held: threading.Event = field(default_factory=threading.Event, repr=False)
    _links: list[_Link] = field(default_factory=list, repr=False)
    _commit_cuts: int = field(default=0, repr=False)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)
    cut: int = 0  # connections reset so far

    def hold(self) -> None:
        """From now on nothing passes either way; every connection stays open."""
        self._held.set()

    def release(self) -> None:
        """The partition heals: what was held passes on, and everything after it."""
        self._held.clear()

    def cut_open_connections(self) -> int:
        """Reset each connection open now at its client's next send; how many are open."""
        with self._lock:
            for link in self._links:
                link.cut_when_client_sends = True
            return len(self._links)

    def cut_next_commit_answer(self) -> None:
        """Have the answer to the next COMMIT that passes be lost: the client's connection is
        reset once the server has answered it."""
        with self._lock:
            self._commit_cuts += 1

    def in_front_of(self, url: str, port: int) -> str:
        """``url``, a database URL to the server's ``port``, sent through this proxy."""
        return url.replace(f":{port}/", f":{self.port}/")

    def _client_sends(self, link: _Link, data: bytes) -> bool:
        """Whether ``data`` from the client is passed on; marks a COMMIT whose answer is cut."""
        with self._lock:
            if link.cut_when_client_sends:
                return False
            if self._commit_cuts and _COMMIT in data:
                self._commit_cuts -= 1
                link.cut_when_server_answers = True
            return True

    def _forget(self, link: _Link) -> None:
        with self._lock:
            if link in self._links:
                self._links.remove(link)

    def _reset(self, link: _Link) -> None:
        self._forget(link)
        with self._lock:
            self.cut += 1
        link.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, _RESET)
        link.client.close()
        link.upstream.close()


def _pump(proxy: HoldingProxy, link: _Link, stop: threading.Event) -> None:
    try:
        _pass_on(proxy, link, stop)
    finally:
        # One side gone, the other is closed too, as a proxy does.
        proxy._forget(link)
        link.client.close()
        link.upstream.close()


def _pass_on(proxy: HoldingProxy, link: _Link, stop: threading.Event) -> None:
    pair = {link.client: link.upstream, link.upstream: link.client}
    while not stop.is_set():
        if proxy._held.is_set():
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
            if source is link.client:
                passed = proxy._client_sends(link, data)
            else:
                passed = not link.cut_when_server_answers
            if not passed:
                proxy._reset(link)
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
            link = _Link(client, upstream)
            with proxy._lock:
                proxy._links.append(link)
            pump = threading.Thread(target=_pump, args=(proxy, link, stop), daemon=True)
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
