"""The gateway over the native store while its server is away or refuses connections as a
server starting up does: every operation that answers with an error code answers
``PROVIDER_UNAVAILABLE``, never a refused credential or an internal error, and the login's
audit event says the store was not reached."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Iterator
from typing import Any

import pytest

from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types.audit import AuditEvent, AuditEventType
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from kavex.core.types.result import ErrorCode
from kavex.core.types.user import User
from kavex.providers.native import NativeProvider
from tests.support.memory_providers import RecordingAuditHandler
from tests.support.native_outage import FAULTS, PASSWORD, Seeded, away, native_config, seed
from tests.support.postgres import Server

Operation = Callable[[IAMGateway, Seeded], Awaitable[Any]]

OPERATIONS: dict[str, Operation] = {
    "authenticate": lambda gateway, seeded: gateway.authenticate(
        PasswordCredentials(email=seeded.email, password=PASSWORD), seeded.organization_id
    ),
    "create_user": lambda gateway, seeded: gateway.create_user(
        UserCreateInput(email=f"new-{seeded.email}"), seeded.organization_id
    ),
    "create_user_with_password": lambda gateway, seeded: gateway.create_user_with_password(
        UserCreateInput(email=f"other-{seeded.email}"), PASSWORD, seeded.organization_id
    ),
    "update_user": lambda gateway, seeded: gateway.update_user(
        seeded.user_id, UserUpdateInput(display_name="Ada"), seeded.organization_id
    ),
    "set_user_password": lambda gateway, seeded: gateway.set_user_password(
        seeded.user_id, PASSWORD, seeded.organization_id
    ),
    "create_dpop_bound_session": lambda gateway, seeded: gateway.create_dpop_bound_session(
        User(id=seeded.user_id, organization_id=seeded.organization_id),
        seeded.organization_id,
        "a-client-key-thumbprint",
    ),
}


@pytest.fixture(params=FAULTS)
def store_away(request: pytest.FixtureRequest, haltable_pg_server: Server) -> Iterator[Seeded]:
    """A seeded store whose server is then halted, or refuses every connection."""
    seeded = asyncio.run(seed(native_config(haltable_pg_server)))
    with away(haltable_pg_server, request.param):
        yield seeded


def test_every_coded_answer_of_an_outage_is_provider_unavailable(
    store_away: Seeded, haltable_pg_server: Server
) -> None:
    audit = RecordingAuditHandler()

    async def answers() -> dict[str, ErrorCode | None]:
        native = NativeProvider(native_config(haltable_pg_server))
        gateway = IAMGateway(
            auth_provider=native,
            user_store=native,
            session_provider=native,
            audit_config=AuditConfig(handlers=[audit]),
        )
        try:
            found = {}
            for name, operation in OPERATIONS.items():
                result = await operation(gateway, store_away)
                found[name] = result.error.code if result.is_err else None
            return found
        finally:
            await gateway.close()

    assert asyncio.run(answers()) == dict.fromkeys(OPERATIONS, ErrorCode.PROVIDER_UNAVAILABLE)
    logins = [event for event in audit.events if event.event_type == AuditEventType.LOGIN_ERROR]
    assert [_said(event) for event in logins] == [
        ("provider_unavailable", "Login failed: provider_unavailable", "postgresql")
    ]


def _said(event: AuditEvent) -> tuple[str | None, str | None, Any]:
    return event.error_code, event.message, event.details.get("provider")
