"""Fresh owners in a native store, so each test sees only what it made itself."""

from __future__ import annotations

import uuid
from dataclasses import dataclass
from typing import Any

from kavex.providers.native.models import OrganizationModel, UserModel


@dataclass(frozen=True)
class Owners:
    """Two fresh organisations and a user of the first."""

    org_a: str
    org_b: str
    user_a: str


async def new_owners(provider: Any) -> Owners:
    await provider._ensure_tables()
    tag = uuid.uuid4().hex[:12]
    owners = Owners(org_a=f"a-{tag}", org_b=f"b-{tag}", user_a=f"u-{tag}")
    async with provider._session_factory() as session:
        session.add_all(
            [
                OrganizationModel(id=owners.org_a, name="A", slug=owners.org_a),
                OrganizationModel(id=owners.org_b, name="B", slug=owners.org_b),
            ]
        )
        await session.flush()
        session.add(
            UserModel(id=owners.user_a, username=f"ada-{tag}", organization_id=owners.org_a)
        )
        await session.commit()
    return owners


async def docs_agent(
    gateway: Any, owner_id: str, organization_id: str, ceiling: tuple[str, ...] = ("docs:*",)
) -> Any:
    """A newly registered worker agent of the organisation, owned by ``owner_id``, whose
    ceiling is ``ceiling``."""
    from kavex.core.types.agent import AgentRegistration, AgentType

    registration = AgentRegistration(
        name=f"bot-{uuid.uuid4().hex[:6]}",
        agent_type=AgentType.WORKER,
        owner_user_id=owner_id,
        operator_org_id=organization_id,
        allowed_scopes=list(ceiling),
    )
    return (await gateway.register_agent(registration)).unwrap()
