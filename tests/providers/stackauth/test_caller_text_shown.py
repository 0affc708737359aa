"""A caller's text reaches no log line, no exception text and no error message raw or uncut,
with Stack Auth as the store (the stand-in on loopback, the agents in PostgreSQL): every public
coroutine of the gateway and every protocol method, each text parameter given a forged line
break, a U+2028, a terminal escape and thousands of characters
(``tests.support.caller_text_calls``; the ``world`` fixture is this folder's)."""

from __future__ import annotations

from tests.support.caller_text_calls import shown_text_tests

test_the_gateway_shows_a_callers_text, test_the_store_shows_a_callers_text = shown_text_tests()
