"""Provider families behind the Kavex protocols: native, Keycloak, Stack Auth and DPoP."""

__all__: list[str] = []
