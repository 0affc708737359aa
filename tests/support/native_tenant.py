"""A gateway over a native store, and a fresh organisation of the store with a user in it who
holds "docs:write" and has logged in with a password."""

from __future__ import annotations

import uuid
from dataclasses import dataclass
from typing import Any

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from tests.support.native_store import grant

PASSWORD = "Correct1horse"
# The gateway's slots a native store fills.
SLOTS = (
    "auth_provider",
    "user_store",
    "session_provider",
    "organization_provider",
    "api_key_provider",
    "agent_provider",
)


def gateway_over(store: Any, **others: Any) -> IAMGateway:
    """A gateway with ``store`` in every slot of ``SLOTS`` but those ``others`` fills."""
    return IAMGateway(**{**dict.fromkeys(SLOTS, store), **others})


@dataclass(frozen=True)
class SignedIn:
    org: str
    email: str
    user_id: str
    session: str  # the login's access token


async def signed_in_user(gateway: IAMGateway, store: Any) -> SignedIn:
    org = (await store.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    user = (await gateway.create_user(UserCreateInput(email=email), org)).unwrap()
    await grant(store, "docs:write", user_id=user.id)
    assert (await gateway.set_user_password(user.id, PASSWORD, org)).is_ok
    login = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), org)
    assert login.is_ok, login.error
    return SignedIn(org, email, user.id, login.token.access_token)
