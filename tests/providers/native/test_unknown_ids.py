"""An id that names nothing finds nothing, on every read of the native store that takes one and
on every change that first looks up what it changes: None, the empty text or a value of another
type is answered as an unknown id is, never with a row found without the condition, never with
a database error, on a real server.

The store holds one organisation with one user who has a role, a key, an agent, an
integration, a session and a partner: a read that drops its condition for such an id finds
that user's row, and with a second user, two rows where it expects one.
"""

from __future__ import annotations

import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput
from kavex.core.types.result import Result
from kavex.core.types.sso import SSOPartnerCreate
from kavex.providers.native import NativeProvider

PASSWORD = "Correct1horse"
NEW_PASSWORD = "Battery2staple"
CONNECTOR = "crm"
# What no id of the store is: absent, empty, or not text at all.
NOT_IDS = [None, "", 7, b"user"]


@dataclass
class World:
    native: Any
    org: str
    user: str
    email: str
    username: str
    key: str
    agent: str
    integration: str
    consumer_key: str


@pytest.fixture
async def world(native_provider_of: Callable[..., Any]) -> World:
    native = native_provider_of(NativeProvider)
    await native.initialize()
    org = (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    user = await native.create_user_with_password(
        UserCreateInput(email=f"{uuid.uuid4().hex[:8]}@example.com", roles=["org_admin"]),
        PASSWORD,
        org,
    )
    key, _ = await native.create_api_key("k", organization_id=org)
    await native.create_api_key(
        "mine", ApiKeyTier.PERSONAL, organization_id=org, user_id=user.id, parent_key_id=key.id
    )
    agent = (
        await native.register_agent(
            AgentRegistration(
                name="helper",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=org,
            )
        )
    ).unwrap()
    integration = await native.store_integration(user.id, CONNECTOR, "secret", org, "acct-1")
    partner = (
        await native.register_partner(SSOPartnerCreate(partner_name=uuid.uuid4().hex, org_id=org))
    ).unwrap()
    await native.create_session(user, org)
    assert user.username is not None and user.email is not None
    return World(
        native,
        org,
        user.id,
        user.email,
        user.username,
        key.id,
        agent.id,
        integration.id,
        partner.partner.consumer_key,
    )


Read = Callable[[World, Any], Awaitable[Any]]


def read(name: str, *args: Any, optional: bool = False, **kwargs: Any) -> Any:
    """A read of ``name`` with the world's values for the fields named in ``args`` and
    ``kwargs`` ("user", "org"...), and the id under test where ``ID`` stands. An ``optional``
    id takes None as "not given": only its other forms are judged."""

    async def call(world: World, value: Any) -> Any:
        def fill(arg: Any) -> Any:
            if arg is ID:
                return value
            return getattr(world, arg) if isinstance(arg, str) and hasattr(world, arg) else arg

        method = getattr(world.native, name)
        return await method(*map(fill, args), **{k: fill(v) for k, v in kwargs.items()})

    label = "-".join(["ID" if arg is ID else str(arg) for arg in args] + [*kwargs])
    return pytest.param(call, optional, id=f"{name}({label})")


ID = object()

READS = [
    # Users, their roles and permissions
    read("get_user_by_id", ID, "org"),
    read("get_user_by_id", "user", ID),
    read("get_user_by_email", "email", ID),
    read("get_user_by_email", ID, "org"),
    read("get_user_by_username", "username", ID),
    read("get_user_by_username", ID, "org"),
    read("list_users", ID),
    read("search_users", "example", ID),
    read("get_user_roles", ID, "org"),
    read("get_user_roles", "user", ID),
    read("get_user_permissions", ID, "org"),
    read("get_user_permissions", "user", ID),
    read("check_permission", ID, "users:read", "org"),
    read("check_permission", "user", "users:read", ID),
    read("verify_user_password", ID, PASSWORD, "org"),
    read("verify_user_password", "user", PASSWORD, ID),
    read("get_role", ID, "org"),
    read("unlink_external_identity", "user", ID, "postgresql", "org"),
    read("unlink_external_identity", "user", "postgresql", ID, "org"),
    read("assign_role", "user", "org_member", "org", ID),
    read("remove_role", "user", "org_member", "org", ID),
    read("assign_role", ID, "org_member", "org", "user"),
    # Organisations and sessions
    read("get_organization", ID),
    read("get_organization_members", ID),
    read("get_user_organizations", ID),
    read("get_active_sessions", ID, "org"),
    read("get_active_sessions", "user", ID),
    # API keys
    read("get_api_key", ID, "org"),
    read("get_api_key", "key", ID, optional=True),
    read("retrieve_api_key_secret", ID, "org"),
    read("list_api_keys", ID, optional=True),
    read("list_api_keys", "org", ID, optional=True),
    read("get_api_keys_by_tier", ApiKeyTier.ORGANIZATION, ID, optional=True),
    read("get_child_keys", ID),
    read("validate_scope_inheritance", ID, ["read"], "org"),
    # Agents
    read("get_agent", ID, "org"),
    read("get_agent", "agent", ID, optional=True),
    read("list_agents", ID, optional=True),
    read("list_agents", "org", ID, optional=True),
    # Integrations
    read("get_integrations", ID, "org"),
    read("get_integrations", "user", ID),
    read("get_integration", ID, CONNECTOR, "org"),
    read("get_integration", "user", CONNECTOR, ID),
    read("get_selected_integration", ID, CONNECTOR, "org"),
    read("has_integration", ID, CONNECTOR, "org"),
    read("has_integration", "user", CONNECTOR, ID),
    read("get_integration_by_user_identifier", ID, CONNECTOR, "acct-1", "org"),
    read("get_integrations_by_connector", CONNECTOR, ID, optional=True),
    read("get_decrypted_auth_string", ID, "org"),
    read("get_decrypted_auth_string", "integration", ID),
    # Partners
    read("get_partner_by_consumer_key", ID),
    read("list_partners", ID, optional=True),
    # Changes, each of which looks up first what it changes
    read("update_organization", ID, {"name": "renamed"}),
    read("add_user_to_organization", ID, "org"),
    read("remove_user_from_organization", ID, "org"),
    read("remove_user_from_organization", "user", ID),
    read("set_user_organization_role", ID, "org", "org_member"),
    read("set_user_organization_role", "user", ID, "org_member"),
    read("change_password", ID, NEW_PASSWORD, PASSWORD),
    read("admin_reset_password", ID, NEW_PASSWORD),
]


def answer_of(outcome: Any) -> Any:
    """What a caller tells apart in an answer: its value, its ``Result`` error code, or the
    kind of exception."""
    if isinstance(outcome, BaseException):
        return ("raises", type(outcome).__name__)
    if isinstance(outcome, Result):
        return ("result", outcome.is_ok, None if outcome.is_ok else outcome.error.code)
    return ("value", outcome)


async def answer(call: Read, world: World, value: Any) -> Any:
    try:
        return answer_of(await call(world, value))
    except Exception as exc:
        return answer_of(exc)


@pytest.mark.parametrize(("call", "optional"), READS)
async def test_an_id_that_names_nothing_is_answered_as_an_unknown_id(
    world: World, call: Read, optional: bool
) -> None:
    unknown = await answer(call, world, str(uuid.uuid4()))
    values = NOT_IDS[1:] if optional else NOT_IDS
    assert {repr(value): await answer(call, world, value) for value in values} == dict.fromkeys(
        map(repr, values), unknown
    )
