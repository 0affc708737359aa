"""SQL statements a served app sends, counted inside its own process.

``install()`` (in the serving process, before the app's first statement) counts what
SQLAlchemy executes, the BEGIN, COMMIT and ROLLBACK its asyncpg connections send around it,
the native store's hot reads sent straight through asyncpg, and, with
``install_for_django()``, what Django's own database connections execute. A benchmark reads the
count through a route of its own (``COUNT_PATH``) before and after a known number of
requests; an increment costs nothing a load would notice.
"""

from __future__ import annotations

import http.client
import json
import threading
from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit

COUNT_PATH = "/_bench/statements"

_lock = threading.Lock()  # Django's threads count too
_seen = 0


def _one_more() -> None:
    global _seen
    with _lock:
        _seen += 1


def statements() -> int:
    """How many statements this process has sent so far."""
    return _seen


def install() -> None:
    import asyncpg
    from asyncpg.transaction import Transaction
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    def record(*_: Any) -> None:
        _one_more()

    event.listen(Engine, "before_cursor_execute", record)
    _count_calls(asyncpg.Connection, "fetch")
    for name in ("start", "commit", "rollback"):
        _count_calls(Transaction, name)


def _count_calls(owner: type, name: str) -> None:
    """Count each call of the coroutine method ``owner.name``."""
    method = getattr(owner, name)

    async def counted(self: Any, *args: Any, **kwargs: Any) -> Any:
        _one_more()
        return await method(self, *args, **kwargs)

    setattr(owner, name, counted)


def install_for_django() -> None:
    """Also count the statements of Django's own connections (each connection as it opens)."""
    from django.db.backends.signals import connection_created

    def counting(execute: Callable[..., Any], *args: Any) -> Any:
        _one_more()
        return execute(*args)

    def watch(sender: Any, connection: Any, **_: Any) -> None:
        if counting not in connection.execute_wrappers:
            connection.execute_wrappers.append(counting)

    connection_created.connect(watch, weak=False)
    install()


def per_request(base_url: str, path: str, headers: dict[str, str], requests: int = 200) -> float:
    """Statements per request of ``requests`` requests sent one after another on one
    keep-alive connection (the app warm), read from the app's count before and after."""
    address = urlsplit(base_url)
    connection = http.client.HTTPConnection(address.hostname or "", address.port, timeout=30)

    def get(target: str, with_headers: dict[str, str]) -> bytes:
        connection.request("GET", target, headers=with_headers)
        response = connection.getresponse()
        body = response.read()
        if response.status >= 300:
            raise SystemExit(f"{target} answered {response.status}: {body[:200]!r}")
        return body

    try:
        for _ in range(20):  # warm: pools filled, statements prepared
            get(path, headers)
        before = json.loads(get(COUNT_PATH, {}))["statements"]
        for _ in range(requests):
            get(path, headers)
        after = json.loads(get(COUNT_PATH, {}))["statements"]
    finally:
        connection.close()
    return (after - before) / requests
