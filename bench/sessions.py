"""Benchmark of native session validation through the gateway, against doing it by hand.

Measures validations per second of ``IAMGateway.validate_session`` on a native provider, and,
in the same run, of a bare PyJWT decode followed by the same two queries (the session row,
then the user with its role names) sent by hand on one asyncpg connection; prints both and
their ratio, the best of rounds that take turns. Works on a throw-away database on the server
the test suite would use (``KAVEX_TEST_DATABASE_URL``, the local server as user postgres, or a
private cluster started for the run), and drops it at the end. Bounded: a fixed number of
validations per round, cut short after ``TIME_BUDGET_S``.

    .venv/bin/python -m bench.sessions
"""

from __future__ import annotations

import asyncio
import os
import secrets
import time
import uuid
from collections.abc import Awaitable, Callable

import asyncpg
import jwt
from sqlalchemy.engine import URL, make_url

from bench.throwaway import throwaway_database
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import UserCreateInput
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.crypto.aes_gcm_encryption import AesGcmEncryption
from kavex.providers.native.migrations import KAVEX_SCHEMA
from kavex.providers.native.mixins.auth import NativeAuthMixin
from kavex.providers.native.mixins.base import NativeBaseMixin
from kavex.providers.native.mixins.session import NativeSessionMixin
from kavex.providers.native.mixins.user_store import NativeUserStoreMixin
from tests.support.native_store import add_organization, grant

VALIDATIONS_PER_ROUND = 200
ROUNDS = 5
TIME_BUDGET_S = 60.0

SESSION_ROW = (
    f"SELECT id, user_id, expires_at, is_revoked FROM {KAVEX_SCHEMA}.sessions WHERE id = $1"
)
USER_WITH_ROLES = (
    f"SELECT u.*, (SELECT array_agg(r.name) FROM {KAVEX_SCHEMA}.roles r"
    f" JOIN {KAVEX_SCHEMA}.user_roles ur ON r.id = ur.role_id WHERE ur.user_id = u.id)"
    f" FROM {KAVEX_SCHEMA}.users u WHERE u.id = $1 AND u.organization_id = $2"
)


class Provider(NativeBaseMixin, NativeAuthMixin, NativeSessionMixin, NativeUserStoreMixin):
    """The native capabilities a session check goes through."""


def example_settings(database_url: str) -> tuple[dict[str, str], NativeConfig]:
    """The environment the documented examples read their settings from, on this database, and
    a configuration of the same store for seeding it."""
    secret_key = secrets.token_urlsafe(32)
    env = dict(
        os.environ,
        KAVEX_DATABASE_URL=database_url,
        KAVEX_SECRET_KEY=secret_key,
        KAVEX_CRYPTO_ENCRYPTION_ALGORITHM="aes-256-gcm",
        KAVEX_CRYPTO_ENCRYPTION_KEYS=f"1:{AesGcmEncryption.generate_key()}",
        DJANGO_SECRET_KEY=secrets.token_urlsafe(32),
    )
    config = NativeConfig(
        database_url=database_url, secret_key=secret_key, enable_third_party_provider=False
    )
    return env, config


async def permitted_session(
    config: NativeConfig, permission: str, organization_id: str | None = None
) -> tuple[str, str]:
    """A user holding ``permission`` through its role, in the organisation (a new one when
    none is named), and its session token: the organisation and the token."""
    provider = Provider(config)
    try:
        await provider.initialize()
        org_id = organization_id or await add_organization(provider)
        user = await provider.create_user(UserCreateInput(roles=["org_admin"]), org_id)
        await grant(provider, permission, role="org_admin")
        return org_id, (await provider.create_session(user, org_id)).access_token
    finally:
        await provider.close()


async def _round(step: Callable[[], Awaitable[object]]) -> float:
    start = time.perf_counter()
    for _ in range(VALIDATIONS_PER_ROUND):
        await step()
    return VALIDATIONS_PER_ROUND / (time.perf_counter() - start)


async def best_rates(
    steps: list[Callable[[], Awaitable[object]]], deadline: float
) -> tuple[list[float], int]:
    """Each step's best validations per second over rounds that take turns, as many as fit
    before ``deadline`` (at most ``ROUNDS``), and how many rounds that was."""
    best = [0.0] * len(steps)
    rounds = 0
    while rounds < ROUNDS and (not rounds or time.monotonic() < deadline):
        for place, step in enumerate(steps):
            best[place] = max(best[place], await _round(step))
        rounds += 1
    return best, rounds


def print_rates(rows: list[tuple[str, float]], rounds: int, baseline: str) -> None:
    """One line a road: its rate and its ratio to the first road's."""
    print(f"{'road':<56} {'per second':>11} {'x ' + baseline:>16}")
    for label, value in rows:
        print(f"{label:<56} {value:>11.0f} {value / rows[0][1]:>15.2f}x")
    print(f"(best of {rounds} rounds taking turns, {VALIDATIONS_PER_ROUND} validations each)")


async def run(target: URL, deadline: float) -> None:
    secret_key = secrets.token_urlsafe(32)
    provider = Provider(
        NativeConfig(
            database_url=target.render_as_string(False),
            secret_key=secret_key,
            enable_third_party_provider=False,
        )
    )
    raw = await asyncpg.connect(target.set(drivername="postgresql").render_as_string(False))
    try:
        await provider.initialize()
        org_id = str(uuid.uuid4())
        await raw.execute(
            f"INSERT INTO {KAVEX_SCHEMA}.organizations (id, name, slug) VALUES ($1, 'Bench', $1)",
            org_id,
        )
        user = await provider.create_user(UserCreateInput(roles=["org_admin"]), org_id)
        token = (await provider.create_session(user, org_id)).access_token
        gateway = IAMGateway(user_store=provider, session_provider=provider)

        async def through_gateway() -> None:
            result = await gateway.validate_session(token, org_id)
            assert result.is_ok

        async def by_hand() -> None:
            claims = jwt.decode(token, secret_key, algorithms=["HS256"])
            session = await raw.fetchrow(SESSION_ROW, claims["jti"])
            assert session is not None and not session["is_revoked"]
            assert await raw.fetchrow(USER_WITH_ROLES, claims["sub"], org_id) is not None

        await through_gateway()  # warm both roads
        await by_hand()
        (baseline, measured), rounds = await best_rates([by_hand, through_gateway], deadline)
        print_rates(
            [
                ("PyJWT decode + the two queries by hand (asyncpg)", baseline),
                ("IAMGateway.validate_session (native provider)", measured),
            ],
            rounds,
            "by hand",
        )
    finally:
        await raw.close()
        await provider.close()


def main() -> None:
    with throwaway_database() as url:
        asyncio.run(run(make_url(url), time.monotonic() + TIME_BUDGET_S))


if __name__ == "__main__":
    main()
