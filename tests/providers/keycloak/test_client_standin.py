"""The client's requests, and its answers to faults a real server does not give on demand
(5xx, time-outs, malformed JSON, odd Location headers), against a loopback stand-in."""

from __future__ import annotations

import base64
import contextlib
import html
import json
import logging
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.keycloak import KeycloakClient, KeycloakConfig
from tests.support.closed_port import closed_port
from tests.support.echoed_errors import (
    NO_TEXT_CHARSETS,
    SECRET_MEMBERS,
    SHARING_SECRETS,
    SHARING_SHOWN,
    SPELLINGS,
    echoed,
    echoes,
    sent_text,
)
from tests.support.keycloak import client_log_lines
from tests.support.keycloak_standin import (
    ADMIN_TOKEN_PATH,
    STANDIN_ADMIN_TOKEN,
    STANDIN_TOKEN,
    Reply,
    StandIn,
)

REALM = "/realms/kavex-test"
ADMIN = "/admin/realms/kavex-test"
INTROSPECT = f"{REALM}/protocol/openid-connect/token/introspect"
USERINFO = f"{REALM}/protocol/openid-connect/userinfo"
DISCOVERY = f"{REALM}/.well-known/openid-configuration"
CLIENT = {"id": "3f1c", "clientId": "agent:helper", "attributes": {}}


Call = Callable[[KeycloakClient], Awaitable[Any]]

# Every operation that reads a JSON answer: its request, and its empty answer.
READS: dict[str, tuple[Call, str, str, Any]] = {
    "introspect_token": (lambda c: c.introspect_token("tok"), "POST", INTROSPECT, None),
    "get_userinfo": (lambda c: c.get_userinfo("tok"), "GET", USERINFO, None),
    "get_user_by_id": (lambda c: c.get_user_by_id("u1"), "GET", f"{ADMIN}/users/u1", None),
    "get_user_by_email": (lambda c: c.get_user_by_email("a@b.c"), "GET", f"{ADMIN}/users", None),
    "list_users": (lambda c: c.list_users(), "GET", f"{ADMIN}/users", []),
    "get_user_roles": (
        lambda c: c.get_user_roles("u1"),
        "GET",
        f"{ADMIN}/users/u1/role-mappings/realm",
        [],
    ),
    "get_realm_role": (lambda c: c.get_realm_role("admin"), "GET", f"{ADMIN}/roles/admin", None),
    "get_client_by_client_id": (
        lambda c: c.get_client_by_client_id("agent:helper"),
        "GET",
        f"{ADMIN}/clients",
        None,
    ),
    "list_clients": (lambda c: c.list_clients(), "GET", f"{ADMIN}/clients", []),
}
WRITES: dict[str, tuple[Call, str, str]] = {
    "assign_realm_role": (
        lambda c: c.assign_realm_role("u1", [{"id": "r1", "name": "admin"}]),
        "POST",
        f"{ADMIN}/users/u1/role-mappings/realm",
    ),
    "remove_realm_role": (
        lambda c: c.remove_realm_role("u1", [{"id": "r1", "name": "admin"}]),
        "DELETE",
        f"{ADMIN}/users/u1/role-mappings/realm",
    ),
    "update_client": (
        lambda c: c.update_client("3f1c", {"enabled": False}),
        "PUT",
        f"{ADMIN}/clients/3f1c",
    ),
}
# Keycloak's 404 body for the object a write names not being there.
WRITE_MISSING = {
    "assign_realm_role": "User not found",
    "remove_realm_role": "User not found",
    "update_client": "Could not find client",
}


# -- faults -----------------------------------------------------------------------------------


# Introspection answers 400 for a token it cannot read: a refusal of the token, below.
@pytest.mark.parametrize("operation", [name for name in READS if name != "introspect_token"])
async def test_a_refused_read_gives_the_empty_answer(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    operation: str,
) -> None:
    call, method, path, empty = READS[operation]
    standin.grant_admin_token()
    standin.on(method, path, Reply(400, "bad request"))
    assert await call(standin_client) == empty
    # A 400 refuses what the caller sent: the caller's fault, a warning.
    assert client_log_lines(caplog.records, logging.ERROR) == []
    warnings = client_log_lines(caplog.records, logging.WARNING)
    assert len(warnings) == 1
    assert "400 - bad request" in warnings[0]


# Success answers whose bodies are not the JSON an operation expects, and why each is not.
MALFORMED = {
    "maintenance page": (Reply(200, "<html><body>Down for maintenance</body></html>"), "not JSON"),
    "truncated": (Reply(200, '{"active": true, "sub"'), "not JSON"),
    "not text": (Reply(200, b"\xff\xfe{"), "not JSON"),
    "too deep": (Reply(200, "[" * 100_000 + "]" * 100_000), "not JSON"),
    "wrong kind": (Reply(200, 42), "expected"),
    "null": (Reply(200, None), "expected"),
}
# JSON of the other kind: a list for an object, an object for a list.
OTHER_KIND = {"introspect_token": [], "get_userinfo": [], "get_user_by_id": [], "list_users": {}}
MALFORMED_READS = [
    *((operation, case, *MALFORMED[case]) for operation in READS for case in MALFORMED),
    *(
        (operation, "other kind", Reply(body=body), "expected")
        for operation, body in OTHER_KIND.items()
    ),
]


