"""A loopback TCP proxy to a server that can misbehave as a network or a failover does:

- ``hold()``: from then on hold every byte, both ways, without closing anything: a network
  partition as the endpoints see it (no FIN, no RST, no answer); ``release()`` heals it;
- ``cut_open_connections()``: reset every connection open now when its client next sends
  something, the bytes never passed on: a connection that ended while it sat idle, found so
  only by the statement sent on it;
- ``cut_next_commit_answer()``: pass the next COMMIT on to the server, and reset the client's
  connection instead of passing on the server's answer: the transaction is committed, the
  client never learns it; ``cut_next_commit()``: reset the client's connection as it sends
  the next COMMIT, which never reaches the server;
- ``hold_next_commit()``: hold the next COMMIT a client sends, and everything of its
  connection after it, until ``release_commit()`` passes it on (``commit_released`` set once
  it was): a COMMIT the network delays past the client's limit, which the server carries out
  later all the same; ``release_commit_when_another_sends()``: pass it on the moment another
  connection sends something, before those bytes: a COMMIT that lands just as the client asks
  the server about it;
- ``hold_next_connection()``: accept the next connection a client opens and never pass
  anything of it on, while every other connection is served: an attempt that hangs (a lost
  SYN, a stuck accept);
- ``cut_new_connections_at_their_first_query(n)``: reset each of the next ``n`` connections
  opened when its client sends its first simple query, the bytes never passed on: a
  connection that ended right after the server let it in;
- ``hold_answer_to(marker)``: pass on the next request whose bytes hold ``marker``, and hold
  every answer of its connection from then on (``answer_held`` set once the request passed): a
  server that took the request and is slow to answer it, whatever the protocol.

- ``answer_delay``: once set, every byte the server sends reaches the client that many seconds
  late, on every connection (a new one's login too): a database slow to answer, not gone.

A reset is a TCP RST on the client's side (as a middlebox or a failover gives), the server's
side closed."""

from __future__ import annotations

import heapq
import itertools
import select
import socket
import struct
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field

# A COMMIT as the asyncpg driver sends it: a simple query message of its own.
_COMMIT = b"Q" + struct.pack("!i", 4 + len(b"COMMIT;\x00")) + b"COMMIT;\x00"
# Keeps the order of answers due at the same moment.
_ORDER = itertools.count()
# SO_LINGER on, zero seconds: close() sends an RST.
_RESET = struct.pack("ii", 1, 0)


@dataclass
class _Link:
    """One client's connection through the proxy and what is to befall it."""

    client: socket.socket
    upstream: socket.socket
    cut_when_client_sends: bool = False
    cut_when_server_answers: bool = False
    cut_at_first_query: bool = False
    held: bytes | None = None  # a COMMIT held, and what came with it
    answers_held: bool = False
    # Answers delayed: when each may pass on, a count that keeps their order, the bytes.
    late: list[tuple[float, int, bytes]] = field(default_factory=list)


