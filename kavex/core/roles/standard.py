"""The three provider-independent standard roles and their hierarchy."""

from __future__ import annotations

from enum import Enum


class StandardRole(str, Enum):
    """Roles that mean the same whichever provider stands behind the gateway."""

    PLATFORM_ADMIN = "platform_admin"
    ORG_ADMIN = "org_admin"
    ORG_MEMBER = "org_member"


# Direct implications only; get_implied_roles takes the closure.
ROLE_HIERARCHY: dict[StandardRole, list[StandardRole]] = {
    StandardRole.PLATFORM_ADMIN: [StandardRole.ORG_ADMIN],
    StandardRole.ORG_ADMIN: [StandardRole.ORG_MEMBER],
    StandardRole.ORG_MEMBER: [],
}


def get_implied_roles(role: StandardRole) -> set[StandardRole]:
    """Every role that ``role`` covers, ``role`` itself included; unknown roles cover only themselves."""
    implied = {role}
    for direct in ROLE_HIERARCHY.get(role, []):
        implied |= get_implied_roles(direct)
    return implied


def role_implies(higher_role: StandardRole, lower_role: StandardRole) -> bool:
    """Whether ``higher_role`` covers ``lower_role``; every role covers itself."""
    return lower_role in get_implied_roles(higher_role)
