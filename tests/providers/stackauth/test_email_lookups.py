"""Which Stack Auth user an address names: only one whose primary e-mail is one with it
(ASCII letter case aside, its domain in either form), whatever the service's own search matches
(the stand-in's, as a directory's, folds any case and matches substrings)."""

from __future__ import annotations

import pytest

from kavex.core.exceptions import UserAlreadyExistsError
from kavex.core.types import UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.stackauth.provider import StackAuthProvider
from tests.support.memory_providers import vouched_login
from tests.support.stackauth_standin import StackAuthStandIn

TEAM = "t-docs"


@pytest.fixture(autouse=True)
def users(standin: StackAuthStandIn) -> None:
    """kim and lena, members of the team."""
    standin.add_team("Docs", TEAM)
    for address, user_id in (("kim@example.com", "u-kim"), ("lena@b\u00fccher.example", "u-lena")):
        standin.add_user(address, id=user_id, primary_email_verified=True)
        standin.join(TEAM, user_id, "$member")


CASES = [
    ("kim@example.com", "u-kim"),
    ("KIM@Example.COM", "u-kim"),
    ("lena@xn--bcher-kva.example", "u-lena"),
    ("LENA@B\u00dcCHER.example", "u-lena"),
    ("\u212aim@example.com", None),  # KELVIN SIGN, which the service's search reads as "k"
    ("im@example.com", None),  # a part of kim's address
    ("\uff4bim@example.com", None),  # FULLWIDTH LATIN SMALL LETTER K
    ("kim@example\u3002com", None),  # IDEOGRAPHIC FULL STOP
    ("kim@example\uff0ecom", None),  # FULLWIDTH FULL STOP
    ("kim@example\uff61com", None),  # HALFWIDTH IDEOGRAPHIC FULL STOP
]


@pytest.mark.parametrize(("asked", "holder"), CASES)
async def test_a_look_up_finds_only_the_user_whose_address_is_one_with_it(
    provider: StackAuthProvider, asked: str, holder: str | None
) -> None:
    found = await provider.get_user_by_email(asked, TEAM)
    assert (found.id if found else None) == holder


@pytest.mark.parametrize("verified", [False, None, "true"])
async def test_an_identity_vouched_for_is_never_linked_to_a_user_who_never_proved_the_address(
    standin: StackAuthStandIn, provider: StackAuthProvider, verified: object
) -> None:
    """A project user whose primary e-mail the service never verified (the flag false, null or
    a string) may be somebody else's claim on it: the address's owner logs in as nobody."""
    standin.add_user("mo@example.com", id="u-mo", primary_email_verified=verified)
    standin.join(TEAM, "u-mo", "$member")
    result = await vouched_login(provider, "mo@example.com", TEAM)
    assert result.error is not None and result.error.code is ErrorCode.USER_NOT_FOUND


@pytest.mark.parametrize(("asked", "holder"), CASES)
async def test_an_identity_vouched_for_under_an_address_links_only_its_holder(
    provider: StackAuthProvider, asked: str, holder: str | None
) -> None:
    result = await vouched_login(provider, asked, TEAM)
    if holder is None:
        assert result.error is not None and result.error.code is ErrorCode.USER_NOT_FOUND
    else:
        assert result.is_ok and result.value.id == holder


@pytest.mark.parametrize(
    "again", ["KIM@example.com", "kim@EXAMPLE.COM", "lena@xn--bcher-kva.example"]
)
async def test_an_address_one_with_a_user_s_is_refused_at_creation(
    provider: StackAuthProvider, standin: StackAuthStandIn, again: str
) -> None:
    before = len(standin.users)
    with pytest.raises(UserAlreadyExistsError, match="already exists"):
        await provider.create_user(UserCreateInput(email=again), TEAM)
    assert len(standin.users) == before


@pytest.fixture
def shared(standin: StackAuthStandIn) -> str:
    """An address that two members of the team hold; the address."""
    address = "shared@example.com"
    for user_id in ("u-ines", "u-jon"):
        standin.add_user(address, id=user_id, primary_email_verified=True)
        standin.join(TEAM, user_id, "$member")
    return address


async def test_an_address_two_users_hold_names_neither_of_them(
    provider: StackAuthProvider, shared: str
) -> None:
    assert await provider.get_user_by_email(shared.upper(), TEAM) is None
    result = await vouched_login(provider, shared, TEAM)
    assert result.error is not None and result.error.code is ErrorCode.USER_NOT_FOUND


async def test_an_address_two_users_hold_is_refused_at_creation(
    provider: StackAuthProvider, standin: StackAuthStandIn, shared: str
) -> None:
    before = len(standin.users)
    with pytest.raises(UserAlreadyExistsError, match="already exists"):
        await provider.create_user(UserCreateInput(email=shared), TEAM)
    assert len(standin.users) == before
