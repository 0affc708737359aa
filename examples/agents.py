"""Agents on the same service: a user registers an agent, delegates a task to it, and the
agent calls a route with its delegation token."""

from fastapi import Depends, Header

from examples.fastapi_dpop import ORGANIZATION, app  # the service with its DPoP routes
from kavex.core.exceptions import AuthorizationError
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.dpop import DPoPProofClaims
from kavex.core.types.user import User
from kavex.core.unavailability import raise_if_unavailable
from kavex.fastapi import get_current_agent, get_current_user, get_iam_gateway, require_agent_scope
from kavex.fastapi.dpop import get_dpop_proof_optional


async def users_summariser(user: User) -> AgentIdentity:
    """The user's own summariser: registered on the first call, the same one after."""
    gateway = get_iam_gateway()
    name = f"summariser-{user.id}"  # agent names are unique: one per user
    owned = await gateway.list_agents(organization_id=ORGANIZATION, owner_user_id=user.id)
    found = next((agent for agent in owned if agent.name == name), None)
    if found is not None:
        return found
    registered = await gateway.register_agent(
        AgentRegistration(
            name=name,
            agent_type=AgentType.WORKER,
            owner_user_id=user.id,
            operator_org_id=ORGANIZATION,
            allowed_scopes=["reports:read"],  # the most any delegation may give it
        )
    )
    raise_if_unavailable(registered)  # the store did not answer: 503, not a refusal
    if registered.is_err:
        raise AuthorizationError(registered.error.message)
    return registered.value


# Authorization: Bearer <the user's access token>, or DPoP <a bound token> with its proof
@app.post("/agents/summariser")
async def start_summariser(
    user: User = Depends(get_current_user),
    authorization: str = Header(),
    proof: DPoPProofClaims | None = Depends(get_dpop_proof_optional),
) -> dict[str, str]:
    gateway = get_iam_gateway()
    agent = await users_summariser(user)
    # The user's own permissions bound the delegation: an agent never gets what its user lacks.
    permissions = await gateway.get_user_permissions(user.id, ORGANIZATION)
    raise_if_unavailable(permissions)
    if permissions.is_err:
        raise AuthorizationError(permissions.error.message)
    delegated = await gateway.delegate_to_agent(
        principal_token=authorization.split()[1],  # the user's session token starts the chain
        agent_id=agent.id,
        task=TaskContext(id="summarise-q1", purpose="Summarise the Q1 reports"),
        scope=DelegationScope(scopes=["reports:read"], expires_in_seconds=600),
        principal_scope=DelegationScope(scopes=permissions.value),
        dpop_proof=proof,  # the request's proof, checked once: a bound token needs it
    )
    raise_if_unavailable(delegated)
    if delegated.is_err:
        raise AuthorizationError(delegated.error.message)
    return {"agent_id": agent.id, "delegation_token": delegated.value.token}


@app.get("/agent/reports", dependencies=[Depends(require_agent_scope("reports:read"))])
async def agent_reports(agent: AgentIdentity = Depends(get_current_agent)) -> dict[str, str]:
    return {"agent": agent.name, "summary": "q1: fine"}  # X-Delegation-Token: <token>
