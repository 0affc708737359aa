"""Database URL forms and their display without the password."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.database_url import engine_url, redact_database_url


@pytest.mark.parametrize(
    ("url", "engine"),
    [
        ("postgresql://u:p@h/db", "postgresql+asyncpg://u:p@h/db"),
        ("postgresql+asyncpg://u:p@h/db", "postgresql+asyncpg://u:p@h/db"),
    ],
)
def test_accepted_forms(url: str, engine: str) -> None:
    assert engine_url(url) == engine


@pytest.mark.parametrize(
    "url", ["postgres://u:p@h/db", "postgresql+psycopg2://u@h/db", "mysql://h/db", ""]
)
def test_other_forms_are_refused_with_the_expected_form(url: str) -> None:
    with pytest.raises(ConfigurationError, match="must start with 'postgresql://'"):
        engine_url(url)


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        ("postgresql://u:s3cret@h:5432/db", "postgresql://u:***@h:5432/db"),
        ("postgres://postgres:postgres@db:5432/app", "postgres://postgres:***@db:5432/app"),
        # An unescaped "@": the toolkit would show the password's rest as the host.
        ("postgresql://u:p@ss@h/db", "postgresql://u:***@h/db"),
        ("u:s3cret@h", "u:***@h"),
        ("postgresql://u@h/db", "postgresql://u@h/db"),
        ("postgresql://h/db", "postgresql://h/db"),
    ],
)
def test_the_password_is_redacted(url: str, shown: str) -> None:
    assert redact_database_url(url) == shown


# Characters of the mask itself are left out, so that finding the password means it leaked.
_PART = st.text(
    alphabet=st.characters(blacklist_characters="@:/*", blacklist_categories=["Cs"]),
    min_size=1,
    max_size=12,
)


@settings(max_examples=80, derandomize=True, deadline=None)
@given(user=_PART, password=_PART, host=_PART, scheme=st.sampled_from(["postgresql", "mysql", ""]))
def test_the_shown_url_says_nothing_of_the_password(
    user: str, password: str, host: str, scheme: str
) -> None:
    prefix = f"{scheme}://" if scheme else ""

    def shown(secret: str) -> str:
        return redact_database_url(f"{prefix}{user}:{secret}@{host}/db")

    assert shown(password) == shown("another-password")
    assert "***" in shown(password)


@pytest.mark.parametrize(
    ("url", "secret"),
    [
        # An unescaped "@" in the password: the parser would quote the rest as the port.
        ("postgresql://kavex:p@ss:w0rd@db.internal/app", "w0rd"),
        ("postgresql+asyncpg://kavex:s3@cr:et-pw@host:5432/app", "et-pw"),
        ("postgresql://kavex:pw@host:port-pw/app", "port-pw"),
        ("postgresql://kavex:sec\udc80ret@host/app", "sec"),
    ],
)
def test_an_unreadable_url_is_refused_without_quoting_it(url: str, secret: str) -> None:
    with pytest.raises(ConfigurationError) as refused:
        engine_url(url)
    assert secret not in str(refused.value)
    assert refused.value.__cause__ is None and refused.value.__suppress_context__


@settings(max_examples=200)
@given(st.text(max_size=30))
def test_engine_url_answers_any_text_with_a_url_or_a_configuration_error(tail: str) -> None:
    for prefix in ("postgresql://", "postgresql+asyncpg://"):
        try:
            assert engine_url(prefix + tail).startswith("postgresql+asyncpg://")
        except ConfigurationError:
            pass
