"""Schema version 18: every stored address keeps its domain in the one form look-ups compare."""

from __future__ import annotations

from collections import defaultdict
from typing import TYPE_CHECKING

from sqlalchemy import bindparam, inspect, text

from kavex.core.email_address import ascii_lower, email_in_kept_form, email_key
from kavex.providers.native.migrations.base import BaseMigration
from kavex.providers.native.migrations.runner import MigrationError
from kavex.providers.native.migrations.shared_addresses import named_groups

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine import Connection
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "users"
# Rows whose domain may be spelt otherwise than in its one form: letters beyond ASCII, or an
# ASCII-encoded (A-label) name.
_SPELT_OTHERWISE = text(
    "SELECT id, organization_id, email, created_at FROM users WHERE email IS NOT NULL"
    " AND (octet_length(email) <> length(email) OR lower(email COLLATE \"C\") LIKE '%xn--%')"
)
# Rows already in the form their key is compared in, under one of the keys asked.
_KEPT_UNDER = text(
    "SELECT id, organization_id, email, created_at FROM users"
    ' WHERE lower(email COLLATE "C") IN :keys'
).bindparams(bindparam("keys", expanding=True))
_REWRITE = text("UPDATE users SET email = :email WHERE id = :id")


def _rewrites(connection: Connection) -> tuple[dict[str, str], list[tuple[str, list[str]]]]:
    """The new address of each row to rewrite (by id), and the addresses that accounts of one
    organisation would then share (by organisation, oldest account first)."""
    rewrites: dict[str, str] = {}
    rows = []
    for row in connection.execute(_SPELT_OTHERWISE):
        email = row[2]
        # Out of its form is a row that the database's folding reads as another key.
        if ascii_lower(email) != email_key(email):
            rewrites[row[0]] = email_in_kept_form(email)
            rows.append(tuple(row))
    if not rewrites:
        return rewrites, []
    keys = sorted({email_key(row[2]) for row in rows})
    rows += [tuple(row) for row in connection.execute(_KEPT_UNDER, {"keys": keys})]
    holders: dict[tuple[str, str], list[tuple[object, str, str]]] = defaultdict(list)
    for user_id, organization_id, email, created_at in rows:
        holders[(organization_id, email_key(email))].append((created_at, user_id, email))
    shared = [
        (str(organization_id), [email for *_, email in sorted(held, key=_oldest)])
        for (organization_id, _), held in sorted(holders.items())
        if len(held) > 1
    ]
    return rewrites, shared


def _oldest(held: tuple[object, str, str]) -> tuple[bool, str, str]:
    created_at, user_id, _ = held
    return created_at is None, str(created_at), user_id


def _refusal(groups: list[tuple[str, list[str]]], current_version: int) -> str:
    return (
        "Accounts of one organization hold one e-mail address with its domain written in "
        f"different forms, which look-ups read as one address ({named_groups(groups)}). "
        "Change the address of all but one account of each, or remove them, then upgrade "
        f"again; until then the schema stays at version {current_version}."
    )


class V018EmailDomainsInOneForm(BaseMigration):
    """Rewrites each stored address whose domain is spelt otherwise than in its one form (a
    Unicode capital, an A-label), which look-ups by the address would not find, into that
    form: the same address, its local part as it was.

    Rows that would then share an address stop the upgrade before anything changes, as an
    address an organisation holds twice in letter case did in version 16.
    """

    version = 18
    description = "Keep every stored e-mail domain in its one form"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        # Writers wait from the check until the rows are rewritten, so none slips in between.
        ops.execute(f"LOCK TABLE {_TABLE} IN SHARE ROW EXCLUSIVE MODE")
        connection = ops.get_bind()
        rewrites, shared = _rewrites(connection)
        if shared:
            raise MigrationError(_refusal(shared, self.version - 1))
        for user_id, email in rewrites.items():
            connection.execute(_REWRITE, {"id": user_id, "email": email})

    def refuse_upgrade(self, connection: Connection, current_version: int) -> str | None:
        if not self._table_exists(inspect(connection), _TABLE):
            return None
        _, shared = _rewrites(connection)
        return _refusal(shared, current_version) if shared else None

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        """Nothing to undo: a rewritten address is the address it was."""

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "Addresses rewritten into the one form of their domain keep that form; no data is lost."
        ]
