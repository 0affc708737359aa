"""Native sessions on a real server: tokens, creation, validation, revocation, listing, and
the whole road through the gateway."""

from __future__ import annotations

import logging
from datetime import datetime, timedelta, timezone
from typing import Any
from unittest.mock import ANY

import jwt
import pytest

from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from kavex.core.types.result import ErrorCode
from kavex.core.types.user import User
from kavex.core.unavailability import raise_if_unavailable
from kavex.providers.native.mixins import session as session_module
from kavex.providers.native.mixins.session import NativeSessionMixin, PostgreSQLSessionMixin
from kavex.providers.native.mixins.user_store import NativeUserStoreMixin
from kavex.providers.native.utils import decode_access_token
from tests.conftest import TestDatabase
from tests.providers.native.conftest import TEST_SECRET_KEY
from tests.support.native_migrations import connect
from tests.support.native_store import add_organization, counted_statements, sql

PASSWORD = "Correct1horse"
LOGGER = session_module.__name__


@pytest.fixture
async def user(native: Any, org: str) -> User:
    made: User = await native.create_user_with_password(
        UserCreateInput(email="sam@example.com", roles=["org_admin"]), PASSWORD, org
    )
    return made


def claims_of(token: str) -> dict[str, Any]:
    return jwt.decode(token, options={"verify_signature": False})


def signed(claims: dict[str, Any], key: str = TEST_SECRET_KEY, **extra: Any) -> str:
    exp = datetime.now(timezone.utc) + timedelta(minutes=5)
    return jwt.encode({"exp": exp, **claims, **extra}, key, algorithm="HS256")


def warnings_of(caplog: pytest.LogCaptureFixture) -> list[logging.LogRecord]:
    return [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.WARNING]


async def row(native: Any, session_id: str) -> tuple[Any, ...]:
    [found] = await sql(
        native,
        "SELECT is_revoked, revoked_at, expires_at FROM sessions WHERE id = :i",
        i=session_id,
    )
    return tuple(found)


def test_the_second_name() -> None:
    assert PostgreSQLSessionMixin is NativeSessionMixin


# Creation


async def test_a_bearer_session(native: Any, org: str, user: User) -> None:
    token = await native.create_session(user, org, metadata={"ignored": True})
    claims = claims_of(token.access_token)
    assert set(claims) == {"sub", "jti", "org_id", "type", "exp"}
    assert (claims["sub"], claims["org_id"], claims["type"]) == (user.id, org, "access")
    assert token.token_type == "Bearer" and token.refresh_token is None
    is_revoked, revoked_at, expires_at = await row(native, claims["jti"])
    assert (is_revoked, revoked_at) == (False, None)
    # The record carries the row's expiry, as an aware UTC time.
    assert token.expires_at == expires_at.replace(tzinfo=timezone.utc)
    assert token.is_expired is False
    assert abs(claims["exp"] - token.expires_at.timestamp()) <= 1
    assert abs(token.expires_at - datetime.now(timezone.utc) - timedelta(hours=1)) < timedelta(
        minutes=1
    )


@pytest.mark.parametrize(("thumbprint", "kind"), [("abc", "DPoP"), ("", "Bearer")])
async def test_a_key_bound_session(
    native: Any, org: str, user: User, thumbprint: str, kind: str
) -> None:
    token = await native.create_session(user, org, dpop_thumbprint=thumbprint)
    assert token.token_type == kind
    assert claims_of(token.access_token).get("cnf") == ({"jkt": "abc"} if thumbprint else None)


async def test_the_lifetime_follows_the_setting(make_native_provider: Any) -> None:
    from kavex.providers.native.mixins.auth import NativeAuthMixin

    native = make_native_provider(
        NativeAuthMixin, NativeSessionMixin, NativeUserStoreMixin, token_expiry_hours=2
    )
    org = await add_organization(native)
    user = await native.create_user(UserCreateInput(), org)
    token = await native.create_session(user, org)
    left = claims_of(token.access_token)["exp"] - datetime.now(timezone.utc).timestamp()
    assert 7100 < left <= 7201  # "exp" is rounded up to the second


