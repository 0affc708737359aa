"""Replacement of an earlier platform's API keys by keys of this system."""

from kavex.migration.vesk_adapter import (
    VESKKeyInfo,
    VESKMigrator,
    parse_vesk_client_key,
    parse_vesk_user_key,
)

__all__ = ["VESKKeyInfo", "VESKMigrator", "parse_vesk_client_key", "parse_vesk_user_key"]
