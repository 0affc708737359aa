"""Which realm user an address names, on the real server: only one whose address is one with
it (ASCII letter case aside, its domain in either form). The server's exact search folds more
(the Kelvin sign into "k"), so a look-alike address vouched for by another provider must not
log its holder in as the realm user it resembles."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from kavex.core.types.result import ErrorCode
from kavex.providers.keycloak import KeycloakProvider
from tests.support.keycloak import KeycloakServer
from tests.support.memory_providers import vouched_login

ACME = "org-acme"
KIM = "kim@temporary.test"


@pytest.fixture
def kim(keycloak_server: KeycloakServer) -> Iterator[str]:
    """kim of ACME, an administrator; her id."""
    with keycloak_server.temporary_user("kim", organization_id=ACME, realm_roles=("admin",)) as kim:
        yield kim


CASES = [
    (KIM, True),
    ("KIM@Temporary.TEST", True),
    ("\u212aim@temporary.test", False),  # KELVIN SIGN
    ("\uff4bim@temporary.test", False),  # FULLWIDTH LATIN SMALL LETTER K
]


@pytest.mark.parametrize(("asked", "finds"), CASES)
async def test_a_look_up_finds_only_the_user_whose_address_is_one_with_it(
    keycloak_provider: KeycloakProvider, kim: str, asked: str, finds: bool
) -> None:
    found = await keycloak_provider.get_user_by_email(asked, ACME)
    assert (found.id if found else None) == (kim if finds else None)


@pytest.mark.parametrize(("asked", "finds"), CASES)
async def test_an_outsider_vouched_for_under_a_look_alike_address_is_nobody(
    keycloak_provider: KeycloakProvider, kim: str, asked: str, finds: bool
) -> None:
    result = await vouched_login(keycloak_provider, asked, ACME)
    if finds:
        assert result.is_ok and result.value.id == kim
    else:
        assert result.error is not None and result.error.code is ErrorCode.USER_NOT_FOUND
