"""Helpers for tests of the secret backends."""

from __future__ import annotations

from collections.abc import Coroutine
from typing import Any

import pytest

from kavex.cli.secrets import (
    SecretManagerBackend,
    SecretNotFoundError,
    Withdrawal,
    parse_secret_url,
)


def every_operation(
    backend: SecretManagerBackend, name: str = "n"
) -> list[Coroutine[Any, Any, Any]]:
    """The backend's store, read and delete of ``name``, to be awaited one by one."""
    return [backend.store_secret(name, "v"), backend.get_secret(name), backend.delete_secret(name)]


async def withdrawals_bring_back_the_version_before(url: str, other: str) -> None:
    """A store that keeps versions, at ``url`` and at ``other``, two secrets of its own: a
    withdrawal by the backend that stored changes nothing where the latest version holds
    another value (or none), and brings the version before back where it holds the value
    withdrawn."""
    backend, name = parse_secret_url(url)
    assert await backend.withdraw(name, "one") is Withdrawal.ABSENT
    await backend.store_secret(name, "one")
    assert await backend.withdraw(name, "two") is Withdrawal.ABSENT
    assert await backend.get_secret(name) == "one"
    await backend.store_secret(name, "two")
    assert await backend.withdraw(name, "two") is Withdrawal.RESTORED
    assert await backend.get_secret(name) == "one"
    # Made for the value withdrawn, the secret is gone again.
    backend, name = parse_secret_url(other)
    await backend.store_secret(name, "three")
    assert await backend.withdraw(name, "three") is Withdrawal.RESTORED
    with pytest.raises(SecretNotFoundError):
        await backend.get_secret(name)
