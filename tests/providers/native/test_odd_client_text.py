"""A client's text PostgreSQL cannot store (a NUL, a lone surrogate) in a refused login,
session or key check costs at most one WARNING line, the text escaped; never an ERROR with a
traceback."""

from __future__ import annotations

import logging
import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.providers.native import NativeProvider

ODD = ["\x00", "\ud800"]
PASSWORD = "Correct1horse"


@pytest.fixture
async def gateway(native_provider_of: Callable[..., Any]) -> tuple[IAMGateway, dict[str, str]]:
    native = native_provider_of(NativeProvider)
    gateway = IAMGateway.from_fullstack_provider(native)
    await gateway.initialize()
    org = (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    email = f"{uuid.uuid4().hex[:10]}@example.com"
    await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, org)
    login = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), org)
    assert login.is_ok, login.error
    _, key = await native.create_api_key("k", organization_id=org, scopes=["read"])
    return gateway, {"org": org, "email": email, "token": login.token.access_token, "key": key}


def _roads(gateway: IAMGateway, known: dict[str, str]) -> dict[str, Callable[[str], Any]]:
    """Each check, given the organisation a client named."""
    credentials = PasswordCredentials(email=known["email"], password=PASSWORD)
    return {
        "login": lambda org: gateway.authenticate(credentials, org),
        "session": lambda org: gateway.validate_session(known["token"], org),
        "session with permissions": lambda org: gateway.validate_session_with_permissions(
            known["token"], org
        ),
        "refresh": lambda org: gateway.refresh_session(known["token"], org),
        "key": lambda org: gateway.validate_api_key_with_proof(
            known["key"], http_method="GET", http_uri="https://api.example/r", organization_id=org
        ),
        "user": lambda org: gateway.get_user(str(uuid.uuid4()), org),
    }


@pytest.mark.parametrize("odd", ODD, ids=["NUL", "lone surrogate"])
@pytest.mark.parametrize(
    "road", ["login", "session", "session with permissions", "refresh", "key", "user"]
)
async def test_an_organisation_postgresql_cannot_store_costs_one_warning(
    gateway: tuple[IAMGateway, dict[str, str]],
    caplog: pytest.LogCaptureFixture,
    odd: str,
    road: str,
) -> None:
    checks, known = gateway
    check = _roads(checks, known)[road]
    caplog.set_level(logging.DEBUG, logger="kavex")
    caplog.clear()
    answered = await check(known["org"] + odd)
    assert not answered.is_ok
    lines = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(lines) <= 1 and all(r.levelno == logging.WARNING for r in lines), [
        (r.levelname, r.getMessage(), r.exc_info is not None) for r in lines
    ]
    assert not any(r.exc_info for r in lines)
    shown = [r.getMessage() + str(getattr(r, "__dict__", "")) for r in lines]
    assert not any(odd in text for text in shown), shown
