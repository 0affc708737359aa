from __future__ import annotations

import json
import sys
from collections.abc import Iterator
from typing import Any
from unittest import mock

import pytest
from django.test import override_settings

import kavex.django.testing
from kavex.django.conf import get_iam_gateway, reload_settings, set_iam_gateway
from kavex.django.testing import (
    KavexAPITestCase,
    KavexTestClient,
    MockIAMGateway,
    create_mock_user,
)
from kavex.django.testing.client import KavexDRFTestCase
from kavex.django.testing.mock_gateway import MockAPIKeyProvider
from tests.django.testing.sample_app import SETTINGS

BEARER = "HTTP_AUTHORIZATION"
ORGANIZATION = "HTTP_X_ORGANIZATION_ID"


def sent(response: Any, *keys: str) -> dict[str, Any]:
    """The entries of ``keys`` that the request behind ``response`` carried."""
    meta = response.wsgi_request.META
    return {key: meta[key] for key in keys if key in meta}


def data(response: Any) -> Any:
    return json.loads(response.content)


@pytest.fixture
def sample() -> Iterator[None]:
    with override_settings(**SETTINGS):
        yield


@pytest.fixture
def client(sample: None) -> KavexTestClient:
    return KavexTestClient()


# The test client


def test_a_new_client_sends_no_kavex_headers(client: KavexTestClient) -> None:
    response = client.get("/me/")
    assert response.status_code == 401
    assert sent(response, BEARER, ORGANIZATION) == {}


def test_authenticating_registers_a_double_and_sends_the_users_token(
    client: KavexTestClient,
) -> None:
    user = client.kavex_authenticate()
    assert get_iam_gateway() is client._mock_gateway
    assert user.organization_id == "test-org"
    response = client.get("/me/")
    assert (response.status_code, data(response)["user"]) == (200, user.id)
    assert sent(response, BEARER, ORGANIZATION) == {
        BEARER: "Bearer demo-ticks",
        ORGANIZATION: "test-org",
    }


def test_a_second_user_joins_the_same_double(
    client: KavexTestClient, monkeypatch: pytest.MonkeyPatch
) -> None:
    registrations: list[Any] = []
    monkeypatch.setattr(
        "kavex.django.testing.client.set_iam_gateway",
        lambda gateway: (registrations.append(gateway), set_iam_gateway(gateway)),
    )
    first = client.kavex_authenticate(token="first", email="first@example.com")
    second = client.kavex_authenticate(token="second", email="second@example.com")
    assert registrations == [client._mock_gateway]
    assert client._mock_gateway is not None
    assert client._mock_gateway._users_by_token == {"first": first, "second": second}
    assert data(client.get("/me/"))["user"] == second.id


def test_a_given_user_is_filed_unchanged_and_the_given_organisation_sent(
    client: KavexTestClient,
) -> None:
    user = create_mock_user(organization_id="org-a")
    assert client.kavex_authenticate(user, organization_id="org-b") is user
    response = client.get("/me/")
    assert (data(response)["user"], sent(response, ORGANIZATION)) == (
        user.id,
        {ORGANIZATION: "org-b"},
    )


def test_headers_the_caller_sends_win(client: KavexTestClient) -> None:
    client.kavex_authenticate()
    response = client.get("/me/", **{BEARER: "Bearer own", ORGANIZATION: "own-org"})
    assert sent(response, BEARER, ORGANIZATION) == {BEARER: "Bearer own", ORGANIZATION: "own-org"}


def test_the_organisation_header_follows_the_setting_and_the_token_header_does_not(
    sample: None,
) -> None:
    kavex = {**SETTINGS["KAVEX"], "ORGANIZATION_ID_HEADER": "X-Tenant-Id", "TOKEN_TYPE": "Token"}  # type: ignore[dict-item]
    with override_settings(KAVEX=kavex):
        reload_settings()
        client = KavexTestClient()
        client.kavex_authenticate()
        response = client.get("/me/")
    assert sent(response, BEARER, "HTTP_X_TENANT_ID", ORGANIZATION) == {
        BEARER: "Bearer demo-ticks",
        "HTTP_X_TENANT_ID": "test-org",
    }


def test_an_empty_token_or_organisation_is_not_sent(client: KavexTestClient) -> None:
    client.kavex_authenticate(token="", organization_id="")
    assert client._mock_gateway is not None
    assert "" in client._mock_gateway._users_by_token
    assert sent(client.get("/me/"), BEARER, ORGANIZATION) == {}


def test_logging_out_withdraws_the_token_and_the_headers(client: KavexTestClient) -> None:
    client.kavex_logout()
    assert (client._kavex_token, client._mock_gateway) == (None, None)
    client.kavex_authenticate()
    gateway = client._mock_gateway
    client.kavex_logout()
    assert client._mock_gateway is gateway and gateway is not None
    assert gateway._users_by_token == {}
    response = client.get("/me/")
    assert (response.status_code, sent(response, BEARER, ORGANIZATION)) == (401, {})


@pytest.mark.parametrize("method", ["post", "put", "patch", "delete"])
def test_requests_with_a_body_send_octet_stream_unless_told(
    client: KavexTestClient, method: str
) -> None:
    client.kavex_authenticate(permissions=["reports:read"])
    response = getattr(client, method)("/api/reports/", "raw body")
    assert sent(response, BEARER, "CONTENT_TYPE") == {
        BEARER: "Bearer demo-ticks",
        "CONTENT_TYPE": "application/octet-stream",
    }
    if method == "post":
        assert response.data == {"body": "raw body", "content_type": "application/octet-stream"}
        typed = client.post("/api/reports/", {"a": 1}, content_type="application/json")
        assert typed.data == {"body": '{"a": 1}', "content_type": "application/json"}


