"""Django REST framework classes of the Kavex Django integration: authentication of users,
API keys and agents, and permissions over their permissions, roles and scopes.

``KavexOrOAuth2Authentication``, ``KavexUser`` and ``ApiKeyIdentityUser`` are imported from
``kavex.django.drf.authentication``.
"""

from __future__ import annotations

from kavex.django.drf.agent_authentication import KavexAgentAuthentication, KavexAgentUser
from kavex.django.drf.agent_permissions import (
    HasAgentScope,
    HasAgentType,
    HasDelegationChain,
    HasResourceConstraint,
)
from kavex.django.drf.authentication import KavexAPIKeyAuthentication, KavexAuthentication
from kavex.django.drf.permissions import (
    HasAllPermissions,
    HasAnyAPIKeyScope,
    HasAnyRole,
    HasAPIKeyScope,
    HasPermission,
    HasRole,
    HasStandardRole,
    IsKavexAuthenticated,
    IsOrgAdmin,
    IsOrgMember,
    IsPlatformAdmin,
)

__all__ = [
    "KavexAuthentication",
    "KavexAPIKeyAuthentication",
    "KavexAgentAuthentication",
    "KavexAgentUser",
    "HasPermission",
    "HasAllPermissions",
    "HasRole",
    "HasAnyRole",
    "HasStandardRole",
    "IsOrgAdmin",
    "IsOrgMember",
    "IsPlatformAdmin",
    "HasAPIKeyScope",
    "HasAnyAPIKeyScope",
    "IsKavexAuthenticated",
    "HasAgentScope",
    "HasDelegationChain",
    "HasAgentType",
    "HasResourceConstraint",
]
