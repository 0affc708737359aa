from __future__ import annotations

import copy
import logging
import sys
from datetime import timedelta
from typing import Any

import pytest
from django.test import override_settings
from django.utils import timezone
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from rest_framework.exceptions import APIException, AuthenticationFailed
from rest_framework.permissions import IsAuthenticated
from rest_framework.request import Request
from rest_framework.test import APIRequestFactory

from kavex.core.exceptions import AuthenticationError, ConfigurationError
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import KeyBindingMode
from kavex.django.conf import reload_settings, set_iam_gateway
from kavex.django.drf.authentication import (
    ApiKeyIdentityUser,
    KavexAPIKeyAuthentication,
    KavexAuthentication,
    KavexOrOAuth2Authentication,
    KavexUser,
)
from kavex.django.testing.mock_gateway import MockAPIKeyProvider, MockIAMGateway
from tests.django.conftest import MemoryStack
from tests.django.drf.callers import call, guarded, keyed, signed_in
from tests.support.hostile import unencodable_text
from tests.support.memory_providers import MemoryUserStore

LOGGER = "kavex.django.drf.authentication"


def drf_request(**meta: str) -> Request:
    return Request(APIRequestFactory().get("/", **meta))


def refusal(authentication: Any, **meta: str) -> str:
    with pytest.raises(AuthenticationFailed) as raised:
        authentication.authenticate(drf_request(**meta))
    return str(raised.value.detail)


def answered(raised: APIException, server_fault: bool) -> str:
    """What the client is told: a refusal's detail (401), or a fault's message (500)."""
    if not server_fault:
        assert isinstance(raised, AuthenticationFailed)
        return str(raised.detail)
    assert raised.status_code == 500
    return str(raised.detail["message"])  # type: ignore[index]


def records(caplog: pytest.LogCaptureFixture) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class Raising:
    """A gateway whose every check raises ``error``."""

    def __init__(self, error: Exception) -> None:
        self.error = error
        self.api_key_provider = self

    async def validate_session(self, token: str, organization_id: str) -> Any:
        raise self.error

    async def validate_api_key(self, key: str) -> Any:
        raise self.error


# Bearer tokens


@pytest.mark.parametrize(
    "meta",
    [
        {},
        {"HTTP_AUTHORIZATION": "Basic dXNlcjpwYXNz"},
        {"HTTP_AUTHORIZATION": "Bearer"},
        {"HTTP_AUTHORIZATION": "Bearer two parts"},
        {"HTTP_X_API_KEY": "some-key"},
    ],
)
def test_a_request_without_a_bearer_token_is_left_to_the_next_class(meta: dict[str, str]) -> None:
    assert KavexAuthentication().authenticate(drf_request(**meta)) is None


def test_a_valid_token_admits_its_user_in_the_headers_organisation(memory: MemoryStack) -> None:
    user, meta = signed_in(memory, organization_id="org-2")
    request = drf_request(**meta)
    request_user, credential = KavexAuthentication().authenticate(request)
    assert isinstance(request_user, KavexUser)
    assert (request_user.is_authenticated, request_user.is_anonymous) == (True, False)
    assert request_user.kavex_user is request.kavex_user
    assert (request.kavex_user.id, request.kavex_organization_id) == (user.id, "org-2")
    assert request_user.id == user.id
    assert credential == meta["HTTP_AUTHORIZATION"].split()[1]


def test_a_token_of_another_organisation_is_an_invalid_token(
    memory: MemoryStack, caplog: pytest.LogCaptureFixture
) -> None:
    _, meta = signed_in(memory)
    meta["HTTP_X_ORGANIZATION_ID"] = "org-2"
    assert refusal(KavexAuthentication(), **meta) == "Invalid token"
    assert records(caplog) == []