@pytest.mark.parametrize("method", ["head", "options"])
def test_only_the_five_methods_send_the_kavex_headers(client: KavexTestClient, method: str) -> None:
    client.kavex_authenticate()
    assert sent(getattr(client, method)("/me/"), BEARER, ORGANIZATION) == {}


# The test cases, driving the sample application


@override_settings(**SETTINGS)
class SampleAppTests(KavexAPITestCase):
    def test_a_user_with_the_permission_reads_the_reports(self) -> None:
        user = self.authenticate(permissions=["reports:read"])
        response = self.client.get("/api/reports/")
        assert (response.status_code, response.data) == (
            200,
            {"user": user.id, "organization": "test-org"},
        )

    def test_a_granted_permission_is_seen_through_the_gateway(self) -> None:
        user = self.authenticate()
        refused = self.client.get("/api/reports/")
        assert (refused.status_code, refused.data["detail"]) == (
            403,
            "Permission 'reports:read' required.",
        )
        assert [e.details["permission"] for e in self._mock_gateway.audit_events] == [
            "reports:read"
        ]
        self.add_permission(user.id, "reports:read")
        assert self.client.get("/api/reports/").status_code == 200

    def test_an_organisation_administrator_lists_the_members(self) -> None:
        self.authenticate(roles=["org_member"])
        assert self.client.get("/api/members/").status_code == 403
        admin = self.authenticate(token="admin-token", roles=["org_admin"])
        assert self.client.get("/api/members/").data == {"admin": admin.id}

    def test_the_plain_view_behind_the_middleware(self) -> None:
        assert self.client.get("/me/").status_code == 401
        user = self.authenticate(email="ada@example.com")
        assert data(self.client.get("/me/")) == {"user": user.id, "email": "ada@example.com"}
        self.logout()
        assert self.client.get("/me/").status_code == 401
        assert self._mock_gateway._users_by_token == {}

    def test_an_api_key_with_the_scope_reads_the_usage(self) -> None:
        keys = MockAPIKeyProvider()
        keys.add_api_key("usage-key", scopes=["usage:read"], name="usage")
        keys.add_api_key("other-key", scopes=["usage:write"])
        self._mock_gateway.api_key_provider = keys
        assert self.client.get("/service/usage/", HTTP_X_API_KEY="usage-key").data == {
            "key": "usage"
        }
        refused = self.client.get("/service/usage/", HTTP_X_API_KEY="other-key")
        assert (refused.status_code, refused.data["detail"]) == (
            403,
            "API key scope 'usage:read' required.",
        )
        assert self.client.get("/service/usage/", HTTP_X_API_KEY="unknown").status_code == 401
        (denial,) = self._mock_gateway.audit_events
        assert denial.user_id.startswith("api_key:") and denial.user_id != "api_key:unknown"

    def test_authenticate_registers_nothing(self) -> None:
        with mock.patch("kavex.django.testing.client.set_iam_gateway") as register:
            self.authenticate()
        register.assert_not_called()
        assert get_iam_gateway() is self._mock_gateway is self.client._mock_gateway

    def test_the_clients_own_double_replaces_the_test_cases(self) -> None:
        user = self.client.kavex_authenticate()
        assert get_iam_gateway() is self.client._mock_gateway is not self._mock_gateway
        self.add_permission(user.id, "reports:read")
        assert self.client.get("/api/reports/").status_code == 403

    def test_tear_down_empties_the_double_and_leaves_it_registered(self) -> None:
        self.authenticate()
        self.tearDown()
        assert self._mock_gateway._users_by_token == {}
        assert get_iam_gateway() is self._mock_gateway


@override_settings(**SETTINGS)
class SampleAppAPIClientTests(KavexDRFTestCase):
    def test_the_api_client_carries_the_same_credentials(self) -> None:
        user = self.authenticate(permissions=["reports:read"])
        response = self.api_client.get("/api/reports/")
        assert (response.status_code, response.data["user"]) == (200, user.id)
        assert sent(response, BEARER, ORGANIZATION) == {
            BEARER: "Bearer demo-ticks",
            ORGANIZATION: "test-org",
        }

    def test_after_logout_the_api_client_still_sends_the_old_token(self) -> None:
        self.authenticate(permissions=["reports:read"])
        self.logout()
        assert sent(self.client.get("/me/"), BEARER) == {}
        response = self.api_client.get("/api/reports/")
        assert sent(response, BEARER) == {BEARER: "Bearer demo-ticks"}
        assert response.status_code == 401

    def test_credentials_the_caller_passes_win(self) -> None:
        self.authenticate()
        self.api_client.credentials(HTTP_AUTHORIZATION="Bearer own")
        response = self.api_client.get("/me/")
        assert sent(response, BEARER, ORGANIZATION) == {
            BEARER: "Bearer own",
            ORGANIZATION: "test-org",
        }


class WithoutTheFramework(KavexDRFTestCase):
    def setUp(self) -> None:
        with mock.patch.dict(sys.modules, {"rest_framework.test": None}):
            super().setUp()

    def test_there_is_no_api_client_and_authenticate_serves_the_client(self) -> None:
        assert self.api_client is None
        user = self.authenticate()
        assert self.client._kavex_token == "demo-ticks"
        assert self._mock_gateway._users_by_token == {"demo-ticks": user}


def test_the_package_exports_four_names() -> None:
    assert kavex.django.testing.__all__ == [
        "MockIAMGateway",
        "create_mock_user",
        "KavexTestClient",
        "KavexAPITestCase",
    ]
    assert kavex.django.testing.MockIAMGateway is MockIAMGateway
    assert not hasattr(kavex.django.testing, "KavexDRFTestCase")
