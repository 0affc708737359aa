"""Which realm user an address names, on the real server: only one whose address is one with
it (ASCII letter case aside, its domain in either form). The server's exact search folds more
(the Kelvin sign into "k"), so a look-alike address vouched for by another provider must not
log its holder in as the realm user it resembles."""

from __future__ import annotations

import contextlib
import logging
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
    ("kim@temporary\u3002test", False),  # IDEOGRAPHIC FULL STOP
    ("kim@temporary\uff0etest", False),  # FULLWIDTH FULL STOP
    ("kim@temporary\uff61test", False),  # HALFWIDTH IDEOGRAPHIC FULL STOP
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


async def test_an_outsider_vouched_for_is_never_linked_to_a_user_who_never_proved_it(
    keycloak_server: KeycloakServer, keycloak_provider: KeycloakProvider
) -> None:
    """A realm user whose address Keycloak never verified may be somebody else's claim on it:
    an identity of another provider that vouches for the address logs in as nobody."""
    with keycloak_server.temporary_user("moe", organization_id=ACME, email_verified=False):
        result = await vouched_login(keycloak_provider, "moe@temporary.test", ACME)
    assert result.error is not None and result.error.code is ErrorCode.USER_NOT_FOUND


@contextlib.contextmanager
def duplicate_emails_allowed(server: KeycloakServer) -> Iterator[None]:
    """The test realm lets several users hold one address for one block; its setting is put
    back afterwards."""
    before = server.admin_request("GET", "").json()["duplicateEmailsAllowed"]
    server.admin_request("PUT", "", json={"duplicateEmailsAllowed": True}).raise_for_status()
    try:
        yield
    finally:
        server.admin_request("PUT", "", json={"duplicateEmailsAllowed": before}).raise_for_status()


async def test_an_address_two_users_hold_names_neither_of_them(
    keycloak_server: KeycloakServer,
    keycloak_provider: KeycloakProvider,
    caplog: pytest.LogCaptureFixture,
) -> None:
    shared = "shared@temporary.test"
    with contextlib.ExitStack() as stack:
        stack.enter_context(duplicate_emails_allowed(keycloak_server))
        for name in ("ines", "jon"):
            stack.enter_context(
                keycloak_server.temporary_user(name, organization_id=ACME, email=shared)
            )
        with caplog.at_level(logging.WARNING, logger="kavex.core.email_lookup"):
            assert await keycloak_provider.get_user_by_email(shared.upper(), ACME) is None
        warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warned) == 1 and "shared" not in warned[0]
        result = await vouched_login(keycloak_provider, shared, ACME)
        assert result.error is not None and result.error.code is ErrorCode.USER_NOT_FOUND
