from __future__ import annotations

import asyncio
import logging
from collections.abc import Callable
from typing import Any

import pytest
from asgiref.sync import iscoroutinefunction
from django.http import HttpResponse
from django.test import RequestFactory, override_settings

from kavex.core.exceptions import AuthenticationError, ConfigurationError
from kavex.core.types.api_key import ApiKeyTier, KeyBindingMode
from kavex.django.conf import reload_settings, set_iam_gateway
from kavex.django.middleware import (
    KavexAPIKeyMiddleware,
    KavexAuthenticationMiddleware,
    KavexOrganizationMiddleware,
    KavexRequireAuthenticationMiddleware,
)
from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack
from tests.django.guarded import OK
from tests.django.guarded import ok_async_view as async_view
from tests.django.guarded import ok_view as view
from tests.support.memory_providers import MemoryDPoPProvider

LOGGER = "kavex.django.middleware"


def get(path: str = "/me/", **meta: str) -> Any:
    return RequestFactory().get(path, **meta)


def bearer(token: str, org: str | None = "org-1") -> dict[str, str]:
    meta = {"HTTP_AUTHORIZATION": f"Bearer {token}"}
    if org is not None:
        meta["HTTP_X_ORGANIZATION_ID"] = org
    return meta


def attributes(request: Any) -> tuple[Any, Any]:
    user = request.kavex_user
    return (None if user is None else user.id), request.kavex_organization_id


def with_kavex(**kavex: Any) -> None:
    with override_settings(KAVEX=kavex):
        reload_settings()


def records(caplog: pytest.LogCaptureFixture) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def refused_with_records(caplog: pytest.LogCaptureFixture) -> list[tuple[int, str]]:
    """What a request with a token that cannot be checked leaves in the log; it stays
    anonymous and reaches the view."""
    caplog.set_level(logging.DEBUG, LOGGER)
    request = get(**bearer("some-token"))
    assert KavexAuthenticationMiddleware(view)(request) is OK
    assert attributes(request) == (None, None)
    return records(caplog)


# Bearer tokens


def test_a_valid_token_sets_the_user_and_the_organisation(memory: MemoryStack) -> None:
    user, token = memory.user_with_token()
    request = get(**bearer(token))
    assert KavexAuthenticationMiddleware(view)(request) is OK
    assert attributes(request) == (user.id, "org-1")


def test_the_default_organisation_serves_requests_without_the_header(
    memory: MemoryStack,
) -> None:
    with_kavex(DEFAULT_ORGANIZATION_ID="my-org")
    memory_again = MemoryStack()
    user, token = memory_again.user_with_token("my-org")
    request = get(**bearer(token, org=None))
    KavexAuthenticationMiddleware(view)(request)
    assert attributes(request) == (user.id, "my-org")


