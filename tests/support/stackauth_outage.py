"""A Stack Auth project on a stand-in the test stops: one signed-in member of one team.

The tests of the web edges use it to tell an unreachable Stack Auth from a bad token.
"""

from __future__ import annotations

from kavex.core.gateway import IAMGateway
from kavex.providers.stackauth import StackAuthConfig, StackAuthProvider
from tests.support.native_outage import GRANTED
from tests.support.stackauth_standin import StackAuthStandIn

TEAM = "t-docs"


def seeded_standin() -> tuple[StackAuthStandIn, str]:
    """A project whose one user is a member of ``TEAM`` granted ``GRANTED``; and her token."""
    standin = StackAuthStandIn()
    standin.add_team("Docs", TEAM)
    standin.add_user("mira@example.com", "Mira Quell", id="u-mira")
    standin.join(TEAM, "u-mira", *GRANTED, select=True)
    return standin, standin.issue_token("u-mira")


def stackauth_gateway(standin: StackAuthStandIn, base_url: str, timeout: int = 30) -> IAMGateway:
    """A gateway with one Stack Auth provider, on ``base_url``, in every slot it serves."""
    provider = StackAuthProvider(
        StackAuthConfig(
            base_url=base_url,
            project_id=standin.project_id,
            publishable_client_key=standin.publishable_client_key,
            secret_server_key=standin.secret_server_key,
            super_secret_admin_key=standin.super_secret_admin_key,
            timeout=timeout,
        )
    )
    return IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
    )
