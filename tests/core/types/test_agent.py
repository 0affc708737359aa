import pytest
from pydantic import ValidationError

from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType


def make_agent(**fields: object) -> AgentIdentity:
    base: dict[str, object] = {
        "id": "agt_1",
        "name": "Helper",
        "agent_type": "worker",
        "owner_user_id": "u1",
        "operator_org_id": "o1",
    }
    return AgentIdentity(**(base | fields))


def test_registration_defaults() -> None:
    registration = AgentRegistration(
        name="Helper",
        agent_type="worker",
        owner_user_id="u1",
        operator_org_id="o1",
    )
    assert registration.agent_type is AgentType.WORKER and registration.agent_type == "worker"
    assert registration.model is None and registration.max_delegation_depth == 3
    assert registration.allowed_scopes == [] and registration.metadata == {}


def test_identity_defaults_fresh_containers_and_lenient_fields() -> None:
    agent, other = make_agent(unknown="x"), make_agent()
    assert agent.status is AgentStatus.ACTIVE and agent.is_active
    assert not hasattr(agent, "unknown")
    agent.allowed_scopes.append("a:b")
    agent.metadata["k"] = 1
    assert other.allowed_scopes == [] and other.metadata == {}
    assert make_agent(max_delegation_depth=-1).max_delegation_depth == -1
    assert make_agent(id="", name="", owner_user_id="", operator_org_id="").id == ""


@pytest.mark.parametrize(("status", "active"), [("suspended", False), ("revoked", False)])
def test_is_active_follows_status(status: str, active: bool) -> None:
    agent = make_agent(status=status)
    assert agent.is_active is active
    agent.status = AgentStatus.ACTIVE
    assert agent.is_active is True


@pytest.mark.parametrize("fields", [{"agent_type": "user"}, {"status": "disabled"}, {"name": None}])
def test_identity_refuses_bad_fields(fields: dict[str, object]) -> None:
    with pytest.raises(ValidationError):
        make_agent(**fields)


@pytest.mark.parametrize(
    ("allowed", "scope", "expected"),
    [
        ([], "*", False),
        (["*"], "calendar:read", True),
        (["*"], "user", True),
        (["calendar:*"], "calendar:read", True),
        (["calendar:*"], "api:read", False),
        (["calendar:*"], "calendar", False),
        (["*:read"], "api:read", True),
        (["*:read"], "api:write", False),
        (["*:*"], "api:read", False),
    ],
)
def test_has_scope(allowed: list[str], scope: str, expected: bool) -> None:
    assert make_agent(allowed_scopes=allowed).has_scope(scope) is expected


def test_has_any_scope_goes_through_has_scope() -> None:
    assert make_agent(allowed_scopes=["*"]).has_any_scope([]) is False
    assert make_agent(allowed_scopes=["calendar:*"]).has_any_scope(["api:write", "calendar:read"])

    class OnlyDocs(AgentIdentity):
        def has_scope(self, scope: str) -> bool:
            return scope == "docs:read"

    agent = OnlyDocs(
        id="a",
        name="n",
        agent_type="tool",
        owner_user_id="u",
        operator_org_id="o",
    )
    assert agent.has_any_scope(["x:y", "docs:read"]) is True
