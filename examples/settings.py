"""The examples' settings, each read from the environment."""

import os

from kavex.core.exceptions import ConfigurationError


def setting(name: str, page: str = "native-store.md") -> str:
    """The variable's value; unset or empty, the library's configuration error, naming it and
    the documentation's page that sets it."""
    value = os.environ.get(name)
    if not value:
        raise ConfigurationError(f"{name} is not set (see docs/{page})")
    return value
