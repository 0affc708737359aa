"""Benchmark of the native audit writer, against one INSERT per event on the same database.

Writes the same number of events twice in one run: once one transaction per event (the
baseline), once through the database audit handler and the buffered writer with the default
batch settings, timed from the first ``handle`` until the buffer has written everything. Prints
events per second for both and their ratio. Uses the server the tests use
(``KAVEX_TEST_DATABASE_URL``, else 127.0.0.1:5432 as postgres, else a private throw-away
cluster) on a database of its own, dropped at the end.

    .venv/bin/python bench/audit.py
"""

from __future__ import annotations

import asyncio
import logging
import secrets
import sys
import time
import uuid
from pathlib import Path

from cryptography.fernet import Fernet
from sqlalchemy import delete, func, select

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from kavex.core.types.audit import AuditEvent, AuditEventType
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins.audit import NativeAuditMixin
from kavex.providers.native.mixins.base import NativeBaseMixin
from kavex.providers.native.models import AuditEventModel
from tests.conftest import _admin
from tests.support import postgres

EVENTS = 5_000


class _Provider(NativeBaseMixin, NativeAuditMixin):
    pass


def _events() -> list[AuditEvent]:
    return [
        AuditEvent(
            event_type=AuditEventType.LOGIN_SUCCESS,
            user_id="u-1",
            organization_id="default",
            ip_address="127.0.0.1",
            message=f"event {n}",
            details={"n": n, "method": "password"},
        )
        for n in range(EVENTS)
    ]


async def _take_stored(provider: _Provider) -> int:
    """How many rows are stored; the table is emptied for the next mode."""
    async with provider._session_factory() as session:
        count = await session.scalar(select(func.count()).select_from(AuditEventModel))
        await session.execute(delete(AuditEventModel))
        await session.commit()
    return int(count or 0)


async def _run(url: str) -> None:
    provider = _Provider(
        NativeConfig(
            database_url=url,
            secret_key=secrets.token_urlsafe(32),
            encryption_key=Fernet.generate_key().decode(),
        )
    )
    try:
        await provider.initialize()

        events = _events()
        start = time.perf_counter()
        for event in events:
            await provider._write_audit_event(event)
        single = time.perf_counter() - start
        assert await _take_stored(provider) == EVENTS

        handler = provider.create_audit_handler()
        assert handler is not None
        events = _events()
        start = time.perf_counter()
        for event in events:
            handler.handle(event)
        await provider._close_audit_buffer()
        buffered = time.perf_counter() - start
        assert await _take_stored(provider) == EVENTS
    finally:
        await provider.close()

    print(f"audit events written: {EVENTS} per mode")
    print(f"one INSERT per event:  {EVENTS / single:10.0f} events/s")
    print(f"buffered writer:       {EVENTS / buffered:10.0f} events/s")
    print(f"ratio buffered/single: {single / buffered:10.1f}x")


def main() -> None:
    # A burst fills the queue by design; its warnings are not what is measured.
    logging.getLogger("kavex").setLevel(logging.ERROR)
    server = postgres.acquire()
    name = f"kavex_bench_{uuid.uuid4().hex[:8]}"
    try:
        _admin(server, f'CREATE DATABASE "{name}"')
        try:
            asyncio.run(_run(server.async_url(name)))
        finally:
            _admin(server, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    finally:
        server.stop()


if __name__ == "__main__":
    main()
