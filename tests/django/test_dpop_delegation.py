"""A DPoP-bound session on the Django road: the middleware checks the request's proof once and
keeps its claims on the request, with which the session starts a delegation; the same token
without them starts none."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

import pytest
from django.http import HttpResponse
from django.test import RequestFactory

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.django.conf import set_iam_gateway
from kavex.django.middleware import KavexAuthenticationMiddleware
from kavex.django.utils import run_sync
from kavex.providers.dpop import StandaloneDPoPProvider
from kavex.providers.native import NativeProvider
from kavex.providers.native.config import NativeConfig

URL = "http://testserver/agents/start/"
ORGANIZATION = {"X-Organization-ID": "default"}
PASSWORD = "A-long-Passw0rd!"


@pytest.fixture
def gateway(native_config: Callable[..., NativeConfig]) -> Iterator[IAMGateway]:
    provider = NativeProvider(native_config())
    gateway = IAMGateway.from_fullstack_provider(provider, dpop_provider=StandaloneDPoPProvider())
    run_sync(gateway.initialize())
    set_iam_gateway(gateway)
    try:
        yield gateway
    finally:
        run_sync(gateway.close())


def test_a_bound_session_delegates_with_the_proof_the_middleware_checked(
    gateway: IAMGateway,
) -> None:
    key = DPoPClient()

    async def setting_up() -> tuple[str, str]:
        user = (
            await gateway.create_user_with_password(
                UserCreateInput(email="dpop-django@example.com"), PASSWORD, "default"
            )
        ).unwrap()
        bound = await gateway.create_dpop_bound_session(user, "default", key.jwk_thumbprint)
        agent = await gateway.register_agent(
            AgentRegistration(
                name="django-summariser",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id="default",
                allowed_scopes=["reports:read"],
            )
        )
        return bound.unwrap().access_token, agent.unwrap().id

    token, agent_id = run_sync(setting_up())
    nonce = run_sync(gateway.dpop_provider.generate_nonce())  # type: ignore[union-attr]
    proof = key.create_proof("POST", URL, access_token=token, nonce=nonce)
    request: Any = RequestFactory().post(
        URL, headers={"Authorization": f"DPoP {token}", "DPoP": proof, **ORGANIZATION}
    )
    KavexAuthenticationMiddleware(lambda request: HttpResponse())(request)
    assert request.kavex_user is not None and request.kavex_dpop_proof is not None

    def delegate(principal_token: str = token, **proof: Any) -> Any:
        return run_sync(
            gateway.delegate_to_agent(
                principal_token=principal_token,
                agent_id=agent_id,
                task=TaskContext(id="t-1", purpose="summarise"),
                scope=DelegationScope(scopes=["reports:read"]),
                **proof,
            )
        )

    assert delegate(dpop_proof=request.kavex_dpop_proof).is_ok
    refused = delegate()
    assert refused.error.code == ErrorCode.DPOP_REQUIRED
    assert "dpop_proof" in refused.error.message
    # A proof beside a bearer session, which is bound to no key, changes nothing.
    login = run_sync(
        gateway.authenticate(
            PasswordCredentials(email="dpop-django@example.com", password=PASSWORD), "default"
        )
    )
    assert login.token is not None
    assert delegate(login.token.access_token, dpop_proof=request.kavex_dpop_proof).is_ok
    # Another key's proof, checked as the request's, is no proof of the token's key.
    other = KavexAuthenticationMiddleware(lambda request: HttpResponse())
    stranger = DPoPClient()
    nonce = run_sync(gateway.dpop_provider.generate_nonce())  # type: ignore[union-attr]
    foreign: Any = RequestFactory().post(
        URL,
        headers={
            **ORGANIZATION,
            "Authorization": f"DPoP {token}",
            "DPoP": stranger.create_proof("POST", URL, access_token=token, nonce=nonce),
        },
    )
    other(foreign)
    assert foreign.kavex_user is None and foreign.kavex_dpop_proof is None