@dataclass
class HoldingProxy:
    port: int
    _held: threading.Event = field(default_factory=threading.Event, repr=False)
    _links: list[_Link] = field(default_factory=list, repr=False)
    _commit_cuts: int = field(default=0, repr=False)
    _commit_drops: int = field(default=0, repr=False)
    _connections_to_hold: int = field(default=0, repr=False)
    _fresh_cuts: int = field(default=0, repr=False)
    _commit_holds: int = field(default=0, repr=False)
    _commit_release: threading.Event = field(default_factory=threading.Event, repr=False)
    _release_on_send: bool = field(default=False, repr=False)
    commit_released: threading.Event = field(default_factory=threading.Event, repr=False)
    _answer_markers: list[bytes] = field(default_factory=list, repr=False)
    answer_held: threading.Event = field(default_factory=threading.Event, repr=False)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)
    cut: int = 0  # connections reset so far
    answer_delay: float = 0.0  # seconds each answer of the server is held, from now on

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

    def cut_next_commit(self) -> None:
        """Have the next COMMIT be lost on its way: the client's connection is reset as it
        sends it, the server never sees it (and rolls the transaction back)."""
        with self._lock:
            self._commit_drops += 1

    def hold_next_commit(self) -> None:
        """Hold the next COMMIT a client sends, and its connection with it, until
        ``release_commit``."""
        with self._lock:
            self._commit_holds += 1

    def release_commit(self) -> None:
        """Pass the held COMMIT on to the server, whatever its client did meanwhile."""
        self._commit_release.set()

    def release_commit_when_another_sends(self) -> None:
        """Pass the held COMMIT on once another connection sends something, before it."""
        with self._lock:
            self._release_on_send = True

    def _releases_commit_before(self, link: _Link) -> None:
        with self._lock:
            if not self._release_on_send or link.held is not None:
                return
            if not any(other.held is not None for other in self._links):
                return
            self._release_on_send = False
        self._commit_release.set()
        self.commit_released.wait(10)

    def _holds_commit(self, link: _Link, data: bytes) -> bool:
        with self._lock:
            if not self._commit_holds or _COMMIT not in data:
                return False
            self._commit_holds -= 1
            link.held = data
            # Each COMMIT held waits for a release of its own.
            self._commit_release.clear()
            self.commit_released.clear()
            return True

    def hold_answer_to(self, marker: bytes) -> None:
        """Pass on the next request that holds ``marker``; hold its connection's answers."""
        with self._lock:
            self._answer_markers.append(marker)

    def _holds_answers_after(self, link: _Link, data: bytes) -> None:
        with self._lock:
            marker = next((m for m in self._answer_markers if m in data), None)
            if marker is None:
                return
            self._answer_markers.remove(marker)
            link.answers_held = True

    def hold_next_connection(self) -> None:
        """Have the next connection a client opens hang: accepted, never passed on."""
        with self._lock:
            self._connections_to_hold += 1

    def _holds_new_connection(self) -> bool:
        with self._lock:
            if not self._connections_to_hold:
                return False
            self._connections_to_hold -= 1
            return True

    def cut_new_connections_at_their_first_query(self, connections: int) -> None:
        """Reset each of the next ``connections`` connections opened at its first simple query."""
        with self._lock:
            self._fresh_cuts += connections

    def _opened(self, link: _Link) -> None:
        with self._lock:
            self._links.append(link)
            if self._fresh_cuts:
                self._fresh_cuts -= 1
                link.cut_at_first_query = True

    def in_front_of(self, url: str, port: int) -> str:
        """``url``, a database URL to the server's ``port``, sent through this proxy."""
        return url.replace(f":{port}/", f":{self.port}/")

    def _client_sends(self, link: _Link, data: bytes) -> bool:
        """Whether ``data`` from the client is passed on; marks a COMMIT whose answer is cut."""
        with self._lock:
            if link.cut_when_client_sends:
                return False
            if self._commit_drops and _COMMIT in data:
                self._commit_drops -= 1
                return False
            if link.cut_at_first_query and data.startswith(b"Q"):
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
        if link.held is not None:
            if not proxy._commit_release.wait(0.05):
                continue
            held, link.held = link.held, None
            try:
                link.upstream.sendall(held)
            except OSError:
                return  # the server's side was ended meanwhile
            finally:
                proxy.commit_released.set()
        if not _pass_on_late_answers(link):
            return
        # An answer held stays in the kernel's buffers, unread.
        readable = [link.client] if link.answers_held else list(pair)
        ready, _, _ = select.select(readable, [], [], 0.01 if link.late else 0.05)
        for source in ready:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            if source is link.client:
                if proxy._holds_commit(link, data):
                    break
                proxy._releases_commit_before(link)
                passed = proxy._client_sends(link, data)
            else:
                passed = not link.cut_when_server_answers
            if not passed:
                proxy._reset(link)
                return
            if source is link.client:
                proxy._holds_answers_after(link, data)
            elif proxy.answer_delay or link.late:
                due = time.monotonic() + proxy.answer_delay
                heapq.heappush(link.late, (due, next(_ORDER), data))
                continue
            try:
                pair[source].sendall(data)
            except OSError:
                return  # the other side is gone: closed with this one
            if link.answers_held and source is link.client:
                proxy.answer_held.set()


def _pass_on_late_answers(link: _Link) -> bool:
    """Pass on the delayed answers now due; False once the client is gone."""
    now = time.monotonic()
    while link.late and link.late[0][0] <= now:
        try:
            link.client.sendall(heapq.heappop(link.late)[2])
        except OSError:
            return False
    return True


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
            sockets.append(client)
            if proxy._holds_new_connection():
                continue  # nothing read, nothing passed on, until the proxy ends
            upstream = socket.create_connection((host, port))
            sockets.append(upstream)
            link = _Link(client, upstream)
            proxy._opened(link)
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
