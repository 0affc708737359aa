"""The permission record and its construction from a resource:action name."""

import pytest

from kavex.core.types.permission import Permission


@pytest.mark.parametrize(
    ("name", "resource", "action"),
    [
        ("users:read", "users", "read"),
        ("users:read:own", "users", "read:own"),
        ("users", None, None),
        (":", "", ""),
        ("users:", "users", ""),
        (":read", "", "read"),
        ("", None, None),
    ],
)
def test_from_name(name, resource, action) -> None:
    permission = Permission.from_name(name)
    assert (permission.id, permission.name) == (name, name)
    assert (permission.resource, permission.action) == (resource, action)
    assert (permission.display_name, permission.description, permission.is_system) == (
        None,
        None,
        False,
    )
    assert (permission.metadata, permission.created_at) == ({}, None)


def test_from_name_description_subclass_and_direct_build() -> None:
    class AppPermission(Permission):
        pass

    built = AppPermission.from_name("posts:delete", "Delete posts")
    assert type(built) is AppPermission and built.description == "Delete posts"
    assert Permission(id="p", name="users:read").resource is None