@pytest.mark.parametrize(
    ("operation", "case", "reply", "reason"),
    MALFORMED_READS,
    ids=[f"{operation}-{case}" for operation, case, *_ in MALFORMED_READS],
)
async def test_a_success_answer_that_is_not_the_json_expected_is_an_outage(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    operation: str,
    case: str,
    reply: Reply,
    reason: str,
) -> None:
    call, method, path, _ = READS[operation]
    standin.grant_admin_token()
    standin.on(method, path, reply)
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(standin_client)
    assert raised.value.provider == "keycloak"
    assert raised.value.message.startswith(
        f"Keycloak gave a malformed answer: {method} {path} answered 200, "
    )
    assert reason in raised.value.message
    assert "maintenance" not in raised.value.message
    # Whoever answers the outage logs it: the client adds no error line of its own.
    assert client_log_lines(caplog.records, logging.ERROR) == []


@pytest.mark.parametrize("operation", WRITES)
@pytest.mark.parametrize("status", [201, 400, 404, 409])
async def test_a_write_with_another_status_is_false(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    operation: str,
    status: int,
) -> None:
    call, method, path = WRITES[operation]
    standin.grant_admin_token()
    body = {"error": WRITE_MISSING[operation]} if status == 404 else "refused"
    standin.on(method, path, Reply(status, body))
    assert await call(standin_client) is False
    (line,) = client_log_lines(caplog.records)
    assert f": {status} - " in line
    assert line.endswith("refused") or WRITE_MISSING[operation] in line


@pytest.mark.parametrize("operation", WRITES)
@pytest.mark.parametrize("status", [200, 204])
async def test_a_write_with_200_or_204_is_true(
    standin: StandIn, standin_client: KeycloakClient, operation: str, status: int
) -> None:
    call, method, path = WRITES[operation]
    standin.grant_admin_token()
    standin.on(method, path, Reply(status, "not read"))
    assert await call(standin_client) is True


@pytest.mark.parametrize(
    "operation", ["introspect_token", "get_userinfo", "get_user_by_id", "list_clients"]
)
async def test_a_time_out_is_an_outage(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    operation: str,
) -> None:
    call, method, path, _ = READS[operation]
    standin.grant_admin_token()
    standin.on(method, path, Reply(200, {"active": True}, delay=3))
    with pytest.raises(ProviderUnavailableError, match=r"got no answer \(ReadTimeout\)$"):
        await call(standin_client)
    # Whoever answers the outage logs it: the client adds no error line of its own.
    assert client_log_lines(caplog.records, logging.ERROR) == []


@pytest.mark.parametrize("status", [500, 502, 503, 429])
@pytest.mark.parametrize("operation", [*READS, *WRITES])
async def test_an_answer_of_5xx_or_429_is_an_outage(
    standin: StandIn, standin_client: KeycloakClient, operation: str, status: int
) -> None:
    call, method, path, *_ = {**READS, **WRITES}[operation]
    standin.grant_admin_token()
    standin.on(method, path, Reply(status, "upstream down"))
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(standin_client)
    assert raised.value.provider == "keycloak"
    # The server answered: it is unavailable, not unreachable.
    assert raised.value.message == f"Keycloak is unavailable: {method} {path} answered {status}"
    assert "upstream down" not in raised.value.message


@pytest.mark.parametrize("server_url", ["closed port", "http://bad host"])
async def test_an_unreachable_server_is_an_outage_and_unhealthy(
    standin_config: KeycloakConfig, caplog: pytest.LogCaptureFixture, server_url: str
) -> None:
    if server_url == "closed port":
        server_url = f"http://127.0.0.1:{closed_port()}"
    standin_config.server_url = server_url
    client = KeycloakClient(standin_config)
    for call in (
        lambda: client.introspect_token("tok"),
        lambda: client.get_userinfo("tok"),
        lambda: client.revoke_token("tok"),
        lambda: client.list_users(),  # stops at its token request
    ):
        with pytest.raises(ProviderUnavailableError) as raised:
            await call()
        assert raised.value.provider == "keycloak"
        assert "got no answer (ConnectError)" in raised.value.message
    assert await client.health_check() is False
    assert client_log_lines(caplog.records, logging.ERROR) == []


@pytest.mark.parametrize("server_url", ["http://[::1", "no-scheme"])
async def test_an_unusable_server_url_gives_empty_answers(
    standin_config: KeycloakConfig, caplog: pytest.LogCaptureFixture, server_url: str
) -> None:
    standin_config.server_url = server_url
    client = KeycloakClient(standin_config)
    assert await client.introspect_token("tok") is None
    assert await client.list_users() == []
    assert await client.health_check() is False
    # The health check fails as the introspection did: that cause is not logged again.
    assert len(client_log_lines(caplog.records, logging.ERROR)) == 2


@pytest.mark.parametrize(
    ("reply", "healthy"),
    [
        (Reply(body={"active": False}), True),
        (Reply(body={"active": True}), False),
        (Reply(body={}), False),
        (Reply(200, "not json"), False),
        (Reply(301, headers={"Location": "/elsewhere"}), False),
        (Reply(401, {"error": "invalid_client"}), False),
        (Reply(404, {"error": "Realm does not exist"}), False),
        (Reply(503, "down"), False),
        (Reply(body={"active": False}, delay=3), True),
    ],
    ids=["inactive", "active", "no-active", "not-json", "301", "401", "404", "503", "slow"],
)
async def test_health_check_proves_the_client_by_one_introspection(
    standin: StandIn, standin_config: KeycloakConfig, reply: Reply, healthy: bool
) -> None:
    # Without administrator credentials the client's are all there is to prove. The health
    # check waits 5 s, not the configured 2 s: a slow answer still counts.
    standin_config.admin_username = None
    standin.on("POST", INTROSPECT, reply)
    assert await KeycloakClient(standin_config).health_check() is healthy
    (seen,) = standin.requests
    assert [name for name, _ in seen.form] == ["token", "token_type_hint"]
    assert seen.headers["authorization"].startswith("Basic ")


