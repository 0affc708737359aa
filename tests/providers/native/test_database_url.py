"""Database URL forms and their display without the password."""

from __future__ import annotations

import re
from urllib.parse import quote, unquote

import pytest
from click.testing import CliRunner
from hypothesis import example, given, settings
from hypothesis import strategies as st
from sqlalchemy.engine import make_url

from kavex.cli.main import cli
from kavex.core.exceptions import ConfigurationError
from kavex.core.verification import VerificationResult
from kavex.providers.native import NativeProvider
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.database_url import engine_url, redact_database_url
from kavex.providers.native.driver_options import store_url

# A minute or more: handed out among the first modules of a distributed run.
pytestmark = pytest.mark.long
NOT_SHOWN = redact_database_url("")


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
        # A URL the store refuses is shown as its scheme alone: an unescaped "@" (the toolkit
        # would show the password's rest as the host), a "?" before the "@" (a query that
        # holds the rest), no scheme the store takes, none at all.
        ("postgres://postgres:postgres@db:5432/app", f"postgres://{NOT_SHOWN}"),
        ("postgresql://u:p@ss@h/db", f"postgresql://{NOT_SHOWN}"),
        ("postgresql+asyncpg://u:Pw9?password=Qx7K@h/app", f"postgresql+asyncpg://{NOT_SHOWN}"),
        ("u:s3cret@h", NOT_SHOWN),
        ("postgresql://u@h/db", "postgresql://u@h/db"),
        ("postgresql://h/db", "postgresql://h/db"),
        # Every query value that may carry a secret, as the password is.
        (
            "postgresql://u:pw@h/db?sslpassword=Ssl-s3cret&sslmode=require&api_token=t0ken",
            "postgresql://u:***@h/db?api_token=***&sslmode=require&sslpassword=***",
        ),
        ("postgresql://u@h/db?PassWord=a%40b", "postgresql://u@h/db?PassWord=***"),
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
    assert "***" in shown(password) or shown(password).endswith(NOT_SHOWN)


# URLs whose authority the toolkit reads otherwise than RFC 3986 does: each would reach a host,
# a port or a database named by a piece of its password.
AMBIGUOUS = [
    ("postgresql+asyncpg://app:p@ss/w0rd@db/app", "p@ss/w0rd"),
    ("postgresql+asyncpg://127.0.0.1/ro:s3cretPW@x/app", "s3cretPW"),
    ("postgresql+asyncpg://us@er:s3cretPW@db/app", "s3cretPW"),
    ("postgresql://app:pa/ssWord@db/app", "pa/ssWord"),
    ("postgresql://app:pa?ssWord@db/app", "pa?ssWord"),
    ("postgresql://app:pa#ssWord@db/app", "pa#ssWord"),
    # A port the toolkit reads as another number, or none (and then no database either).
    ("postgresql+asyncpg://app:s3cretPW@[::1]x/app", "s3cretPW"),
    ("postgresql+asyncpg://app:s3cretPW@db:5432_1/app", "s3cretPW"),
    ("postgresql+asyncpg://app:s3cretPW@db:+5432/app", "s3cretPW"),
    ("postgresql+asyncpg://app:s3cretPW@db:\u0665\u0664\u0663\u0662/app", "s3cretPW"),
]


def verified(url: str) -> VerificationResult:
    """The format checks of a store configured with ``url`` and nothing that needs a key."""
    return _config(url).verify()


def runs_of(secret: str, length: int = 4) -> set[str]:
    return {secret[start : start + length] for start in range(len(secret) - length + 1)}


def shows_of(secret: str, text: str) -> set[str]:
    """The runs of four or more characters of ``secret`` that ``text`` shows."""
    return {run for run in runs_of(secret) if run in text}


@pytest.mark.parametrize(("url", "password"), AMBIGUOUS)
def test_a_url_read_two_ways_is_refused_before_any_connection(url: str, password: str) -> None:
    with pytest.raises(ConfigurationError) as refused:
        engine_url(url)
    assert len(str(refused.value).splitlines()) == 1
    report = verified(url)
    said = [str(refused.value), redact_database_url(url), *map(str, report.errors)]
    assert not report.is_valid
    assert not set().union(*(shows_of(password, text) for text in said)), said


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
    # No chained error either, whose text (the toolkit's) would quote the whole URL.
    assert refused.value.__cause__ is None and refused.value.__context__ is None


@settings(max_examples=200)
@given(st.text(max_size=30))
def test_engine_url_answers_any_text_with_a_url_or_a_configuration_error(tail: str) -> None:
    for prefix in ("postgresql://", "postgresql+asyncpg://"):
        try:
            assert engine_url(prefix + tail).startswith("postgresql+asyncpg://")
        except ConfigurationError:
            pass


