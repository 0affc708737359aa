"""An application's own answer of a gateway or store method is the one every web guard gives,
whatever form its replacement takes, one of the library's own decorators wrapped around it
too: FastAPI's permission, session, API key and agent guards, and Django's decorators, mixins
and REST framework classes, served by uvicorn and a WSGI server over the native store."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.result import ErrorCode, Result
from kavex.django.utils import run_sync
from kavex.providers.native import NativeConfig, NativeProvider
from tests.django.guarded import AGENT_GUARDED, PERMISSION_GUARDED
from tests.django.serving import guard_answers
from tests.support.native_outage import Seeded, seed
from tests.support.replacements import FORMS

# The guards of each kind of credential, by server, and what each answers a refusal. The
# REST framework's views that leave authentication to the middleware answer a refused
# credential 403, the framework's status for a refusal without a challenge to send.
BY_MIDDLEWARE = ("/public/api/reports-by-middleware/", "/keys/api/reports-by-middleware/")
GUARDED = {
    "session": {
        "fastapi": ["/user", "/permission", "/state/permission"],
        "django": PERMISSION_GUARDED,
    },
    "permission": {"fastapi": ["/permission", "/state/permission"], "django": PERMISSION_GUARDED},
    "key": {
        "fastapi": ["/key/identity", "/key/scope", "/dpop/key"],
        "django": [
            "/keys/reports/",
            "/keys/reports-async/",
            "/keys/api/reports/",
            BY_MIDDLEWARE[1],
        ],
    },
    # The road that may check a proof of the key's possession: FastAPI's alone.
    "key-with-proof": {"fastapi": ["/dpop/key"], "django": []},
    "delegation": {"fastapi": ["/agent/scope", "/agent/me"], "django": AGENT_GUARDED},
}


def _refused_with(kind: str, path: str) -> int:
    if kind == "permission":
        return 403
    return 403 if path in BY_MIDDLEWARE else 401


async def _none(original: Any, *args: Any, **kwargs: Any) -> Any:
    return None


async def _grants_nothing(original: Any, *args: Any, **kwargs: Any) -> bool:
    return False


async def _deactivated(original: Any, *args: Any, **kwargs: Any) -> Any:
    found = await original(*args, **kwargs)
    return None if found is None else found.model_copy(update={"is_active": False})


async def _suspended(original: Any, *args: Any, **kwargs: Any) -> Any:
    found = await original(*args, **kwargs)
    return None if found is None else found.model_copy(update={"status": "suspended"})


def _refusal(code: ErrorCode) -> Callable[..., Any]:
    async def refuse(original: Any, *args: Any, **kwargs: Any) -> Result[Any]:
        return Result.err_from_code(code, "Refused by the application's own rule")

    return refuse


async def _nothing_granted(original: Any, *args: Any, **kwargs: Any) -> Result[bool]:
    return Result.ok(False)


@dataclass(frozen=True)
class Own:
    """Who answers ``method`` its own way (the gateway or its store), how, and the guards of
    the credential that answer then refuses."""

    owner: str
    method: str
    replacement: Callable[..., Any]
    refuses: str


OWN = {
    f"{own.owner}:{own.method}": own
    for own in (
        Own("gateway", "validate_session", _refusal(ErrorCode.SESSION_NOT_FOUND), "session"),
        Own("gateway", "check_permission", _nothing_granted, "permission"),
        Own(
            "gateway",
            "validate_api_key_with_proof",
            _refusal(ErrorCode.API_KEY_INVALID),
            "key-with-proof",
        ),
        Own(
            "gateway",
            "validate_delegation_token",
            _refusal(ErrorCode.DELEGATION_TOKEN_INVALID),
            "delegation",
        ),
        Own("store", "validate_session", _none, "session"),
        Own("store", "check_permission", _grants_nothing, "permission"),
        Own("store", "validate_api_key", _none, "key"),
        Own("store", "get_agent", _suspended, "delegation"),
        Own("store", "get_user_by_id", _deactivated, "delegation"),
    )
}


def _gateway(config: NativeConfig, form: str, own: Own) -> IAMGateway:
    replace = FORMS[form].cls
    store_class = NativeProvider
    gateway_class = IAMGateway
    if own.owner == "store":
        store_class = replace(NativeProvider, own.method, own.replacement)
    else:
        gateway_class = replace(IAMGateway, own.method, own.replacement)
    store = store_class(config)
    slots = ("auth_provider", "user_store", "session_provider", "organization_provider")
    return gateway_class(
        **dict.fromkeys(slots, store), api_key_provider=store, agent_provider=store
    )


def _answers(gateway: IAMGateway, seeded: Seeded, kind: str) -> dict[str, int]:
    """What each guard of the credential ``kind``, served by each server, answers it."""
    credential = {
        "session": {"Authorization": f"Bearer {seeded.session_token}"},
        "permission": {"Authorization": f"Bearer {seeded.session_token}"},
        "key": {"X-API-Key": seeded.api_key},
        "key-with-proof": {"X-API-Key": seeded.api_key},
        "delegation": {"X-Delegation-Token": seeded.delegation_token},
    }[kind]
    guarded = GUARDED[kind]
    return guard_answers(
        gateway, seeded.organization_id, credential, guarded["fastapi"], guarded["django"]
    )


@pytest.mark.parametrize("own", OWN)
@pytest.mark.parametrize("form", ["subclass", "library-decorated"])
def test_every_guard_gives_the_application_s_own_answer(
    native_config: Callable[..., NativeConfig], form: str, own: str
) -> None:
    case = OWN[own]
    config = native_config(use_null_pool=True, enable_audit_log=False)
    seeded = run_sync(seed(config))
    gateway = _gateway(config, form, case)
    try:
        answers = _answers(gateway, seeded, case.refuses)
    finally:
        run_sync(gateway.close())
    assert answers == {
        served: _refused_with(case.refuses, served.partition(" ")[2]) for served in answers
    }
