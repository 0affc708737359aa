"""The private hooks of SQLAlchemy and asyncpg the native store's pool and connections are
built on (``kept_connections``, ``reachability``, ``connection_setup``,
``transaction_pooling``) are still there, in the form they are used
in. pyproject.toml pins the versions they were written against; when a release within those
ranges moves one, these tests say which, rather than the store misbehaving under load."""

from __future__ import annotations

import inspect
import socket
from collections.abc import Callable
from typing import Any

import asyncpg
import pytest
import sqlalchemy
from asyncpg.transaction import Transaction
from sqlalchemy import text
from sqlalchemy.dialects.postgresql.asyncpg import AsyncAdapt_asyncpg_dbapi
from sqlalchemy.pool import Pool, QueuePool
from sqlalchemy.pool.base import _ConnectionFairy, _ConnectionRecord

from kavex.providers.native import NativeProvider
from kavex.providers.native.kept_connections import SharingPool


def _moved(what: str, used_by: str, owner: str = "SQLAlchemy") -> str:
    version = sqlalchemy.__version__ if owner == "SQLAlchemy" else asyncpg.__version__
    return (
        f"{owner} {version} no longer {what}, which {used_by} relies on: keep {owner} within "
        "the range pyproject.toml pins, or adapt that module to this release"
    )


def _parameters(function: Callable[..., Any]) -> list[str]:
    return list(inspect.signature(function).parameters)


_POOL = "kavex/providers/native/kept_connections.py (SharingPool)"
_BOUNDED = "kavex/providers/native/reachability.py (BoundedWaitPool)"
_ENDED = "kavex/providers/native/ended_connections.py (a fresh connection in an ended one's place)"


@pytest.mark.parametrize(
    ("holds", "what", "used_by"),
    [
        pytest.param(
            lambda: _parameters(QueuePool._do_get) == ["self"],
            "checks a connection out through QueuePool._do_get(self)",
            f"{_POOL} and {_BOUNDED}",
            id="check-out",
        ),
        pytest.param(
            lambda: _parameters(QueuePool._do_return_conn) == ["self", "record"],
            "checks a connection in through QueuePool._do_return_conn(self, record)",
            _POOL,
            id="check-in",
        ),
        pytest.param(
            lambda: "self._timeout" in inspect.getsource(QueuePool._do_get),
            "reads the wait of each check-out from QueuePool._timeout",
            _BOUNDED,
            id="wait",
        ),
        pytest.param(
            lambda: "terminate" in _parameters(Pool._close_connection),
            "closes every connection it throws away through "
            "Pool._close_connection(connection, terminate=...)",
            _BOUNDED,
            id="close",
        ),
        pytest.param(
            lambda: (
                "_connection_record" in _ConnectionFairy.__slots__
                and _parameters(_ConnectionRecord.invalidate)[:2] == ["self", "e"]
                and _parameters(_ConnectionRecord.get_connection) == ["self"]
            ),
            "puts a new driver connection in a checked-out one's place through "
            "_ConnectionFairy._connection_record.invalidate(e) and .get_connection()",
            _ENDED,
            id="replace",
        ),
        pytest.param(
            lambda: (
                getattr(SharingPool(lambda: None, pool_size=1).logger, "name", None)
                == SharingPool._sqla_logger_namespace
            ),
            "names a pool's logger after its class's _sqla_logger_namespace",
            _BOUNDED,
            id="logger",
        ),
    ],
)
def test_the_pool_hooks_the_store_overrides_are_the_toolkits(
    holds: Callable[[], bool], what: str, used_by: str
) -> None:
    try:
        held = holds()
    except (AttributeError, TypeError, ValueError, OSError):
        held = False
    assert held, _moved(what, used_by)


async def test_the_driver_exposes_its_socket(
    native_provider_of: Callable[..., Any],
) -> None:
    store: NativeProvider = native_provider_of(NativeProvider, settings={"enable_audit_log": False})
    engine = store.engine
    assert isinstance(engine.sync_engine.pool, SharingPool)
    async with engine.connect() as connection:
        await connection.execute(text("SELECT 1"))
        raw = await connection.get_raw_connection()
        transport = getattr(raw.driver_connection, "_transport", None)
        assert transport is not None and hasattr(transport, "get_extra_info"), _moved(
            "gives a connection's transport as Connection._transport",
            "kavex/providers/native/reachability.py (TCP keepalives)",
            owner="asyncpg",
        )
        sock = transport.get_extra_info("socket")
        if sock.family != socket.AF_UNIX:
            assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE)


_OPENING = "kavex/providers/native/connection_setup.py (the store's settings on each connection)"
_POOLED = "kavex/providers/native/transaction_pooling.py (behind a pooler in transaction mode)"


@pytest.mark.parametrize(
    ("holds", "what", "used_by", "owner"),
    [
        pytest.param(
            lambda: "async_creator_fn" in inspect.getsource(AsyncAdapt_asyncpg_dbapi.connect),
            "opens a connection with the coroutine function its connect arguments name as "
            "async_creator_fn",
            _OPENING,
            "SQLAlchemy",
            id="opener",
        ),
        pytest.param(
            lambda: "mark_unprepared" in inspect.getsource(asyncpg.Connection._get_statement),
            "parses an unnamed statement again in the message that runs it when its "
            "statement cache is off",
            _POOLED,
            "asyncpg",
            id="unnamed",
        ),
        pytest.param(
            lambda: "self._connection.execute(query)" in inspect.getsource(Transaction.start),
            "begins a transaction with Connection.execute(query), no arguments",
            _POOLED,
            "asyncpg",
            id="begin",
        ),
    ],
)
def test_the_connection_hooks_the_store_relies_on_are_the_drivers(
    holds: Callable[[], bool], what: str, used_by: str, owner: str
) -> None:
    try:
        held = holds()
    except (AttributeError, TypeError, OSError):
        held = False
    assert held, _moved(what, used_by, owner=owner)