@pytest.mark.parametrize(
    "meta",
    [{}, bearer("some-token", org=None), {"HTTP_AUTHORIZATION": "Basic abc"}],
    ids=["no-token", "no-organisation", "other-scheme"],
)
def test_without_token_or_organisation_nothing_is_looked_up(
    meta: dict[str, str], caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    request = get(**meta)  # no gateway is registered: a look-up would be logged
    assert KavexAuthenticationMiddleware(view)(request) is OK
    assert attributes(request) == (None, None)
    assert records(caplog) == []


def test_without_a_gateway_the_failure_is_logged_at_debug(
    caplog: pytest.LogCaptureFixture,
) -> None:
    assert refused_with_records(caplog) == [
        (
            logging.DEBUG,
            "Kavex authentication failed: IAMGateway not configured. Call set_iam_gateway() "
            "during app startup, typically in your AppConfig.ready() method.",
        )
    ]


def test_an_invalid_token_leaves_the_request_anonymous_quietly(
    memory: MemoryStack, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    request = get(**bearer("not-a-session"))
    KavexAuthenticationMiddleware(view)(request)
    assert attributes(request) == (None, None)
    assert records(caplog) == []


@pytest.mark.parametrize(
    ("error", "level"),
    [
        (AuthenticationError("refused"), logging.DEBUG),
        (OSError("connection lost"), logging.WARNING),
    ],
)
def test_provider_failures_are_logged_and_the_view_still_runs(
    memory: MemoryStack,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    error: Exception,
    level: int,
) -> None:

    async def broken(*args: Any, **kwargs: Any) -> None:
        raise error

    monkeypatch.setattr(memory.provider, "validate_session", broken)
    logged = refused_with_records(caplog)
    assert [lvl for lvl, _ in logged] == [level]
    assert str(error) in logged[0][1]


async def test_a_synchronous_instance_inside_a_running_loop_warns(
    memory: MemoryStack, caplog: pytest.LogCaptureFixture
) -> None:
    assert refused_with_records(caplog) == [
        (
            logging.WARNING,
            "Unexpected error during Kavex authentication: Cannot call run_sync from async "
            "context. Use 'await run_on_bridge(...)' instead.",
        )
    ]


async def test_the_asynchronous_chain_awaits_the_gateway(memory: MemoryStack) -> None:
    user, token = await asyncio.to_thread(memory.user_with_token)
    middleware = KavexAuthenticationMiddleware(async_view)
    assert iscoroutinefunction(middleware)
    request = get(**bearer(token))
    pending = middleware(request)
    assert asyncio.iscoroutine(pending)
    assert await pending is OK
    assert attributes(request) == (user.id, "org-1")


@pytest.mark.parametrize(
    "middleware_class",
    [
        KavexAuthenticationMiddleware,
        KavexOrganizationMiddleware,
        KavexAPIKeyMiddleware,
        KavexRequireAuthenticationMiddleware,
    ],
)
def test_each_middleware_shows_the_kind_of_its_chain(middleware_class: type) -> None:
    assert iscoroutinefunction(middleware_class(async_view))
    assert not iscoroutinefunction(middleware_class(view))


# DPoP-bound tokens


@pytest.fixture
def dpop(memory: MemoryStack) -> tuple[MemoryStack, MemoryDPoPProvider, Any, str]:
    from kavex.core.gateway import IAMGateway
    from kavex.django.conf import set_iam_gateway

    provider = MemoryDPoPProvider()
    memory.gateway = IAMGateway.from_fullstack_provider(memory.provider, dpop_provider=provider)
    set_iam_gateway(memory.gateway)
    user, _ = memory.user_with_token()
    token = run_sync(memory.provider.create_session(user, "org-1", dpop_thumbprint="jkt-1"))
    return memory, provider, user, token.access_token


@pytest.mark.parametrize(
    ("proof_url", "proof_method", "accepted"),
    [
        ("http://testserver/me/?page=2", "GET", True),
        ("http://testserver/other/", "GET", False),
        ("http://testserver/me/?page=2", "POST", False),
    ],
)
def test_a_dpop_token_is_checked_with_its_proof_against_the_request(
    dpop: Any, proof_url: str, proof_method: str, accepted: bool
) -> None:
    _, provider, user, token = dpop
    proof = provider.issue_proof(proof_method, proof_url, "jkt-1", access_token=token)
    request = get(
        "/me/?page=2",
        HTTP_AUTHORIZATION=f"DPoP {token}",
        HTTP_DPOP=proof,
        HTTP_X_ORGANIZATION_ID="org-1",
    )
    KavexAuthenticationMiddleware(view)(request)
    assert attributes(request) == ((user.id, "org-1") if accepted else (None, None))


PUBLIC = "https://api.example.com"


@pytest.mark.parametrize(
    ("origin", "proof_url", "host", "accepted"),
    [
        (None, "http://testserver/me/", "testserver", True),
        # Without the setting the client's Host header picks the origin (an allowed host).
        (None, "http://localhost/me/", "localhost", True),
        (None, f"{PUBLIC}/me/", "testserver", False),
        (PUBLIC, f"{PUBLIC}/me/", "testserver", True),
        (PUBLIC, "http://testserver/me/", "testserver", False),
        (PUBLIC, "http://localhost/me/", "localhost", False),
        # With it the Host header is not read at all, not even to be refused.
        (PUBLIC, f"{PUBLIC}/me/", "not-allowed.example", True),
    ],
)
def test_a_dpop_proof_names_the_public_origin_when_one_is_set(
    dpop: Any, origin: str | None, proof_url: str, host: str, accepted: bool
) -> None:
    memory, provider, user, token = dpop
    with override_settings(KAVEX={"DPOP_PUBLIC_ORIGIN": origin}):
        reload_settings()
        set_iam_gateway(memory.gateway)
        proof = provider.issue_proof("GET", proof_url, "jkt-1", access_token=token)
        request = get(
            "/me/",
            HTTP_AUTHORIZATION=f"DPoP {token}",
            HTTP_DPOP=proof,
            HTTP_X_ORGANIZATION_ID="org-1",
            HTTP_HOST=host,
        )
        KavexAuthenticationMiddleware(view)(request)
    assert attributes(request) == ((user.id, "org-1") if accepted else (None, None))


def test_a_dpop_bound_token_is_refused_as_a_bearer_token(dpop: Any) -> None:
    _, provider, _, token = dpop
    proof = provider.issue_proof("GET", "http://testserver/me/", "jkt-1", access_token=token)
    request = get(**bearer(token), HTTP_DPOP=proof)
    KavexAuthenticationMiddleware(view)(request)
    assert attributes(request) == (None, None)


# Organisation


def test_the_organisation_middleware_fills_only_a_missing_value(memory: MemoryStack) -> None:
    invalid = get(HTTP_AUTHORIZATION="Bearer invalid", HTTP_X_ORGANIZATION_ID="org-1")
    KavexAuthenticationMiddleware(KavexOrganizationMiddleware(view))(invalid)
    assert attributes(invalid) == (None, "org-1")

    present = get(HTTP_X_ORGANIZATION_ID="org-2")
    present.kavex_organization_id = "org-1"
    KavexOrganizationMiddleware(view)(present)
    assert present.kavex_organization_id == "org-1"

    alone = get()
    assert KavexOrganizationMiddleware(view)(alone) is OK
    assert alone.kavex_organization_id is None


async def test_the_organisation_middleware_passes_async_requests_on() -> None:
    request = get(HTTP_X_ORGANIZATION_ID="org-3")
    assert await KavexOrganizationMiddleware(async_view)(request) is OK  # type: ignore[misc]
    assert request.kavex_organization_id == "org-3"


# API keys


def create_key(memory: MemoryStack, **options: Any) -> str:
    _, plain = run_sync(
        memory.api_keys.create_api_key(
            "k", tier=ApiKeyTier.ORGANIZATION, organization_id="org-1", **options
        )
    )
    return plain


def test_a_valid_bearer_key_sets_its_identity_and_nothing_else(memory: MemoryStack) -> None:
    request = get(HTTP_X_API_KEY=create_key(memory))
    assert KavexAPIKeyMiddleware(view)(request) is OK
    assert request.kavex_api_key_identity.organization_id == "org-1"
    assert not hasattr(request, "kavex_user")
    response = KavexRequireAuthenticationMiddleware(view)(request)
    assert response.status_code == 401


@pytest.mark.parametrize(
    "key_of",
    [
        lambda memory: "mk_not-a-key",
        lambda memory: create_key(memory, binding_mode=KeyBindingMode.DPOP, bound_jkt="jkt-1"),
    ],
    ids=["invalid", "needs-proof"],
)
def test_keys_that_do_not_validate_here_give_no_identity(
    memory: MemoryStack,
    caplog: pytest.LogCaptureFixture,
    key_of: Callable[[MemoryStack], str],
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    request = get(HTTP_X_API_KEY=key_of(memory))
    KavexAPIKeyMiddleware(view)(request)
    assert request.kavex_api_key_identity is None
    assert records(caplog) == []


def test_without_key_or_key_provider_nothing_is_called(memory: MemoryStack) -> None:
    from kavex.core.gateway import IAMGateway
    from kavex.django.conf import set_iam_gateway

    set_iam_gateway(IAMGateway(user_store=memory.provider))
    for request in (get(), get(HTTP_X_API_KEY="  "), get(HTTP_X_API_KEY="mk_key")):
        KavexAPIKeyMiddleware(view)(request)
        assert request.kavex_api_key_identity is None


def test_api_key_failures_are_logged(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    request = get(HTTP_X_API_KEY="mk_key")
    KavexAPIKeyMiddleware(view)(request)
    assert request.kavex_api_key_identity is None
    assert records(caplog)[0][1].startswith("Kavex API key authentication failed: IAMGateway")


async def test_the_asynchronous_key_path_awaits_the_provider(memory: MemoryStack) -> None:
    key = await asyncio.to_thread(create_key, memory)
    request = get(HTTP_X_API_KEY=key)
    assert await KavexAPIKeyMiddleware(async_view)(request) is OK  # type: ignore[misc]
    assert request.kavex_api_key_identity is not None


# Required authentication


def assert_unauthorized(response: Any) -> None:
    assert response.status_code == 401
    assert response.content == (
        b'{"error": "authentication_required", "message": "Authentication required"}'
    )
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'
    assert response["Content-Type"] == "application/json"


def test_a_request_without_user_is_answered_401_and_goes_no_further() -> None:
    def unreachable(request: Any) -> HttpResponse:
        raise AssertionError("the view must not run")

    assert_unauthorized(KavexRequireAuthenticationMiddleware(unreachable)(get()))
    request = get()
    request.kavex_user = object()
    assert KavexRequireAuthenticationMiddleware(view)(request) is OK


@pytest.mark.parametrize(
    ("exempt", "path", "passes"),
    [
        (["/health/", "/public/"], "/health/live", True),
        (["/health/", "/public/"], "/public/", True),
        (["/health/", "/public/"], "/health", False),
        (["/health/", "/public/"], "/HEALTH/", False),
        ("/health/", "/health/live", True),
        ("/health/", "/h", False),
        (("/health/",), "/health/live", True),
        ([], "/health/live", False),
    ],
)
def test_exempt_prefixes_are_plain_case_sensitive_prefixes(
    exempt: Any, path: str, passes: bool
) -> None:
    with override_settings(KAVEX={"AUTH_EXEMPT_PATHS": exempt}):
        response = KavexRequireAuthenticationMiddleware(view)(get(path))
    assert (response is OK) is passes


def test_without_kavex_settings_no_path_is_exempt() -> None:
    with override_settings():
        from django.conf import settings

        del settings.KAVEX
        assert_unauthorized(KavexRequireAuthenticationMiddleware(view)(get("/health/")))


@pytest.mark.parametrize(
    ("exempt", "message"),
    [
        ("", "holds an empty prefix, which would exempt every path"),
        (["/health/", ""], "holds an empty prefix, which would exempt every path"),
        (["/health/", 7], "must be a list of path prefixes (strings), got ['/health/', 7]"),
        (None, "must be a list of path prefixes (strings), got None"),
    ],
)
def test_exempt_paths_that_could_not_mean_what_they_say_are_refused(
    exempt: Any, message: str
) -> None:
    with (
        override_settings(KAVEX={"AUTH_EXEMPT_PATHS": exempt}),
        pytest.raises(ConfigurationError) as raised,
    ):
        KavexRequireAuthenticationMiddleware(view)(get("/anything/"))
    assert message in raised.value.message


async def test_the_asynchronous_mode_hands_back_awaitables() -> None:
    middleware = KavexRequireAuthenticationMiddleware(async_view)
    anonymous = middleware(get())
    assert_unauthorized(await anonymous)  # type: ignore[misc]
    signed_in = get()
    signed_in.kavex_user = object()
    assert await middleware(signed_in) is OK  # type: ignore[misc]
    with override_settings(KAVEX={"AUTH_EXEMPT_PATHS": ["/public/"]}):
        assert await middleware(get("/public/x")) is OK  # type: ignore[misc]
