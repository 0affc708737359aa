"""Request bodies of the Stack Auth user endpoints, under the service's camelCase keys."""

from __future__ import annotations

from typing import TypedDict

__all__ = ["StackAuthUserCreateRequest", "StackAuthUserUpdateRequest"]


class StackAuthUserCreateRequest(TypedDict, total=False):
    """Request body for creating a Stack Auth user."""

    primaryEmail: str
    displayName: str
    primaryEmailVerified: bool
    password: str


class StackAuthUserUpdateRequest(TypedDict, total=False):
    """Request body for updating a Stack Auth user."""

    primaryEmail: str
    displayName: str
    primaryEmailVerified: bool