# A password of any characters a URL may hold, special ones unescaped; the other parts drawn
# from letters a password never holds, and the fixed texts from neither, so that a run of
# four of the password's characters in a message is a piece of the password.
_PASSWORD = st.text(alphabet="ABCDEFGHJKMNPQRSTUVWXYZ0123456789@:/?#%&=+!$~", min_size=4)
_NAME = st.text(alphabet="abcdefghijklmnopqrstuvwxyz-.", min_size=1, max_size=10)
_SECRET_KEYS = st.sampled_from(["password", "sslpassword", "passfile", "client_secret"])


@settings(max_examples=300, derandomize=True, deadline=None)
@given(
    user=_NAME,
    password=_PASSWORD,
    host=_NAME,
    database=_NAME,
    scheme=st.sampled_from(["postgresql", "postgresql+asyncpg"]),
    where=st.sampled_from(["user information", "query", "both"]),
    key=_SECRET_KEYS,
)
def test_no_message_shows_a_piece_of_the_password(
    user: str, password: str, host: str, database: str, scheme: str, where: str, key: str
) -> None:
    userinfo = f"{user}:{password}@" if where != "query" else f"{user}@"
    # A query value is written escaped: unescaped, its "&" would start another parameter.
    query = (
        f"?sslmode=disable&{key}={quote(password, safe='')}" if where != "user information" else ""
    )
    url = f"{scheme}://{userinfo}{host}/{database}{query}"
    said = [redact_database_url(url)]
    try:
        engine_url(url)
    except ConfigurationError as refused:
        said.append(str(refused))
    report = verified(url)
    said.extend(str(issue) for issue in report.errors + report.warnings)
    assert not set().union(*(shows_of(password, text) for text in said)), said


@settings(max_examples=300, derandomize=True, deadline=None)
@given(after=st.text(alphabet="0123456789+-_ x\u0665]:", max_size=6), bracketed=st.booleans())
def test_a_url_is_accepted_only_with_the_port_a_plain_reading_gives(
    after: str, bracketed: bool
) -> None:
    # What follows the host: after a bracketed address anything; after a name, a ":" first.
    port = after if bracketed else f":{after}"
    url = f"postgresql+asyncpg://app:pw@{'[::1]' if bracketed else 'db'}{port}/app"
    try:
        engine_url(url)
    except ConfigurationError:
        return
    assert port == "" or re.fullmatch(r":[0-9]+", port), url


# The generated URLs: every part drawn from pieces that hold the characters that end or split a
# URL's parts, unescaped, and words a secret's name is made of. A password's own letters
# (``_MARK``) stand in no other part nor in any message, so that a run of four of its
# characters holding one of them, found in a message, is a piece of the password.
_MARK = "QXZJWV"
_SPECIALS = st.sampled_from([*"@/?#&%:=", "%40", "%2F", "%zz"])
_WORDS = st.sampled_from(["password=", "key=", "token=", "secret", "sslpassword="])
_LOWER = st.text(alphabet="abcdefghijklmnopqrstuvwxyz.-", min_size=1, max_size=6)


def _made_of(*pieces: st.SearchStrategy[str]) -> st.SearchStrategy[str]:
    return st.lists(st.one_of(*pieces), min_size=1, max_size=5).map("".join)


# Each part's strategy is made once: made within each draw, every example paid for checking it
# anew, most of the test's time.
_MARKED = st.text(alphabet=_MARK, min_size=4, max_size=6)
_AROUND = st.lists(st.one_of(_SPECIALS, _WORDS, st.text(_MARK, min_size=1)), max_size=4)
_AT = [st.integers(0, count) for count in range(5)]
_USER = _made_of(_LOWER, _SPECIALS, _WORDS)
_HOST = st.one_of(_LOWER, st.just("127.0.0.1"), st.just("[::1]"))
_PORT = st.sampled_from(["", ":5432", ":54x2"])
_DATABASE = _made_of(_LOWER, _SPECIALS)
_QUERY = st.lists(st.tuples(_made_of(_LOWER, _WORDS), _made_of(_LOWER, _SPECIALS)))
_IN_QUERY = st.sampled_from(["no", "escaped", "plain"])
_SCHEME = st.sampled_from(["postgresql", "postgresql+asyncpg"])


