"""One table of credential header cases, sent as raw header lines to every web integration.

A case turns a header name and a good value for it (``Bearer <token>``, a key, a delegation
token) into the header lines of a request, and says what every integration answers: the
credential admitted, the request refused as carrying more than one value, or the value not
read as a credential at all.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from enum import Enum

import httpx

Lines = list[tuple[bytes, bytes]]


class Answer(Enum):
    ADMITTED = "admitted"
    REPEATED = "repeated"  # 401, saying the header carries more than one value
    UNREAD = "unread"  # 401, as for a request without the credential


REPEATED_TEXT = "header carries more than one value"


@dataclass(frozen=True)
class Case:
    name: str
    lines: Callable[[bytes, bytes], Lines]
    answer: Answer

    def __str__(self) -> str:
        return self.name


def _scheme_then(separator: bytes) -> Callable[[bytes, bytes], Lines]:
    """The value's scheme word and token with ``separator`` between them."""

    def lines(header: bytes, value: bytes) -> Lines:
        scheme, token = value.split(b" ")
        return [(header, scheme + separator + token)]

    return lines


# Every credential header: one value, or two however they arrive.
REPEATED_CASES = [
    Case("once", lambda header, value: [(header, value)], Answer.ADMITTED),
    Case("twice", lambda header, value: [(header, value), (header, value)], Answer.REPEATED),
    Case(
        "then-another",
        lambda header, value: [(header, value), (header, b"other")],
        Answer.REPEATED,
    ),
    Case(  # as a proxy or server joins two lines
        "joined-by-a-comma",
        lambda header, value: [(header, value + b", " + value)],
        Answer.REPEATED,
    ),
]

# The ``Authorization`` header: what separates the scheme from the token.
SEPARATOR_CASES = [
    Case("spaces-and-tabs", _scheme_then(b" \t  "), Answer.ADMITTED),
    Case("no-break-space", _scheme_then(b"\xa0"), Answer.UNREAD),
    Case("next-line", _scheme_then(b"\x85"), Answer.UNREAD),
]


def send(
    client: httpx.Client, path: str, lines: Lines, *extra: tuple[bytes, bytes]
) -> httpx.Response:
    """GET ``path`` with exactly these header lines (and ``extra`` ones), in this order."""
    return client.get(path, headers=[*lines, *extra])


def assert_answer(response: httpx.Response, case: Case, refusal: int = 401) -> None:
    """``response`` is what every integration answers to ``case``; a refusal has the status
    ``refusal``."""
    label = f"{case.name}: {response.request.url.path}: {response.status_code} {response.text}"
    if case.answer is Answer.ADMITTED:
        assert response.status_code == 200, label
        return
    assert response.status_code == refusal, label
    assert (REPEATED_TEXT in response.text) is (case.answer is Answer.REPEATED), label
