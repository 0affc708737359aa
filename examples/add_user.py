"""Add a user with a password to the native store: python -m examples.add_user EMAIL"""

import asyncio
import getpass
import sys

from examples.native_gateway import build_gateway
from kavex.core.types.inputs import UserCreateInput


async def add_user(email: str, password: str, organization_id: str = "default") -> str:
    gateway = build_gateway()
    try:
        created = await gateway.create_user_with_password(
            UserCreateInput(email=email), password, organization_id
        )
        if created.is_err:
            raise SystemExit(created.error.message)
        return created.value.id
    finally:
        await gateway.close()


if __name__ == "__main__":
    print(asyncio.run(add_user(sys.argv[1], getpass.getpass())))
