"""Database URL forms and their display without the password."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.database_url import engine_url, redact_database_url, redact_password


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
        ("postgresql://u:s3cret@h:5432/db", "postgresql://u:[REDACTED]@h:5432/db"),
        ("postgresql://u:p@ss@h/db", "postgresql://u:[REDACTED]@h/db"),
        ("u:s3cret@h", "u:[REDACTED]@h"),
        ("postgresql://u@h/db", "postgresql://u@h/db"),
        ("postgresql://h/db", "postgresql://h/db"),
    ],
)
def test_the_password_is_redacted(url: str, shown: str) -> None:
    assert redact_database_url(url) == shown


# Characters of the mask itself are left out, so that finding the password means it leaked.
_PART = st.text(
    alphabet=st.characters(blacklist_characters="@:/[]REDACT", blacklist_categories=["Cs"]),
    min_size=1,
    max_size=12,
)


@settings(max_examples=80, derandomize=True, deadline=None)
@given(user=_PART, password=_PART, host=_PART, scheme=st.sampled_from(["postgresql", "mysql", ""]))
def test_no_password_survives_redaction(user: str, password: str, host: str, scheme: str) -> None:
    prefix = f"{scheme}://" if scheme else ""
    url = f"{prefix}{user}:{password}@{host}/db"
    assert redact_database_url(url) == f"{prefix}{user}:[REDACTED]@{host}/db"
    error = f"could not connect to {url} as {user} with {password}"
    assert password not in redact_password(error, url)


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
