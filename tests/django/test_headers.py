"""The Django guards and FastAPI read the same credentials from any ``Authorization`` value."""

from __future__ import annotations

from collections.abc import Callable

from django.test import RequestFactory
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.core.authorization_header import AUTHORIZATION_HEADER
from kavex.core.exceptions import AuthenticationError
from kavex.django.headers import read_dpop_credentials, read_token
from kavex.fastapi.session_check import (
    _extract_dpop_token_from_header,
    _is_dpop_scheme,
    credential_header,
)

REFUSED = "refused"


def answer(read: Callable[[], object]) -> object:
    try:
        return read()
    except AuthenticationError:
        return REFUSED


@settings(
    max_examples=200,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(st.one_of(st.text(), st.text(alphabet=" \t\n,\u00a0\u0085BearDPoPbearer xyz")))
def test_both_frameworks_read_one_token_from_any_value(value: str) -> None:
    request = RequestFactory().get("/", HTTP_AUTHORIZATION=value, HTTP_DPOP="proof")
    bearer = answer(lambda: read_token(request))
    dpop: object = answer(lambda: read_dpop_credentials(request))
    fastapi = answer(lambda: credential_header(None, AUTHORIZATION_HEADER, value))
    if fastapi == REFUSED:
        assert bearer == dpop == REFUSED
        return
    assert isinstance(dpop, tuple | None)
    assert (dpop is not None) is _is_dpop_scheme(value)
    assert (bearer or (dpop and dpop[0])) == _extract_dpop_token_from_header(value)
