"""Standard roles and the role hierarchy."""

import pytest

from kavex.core.roles.standard import ROLE_HIERARCHY, StandardRole, get_implied_roles, role_implies

PA, OA, OM = StandardRole.PLATFORM_ADMIN, StandardRole.ORG_ADMIN, StandardRole.ORG_MEMBER


def test_members_values_and_table() -> None:
    assert list(StandardRole) == [PA, OA, OM]
    assert [m.value for m in StandardRole] == ["platform_admin", "org_admin", "org_member"]
    assert StandardRole("org_admin") is OA and {"org_admin": 1}[OA] == 1
    assert ROLE_HIERARCHY == {PA: [OA], OA: [OM], OM: []}
    for text in ("ORG_ADMIN", "Org_Admin", "admin", ""):
        with pytest.raises(ValueError):
            StandardRole(text)


@pytest.mark.parametrize(
    ("role", "implied"), [(PA, {PA, OA, OM}), (OA, {OA, OM}), (OM, {OM}), ("org_admin", {OA, OM})]
)
def test_get_implied_roles(role, implied) -> None:
    assert get_implied_roles(role) == implied


def test_implied_set_keeps_text_and_is_fresh() -> None:
    implied = get_implied_roles("org_admin")  # type: ignore[arg-type]
    assert "org_admin" in implied and OM in implied
    assert any(type(r) is str for r in implied)
    implied.add(PA)
    assert get_implied_roles(OA) == {OA, OM}


@pytest.mark.parametrize(
    ("higher", "lower", "expected"),
    [
        (PA, PA, True), (PA, OA, True), (PA, OM, True),
        (OA, PA, False), (OA, OA, True), (OA, OM, True),
        (OM, PA, False), (OM, OA, False), (OM, OM, True),
        ("platform_admin", OM, True),
        (OA, "org_member", True),
    ],
)  # fmt: skip
def test_role_implies(higher, lower, expected) -> None:
    assert role_implies(higher, lower) is expected


@pytest.mark.parametrize("text", ["ORG_ADMIN", "Org_admin", "", "admin"])
def test_unknown_role_implies_only_itself(text: str) -> None:
    assert get_implied_roles(text) == {text}  # type: ignore[arg-type]
    assert role_implies(text, text)  # type: ignore[arg-type]
    assert not any(role_implies(text, role) for role in StandardRole)  # type: ignore[arg-type]
