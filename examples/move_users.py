"""Users of another library moved into the native store: each keeps its bcrypt password hash
and its links to outside identities, and the earlier platform's API keys are replaced."""

from sqlalchemy import text
from sqlalchemy.ext.asyncio import AsyncEngine, create_async_engine

from examples.settings import setting
from kavex.core.gateway import IAMGateway
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import UserCreateInput
from kavex.migration import VESKMigrator

# The prefixes of the bcrypt hashes the store verifies at login.
BCRYPT_PREFIXES = ("$2a$", "$2b$")

# No call of the store takes a hash: it goes into the store's table of passwords.
STORE_HASH = text(
    "INSERT INTO kavex.local_credentials (user_id, hashed_secret, algo) "
    "VALUES (:user_id, :hashed, 'bcrypt')"
)


def database() -> AsyncEngine:
    """The store's own database, for the one write no call of the store makes."""
    return create_async_engine(setting("KAVEX_DATABASE_URL"))


# --8<-- [start:user]
async def move_user(
    gateway: IAMGateway,
    engine: AsyncEngine,
    email: str,
    bcrypt_hash: str,
    *,
    verified: bool,
    identities: tuple[ExternalIdentity, ...] = (),
    organization_id: str = "default",
) -> str:
    """Make the user, link its outside identities and store its hash; the new user's id."""
    if not bcrypt_hash.startswith(BCRYPT_PREFIXES):
        raise ValueError(f"Not a bcrypt hash the store verifies: {bcrypt_hash[:4]}...")
    user = UserCreateInput(email=email, is_verified=verified)
    created = await gateway.create_user(user, organization_id)
    if created.is_err:
        raise RuntimeError(created.error.message)
    user_id = created.value.id
    assert gateway.user_store is not None  # create_user needed it
    try:
        for identity in identities:
            await gateway.user_store.link_external_identity(user_id, identity, organization_id)
        async with engine.begin() as connection:
            await connection.execute(STORE_HASH, {"user_id": user_id, "hashed": bcrypt_hash})
    except BaseException:
        # Half a user would block the next run: it is made again from the start.
        await gateway.user_store.delete_user(user_id, organization_id)
        raise
    return user_id


# --8<-- [end:user]


# --8<-- [start:keys]
async def replace_key(
    gateway: IAMGateway,
    old_key: str,
    *,
    user_id: str | None = None,
    organization_id: str = "default",
) -> str | None:
    """A new key in place of the earlier platform's ``sk-client-...`` or ``sk-user-...`` key,
    to hand to its holder; None for a key of neither form."""
    assert gateway.api_key_provider is not None
    migrator = VESKMigrator(gateway.api_key_provider)
    replaced = await migrator.migrate_vesk_key_by_format(
        old_key, name="moved key", organization_id=organization_id, user_id=user_id
    )
    if replaced is None:
        return None
    _record, plain_key = replaced
    return plain_key


# --8<-- [end:keys]