@pytest.mark.parametrize(
    ("token", "users", "healthy"),
    [
        (Reply(body={"access_token": "t", "expires_in": 60}), Reply(body=[]), True),
        (Reply(401, {"error": "invalid_grant"}), Reply(body=[]), False),
        (Reply(body={"access_token": "t", "expires_in": 60}), Reply(403), False),
        (Reply(body={"access_token": "t", "expires_in": 60}), Reply(404), False),
    ],
    ids=["accepted", "login-refused", "no-rights", "no-realm"],
)
async def test_health_check_proves_the_administrator_beside_the_client(
    standin: StandIn, standin_client: KeycloakClient, token: Reply, users: Reply, healthy: bool
) -> None:
    standin.on("POST", INTROSPECT, Reply(body={"active": False}))
    standin.on("POST", ADMIN_TOKEN_PATH, token)
    standin.on("GET", f"{ADMIN}/users", users)
    assert await standin_client.health_check() is healthy
    assert len(standin.seen("POST", INTROSPECT)) == 1


# -- introspection, user information and the administrator token ------------------------------


async def test_introspection_with_a_secret_uses_basic_authentication(
    standin: StandIn, standin_client: KeycloakClient
) -> None:
    standin.on("POST", INTROSPECT, Reply(body={"active": True, "extra": [1]}))
    assert await standin_client.introspect_token("tok") == {"active": True, "extra": [1]}
    (seen,) = standin.requests
    expected = base64.b64encode(b"kavex-backend:standin-client-secret").decode()
    assert seen.headers["authorization"] == f"Basic {expected}"
    assert seen.headers["content-type"] == "application/x-www-form-urlencoded"
    assert seen.form == [("token", "tok"), ("token_type_hint", "access_token")]


@pytest.mark.parametrize("secret", [None, ""])
async def test_introspection_without_a_secret_puts_the_client_id_in_the_form(
    standin: StandIn, standin_config: KeycloakConfig, secret: str | None
) -> None:
    standin_config.client_secret = secret
    standin.on("POST", INTROSPECT, Reply(body={"active": True}))
    assert await KeycloakClient(standin_config).introspect_token("") == {"active": True}
    (seen,) = standin.requests
    assert "authorization" not in seen.headers
    assert seen.form == [
        ("token", ""),
        ("token_type_hint", "access_token"),
        ("client_id", "kavex-backend"),
    ]


@pytest.mark.parametrize(
    ("reply", "check"),
    [
        (Reply(401, {"error": "invalid_request"}), "check client_id and client_secret"),
        (Reply(403, {"error": "invalid_request"}), "names a confidential client"),
        (Reply(404, {"error": "Realm does not exist"}), "check server_url and realm"),
        (Reply(301, headers={"Location": "/elsewhere"}), "check server_url, realm, client_id"),
        (Reply(405, "method not allowed"), "check server_url, realm, client_id"),
    ],
    ids=["401", "403", "404", "301", "405"],
)
async def test_an_introspection_refused_whatever_the_token_is_an_outage(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    reply: Reply,
    check: str,
) -> None:
    standin.on("POST", INTROSPECT, reply)
    with pytest.raises(ProviderUnavailableError, match=check) as raised:
        await standin_client.introspect_token("tok")
    assert raised.value.message.startswith("Keycloak refused Kavex's own credentials: POST ")
    (error,) = client_log_lines(caplog.records, logging.ERROR)
    assert error.startswith("Keycloak refused client 'kavex-backend' at the introspection ")


