"""One database transaction around a provider's key operation, so that a new key value is
committed only once the secret manager holds it."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Coroutine
from contextlib import ExitStack
from dataclasses import dataclass
from types import TracebackType
from typing import Any, TypeVar

import click
from sqlalchemy import text
from sqlalchemy.ext.asyncio import (
    AsyncConnection,
    AsyncSession,
    AsyncTransaction,
    async_sessionmaker,
)

from kavex.cli.errors import describe_error
from kavex.cli.group import EXIT_ERROR, ctrl_c_calls, end_interrupted, fail
from kavex.cli.secrets import (
    SecretMetadata,
    Withdrawal,
    parse_secret_url,
)

T = TypeVar("T")

# The held transaction stays idle while the secret store is written: the database's own limit
# on a session idle in a transaction (managed services set one) is lifted for it alone, or the
# server would end it, and the key with it, before the command commits.
_NO_IDLE_LIMIT = text("SELECT set_config('idle_in_transaction_session_timeout', '0', true)")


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
            await self._connection.execute(_NO_IDLE_LIMIT)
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


class _CtrlC:
    """Ctrl-C (or SIGTERM) from the moment the secret store is asked to write: it ends the wait
    for the store (or for the undoing of the store), never the call itself, which goes on in
    its own thread, nor a commit under way; a press while nothing is waited for is only
    counted."""

    def __init__(self) -> None:
        self.presses = 0
        self._pressed: asyncio.Event | None = None

    def __call__(self) -> None:
        self.presses += 1
        if self._pressed is not None:
            self._pressed.set()

    async def run(self, call: Coroutine[Any, Any, T], since: int) -> asyncio.Task[T]:
        """``call`` as a task, waited for unless a press comes, or came after the first
        ``since``: the task, done or still under way."""
        task = asyncio.ensure_future(call)
        # Its outcome counts as taken: one left behind is no "never retrieved" report at exit.
        task.add_done_callback(lambda done: done.cancelled() or done.exception())
        if self.presses <= since:
            self._pressed = asyncio.Event()
            pressed = asyncio.ensure_future(self._pressed.wait())
            try:
                await asyncio.wait({task, pressed}, return_when=asyncio.FIRST_COMPLETED)
            finally:
                pressed.cancel()
                self._pressed = None
        return task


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

    Until the commit the database change is held in one transaction: a failed or interrupted
    store ends the command (``undone`` says what a failure left) with the database as it was,
    and the secret brought back to the version before, where the store keeps versions and
    took the key: no new key value is committed that the secret manager does not hold, and
    none is left in the secret that the database does not hold, or the command says so.
    """
    # One backend stores the key and undoes the store: it knows what its store sent.
    backend, name = parse_secret_url(
        destination.url, allow_insecure_file=destination.allow_insecure_file
    )
    ctrl_c = _CtrlC()
    with ExitStack() as answering:
        async with HeldTransaction(provider) as transaction:
            try:
                record, plain_key = await make_key()
            except Exception as exc:
                fail(f"{refused}{describe_error(exc)}")
            # Answered from before the line: a press while it is written (to a pipe slow to
            # take it) would otherwise cancel the command once the store is under way.
            answering.enter_context(ctrl_c_calls(ctrl_c, terminate=True))
            click.echo(f"{storing}{destination.url}")
            store = await ctrl_c.run(
                backend.store_secret(name, plain_key, destination.kms_key), since=0
            )
            if store.done() and store.exception() is None:
                await _commit(transaction, destination)
                return record, store.result()
            presses = ctrl_c.presses
        # Left without the commit: the database keeps what it had.
        undoing = await ctrl_c.run(backend.withdraw(name, plain_key), since=presses)
    # What undoing the store found; None where that is not known: the store keeps no versions,
    # or (not checked) it could not be read or changed, or a second Ctrl-C ended the wait.
    checked = undoing.done() and undoing.exception() is None
    found = undoing.result() if checked else None
    if presses:
        end_interrupted(_interrupted_state(destination, found, settled=store.done()))
    failure = store.exception()
    assert failure is not None, "with no Ctrl-C, the wait ended with the store's failure"
    reason = describe_error(failure, secret=plain_key)
    click.echo(f"ERROR: Failed to store in secret manager: {reason}", err=True)
    click.echo(undone, err=True)
    if found is Withdrawal.RESTORED:
        click.echo(f"The secret at {destination.url} had taken the key; it is {BACK}.", err=True)
    elif not checked:  # the store may have taken the key before it failed
        click.echo(f"The secret at {destination.url} {MAY_HOLD}.", err=True)
    raise SystemExit(EXIT_ERROR) from failure


# What the secret is once a store it took was undone, and what it may be where that is unknown.
BACK = "back as it was"
MAY_HOLD = "may hold a key the database refused; run the same command again"


async def _commit(transaction: HeldTransaction, destination: SecretDestination) -> None:
    try:
        await transaction.commit()
    except Exception as exc:
        click.echo(f"ERROR: Failed to commit the new key: {describe_error(exc)}", err=True)
        fail(
            f"The secret at {destination.url} holds a key the database does not accept; "
            "run the command again."
        )


def _interrupted_state(
    destination: SecretDestination, found: Withdrawal | None, *, settled: bool
) -> str:
    """What an interruption while the key was stored leaves, for its one line: the database
    never took the key, and the secret holds it or not."""
    secret = f"the secret at {destination.url}"
    if found is Withdrawal.RESTORED:
        return f" while storing the key; nothing was changed: {secret} is {BACK}"
    if found is Withdrawal.ABSENT and settled:
        return " while storing the key; nothing was changed"
    return f" while storing the key: {secret} {MAY_HOLD}"
