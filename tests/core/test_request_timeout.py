"""The time-out of the clients of outside services: a whole number of seconds above 0, refused
at construction otherwise, with a message that says what to set."""

from __future__ import annotations

from typing import Any

import pydantic
import pytest

from kavex.providers.keycloak import KeycloakConfig
from kavex.providers.stackauth import StackAuthConfig

CONFIGS: dict[str, Any] = {
    "keycloak": lambda timeout: KeycloakConfig(client_id="c", timeout=timeout),
    "stackauth": lambda timeout: StackAuthConfig(
        project_id="p1", publishable_client_key="pck", timeout=timeout
    ),
}


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize(
    "timeout", [0, -1, -30, "0", float("nan"), float("inf"), float("-inf"), 2.5, "soon", None]
)
def test_a_time_out_that_is_no_positive_whole_number_of_seconds_is_refused(
    config: str, timeout: Any
) -> None:
    with pytest.raises(pydantic.ValidationError) as caught:
        CONFIGS[config](timeout)
    [error] = caught.value.errors()
    assert error["loc"] == ("timeout",)
    assert "timeout must be a whole number of seconds above 0, such as 30" in error["msg"]


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize(("timeout", "seconds"), [(1, 1), (30, 30), ("45", 45), (2.0, 2)])
def test_a_positive_whole_number_of_seconds_is_taken(
    config: str, timeout: Any, seconds: int
) -> None:
    assert CONFIGS[config](timeout).timeout == seconds
