"""An inactive organisation admits nothing on any Django road, and each refusal says why: the
middlewares with the decorators, the mixins and the require-authentication middleware, the
view decorators on their own, and the REST framework classes; the test project served by a
real ASGI server and a WSGI server over the native store."""

from __future__ import annotations

from typing import Any

import httpx
import pytest
from django.test import override_settings

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import OrganizationUpdateInput
from kavex.django.conf import set_iam_gateway
from kavex.django.utils import run_sync
from tests.django.guarded import AGENT_GUARDED
from tests.django.project.settings import SETTINGS
from tests.support.asgi_server import serve
from tests.support.native_outage import Seeded
from tests.support.wsgi_server import serve_wsgi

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


def _credentials(seeded: Seeded, path: str) -> dict[str, str]:
    if path in SESSION_GUARDED:
        presented = {"Authorization": f"Bearer {seeded.session_token}"}
    elif path in KEY_GUARDED:
        presented = {"X-API-Key": seeded.api_key}
    else:
        presented = {"X-Delegation-Token": seeded.delegation_token}
    return {**presented, "X-Organization-ID": seeded.organization_id}


def _set_active(gateway: IAMGateway, seeded: Seeded, active: bool) -> None:
    update = OrganizationUpdateInput(is_active=active)
    organizations: Any = gateway.organization_provider
    run_sync(organizations.update_organization(seeded.organization_id, update))


@pytest.mark.parametrize("server", ["uvicorn", "wsgi"])
@pytest.mark.parametrize("middleware", ["with-middleware", "without-middleware"])
def test_an_inactive_organisation_is_refused_saying_so_on_every_road(
    tenant: tuple[IAMGateway, Seeded], server: str, middleware: str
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
                    answer = client.get(path, headers=_credentials(seeded, path))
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
