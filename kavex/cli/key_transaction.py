"""One database transaction around a provider's key operation, so that a new key value is
committed only once the secret manager holds it."""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from types import TracebackType
from typing import Any

import click
from sqlalchemy.ext.asyncio import (
    AsyncConnection,
    AsyncSession,
    AsyncTransaction,
    async_sessionmaker,
)

from kavex.cli.errors import describe_error
from kavex.cli.group import EXIT_ERROR, fail
from kavex.cli.secrets import SecretMetadata, store_secret


class HeldTransaction:
    """Binds the provider's sessions to one connection whose transaction stays open: what the
    provider commits inside is only a savepoint until ``commit`` here. Leaving the block
    without ``commit`` (whatever the exception) rolls everything back."""

    def __init__(self, provider: Any) -> None:
        self._provider = provider
        self._connection: AsyncConnection | None = None
        self._transaction: AsyncTransaction | None = None
        self._own_factory: Any = None

    async def __aenter__(self) -> HeldTransaction:
        self._connection = await self._provider.engine.connect()
        try:
            self._transaction = await self._connection.begin()
        except BaseException:
            await self._connection.close()
            raise
        self._own_factory = self._provider._session_factory
        self._provider._session_factory = async_sessionmaker(
            bind=self._connection,
            class_=AsyncSession,
            expire_on_commit=False,
            join_transaction_mode="create_savepoint",
        )
        return self

    async def commit(self) -> None:
        assert self._transaction is not None, "commit outside the held transaction"
        await self._transaction.commit()

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._provider._session_factory = self._own_factory
        assert self._connection is not None and self._transaction is not None
        try:
            if self._transaction.is_active:
                await self._transaction.rollback()
        finally:
            await self._connection.close()


@dataclass(frozen=True)
class SecretDestination:
    """Where a new key goes: the secret URL, the KMS key of a new AWS secret, and whether the
    file backend may store outside development."""

    url: str
    kms_key: str | None
    allow_insecure_file: bool


async def make_key_stored(
    provider: Any,
    make_key: Callable[[], Awaitable[tuple[Any, str]]],
    destination: SecretDestination,
    *,
    refused: str,
    storing: str,
    undone: str,
) -> tuple[Any, SecretMetadata]:
    """Run the provider's ``make_key`` (a record and its plain key), store the plain key,
    then commit; the key's record and the secret's receipt.

    Until the commit the database change is held in one transaction: a failed store ends the
    command (``undone`` says what that left), and no new key value is committed that the
    secret manager does not hold.
    """
    async with HeldTransaction(provider) as transaction:
        try:
            record, plain_key = await make_key()
        except Exception as exc:
            fail(f"{refused}{describe_error(exc)}")
        click.echo(f"{storing}{destination.url}")
        try:
            metadata = await store_secret(
                url=destination.url,
                value=plain_key,
                kms_key=destination.kms_key,
                allow_insecure_file=destination.allow_insecure_file,
            )
        except Exception as exc:
            reason = describe_error(exc, secret=plain_key)
            click.echo(f"ERROR: Failed to store in secret manager: {reason}", err=True)
            click.echo(undone, err=True)
            raise SystemExit(EXIT_ERROR) from exc
        try:
            await transaction.commit()
        except Exception as exc:
            click.echo(f"ERROR: Failed to commit the new key: {describe_error(exc)}", err=True)
            fail(
                f"The secret at {destination.url} holds a key the database does not accept; "
                "run the command again."
            )
    return record, metadata
