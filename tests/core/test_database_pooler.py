"""The pooler in front of the native store's database, read from the environment: the variable
the command line reads too, by the name of the store's setting."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.database_pooler import POOLER_ENV, DatabasePooler, pooler_from_env
from kavex.core.exceptions import ConfigurationError


@pytest.mark.parametrize(
    ("environ", "setting"),
    [
        ({}, {}),
        ({POOLER_ENV: "  "}, {}),  # empty: the setting's default holds
        ({POOLER_ENV: "transaction"}, {"pooler": DatabasePooler.TRANSACTION}),
        ({POOLER_ENV: " Session "}, {"pooler": DatabasePooler.SESSION}),
        ({POOLER_ENV: "none"}, {"pooler": DatabasePooler.NONE}),
    ],
)
def test_the_pooler_the_environment_names(environ: dict[str, str], setting: dict) -> None:
    assert pooler_from_env(environ) == setting


@pytest.mark.parametrize("text", ["pgbouncer", "statement", "transactions", "1"])
def test_a_mode_there_is_not_is_refused_naming_the_variable_and_the_modes(text: str) -> None:
    with pytest.raises(ConfigurationError) as refused:
        pooler_from_env({POOLER_ENV: text})
    assert refused.value.message == (
        f"{POOLER_ENV} must be one of 'none', 'session', 'transaction', not {text!r}"
    )


def test_the_process_environment_is_read_by_default(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv(POOLER_ENV, "transaction")
    assert pooler_from_env() == {"pooler": DatabasePooler.TRANSACTION}


@given(st.text(max_size=40))
def test_any_text_is_a_mode_or_a_clear_refusal(text: str) -> None:
    try:
        setting = pooler_from_env({POOLER_ENV: text})
    except ConfigurationError as exc:
        assert exc.message.startswith(f"{POOLER_ENV} must be one of")
        return
    assert set(setting.values()) <= set(DatabasePooler)
