"""Native password login, password change and reset, and the MFA answers, on a real server."""

from __future__ import annotations

import asyncio
import logging
from typing import Any

import bcrypt
import pytest

from kavex.core.exceptions import ConfigurationError, InvalidCredentialsError, UserNotFoundError
from kavex.core.protocols.authentication import AuthenticationProvider
from kavex.core.protocols.session import SessionProvider
from kavex.core.protocols.user_store import UserStoreProvider
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import PasswordCredentials, TokenCredentials, UserCreateInput
from kavex.core.types.mfa import MFAMethod
from kavex.core.types.user import User
from kavex.providers.native import local_passwords
from kavex.providers.native.mixins import auth
from kavex.providers.native.mixins.auth import NativeAuthMixin, PostgreSQLAuthMixin
from kavex.providers.native.utils import get_password_hash, verify_password
from tests.support.contracts import assert_satisfies
from tests.support.native_store import add_organization, counted_statements, sql

PASSWORD = "Correct1horse"


async def user_with_password(native: Any, org: str, **fields: Any) -> User:
    user: User = await native.create_user_with_password(UserCreateInput(**fields), PASSWORD, org)
    return user


class RawCredentials:
    """Credentials whose mapping the record types would not let through."""

    def __init__(self, **data: Any) -> None:
        self.data = data

    def to_dict(self) -> dict[str, Any]:
        return self.data


def test_the_provider_satisfies_its_contracts(native: Any) -> None:
    assert_satisfies(native, AuthenticationProvider, SessionProvider, UserStoreProvider)
    assert PostgreSQLAuthMixin is NativeAuthMixin
    assert (native.provider_type, native.provider_id) == ("postgresql", "postgresql")


@pytest.mark.usefixtures("stored_password_cost")
def test_the_dummy_hash_costs_what_a_stored_hash_costs() -> None:
    def parameters(hashed: str) -> str:
        return hashed.rsplit("$", 2)[0]

    assert parameters(auth._DUMMY_PASSWORD_HASH) == parameters(get_password_hash("x"))


# Login


async def test_a_login_yields_the_users_identity_and_writes_nothing(native: Any, org: str) -> None:
    user = await user_with_password(
        native, org, email="ada@example.com", username="ada", first_name="Ada", display_name="A"
    )
    before = await sql(native, "SELECT * FROM users WHERE id = :u", u=user.id)
    identity = await native.authenticate(
        PasswordCredentials(email=" ADA@Example.com ", password=PASSWORD), org
    )
    assert (identity.provider_type, identity.provider_id, identity.external_id) == (
        "postgresql",
        "postgresql",
        user.id,
    )
    assert (identity.email, identity.username, identity.first_name, identity.display_name) == (
        "ada@example.com",
        "ada",
        "Ada",
        "A",
    )
    assert await sql(native, "SELECT * FROM users WHERE id = :u", u=user.id) == before
    by_name = await native.authenticate(
        PasswordCredentials(username=" ada ", password=PASSWORD), org
    )
    assert by_name.external_id == user.id


async def test_a_stored_address_with_capitals_still_logs_in(native: Any, org: str) -> None:
    user = await user_with_password(native, org, email="Grace.Hopper@example.com")
    identity = await native.authenticate(
        PasswordCredentials(email="grace.hopper@example.com", password=PASSWORD), org
    )
    assert identity.external_id == user.id


@pytest.mark.parametrize(
    ("credentials", "message"),
    [
        (TokenCredentials(access_token="t"), "Password is required"),
        (RawCredentials(username="x", password=""), "Password is required"),
        (RawCredentials(password="x"), "Username or email is required"),
        (RawCredentials(email="", username=None, password="x"), "Username or email is required"),
    ],
)
async def test_incomplete_credentials(
    native: Any, org: str, credentials: Any, message: str
) -> None:
    with pytest.raises(InvalidCredentialsError, match=f"^{message}$"):
        await native.authenticate(credentials, org)


