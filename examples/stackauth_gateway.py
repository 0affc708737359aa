"""The same gateway on a Stack Auth project; agents are kept in PostgreSQL beside it."""

from examples.settings import setting
from kavex.core.gateway import IAMGateway
from kavex.providers.stackauth import StackAuthAgentProvider, StackAuthConfig

SECTION = "Keycloak and Stack Auth"


def build_gateway() -> IAMGateway:
    provider = StackAuthAgentProvider(
        StackAuthConfig(
            base_url=setting("STACK_AUTH_URL", SECTION),
            project_id=setting("STACK_AUTH_PROJECT_ID", SECTION),
            publishable_client_key=setting("STACK_AUTH_PUBLISHABLE_CLIENT_KEY", SECTION),
            secret_server_key=setting("STACK_AUTH_SECRET_SERVER_KEY", SECTION),
            # The agent store, after kavex db upgrade.
            database_url=setting("KAVEX_DATABASE_URL", SECTION),
            secret_key=setting("KAVEX_SECRET_KEY", SECTION),  # signs delegation tokens
        )
    )
    # Every slot this provider fills: logins, sessions, users, organisations and agents.
    return IAMGateway.from_fullstack_provider(provider)
