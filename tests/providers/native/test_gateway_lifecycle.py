"""A native provider behind a wrapper that forwards its members: the gateway closes it (its
engine's connections let go, its queued audit events written) and wires its audit handler."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput
from kavex.providers.native import NativeProvider
from tests.support.native_store import sql


class _Forwarding:
    """What an application may put around a provider (a tracer, a retry layer): every member
    read from the provider it wraps."""

    def __init__(self, inner: Any) -> None:
        self._inner = inner

    def __getattr__(self, name: str) -> Any:
        return getattr(self._inner, name)


@pytest.mark.parametrize("organizations", ["wrapped", "bare"])
@pytest.mark.parametrize("wired_by", ["application", "gateway"])
async def test_a_wrapped_native_provider_is_closed_and_its_audit_trail_written(
    native_provider_of: Callable[..., Any], wired_by: str, organizations: str
) -> None:
    native = native_provider_of(NativeProvider)
    reader = native_provider_of(NativeProvider, settings={"enable_audit_log": False})
    wrapped = _Forwarding(native)
    audit = (
        AuditConfig(handlers=[native.create_audit_handler()]) if wired_by == "application" else None
    )
    # The organisation slot holds the wrapper too, or the provider it wraps: one trail either way.
    gateway = IAMGateway(
        user_store=wrapped,
        organization_provider=wrapped if organizations == "wrapped" else native,
        audit_config=audit,
    )
    await gateway.initialize()
    org = (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    user = (await gateway.create_user(UserCreateInput(email=email), org)).unwrap()
    assert native.engine.pool.checkedin() > 0

    await gateway.close()

    assert native.engine.pool.checkedin() == 0
    rows = await sql(
        reader,
        "SELECT event_type FROM audit_events WHERE user_id = :user",
        user=user.id,
    )
    assert [row[0] for row in rows] == ["user_created"]
