"""The documented move from another library: a moved user logs in with the password its bcrypt
hash was made from and is found by its outside identities; a failed move leaves no user; the
earlier platform's keys are replaced by keys that work here."""

from __future__ import annotations

import uuid
from collections.abc import AsyncIterator

import bcrypt
import pytest
from sqlalchemy.ext.asyncio import AsyncEngine, create_async_engine

from examples.move_users import database, move_user, replace_key
from examples.native_gateway import build_gateway
from kavex.core.exceptions import IdentityAlreadyLinkedError
from kavex.core.gateway import IAMGateway
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import PasswordCredentials
from tests.support.closed_port import closed_port

PASSWORD = "Old-library-passw0rd"
ORG = "default"


def _bcrypt(password: str, prefix: bytes = b"2b") -> str:
    return bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=4, prefix=prefix)).decode()


def _identity(subject: str) -> ExternalIdentity:
    return ExternalIdentity(
        provider_type="keycloak", provider_id="keycloak-staff", external_id=subject
    )


@pytest.fixture
async def gateway(example_env: None) -> AsyncIterator[IAMGateway]:
    gateway = build_gateway()
    await gateway.initialize()
    try:
        yield gateway
    finally:
        await gateway.close()


@pytest.fixture
async def engine(example_env: None) -> AsyncIterator[AsyncEngine]:
    engine = database()
    try:
        yield engine
    finally:
        await engine.dispose()


async def _logs_in(gateway: IAMGateway, email: str, password: str) -> bool:
    login = await gateway.authenticate(PasswordCredentials(email=email, password=password), ORG)
    return login.is_ok and login.token is not None


@pytest.mark.parametrize("prefix", [b"2a", b"2b"])
async def test_a_moved_user_logs_in_with_its_old_password(
    gateway: IAMGateway, engine: AsyncEngine, prefix: bytes
) -> None:
    email = f"moved-{prefix.decode()}@example.com"
    user_id = await move_user(gateway, engine, email, _bcrypt(PASSWORD, prefix), verified=True)
    assert await _logs_in(gateway, email, PASSWORD)
    assert not await _logs_in(gateway, email, PASSWORD + "!")
    found = await gateway.get_user(user_id, ORG)
    assert found.value.email == email and found.value.is_verified


async def test_a_moved_user_is_found_by_each_outside_identity(
    gateway: IAMGateway, engine: AsyncEngine
) -> None:
    subjects = (str(uuid.uuid4()), str(uuid.uuid4()))
    user_id = await move_user(
        gateway,
        engine,
        "linked@example.com",
        _bcrypt(PASSWORD),
        verified=False,
        identities=tuple(map(_identity, subjects)),
    )
    assert gateway.user_store is not None
    for subject in subjects:
        found = await gateway.user_store.get_user_by_external_identity(_identity(subject), ORG)
        assert found is not None and found.id == user_id


async def test_a_hash_the_store_cannot_verify_makes_no_user(
    gateway: IAMGateway, engine: AsyncEngine
) -> None:
    argon2 = "$argon2i$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA"
    with pytest.raises(ValueError, match=r"^Not a bcrypt hash the store verifies: \$arg\.\.\.$"):
        await move_user(gateway, engine, "argon@example.com", argon2, verified=True)
    assert (await gateway.get_user_by_email("argon@example.com", ORG)).is_err


async def test_a_failed_move_leaves_no_user_and_can_be_run_again(
    gateway: IAMGateway, engine: AsyncEngine
) -> None:
    unreachable = create_async_engine(f"postgresql+asyncpg://app:pw@127.0.0.1:{closed_port()}/app")
    with pytest.raises(OSError):
        await move_user(gateway, unreachable, "retry@example.com", _bcrypt(PASSWORD), verified=True)
    await unreachable.dispose()
    assert (await gateway.get_user_by_email("retry@example.com", ORG)).is_err
    await move_user(gateway, engine, "retry@example.com", _bcrypt(PASSWORD), verified=True)
    assert await _logs_in(gateway, "retry@example.com", PASSWORD)


async def test_an_identity_linked_elsewhere_leaves_no_user(
    gateway: IAMGateway, engine: AsyncEngine
) -> None:
    taken = _identity(str(uuid.uuid4()))
    await move_user(
        gateway, engine, "first@example.com", _bcrypt(PASSWORD), verified=True, identities=(taken,)
    )
    with pytest.raises(IdentityAlreadyLinkedError):
        await move_user(
            gateway,
            engine,
            "second@example.com",
            _bcrypt(PASSWORD),
            verified=True,
            identities=(taken,),
        )
    assert (await gateway.get_user_by_email("second@example.com", ORG)).is_err


async def test_old_keys_are_replaced_by_keys_that_serve_here(
    gateway: IAMGateway, engine: AsyncEngine
) -> None:
    user_id = await move_user(gateway, engine, "keys@example.com", _bcrypt(PASSWORD), verified=True)
    provider = gateway.api_key_provider
    assert provider is not None
    old_user_key, old_client_key = f"sk-user-{uuid.uuid4()}", f"sk-client-{uuid.uuid4()}"
    personal = await replace_key(gateway, old_user_key, user_id=user_id)
    organisation = await replace_key(gateway, old_client_key)
    assert personal and organisation
    assert old_user_key not in (personal, organisation)
    checked = await provider.validate_api_key(personal)
    assert checked is not None and checked.user_id == user_id
    assert (await provider.validate_api_key(organisation)) is not None
    assert await provider.validate_api_key(old_user_key) is None
    assert await replace_key(gateway, "sk-live-not-an-old-key") is None
