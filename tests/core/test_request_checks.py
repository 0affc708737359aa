"""One request's record of credential checks: reused only for the same gateway and key."""

from __future__ import annotations

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.request_checks import RequestChecks


class Gateway:
    pass


async def test_a_check_is_made_once_per_gateway_and_key() -> None:
    made: list[tuple[str, ...]] = []

    def check(*key: str) -> object:
        async def make() -> str | None:
            made.append(key)
            return None if key[-1] == "unknown" else f"identity of {key[-1]}"

        return make

    checks, first, second = RequestChecks(), Gateway(), Gateway()
    asked = [
        (first, ("api_key", "k1")),
        (first, ("api_key", "k1")),
        (first, ("api_key", "k2")),
        (second, ("api_key", "k1")),
        (first, ("bearer", "k1", "org")),
        (first, ("api_key", "unknown")),
        (first, ("api_key", "unknown")),  # a check that found nothing is kept too
    ]
    answers = [await checks.once(gateway, key, check(*key)) for gateway, key in asked]
    assert answers == [
        "identity of k1",
        "identity of k1",
        "identity of k2",
        "identity of k1",
        "identity of org",
        None,
        None,
    ]
    assert made == [
        ("api_key", "k1"),
        ("api_key", "k2"),
        ("api_key", "k1"),
        ("bearer", "k1", "org"),
        ("api_key", "unknown"),
    ]
    assert checks.kept(first, ("api_key", "k3")) is None


async def test_a_check_that_raised_is_made_again() -> None:
    checks, gateway, calls = RequestChecks(), Gateway(), []

    async def flaky() -> str:
        calls.append(1)
        if len(calls) == 1:
            raise ConnectionError("store down")
        return "user"

    with pytest.raises(ConnectionError):
        await checks.once(gateway, ("bearer", "t"), flaky)
    assert await checks.once(gateway, ("bearer", "t"), flaky) == "user"
    assert len(calls) == 2


async def test_an_outage_a_check_met_is_the_answer_of_every_later_asker() -> None:
    checks, gateway, calls = RequestChecks(), Gateway(), []

    async def away() -> str:
        calls.append(1)
        raise ProviderUnavailableError("store down", provider="postgresql")

    for _ in range(3):
        with pytest.raises(ProviderUnavailableError):
            await checks.once(gateway, ("bearer", "t"), away)
    assert len(calls) == 1  # the request waited for the provider once
    # Another gateway or credential is asked afresh.
    with pytest.raises(ProviderUnavailableError):
        await checks.once(Gateway(), ("bearer", "t"), away)
    assert len(calls) == 2