@pytest.mark.parametrize("hours", [0, -1, 10**9])
async def test_unusable_lifetimes_are_refused(make_native_provider: Any, hours: int) -> None:
    native = make_native_provider(
        NativeSessionMixin, NativeUserStoreMixin, token_expiry_hours=hours
    )
    user = User(id="u", organization_id="o")
    with pytest.raises(ConfigurationError, match="token_expiry_hours must be"):
        await native.create_session(user, "o")


async def test_without_auth_hosting_sessions_are_off(make_native_provider: Any) -> None:
    native = make_native_provider(NativeSessionMixin, enable_auth_hosting=False)
    token = signed({"sub": "u", "jti": "j", "org_id": "o"})
    with counted_statements(native) as statements:
        with pytest.raises(ConfigurationError, match="^Local authentication is not enabled$"):
            await native.create_session(User(id="u", organization_id="o"), "o")
        assert await native.validate_session(token, "o") is None
        assert await native.revoke_session(token, "o") is False
        assert await native.revoke_all_sessions("u", "o") == 0
        assert await native.get_active_sessions("u", "o") == []
    assert statements == []


async def test_replaced_hooks_serve_every_instance(
    native: Any, org: str, user: User, monkeypatch: pytest.MonkeyPatch
) -> None:
    seen: list[str] = []

    def decoder(token: str, key: str) -> dict[str, Any]:
        seen.append(token)
        return decode_access_token(token, key)

    monkeypatch.setattr(session_module, "_create_access_token_fn", lambda *a, **k: "made-here")
    assert (await native.create_session(user, org)).access_token == "made-here"
    monkeypatch.setattr(session_module, "_decode_access_token_fn", decoder)
    assert await native.validate_session("made-here", org) is None
    assert seen == ["made-here"]


# Validation


async def test_a_live_session_yields_its_user_in_one_statement(
    native: Any, org: str, user: User
) -> None:
    token = (await native.create_session(user, org)).access_token
    with counted_statements(native) as statements:
        found = await native.validate_session(token, org)
    assert found is not None and (found.id, found.roles) == (user.id, ["org_admin"])
    assert len(statements) == 1


async def test_connections_the_server_closed_are_replaced_and_the_check_answers(
    native: Any, org: str, user: User, native_database: TestDatabase
) -> None:
    token = (await native.create_session(user, org)).access_token
    assert await native.validate_session(token, org) is not None
    with connect(native_database.sync_url) as conn, conn.cursor() as cur:
        cur.execute(
            "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
            " WHERE datname = current_database() AND pid <> pg_backend_pid()"
        )
        assert cur.fetchone()[0] >= 1
    for _ in range(3):
        found = await native.validate_session(token, org)
        assert found is not None and found.id == user.id


async def test_another_organisation_is_refused_without_the_database(
    native: Any, org: str, user: User, caplog: pytest.LogCaptureFixture
) -> None:
    token = (await native.create_session(user, org)).access_token
    elsewhere = await add_organization(native)
    stray = signed({"sub": user.id, "jti": "j"})
    with counted_statements(native) as statements, caplog.at_level(logging.WARNING):
        assert await native.validate_session(token, elsewhere) is None
        assert await native.validate_session(stray, org) is None
    assert statements == []
    first, second = warnings_of(caplog)
    assert first.getMessage() == (
        f"Session refused: its token is of organization {org!r} and the request names "
        f"{elsewhere!r}; a request names the organization its session was opened in"
    )
    assert (first.token_org_id, first.requested_org_id) == (org, elsewhere)  # type: ignore[attr-defined]
    assert second.token_org_id is None  # type: ignore[attr-defined]


