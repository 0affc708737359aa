"""A plain, pair-by-pair statement of the child-within-parent scope rule, and scope lists that
often meet it, for property tests of the fast checks."""

from __future__ import annotations

from hypothesis import strategies as st


def reference_covers(granted: str, required: str) -> bool:
    if granted in (required, "*"):
        return True
    if ":" not in granted or ":" not in required:
        return False
    granted_service, granted_action = granted.split(":", 1)
    required_service, required_action = required.split(":", 1)
    return (granted_action == "*" and granted_service == required_service) or (
        granted_service == "*" and granted_action == required_action
    )


def reference_within(child: str, parents: list[str]) -> bool:
    wildcard = child == "*" or (":" in child and "*" in child.split(":", 1))
    if wildcard:
        return "*" in parents or child in parents
    return any(reference_covers(parent, child) for parent in parents)


def reference_not_within(children: list[str], parents: list[str]) -> list[str]:
    return [child for child in children if not reference_within(child, parents)]


# Few letters, so that generated scopes often meet: services, actions, wildcards, extra colons.
scopes = st.text(alphabet="ab*:", max_size=5)
scope_lists = st.lists(scopes, max_size=8)


def _near_misses(scope: str) -> list[str]:
    """Parent scopes that cover, or almost cover, ``scope``."""
    service, _, action = scope.partition(":")
    return [scope, f"{service}:*", f"*:{action}", f"{action}:*", f"*:{service}", "*:*", "*"]


@st.composite
def child_and_parent_lists(draw: st.DrawFn) -> tuple[list[str], list[str]]:
    children = draw(scope_lists)
    related = [parent for child in children for parent in _near_misses(child)]
    parents = draw(scope_lists)
    if related:
        parents += draw(st.lists(st.sampled_from(related), max_size=4))
    return children, parents
