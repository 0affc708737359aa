"""Every example gateway reads its settings from the environment: a missing one is the
library's configuration error, one line naming the variable and the page that sets it."""

from __future__ import annotations

import importlib
from pathlib import Path

import pytest

from kavex.core.exceptions import ConfigurationError
from tests.examples.conftest import EXAMPLE_SETTINGS, SECRET_KEY

ROOT = Path(__file__).resolve().parents[2]

KEYCLOAK = {
    "KEYCLOAK_URL": "http://127.0.0.1:1",
    "KEYCLOAK_REALM": "realm",
    "KEYCLOAK_CLIENT_ID": "service",
    "KEYCLOAK_CLIENT_SECRET": "client-secret",
    "KAVEX_SECRET_KEY": SECRET_KEY,
}
STACK_AUTH = {
    "STACK_AUTH_URL": "http://127.0.0.1:1",
    "STACK_AUTH_PROJECT_ID": "project",
    "STACK_AUTH_PUBLISHABLE_CLIENT_KEY": "publishable",
    "STACK_AUTH_SECRET_SERVER_KEY": "server-key",
    "KAVEX_DATABASE_URL": "postgresql+asyncpg://app@127.0.0.1:1/app",
    "KAVEX_SECRET_KEY": SECRET_KEY,
}
NATIVE = {
    **EXAMPLE_SETTINGS,
    "KAVEX_DATABASE_URL": "postgresql+asyncpg://app@127.0.0.1:1/app",
}
EXAMPLES = [
    ("examples.keycloak_gateway", KEYCLOAK, "keycloak.md"),
    ("examples.stackauth_gateway", STACK_AUTH, "stackauth.md"),
    ("examples.native_gateway", NATIVE, "native-store.md"),
]
ALL_NAMES = {name for _, variables, _ in EXAMPLES for name in variables}


@pytest.mark.parametrize(
    ("module", "variables", "missing", "page"),
    [
        pytest.param(module, variables, missing, page, id=f"{module}-{missing}")
        for module, variables, page in EXAMPLES
        # The algorithm has a default; every other variable is required.
        for missing in variables
        if missing != "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM"
    ],
)
def test_a_missing_setting_is_named_by_a_library_error(
    monkeypatch: pytest.MonkeyPatch,
    module: str,
    variables: dict[str, str],
    missing: str,
    page: str,
) -> None:
    for name in ALL_NAMES:
        monkeypatch.delenv(name, raising=False)
    for name, value in variables.items():
        if name != missing:
            monkeypatch.setenv(name, value)
    with pytest.raises(ConfigurationError) as refused:
        importlib.import_module(module).build_gateway()
    assert str(refused.value) == f"{missing} is not set (see docs/{page})"
    assert (ROOT / "docs" / page).is_file(), f"the error names docs/{page}, which does not exist"
