"""The ``kavex`` command group, its ``db`` subgroup, the exit statuses and the frame that runs
every command body as a coroutine."""

from __future__ import annotations

import asyncio
import functools
import logging
import signal
from collections.abc import Callable, Coroutine, Iterator
from contextlib import ExitStack, contextmanager
from typing import Any, NoReturn, TypeVar

try:
    import click
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError("The kavex command line needs click: pip install 'kavex[cli]'") from exc

from kavex import __version__
from kavex.cli.errors import (
    describe_error,
    is_connection_failure,
    limit_advice,
    no_answer,
    server_limit,
    timed_out,
)
from kavex.core.database_time_limits import CONNECT_TIMEOUT_ENV

logger = logging.getLogger(__name__)

EXIT_SUCCESS = 0
# Nothing was done and nothing is wrong: the idempotent endings of the two bootstraps.
EXIT_ALREADY_EXISTS = 0
EXIT_ERROR = 1
# Ended by Ctrl-C (SIGINT), as a shell reports it.
EXIT_INTERRUPTED = 130

# The start of a failure's line where the database could not be reached, and where it was
# reached and the server ended the command's work at a limit of its own.
UNREACHABLE = "Cannot reach the database"
_STOPPED_BY_SERVER = "The database stopped the command"

FILE_SCHEME = "file://"
POSTGRESQL_INSTALL_MSG = "Install with: pip install kavex[postgresql]"
VALID_SECRET_SCHEMES = (
    "aws-secretsmanager://",
    "vault://",
    "gcp-secretmanager://",
    FILE_SCHEME,
)

# Where the command's resolved database waits, for the frame to hide its password in an error
# and to say which setting supplied it.
TARGET_META = "kavex.database_target"

_VERBOSE_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
# Without -v only warnings and errors reach standard error, in the style of the command's own.
_PLAIN_FORMAT = "%(levelname)s: %(message)s"
# Client libraries stay at WARNING while a command runs, even with -v and whatever the calling
# program set: their DEBUG records carry request bodies, keys and passwords among them.
CLIENT_LOGGERS = (
    "alembic",
    "asyncio",
    "boto3",
    "botocore",
    "google",
    "grpc",
    "httpcore",
    "httpx",
    "hvac",
    "s3transfer",
    "sqlalchemy",
    "urllib3",
)

T = TypeVar("T")


def fail(message: str) -> NoReturn:
    """Report a failure the command knows on standard error and end with ``EXIT_ERROR``."""
    click.echo(f"ERROR: {message}", err=True)
    raise SystemExit(EXIT_ERROR)


def warn(message: str) -> None:
    click.echo(f"WARNING: {message}", err=True)


def end_interrupted(state: str = "") -> NoReturn:
    """End the command on Ctrl-C with ``EXIT_INTERRUPTED``, saying what ``state`` it leaves."""
    click.echo(f"ERROR: interrupted{state}.", err=True)
    raise SystemExit(EXIT_INTERRUPTED)


@contextmanager
def ctrl_c_calls(handler: Callable[[], None], *, terminate: bool = False) -> Iterator[None]:
    """For the block, on the running event loop, Ctrl-C calls ``handler`` instead of ending the
    command where it stands (a step that must not be cut short, or that says what it leaves);
    with ``terminate`` SIGTERM, a process manager's stop, does too. A signal the program was
    started with ignored (a background job's SIGINT) stays ignored, and a loop that takes no
    signal handlers leaves the signals as they are."""
    with ExitStack() as calling:
        for signum in (signal.SIGINT, signal.SIGTERM) if terminate else (signal.SIGINT,):
            calling.enter_context(_calling(signum, handler))
        yield


@contextmanager
def _calling(signum: int, handler: Callable[[], None]) -> Iterator[None]:
    previous = signal.getsignal(signum)
    if previous is signal.SIG_IGN:
        yield
        return
    loop = asyncio.get_running_loop()
    try:
        loop.add_signal_handler(signum, handler)
    except NotImplementedError:
        yield
        return
    try:
        yield
    finally:
        loop.remove_signal_handler(signum)
        # The handler of before (asyncio.run's, which cancels the command), not Python's own;
        # one not set from Python (None) cannot be set again, and Python's own stays.
        if previous is not None:
            signal.signal(signum, previous)


@contextmanager
def noting_ctrl_c() -> Iterator[list[int]]:
    """For the block, Ctrl-C raises ``KeyboardInterrupt`` at once (the event loop's own handler
    waits for the next ``await``) and is noted in the list given: the toolkit's question reads
    it as the end of input, which it is not."""
    noted: list[int] = []

    def interrupted(signum: int, frame: Any) -> None:
        noted.append(signum)
        raise KeyboardInterrupt

    previous = signal.getsignal(signal.SIGINT)
    if previous is signal.SIG_IGN:  # started so (a background job): it stays ignored
        yield noted
        return
    signal.signal(signal.SIGINT, interrupted)
    try:
        yield noted
    finally:
        signal.signal(signal.SIGINT, previous)