@pytest.mark.parametrize(
    "token",
    [
        signed(
            {"sub": "u", "jti": "j", "org_id": "o"}, exp=datetime(2001, 1, 1, tzinfo=timezone.utc)
        ),
        signed(
            {"sub": "u", "jti": "j", "org_id": "o"}, key="another-key-of-enough-length-0123456789"
        ),
        jwt.encode({"sub": "u", "jti": "j", "org_id": "o"}, None, algorithm="none"),
        "not a token",
        "\ud800.\x00.x",
    ],
    ids=["expired", "other-key", "unsigned", "garbage", "bad-text"],
)
async def test_refused_tokens_are_warnings_without_a_traceback(
    native: Any, token: str, caplog: pytest.LogCaptureFixture
) -> None:
    with caplog.at_level(logging.WARNING):
        assert await native.validate_session(token, "o") is None
        assert await native.revoke_session(token, "o") is False
    records = warnings_of(caplog)
    assert [r.levelno for r in records] == [logging.WARNING] * 2
    assert all(r.exc_info is None for r in records)
    assert records[0].getMessage().startswith("Session token refused during validation: ")


async def test_claims_that_name_nothing(native: Any, caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.WARNING):
        assert (
            await native.validate_session(signed({"sub": "u", "jti": "", "org_id": "o"}), "o")
            is None
        )
        assert await native.revoke_session(signed({"sub": "u", "org_id": "o"}), "o") is False
    assert warnings_of(caplog) == []