async def test_an_introspection_the_server_cannot_read_is_a_refused_token(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    body = {"error": "invalid_request", "error_description": "Failed to introspect token."}
    standin.on("POST", INTROSPECT, Reply(400, body))
    assert await standin_client.introspect_token("tok") is None
    assert client_log_lines(caplog.records, logging.DEBUG) == [
        "Token is not active: Keycloak cannot read it (400)"
    ]


async def test_introspection_of_an_inactive_answer_is_none(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    standin.on("POST", INTROSPECT, Reply(body={"sub": "u1", "active": False}))
    assert await standin_client.introspect_token("tok") is None
    assert client_log_lines(caplog.records, logging.DEBUG) == ["Token is not active"]
    assert client_log_lines(caplog.records, logging.WARNING) == []


@pytest.mark.parametrize("active", ["false", "true", 1, 0, None, "", [], {}, "missing"], ids=repr)
async def test_only_the_boolean_true_is_active_and_anything_but_a_boolean_is_malformed(
    standin: StandIn, standin_client: KeycloakClient, active: Any
) -> None:
    # RFC 7662: "active" is a required boolean.
    body = {"sub": "u1"} if active == "missing" else {"sub": "u1", "active": active}
    standin.on("POST", INTROSPECT, Reply(body=body))
    with pytest.raises(ProviderUnavailableError, match='"active" is not a boolean'):
        await standin_client.introspect_token("tok")
    assert await standin_client.health_check() is False


@pytest.mark.parametrize("token", ["tok\r\nX-Injected: 1", "tök", "\ud800", "a b"])
async def test_a_token_that_is_not_token_text_is_never_sent(
    standin: StandIn, standin_client: KeycloakClient, token: str
) -> None:
    assert await standin_client.introspect_token(token) is None
    assert await standin_client.get_userinfo(token) is None
    assert standin.requests == []


async def test_the_admin_token_request_goes_to_the_master_realm(
    standin: StandIn, standin_config: KeycloakConfig
) -> None:
    standin_config.server_url += "/"
    standin.on("POST", "/" + ADMIN_TOKEN_PATH, Reply(body={"access_token": "t"}))
    assert await KeycloakClient(standin_config)._get_admin_token() == "t"
    (seen,) = standin.requests
    assert "authorization" not in seen.headers
    assert seen.form == [
        ("grant_type", "password"),
        ("client_id", "admin-cli"),
        ("username", "standin-admin"),
        ("password", "standin-admin-password"),
    ]


@pytest.mark.parametrize(
    ("username", "password"), [("admin", None), (None, "pw"), ("", ""), ("admin", "")]
)
async def test_missing_admin_credentials_send_nothing(
    standin: StandIn,
    standin_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    username: str | None,
    password: str | None,
) -> None:
    standin_config.admin_username = username
    standin_config.admin_password = password
    assert await KeycloakClient(standin_config)._get_admin_token() is None
    assert client_log_lines(caplog.records) == ["Admin credentials not configured"]
    assert standin.requests == []


@pytest.mark.parametrize("body", [{"expires_in": 60}, {"access_token": "bad\r\ntoken"}])
async def test_an_admin_token_answer_without_a_usable_token_is_an_outage(
    standin: StandIn, standin_client: KeycloakClient, body: dict[str, Any]
) -> None:
    standin.on("POST", ADMIN_TOKEN_PATH, Reply(body=body))
    with pytest.raises(ProviderUnavailableError, match="the access token is missing or not"):
        await standin_client.list_users()
    assert standin.seen("GET", f"{ADMIN}/users") == []


# -- users and roles --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("kwargs", "query"),
    [
        ({}, [("first", "0"), ("max", "100")]),
        ({"offset": 200, "limit": 50}, [("first", "200"), ("max", "50")]),
    ],
)
async def test_list_users_sends_its_page(
    standin: StandIn,
    standin_client: KeycloakClient,
    kwargs: dict[str, int],
    query: list[tuple[str, str]],
) -> None:
    standin.grant_admin_token()
    standin.on("GET", f"{ADMIN}/users", Reply(body=[{"id": "u1"}]))
    assert await standin_client.list_users(**kwargs) == [{"id": "u1"}]
    (seen,) = standin.seen("GET", f"{ADMIN}/users")
    assert seen.query == query


@pytest.mark.parametrize(
    ("asked", "body", "expected", "searched"),
    [
        ("A@b.c", [], None, ["A@b.c", "a@b.c"]),
        (
            "a@b.c",
            [{"id": "u1", "email": "x@y.z"}, {"id": "u2", "email": "A@B.c"}],
            {"id": "u2", "email": "A@B.c"},
            ["a@b.c"],
        ),
        # Found under both spellings asked, the same user is one holder.
        (
            "A@b.c",
            [{"id": "u1", "email": "a@b.c"}],
            {"id": "u1", "email": "a@b.c"},
            ["A@b.c", "a@b.c"],
        ),
        # Two users of one address (a realm may allow it): the address names neither.
        (
            "a@b.c",
            [{"id": "u1", "email": "a@b.c"}, {"id": "u2", "email": "A@b.c"}],
            None,
            ["a@b.c"],
        ),
        # A hit without an id is no user at all.
        ("a@b.c", [{"email": "a@b.c"}], None, ["a@b.c"]),
        # The server's search folds the Kelvin sign into "k": its hit is someone else.
        ("\u212a@b.c", [{"id": "u1", "email": "k@b.c"}], None, ["\u212a@b.c"]),
        ("k@xn--bcher-kva.de", [], None, ["k@xn--bcher-kva.de", "k@b\u00fccher.de"]),
        (" a@b.c", [{"id": "u1", "email": "a@b.c"}], None, [" a@b.c"]),
        ("", [{"email": ""}], None, []),
    ],
)
async def test_get_user_by_email_takes_only_a_hit_whose_address_is_one_with_the_asked(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    asked: str,
    body: Any,
    expected: Any,
    searched: list[str],
) -> None:
    standin.grant_admin_token()
    standin.on("GET", f"{ADMIN}/users", Reply(body=body))
    assert await standin_client.get_user_by_email(asked) == expected
    seen = standin.seen("GET", f"{ADMIN}/users")
    assert [request.query for request in seen] == [
        [("email", spelling), ("exact", "true"), ("first", "0"), ("max", "100")]
        for spelling in searched
    ]
    assert client_log_lines(caplog.records) == []


@pytest.mark.parametrize("status", [204, 400])
async def test_get_user_by_id_reads_only_200(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture, status: int
) -> None:
    standin.grant_admin_token()
    standin.on("GET", f"{ADMIN}/users/u1", Reply(status))
    assert await standin_client.get_user_by_id("u1") is None
    # A 204 is no answer a sound server gives; a 400 refuses what the caller sent.
    level = logging.ERROR if status == 204 else logging.WARNING
    assert client_log_lines(caplog.records, level) == [f"Keycloak API error: {status} - "]


ADMIN_CALLS = {
    name: road
    for name, road in {**READS, **WRITES}.items()
    if name not in ("introspect_token", "get_userinfo")
}


@pytest.mark.parametrize(
    ("status", "check"),
    [(401, "check admin_username and admin_password"), (403, "administers the realm")],
)
@pytest.mark.parametrize("operation", ADMIN_CALLS)
async def test_an_admin_call_refused_for_the_account_is_an_outage(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    operation: str,
    status: int,
    check: str,
) -> None:
    call, method, path, *_ = ADMIN_CALLS[operation]
    standin.grant_admin_token()
    standin.on(method, path, Reply(status, {"error": "HTTP 403 Forbidden"}))
    with pytest.raises(ProviderUnavailableError, match=check) as raised:
        await call(standin_client)
    assert raised.value.message.startswith(
        f"Keycloak refused Kavex's own credentials: {method} {path} answered {status}"
    )
    (error,) = client_log_lines(caplog.records, logging.ERROR)
    assert error.startswith("Keycloak refused the administrator account 'standin-admin'")


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get_user_by_id(""),
        lambda c: c.get_user_roles(""),
        lambda c: c.assign_realm_role("", [{"id": "r1", "name": "admin"}]),
        lambda c: c.remove_realm_role("", [{"id": "r1", "name": "admin"}]),
        lambda c: c.get_realm_role(""),
        lambda c: c.end_session(""),
        lambda c: c.update_client("", {"enabled": True}),
    ],
)
async def test_an_empty_identifier_is_never_put_in_a_path(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture, call: Call
) -> None:
    # In a path it would name the collection: the users, the roles, the sessions. The
    # caller's request is refused, as Keycloak's 400 to it would be: a warning, no alarm.
    standin.grant_admin_token()
    assert not await call(standin_client)
    assert standin.requests == []
    assert client_log_lines(caplog.records, logging.ERROR) == []
    (warning,) = client_log_lines(caplog.records, logging.WARNING)
    assert warning.endswith("not sent: an identifier in its path is empty, so it names nothing")


