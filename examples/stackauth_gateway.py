"""The same gateway on a Stack Auth project; agents are kept in PostgreSQL beside it."""

import os

from kavex.core.gateway import IAMGateway
from kavex.providers.stackauth import StackAuthAgentProvider, StackAuthConfig


def build_gateway() -> IAMGateway:
    provider = StackAuthAgentProvider(
        StackAuthConfig(
            base_url=os.environ["STACK_AUTH_URL"],
            project_id=os.environ["STACK_AUTH_PROJECT_ID"],
            publishable_client_key=os.environ["STACK_AUTH_PUBLISHABLE_CLIENT_KEY"],
            secret_server_key=os.environ["STACK_AUTH_SECRET_SERVER_KEY"],
            database_url=os.environ[
                "KAVEX_DATABASE_URL"
            ],  # the agent store, after kavex db upgrade
            secret_key=os.environ["KAVEX_SECRET_KEY"],  # signs delegation tokens
        )
    )
    # Every slot this provider fills: logins, sessions, users, organisations and agents.
    return IAMGateway.from_fullstack_provider(provider)
