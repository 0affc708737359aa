"""Which account an e-mail address names in the native store, on a database under the C
collation and on one under a UTF-8 locale: the same answers on both. Addresses are one when
they differ in ASCII letter case only; a letter that a locale or Unicode folds into an ASCII
one (the Kelvin sign "\u212a" into "k") makes another address, never the account of the one it
resembles; and an organisation holds each address once."""

from __future__ import annotations

import uuid
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pydantic import ValidationError as PydanticValidationError

from kavex.core.email_address import email_key
from kavex.core.exceptions import UserAlreadyExistsError, ValidationError
from kavex.core.gateway import IAMGateway
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from kavex.core.types.result import ErrorCode
from kavex.core.types.user import User
from tests.conftest import TestDatabase
from tests.support.memory_providers import MemoryAuthProvider, MemorySessionProvider, vouched_login
from tests.support.native_store import add_organization, sql

PASSWORD = "Correct1horse"
KATE = "kate@example.com"
KELVIN = "\u212aate@example.com"  # KELVIN SIGN: lower() under a UTF-8 locale makes it "k"


@pytest.fixture(scope="module")
def database(collated_database: TestDatabase) -> TestDatabase:
    return collated_database


@pytest.fixture
async def kate(native: Any, org: str) -> User:
    # Verified: an identity that vouches for the address may be linked to her.
    verified = UserCreateInput(email=KATE, is_verified=True)
    user: User = await native.create_user_with_password(verified, PASSWORD, org)
    return user


async def holders(native: Any, org: str, address: str) -> list[str]:
    """The ids of the organisation's accounts whose address is one with ``address``."""
    rows = await sql(
        native,
        'SELECT id FROM users WHERE organization_id = :org AND lower(email COLLATE "C") = :key',
        org=org,
        key=email_key(address),
    )
    return [user_id for (user_id,) in rows]


def vouched_identity(address: str) -> ExternalIdentity:
    return ExternalIdentity(
        provider_type="oidc",
        provider_id="idp",
        external_id=str(uuid.uuid4()),
        email=address,
        attributes={"email_verified": True},
    )


async def linked_identities(native: Any, user_id: str) -> int:
    rows = await sql(
        native, "SELECT count(*) FROM external_identities WHERE user_id = :u", u=user_id
    )
    return int(rows[0][0])


@pytest.mark.parametrize(
    ("asked", "finds"),
    [
        (KATE, True),
        ("KATE@EXAMPLE.COM", True),
        ("Kate@Example.com", True),
        (KELVIN, False),
        ("\uff4bate@example.com", False),  # FULLWIDTH LATIN SMALL LETTER K
        (" kate@example.com", False),
    ],
)
async def test_a_look_up_finds_the_address_in_any_ascii_letter_case_only(
    native: Any, org: str, kate: User, asked: str, finds: bool
) -> None:
    found = await native.get_user_by_email(asked, org)
    assert (found.id if found else None) == (kate.id if finds else None)


letters = st.text(alphabet="kKaAsSiI\u212a\u017f\u0130\u0131\u00e9\u00c9\u00df", min_size=1)


