"""What the Stack Auth client logs of an error answer's body: one line at error level, without
any secret the request carried (a key or token in its headers, a password in its body), escaped
so that it cannot start a line of its own, and cut short; and a body in any charset is read,
never raised out of the call."""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.providers.stackauth.client import StackAuthClient
from kavex.providers.stackauth.client import logger as client_logger
from kavex.providers.stackauth.provider import StackAuthProvider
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
from tests.support.log_lines import log_lines
from tests.support.stackauth_standin import Fault, StackAuthStandIn

Call = Callable[[StackAuthClient], Awaitable[Any]]

SENT_PASSWORD = "a-users-password-sent-in-the-body"
USER_TOKEN = "a-users-access-token-sent-as-a-header"
# Longer than any line below with the body cut short, far shorter than a whole long body.
LINE_BOUND = 400

# Bodies of an error answer that echo what was sent, as a faulty service or a proxy's error
# page may: a secret of the request's body, one of its headers.
ECHOES = echoes(
    ("the service's error", {"code": "SCHEMA_ERROR", "error": "no {sent}\nforged"}),
    "X-Stack-Secret-Server-Key: {header}\r\nX-Forged: yes",
)


# Each road: its method and path, its call, the secrets it carries (in its body or query, in
# its header) and the start of its line.
ROADS: dict[str, tuple[str, str, Call, Callable[[StackAuthStandIn], tuple[str, str]], str]] = {
    "create_user": (
        "POST",
        "/api/v1/users",
        lambda c: c.create_user({"primaryEmail": "a@b.c", "password": SENT_PASSWORD}),
        lambda s: (SENT_PASSWORD, s.secret_server_key),
        "Stack Auth API error: 400 - ",
    ),
    "get_current_user": (
        "GET",
        "/api/v1/users/me",
        lambda c: c.get_current_user(USER_TOKEN),
        lambda s: (USER_TOKEN, USER_TOKEN),
        "Stack Auth API error: 400 - ",
    ),
    "add_team_member_permission": (
        "POST",
        "/api/v1/team-member-permissions",
        lambda c: c.add_team_member_permission("t1", "u1", "$admin"),
        lambda s: (s.secret_server_key, s.secret_server_key),
        "Stack Auth add permission failed: 400 - ",
    ),
    **{
        f"create_user with {case}": (
            "POST",
            "/api/v1/users",
            lambda c, member=member, value=value: c.create_user(
                {"primaryEmail": "a@b.c", member: value}
            ),
            lambda s, value=value: (sent_text(value), s.secret_server_key),
            "Stack Auth API error: 400 - ",
        )
        for case, (member, value) in SECRET_MEMBERS.items()
    },
}


@pytest.mark.parametrize("echo", ECHOES)
@pytest.mark.parametrize("road", ROADS)
async def test_an_error_body_is_logged_escaped_cut_and_without_the_requests_secrets(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    road: str,
    echo: str,
) -> None:
    method, path, call, secrets_of, start = ROADS[road]
    secrets = secrets_of(standin)
    standin.fail(method, path, Fault(status=400, body=echoed(ECHOES[echo], *secrets)))
    assert not await call(client)
    (line,) = log_lines(caplog, client_logger.name, logging.ERROR)
    assert line.startswith(start), line
    assert line.isprintable() and len(line) < LINE_BOUND, line[:LINE_BOUND]
    # Not a piece of a secret either: one cut short would still give its start away.
    assert not any(secret[:8] in line for secret in secrets), line
    if echo == "text":
        assert line == f"{start}bad request: [REDACTED]\\nERROR kavex.core: forged"


@pytest.mark.parametrize("charset", NO_TEXT_CHARSETS)
async def test_an_error_body_in_a_charset_that_is_no_text_encoding_is_logged(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    charset: str,
) -> None:
    content_type = f"text/plain; charset={charset}"
    standin.fail("GET", "/api/v1/users/u1", Fault(400, b"bad request", content_type=content_type))
    assert await client.get_user_by_id("u1") is None
    assert log_lines(caplog, client_logger.name, logging.ERROR) == [
        "Stack Auth API error: 400 - bad request"
    ]


@pytest.mark.parametrize("charset", NO_TEXT_CHARSETS)
async def test_a_health_answer_in_a_charset_that_is_no_text_encoding_is_read(
    client: StackAuthClient, standin: StackAuthStandIn, charset: str
) -> None:
    content_type = f"text/plain; charset={charset}"
    standin.fail("GET", "/api/v1", Fault(200, b"ok", content_type=content_type))
    assert await client.health_check() is True


