export KAVEX_DATABASE_URL="postgresql+asyncpg://app:PASSWORD@localhost:5432/app"
export KAVEX_SECRET_KEY="$(python -c 'import secrets; print(secrets.token_urlsafe(32))')"
export KAVEX_ENCRYPTION_KEY="$(python -c 'from cryptography.fernet import Fernet; print(Fernet.generate_key().decode())')"
kavex db upgrade