@settings(
    max_examples=30,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(stored=letters, asked=letters)
async def test_an_address_is_found_under_exactly_the_addresses_one_with_it(
    native: Any, org: str, stored: str, asked: str
) -> None:
    domain = f"{uuid.uuid4().hex[:12]}.example"
    try:
        data = UserCreateInput(email=f"{stored}@{domain}")
    except PydanticValidationError:  # no address as written: the record type refuses it
        return
    user = await native.create_user(data, org)
    found = await native.get_user_by_email(f"{asked}@{domain}", org)
    one = email_key(user.email or "") == email_key(f"{asked}@{domain}")
    assert (found is not None and found.id == user.id) is one


@pytest.mark.parametrize("jit", [False, True])
async def test_an_outsider_vouched_for_under_a_lookalike_address_takes_no_account(
    native: Any, org: str, kate: User, jit: bool
) -> None:
    auth = MemoryAuthProvider()
    auth.add_account(
        PASSWORD, username="mallory", email=KELVIN, attributes={"email_verified": True}
    )
    gateway = IAMGateway(
        auth_provider=auth,
        user_store=native,
        session_provider=MemorySessionProvider(),
        enable_jit_provisioning=jit,
    )
    result = await gateway.authenticate(
        PasswordCredentials(username="mallory", password=PASSWORD), org
    )
    assert result.error is not None and result.error.code is ErrorCode.USER_NOT_FOUND
    assert await linked_identities(native, kate.id) == 0
    assert await holders(native, org, KATE) == [kate.id]


async def test_provisioning_refuses_a_lookalike_address_rather_than_keep_another(
    native: Any, org: str, kate: User
) -> None:
    outsider = vouched_identity(KELVIN)
    with pytest.raises(ValidationError, match="it would be kept as Kate@example.com"):
        await native.upsert_user_from_external_identity(outsider, org)
    assert await linked_identities(native, kate.id) == 0
    assert await holders(native, org, KATE) == [kate.id]


async def test_provisioning_finds_the_account_of_an_address_in_any_ascii_letter_case(
    native: Any, org: str, kate: User
) -> None:
    elsewhere = await add_organization(native)
    twin = await native.create_user(UserCreateInput(email=KATE), elsewhere)
    found = await native.upsert_user_from_external_identity(
        vouched_identity("KATE@Example.COM"), org
    )
    assert found.id == kate.id
    assert (await linked_identities(native, kate.id), await linked_identities(native, twin.id)) == (
        1,
        0,
    )


async def _create(native: Any, org: str, address: str) -> Any:
    return await native.create_user(UserCreateInput(email=address), org)


async def _create_with_password(native: Any, org: str, address: str) -> Any:
    return await native.create_user_with_password(UserCreateInput(email=address), PASSWORD, org)


async def _move(native: Any, org: str, address: str) -> Any:
    other = await native.create_user(UserCreateInput(email=f"{uuid.uuid4().hex}@example.com"), org)
    return await native.update_user(other.id, UserUpdateInput(email=address), org)


@pytest.mark.parametrize("write", [_create, _create_with_password, _move])
async def test_an_organisation_holds_an_address_once_in_any_ascii_letter_case(
    native: Any, org: str, kate: User, write: Any
) -> None:
    with pytest.raises(
        UserAlreadyExistsError, match="^User with email KATE@example.com already exists$"
    ):
        await write(native, org, "KATE@example.com")
    assert await holders(native, org, KATE) == [kate.id]
    login = await native.authenticate(
        PasswordCredentials(email="kAtE@EXAMPLE.COM", password=PASSWORD), org
    )
    assert login.external_id == kate.id

    elsewhere = await add_organization(native)
    assert (await write(native, elsewhere, "KATE@example.com")).email == "KATE@example.com"


@pytest.mark.parametrize(
    "change", [{"email": "KATE@example.com"}, {"username": "kate"}], ids=["email", "username"]
)
async def test_the_gateway_answers_an_update_onto_a_taken_address_or_name_as_such(
    native: Any, org: str, change: dict[str, str]
) -> None:
    await native.create_user(UserCreateInput(email=KATE, username="kate"), org)
    other = await native.create_user(UserCreateInput(email="other@example.com"), org)
    gateway = IAMGateway(user_store=native)
    updated = await gateway.update_user(other.id, UserUpdateInput(**change), org)
    assert updated.error is not None and updated.error.code is ErrorCode.USER_ALREADY_EXISTS
    assert (await native.get_user_by_id(other.id, org)).email == "other@example.com"


async def test_addresses_only_a_locale_folds_together_are_two(native: Any, org: str) -> None:
    lower = await native.create_user(UserCreateInput(email="\u00e9mile@example.com"), org)
    upper = await native.create_user(UserCreateInput(email="\u00c9mile@example.com"), org)
    for user in (lower, upper):
        found = await native.get_user_by_email(user.email, org)
        assert found is not None and found.id == user.id
    assert (await native.get_user_by_email("\u00c9MILE@EXAMPLE.COM", org)).id == upper.id


# -- an address whatever form its domain is written in -------------------------------------

LENA = "lena@b\u00fccher.example"


@pytest.fixture
async def lena(native: Any, org: str) -> User:
    # Verified: an identity that vouches for the address may be linked to her.
    verified = UserCreateInput(email=LENA, is_verified=True)
    user: User = await native.create_user_with_password(verified, PASSWORD, org)
    return user


@pytest.mark.parametrize(
    ("asked", "finds"),
    [
        ("lena@xn--bcher-kva.example", True),
        ("LENA@XN--BCHER-KVA.EXAMPLE", True),
        ("lena@B\u00dcCHER.example", True),
        ("Lena@B\u00fcCHER.Example", True),
        ("lena@b\u00fccher.exampl\u212a", False),  # KELVIN SIGN in the domain
        ("lena@b\uff35cher.example", False),  # FULLWIDTH LATIN CAPITAL U
    ],
)
async def test_an_idn_address_is_one_in_either_form_of_its_domain_and_any_case(
    native: Any, org: str, lena: User, asked: str, finds: bool
) -> None:
    found = await native.get_user_by_email(asked, org)
    assert (found.id if found else None) == (lena.id if finds else None)
    if finds:  # as the password login finds her
        login = PasswordCredentials(email=asked, password=PASSWORD)
        assert (await native.authenticate(login, org)).external_id == lena.id


async def test_an_upper_case_idn_domain_is_kept_as_the_same_address(native: Any, org: str) -> None:
    kurt = await native.create_user(UserCreateInput(email="kurt@B\u00dcCHER.example"), org)
    assert kurt.email == "kurt@b\u00fccher.example"
    for again in ("kurt@xn--bcher-kva.example", "KURT@b\u00fccher.EXAMPLE"):
        with pytest.raises(UserAlreadyExistsError):
            await native.create_user(UserCreateInput(email=again), org)
    assert await holders(native, org, "kurt@b\u00fccher.example") == [kurt.id]


async def test_a_row_spelling_its_domain_in_ascii_form_is_still_found(
    native: Any, org: str, lena: User
) -> None:
    # A row written before addresses were kept in one form.
    await sql(
        native,
        "UPDATE users SET email = :e WHERE id = :u",
        e="lena@xn--bcher-kva.example",
        u=lena.id,
    )
    for asked in (LENA, "lena@xn--bcher-kva.example", "LENA@B\u00dcCHER.example"):
        found = await native.get_user_by_email(asked, org)
        assert found is not None and found.id == lena.id


@pytest.mark.parametrize(
    ("vouched", "links"),
    [
        ("lena@xn--bcher-kva.example", True),
        ("lena@B\u00dcCHER.EXAMPLE", True),
        (KELVIN, False),
        ("lena@b\u00fccher\u3002example", False),  # IDEOGRAPHIC FULL STOP
        ("lena@b\u00fccher\uff0eexample", False),  # FULLWIDTH FULL STOP
        ("lena@b\u00fccher\uff61example", False),  # HALFWIDTH IDEOGRAPHIC FULL STOP
    ],
)
async def test_an_identity_vouched_for_in_another_form_of_the_domain_links_its_owner(
    native: Any, org: str, lena: User, vouched: str, links: bool
) -> None:
    result = await vouched_login(native, vouched, org)
    assert (result.value.id if result.is_ok else None) == (lena.id if links else None)
    assert await linked_identities(native, lena.id) == (1 if links else 0)
