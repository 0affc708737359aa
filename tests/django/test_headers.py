"""Django and FastAPI read the same credentials from any ``Authorization`` value."""

from __future__ import annotations

from django.test import RequestFactory
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.django.headers import extract_dpop_credentials_from_request, extract_token_from_request
from kavex.fastapi.session_check import _extract_dpop_token_from_header, _is_dpop_scheme


@settings(
    max_examples=200,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(st.one_of(st.text(), st.text(alphabet=" \t\nBearDPoPbearer xyz")))
def test_both_frameworks_read_one_token_from_any_value(value: str) -> None:
    request = RequestFactory().get("/", HTTP_AUTHORIZATION=value, HTTP_DPOP="proof")
    bearer = extract_token_from_request(request)
    dpop = extract_dpop_credentials_from_request(request)
    assert (dpop is not None) is _is_dpop_scheme(value)
    assert (bearer or (dpop and dpop[0])) == _extract_dpop_token_from_header(value)
