"""An inactive organisation admits nothing on any Django road, and each refusal says why: the
middlewares with the decorators, the mixins and the require-authentication middleware, the
view decorators on their own, and the REST framework classes; the test project served by a
real ASGI server and a WSGI server over the native store."""

from __future__ import annotations

import uuid
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import httpx
import pytest
from django.test import override_settings

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import (
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    UserCreateInput,
)
from kavex.django.conf import set_iam_gateway
from kavex.django.utils import run_sync
from kavex.providers.native import NativeProvider
from kavex.providers.native.config import NativeConfig
from tests.django.guarded import AGENT_GUARDED
from tests.django.project.settings import SETTINGS
from tests.providers.native.conftest import native_config
from tests.support.asgi_server import serve
from tests.support.native_chains import DOCS, TASK
from tests.support.native_store import grant
from tests.support.wsgi_server import serve_wsgi

__all__ = ["native_config"]  # a fixture used from the native tests

PASSWORD = "A-long-native-Passw0rd!"
# Every guard of the test project by the credential it reads; the REST framework views that
# leave authentication to the middleware answer 403, the framework's status for a refusal
# without a challenge to send.
SESSION_GUARDED = {
    "/me/": 401,
    "/reports/": 401,
    "/reports-async/": 401,
    "/reports-cbv/": 401,
    "/reports-cbv-async/": 401,
    "/reports-twice-guarded/": 401,
    "/public/api/reports/": 401,
    "/public/api/reports-by-middleware/": 403,
}
KEY_GUARDED = {
    "/keys/reports/": 401,
    "/keys/reports-async/": 401,
    "/keys/reports-cbv-async/": 401,
    "/keys/api/reports/": 401,
    "/keys/api/reports-by-middleware/": 403,
}
DELEGATION_GUARDED = dict.fromkeys(AGENT_GUARDED, 401)
# Without the Kavex middlewares only the decorators check a credential, on their own.
DECORATED = ["/reports/", "/reports-async/", "/keys/reports/", "/keys/reports-async/"]
WITHOUT_KAVEX = ["kavex.django.exceptions.KavexExceptionMiddleware"]


@dataclass(frozen=True)
class Tenant:
    """One organisation with a user's session, a key and a delegation of its own."""

    organization_id: str
    headers: dict[str, dict[str, str]]

    def credentials(self, path: str) -> dict[str, str]:
        kind = (
            "session" if path in SESSION_GUARDED else "key" if path in KEY_GUARDED else "delegation"
        )
        return {**self.headers[kind], "X-Organization-ID": self.organization_id}


async def _seed(gateway: IAMGateway) -> Tenant:
    native = gateway.organization_provider
    assert native is not None
    org = (
        await native.create_organization(
            OrganizationCreateInput(name=f"Reports {uuid.uuid4().hex[:8]}")
        )
    ).id
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    user = (
        await gateway.create_user_with_password(UserCreateInput(email=email), PASSWORD, org)
    ).unwrap()
    await grant(native, "reports:read", user_id=user.id)
    login = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), org)
    assert login.token is not None
    _, key = await native.create_api_key(  # type: ignore[attr-defined]
        "reports", ApiKeyTier.ORGANIZATION, organization_id=org, scopes=["reports:read"]
    )
    agent = (
        await gateway.register_agent(
            AgentRegistration(
                name="reader",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=org,
                allowed_scopes=["docs:*"],
            )
        )
    ).unwrap()
    principal = gateway.mint_principal_jwt(user.id, organization_id=org).unwrap()
    delegated = (await gateway.delegate_to_agent(principal, agent.id, TASK, DOCS)).unwrap()
    return Tenant(
        org,
        {
            "session": {"Authorization": f"Bearer {login.token.access_token}"},
            "key": {"X-API-Key": key},
            "delegation": {"X-Delegation-Token": delegated.token},
        },
    )


@pytest.fixture
def tenant(native_config: Callable[..., NativeConfig]) -> Iterator[tuple[IAMGateway, Tenant]]:
    """The tenant, its store living on the bridge loop the Django integration runs on."""
    native = NativeProvider(native_config())
    gateway = IAMGateway(
        auth_provider=native,
        user_store=native,
        session_provider=native,
        organization_provider=native,
        api_key_provider=native,
        agent_provider=native,
    )
    run_sync(gateway.initialize())
    try:
        yield gateway, run_sync(_seed(gateway))
    finally:
        run_sync(gateway.close())


def _set_active(gateway: IAMGateway, tenant: Tenant, active: bool) -> None:
    update = OrganizationUpdateInput(is_active=active)
    run_sync(gateway.organization_provider.update_organization(tenant.organization_id, update))  # type: ignore[union-attr]


@pytest.mark.parametrize("server", ["uvicorn", "wsgi"])
@pytest.mark.parametrize("middleware", ["with-middleware", "without-middleware"])
def test_an_inactive_organisation_is_refused_saying_so_on_every_road(
    tenant: tuple[IAMGateway, Tenant], server: str, middleware: str
) -> None:
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    gateway, seeded = tenant
    set_iam_gateway(gateway)
    guarded = {**SESSION_GUARDED, **KEY_GUARDED, **DELEGATION_GUARDED}
    if middleware == "without-middleware":
        guarded = {path: guarded[path] for path in DECORATED}
    chain = SETTINGS["MIDDLEWARE"] if middleware == "with-middleware" else WITHOUT_KAVEX
    inactive = f"Organization '{seeded.organization_id}' is inactive"
    with override_settings(MIDDLEWARE=chain):
        app = ASGIHandler() if server == "uvicorn" else WSGIHandler()
        with (
            (serve if server == "uvicorn" else serve_wsgi)(app) as url,  # type: ignore[operator]
            httpx.Client(base_url=url, timeout=30) as client,
        ):

            def answers() -> dict[str, tuple[int, str]]:
                found = {}
                for path in guarded:
                    answer = client.get(path, headers=seeded.credentials(path))
                    body = answer.json()
                    message = body.get("message", body.get("detail", ""))
                    found[path] = (answer.status_code, str(message)[: len(inactive)])
                return found

            assert {path: status for path, (status, _) in answers().items()} == dict.fromkeys(
                guarded, 200
            )
            _set_active(gateway, seeded, False)
            try:
                refused = answers()
            finally:
                _set_active(gateway, seeded, True)
            assert refused == {path: (status, inactive) for path, status in guarded.items()}
            restored = answers()
            assert {path: status for path, (status, _) in restored.items()} == dict.fromkeys(
                guarded, 200
            )