def test_without_the_header_the_default_organisation_applies(memory: MemoryStack) -> None:
    user, meta = signed_in(memory)
    del meta["HTTP_X_ORGANIZATION_ID"]
    assert refusal(KavexAuthentication(), **meta).startswith("organization_id is required.")
    with override_settings(KAVEX={"DEFAULT_ORGANIZATION_ID": "org-1"}):
        reload_settings()
        memory = MemoryStack()  # the reload dropped the registration
        user, meta = signed_in(memory)
        del meta["HTTP_X_ORGANIZATION_ID"]
        request = drf_request(**meta)
        assert KavexAuthentication().authenticate(request) is not None
        assert (request.kavex_user.id, request.kavex_organization_id) == (user.id, "org-1")


@pytest.mark.parametrize(
    "gateway, detail, logged",
    [
        (None, "IAMGateway not configured.", False),
        (Raising(AuthenticationError("Token revoked")), "Token revoked", False),
        (Raising(ConfigurationError("Keycloak realm unset")), "Keycloak realm unset", False),
        # A failing store is a fault of the server, no refusal of the token.
        (Raising(RuntimeError("db-7 refused 10.0.0.3")), "Internal server error", True),
        (MockIAMGateway(), "Invalid token", False),
    ],
)
def test_failed_checks_are_refused_in_the_frameworks_form(
    gateway: Any, detail: str, logged: bool, caplog: pytest.LogCaptureFixture
) -> None:
    set_iam_gateway(gateway)
    request = drf_request(HTTP_AUTHORIZATION="Bearer abc", HTTP_X_ORGANIZATION_ID="org-1")
    with pytest.raises(APIException) as raised:
        KavexAuthentication().authenticate(request)
    assert answered(raised.value, logged).startswith(detail)
    assert not hasattr(request, "kavex_user")
    expected = [(logging.ERROR, "Unexpected error during DRF token authentication")]
    assert records(caplog) == (expected if logged else [])
    if logged:
        assert "db-7 refused" not in str(raised.value.detail)


def test_a_refused_token_answers_401_with_the_challenge(memory: MemoryStack) -> None:
    response = call(
        guarded(authentication=[KavexAuthentication]),
        {"HTTP_AUTHORIZATION": "Bearer forged", "HTTP_X_ORGANIZATION_ID": "org-1"},
    )
    assert (response.status_code, response.data["detail"]) == (401, "Invalid token")
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'


@pytest.mark.parametrize("sync", [True, False])
def test_the_django_user_rides_on_the_identity_user_only_when_sync_is_on(
    memory: MemoryStack, sync: bool
) -> None:
    from django.contrib.auth import get_user_model

    with override_settings(KAVEX={"USER_MODEL_SYNC": sync}):
        reload_settings()
        memory = MemoryStack()
        user, meta = signed_in(memory)
        request = drf_request(**meta)
        request_user, _ = KavexAuthentication().authenticate(request)
    if sync:
        django_user = get_user_model().objects.get(kavex_id=user.id)
        assert request_user._django_user == django_user
        assert not hasattr(request, "_django_user")
    else:
        assert not hasattr(request.kavex_user, "_django_user")
        assert not get_user_model().objects.exists()