# A password of letters beyond ASCII and of the characters JSON, HTML and URLs escape.
WIDE_PASSWORD = 'pässwörd-"of"-\\-<&>-a-user'


@pytest.mark.parametrize("spelling", SPELLINGS)
async def test_a_password_echoed_in_any_spelling_is_not_logged(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    spelling: str,
) -> None:
    standin.fail(
        "POST", "/api/v1/users", Fault(400, f"bad password {SPELLINGS[spelling](WIDE_PASSWORD)}")
    )
    assert await client.create_user({"primaryEmail": "a@b.c", "password": WIDE_PASSWORD}) is None
    assert log_lines(caplog, client_logger.name, logging.ERROR) == [
        "Stack Auth API error: 400 - bad password [REDACTED]"
    ]


@pytest.mark.parametrize("case", SHARING_SECRETS)
async def test_secrets_that_share_text_or_are_many_are_not_logged(
    client: StackAuthClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture, case: str
) -> None:
    members, echo = SHARING_SECRETS[case]
    standin.fail("POST", "/api/v1/users", Fault(400, echo))
    assert await client.create_user({"primaryEmail": "a@b.c", **members}) is None
    assert log_lines(caplog, client_logger.name, logging.ERROR) == [
        f"Stack Auth API error: 400 - {SHARING_SHOWN}"
    ]


async def test_a_body_of_invalid_utf8_is_logged_read_and_without_the_password(
    client: StackAuthClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    body = b"\xff\xfe bad " + WIDE_PASSWORD.encode() + b" \xc3"
    content_type = "text/plain; charset=utf-8"
    standin.fail("POST", "/api/v1/users", Fault(400, body, content_type=content_type))
    assert await client.create_user({"primaryEmail": "a@b.c", "password": WIDE_PASSWORD}) is None
    assert log_lines(caplog, client_logger.name, logging.ERROR) == [
        "Stack Auth API error: 400 - \ufffd\ufffd bad [REDACTED] \ufffd"
    ]


# Each access type's road, and the credentials it sends in its headers.
CREDENTIAL_ROADS: dict[str, tuple[str, str, Call, Callable[[StackAuthStandIn], list[str]]]] = {
    "client": (
        "GET",
        "/api/v1/users/me",
        lambda c: c.get_current_user(USER_TOKEN),
        lambda s: [s.publishable_client_key, USER_TOKEN],
    ),
    "server": (
        "GET",
        "/api/v1/users/u1",
        lambda c: c.get_user_by_id("u1"),
        lambda s: [s.secret_server_key],
    ),
    "admin": (
        "GET",
        "/api/v1/teams",
        lambda c: c.list_teams(),
        lambda s: [s.super_secret_admin_key, s.secret_server_key],
    ),
}


@pytest.mark.parametrize("road", CREDENTIAL_ROADS)
async def test_every_credential_header_echoed_is_not_logged(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    road: str,
) -> None:
    method, path, call, sent = CREDENTIAL_ROADS[road]
    echoed = " | ".join(sent(standin))
    standin.fail(method, path, Fault(400, f"headers: {echoed}"))
    assert not await call(client)
    (line,) = log_lines(caplog, client_logger.name, logging.ERROR)
    assert line.endswith(" - headers: " + " | ".join(["[REDACTED]"] * len(sent(standin)))), line


async def test_a_refusal_of_the_keys_logs_its_error_code_escaped(
    client: StackAuthClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    body = {"code": f"BAD_KEY {standin.secret_server_key}\nERROR kavex.core: forged"}
    standin.fail("GET", "/api/v1/users/u1", Fault(401, body))
    with pytest.raises(ProviderUnavailableError):
        await client.get_user_by_id("u1")
    (line,) = log_lines(caplog, client_logger.name, logging.ERROR)
    assert line.isprintable() and "BAD_KEY [REDACTED]\\nERROR" in line, line


async def test_an_error_body_through_the_gateway_is_logged_without_the_key(
    provider: StackAuthProvider, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    body = f"no user; key {standin.secret_server_key}\nERROR kavex.core: forged"
    standin.fail("GET", "/api/v1/users/u1", Fault(400, body))
    gateway = IAMGateway(user_store=provider)
    assert not (await gateway.get_user("u1", "t1")).is_ok
    assert log_lines(caplog, client_logger.name, logging.ERROR) == [
        "Stack Auth API error: 400 - no user; key [REDACTED]\\nERROR kavex.core: forged"
    ]
