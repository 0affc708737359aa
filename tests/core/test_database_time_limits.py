"""The database time limits read from the environment: the variables the command line reads,
by the names of the native store's settings, each a number of seconds within bounds."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.database_time_limits import MAX_TIMEOUT_SECONDS, time_limits_from_env
from kavex.core.exceptions import ConfigurationError

CONNECT = "KAVEX_DATABASE_CONNECT_TIMEOUT"
POOL = "KAVEX_DATABASE_POOL_TIMEOUT"
STATEMENT = "KAVEX_DATABASE_STATEMENT_TIMEOUT"


@pytest.mark.parametrize(
    ("environ", "limits"),
    [
        ({}, {}),
        ({CONNECT: "", POOL: "  "}, {}),  # empty: the settings' defaults hold
        ({CONNECT: "2.5"}, {"connect_timeout": 2.5}),
        (
            {CONNECT: "1", POOL: "0.25", STATEMENT: " 30 "},
            {"connect_timeout": 1.0, "pool_timeout": 0.25, "statement_timeout": 30.0},
        ),
        ({STATEMENT: "3600"}, {"statement_timeout": 3600.0}),
        ({"KAVEX_DATABASE_URL": "postgresql://x"}, {}),
    ],
)
def test_the_limits_the_environment_sets(environ: dict[str, str], limits: dict) -> None:
    assert time_limits_from_env(environ) == limits


@pytest.mark.parametrize("text", ["0", "-1", "3600.5", "ten", "nan", "inf", "1e400", "1_0x"])
@pytest.mark.parametrize("name", [CONNECT, POOL, STATEMENT])
def test_an_unusable_value_is_refused_naming_its_variable(name: str, text: str) -> None:
    with pytest.raises(ConfigurationError, match=name) as refused:
        time_limits_from_env({name: text})
    assert "above 0 and at most 3600" in refused.value.message


def test_the_process_environment_is_read_by_default(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv(POOL, "4")
    assert time_limits_from_env()["pool_timeout"] == 4.0


@given(st.text(max_size=40))
def test_any_text_is_a_bounded_number_or_a_clear_refusal(text: str) -> None:
    try:
        limits = time_limits_from_env({STATEMENT: text})
    except ConfigurationError as exc:
        assert STATEMENT in exc.message
        return
    assert all(0 < seconds <= MAX_TIMEOUT_SECONDS for seconds in limits.values())