def confirm_or_end(question: str, declined: str) -> None:
    """Go on only on a yes to ``question``. Any other answer, or none (standard input is
    closed), ends the command with ``EXIT_ERROR`` and the line "not confirmed; " + ``declined``;
    Ctrl-C at the question ends it as an interruption. Asked before anything changes, so
    that every ending but a yes leaves all as it was."""
    with noting_ctrl_c() as noted:
        try:
            if click.confirm(question):
                return
        except click.Abort:
            if noted:
                click.echo("", err=True)  # the question's line stays open
                end_interrupted(" at the question; nothing was changed")
    fail(f"not confirmed; {declined}")


def database_target_in_use() -> Any:
    """The command's resolved database (a ``DatabaseTarget``), or none yet."""
    ctx = click.get_current_context(silent=True)
    return None if ctx is None else ctx.meta.get(TARGET_META)


def fail_database(what: str, error: BaseException) -> NoReturn:
    """End the command on a failure that involves its database, in one line: what failed,
    the setting that supplied the URL, the reason without the password."""
    target = database_target_in_use()
    reason = describe_error(error)
    limit = server_limit(error)
    if limit is not None:
        # Reached: the server itself ended the work, at a limit of its own.
        what = _STOPPED_BY_SERVER if what == UNREACHABLE else what
        reason = f"{reason}: {limit_advice(limit, error)}"
    if target is None:
        fail(f"{what}: {reason}")
    if limit is None and timed_out(error):
        setting = f"--connect-timeout (or {CONNECT_TIMEOUT_ENV})"
        reason = no_answer(target.connect_timeout, setting)
    fail(f"{what} (database URL from {target.source}): {reason}")


def async_command(f: Callable[..., Coroutine[Any, Any, T]]) -> Callable[..., T]:
    """Decorator to run async click commands."""

    @functools.wraps(f)
    def wrapper(*args: Any, **kwargs: Any) -> T:
        try:
            return asyncio.run(f(*args, **kwargs))
        except (click.ClickException, click.exceptions.Exit, click.Abort):
            raise
        except Exception as exc:
            # A failure no step reports itself still ends as one line, never a traceback
            # that could carry the database password.
            if is_connection_failure(exc):
                fail_database(UNREACHABLE, exc)
            fail_database("The command failed", exc)

    return wrapper


def configure_logging(verbose: bool) -> None:
    """Warnings and errors on standard error; with ``verbose`` Kavex's own records down to
    DEBUG. A configuration the calling code made before (a handler on the root logger) is left
    as it is; the client libraries are held quiet by ``quiet_client_libraries`` either way."""
    root = logging.getLogger()
    if root.handlers:
        return
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter(_VERBOSE_FORMAT if verbose else _PLAIN_FORMAT))
    root.addHandler(handler)
    root.setLevel(logging.WARNING)
    logging.getLogger("kavex").setLevel(logging.DEBUG if verbose else logging.WARNING)


def _client_loggers() -> list[logging.Logger]:
    """Each client library's logger and every logger made under it so far."""
    existing = logging.Logger.manager.loggerDict
    below = tuple(f"{name}." for name in CLIENT_LOGGERS)
    return [logging.getLogger(name) for name in CLIENT_LOGGERS] + [
        logger
        for name, logger in list(existing.items())
        if name.startswith(below) and isinstance(logger, logging.Logger)
    ]


@contextmanager
def quiet_client_libraries() -> Iterator[None]:
    """Hold the client libraries' loggers at WARNING or above for the block, whatever levels
    and handlers the calling program gave them: a record below WARNING is then never made, so
    no handler anywhere sees it. Their own levels are back afterwards."""
    held = [(logger, logger.level) for logger in _client_loggers()]
    for logger, level in held:
        # Unset levels of the libraries' inner loggers follow their top logger, held here.
        if level < logging.WARNING and (level != logging.NOTSET or logger.name in CLIENT_LOGGERS):
            logger.setLevel(logging.WARNING)
    try:
        yield
    finally:
        for logger, level in held:
            logger.setLevel(level)


class KavexGroup(click.Group):
    """The command group: Ctrl-C ends any command with ``EXIT_INTERRUPTED`` and one line,
    where the toolkit would report an abort with status 1."""

    def make_context(
        self,
        info_name: str | None,
        args: list[str],
        parent: click.Context | None = None,
        **extra: Any,
    ) -> click.Context:
        # The group's own options are read here, before invoke: --help and --version print and
        # end the program in it.
        try:
            return super().make_context(info_name, args, parent, **extra)
        except KeyboardInterrupt:
            end_interrupted()

    def invoke(self, ctx: click.Context) -> Any:
        try:
            return super().invoke(ctx)
        except KeyboardInterrupt:
            end_interrupted()


@click.group(cls=KavexGroup)
@click.version_option(__version__, prog_name="kavex", message="%(prog)s %(version)s")
@click.option(
    "--verbose", "-v", is_flag=True, help="Show Kavex's own progress and debug records too"
)
@click.pass_context
def cli(ctx: click.Context, verbose: bool) -> None:
    """Kavex Command Line Interface.

    Administrative commands for Kavex, including secure bootstrap
    of PLATFORM tier API keys.
    """
    ctx.ensure_object(dict)
    ctx.obj["verbose"] = verbose
    configure_logging(verbose)
    ctx.with_resource(quiet_client_libraries())


@cli.group()
def db() -> None:
    """Database migration commands.

    Manage Kavex database schema migrations without conflicting
    with your application's Alembic setup.
    """


def is_verbose(ctx: click.Context) -> bool:
    return bool((ctx.obj or {}).get("verbose", False))
