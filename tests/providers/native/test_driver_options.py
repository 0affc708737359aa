"""Options of a database URL's query that the store's driver cannot take are refused when the
store is made, each named with what to set instead; those it takes reach it."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.exceptions import ConfigurationError
from kavex.providers.native import NativeConfig, NativeProvider
from kavex.providers.native.driver_options import refuse_untakeable_options
from tests.support.untakeable_options import UNTAKEABLE


@pytest.mark.parametrize(("query", "named", "instead"), UNTAKEABLE)
async def test_an_option_the_driver_cannot_take_is_refused_when_the_store_is_made(
    native_config: Callable[..., NativeConfig], query: str, named: str, instead: str
) -> None:
    url = f"{native_config().database_url}?{query}"
    with pytest.raises(ConfigurationError) as refused:
        store = NativeProvider(native_config(database_url=url))
        try:
            await store.initialize()
        finally:
            await store.close()
    assert refused.value.message.startswith(f"The database URL's query option {named!r}")
    assert instead in refused.value.message
    assert "Qs7" not in refused.value.message


@pytest.mark.parametrize(("query", "named", "instead"), UNTAKEABLE)
async def test_an_option_the_driver_cannot_take_does_not_verify(
    native_config: Callable[..., NativeConfig], query: str, named: str, instead: str
) -> None:
    """``kavex verify``'s checks, with and without a connection, refuse it as the store does,
    where the settings verified and the connection's check quoted the driver's own error."""
    config = native_config(database_url=f"{native_config().database_url}?{query}")
    for report in (config.verify(), await config.verify_connection()):
        said = [issue.message for issue in report.errors]
        refusal = f"The database URL's query option {named!r}"
        assert any(refusal in text and instead in text for text in said), said
        assert not any("Qs7" in text for text in said), said


async def test_hosts_without_their_ports_are_refused_when_the_store_is_made(
    native_config: Callable[..., NativeConfig],
) -> None:
    url = f"{native_config().database_url}?host=Qs7-a&host=Qs7-b"
    with pytest.raises(ConfigurationError, match="give each host its port") as refused:
        NativeProvider(native_config(database_url=url))
    assert "Qs7" not in refused.value.message


async def test_the_options_the_driver_takes_reach_it(
    native_config: Callable[..., NativeConfig],
) -> None:
    query = "ssl=disable&target_session_attrs=read-write&prepared_statement_cache_size=10"
    store = NativeProvider(native_config(database_url=f"{native_config().database_url}?{query}"))
    try:
        await store.initialize()
        assert await store.health_check()
    finally:
        await store.close()


_TEXT = st.text(max_size=30)


@given(st.dictionaries(_TEXT, st.one_of(_TEXT, st.tuples(_TEXT, _TEXT)), max_size=4))
def test_any_query_is_taken_or_refused_without_its_values(query: dict[str, Any]) -> None:
    marked = {
        name: f"VALUE-{value}" if isinstance(value, str) else value for name, value in query.items()
    }
    try:
        refuse_untakeable_options(marked)
    except ConfigurationError as exc:
        assert "VALUE-" not in exc.message
