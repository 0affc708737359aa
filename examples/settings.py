"""The examples' settings, each read from the environment."""

import os

from kavex.core.exceptions import ConfigurationError


def setting(name: str, section: str = "native store") -> str:
    """The variable's value; unset or empty, the library's configuration error, naming it and
    the README's section that sets it."""
    value = os.environ.get(name)
    if not value:
        raise ConfigurationError(f"{name} is not set (see the README's {section} section)")
    return value
