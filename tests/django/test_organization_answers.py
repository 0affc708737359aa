"""A credential of one organisation gets one answer wherever it is presented: admitted in its
own organisation, refused in another and in an organisation named empty, which holds nobody
(where FastAPI's application-state dependencies read an empty one as the state's default).
The same three cases go to the gateway and to every web road, FastAPI's and Django's (under an
ASGI and a WSGI server), over the native store, the real Keycloak realm and Stack Auth."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field
from typing import Any

import httpx
import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import OrganizationCreateInput
from kavex.django.conf import set_iam_gateway as set_django_gateway
from kavex.django.utils import run_sync
from kavex.fastapi import set_iam_gateway as set_fastapi_gateway
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.fastapi.routes import build_app
from tests.support.asgi_server import serve
from tests.support.keycloak import KeycloakServer
from tests.support.native_outage import Seeded
from tests.support.stackauth_outage import TEAM, seeded_standin, stackauth_gateway
from tests.support.wsgi_server import serve_wsgi

# The Keycloak holder is asked for by name: the module runs beside the run's one Keycloak.
pytestmark = pytest.mark.keycloak

# Where the credential is presented, and whether it is admitted there.
PLACES = {"its own": "admitted", "another": "refused", "named empty": "refused"}


@dataclass
class Holder:
    """A provider's gateway, what a caller of one organisation holds, and another
    organisation. ``roads`` names the web roads a credential header is sent on, by server."""

    gateway: IAMGateway
    home: str
    other: str
    session: str
    api_key: str | None = None
    delegation: str | None = None
    roads: dict[str, dict[str, dict[str, str]]] = field(default_factory=dict)

    def organization(self, place: str) -> str:
        return {"its own": self.home, "another": self.other, "named empty": ""}[place]


def _bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def _session_roads(holder: Holder) -> None:
    bearer = _bearer(holder.session)
    holder.roads = {
        "fastapi": {"/user": bearer, "/state/user": bearer},
        "django": {"/me/": bearer},
    }


@pytest.fixture
def native(tenant: tuple[IAMGateway, Seeded]) -> Holder:
    gateway, seeded = tenant
    organizations: Any = gateway.organization_provider
    other = run_sync(organizations.create_organization(OrganizationCreateInput(name="Other")))
    holder = Holder(
        gateway,
        seeded.organization_id,
        other.id,
        seeded.session_token,
        seeded.api_key,
        seeded.delegation_token,
    )
    _session_roads(holder)
    key = {"X-API-Key": seeded.api_key}
    chain = {"X-Delegation-Token": seeded.delegation_token}
    holder.roads["fastapi"].update({"/key/scope": key, "/agent/scope": chain})
    holder.roads["django"].update(
        {
            "/public/api/reports/": _bearer(seeded.session_token),
            "/keys/reports/": key,
            "/keys/api/reports/": key,
            "/agents/docs/": chain,
            "/agents/docs-api/": chain,
        }
    )
    return holder


@pytest.fixture
def keycloak(keycloak_server: KeycloakServer, keycloak_config: KeycloakConfig) -> Iterator[Holder]:
    provider = KeycloakProvider(keycloak_config)
    gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
    # bob is at home in org-acme only; the realm knows org-second too.
    holder = Holder(
        gateway, "org-acme", "org-second", keycloak_server.password_grant("bob")["access_token"]
    )
    _session_roads(holder)
    try:
        yield holder
    finally:
        run_sync(gateway.close())


@pytest.fixture
def stackauth() -> Iterator[Holder]:
    standin, token = seeded_standin()
    standin.add_team("Elsewhere", "t-elsewhere")
    with serve(standin) as url:
        gateway = stackauth_gateway(standin, url)
        holder = Holder(gateway, TEAM, "t-elsewhere", token)
        _session_roads(holder)
        try:
            yield holder
        finally:
            run_sync(gateway.close())


async def _gateway_answers(holder: Holder) -> dict[str, str]:
    answers = {}
    for place in PLACES:
        organization = holder.organization(place)
        session = await holder.gateway.validate_session(holder.session, organization)
        answers[f"gateway session, {place}"] = _said(session.is_ok)
        if holder.api_key is not None:
            key = await holder.gateway.validate_api_key_with_proof(
                holder.api_key,
                http_method="GET",
                http_uri="http://x/",
                organization_id=organization,
            )
            answers[f"gateway API key, {place}"] = _said(key.is_ok)
    return answers


def _said(admitted: bool | int) -> str:
    if admitted is True or admitted == 200:
        return "admitted"
    if admitted is False or admitted in (401, 403):
        return "refused"
    return f"answered {admitted}"


@contextmanager
def _servers(holder: Holder) -> Iterator[dict[str, str]]:
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    set_fastapi_gateway(holder.gateway, holder.home)
    set_django_gateway(holder.gateway)
    app = build_app()
    app.state.iam_gateway, app.state.default_organization_id = holder.gateway, holder.home
    try:
        with ExitStack() as servers:
            yield {
                "fastapi": servers.enter_context(serve(app)),
                "django-asgi": servers.enter_context(serve(ASGIHandler())),
                "django-wsgi": servers.enter_context(serve_wsgi(WSGIHandler())),
            }
    finally:
        reset_global_state()


def _web_answers(holder: Holder) -> dict[str, str]:
    answers = {}
    with _servers(holder) as urls, httpx.Client(timeout=30) as client:
        for server, url in urls.items():
            roads = holder.roads["fastapi" if server == "fastapi" else "django"]
            for path, credential in roads.items():
                for place in PLACES:
                    organization = holder.organization(place)
                    if server == "fastapi":
                        sent = client.get(
                            f"{url}{path}",
                            params={"organization_id": organization},
                            headers=credential,
                        )
                    else:
                        sent = client.get(
                            f"{url}{path}",
                            headers={**credential, "X-Organization-ID": organization},
                        )
                    answers[f"{server} {path}, {place}"] = _said(sent.status_code)
    return answers


HOLDERS: dict[str, Callable[[pytest.FixtureRequest], Holder]] = {
    name: (lambda request, name=name: request.getfixturevalue(name))  # type: ignore[misc]
    for name in ("native", "keycloak", "stackauth")
}


@pytest.mark.parametrize("provider", HOLDERS)
def test_a_credential_of_one_organisation_gets_one_answer_everywhere(
    request: pytest.FixtureRequest, provider: str
) -> None:
    holder = HOLDERS[provider](request)
    answers = {**run_sync(_gateway_answers(holder)), **_web_answers(holder)}
    expected = {road: PLACES[road.rsplit(", ", 1)[1]] for road in answers}
    # FastAPI's application-state dependencies take an empty organisation as none: the state's
    # default, here the credential's own, serves.
    expected["fastapi /state/user, named empty"] = "admitted"
    assert answers == expected
