"""Helpers for tests of the secret backends."""

from __future__ import annotations

from collections.abc import Coroutine
from typing import Any

from kavex.cli.secrets import SecretManagerBackend


def every_operation(
    backend: SecretManagerBackend, name: str = "n"
) -> list[Coroutine[Any, Any, Any]]:
    """The backend's store, read and delete of ``name``, to be awaited one by one."""
    return [backend.store_secret(name, "v"), backend.get_secret(name), backend.delete_secret(name)]
