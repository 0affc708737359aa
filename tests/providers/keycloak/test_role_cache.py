"""The provider's cache of realm role names, counted in requests to the stand-in."""

from __future__ import annotations

import asyncio

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak import provider as provider_module
from tests.support.fake_clock import Clock, install_clock
from tests.support.keycloak_standin import Reply, StandIn

ADMIN = "/admin/realms/kavex-test"
ORG = "org-acme"
ROLES = [
    {"id": "r1", "name": "admin"},
    {"id": "r2", "name": "docs:read"},
    {"name": "default-roles-kavex-test"},
]
NAMES = ["admin", "docs:read", "default-roles-kavex-test"]


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch) -> Clock:
    return install_clock(monkeypatch, provider_module)


def _roles_path(user_id: str) -> str:
    return f"{ADMIN}/users/{user_id}/role-mappings/realm"


def _fetches(standin: StandIn, user_id: str = "u1") -> int:
    return len(standin.seen("GET", _roles_path(user_id)))


def _user_reply(user_id: str, together: int = 0) -> Reply:
    record = {"id": user_id, "enabled": True, "attributes": {"organization_id": [ORG]}}
    return Reply(body=record, together=together)


@pytest.fixture
def scripted(standin: StandIn) -> StandIn:
    standin.grant_admin_token()
    for user in ("u1", "U1", "u2", "u3"):
        standin.on("GET", f"{ADMIN}/users/{user}", _user_reply(user))
        standin.on("GET", _roles_path(user), Reply(body=ROLES))
    return standin


async def test_a_fresh_entry_is_served_and_an_old_one_refetched(
    scripted: StandIn, standin_config: KeycloakConfig, clock: Clock
) -> None:
    provider = KeycloakProvider(standin_config, role_cache_ttl_seconds=300)
    names = NAMES
    assert await provider.get_user_roles("u1", ORG) == names
    clock.now += 299.9
    assert await provider.get_user_roles("u1", ORG) == names
    assert _fetches(scripted) == 1
    clock.now += 0.1
    await provider.get_user_roles("u1", ORG)
    assert _fetches(scripted) == 2
    await provider.get_user_roles("U1", ORG)
    assert _fetches(scripted, "U1") == 1


@pytest.mark.parametrize(("enabled", "ttl"), [(False, 300), (True, 0), (True, -5)])
async def test_every_read_asks_when_the_cache_cannot_serve(
    scripted: StandIn, standin_config: KeycloakConfig, clock: Clock, enabled: bool, ttl: int
) -> None:
    provider = KeycloakProvider(standin_config, enabled, ttl)
    for _ in range(3):
        await provider.get_user_roles("u1", ORG)
    assert _fetches(scripted) == 3
    assert (len(provider._role_cache) == 1) is enabled


async def test_a_failed_fetch_is_not_kept(
    scripted: StandIn, standin_config: KeycloakConfig, clock: Clock
) -> None:
    scripted.on(
        "GET", _roles_path("u1"), Reply(404, {"error": "User not found"}), Reply(body=ROLES)
    )
    provider = KeycloakProvider(standin_config)
    assert await provider.get_user_roles("u1", ORG) == []
    assert await provider.get_user_roles("u1", ORG) == NAMES
    assert _fetches(scripted) == 2


async def test_the_cache_holds_a_bounded_number_of_users(
    scripted: StandIn,
    standin_config: KeycloakConfig,
    clock: Clock,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setattr(provider_module, "ROLE_CACHE_MAX_USERS", 2)
    provider = KeycloakProvider(standin_config)
    for user in ("u1", "u2", "u3"):
        await provider.get_user_roles(user, ORG)
    assert list(provider._role_cache) == ["u2", "u3"]
    await provider.get_user_roles("u1", ORG)
    assert _fetches(scripted) == 2


async def test_invalidation(
    scripted: StandIn, standin_config: KeycloakConfig, clock: Clock
) -> None:
    provider = KeycloakProvider(standin_config)
    for user in ("u1", "u2"):
        await provider.get_user_roles(user, ORG)
    provider.invalidate_role_cache("nobody")
    provider.invalidate_role_cache("u1")
    assert list(provider._role_cache) == ["u2"]
    provider.invalidate_role_cache("")
    assert not provider._role_cache
    provider.invalidate_role_cache()


@pytest.mark.parametrize("roles", [ROLES, []], ids=["roles", "no roles"])
async def test_concurrent_misses_for_one_user_share_one_read(
    scripted: StandIn, standin_config: KeycloakConfig, roles: list[dict[str, str]]
) -> None:
    # A cold burst: every check of u1 finds the cache empty while the first read is out. The
    # user's record is answered to all fifty at once, so that however slow the machine is, they
    # all come to the roles within the read's time.
    scripted.on("GET", f"{ADMIN}/users/u1", _user_reply("u1", together=50))
    scripted.on("GET", _roles_path("u1"), Reply(body=roles, delay=0.3))
    provider = KeycloakProvider(standin_config)
    answers = await asyncio.gather(*(provider.get_user_roles("u1", ORG) for _ in range(50)))
    expected = NAMES if roles else []
    assert answers == [expected] * 50
    assert _fetches(scripted) == 1
    await provider.close()


async def test_a_shared_read_that_meets_an_outage_fails_every_check_and_is_not_kept(
    scripted: StandIn, standin_config: KeycloakConfig
) -> None:
    burst = [_user_reply("u1", together=5)] * 5
    scripted.on("GET", f"{ADMIN}/users/u1", *burst, _user_reply("u1"))
    scripted.on("GET", _roles_path("u1"), Reply(503, "down", delay=0.3), Reply(body=ROLES))
    provider = KeycloakProvider(standin_config)
    answers = await asyncio.gather(
        *(provider.get_user_roles("u1", ORG) for _ in range(5)), return_exceptions=True
    )
    assert all(isinstance(answer, ProviderUnavailableError) for answer in answers)
    assert _fetches(scripted) == 1
    assert await provider.get_user_roles("u1", ORG) == NAMES
    await provider.close()


async def test_a_read_begun_before_an_invalidation_is_not_kept(
    scripted: StandIn, standin_config: KeycloakConfig
) -> None:
    scripted.on("GET", _roles_path("u1"), Reply(body=ROLES, delay=0.3))
    provider = KeycloakProvider(standin_config)
    before = asyncio.create_task(provider.get_user_roles("u1", ORG))
    for _ in range(1000):  # until the stand-in holds the read
        if _fetches(scripted):
            break
        await asyncio.sleep(0.01)
    provider.invalidate_role_cache("u1")  # say, a role was assigned meanwhile
    await before
    assert "u1" not in provider._role_cache
    await provider.get_user_roles("u1", ORG)
    assert _fetches(scripted) == 2
    await provider.close()
