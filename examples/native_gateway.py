"""One gateway over the native store, its settings read from the environment."""

import os

from kavex.core.crypto_config import CryptoConfig
from kavex.core.gateway import IAMGateway
from kavex.providers.dpop import StandaloneDPoPProvider
from kavex.providers.native import NativeConfig, NativeProvider


def build_gateway() -> IAMGateway:
    provider = NativeProvider(
        NativeConfig(
            database_url=os.environ["KAVEX_DATABASE_URL"],  # postgresql+asyncpg://...
            secret_key=os.environ["KAVEX_SECRET_KEY"],  # signs sessions and delegation tokens
            encryption_key=os.environ["KAVEX_ENCRYPTION_KEY"],  # Fernet key for stored secrets
            crypto_config=CryptoConfig.from_env(),  # KAVEX_CRYPTO_*: hashing, versioned keys
        )
    )
    return IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
        api_key_provider=provider,
        third_party_provider=provider,
        agent_provider=provider,
        dpop_provider=StandaloneDPoPProvider(),  # checks DPoP proofs in this process
    )
