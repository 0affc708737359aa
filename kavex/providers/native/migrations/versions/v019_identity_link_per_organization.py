"""Schema version 19: an outside identity is linked to one user per organisation.

Before it, a link was unique over the whole store while a look-up by link found it only for
a user at home in the organisation asked: an identity first linked in one organisation could
never reach the account of its owner in another. Each link now carries the organisation of
its user (``external_identities.organization_id``, kept equal to the user's by a foreign key
that follows a move of the user), and is unique per organisation.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import Column, String, text

from kavex.providers.native.migrations.base import BaseMigration
from kavex.providers.native.migrations.runner import MigrationError

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "external_identities"
_COLUMN = "organization_id"
_USERS = "users"
# What the link's foreign key refers to: a user and her organisation, one pair per user.
_USER_KEY = "uq_users_id_organization"
# Both keep the names of the version before, which the store's error handling reads.
_USER_FK = "external_identities_user_id_fkey"
_UNIQUE = "uq_external_identity"
_IDENTITY = ["provider_type", "provider_id", "external_id"]

_FILL = text(
    "UPDATE external_identities SET organization_id = users.organization_id"
    " FROM users WHERE users.id = external_identities.user_id"
)
# Identities linked to users of several organisations: one link each before version 19.
_LINKED_IN_SEVERAL = text(
    "SELECT provider_type, provider_id, external_id FROM external_identities"
    " GROUP BY provider_type, provider_id, external_id HAVING count(*) > 1"
    " ORDER BY provider_type, provider_id, external_id LIMIT 5"
)


class V019IdentityLinkPerOrganization(BaseMigration):
    """Gives each identity link the organisation of its user, and makes links unique per
    organisation rather than over the whole store."""

    version = 19
    description = "Link an external identity to one user per organization"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE) or not self._table_exists(inspector, _USERS):
            return
        if not self._column_exists(inspector, _TABLE, _COLUMN):
            ops.add_column(_TABLE, Column(_COLUMN, String(36), nullable=True))
            ops.execute(_FILL)
            ops.alter_column(_TABLE, _COLUMN, nullable=False)
        if not self._constraint_exists(inspector, _USERS, _USER_KEY):
            ops.create_unique_constraint(_USER_KEY, _USERS, ["id", "organization_id"])
        fk_columns = self._foreign_key_columns(inspector, _TABLE, _USER_FK)
        if fk_columns != ["user_id", _COLUMN]:
            if fk_columns is not None:
                ops.drop_constraint(_USER_FK, _TABLE, type_="foreignkey")
            ops.create_foreign_key(
                _USER_FK,
                _TABLE,
                _USERS,
                ["user_id", _COLUMN],
                ["id", "organization_id"],
                ondelete="CASCADE",
                onupdate="CASCADE",
            )
        unique_columns = self._unique_columns(inspector, _TABLE, _UNIQUE)
        if unique_columns != [*_IDENTITY, _COLUMN]:
            if unique_columns is not None:
                ops.drop_constraint(_UNIQUE, _TABLE, type_="unique")
            ops.create_unique_constraint(_UNIQUE, _TABLE, [*_IDENTITY, _COLUMN])

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._column_exists(inspector, _TABLE, _COLUMN):
            return
        unique_columns = self._unique_columns(inspector, _TABLE, _UNIQUE)
        if unique_columns != _IDENTITY:
            # Writers wait from the check until the narrower key holds.
            ops.execute(f"LOCK TABLE {_TABLE} IN SHARE MODE")
            several = ["/".join(row) for row in ops.get_bind().execute(_LINKED_IN_SEVERAL).all()]
            if several:
                raise MigrationError(
                    "External identities are linked to users of several organizations ("
                    + ", ".join(several)
                    + "), which the schema before version 19 cannot hold: unlink all but one "
                    "of each (unlink_external_identity), then downgrade again."
                )
            if unique_columns is not None:
                ops.drop_constraint(_UNIQUE, _TABLE, type_="unique")
            ops.create_unique_constraint(_UNIQUE, _TABLE, _IDENTITY)
        fk_columns = self._foreign_key_columns(inspector, _TABLE, _USER_FK)
        if fk_columns != ["user_id"]:
            if fk_columns is not None:
                ops.drop_constraint(_USER_FK, _TABLE, type_="foreignkey")
            ops.create_foreign_key(
                _USER_FK, _TABLE, _USERS, ["user_id"], ["id"], ondelete="CASCADE"
            )
        if self._constraint_exists(inspector, _USERS, _USER_KEY):
            ops.drop_constraint(_USER_KEY, _USERS, type_="unique")
        ops.drop_column(_TABLE, _COLUMN)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The organization_id column of external_identities will be DROPPED, and each "
            "identity may again be linked to one user of the whole store; no data is lost.",
            "The downgrade stops while an identity is linked to users of several "
            "organizations: unlink all but one of each first.",
        ]
