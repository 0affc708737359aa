"""The role record."""

from kavex.core.types.role import Role


def test_defaults_and_fresh_containers() -> None:
    role, other = Role(id="r1", name=""), Role(id="r2", name="viewer")
    assert (role.is_system, role.display_name, role.organization_id, role.created_at) == (
        False, None, None, None,
    )  # fmt: skip
    role.permissions.append("no-colon")
    role.metadata["k"] = 1
    assert (other.permissions, other.metadata) == ([], {})
    assert list(Role.model_fields) == [
        "id", "name", "display_name", "description", "permissions", "is_system",
        "organization_id", "metadata", "created_at", "updated_at",
    ]  # fmt: skip
