from __future__ import annotations

import importlib
import sys

import pytest

import kavex.django.drf
from kavex.django.drf import agent_authentication, agent_permissions, authentication, permissions

EXPORTS = [
    ("KavexAuthentication", authentication),
    ("KavexAPIKeyAuthentication", authentication),
    ("KavexAgentAuthentication", agent_authentication),
    ("KavexAgentUser", agent_authentication),
    ("HasPermission", permissions),
    ("HasAllPermissions", permissions),
    ("HasRole", permissions),
    ("HasAnyRole", permissions),
    ("HasStandardRole", permissions),
    ("IsOrgAdmin", permissions),
    ("IsOrgMember", permissions),
    ("IsPlatformAdmin", permissions),
    ("HasAPIKeyScope", permissions),
    ("HasAnyAPIKeyScope", permissions),
    ("IsKavexAuthenticated", permissions),
    ("HasAgentScope", agent_permissions),
    ("HasDelegationChain", agent_permissions),
    ("HasAgentType", agent_permissions),
    ("HasResourceConstraint", agent_permissions),
]


def test_the_package_exports_the_classes_in_order() -> None:
    assert kavex.django.drf.__all__ == [name for name, _ in EXPORTS]
    for name, module in EXPORTS:
        assert getattr(kavex.django.drf, name) is getattr(module, name)


@pytest.mark.parametrize("name", ["KavexOrOAuth2Authentication", "KavexUser", "ApiKeyIdentityUser"])
def test_the_wrappers_and_the_oauth_class_come_from_their_module(name: str) -> None:
    assert not hasattr(kavex.django.drf, name)
    assert hasattr(authentication, name)


@pytest.mark.parametrize(
    "module, framework_module",
    [
        ("kavex.django.drf.authentication", "rest_framework.authentication"),
        ("kavex.django.drf.permissions", "rest_framework.permissions"),
        ("kavex.django.drf", "rest_framework.authentication"),
    ],
)
def test_without_the_framework_importing_names_the_extra(
    monkeypatch: pytest.MonkeyPatch, module: str, framework_module: str
) -> None:
    for name in [n for n in sys.modules if n.startswith("kavex.django.drf")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, framework_module, None)
    with pytest.raises(ImportError, match=r"pip install kavex\[drf\]") as raised:
        importlib.import_module(module)
    assert isinstance(raised.value.__cause__, ImportError)
