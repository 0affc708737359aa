from __future__ import annotations

import logging
import sys
from typing import Any

import pytest
from rest_framework.exceptions import APIException, AuthenticationFailed
from rest_framework.renderers import JSONRenderer
from rest_framework.response import Response
from rest_framework.test import APIRequestFactory
from rest_framework.views import APIView

from kavex.core.exceptions import AuthenticationError
from kavex.core.types.agent import AgentType
from kavex.django.drf import KavexAgentAuthentication, KavexAgentUser
from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack

LOGGER = "kavex.django.drf.agent_authentication"


class WhoAmI(APIView):
    authentication_classes = [KavexAgentAuthentication]
    renderer_classes = [JSONRenderer]

    def get(self, request: Any) -> Response:
        user = request.user
        return Response(
            {
                "agent": user.agent.id,
                "type": user.agent_type.value,
                "acting_for": user.acting_for,
                "same_token": request.auth is request.kavex_delegation_token,
            }
        )


def call(token: str | None) -> Any:
    headers = {} if token is None else {"HTTP_X_DELEGATION_TOKEN": token}
    return WhoAmI.as_view()(APIRequestFactory().get("/", **headers))


def test_an_active_agent_becomes_the_request_user(memory: MemoryStack) -> None:
    agent = memory.agent(AgentType.ORCHESTRATOR)
    token = memory.delegate(agent, ["docs:read"])
    response = call(token.token)
    assert response.status_code == 200
    assert response.data == {
        "agent": agent.id,
        "type": "orchestrator",
        "acting_for": "user-1",
        "same_token": True,
    }


def test_the_agent_user_answers_for_the_agent(memory: MemoryStack) -> None:
    agent = memory.agent()
    token = memory.delegate(agent, ["docs:read"])
    user = KavexAgentUser(agent, token)
    assert (user.is_authenticated, user.is_anonymous) == (True, False)
    assert (user.id, user.name, user.agent, user.delegation_token) == (
        agent.id,
        agent.name,
        agent,
        token,
    )
    assert user.chain is token.chain and user.acting_for == "user-1"
    with pytest.raises(AttributeError):
        user.no_such_field  # noqa: B018


@pytest.mark.parametrize("value", [None, ""])
def test_without_the_header_the_class_stands_aside(value: str | None) -> None:
    factory = APIRequestFactory()
    request = factory.get("/", **({} if value is None else {"HTTP_X_DELEGATION_TOKEN": value}))
    assert KavexAgentAuthentication().authenticate(request) is None
    assert not hasattr(request, "kavex_agent")


def refusal(token: str) -> str:
    from django.test import RequestFactory

    request = RequestFactory().get("/", HTTP_X_DELEGATION_TOKEN=token)
    with pytest.raises(AuthenticationFailed) as raised:
        KavexAgentAuthentication().authenticate(request)
    assert not hasattr(request, "kavex_agent")
    return str(raised.value.detail)


def own_lines(caplog: pytest.LogCaptureFixture) -> list[str]:
    """The lines the class logged (the 500's own line is the exception mapping's)."""
    return [record.getMessage() for record in caplog.records if record.name == LOGGER]


def server_fault(token: str) -> str:
    """The message of the 500 that answers a check the server could not make."""
    from django.test import RequestFactory

    request = RequestFactory().get("/", HTTP_X_DELEGATION_TOKEN=token)
    with pytest.raises(APIException) as raised:
        KavexAgentAuthentication().authenticate(request)
    assert raised.value.status_code == 500
    assert not hasattr(request, "kavex_agent")
    return str(raised.value.detail["message"])  # type: ignore[index]


@pytest.fixture
def validated(memory: MemoryStack, monkeypatch: pytest.MonkeyPatch) -> Any:
    """A delegation token that the gateway accepts whatever the registry says since."""
    from kavex.core.types.result import Result

    token = memory.delegate(memory.agent(), ["docs:read"])

    async def accept(raw: str) -> Any:
        return Result.ok(token)

    monkeypatch.setattr(memory.gateway, "validate_delegation_token", accept)
    return token


def test_an_invalid_token_is_refused_with_the_gateways_reason(memory: MemoryStack) -> None:
    assert refusal("not-a-token") == "Invalid delegation token"


@pytest.mark.parametrize("change", ["suspend", "revoke"])
def test_a_stopped_agent_is_refused(memory: MemoryStack, change: str) -> None:
    agent = memory.agent()
    token = memory.delegate(agent, ["docs:read"])
    run_sync(getattr(memory.gateway, f"{change}_agent")(agent.id))
    stopped = {"suspend": "is suspended", "revoke": "has been revoked"}[change]
    assert refusal(token.token) == f"Agent '{agent.id}' {stopped}."


@pytest.mark.parametrize("status", ["suspended", "revoked"])
def test_an_inactive_agent_is_refused_with_its_status(
    memory: MemoryStack, validated: Any, status: str
) -> None:
    change = {"suspended": "suspend_agent", "revoked": "revoke_agent"}[status]
    run_sync(getattr(memory.agents, change)(validated.agent_id))
    assert refusal(validated.token) == f"Agent '{validated.agent_id}' is {status}"


def test_an_agent_the_registry_lacks_is_refused_quietly(
    memory: MemoryStack,
    validated: Any,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
) -> None:
    async def missing(agent_id: str, organization_id: str | None = None) -> Any:
        return None

    monkeypatch.setattr(memory.agents, "get_agent", missing)
    assert refusal(validated.token) == f"Agent '{validated.agent_id}' not found"
    assert caplog.records == []


def test_failures_of_the_gateway_are_refusals(
    memory: MemoryStack, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    async def refused(raw: str) -> Any:
        raise AuthenticationError("token refused")

    monkeypatch.setattr(memory.gateway, "validate_delegation_token", refused)
    assert refusal("t") == "token refused"

    async def broken(raw: str) -> Any:
        raise OSError("registry down")

    monkeypatch.setattr(memory.gateway, "validate_delegation_token", broken)
    assert server_fault("t") == "Internal server error"  # no refusal of the token
    assert own_lines(caplog) == ["Unexpected error during DRF agent authentication"]


def test_a_failing_agent_lookup_is_logged(
    memory: MemoryStack,
    validated: Any,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
) -> None:
    async def broken(agent_id: str, organization_id: str | None = None) -> Any:
        raise OSError("registry down")

    monkeypatch.setattr(memory.agents, "get_agent", broken)
    caplog.set_level(logging.ERROR, LOGGER)
    # The agent may well exist: the server failed, and says so.
    assert server_fault(validated.token) == "Internal server error"
    assert own_lines(caplog) == ["Error looking up the delegation's agent"]


def test_without_a_gateway_the_configuration_message_is_given() -> None:
    assert refusal("t").startswith("IAMGateway not configured.")


def test_the_challenge_names_the_header() -> None:
    assert KavexAgentAuthentication().authenticate_header(None) == "X-Delegation-Token"
    response = call("not-a-token")
    assert response.status_code == 401
    assert response["WWW-Authenticate"] == "X-Delegation-Token"


def test_without_the_framework_the_module_names_the_extra(monkeypatch: pytest.MonkeyPatch) -> None:
    import importlib

    for name in [n for n in sys.modules if n.startswith("kavex.django.drf")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "rest_framework.authentication", None)
    with pytest.raises(ImportError, match=r"pip install kavex\[drf\]") as raised:
        importlib.import_module("kavex.django.drf.agent_authentication")
    assert isinstance(raised.value.__cause__, ImportError)
