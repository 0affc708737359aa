"""A store that fails while a guard checks a credential is a fault of the server, whichever
web edge meets it: every guard answers 500 for a failure that is no outage (an error of the
store's own, or one no library code expected), 503 for an outage, never the 401 (or 403) of a
credential refused. FastAPI's guards and Django's decorators, mixins and REST framework
classes, served by uvicorn and a WSGI server over the native store."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.exceptions import ProviderError, ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.django.utils import run_sync
from kavex.providers.native import NativeConfig, NativeProvider
from tests.django.serving import guard_answers
from tests.django.test_own_answers_at_the_edges import GUARDED, _answers
from tests.support.native_outage import PASSWORD, Seeded, seed
from tests.support.replacements import FORMS

# The store's method each kind of credential's check meets.
CHECKED_BY = {"session": "validate_session", "key": "validate_api_key", "delegation": "get_agent"}

FAULTS: dict[str, tuple[Callable[[], Exception], int]] = {
    "unexpected": (lambda: RuntimeError("lost the connection to db.internal"), 500),
    "provider error": (lambda: ProviderError("the store at db.internal failed"), 500),
    "outage": (lambda: ProviderUnavailableError("db.internal away", provider="native"), 503),
}


def _failing(fault: Callable[[], Exception]) -> Callable[..., Any]:
    async def fail(original: Any, *args: Any, **kwargs: Any) -> Any:
        raise fault()

    return fail


def _failing_gateway(config: NativeConfig, method: str, fault: Callable[[], Exception]) -> Any:
    """A gateway over one native store, in every slot, whose ``method`` raises ``fault``."""
    store = FORMS["subclass"].cls(NativeProvider, method, _failing(fault))(config)
    slots = ("auth_provider", "user_store", "session_provider", "organization_provider")
    return IAMGateway(**dict.fromkeys(slots, store), api_key_provider=store, agent_provider=store)


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("kind", CHECKED_BY)
def test_every_guard_answers_a_failing_store_as_the_server_s_fault(
    native_config: Callable[..., NativeConfig], kind: str, fault: str
) -> None:
    raised, status = FAULTS[fault]
    config = native_config(use_null_pool=True, enable_audit_log=False)
    seeded = run_sync(seed(config))
    gateway = _failing_gateway(config, CHECKED_BY[kind], raised)
    try:
        answers = _answers(gateway, seeded, kind)
    finally:
        run_sync(gateway.close())
    assert len(answers) == len(GUARDED[kind]["fastapi"]) + 2 * len(GUARDED[kind]["django"])
    assert answers == dict.fromkeys(answers, status)


# A proof names the URL it was signed for, which the Django guards build from the request's
# Host header; a host this server does not serve is the client's fault, not the server's.
FOREIGN_HOST = {
    "session": (
        lambda seeded: {"Authorization": f"DPoP {seeded.session_token}"},
        ["/reports/", "/reports-async/", "/reports-cbv/", "/public/api/reports/"],
    ),
    "key": (
        lambda seeded: {"X-API-Key": seeded.api_key},
        ["/keys/reports/", "/keys/reports-async/", "/keys/api/reports/"],
    ),
}


@pytest.mark.parametrize("kind", FOREIGN_HOST)
def test_a_proof_sent_to_a_host_not_served_is_refused_not_a_server_fault(
    tenant: tuple[IAMGateway, Seeded], kind: str
) -> None:
    gateway, seeded = tenant
    credential, paths = FOREIGN_HOST[kind]
    headers = {**credential(seeded), "DPoP": "a.proof.signed-elsewhere", "Host": "evil.example"}
    answers = guard_answers(gateway, seeded.organization_id, headers, [], paths)
    assert len(answers) == 2 * len(paths)
    assert answers == dict.fromkeys(answers, 401)


# A login through the authentication backend, by password or by token, and the store's method
# it meets (a password's check, then the opening of its session): a fault of the server is no
# refused login, which would count against the account.
LOGINS = {
    "password": ("password", "authenticate"),
    "password-session": ("password", "create_login_session"),
    "token": ("token", "validate_session"),
}


@pytest.mark.parametrize("server", ["uvicorn", "wsgi"])
@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("road", LOGINS)
def test_a_login_that_meets_a_failing_store_is_no_refused_login(
    native_config: Callable[..., NativeConfig], road: str, fault: str, server: str
) -> None:
    import httpx
    from django.contrib.auth.signals import user_login_failed

    from kavex.django.conf import set_iam_gateway
    from tests.django.serving import serve_project

    raised, status = FAULTS[fault]
    config = native_config(use_null_pool=True, enable_audit_log=False)
    seeded = run_sync(seed(config))
    by, method = LOGINS[road]
    gateway = _failing_gateway(config, method, raised)
    set_iam_gateway(gateway)
    refused: list[Any] = []

    def counted(**kwargs: Any) -> None:
        refused.append(kwargs["credentials"])

    user_login_failed.connect(counted)
    try:
        with serve_project(server) as url, httpx.Client(base_url=url, timeout=30) as client:
            org = seeded.organization_id
            if by == "password":
                body = {"email": seeded.email, "password": PASSWORD}
                answer = client.post("/public/login/", json={**body, "organization_id": org})
            else:
                headers = {"Authorization": f"Bearer {seeded.session_token}"}
                answer = client.get(
                    "/public/token-login/", headers={**headers, "X-Organization-ID": org}
                )
    finally:
        user_login_failed.disconnect(counted)
        run_sync(gateway.close())
    assert (answer.status_code, refused) == (status, [])


@pytest.mark.parametrize("server", ["uvicorn", "wsgi"])
def test_the_answer_to_a_failing_store_logs_where_it_failed(
    native_config: Callable[..., NativeConfig], caplog: pytest.LogCaptureFixture, server: str
) -> None:
    import logging

    import httpx

    from kavex.django.conf import set_iam_gateway
    from tests.django.serving import serve_project

    config = native_config(use_null_pool=True, enable_audit_log=False)
    seeded = run_sync(seed(config))
    gateway = _failing_gateway(config, "validate_session", FAULTS["unexpected"][0])
    set_iam_gateway(gateway)
    headers = {
        "Authorization": f"Bearer {seeded.session_token}",
        "X-Organization-ID": seeded.organization_id,
    }
    try:
        with (
            caplog.at_level(logging.ERROR, logger="kavex.django.exceptions"),
            serve_project(server) as url,
            httpx.Client(base_url=url, timeout=30) as client,
        ):
            answer = client.get("/reports/", headers=headers)
    finally:
        run_sync(gateway.close())
    assert answer.status_code == 500
    [record] = [r for r in caplog.records if r.name == "kavex.django.exceptions"]
    logged = logging.Formatter().format(record)
    # The failure the check met, where it was raised, as FastAPI's handlers log it.
    assert "Traceback (most recent call last)" in logged
    assert "RuntimeError: lost the connection to db.internal" in logged
