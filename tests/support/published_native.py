"""A provider written to the published protocols only, answering from a real native store.

``Published(native)`` has every member the provider contracts name (authentication, sessions,
users, organisations, API keys, agents), each handing the call to ``native``, and nothing
more: none of the optional roads (``create_login_session``, ``get_agents``,
``validate_session_with_permissions``, ``read_chain_state``...). A test subclasses it to hold
or change one answer.
"""

from __future__ import annotations

from typing import Any

from kavex.core.protocols.agent import AgentProvider
from kavex.core.protocols.api_key import ApiKeyProvider
from kavex.core.protocols.authentication import AuthenticationProvider
from kavex.core.protocols.organization import OrganizationProvider
from kavex.core.protocols.session import SessionProvider
from kavex.core.protocols.user_store import UserStoreProvider
from tests.support.contracts import contract_members

__all__ = ["Published"]

CONTRACTS = (
    AuthenticationProvider,
    SessionProvider,
    UserStoreProvider,
    OrganizationProvider,
    ApiKeyProvider,
    AgentProvider,
)


class Published:
    """Every published operation of ``native``, and no road beyond them."""

    def __init__(self, native: Any) -> None:
        self.native = native

    async def close(self) -> None:
        await self.native.close()


def _forwarded(name: str, member: Any) -> Any:
    if isinstance(member, property):
        return property(lambda self: getattr(self.native, name))

    async def operation(self: Published, *args: Any, **kwargs: Any) -> Any:
        return await getattr(self.native, name)(*args, **kwargs)

    operation.__name__ = name
    return operation


for _contract in CONTRACTS:
    for _name, _member in contract_members(_contract):
        if _name not in vars(Published):
            setattr(Published, _name, _forwarded(_name, _member))
