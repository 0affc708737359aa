"""The same gateway on a Stack Auth project; agents are kept in PostgreSQL beside it."""

from examples.settings import setting
from kavex.core.gateway import IAMGateway
from kavex.providers.stackauth import StackAuthAgentProvider, StackAuthConfig

PAGE = "stackauth.md"  # the documentation's page that sets the variables


def build_gateway() -> IAMGateway:
    provider = StackAuthAgentProvider(
        StackAuthConfig(
            base_url=setting("STACK_AUTH_URL", PAGE),
            project_id=setting("STACK_AUTH_PROJECT_ID", PAGE),
            publishable_client_key=setting("STACK_AUTH_PUBLISHABLE_CLIENT_KEY", PAGE),
            secret_server_key=setting("STACK_AUTH_SECRET_SERVER_KEY", PAGE),
            # The agent store, after kavex db upgrade.
            database_url=setting("KAVEX_DATABASE_URL", PAGE),
            secret_key=setting("KAVEX_SECRET_KEY", PAGE),  # signs delegation tokens
        )
    )
    # Every slot this provider fills: logins, sessions, users, organisations and agents.
    return IAMGateway.from_fullstack_provider(provider)
