"""Provider families behind the Kavex protocols: native, Keycloak, Stack Auth and DPoP."""
