"""A caller's text reaches no log line, no exception text and no error message raw or uncut,
with the run's real Keycloak server as the store: every public coroutine of the gateway and
every protocol method, each text parameter given a forged log line (``tests.support.caller_text_calls``;
the ``world`` fixture is this folder's).

Every Keycloak module runs on the one worker that holds the run's server, so this table takes
one of the two hostile texts: the forged line, short enough to be kept and then logged. The
other (a U+2028, a terminal escape and thousands of characters) meets the same rule, which the
native and Stack Auth tables run with both."""

from __future__ import annotations

from tests.support.caller_text_calls import shown_text_tests

test_the_gateway_shows_a_callers_text, test_the_store_shows_a_callers_text = shown_text_tests(
    ("line break",)
)
