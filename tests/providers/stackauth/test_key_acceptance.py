"""What a refused user token costs: the refusal, and one ``GET /api/v1`` with Kavex's keys
alone now and then, whose acceptance stands for a few seconds; keys withdrawn meanwhile still
show as an outage, at once where a request or a health check sees it, else within that time."""

from __future__ import annotations

import logging
from collections.abc import Callable

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.stackauth import client as client_module
from kavex.providers.stackauth.client import StackAuthClient
from tests.support.fake_clock import install_clock
from tests.support.stackauth_standin import StackAuthStandIn

ME = "/api/v1/users/me"
HEALTH = "/api/v1"


def paths(standin: StackAuthStandIn) -> list[str]:
    return [seen.raw_path for seen in standin.requests]


async def test_a_run_of_bad_tokens_costs_one_request_each(
    make_client: Callable[..., StackAuthClient],
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # The acceptance's interval on a clock of the test's: eighty refusals on a loaded machine
    # can take longer than the interval, which is not what this test is about.
    install_clock(monkeypatch, client_module)
    client = make_client()
    for number in range(40):
        assert await client.get_current_user(f"uat_bad-{number}") is None
    for _ in range(40):
        assert await client.get_current_user("uat_bad-again") is None
    assert paths(standin).count(HEALTH) == 1
    assert paths(standin).count(ME) == 80
    assert [
        r for r in caplog.records if r.name.startswith("kavex") and r.levelno > logging.DEBUG
    ] == []
    await client.close()


async def test_keys_withdrawn_show_as_an_outage_within_the_interval(
    make_client: Callable[..., StackAuthClient],
    standin: StackAuthStandIn,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # The interval on a clock of the test's: a loaded machine's pause between two calls
    # never ends it.
    clock = install_clock(monkeypatch, client_module)
    client = make_client()
    assert await client.get_current_user("uat_bad") is None
    monkeypatch.setattr(standin, "publishable_client_key", "withdrawn")
    # Within the interval the keys' acceptance stands; once it is over, they are asked again.
    clock.now += client_module.KEYS_ACCEPTED_FOR - 0.01
    assert await client.get_current_user("uat_bad") is None
    clock.now += 0.02
    with pytest.raises(ProviderUnavailableError):
        await client.get_current_user("uat_bad")
    assert paths(standin) == [ME, HEALTH, ME, ME, HEALTH]
    await client.close()


async def test_a_health_check_that_sees_the_keys_refused_ends_their_acceptance(
    make_client: Callable[..., StackAuthClient],
    standin: StackAuthStandIn,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    client = make_client()
    assert await client.get_current_user("uat_bad") is None
    monkeypatch.setattr(standin, "publishable_client_key", "withdrawn")
    assert await client.health_check() is False
    with pytest.raises(ProviderUnavailableError):
        await client.get_current_user("uat_bad")
    await client.close()
