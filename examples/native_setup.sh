export KAVEX_DATABASE_URL="postgresql+asyncpg://app:PASSWORD@localhost:5432/app"
export KAVEX_SECRET_KEY="$(python -c 'import secrets; print(secrets.token_urlsafe(32))')"
export KAVEX_CRYPTO_ENCRYPTION_ALGORITHM=aes-256-gcm
export KAVEX_CRYPTO_ENCRYPTION_KEYS="1:$(python -c 'import base64, secrets; print(base64.urlsafe_b64encode(secrets.token_bytes(32)).decode())')"
kavex db upgrade