async def test_a_realm_no_url_can_hold_stays_the_operators_alarm(
    standin: StandIn, standin_config: KeycloakConfig, caplog: pytest.LogCaptureFixture
) -> None:
    # Every request of the Admin REST API would fail alike, whatever the caller gave.
    standin.grant_admin_token()
    client = KeycloakClient(standin_config.model_copy(update={"realm": "r" * 70_000}))
    assert await client.get_user_by_id("u1") is None
    assert [seen.raw_path for seen in standin.requests] == [ADMIN_TOKEN_PATH]
    (error,) = client_log_lines(caplog.records, logging.ERROR)
    assert error.endswith("not sent: its URL or a value in it cannot be encoded")
    assert client_log_lines(caplog.records, logging.WARNING) == []


async def test_path_values_stay_one_segment(
    standin: StandIn, standin_client: KeycloakClient
) -> None:
    standin.grant_admin_token()
    calls: list[Call] = [
        lambda c: c.get_user_by_id("a/b?c#d%e"),
        lambda c: c.get_realm_role(".."),
        lambda c: c.get_user_roles("."),
        lambda c: c.update_client("x/../y", {"enabled": True}),
        lambda c: c.get_user_by_id("\ud800"),
    ]
    for call in calls:
        # The stand-in answers what it was not scripted for with a 404 of no object.
        with contextlib.suppress(ProviderUnavailableError):
            await call(standin_client)
    paths = [r.raw_path for r in standin.requests if r.raw_path != ADMIN_TOKEN_PATH]
    assert paths == [
        f"{ADMIN}/users/a%2Fb%3Fc%23d%25e",
        f"{ADMIN}/roles/%2E%2E",
        f"{ADMIN}/users/%2E/role-mappings/realm",
        f"{ADMIN}/clients/x%2F..%2Fy",
        f"{ADMIN}/users/%ED%A0%80",
    ]


async def test_role_writes_send_the_representations_as_json(
    standin: StandIn, standin_client: KeycloakClient
) -> None:
    standin.grant_admin_token()
    path = f"{ADMIN}/users/u1/role-mappings/realm"
    standin.on("POST", path, Reply(204))
    standin.on("DELETE", path, Reply(204))
    role = {"id": "r1", "name": "admin", "undeclared": True}
    assert await standin_client.assign_realm_role("u1", [role]) is True
    assert await standin_client.remove_realm_role("u1", []) is True
    (assigned,) = standin.seen("POST", path)
    (removed,) = standin.seen("DELETE", path)
    assert assigned.json == [role]
    assert removed.json == []
    for seen in (assigned, removed):
        assert seen.headers["content-type"] == "application/json"


