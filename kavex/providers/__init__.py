"""Provider families behind the Kavex protocols.

Each family is its own subpackage, imported by its own path so that importing this package
pulls in no provider and none of the libraries providers need: ``kavex.providers.native``,
``kavex.providers.keycloak``, ``kavex.providers.stackauth`` and ``kavex.providers.dpop``.
"""

__all__: list[str] = []
