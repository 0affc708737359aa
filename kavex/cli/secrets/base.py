"""What every secret store adapter offers: the backend interface, its store record and errors."""

from __future__ import annotations

import asyncio
import contextvars
import functools
import hmac
import importlib
import logging
import threading
from abc import ABC, abstractmethod
from collections.abc import Callable
from dataclasses import dataclass
from enum import Enum
from types import ModuleType
from typing import Any, NoReturn, TypeVar

# One logger for the whole package: operators filter on "kavex.cli.secrets".
logger = logging.getLogger(__package__ or __name__)

REDACTED = "[REDACTED]"

T = TypeVar("T")


@dataclass
class SecretMetadata:
    """Metadata about a stored secret."""

    name: str
    """The secret name/path."""
    version: str | None = None
    """The secret version ID."""
    created_at: str | None = None
    """ISO timestamp of creation."""


class Withdrawal(Enum):
    """What undoing a store found: whether the secret's latest version held the value."""

    RESTORED = "restored"
    """It did: the version before it is the latest again (or, where the store had made the
    secret for it, the secret is gone again)."""
    ABSENT = "absent"
    """It did not: nothing of the store shows, and nothing was changed."""


class SecretManagerError(Exception):
    """Base exception for secret manager errors."""


class SecretNotFoundError(SecretManagerError):
    """Raised when a secret is not found."""


class SecretAccessDeniedError(SecretManagerError):
    """Raised when access to a secret is denied."""


class SecretManagerBackend(ABC):
    """Abstract base class for secret manager backends."""

    @abstractmethod
    async def store_secret(
        self, name: str, value: str, kms_key: str | None = None
    ) -> SecretMetadata:
        """Store a secret value.

        ``kms_key`` is an optional KMS key for encryption. Raises ``SecretManagerError`` if
        storing fails.
        """

    @abstractmethod
    async def get_secret(self, name: str) -> str:
        """Retrieve a secret value.

        Raises ``SecretNotFoundError`` if the secret doesn't exist, ``SecretAccessDeniedError``
        if access is denied.
        """

    @abstractmethod
    async def delete_secret(self, name: str) -> bool:
        """Delete a secret. Returns true if deleted, false if not found."""

    def check_ready(self) -> None:
        """Raise ``SecretManagerError`` when the backend could not work at all (its client
        library or a setting it needs is missing), before anything is made to be stored;
        reaches no network."""
        return None

    async def withdraw(self, name: str, value: str) -> Withdrawal | None:
        """Undo a store of ``value`` at ``name`` by this backend that its caller could not use
        (the database did not take the key): where the latest version holds ``value``, bring
        back the version before it, or remove the secret where the store made it. None where
        the store keeps no versions to bring back (the default), and then nothing is done.
        Raises ``SecretManagerError`` when the store cannot be read or changed, or holds no
        earlier version to bring back (a secret there before, without one)."""
        return None


def holds(found: object, value: str) -> bool:
    """Whether what a store answered is ``value``, compared in constant time."""
    return isinstance(found, str) and hmac.compare_digest(found.encode(), value.encode())


async def in_own_thread(function: Callable[..., T], *args: Any) -> T:
    """``function(*args)`` awaited from a daemon thread of its own, not the loop's executor:
    a cancelled wait (Ctrl-C) leaves the call behind, where the executor's threads would hold
    the command's end, and the interpreter's exit after it, until a store that never answers
    (a service, a file system) let the call give up."""
    loop = asyncio.get_running_loop()
    outcome: asyncio.Future[T] = loop.create_future()
    context = contextvars.copy_context()

    def settle(report: Callable[[], None]) -> None:
        if not outcome.done():  # a cancelled wait wants no outcome
            report()

    def call() -> None:
        try:
            report = functools.partial(outcome.set_result, context.run(function, *args))
        except BaseException as exc:
            report = functools.partial(outcome.set_exception, exc)
        try:
            loop.call_soon_threadsafe(settle, report)
        except RuntimeError:  # the loop is closed: its command ended without the outcome
            pass

    threading.Thread(target=call, name="kavex-secret-store", daemon=True).start()
    return await outcome


class ServiceBackend(SecretManagerBackend):
    """A backend whose client library blocks: each operation runs off the event loop's thread
    (``in_own_thread``), through the synchronous steps a subclass gives."""

    # The client library's module and the message that says how to install it.
    library: tuple[str, str]

    def __init__(self) -> None:
        # The names this backend's stores sent a value to, and those whose secret the call
        # that sent it made: what its withdraw may find, and whether it may remove the secret.
        self._sent: set[str] = set()
        self._made: set[str] = set()

    def _library(self) -> ModuleType:
        return load_library(*self.library)

    def check_ready(self) -> None:
        self._library()

    async def store_secret(
        self, name: str, value: str, kms_key: str | None = None
    ) -> SecretMetadata:
        return await in_own_thread(self._store, name, value, kms_key)

    async def get_secret(self, name: str) -> str:
        return await in_own_thread(self._get, name)

    async def delete_secret(self, name: str) -> bool:
        return await in_own_thread(self._delete, name)

    async def withdraw(self, name: str, value: str) -> Withdrawal | None:
        if name not in self._sent:
            return Withdrawal.ABSENT  # no store of this backend sent it a value
        return await in_own_thread(self._withdraw, name, value)

    def _sending(self, name: str, *, making: bool = False) -> None:
        """Noted by a store just before its value goes out to ``name``: ``making`` where the
        call that carries it makes the secret, which was not there. Noted before the call, it
        stands once the value shows in the secret."""
        self._sent.add(name)
        if making:
            self._made.add(name)
        else:
            self._made.discard(name)

    @abstractmethod
    def _store(self, name: str, value: str, kms_key: str | None) -> SecretMetadata:
        """Store the value; ``kms_key`` only where the store uses one."""

    @abstractmethod
    def _get(self, name: str) -> str:
        """The current value."""

    @abstractmethod
    def _delete(self, name: str) -> bool:
        """Remove the secret with all its versions; false when there was none."""

    @abstractmethod
    def _withdraw(self, name: str, value: str) -> Withdrawal:
        """``withdraw`` of a value this backend's store sent: the service keeps versions, and
        a secret is removed only where this backend's store made it."""


def raise_failure(prefix: str, error: Exception, secret: str | None = None) -> NoReturn:
    """Raise ``SecretManagerError`` of ``prefix`` and the error's text, chained to the error.

    Should the library have echoed ``secret`` in its text, the value is replaced and the
    original error is left out of the chain, so that no traceback shows it.
    """
    text = str(error)
    secret = None if secret is None else str(secret)  # a caller may hand in a non-text value
    if secret and secret in text:
        raise SecretManagerError(prefix + text.replace(secret, REDACTED)) from None
    raise SecretManagerError(prefix + text) from error


def load_library(module: str, message: str) -> ModuleType:
    """Import a store's client library at first use; ``message`` says how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise SecretManagerError(message) from exc
