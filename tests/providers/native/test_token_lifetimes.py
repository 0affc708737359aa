"""A token asked for N seconds lives N seconds: its whole-second "exp" never falls before the
end of the lifetime asked for, whatever the fraction of the second it was issued in. A token
counts as expired from the second of its "exp" on, so a dropped fraction would end a token
asked for one second a few milliseconds after its issue."""

from __future__ import annotations

import time
from collections.abc import Awaitable, Callable
from typing import Any

import jwt
import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials
from kavex.providers.native import NativeConfig, NativeProvider
from tests.support.native_outage import PASSWORD, Seeded, seed


@pytest.fixture
async def seeded(
    native_config: Callable[..., NativeConfig], native_provider_of: Callable[..., Any]
) -> tuple[IAMGateway, Seeded]:
    """A gateway on the native store, and a user's credentials it issued."""
    seeded = await seed(native_config())
    provider = native_provider_of(NativeProvider)
    await provider.initialize()
    return IAMGateway.from_fullstack_provider(provider), seeded


async def _session(gateway: IAMGateway, seeded: Seeded) -> tuple[str, float]:
    login = await gateway.authenticate(
        PasswordCredentials(email=seeded.email, password=PASSWORD), seeded.organization_id
    )
    assert login.token is not None, login.error
    return login.token.access_token, login.token.expires_at.timestamp()


async def _principal(gateway: IAMGateway, seeded: Seeded) -> tuple[str, float]:
    asked_at = time.time()
    token = gateway.mint_principal_jwt(
        seeded.user_id, ttl_seconds=1, organization_id=seeded.organization_id
    )
    return token.unwrap(), asked_at + 1


async def _delegation(gateway: IAMGateway, seeded: Seeded) -> tuple[str, float]:
    held = (await gateway.validate_delegation_token(seeded.delegation_token)).unwrap()
    delegated = (
        await gateway.delegate_to_agent(
            seeded.session_token,
            held.agent_id,
            TaskContext(id="t-minute", purpose="read for a minute"),
            # Long enough for a loaded machine's check below; a dropped fraction of a second
            # shows whatever the lifetime.
            DelegationScope(scopes=["docs:read"], expires_in_seconds=60),
        )
    ).unwrap()
    assert (await gateway.validate_delegation_token(delegated.token)).is_ok
    return delegated.token, delegated.expires_at.timestamp()


@pytest.mark.parametrize("issue", [_session, _principal, _delegation], ids=lambda f: f.__name__)
async def test_a_token_lives_at_least_as_long_as_asked(
    seeded: tuple[IAMGateway, Seeded],
    issue: Callable[[IAMGateway, Seeded], Awaitable[tuple[str, float]]],
) -> None:
    token, lifetime_ends = await issue(*seeded)
    assert jwt.decode(token, options={"verify_signature": False})["exp"] >= lifetime_ends