async def test_an_unencodable_query_value_is_not_sent(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    standin.grant_admin_token()
    assert await standin_client.get_user_by_email("\ud800@example.test") is None
    assert standin.seen("GET", f"{ADMIN}/users") == []
    assert [line.endswith("cannot be encoded") for line in client_log_lines(caplog.records)] == [
        True
    ]


# -- clients ----------------------------------------------------------------------------------


def _script_lookup(standin: StandIn, *clients: dict[str, Any]) -> None:
    standin.on("GET", f"{ADMIN}/clients", Reply(body=list(clients)))


@pytest.mark.parametrize("status", [200, 201])
async def test_a_created_client_is_read_from_its_location(
    standin: StandIn, standin_client: KeycloakClient, status: int
) -> None:
    standin.grant_admin_token()
    location = f"{standin.base_url}{ADMIN}/clients/3f1c"
    standin.on("POST", f"{ADMIN}/clients", Reply(status, headers={"Location": location}))
    standin.on("GET", f"{ADMIN}/clients/3f1c", Reply(body=CLIENT))
    body = {"clientId": "agent:helper", "undeclared": "sent too"}
    assert await standin_client.create_client(body) == CLIENT
    (created,) = standin.seen("POST", f"{ADMIN}/clients")
    assert created.json == body
    (follow,) = standin.seen("GET", f"{ADMIN}/clients/3f1c")
    assert follow.headers["authorization"] == f"Bearer {STANDIN_ADMIN_TOKEN}"
    assert follow.headers["content-type"] == "application/json"
    assert standin.seen("GET", f"{ADMIN}/clients") == []
    assert len(standin.seen("POST", ADMIN_TOKEN_PATH)) == 1


@pytest.mark.parametrize(
    "location",
    [
        "",
        "http://localhost:{port}/admin/realms/kavex-test/clients/3f1c",
        "https://127.0.0.1:{port}/admin/realms/kavex-test/clients/3f1c",
        "http://127.0.0.1:1/admin/realms/kavex-test/clients/3f1c",
        "http://127.0.0.1:{port}/admin/realms/kavex-testing/clients/3f1c",
        "http://127.0.0.1:{port}/admin/realms/kavex-test/../master/clients/3f1c",
        "http://127.0.0.1:{port}/admin/realms/kavex-test/%2E%2E/master/clients/3f1c",
        "http://127.0.0.1:{port}/admin/realms/kavex-test",
        "http://[::1",
    ],
    ids=[
        "absent",
        "other-host",
        "other-scheme",
        "other-port",
        "other-realm",
        "dot-dot",
        "encoded-dot-dot",
        "the-prefix-itself",
        "unparsable",
    ],
)
async def test_a_location_outside_the_admin_api_is_not_followed(
    standin: StandIn, standin_client: KeycloakClient, location: str
) -> None:
    standin.grant_admin_token()
    port = standin.base_url.rsplit(":", 1)[1]
    headers = {"Location": location.format(port=port)} if location else {}
    standin.on("POST", f"{ADMIN}/clients", Reply(201, headers=headers))
    _script_lookup(standin, {"clientId": "agent:other"}, CLIENT)
    assert await standin_client.create_client({"clientId": "agent:helper"}) == CLIENT
    followed = [r for r in standin.requests if r.method == "GET" and "3f1c" in r.raw_path]
    assert followed == []
    (lookup,) = standin.seen("GET", f"{ADMIN}/clients")
    assert lookup.query == [("clientId", "agent:helper")]


async def test_a_location_not_followed_is_logged_escaped_and_cut_short(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    # A header value may carry a tab and Latin-1's control characters (the terminal's
    # escape sequences), and be as long as the server likes.
    location = "http://elsewhere.test/\x9b31m\tforged" + "a" * 5000
    standin.grant_admin_token()
    standin.on("POST", f"{ADMIN}/clients", Reply(201, headers={"Location": location}))
    _script_lookup(standin, CLIENT)
    assert await standin_client.create_client({"clientId": "agent:helper"}) == CLIENT
    (line,) = client_log_lines(caplog.records, logging.WARNING)
    assert line.startswith(
        "Not following a client Location outside the admin API: "
        "http://elsewhere.test/\\x9b31m\\tforgedaaa"
    )
    assert line.isprintable() and len(line) < 400


async def test_a_failed_follow_up_read_falls_back_to_the_look_up(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    standin.grant_admin_token()
    location = f"{ADMIN}/clients/3f1c"  # relative: resolved against the creation's URL
    standin.on("POST", f"{ADMIN}/clients", Reply(201, headers={"Location": location}))
    standin.on("GET", f"{ADMIN}/clients/3f1c", Reply(404, {"error": "Could not find client"}))
    _script_lookup(standin, CLIENT)
    assert await standin_client.create_client({"clientId": "agent:helper"}) == CLIENT
    assert len(standin.seen("GET", f"{ADMIN}/clients/3f1c")) == 1
    assert client_log_lines(caplog.records) == []


async def test_a_follow_up_time_out_is_an_outage(
    standin: StandIn, standin_client: KeycloakClient
) -> None:
    standin.grant_admin_token()
    location = f"{standin.base_url}{ADMIN}/clients/3f1c"
    standin.on("POST", f"{ADMIN}/clients", Reply(201, headers={"Location": location}))
    standin.on("GET", f"{ADMIN}/clients/3f1c", Reply(body=CLIENT, delay=3))
    with pytest.raises(ProviderUnavailableError, match=r"\(ReadTimeout\)$"):
        await standin_client.create_client({"clientId": "agent:helper"})


@pytest.mark.parametrize(
    ("operation", "method", "path", "status", "level", "line"),
    [
        ("get_userinfo", "GET", USERINFO, 401, logging.DEBUG, "Token validation failed: 401"),
        ("get_userinfo", "GET", USERINFO, 403, logging.DEBUG, "Token validation failed: 403"),
        (
            "get_userinfo",
            "GET",
            USERINFO,
            400,
            logging.WARNING,
            "Keycloak userinfo error: 400 - no",
        ),
        (
            "create_client",
            "POST",
            f"{ADMIN}/clients",
            409,
            logging.WARNING,
            "Client already exists: agent:helper",
        ),
        (
            "create_client",
            "POST",
            f"{ADMIN}/clients",
            400,
            logging.WARNING,
            "Keycloak API error: 400 - no",
        ),
    ],
)
async def test_refusals_have_lines_of_their_own(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    operation: str,
    method: str,
    path: str,
    status: int,
    level: int,
    line: str,
) -> None:
    standin.grant_admin_token()
    standin.on(method, path, Reply(status, "no"))
    calls: dict[str, Call] = {
        "get_userinfo": lambda c: c.get_userinfo("tok"),
        "create_client": lambda c: c.create_client({"clientId": "agent:helper"}),
    }
    assert await calls[operation](standin_client) is None
    assert client_log_lines(caplog.records, level) == [line]
    assert standin.seen(method, path)[0].headers["authorization"].startswith("Bearer ")


# Secrets a request carried, and bodies of an error answer that echo them as a faulty server
# or a proxy's error page may: a member of its body, its Authorization header.
SENT_SECRET = "agent-secret-sent-in-the-body"
USER_TOKEN = "a-users-access-token-sent-to-userinfo"
ECHOES = echoes(
    ("Keycloak's error", {"error": "invalid_input", "error_description": "no {sent}\nforged"}),
    "Authorization: Bearer {header}\r\nX-Forged: yes",
)
# Each road: its request, the secrets it carries (in its body, in its header), its line.
ECHOING = {
    "update_client": (
        "PUT",
        f"{ADMIN}/clients/3f1c",
        lambda c: c.update_client("3f1c", {"clientId": "agent:helper", "secret": SENT_SECRET}),
        (SENT_SECRET, STANDIN_ADMIN_TOKEN),
        "Keycloak API error: 400 - ",
    ),
    "get_userinfo": (
        "GET",
        USERINFO,
        lambda c: c.get_userinfo(USER_TOKEN),
        (USER_TOKEN, USER_TOKEN),
        "Keycloak userinfo error: 400 - ",
    ),
    **{
        f"update_client with {case}": (
            "PUT",
            f"{ADMIN}/clients/3f1c",
            lambda c, member=member, value=value: c.update_client(
                "3f1c", {"clientId": "agent:helper", member: value}
            ),
            (sent_text(value), STANDIN_ADMIN_TOKEN),
            "Keycloak API error: 400 - ",
        )
        for case, (member, value) in SECRET_MEMBERS.items()
    },
}


@pytest.mark.parametrize("echo", ECHOES)
@pytest.mark.parametrize("road", ECHOING)
async def test_an_error_body_is_logged_escaped_and_without_the_requests_secrets(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    road: str,
    echo: str,
) -> None:
    method, path, call, secrets, start = ECHOING[road]
    standin.grant_admin_token()
    standin.on(method, path, Reply(400, echoed(ECHOES[echo], *secrets)))
    assert not await call(standin_client)
    (line,) = client_log_lines(caplog.records, logging.WARNING)
    assert line.startswith(start)
    assert line.isprintable() and len(line) < 400, line
    # Not a piece of a secret either: one cut short would still give its start away.
    assert not any(secret[:8] in line for secret in secrets), line
    if echo == "Keycloak's error":
        assert line == f"{start}invalid_input: no [REDACTED]\\nforged"


# A secret of letters beyond ASCII and of JSON's escaped characters, and how a server may
# echo it: as JSON it writes itself, which escapes only what JSON must (the spelling Kavex's
# own request gave it), or in the HTML of a proxy's error page.
WIDE_SECRET = 'sécret-"Zürich"-\\-<&>-of-an-agent'
WIDE_ECHOES = {
    "JSON with no ASCII escapes": (
        '{"errorMessage":"bad secret ' + json.dumps(WIDE_SECRET, ensure_ascii=False)[1:-1] + '"}'
    ),
    "HTML": f"<html><body>bad secret {html.escape(WIDE_SECRET)}</body></html>",
}


@pytest.mark.parametrize("echo", WIDE_ECHOES)
async def test_a_secret_echoed_as_a_server_writes_it_is_not_logged(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture, echo: str
) -> None:
    standin.grant_admin_token()
    standin.on("PUT", f"{ADMIN}/clients/3f1c", Reply(400, WIDE_ECHOES[echo]))
    assert not await standin_client.update_client("3f1c", {"secret": WIDE_SECRET})
    (line,) = client_log_lines(caplog.records, logging.WARNING)
    assert "[REDACTED]" in line, line
    assert "rich" not in line and "an-agent" not in line, line


@pytest.mark.parametrize("spelling", SPELLINGS)
async def test_a_secret_echoed_in_any_spelling_is_not_logged(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    spelling: str,
) -> None:
    standin.grant_admin_token()
    echo = f"bad secret {SPELLINGS[spelling](WIDE_SECRET)}"
    standin.on("PUT", f"{ADMIN}/clients/3f1c", Reply(400, echo))
    assert not await standin_client.update_client("3f1c", {"secret": WIDE_SECRET})
    assert client_log_lines(caplog.records, logging.WARNING) == [
        "Keycloak API error: 400 - bad secret [REDACTED]"
    ]


@pytest.mark.parametrize("case", SHARING_SECRETS)
async def test_secrets_that_share_text_or_are_many_are_not_logged(
    standin: StandIn, standin_client: KeycloakClient, caplog: pytest.LogCaptureFixture, case: str
) -> None:
    members, echo = SHARING_SECRETS[case]
    standin.grant_admin_token()
    standin.on("PUT", f"{ADMIN}/clients/3f1c", Reply(400, echo))
    assert not await standin_client.update_client("3f1c", members)
    assert client_log_lines(caplog.records, logging.WARNING) == [
        f"Keycloak API error: 400 - {SHARING_SHOWN}"
    ]


def _refused_in(standin: StandIn, method: str, path: str, text: str, charset: str) -> None:
    """A 400 to ``method`` at ``path`` whose body is ``text`` as UTF-8, labelled ``charset``."""
    standin.grant_admin_token()
    headers = {"Content-Type": f"text/plain; charset={charset}"}
    standin.on(method, path, Reply(400, text.encode(), headers=headers))


# Single-byte charsets an error page may be labelled with while it echoes the request's
# UTF-8: read in them, the secret would show as mojibake, from which it reads back at once.
MISLABELS = ["latin-1", "cp1252"]


@pytest.mark.parametrize("charset", MISLABELS)
async def test_a_secret_echoed_under_a_charset_it_is_not_in_is_not_logged(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    charset: str,
) -> None:
    _refused_in(standin, "PUT", f"{ADMIN}/clients/3f1c", f"bad secret {WIDE_SECRET}", charset)
    assert not await standin_client.update_client("3f1c", {"secret": WIDE_SECRET})
    (line,) = client_log_lines(caplog.records, logging.WARNING)
    assert line == "Keycloak API error: 400 - bad secret [REDACTED]"


@pytest.mark.parametrize("charset", NO_TEXT_CHARSETS)
async def test_an_error_body_in_a_charset_that_is_no_text_encoding_is_logged(
    standin: StandIn,
    standin_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
    charset: str,
) -> None:
    _refused_in(standin, "GET", f"{ADMIN}/users/u1", "bad request", charset)
    assert await standin_client.get_user_by_id("u1") is None
    assert client_log_lines(caplog.records, logging.WARNING) == [
        "Keycloak API error: 400 - bad request"
    ]


@pytest.mark.parametrize(
    ("clients", "expected"),
    [
        ([], None),
        ([{"clientId": "AGENT:HELPER"}, {"name": "no client id"}], None),
        ([{"clientId": "agent:helper", "n": 1}, {"clientId": "agent:helper", "n": 2}], 1),
    ],
)
async def test_the_client_look_up_wants_an_exact_match(
    standin: StandIn,
    standin_client: KeycloakClient,
    clients: list[dict[str, Any]],
    expected: int | None,
) -> None:
    standin.grant_admin_token()
    _script_lookup(standin, *clients)
    found = await standin_client.get_client_by_client_id("agent:helper")
    assert (found and found["n"]) == expected


async def test_an_update_sends_exactly_its_body(
    standin: StandIn, standin_client: KeycloakClient
) -> None:
    standin.grant_admin_token()
    standin.on("PUT", f"{ADMIN}/clients/3f1c", Reply(204))
    assert await standin_client.update_client("3f1c", {"enabled": False}) is True
    (seen,) = standin.seen("PUT", f"{ADMIN}/clients/3f1c")
    assert seen.json == {"enabled": False}
    assert seen.headers["content-type"] == "application/json"


async def test_list_clients_sends_a_search_only_when_given(
    standin: StandIn, standin_client: KeycloakClient
) -> None:
    standin.grant_admin_token()
    _script_lookup(standin, CLIENT)
    assert await standin_client.list_clients(search="agent:") == [CLIENT]
    await standin_client.list_clients(search="")
    await standin_client.list_clients()
    queries = [r.query for r in standin.seen("GET", f"{ADMIN}/clients")]
    assert queries == [
        [("max", "1000"), ("search", "agent:")],
        [("max", "1000")],
        [("max", "1000")],
    ]


HOME = "org-acme"
USER = {"id": "u1", "username": "mira", "enabled": True}
ROLE_MAPPINGS = f"{ADMIN}/users/u1/role-mappings/realm"

# Answers of the right JSON kind whose members do not fit the records: a malformed answer of
# the request that got it, as an answer that is no JSON is, never a host exception.
_MISFITS: dict[str, tuple[Call, str, str, Any]] = {
    "user id not text": (
        lambda p: p.get_user_by_id("u1", HOME),
        "GET",
        f"{ADMIN}/users/u1",
        {"id": 5},
    ),
    "enabled not a boolean": (
        lambda p: p.get_user_by_id("u1", HOME),
        "GET",
        f"{ADMIN}/users/u1",
        {"id": "u1", "enabled": "x"},
    ),
    "listed user id not text": (
        lambda p: p.list_users(HOME),
        "GET",
        f"{ADMIN}/users",
        [{"id": 5}],
    ),
    "introspected sub not text": (
        lambda p: p.validate_token(STANDIN_TOKEN, HOME),
        "POST",
        INTROSPECT,
        {"active": True, "typ": "Bearer", "azp": "kavex-backend", "sub": 5},
    ),
    "session's sub not text": (
        lambda p: p.validate_session(STANDIN_TOKEN, HOME),
        "POST",
        INTROSPECT,
        {"active": True, "typ": "Bearer", "azp": "kavex-backend", "sub": ["u1"]},
    ),
    "role name not text": (
        lambda p: p.get_user_roles("u1", HOME),
        "GET",
        ROLE_MAPPINGS,
        [{"id": "r1", "name": 5}],
    ),
    "role without a name": (
        lambda p: p.check_permission("u1", "docs:read", HOME),
        "GET",
        ROLE_MAPPINGS,
        [{"id": "r1"}],
    ),
}


@pytest.mark.parametrize("case", _MISFITS, ids=list(_MISFITS))
async def test_an_answer_whose_members_do_not_fit_the_records_is_a_malformed_answer(
    standin: StandIn, standin_config: KeycloakConfig, case: str
) -> None:
    from kavex.providers.keycloak import KeycloakProvider

    call, method, path, body = _MISFITS[case]
    standin.grant_admin_token()
    standin.on("GET", f"{ADMIN}/users/u1", Reply(body=USER))
    standin.on("GET", ROLE_MAPPINGS, Reply(body=[{"id": "r1", "name": "docs:read"}]))
    standin.on(method, path, Reply(body=body))
    # The records name no organisation: the default takes them in, so they are read.
    config = standin_config.model_copy(update={"default_organization_id": HOME})
    with pytest.raises(ProviderUnavailableError) as caught:
        await call(KeycloakProvider(config))
    assert caught.value.provider == "keycloak"
    assert caught.value.message.startswith(
        f"Keycloak gave a malformed answer: {method} {path} answered 200, "
    )


async def test_an_error_body_through_the_gateway_is_logged_without_the_admin_token(
    standin: StandIn, standin_config: KeycloakConfig, caplog: pytest.LogCaptureFixture
) -> None:
    from kavex.core.gateway import IAMGateway
    from kavex.providers.keycloak import KeycloakProvider

    standin.grant_admin_token()
    echo = f"Authorization: Bearer {STANDIN_ADMIN_TOKEN}\nERROR kavex.core: forged"
    standin.on("GET", f"{ADMIN}/users/u1", Reply(400, echo))
    provider = KeycloakProvider(standin_config)
    try:
        result = await IAMGateway(user_store=provider).get_user("u1", "org-acme")
    finally:
        await provider.close()
    assert result.is_err
    assert client_log_lines(caplog.records, logging.WARNING) == [
        "Keycloak API error: 400 - Authorization: Bearer [REDACTED]\\nERROR kavex.core: forged"
    ]
