"""The native store's world for the tables of calls that name records: two organisations on one
store, the calls naming the first, the second's records the probes."""

from __future__ import annotations

import secrets
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.core.types.user import User
from kavex.providers.native import NativeProvider
from kavex.providers.native.utils import create_access_token
from tests.providers.native.conftest import TEST_SECRET_KEY
from tests.support.native_store import grant, sql
from tests.support.organization_bound_calls import CONNECTOR, PASSWORD, PERMISSION, The, World

__all__ = ["NativeWorld", "native_world"]

MEMBERSHIPS = "user_organizations"


def _email() -> str:
    return f"{uuid.uuid4().hex[:10]}@example.com"


def _identity(external_id: str) -> ExternalIdentity:
    return ExternalIdentity(
        provider_type="memory", provider_id="memory-idp", external_id=external_id
    )


@dataclass
class NativeWorld(World):
    """Organisation A, which the calls name, with its platform administrator and a member;
    organisation B, whose user holds a custom role of B, a permission, a linked identity, a
    session, a key, an agent and an integration."""

    async def snapshot(self, memberships: bool = True) -> dict[str, list[tuple[Any, ...]]]:
        native = self.providers[0]
        left_out = ["audit_events", "schema_migrations"] + ([] if memberships else [MEMBERSHIPS])
        tables = await sql(
            native,
            "SELECT table_name FROM information_schema.tables WHERE table_schema = 'kavex'"
            " AND table_type = 'BASE TABLE' AND NOT table_name = ANY(:left_out)"
            " ORDER BY table_name",
            left_out=left_out,
        )
        return {
            name: sorted(map(tuple, await sql(native, f'SELECT * FROM kavex."{name}"')), key=repr)
            for (name,) in tables
        }


def _unknown_token() -> str:
    claims = {"sub": str(uuid.uuid4()), "jti": str(uuid.uuid4()), "type": "access"}
    return create_access_token({**claims, "org_id": str(uuid.uuid4())}, TEST_SECRET_KEY)


async def native_world(native_provider_of: Callable[..., Any]) -> NativeWorld:
    """The world of two organisations on a native store made by ``native_provider_of``."""
    native = native_provider_of(NativeProvider)
    gateway = IAMGateway.from_fullstack_provider(native)
    await gateway.initialize()
    here, there = [
        (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
        for _ in range(2)
    ]
    caller = await native.create_user(
        UserCreateInput(email=_email(), roles=["platform_admin"]), here
    )
    member = await native.create_user(UserCreateInput(email=_email()), here)
    role = f"b-role-{secrets.token_hex(4)}"
    await native.create_role(role, there, description="B's own")
    email, linked = _email(), _identity(str(uuid.uuid4()))
    user = await native.create_user_with_password(
        UserCreateInput(email=email, roles=[role, "org_member"], external_identity=linked),
        PASSWORD,
        there,
    )
    await grant(native, PERMISSION, user_id=user.id)
    login = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), there)
    assert login.is_ok, login.error
    token = login.token.access_token
    session_id = (await native.get_active_sessions(user.id, there))[0]["id"]
    key, _ = await native.create_api_key("b-key", organization_id=there, scopes=["read"])
    agent = (
        await native.register_agent(
            AgentRegistration(
                name=f"Bot {secrets.token_hex(4)}",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=there,
            )
        )
    ).unwrap()
    integration = await native.store_integration(user.id, CONNECTOR, "b-secret", there, "acct-b")
    record = await native.get_user_by_id(user.id, there)
    fixed = {The.ORG: here, The.CALLER: caller.id, The.HOME_USER: member.id}
    foreign = {
        The.USER: user.id,
        The.EMAIL: email,
        The.IDENTITY: linked,
        The.USER_RECORD: record,
        The.CREDENTIALS: PasswordCredentials(email=email, password=PASSWORD),
        The.ACCESS: token,
        The.REFRESH: token,
        The.SESSION: session_id,
        The.ROLE: role,
        The.KEY: key.id,
        The.AGENT: agent.id,
        The.INTEGRATION: integration.id,
        The.ACCOUNT: "acct-b",
    }
    new_id = lambda: str(uuid.uuid4())  # noqa: E731
    unknowns: dict[The, Callable[[], Any]] = {
        The.USER: new_id,
        The.EMAIL: _email,
        The.IDENTITY: lambda: _identity(new_id()),
        The.USER_RECORD: lambda: User(id=new_id(), organization_id=there),
        The.CREDENTIALS: lambda: PasswordCredentials(email=_email(), password=PASSWORD),
        The.ACCESS: _unknown_token,
        The.REFRESH: _unknown_token,
        The.SESSION: new_id,
        The.ROLE: lambda: f"b-role-{secrets.token_hex(4)}",
        The.KEY: new_id,
        The.AGENT: new_id,
        The.INTEGRATION: new_id,
        The.ACCOUNT: new_id,
    }
    return NativeWorld("the native store", gateway, (native,), fixed, foreign, unknowns)