@st.composite
def _urls(draw: st.DrawFn) -> tuple[str, str]:
    """A URL and the password it was written with."""
    marked = draw(_MARKED)
    around = draw(_AROUND)
    at = draw(_AT[len(around)])
    password = "".join([*around[:at], marked, *around[at:]])
    user = draw(_USER)
    host = draw(_HOST)
    port = draw(_PORT)
    database = draw(_DATABASE)
    query = draw(_QUERY)
    in_query = draw(_IN_QUERY)
    pairs = [f"{name}={value}" for name, value in query]
    if in_query != "no":
        pairs.append(f"password={quote(password, safe='') if in_query == 'escaped' else password}")
    scheme = draw(_SCHEME)
    userinfo = draw(st.sampled_from([f"{user}:{password}@", f"{user}@", ""]))
    if in_query == "no" and not userinfo.count(":"):
        userinfo = f"{user}:{password}@"
    tail = f"?{'&'.join(pairs)}" if pairs else ""
    return f"{scheme}://{userinfo}{host}{port}/{database}{tail}", password


def _plain_user_and_password(url: str) -> tuple[str | None, str | None]:
    """User and password as RFC 3986 reads them: the authority ends at the first "/", "?" or
    "#" after the scheme, its user information at its last "@"; percent-escapes decoded."""
    authority = re.split(r"[/?#]", url.partition("://")[2], maxsplit=1)[0]
    userinfo, at, _ = authority.rpartition("@")
    if not at:
        return None, None
    user, colon, password = userinfo.partition(":")
    return unquote(user), unquote(password) if colon else None


def _said_by_the_library(url: str) -> list[str]:
    said = [redact_database_url(url), repr(_config(url))]
    for make in (engine_url, _store):
        try:
            make(url)
        except (ConfigurationError, ValueError) as refused:
            said.append(str(refused))
    report = verified(url)
    said.extend(str(issue) for issue in report.errors + report.warnings)
    return said


def _config(url: str) -> NativeConfig:
    return NativeConfig(
        database_url=url,
        enable_auth_hosting=False,
        enable_third_party_provider=False,
        use_null_pool=True,
    )


def _store(url: str) -> None:
    NativeProvider(_config(url))


def _marked_runs(password: str) -> set[str]:
    return {run for run in runs_of(password) if set(run) & set(_MARK)}


# The shapes a reading of its own took apart: a "?" in the password followed by a secret's
# name, and a "/" in the user name that made the toolkit's host the text before it.
_TAKEN_APART = [
    ("postgresql+asyncpg://postgres:QXZJ?password=WVQX@127.0.0.1/app", "QXZJ?password=WVQX"),
    ("postgresql://app:JXQZ?key=WQ@db/app", "JXQZ?key=WQ"),
    ("postgresql://app/:JZ3ZQk?Z#QZW2@db.internal:5432/a/b", "JZ3ZQk?Z#QZW2"),
]


@example(_TAKEN_APART[0])
@example(_TAKEN_APART[1])
@example(_TAKEN_APART[2])
@settings(max_examples=2500, derandomize=True, deadline=None, database=None)
@given(_urls())
def test_no_entry_point_shows_a_piece_of_the_password_and_the_store_reads_it_plainly(
    written: tuple[str, str],
) -> None:
    url, password = written
    said = _said_by_the_library(url)
    leaks = {run for run in _marked_runs(password) for text in said if run in text}
    assert not leaks, (url, said)
    try:
        accepted = make_url(engine_url(url))
    except ConfigurationError:
        return
    assert (accepted.username, accepted.password) == _plain_user_and_password(url), url


_BOOTSTRAP = ["-v", "bootstrap", "--dry-run"]


@example(_TAKEN_APART[0])
@example(_TAKEN_APART[1])
@settings(max_examples=150, derandomize=True, deadline=None, database=None)
@given(_urls())
def test_no_command_shows_a_piece_of_the_password(written: tuple[str, str]) -> None:
    """``kavex -v verify``, and ``kavex -v bootstrap --dry-run`` and ``kavex -v db upgrade``
    for a URL the store refuses (which connects nowhere), both streams."""
    url, password = written
    env = {"KAVEX_DATABASE_URL": url, "ENV": "development", "KAVEX_SECRET_KEY": "k" * 40}
    runs = [["-v", "verify", "--no-test-connection"]]
    try:
        engine_url(url)
    except ConfigurationError:
        # A dry run writes no secret: the file is never made.
        runs.append([*_BOOTSTRAP, "--output-secret", "file:///nonexistent/kavex-key"])
    try:
        store_url(url)
    except ConfigurationError:
        runs.append(["-v", "db", "upgrade"])
    for args in runs:
        done = CliRunner().invoke(cli, args, env=env)
        said = done.stdout + done.stderr
        leaks = {run for run in _marked_runs(password) if run in said}
        assert not leaks, (args, url, said)
