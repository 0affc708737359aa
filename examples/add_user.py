"""Add a user with a password to the native store: python -m examples.add_user EMAIL"""

import asyncio
import getpass
import logging
import sys

from pydantic import ValidationError

from examples.native_gateway import SETTINGS, build_gateway, startup_failure
from examples.settings import setting
from kavex.core.types.inputs import UserCreateInput
from kavex.core.unavailability import raise_if_unavailable


async def add_user(email: str, password: str, organization_id: str = "default") -> str:
    gateway = build_gateway()
    try:
        created = await gateway.create_user_with_password(
            UserCreateInput(email=email), password, organization_id
        )
        raise_if_unavailable(created)  # the database's failure, worded as the others below
        if created.is_err:
            raise SystemExit(created.error.message)
        return created.value.id
    finally:
        await gateway.close()


def read_password() -> str:
    """Asked for at a terminal; read from standard input when it is piped (``< file``)."""
    if sys.stdin.isatty():
        return getpass.getpass()
    return sys.stdin.readline().rstrip("\r\n")


def main(arguments: list[str]) -> str:
    """Check the address and the settings before asking for the password; each failure is
    one line."""
    if len(arguments) != 1:
        raise SystemExit("usage: python -m examples.add_user EMAIL")
    try:
        email = UserCreateInput(email=arguments[0]).email or ""
        for name in SETTINGS:
            setting(name)
        return asyncio.run(add_user(email, read_password()))
    except ValidationError:
        raise SystemExit(f"Not an e-mail address the store accepts: {arguments[0]}") from None
    except Exception as exc:  # a refused setting, the database unreachable
        raise SystemExit(f"add_user failed: {startup_failure(exc)}") from None


if __name__ == "__main__":
    # The script says a failure in its own one line; the library's log line would repeat it.
    logging.getLogger("kavex").setLevel(logging.CRITICAL)
    print(main(sys.argv[1:]))
