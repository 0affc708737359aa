"""The migration adapter is tried against the real native key store too."""

from tests.providers.native.conftest import (  # noqa: F401  (fixtures)
    make_native_provider,
    native_config,
    native_database,
)
