"""Helpers for tests of the secret backends."""

from __future__ import annotations

from collections.abc import Coroutine
from typing import Any

import pytest

from kavex.cli.secrets import (
    SecretManagerBackend,
    SecretNotFoundError,
    Withdrawal,
    get_secret,
    store_secret,
    withdraw_secret,
)


def every_operation(
    backend: SecretManagerBackend, name: str = "n"
) -> list[Coroutine[Any, Any, Any]]:
    """The backend's store, read and delete of ``name``, to be awaited one by one."""
    return [backend.store_secret(name, "v"), backend.get_secret(name), backend.delete_secret(name)]


async def withdrawals_bring_back_the_version_before(url: str, other: str) -> None:
    """A store that keeps versions, at ``url`` and at ``other``, two secrets of its own: a
    withdrawal changes nothing where the latest version holds another value (or none), and
    brings the version before back where it holds the value withdrawn."""
    assert await withdraw_secret(url, "one") is Withdrawal.ABSENT
    await store_secret(url, "one")
    assert await withdraw_secret(url, "two") is Withdrawal.ABSENT
    assert await get_secret(url) == "one"
    await store_secret(url, "two")
    assert await withdraw_secret(url, "two") is Withdrawal.RESTORED
    assert await get_secret(url) == "one"
    # Made for the value withdrawn, the secret is gone again.
    await store_secret(other, "three")
    assert await withdraw_secret(other, "three") is Withdrawal.RESTORED
    with pytest.raises(SecretNotFoundError):
        await get_secret(other)
