"""Both web edges answer a credential check by one rule: a guard answers about its own
credential only, so an outage met checking another of the request's credentials neither
refuses a valid one nor stands in for a missing one. The same
request goes to FastAPI's guards under uvicorn and to the test project's decorators, mixins
and REST framework classes under uvicorn and a WSGI server, over the native store."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.django.utils import run_sync
from kavex.providers.native import NativeConfig, NativeProvider
from tests.django.guarded import PERMISSION_GUARDED
from tests.django.serving import guard_answers
from tests.support.native_outage import Seeded, seed
from tests.support.replacements import FORMS

USER_GUARDED = {
    "fastapi": ["/user", "/permission", "/state/permission"],
    "django": ["/me/", *PERMISSION_GUARDED],
}
KEY_GUARDED = {
    "fastapi": ["/key/identity", "/key/scope"],
    "django": [
        "/keys/reports/",
        "/keys/reports-async/",
        "/keys/reports-cbv-async/",
        "/keys/api/reports/",
    ],
}
# The REST framework view that leaves authentication to the middleware answers a missing
# credential 403, the framework's status for a refusal without a challenge to send.
BY_MIDDLEWARE = "/public/api/reports-by-middleware/"
SLOTS = ("auth_provider", "user_store", "session_provider", "organization_provider")


async def _away(original: Any, *args: Any, **kwargs: Any) -> Any:
    raise ProviderUnavailableError("the key store at keys.internal is away", provider="keys")


def _failing(method: str, replacement: Callable[..., Any]) -> Callable[[NativeConfig], Any]:
    return lambda config: FORMS["subclass"].cls(NativeProvider, method, replacement)(config)


@dataclass(frozen=True)
class Case:
    """A request, the stores it meets, the guards asked and what each answers."""

    credential: Callable[[Seeded], dict[str, str]]
    guarded: dict[str, list[str]]
    status: int
    # Slot -> a store for it, made of the config, in place of the plain native store.
    stores: dict[str, Callable[[NativeConfig], Any]] = field(default_factory=dict)


def _bearer(seeded: Seeded) -> dict[str, str]:
    return {"Authorization": f"Bearer {seeded.session_token}"}


def _key(seeded: Seeded) -> dict[str, str]:
    return {"X-API-Key": seeded.api_key}


CASES = {
    # Another credential's outage says nothing of the one the guard reads.
    "key store away, valid session": Case(
        lambda s: {**_bearer(s), **_key(s)},
        USER_GUARDED,
        200,
        stores={"api_key_provider": _failing("validate_api_key", _away)},
    ),
    "key store away, no session": Case(
        _key, USER_GUARDED, 401, stores={"api_key_provider": _failing("validate_api_key", _away)}
    ),
    "session store away, valid key": Case(
        lambda s: {**_bearer(s), **_key(s)},
        KEY_GUARDED,
        200,
        stores={"session_provider": _failing("validate_session", _away)},
    ),
}


def _expected(status: int, served: str) -> int:
    return 403 if status == 401 and served.endswith(f" {BY_MIDDLEWARE}") else status


@pytest.mark.parametrize("name", CASES)
def test_both_edges_give_one_answer(native_config: Callable[..., NativeConfig], name: str) -> None:
    case = CASES[name]
    config = native_config(use_null_pool=True, enable_audit_log=False)
    seeded = run_sync(seed(config))
    store = NativeProvider(config)
    slots: dict[str, Any] = {
        **dict.fromkeys(SLOTS, store),
        "api_key_provider": store,
        "agent_provider": store,
    }
    slots.update({slot: make(config) for slot, make in case.stores.items()})
    gateway = IAMGateway(**slots)
    guarded = case.guarded
    try:
        answers = guard_answers(
            gateway,
            seeded.organization_id,
            case.credential(seeded),
            guarded["fastapi"],
            guarded["django"],
        )
    finally:
        run_sync(gateway.close())
    assert answers == {served: _expected(case.status, served) for served in answers}
