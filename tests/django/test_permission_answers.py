"""Every permission guard, FastAPI's, Django's decorators and mixins and the REST framework's
classes, gives one answer to one case: a permission held passes, one not held is refused, and
a gateway that cannot answer is an error (500, logged) or, when its store is unreachable, an
outage (503), never a refusal that hides it. Served by real servers over the native store.

Sessions are kept apart from the store, so every check past the user's own list asks the
store's ``check_permission``.
"""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Any
from unittest import mock

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import UserCreateInput
from kavex.django.utils import run_sync
from kavex.providers.native import NativeConfig, NativeProvider
from tests.django.guarded import PERMISSION_GUARDED
from tests.django.serving import guard_answers
from tests.support.memory_providers import MemorySessionProvider
from tests.support.native_outage import Seeded, seed
from tests.support.replacements import FORMS

# Each edge's permission guards, by server.
FASTAPI_GUARDED = ["/permission", "/state/permission"]


class Failing:
    """The store, except that its ``check_permission`` raises ``error``."""

    def __init__(self, store: Any, error: Exception) -> None:
        self._store, self._error = store, error

    def __getattr__(self, name: str) -> Any:
        return getattr(self._store, name)

    async def check_permission(self, *args: Any) -> bool:
        raise self._error


class Case:
    """A gateway whose sessions are kept in memory (its keys in the store, so that it serves
    even without a user store), and the user whose session is sent."""

    def __init__(self, native: IAMGateway, user_store: Any, granted: bool) -> None:
        self.sessions = MemorySessionProvider()
        self.gateway = IAMGateway(
            session_provider=self.sessions,
            user_store=user_store,
            api_key_provider=native.api_key_provider,
        )
        self.granted = granted


# case -> (how its gateway's store answers, whether the user holds the permission, answer)
CASES: dict[str, tuple[Callable[[Any], Any], bool, int]] = {
    "held": (lambda store: store, True, 200),
    "not held": (lambda store: store, False, 403),
    "store fails": (
        lambda store: Failing(store, RuntimeError("the rights table is gone")),
        True,
        500,
    ),
    "no user store": (lambda store: None, True, 500),
    "store unreachable": (
        lambda store: Failing(store, ProviderUnavailableError("down", provider="postgresql")),
        True,
        503,
    ),
}


def _session(native: IAMGateway, case: Case, seeded: Seeded) -> str:
    """A session of the seeded user, or of a user of the organisation holding nothing."""
    user_id = seeded.user_id
    if not case.granted:
        plain = UserCreateInput(email=f"plain-{seeded.email}")
        user_id = run_sync(native.create_user(plain, seeded.organization_id)).value.id
    user = run_sync(native.get_user(user_id, seeded.organization_id)).value
    token = run_sync(case.sessions.create_session(user, seeded.organization_id))
    return token.access_token


def _guard_answers(gateway: IAMGateway, organization_id: str, token: str) -> dict[str, int]:
    """What each permission guard, served by each server, answers the session ``token``."""
    credential = {"Authorization": f"Bearer {token}"}
    return guard_answers(gateway, organization_id, credential, FASTAPI_GUARDED, PERMISSION_GUARDED)


@pytest.mark.parametrize("case", CASES)
def test_every_permission_guard_gives_one_answer(
    tenant: tuple[IAMGateway, Seeded], case: str, caplog: pytest.LogCaptureFixture
) -> None:
    native, seeded = tenant
    store_of, granted, expected = CASES[case]
    chosen = Case(native, store_of(native.user_store), granted)
    token = _session(native, chosen, seeded)
    with caplog.at_level(logging.ERROR):
        answers = _guard_answers(chosen.gateway, seeded.organization_id, token)
    assert answers == dict.fromkeys(answers, expected)
    if expected == 500:
        # Each error reached the log.
        errors = [record for record in caplog.records if record.levelno >= logging.ERROR]
        assert len(errors) >= len(answers)


async def _grants_nothing(original: Any, *args: Any) -> bool:
    """An application's permission policy that grants nothing, whatever the tables hold."""
    return False


@pytest.mark.parametrize("form", ["subclass", "mixin-first"])
def test_every_permission_guard_asks_the_store_s_own_permission_check(
    native_config: Callable[..., NativeConfig], form: str
) -> None:
    # Sessions and permissions in one store: the road that reads the permission names with
    # the session stands only while the store's check is the library's own.
    config = native_config(use_null_pool=True, enable_audit_log=False)
    seeded = run_sync(seed(config))
    store = FORMS[form].cls(NativeProvider, "check_permission", _grants_nothing)(config)
    gateway = IAMGateway(user_store=store, session_provider=store, organization_provider=store)
    try:
        answers = _guard_answers(gateway, seeded.organization_id, seeded.session_token)
    finally:
        run_sync(gateway.close())
    assert answers == dict.fromkeys(answers, 403)


async def _refuses_all(self: Any, *args: Any) -> bool:
    """A test double of the store's permission check: nothing is granted."""
    return False


def test_every_permission_guard_asks_a_check_patched_on_the_store_s_class_after_it_answered(
    native_config: Callable[..., NativeConfig],
) -> None:
    config = native_config(use_null_pool=True, enable_audit_log=False)
    seeded = run_sync(seed(config))
    store = NativeProvider(config)
    gateway = IAMGateway(user_store=store, session_provider=store, organization_provider=store)

    def answers() -> set[int]:
        return set(_guard_answers(gateway, seeded.organization_id, seeded.session_token).values())

    try:
        assert answers() == {200}
        with mock.patch.object(NativeProvider, "check_permission", _refuses_all):
            assert answers() == {403}
        assert answers() == {200}
    finally:
        run_sync(gateway.close())
