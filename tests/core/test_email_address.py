"""One e-mail equality, ASCII letters folded and nothing else, and the addresses the input
records keep: an address validation would rewrite into another is refused."""

from __future__ import annotations

import re
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st
from pydantic import BaseModel
from pydantic import ValidationError as PydanticValidationError

from kavex.core.email_address import email_key
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput

KELVIN = "\u212aate@example.com"  # KELVIN SIGN, which Unicode lower-cases to "k"


@pytest.mark.parametrize(
    ("first", "second", "one"),
    [
        ("Kate@Example.COM", "kate@example.com", True),
        ("kate@example.com", "kate@example.com", True),
        (KELVIN, "kate@example.com", False),
        ("\uff2bate@example.com", "kate@example.com", False),  # FULLWIDTH LATIN CAPITAL K
        ("\u00c9mile@example.com", "\u00e9mile@example.com", False),
        ("stra\u00dfe@example.com", "STRASSE@example.com", False),
        ("\u0130nes@example.com", "ines@example.com", False),  # I WITH DOT ABOVE
        (" kate@example.com", "kate@example.com", False),
        # A domain is one name in its Unicode and ASCII forms and in any letter case.
        ("kate@b\u00fccher.de", "KATE@XN--BCHER-KVA.de", True),
        ("kate@B\u00dcCHER.de", "kate@xn--bcher-kva.de", True),
        ("kate@b\u00fccher.\u212ae", "kate@b\u00fccher.ke", False),  # KELVIN SIGN
        ("kate@\u2126.de", "kate@\u03c9.de", False),  # OHM SIGN, lower-cased to omega
        ("kate@\uff22\u00fccher.de", "kate@b\u00fccher.de", False),  # FULLWIDTH CAPITAL B
        ("kate@xn--zz.de", "kate@XN--ZZ.de", True),  # no valid name: ASCII case only
        # Only the full stop separates labels; a dot that merely looks like one does not.
        ("kim@example\u3002com", "kim@example.com", False),  # IDEOGRAPHIC FULL STOP
        ("kim@example\uff0ecom", "kim@example.com", False),  # FULLWIDTH FULL STOP
        ("kim@example\uff61com", "kim@example.com", False),  # HALFWIDTH IDEOGRAPHIC FULL STOP
        ("kim@B\u00dcCHER\u3002example", "kim@b\u00fccher.example", False),
        ("kim@EXAMPLE\u3002com", "kim@example\u3002com", True),
    ],
)
def test_addresses_are_one_when_they_differ_in_ascii_letter_case_only(
    first: str, second: str, one: bool
) -> None:
    assert (email_key(first) == email_key(second)) is one


def records(address: str) -> list[BaseModel]:
    """Every input record with an e-mail field, given ``address``."""
    return [
        UserCreateInput(email=address),
        UserUpdateInput(email=address),
        PasswordCredentials(email=address, password="secret-password"),
    ]


@pytest.mark.parametrize(
    ("written", "kept"),
    [
        ("Kate@EXAMPLE.com", "Kate@example.com"),
        (" kate@example.com\t", "kate@example.com"),
        ("\u00c9mile@example.com", "\u00c9mile@example.com"),
        ("kate@b\u00fccher.de", "kate@b\u00fccher.de"),
        ("kate@xn--bcher-kva.DE", "kate@b\u00fccher.de"),  # the same name in its ASCII form
        ("kate@B\u00dcCHER.de", "kate@b\u00fccher.de"),  # a domain name carries no case
    ],
)
def test_an_address_is_kept_in_the_normal_form_of_what_was_written(written: str, kept: str) -> None:
    assert [record.email for record in records(written)] == [kept] * 3  # type: ignore[attr-defined]


@pytest.mark.parametrize(
    ("written", "would_be"),
    [
        (KELVIN, "Kate@example.com"),
        ("kate@\u212a.example", "kate@k.example"),
        ("kate@\uff25XAMPLE.com", "kate@example.com"),  # FULLWIDTH LATIN CAPITAL E
        ("e\u0301mile@example.com", "\u00e9mile@example.com"),  # the accent as its own mark
        ("Kate <kate@example.com>", "kate@example.com"),
        ("kim@example\u3002com", "kim@example.com"),
        ("kim@example\uff0ecom", "kim@example.com"),
        ("kim@example\uff61com", "kim@example.com"),
    ],
)
def test_an_address_validation_would_rewrite_into_another_is_refused(
    written: str, would_be: str
) -> None:
    for build in (
        lambda: UserCreateInput(email=written),
        lambda: UserUpdateInput(email=written),
        lambda: PasswordCredentials(email=written, password="secret-password"),
    ):
        with pytest.raises(PydanticValidationError) as refused:
            build()
        assert re.search(
            f"it would be kept as {re.escape(would_be)}, another address", str(refused.value)
        )
        assert "secret-password" not in str(refused.value)


addresses = st.one_of(
    st.text(max_size=30),
    st.builds(
        lambda local, domain: f"{local}@{domain}",
        st.text(alphabet="kKaA\u212a\uff2b\u00e9\u00c9e\u0301 <>", min_size=1, max_size=8),
        st.sampled_from(
            [
                "example.com",
                "EXAMPLE.com",
                "\u212a.example",
                "xn--bcher-kva.de",
                "b\u00fccher.de",
                "B\u00dcCHER.de",
                "\u2126.de",
                "example\u3002com",
                "b\u00fccher\uff0ede",
            ]
        ),
    ),
)


@given(written=addresses)
def test_a_kept_address_is_one_with_the_written_one_or_refused(written: Any) -> None:
    try:
        kept = UserCreateInput(email=written).email
    except PydanticValidationError:
        return
    assert kept is not None
    assert email_key(kept) == email_key(written.strip())
    assert UserCreateInput(email=kept).email == kept
