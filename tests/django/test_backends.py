from __future__ import annotations

from typing import Any

import pytest
from django.contrib.auth import authenticate, get_user_model
from django.test import RequestFactory, override_settings

from kavex.core.exceptions import AuthenticationError, ConfigurationError
from kavex.django.backends import KavexBackend, KavexTokenBackend
from kavex.django.conf import reload_settings
from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack

PASSWORD = "correct horse battery"


def with_kavex(**kavex: Any) -> None:
    with override_settings(KAVEX=kavex):
        reload_settings()


@pytest.fixture
def account(memory: MemoryStack) -> Any:
    return memory.provider.add_account(password=PASSWORD, email="ada@example.com", username="ada")


def test_a_token_logs_in_and_leaves_the_identity_on_the_request(memory: MemoryStack) -> None:
    user, token = memory.user_with_token(email="ada@example.com", permissions=("reports:read",))
    request = RequestFactory().get("/")
    django_user = authenticate(request, token=token, organization_id="org-1")
    assert django_user is not None and django_user.kavex_id == user.id
    assert (request.kavex_user.id, request.kavex_organization_id) == (user.id, "org-1")
    assert django_user.has_perm("reports:read")
    assert not django_user.has_perm("reports:write")


def test_credentials_log_in_under_an_address_or_a_username(
    memory: MemoryStack, account: Any
) -> None:
    by_email = authenticate(
        None, username="ada@example.com", password=PASSWORD, organization_id="org-1"
    )
    by_name = authenticate(None, username="ada", password=PASSWORD, organization_id="org-1")
    assert by_email is not None and by_name is not None and by_email.pk == by_name.pk
    assert authenticate(None, username="ada", password="wrong", organization_id="org-1") is None


def test_a_token_wins_over_credentials(memory: MemoryStack, account: Any) -> None:
    backend = KavexBackend()
    kwargs = {"username": "ada", "password": PASSWORD, "organization_id": "org-1"}
    assert backend.authenticate(None, token="invalid", **kwargs) is None
    assert backend.authenticate(None, token="", **kwargs) is not None


@pytest.mark.parametrize(
    "kwargs",
    [
        {"token": "t"},
        {"username": "ada", "password": ""},
        {"username": "", "password": PASSWORD},
        {"organization_id": "org-1"},
    ],
)
def test_without_organisation_or_complete_input_the_gateway_is_not_called(
    kwargs: dict[str, str], caplog: pytest.LogCaptureFixture
) -> None:
    request = RequestFactory().get("/")  # no gateway is registered: a call would be logged
    assert KavexBackend().authenticate(request, **kwargs) is None
    assert not hasattr(request, "kavex_user")
    assert caplog.records == []


def test_with_sync_off_the_identity_stays_on_the_request_only(memory: MemoryStack) -> None:
    with_kavex(USER_MODEL_SYNC=False)
    memory = MemoryStack()
    user, token = memory.user_with_token()
    request = RequestFactory().get("/")
    assert KavexBackend().authenticate(request, token=token, organization_id="org-1") is None
    assert request.kavex_user.id == user.id
    assert get_user_model().objects.count() == 0


@pytest.mark.parametrize(
    "kwargs", [{"token": "t"}, {"username": "ada", "password": PASSWORD}], ids=["token", "password"]
)
def test_without_a_gateway_the_login_fails_as_the_server_s_fault(kwargs: dict[str, str]) -> None:
    # Django's authenticate() raises it on: no refused login, no login_failed signal.
    with pytest.raises(ConfigurationError, match="IAMGateway"):
        authenticate(None, organization_id="org-1", **kwargs)


def test_a_gateway_refusal_is_quiet(
    memory: MemoryStack, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    async def refused(*args: Any, **kwargs: Any) -> None:
        raise AuthenticationError("refused")

    monkeypatch.setattr(memory.gateway, "validate_session", refused)
    assert KavexBackend().authenticate(None, token="t", organization_id="org-1") is None
    assert caplog.records == []


def test_an_inactive_identity_is_refused(memory: MemoryStack) -> None:
    _, token = memory.user_with_token(email="ada@example.com", is_active=False)
    request = RequestFactory().get("/")
    assert KavexBackend().authenticate(request, token=token, organization_id="org-1") is None
    assert not hasattr(request, "kavex_user")


def test_an_inactive_django_user_is_refused_everywhere(memory: MemoryStack) -> None:
    _, token = memory.user_with_token(email="ada@example.com", permissions=("a:b",))
    backend = KavexBackend()
    django_user = backend.authenticate(None, token=token, organization_id="org-1")
    assert backend.get_user(django_user.pk).pk == django_user.pk
    get_user_model().objects.filter(pk=django_user.pk).update(is_active=False)
    django_user.is_active = False
    assert backend.get_user(django_user.pk) is None
    assert backend.has_perm(django_user, "a:b") is False
    assert backend.authenticate(None, token=token, organization_id="org-1") is None


def test_get_user_of_an_unknown_key_is_none() -> None:
    assert KavexBackend().get_user(10**9) is None


def test_permissions_need_the_identity_user_and_ask_the_gateway_on_a_miss(
    memory: MemoryStack, monkeypatch: pytest.MonkeyPatch
) -> None:
    user, token = memory.user_with_token(email="ada@example.com", permissions=("own:perm",))
    backend = KavexBackend()
    django_user = backend.authenticate(None, token=token, organization_id="org-1")
    loaded = backend.get_user(django_user.pk)
    assert backend.has_perm(loaded, "own:perm") is False

    asked: list[tuple[Any, ...]] = []

    async def check(*args: Any) -> Any:
        from kavex.core.types.result import Result

        asked.append(args)
        return Result.ok(args[1] == "granted:perm")

    monkeypatch.setattr(memory.gateway, "check_permission", check)
    assert backend.has_perm(django_user, "own:perm", obj=object()) is True
    assert asked == []
    assert backend.has_perm(django_user, "granted:perm") is True
    assert backend.has_perm(django_user, "other:perm") is False
    assert asked[0] == (user.id, "granted:perm", "org-1")

    async def broken(*args: Any) -> Any:
        raise OSError("store down")

    monkeypatch.setattr(memory.gateway, "check_permission", broken)
    # A store that cannot answer is an error, never a missing permission.
    with pytest.raises(OSError, match="store down"):
        backend.has_perm(django_user, "granted:perm")


def test_the_token_backend_takes_tokens_only(memory: MemoryStack, account: Any) -> None:
    backend = KavexTokenBackend()
    assert backend.authenticate(None, username="ada", password=PASSWORD) is None
    # An empty token is a token here, so the parent takes the credentials road.
    assert (
        backend.authenticate(
            None, token="", username="ada", password=PASSWORD, organization_id="org-1"
        )
        is not None
    )
    _, token = memory.user_with_token()
    assert backend.authenticate(None, token=token, organization_id="org-1") is not None


def test_the_gateway_runs_on_the_shared_loop_from_any_thread(memory: MemoryStack) -> None:
    from concurrent.futures import ThreadPoolExecutor

    tokens = [memory.user_with_token(email=f"u{n}@example.com")[1] for n in range(6)]

    def login(token: str) -> Any:
        from django.db import connection

        try:
            return KavexBackend().authenticate(None, token=token, organization_id="org-1")
        finally:
            connection.close()

    with ThreadPoolExecutor(3) as pool:
        assert all(user is not None for user in pool.map(login, tokens))
    assert run_sync(memory.gateway.health_check()).is_ok
