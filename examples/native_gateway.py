"""One gateway over the native store, its settings read from the environment."""

import os
import sys
from collections.abc import Iterator
from contextlib import contextmanager

from pydantic import ValidationError

from examples.settings import setting
from kavex.cli.errors import describe_error, no_answer, timed_out
from kavex.core.crypto_config import CryptoConfig
from kavex.core.database_pooler import pooler_from_env
from kavex.core.database_time_limits import (
    CONNECT_TIMEOUT_ENV,
    DEFAULT_TIMEOUT_SECONDS,
    time_limits_from_env,
)
from kavex.core.exceptions import ConfigurationError
from kavex.core.gateway import IAMGateway
from kavex.core.types.dpop import DPoPConfig
from kavex.providers.dpop import StandaloneDPoPProvider
from kavex.providers.native import NativeConfig, NativeProvider

SETTINGS = ("KAVEX_DATABASE_URL", "KAVEX_SECRET_KEY", "KAVEX_CRYPTO_ENCRYPTION_KEYS")


def startup_failure(error: BaseException) -> str:
    """One line for a failed start, worded as the command line words a failure: a refused
    setting named without its value, the driver's own words under the toolkit's wrapper, the
    database URL's password hidden; a database that gave no answer, the wait and its setting."""
    if timed_out(error):
        wait = time_limits_from_env().get("connect_timeout", DEFAULT_TIMEOUT_SECONDS)
        return no_answer(wait, CONNECT_TIMEOUT_ENV)
    return describe_error(error)


# The status of a start that would fail the same way again: uvicorn's supervisor of several
# workers stops on it (it starts again a worker that ends otherwise), and gunicorn's master
# halts. Django's autoreloader is the one that starts again a child that ends with 3: its
# child (RUN_MAIN set) ends with 4, which the reloader passes on as its own status.
START_FAILED = 3
START_FAILED_UNDER_RELOADER = 4


@contextmanager
def one_line_start() -> Iterator[None]:
    """A start whose setting is missing or refused ends with one line on standard error and a
    status that every server named in the documentation takes for a start not to try again."""
    try:
        yield
    except (ConfigurationError, ValidationError) as exc:
        print(f"Cannot start: {startup_failure(exc)}", file=sys.stderr)
        under_reloader = os.environ.get("RUN_MAIN") == "true"
        raise SystemExit(START_FAILED_UNDER_RELOADER if under_reloader else START_FAILED) from None


def build_gateway() -> IAMGateway:
    setting("KAVEX_CRYPTO_ENCRYPTION_KEYS")  # the keys of stored secrets, read just below
    secret_key = setting("KAVEX_SECRET_KEY")
    provider = NativeProvider(
        # --8<-- [start:config]
        NativeConfig(
            database_url=setting("KAVEX_DATABASE_URL"),  # postgresql+asyncpg://...
            secret_key=secret_key,  # signs sessions and delegation tokens
            crypto_config=CryptoConfig.from_env(),  # KAVEX_CRYPTO_*: AES-256-GCM keys, hashing
            **time_limits_from_env(),  # KAVEX_DATABASE_{CONNECT,POOL,STATEMENT}_TIMEOUT
            **pooler_from_env(),  # KAVEX_DATABASE_POOLER=transaction behind such a pooler
        )
        # --8<-- [end:config]
    )
    # --8<-- [start:gateway]
    return IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
        api_key_provider=provider,
        third_party_provider=provider,
        agent_provider=provider,
        # Checks DPoP proofs; every worker given the same secret accepts the others' nonces.
        dpop_provider=StandaloneDPoPProvider(DPoPConfig(nonce_secret=secret_key)),
    )
    # --8<-- [end:gateway]
