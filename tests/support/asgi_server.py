"""Serve an ASGI app on a loopback port, in a thread, for the length of a block."""

from __future__ import annotations

import socket
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Literal

import uvicorn


async def read_body(receive: Any) -> bytes:
    """The whole body of an ASGI request, however many messages it came in."""
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            return body


def unused_port_socket() -> socket.socket:
    """A loopback socket bound to a free port but not listening: connections to it are refused.
    Without SO_REUSEADDR: with it, another process's server that sets it too (PostgreSQL,
    PgBouncer, OpenBao on a port found free earlier) could bind the same port and listen."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock


@contextmanager
def serve(
    app: Any, *, lifespan: Literal["on", "off"] = "off", sock: socket.socket | None = None
) -> Iterator[str]:
    """Serve ``app`` with uvicorn on 127.0.0.1 (on ``sock`` when given, else a free port);
    yield its base URL ("http://127.0.0.1:port")."""
    sock = sock or unused_port_socket()
    # No access log: request lines would carry whatever a test puts in a URL.
    config = uvicorn.Config(
        app,
        log_config=None,
        log_level="warning",
        access_log=False,
        lifespan=lifespan,
        timeout_graceful_shutdown=1,
    )
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not server.started:
        if time.monotonic() > deadline or not thread.is_alive():
            raise RuntimeError("the test server did not start")
        time.sleep(0.01)
    try:
        yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    finally:
        server.should_exit = True
        thread.join(timeout=10)
        sock.close()
