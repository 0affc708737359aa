"""A native store on a server the test takes away: the credentials of one user, seeded while
it runs, and the ways the server goes (halted, or refusing connections as a server starting
up).

The tests of the web edges use it to tell an unreachable store, or an inactive organisation,
from a bad credential.
"""

from __future__ import annotations

import uuid
from contextlib import AbstractContextManager, nullcontext
from dataclasses import dataclass

from kavex.core.crypto_config import CryptoConfig
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.providers.native import NativeConfig, NativeProvider
from tests.providers.native.conftest import TEST_ENCRYPTION_KEY, TEST_SECRET_KEY
from tests.support.native_store import grant
from tests.support.postgres import Server

PASSWORD = "Correct1horse-outage"
GRANTED = ("docs:read", "reports:read")
# What every guard answers while the store is away, in the framework's own body form.
UNAVAILABLE = "Service temporarily unavailable"
# The body of that answer on every Django road: plain views and REST framework views alike.
DJANGO_UNAVAILABLE = {"error": "provider_unavailable", "message": UNAVAILABLE}
# A REST framework view's body also carries the code where its clients read it on every answer.
DRF_UNAVAILABLE = {**DJANGO_UNAVAILABLE, "error_code": "provider_unavailable"}


def django_unavailable(path: str) -> dict[str, str]:
    """The body of the outage answer of the view at ``path`` (the REST framework's views are
    the ones whose path holds "api/")."""
    return DRF_UNAVAILABLE if "api/" in path else DJANGO_UNAVAILABLE


# How the server goes away: stopped (connections refused), or up and refusing every
# connection as a server in recovery, starting or stopping does (SQLSTATE 57P03).
FAULTS = ["halted", "starting up"]


def away(server: Server, fault: str) -> AbstractContextManager[None]:
    """The store's server gone away as ``fault`` says, for a block; a halted one stays so."""
    if fault == "halted":
        server.halt()
        return nullcontext()
    return server.starting_up()


@dataclass(frozen=True)
class Seeded:
    """What a caller holds: good credentials of each kind, all of one organisation."""

    organization_id: str
    user_id: str
    session_token: str
    api_key: str
    delegation_token: str
    email: str


def native_config(server: Server) -> NativeConfig:
    # No pool: a connection is opened per operation, so nothing is held across event loops
    # and a halted server shows at once.
    return NativeConfig(
        database_url=server.async_url("postgres"),
        secret_key=TEST_SECRET_KEY,
        encryption_key=TEST_ENCRYPTION_KEY,
        crypto_config=CryptoConfig(bcrypt_rounds=4),
        use_null_pool=True,
        enable_audit_log=False,
    )


def native_gateway(config: NativeConfig) -> IAMGateway:
    """A gateway with one native provider in every slot the guards use."""
    native = NativeProvider(config)
    return IAMGateway(
        auth_provider=native,
        user_store=native,
        session_provider=native,
        organization_provider=native,
        api_key_provider=native,
        agent_provider=native,
    )


async def seed(config: NativeConfig) -> Seeded:
    """A user granted ``GRANTED``, signed in, with an API key and an agent delegated to."""
    gateway = native_gateway(config)
    native = gateway.user_store
    await gateway.initialize()
    try:
        org = await native.create_organization(  # type: ignore[union-attr]
            OrganizationCreateInput(name=f"Outage {uuid.uuid4().hex[:8]}")
        )
        email = f"{uuid.uuid4().hex[:8]}@example.com"
        user = (await gateway.create_user(UserCreateInput(email=email), org.id)).value
        for permission in GRANTED:
            await grant(native, permission, user_id=user.id)
        assert (await gateway.set_user_password(user.id, PASSWORD, org.id)).is_ok
        login = await gateway.authenticate(
            PasswordCredentials(email=email, password=PASSWORD), org.id
        )
        assert login.token is not None
        _, key = await native.create_api_key(  # type: ignore[union-attr]
            "outage", ApiKeyTier.ORGANIZATION, organization_id=org.id, scopes=list(GRANTED)
        )
        agent = (
            await gateway.register_agent(
                AgentRegistration(
                    name="Outage Bot",
                    agent_type=AgentType.WORKER,
                    owner_user_id=user.id,
                    operator_org_id=org.id,
                    allowed_scopes=["*"],
                )
            )
        ).value
        delegated = await gateway.delegate_to_agent(
            login.token.access_token,
            agent.id,
            TaskContext(id="t-outage", purpose="read the documents"),
            DelegationScope(scopes=list(GRANTED)),
        )
        return Seeded(org.id, user.id, login.token.access_token, key, delegated.value.token, email)
    finally:
        await gateway.close()
