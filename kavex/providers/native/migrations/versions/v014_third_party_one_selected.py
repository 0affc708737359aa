"""Schema version 14: at most one selected integration per user, organisation and connector."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING

from sqlalchemy import text

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

logger = logging.getLogger(__name__)

_TABLE = "third_party_integrations"
_INDEX = "uq_third_party_selected"
_GROUP = ["organization_id", "user_id", "connector"]

# Of several selected accounts of one group the newest (then the highest id) stays selected.
_CLEAR_OLDER_SELECTED = text(
    "UPDATE third_party_integrations AS integration"
    " SET is_selected = false, updated_at = now() AT TIME ZONE 'UTC'"
    " FROM (SELECT id, row_number() OVER ("
    "   PARTITION BY organization_id, user_id, connector ORDER BY created_at DESC, id DESC"
    " ) AS place FROM third_party_integrations WHERE is_selected) AS ranked"
    " WHERE integration.id = ranked.id AND ranked.place > 1"
    " RETURNING integration.id, integration.organization_id, integration.user_id,"
    " integration.connector"
)


class V014ThirdPartyOneSelected(BaseMigration):
    """Adds a partial unique index over the selected rows of each account group.

    Writers that raced before it could leave two selected accounts; those are reduced to the
    newest first, each cleared row logged, so that the index can be built.
    """

    version = 14
    description = "Allow one selected integration per user, organization and connector"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        if self._index_exists(inspector, _TABLE, _INDEX):
            return
        for integration_id, organization_id, user_id, connector in ops.get_bind().execute(
            _CLEAR_OLDER_SELECTED
        ):
            logger.warning(
                "Cleared the selection of integration %s (organization %s, user %s, "
                "connector %s): a newer account of the same connector stays selected",
                integration_id,
                organization_id,
                user_id,
                connector,
            )
        ops.create_index(_INDEX, _TABLE, _GROUP, unique=True, postgresql_where=text("is_selected"))

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._index_exists(inspector, _TABLE, _INDEX):
            ops.drop_index(_INDEX, table_name=_TABLE)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The index uq_third_party_selected on third_party_integrations will be DROPPED; "
            "no data is lost.",
            "The database then no longer refuses a second selected integration of one user, "
            "organization and connector.",
        ]
