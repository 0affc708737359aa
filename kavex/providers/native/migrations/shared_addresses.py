"""How a schema version that makes each organisation hold an address once names the accounts
that share one: by organisation, at most twenty groups and the count of the others, each text
on one line."""

from __future__ import annotations

__all__ = ["named_groups"]

# Groups named in a refusal; the count of the others follows them.
_NAMED_GROUPS = 20


def _shown(text: str) -> str:
    # A row another tool wrote may hold a line break; the refusal stays one line.
    return text if text.isprintable() else ascii(text)


def named_groups(groups: list[tuple[str, list[str]]]) -> str:
    """The organisations and addresses of ``groups`` (each an organisation and the addresses
    its accounts share), as a refusal names them."""
    named = "; ".join(
        f"organization {_shown(organization_id)}: {', '.join(map(_shown, addresses))}"
        for organization_id, addresses in groups[:_NAMED_GROUPS]
    )
    more = len(groups) - _NAMED_GROUPS
    if more > 0:
        named += f"; and {more} more shared address(es)"
    return named