async def test_every_refusal_reads_the_same_and_costs_one_verification(
    native: Any, org: str, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    other_org = await add_organization(native)
    await user_with_password(native, org, username="active")
    await user_with_password(native, org, username="asleep", is_active=False)
    await native.create_user(UserCreateInput(username="outsider"), org)
    await user_with_password(native, other_org, username="elsewhere")
    verified: list[str] = []

    def recording(plain: str, hashed: str) -> bool:
        verified.append(hashed)
        return verify_password(plain, hashed)

    monkeypatch.setattr(local_passwords, "verify_password", recording)
    attempts = [
        ("nobody", PASSWORD, "unknown user"),
        ("outsider", PASSWORD, "no local password"),
        ("asleep", PASSWORD, "inactive user"),
        ("active", PASSWORD + "!", "wrong password"),
        ("elsewhere", PASSWORD, "unknown user"),
        ("Active", PASSWORD, "unknown user"),
    ]
    with caplog.at_level(logging.INFO, logger=auth.__name__):
        for username, password, _ in attempts:
            with pytest.raises(InvalidCredentialsError) as caught:
                await native.authenticate(
                    PasswordCredentials(username=username, password=password), org
                )
            assert str(caught.value) == "Invalid credentials"
    assert len(verified) == len(attempts)
    assert verified.count(auth._DUMMY_PASSWORD_HASH) == 4
    assert [record.getMessage() for record in caplog.records] == [
        f"Password login refused: {reason}" for _, _, reason in attempts
    ]
    assert PASSWORD not in caplog.text


async def test_when_both_are_given_the_address_decides(native: Any, org: str) -> None:
    await user_with_password(native, org, email="one@example.com", username="one")
    with pytest.raises(InvalidCredentialsError, match="^Invalid credentials$"):
        await native.authenticate(
            PasswordCredentials(email="two@example.com", username="one", password=PASSWORD), org
        )


async def test_login_needs_auth_hosting(make_native_provider: Any) -> None:
    provider = make_native_provider(NativeAuthMixin, enable_auth_hosting=False)
    with counted_statements(provider) as statements:
        with pytest.raises(ConfigurationError, match="^Local authentication is not enabled$"):
            await provider.authenticate(PasswordCredentials(username="a", password="b"), "o")
        for change in (
            provider.change_password("u", "Valid1pass", "old"),
            provider.admin_reset_password("u", "short"),
        ):
            with pytest.raises(ConfigurationError):
                await change
    assert statements == []


# Password change and reset


async def test_changing_a_bcrypt_password(
    native: Any, org: str, caplog: pytest.LogCaptureFixture
) -> None:
    user = await native.create_user(UserCreateInput(), org)
    old = bcrypt.hashpw(b"Old1password", bcrypt.gensalt(rounds=4)).decode()
    await sql(
        native,
        "INSERT INTO local_credentials (user_id, hashed_secret, algo) VALUES (:u, :h, 'bcrypt')",
        u=user.id,
        h=old,
    )
    with pytest.raises(InvalidCredentialsError, match="^Current password is incorrect$"):
        await native.change_password(user.id, PASSWORD, "")
    with caplog.at_level(logging.INFO, logger=auth.__name__):
        await native.change_password(user.id, PASSWORD, "Old1password")
    assert caplog.messages == [f"Updated password for user {user.id}"]
    [(hashed, algo, updated_at)] = await sql(
        native,
        "SELECT hashed_secret, algo, updated_at FROM local_credentials WHERE user_id = :u",
        u=user.id,
    )
    assert hashed.startswith("$argon2id$") and algo == "argon2id"
    assert updated_at is not None
    assert await native.verify_user_password(user.id, "Old1password", org) is False
    assert await native.verify_user_password(user.id, PASSWORD, org) is True


async def test_change_refusals_in_their_order(native: Any, org: str) -> None:
    bare = await native.create_user(UserCreateInput(), org)
    with pytest.raises(InvalidCredentialsError, match="at least 8 characters") as caught:
        await native.change_password("nobody", "Short1", "wrong")
    assert caught.value.__cause__ is not None
    with pytest.raises(UserNotFoundError, match="^User nobody not found$"):
        await native.change_password("nobody", PASSWORD, "wrong")
    with pytest.raises(InvalidCredentialsError, match="^No local credentials found for user$"):
        await native.change_password(bare.id, PASSWORD, "anything")


async def test_an_administrative_reset_keeps_one_row(native: Any, org: str) -> None:
    user = await native.create_user(UserCreateInput(), org)
    with pytest.raises(UserNotFoundError):
        await native.admin_reset_password("nobody", PASSWORD)
    await asyncio.gather(*(native.admin_reset_password(user.id, PASSWORD) for _ in range(2)))
    assert await sql(
        native, "SELECT count(*), min(algo) FROM local_credentials WHERE user_id = :u", u=user.id
    ) == [(1, "argon2id")]
    assert await native.set_user_password(user.id, "Second1pass", org) is True
    assert await native.verify_user_password(user.id, "Second1pass", org) is True
    assert await native.verify_user_password(user.id, PASSWORD, org) is False


NEW_PASSWORD = "Second1pass"
PASSWORD_WRITES = {
    "change_password": lambda native, user, org: native.change_password(
        user.id, NEW_PASSWORD, PASSWORD
    ),
    "admin_reset_password": lambda native, user, org: native.admin_reset_password(
        user.id, NEW_PASSWORD
    ),
    "set_user_password": lambda native, user, org: native.set_user_password(
        user.id, NEW_PASSWORD, org
    ),
}


@pytest.mark.parametrize("write", PASSWORD_WRITES.values(), ids=PASSWORD_WRITES.keys())
async def test_a_new_password_ends_every_session_opened_before_it(
    native: Any, org: str, write: Any
) -> None:
    user = await user_with_password(native, org)
    other = await user_with_password(native, org)
    tokens = [(await native.create_session(user, org)).access_token for _ in range(2)]
    bound = (await native.create_session(user, org, dpop_thumbprint="jkt")).access_token
    theirs = (await native.create_session(other, org)).access_token
    # A refused change ends nothing.
    with pytest.raises(InvalidCredentialsError):
        await native.change_password(user.id, NEW_PASSWORD, "Wrong1password")
    assert (await native.validate_session(tokens[0], org)).id == user.id

    await write(native, user, org)
    for token in (*tokens, bound):
        assert await native.validate_session(token, org) is None
    assert await native.get_active_sessions(user.id, org) == []
    assert (await native.validate_session(theirs, org)).id == other.id
    # The session opened with the new password lives.
    fresh = (await native.create_session(user, org)).access_token
    assert (await native.validate_session(fresh, org)).id == user.id


@pytest.mark.parametrize("write", PASSWORD_WRITES.values(), ids=PASSWORD_WRITES.keys())
async def test_a_login_opens_no_session_once_its_password_is_replaced(
    native: Any, org: str, write: Any
) -> None:
    user = await user_with_password(native, org, email="ada@example.com")

    async def login(password: str) -> Any:
        return await native.authenticate(
            PasswordCredentials(email="ada@example.com", password=password), org
        )

    verified = await login(PASSWORD)
    await write(native, user, org)
    with pytest.raises(InvalidCredentialsError, match="^Invalid credentials$"):
        await native.create_login_session(user, org, verified)
    assert await native.get_active_sessions(user.id, org) == []
    opened = await native.create_login_session(user, org, await login(NEW_PASSWORD))
    assert (await native.validate_session(opened.access_token, org)).id == user.id


@pytest.mark.parametrize(
    ("provider_type", "seal", "opens"),
    [
        ("postgresql", "0" * 64, False),
        ("postgresql", "\ud800", False),
        ("postgresql", ["not", "text"], False),
        ("keycloak", "0" * 64, True),
        ("postgresql", None, True),
    ],
    ids=["forged", "unencodable", "not-text", "another-provider", "no-seal"],
)
async def test_only_the_seal_of_this_stores_login_holds_a_session(
    native: Any, org: str, provider_type: str, seal: Any, opens: bool
) -> None:
    user = await user_with_password(native, org)
    identity = ExternalIdentity(
        provider_type=provider_type,
        provider_id=provider_type,
        external_id=user.id,
        attributes={} if seal is None else {local_passwords.CREDENTIAL_SEAL: seal},
    )
    if opens:
        opened = await native.create_login_session(user, org, identity)
        assert (await native.validate_session(opened.access_token, org)).id == user.id
    else:
        with pytest.raises(InvalidCredentialsError):
            await native.create_login_session(user, org, identity)


# MFA


async def test_the_native_store_has_no_mfa(native: Any) -> None:
    assert await native.is_mfa_required("u", "o") is False
    assert await native.is_mfa_enabled("u", "o") is False
    first, second = (
        await native.get_mfa_enrollments("u", "o"),
        await native.get_mfa_enrollments("u", "o"),
    )
    assert first == [] and first is not second
    assert await native.generate_backup_codes("u", "o", 1000) == []
    assert await native.verify_mfa_enrollment("e", "") is False
    assert await native.remove_mfa_enrollment("e") is False
    assert await native.verify_mfa_challenge("c", "123456") is False
    assert await native.verify_backup_code("u", "code", "o") is False
    with pytest.raises(NotImplementedError, match="^MFA enrollment is not implemented$"):
        await native.enroll_mfa("u", MFAMethod.TOTP, "o")
    for method in (None, MFAMethod.SMS):
        with pytest.raises(NotImplementedError, match="^MFA challenges are not implemented$"):
            await native.create_mfa_challenge("u", "o", method)


# Passwords are hashed and verified with no connection held


HASHING_OPERATIONS = {
    "login": lambda native, user, org: native.authenticate(
        PasswordCredentials(email=user.email, password=PASSWORD), org
    ),
    **PASSWORD_WRITES,
}


@pytest.mark.parametrize("operation", HASHING_OPERATIONS)
async def test_no_connection_is_held_while_a_password_is_hashed(
    native: Any, org: str, monkeypatch: pytest.MonkeyPatch, operation: str
) -> None:
    user = await user_with_password(native, org, email=f"hash-{org[:8]}@example.com")
    pool = native.engine.sync_engine.pool
    held: list[int] = []
    for name in ("get_password_hash", "verify_password"):
        real = getattr(local_passwords, name)

        def counted(*args: Any, _real: Any = real) -> Any:
            held.append(pool.checkedout())  # connections out of the pool as the hash runs
            return _real(*args)

        monkeypatch.setattr(local_passwords, name, counted)
    await HASHING_OPERATIONS[operation](native, user, org)
    assert held and set(held) == {0}


async def test_a_password_change_racing_another_keeps_the_later_one_out(
    native: Any, org: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    """A change whose current password was replaced while it hashed the new one is refused:
    the replacement, not the change, holds."""
    user = await user_with_password(native, org, email=f"race-{org[:8]}@example.com")
    real_hash = local_passwords.get_password_hash
    replaced = False

    def hash_after_a_reset(password: str) -> str:
        nonlocal replaced
        if not replaced:
            replaced = True
            asyncio.run_coroutine_threadsafe(
                native.admin_reset_password(user.id, "Reset3password-now"), loop
            ).result()
        return real_hash(password)

    loop = asyncio.get_running_loop()
    monkeypatch.setattr(local_passwords, "get_password_hash", hash_after_a_reset)
    with pytest.raises(InvalidCredentialsError, match="Current password is incorrect"):
        await native.change_password(user.id, NEW_PASSWORD, PASSWORD)
    assert await native.verify_user_password(user.id, "Reset3password-now", org)


# A statement prepared before a column changed its type


@pytest.mark.parametrize(
    "change", ["display_name TYPE varchar(300)", "email TYPE text"], ids=["display_name", "email"]
)
async def test_a_login_right_after_a_column_type_change_succeeds(
    native: Any, org: str, change: str
) -> None:
    user = await user_with_password(native, org, email=f"alter-{org[:8]}@example.com")
    credentials = PasswordCredentials(email=user.email, password=PASSWORD)
    await native.authenticate(credentials, org)  # its statements prepared on the connection
    await sql(native, f"ALTER TABLE users ALTER COLUMN {change}")
    identities = [await native.authenticate(credentials, org) for _ in range(3)]
    assert [identity.external_id for identity in identities] == [user.id] * 3
