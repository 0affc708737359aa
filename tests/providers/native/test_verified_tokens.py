"""A token the gateway has verified once is judged afresh at every check: it expires on time,
and a gateway with another secret refuses it, whether it is a session's access token or a
delegation token; and what is not a token's text is refused, never raised."""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable
from typing import Any

import jwt
import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeConfig, NativeProvider
from tests.support.native_outage import Seeded, seed

OTHER_SECRET = "another-secret-of-the-same-length-0123456789abcdef"


async def _check(gateway: IAMGateway, kind: str, seeded: Seeded, token: Any) -> Any:
    """The gateway's check of ``token`` as a ``kind`` token of the seeded organisation."""
    if kind == "session":
        return await gateway.validate_session(token, seeded.organization_id)
    return await gateway.validate_delegation_token(token)


def _seeded_token(kind: str, seeded: Seeded) -> str:
    return seeded.session_token if kind == "session" else seeded.delegation_token


@pytest.fixture
async def gateways(
    native_config: Callable[..., NativeConfig], native_provider_of: Callable[..., Any]
) -> tuple[IAMGateway, IAMGateway, Seeded]:
    """A gateway, a gateway over the same database with another secret, and a user's
    session and delegation token issued by the first."""
    seeded = await seed(native_config())
    gateways = []
    for settings in ({}, {"secret_key": OTHER_SECRET}):
        provider = native_provider_of(NativeProvider, settings=settings)
        await provider.initialize()
        gateways.append(IAMGateway.from_fullstack_provider(provider))
    return gateways[0], gateways[1], seeded


@pytest.mark.parametrize("kind", ["session", "delegation"])
async def test_a_token_verified_once_is_refused_under_another_secret(
    gateways: tuple[IAMGateway, IAMGateway, Seeded], kind: str
) -> None:
    gateway, other, seeded = gateways
    token = _seeded_token(kind, seeded)
    assert (await _check(gateway, kind, seeded, token)).is_ok
    assert (await _check(other, kind, seeded, token)).is_err
    assert (await _check(gateway, kind, seeded, token)).is_ok


async def test_a_delegation_token_verified_once_expires_on_time(
    gateways: tuple[IAMGateway, IAMGateway, Seeded],
) -> None:
    gateway, _, seeded = gateways
    agent_id = (await gateway.validate_delegation_token(seeded.delegation_token)).unwrap().agent_id
    delegated = await gateway.delegate_to_agent(
        seeded.session_token,
        agent_id,
        TaskContext(id="t-short", purpose="read for a few seconds"),
        # Long enough for a loaded machine's first check.
        DelegationScope(scopes=["docs:read"], expires_in_seconds=3),
    )
    token = delegated.unwrap().token
    assert (await gateway.validate_delegation_token(token)).is_ok
    # Its "exp" no later than asked (rounded up to the second), and the check waits past it.
    claims = jwt.decode(token, options={"verify_signature": False})
    assert claims["exp"] <= claims["iat"] + 3 + 1
    await asyncio.sleep(max(0.0, claims["exp"] - time.time()) + 0.1)
    expired = await gateway.validate_delegation_token(token)
    assert expired.is_err and expired.error.code is ErrorCode.DELEGATION_TOKEN_EXPIRED


@pytest.mark.parametrize("token", [None, ["a.b.c"], {"a": "b"}, 7], ids=repr)
@pytest.mark.parametrize("kind", ["session", "delegation"])
async def test_a_token_that_is_no_text_is_refused_not_raised(
    gateways: tuple[IAMGateway, IAMGateway, Seeded], kind: str, token: Any
) -> None:
    """What is not text never reaches the kept signatures (it cannot be hashed there): it is
    refused as a bad token."""
    gateway, _, seeded = gateways
    assert (await _check(gateway, kind, seeded, token)).is_err