def test_a_failing_user_sync_does_not_refuse_the_request(
    memory: MemoryStack, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    from kavex.django.user_sync import UserSynchronizer

    def fail(self: Any, kavex_user: Any) -> Any:
        raise RuntimeError("cache down")

    monkeypatch.setattr(UserSynchronizer, "sync_user", fail)
    _, meta = signed_in(memory)
    request = drf_request(**meta)
    assert KavexAuthentication().authenticate(request) is not None
    assert not hasattr(request.kavex_user, "_django_user")
    assert records(caplog)[0][0] == logging.WARNING


def test_the_wrappers_read_through_to_the_identity(memory: MemoryStack) -> None:
    user, _ = signed_in(memory)
    wrapper = KavexUser(user)
    assert wrapper.has_permission("x:y") is False
    with pytest.raises(AttributeError):
        wrapper.no_such_field  # noqa: B018
    # Copying builds the wrapper without calling its constructor: no endless look-up.
    assert copy.copy(wrapper).kavex_user is user
    assert copy.copy(ApiKeyIdentityUser(None)).api_key_identity is None  # type: ignore[arg-type]


def test_the_challenges_come_from_the_class_attributes() -> None:
    class Realm(KavexAuthentication):
        keyword = "Token"
        www_authenticate_realm = "reports"

    assert KavexAuthentication().authenticate_header(None) == 'Bearer realm="api"'
    assert KavexAPIKeyAuthentication().authenticate_header(None) == 'APIKey realm="api"'
    assert Realm().authenticate_header(None) == 'Token realm="reports"'
    assert KavexOrOAuth2Authentication().authenticate_header(None) == 'Bearer realm="api"'


# API keys


@pytest.mark.parametrize("meta", [{}, {"HTTP_X_API_KEY": ""}, {"HTTP_X_API_KEY": "  "}])
def test_a_request_without_a_key_is_left_to_the_next_class(meta: dict[str, str]) -> None:
    assert KavexAPIKeyAuthentication().authenticate(drf_request(**meta)) is None


def test_a_valid_key_admits_its_identity(memory: MemoryStack) -> None:
    key_id, meta = keyed(memory, ["reports:read"])
    request = drf_request(**meta)
    request_user, credential = KavexAPIKeyAuthentication().authenticate(request)
    assert isinstance(request_user, ApiKeyIdentityUser)
    assert (request_user.is_authenticated, request_user.is_anonymous) == (True, False)
    assert request_user.api_key_identity is request.kavex_api_key_identity
    assert (request_user.api_key_id, request_user.organization_id) == (key_id, "org-1")
    assert credential == meta["HTTP_X_API_KEY"]
    assert not hasattr(request, "kavex_user")


def test_the_key_reaches_the_provider_as_sent() -> None:
    gateway, provider = MockIAMGateway(), MockAPIKeyProvider()
    provider.add_api_key(" padded ")
    gateway.api_key_provider = provider
    set_iam_gateway(gateway)  # type: ignore[arg-type]
    assert KavexAPIKeyAuthentication().authenticate(drf_request(HTTP_X_API_KEY=" padded "))[1] == (
        " padded "
    )


def test_a_key_bound_to_a_client_key_is_refused_without_a_proof(memory: MemoryStack) -> None:
    _, meta = keyed(memory, ["*"], binding_mode=KeyBindingMode.DPOP, bound_jkt="thumbprint")
    request = drf_request(**meta)
    with pytest.raises(AuthenticationFailed, match="needs a DPoP proof"):
        KavexAPIKeyAuthentication().authenticate(request)
    assert not hasattr(request, "kavex_api_key_identity")


@pytest.mark.parametrize(
    "gateway, detail, logged",
    [
        (None, "IAMGateway not configured.", False),
        (IAMGateway(user_store=MemoryUserStore()), "API key authentication not configured", False),
        (MockIAMGateway(), "API key authentication not configured", False),
        (Raising(AuthenticationError("Key revoked")), "Key revoked", False),
        (Raising(AuthenticationFailed("Key expired")), "Key expired", False),
        (Raising(RuntimeError("vault at 10.0.0.3 down")), "Internal server error", True),
    ],
)
def test_failed_key_checks_are_refused_in_the_frameworks_form(
    gateway: Any, detail: str, logged: bool, caplog: pytest.LogCaptureFixture
) -> None:
    set_iam_gateway(gateway)
    with pytest.raises(APIException) as raised:
        KavexAPIKeyAuthentication().authenticate(drf_request(HTTP_X_API_KEY="k"))
    told = answered(raised.value, logged)
    assert told.startswith(detail)
    assert "10.0.0.3" not in told
    expected = [(logging.ERROR, "Unexpected error during DRF API key authentication")]
    assert records(caplog) == (expected if logged else [])


def test_an_unknown_key_answers_401_with_the_challenge(memory: MemoryStack) -> None:
    keyed(memory, ["*"])
    response = call(guarded(authentication=[KavexAPIKeyAuthentication]), {"HTTP_X_API_KEY": "x"})
    assert (response.status_code, response.data["detail"]) == (401, "Invalid API key")
    assert response["WWW-Authenticate"] == 'APIKey realm="api"'


# Bearer tokens with the OAuth2 fallback


@pytest.fixture
def oauth_token() -> str:
    """A live access token of django-oauth-toolkit for a Django user."""
    from django.contrib.auth import get_user_model
    from oauth2_provider.models import AccessToken

    owner = get_user_model().objects.create(username="oauth-owner")
    AccessToken.objects.create(
        user=owner, token="oauth-token-1", expires=timezone.now() + timedelta(hours=1), scope="read"
    )
    return "oauth-token-1"


@pytest.fixture
def without_toolkit(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "oauth2_provider.contrib.rest_framework", None)


def test_a_kavex_token_is_taken_before_oauth(memory: MemoryStack) -> None:
    user, meta = signed_in(memory)
    request_user, _ = KavexOrOAuth2Authentication().authenticate(drf_request(**meta))
    assert request_user.kavex_user.id == user.id


@pytest.mark.parametrize("organisation", [{"HTTP_X_ORGANIZATION_ID": "org-1"}, {}])
def test_a_token_kavex_refuses_is_tried_as_an_oauth_token(
    memory: MemoryStack, oauth_token: str, organisation: dict[str, str]
) -> None:
    request = drf_request(HTTP_AUTHORIZATION=f"Bearer {oauth_token}", **organisation)
    django_user, access_token = KavexOrOAuth2Authentication().authenticate(request)
    assert (django_user.username, access_token.token) == ("oauth-owner", oauth_token)
    assert not hasattr(request, "kavex_user")


def test_a_token_neither_knows_leaves_the_request_to_the_permissions(
    memory: MemoryStack, oauth_token: str
) -> None:
    request = drf_request(HTTP_AUTHORIZATION="Bearer forged", HTTP_X_ORGANIZATION_ID="org-1")
    assert KavexOrOAuth2Authentication().authenticate(request) is None
    response = call(
        guarded(IsAuthenticated, authentication=[KavexOrOAuth2Authentication]),
        {"HTTP_AUTHORIZATION": "Bearer forged"},
    )
    assert response.status_code == 401
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'


def test_without_the_toolkit_a_refused_token_is_no_refusal(
    memory: MemoryStack, without_toolkit: None, caplog: pytest.LogCaptureFixture
) -> None:
    request = drf_request(HTTP_AUTHORIZATION="Bearer forged", HTTP_X_ORGANIZATION_ID="org-1")
    assert KavexOrOAuth2Authentication().authenticate(request) is None
    assert records(caplog) == []


@pytest.mark.parametrize(
    "error, logged",
    [(AuthenticationFailed("expired"), False), (RuntimeError("db-7 down"), True)],
)
def test_a_failing_oauth_authenticator_admits_nobody(
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    error: Exception,
    logged: bool,
) -> None:
    from oauth2_provider.contrib.rest_framework import OAuth2Authentication

    def fail(self: Any, request: Any) -> Any:
        raise error

    monkeypatch.setattr(OAuth2Authentication, "authenticate", fail)
    assert KavexOrOAuth2Authentication().authenticate(drf_request()) is None
    expected = [(logging.ERROR, "Unexpected error during OAuth2 fallback authentication")]
    assert records(caplog) == (expected if logged else [])


# Hostile headers


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    token=st.text() | unencodable_text,
    organisation=st.none() | st.text() | unencodable_text,
    key=st.none() | st.text() | unencodable_text,
)
def test_no_header_text_gets_past_the_guards_or_breaks_them(
    memory: MemoryStack, token: str, organisation: str | None, key: str | None
) -> None:
    meta = {"HTTP_AUTHORIZATION": f"Bearer {token}"}
    if organisation is not None:
        meta["HTTP_X_ORGANIZATION_ID"] = organisation
    if key is not None:
        meta["HTTP_X_API_KEY"] = key
    view = guarded(
        IsAuthenticated,
        authentication=[
            KavexAuthentication,
            KavexAPIKeyAuthentication,
            KavexOrOAuth2Authentication,
        ],
    )
    assert call(view, meta).status_code == 401