async def test_dead_sessions(
    native: Any,
    org: str,
    user: User,
    caplog: pytest.LogCaptureFixture,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    revoked = (await native.create_session(user, org)).access_token
    await native.revoke_session(revoked, org)
    unknown = signed({"sub": user.id, "jti": "no-such-session", "org_id": org})
    lapsed = (await native.create_session(user, org)).access_token
    lapsed_id = claims_of(lapsed)["jti"]
    await sql(
        native,
        "UPDATE sessions SET expires_at = expires_at - interval '2 hours' WHERE id = :i",
        i=lapsed_id,
    )
    with caplog.at_level(logging.WARNING):
        assert await native.validate_session(revoked, org) is None
        assert await native.validate_session(unknown, org) is None
        assert await native.validate_session(lapsed, org) is None
    assert [r.getMessage() for r in warnings_of(caplog)] == [
        f"Session {claims_of(revoked)['jti']} is invalid or revoked",
        "Session no-such-session is invalid or revoked",
        f"Session {lapsed_id} expired",
    ]


async def test_an_inactive_users_sessions_stop_validating(
    native: Any, org: str, user: User
) -> None:
    token = (await native.create_session(user, org)).access_token
    await native.update_user(user.id, UserUpdateInput(is_active=False), org)
    assert await native.validate_session(token, org) is None
    await native.update_user(user.id, UserUpdateInput(is_active=True), org)
    assert (await native.validate_session(token, org)).id == user.id
    await native.delete_user(user.id, org)
    assert await native.validate_session(token, org) is None


async def test_the_liveness_boundary(native: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    from kavex.providers.native.models import SessionModel

    now = datetime(2030, 6, 1, 12, 0, 0)
    monkeypatch.setattr(session_module, "_utcnow_naive", lambda: now)
    assert native._is_session_valid(SessionModel(expires_at=now)) is True
    assert native._is_session_valid(SessionModel(expires_at=now - timedelta(seconds=1))) is False


@pytest.mark.parametrize(
    "first_use", [False, True], ids=["schema taken as there", "first use brings it up"]
)
@pytest.mark.parametrize("operation", ["validate_session", "revoke_session", "gateway logout"])
async def test_an_unreachable_database_is_an_outage_not_an_unknown_session(
    make_native_provider: Any, operation: str, first_use: bool
) -> None:
    native = make_native_provider(
        NativeSessionMixin,
        NativeUserStoreMixin,
        database_url="postgresql+asyncpg://kavex@127.0.0.1:1/nowhere",
        auto_create_tables=first_use,
    )
    token = signed({"sub": "u", "jti": "j", "org_id": "o"})
    gateway = IAMGateway(session_provider=native, user_store=native)
    calls = {
        "validate_session": lambda: native.validate_session(token, "o"),
        # A logout that cannot reach the store has not ended the session: no "false".
        "revoke_session": lambda: native.revoke_session(token, "o"),
        "gateway logout": lambda: gateway.logout(token, "o"),
    }
    with pytest.raises(ProviderUnavailableError) as raised:
        # The provider raises the outage; the gateway answers it, raised here as it was met.
        raise_if_unavailable(await calls[operation]())
    assert raised.value.provider == "postgresql"
    assert "127.0.0.1" not in str(raised.value) and "nowhere" not in str(raised.value)


# Revocation and listing


async def test_revocation(native: Any, org: str, user: User) -> None:
    token = (await native.create_session(user, org)).access_token
    elsewhere = await add_organization(native)
    # Another organisation's logout does not end this one's session.
    assert await native.revoke_session(token, elsewhere) is False
    assert await row(native, claims_of(token)["jti"]) == (False, None, ANY)
    assert (await native.validate_session(token, org)).id == user.id
    assert await native.revoke_session(token, org) is True
    first = await row(native, claims_of(token)["jti"])
    assert await native.revoke_session(token, org) is True
    second = await row(native, claims_of(token)["jti"])
    assert first[0] is True and second[1] > first[1]
    assert abs(datetime.now(timezone.utc).replace(tzinfo=None) - second[1]) < timedelta(minutes=1)
    assert await native.revoke_session(signed({"sub": "u", "jti": "nothing", "org_id": org}), org)


async def test_listing_and_revoking_all(native: Any, org: str, user: User) -> None:
    live = [
        claims_of((await native.create_session(user, org)).access_token)["jti"] for _ in range(2)
    ]
    expired = claims_of((await native.create_session(user, org)).access_token)["jti"]
    await sql(native, "UPDATE sessions SET expires_at = '2001-01-01' WHERE id = :i", i=expired)
    revoked = (await native.create_session(user, org)).access_token
    await native.revoke_session(revoked, org)
    [(kept_revoked_at,)] = await sql(
        native, "SELECT revoked_at FROM sessions WHERE id = :i", i=claims_of(revoked)["jti"]
    )

    listed = await native.get_active_sessions(user.id, org)
    assert sorted(info["id"] for info in listed) == sorted(live)
    for info in listed:
        assert set(info) == {"id", "created_at", "expires_at"}
        assert (
            info["expires_at"].tzinfo is timezone.utc and info["created_at"].tzinfo is timezone.utc
        )

    assert await native.revoke_all_sessions(user.id, org) == 3
    stamps = await sql(
        native,
        "SELECT DISTINCT revoked_at FROM sessions WHERE user_id = :u AND id <> :r",
        u=user.id,
        r=claims_of(revoked)["jti"],
    )
    assert len(stamps) == 1
    assert await sql(
        native, "SELECT revoked_at FROM sessions WHERE id = :i", i=claims_of(revoked)["jti"]
    ) == [(kept_revoked_at,)]
    assert await native.revoke_all_sessions(user.id, org) == 0
    assert await native.get_active_sessions(user.id, org) == []
    assert await native.get_active_sessions("nobody", org) == []


async def test_session_operations_act_only_in_the_named_organisation(
    native: Any, org: str, user: User
) -> None:
    joined, foreign = await add_organization(native), await add_organization(native)
    await sql(
        native,
        "INSERT INTO user_organizations (user_id, organization_id) VALUES (:u, :o)",
        u=user.id,
        o=joined,
    )
    token = (await native.create_session(user, org)).access_token
    orgless = signed({"sub": user.id, "jti": claims_of(token)["jti"]})
    for elsewhere in (joined, foreign):
        assert await native.get_active_sessions(user.id, elsewhere) == []
        assert await native.revoke_all_sessions(user.id, elsewhere) == 0
        assert await native.revoke_session(token, elsewhere) is False
    assert await native.revoke_session(orgless, org) is False
    blank = signed({"sub": user.id, "jti": claims_of(token)["jti"], "org_id": ""})
    assert await native.revoke_session(blank, "") is False
    assert (await native.validate_session(token, org)).id == user.id
    assert [s["id"] for s in await native.get_active_sessions(user.id, org)] == [
        claims_of(token)["jti"]
    ]
    assert await native.revoke_all_sessions(user.id, org) == 1
    assert await native.validate_session(token, org) is None


async def test_refresh_is_not_offered(native: Any) -> None:
    assert await native.refresh_session("anything", "o") is None


# Through the gateway


async def test_the_road_through_the_gateway(native: Any, org: str) -> None:
    gateway = IAMGateway(auth_provider=native, user_store=native, session_provider=native)
    created = await gateway.create_user_with_password(
        UserCreateInput(email="gw@example.com"), PASSWORD, org
    )
    assert created.is_ok

    login = await gateway.authenticate(
        PasswordCredentials(email="GW@example.com", password=PASSWORD), org
    )
    assert login.is_ok and login.user.id == created.value.id
    token = login.token.access_token
    assert (await gateway.validate_session(token, org)).value.id == created.value.id
    assert [
        s["id"] for s in await gateway.session_provider.get_active_sessions(created.value.id, org)
    ] == [claims_of(token)["jti"]]
    refresh = await gateway.refresh_session(token, org)
    assert refresh.error.code == ErrorCode.INVALID_TOKEN
    assert (await gateway.logout(token, org)).is_ok
    assert (await gateway.validate_session(token, org)).error.code == ErrorCode.SESSION_NOT_FOUND
    assert await gateway.session_provider.get_active_sessions(created.value.id, org) == []

    wrong = await gateway.authenticate(
        PasswordCredentials(email="gw@example.com", password="x"), org
    )
    assert (wrong.error.code, wrong.error.message) == (
        ErrorCode.AUTHENTICATION_FAILED,
        "Invalid credentials",
    )


async def test_the_gateway_refuses_dead_and_misused_tokens(native: Any, org: str) -> None:
    gateway = IAMGateway(auth_provider=native, user_store=native, session_provider=native)
    user = await native.create_user_with_password(UserCreateInput(), PASSWORD, org)
    fresh = (await native.create_session(user, org)).access_token
    header, payload, signature = fresh.split(".")
    tampered = f"{header}.{payload}.{signature[:-4]}AAAA"
    lapsed = (await native.create_session(user, org)).access_token
    await sql(
        native,
        "UPDATE sessions SET expires_at = '2001-01-01' WHERE id = :i",
        i=claims_of(lapsed)["jti"],
    )
    revoked = (await native.create_session(user, org)).access_token
    await gateway.logout(revoked, org)
    bound = await gateway.create_dpop_bound_session(user, org, dpop_thumbprint="thumb")
    elsewhere = await add_organization(native)

    cases = [
        (revoked, org, ErrorCode.SESSION_NOT_FOUND),
        (lapsed, org, ErrorCode.SESSION_NOT_FOUND),
        (fresh, elsewhere, ErrorCode.SESSION_NOT_FOUND),
        (tampered, org, ErrorCode.SESSION_NOT_FOUND),
        (bound.value.access_token, org, ErrorCode.DPOP_REQUIRED),
    ]
    for token, organization_id, code in cases:
        assert (await gateway.validate_session(token, organization_id)).error.code == code

    await native.update_user(user.id, UserUpdateInput(is_active=False), org)
    assert (await gateway.validate_session(fresh, org)).error.code == ErrorCode.SESSION_NOT_FOUND
    login = await gateway.authenticate(
        PasswordCredentials(username=user.username, password=PASSWORD), org
    )
    assert (login.error.code, login.error.message) == (
        ErrorCode.AUTHENTICATION_FAILED,
        "Invalid credentials",
    )
