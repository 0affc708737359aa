"""What a log line shows of an outside service's HTTP error answer.

An error body may echo what was sent (a faulty service, a proxy's error page), so every secret
the request carried is replaced by "[REDACTED]" in each spelling an echo may give it (as sent,
or with JSON, percent or HTML escapes in either case of their digits, in any mix); the body
is read in any charset it names without failing; and the text is escaped, so that it cannot
start a line of its own, and cut short. The providers' clients call ``answer_text``; which level
the line is logged at stays theirs. Needs httpx, as the clients that call it do.
"""

from __future__ import annotations

import base64
import bisect
import contextlib
import html
import json
import re
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, TypeVar
from urllib.parse import parse_qsl, quote, quote_plus

from kavex.core.client_text import storable_text
from kavex.core.secret_names import names_a_secret

if TYPE_CHECKING:
    import httpx

__all__ = ["BODY_SHOWN", "REDACTED", "answer_text", "body_text"]

REDACTED = "[REDACTED]"
BODY_SHOWN = 200
"""How much of an error answer's text a log line shows."""

_Text = TypeVar("_Text", str, bytes)
_JSON = "application/json"
_FORM = "application/x-www-form-urlencoded"
# Escapes an echo may write characters in, in either case of their digits, each kind's run
# taken as one (a surrogate pair is two of JSON's): JSON's (\u00e9 or \u00E9, \" \n), percent-
# escaped UTF-8 bytes (%C3%A9, %c3%a9), HTML character references (&#xE9; &#233; &eacute;).
_ESCAPE = re.compile(
    # The look-ahead lets the engine skip at once what no escape starts with.
    r"(?=[\\%&])"
    r'(?:\\(?:u[0-9A-Fa-f]{4}|["\\/bfnrt]))+'
    r"|(?:%[0-9A-Fa-f]{2})+"
    r"|(?:&(?:#[Xx]0*[0-9A-Fa-f]{1,6}|#0*[0-9]{1,7}|[A-Za-z][A-Za-z0-9]{1,31});)+"
)


def answer_text(
    response: httpx.Response, summary: str | None = None, limit: int = BODY_SHOWN
) -> str:
    """What a log line shows of the error answer ``response``: ``summary`` (what the caller
    read of it, an OAuth error say) where given, else its body; with each secret the request
    carried replaced, escaped and cut short. Nothing is cut before the secrets are out, or a
    cut one would show its start."""
    secrets = _secrets_of(response.request)
    shown = summary
    if shown is None:
        # The request went as UTF-8: an echo of it under another charset's label would show
        # its secrets in that charset's spelling of those bytes, so they go first as bytes.
        body = response.content
        spans = (_places(body, secret.encode("utf-8", "surrogatepass")) for secret in secrets)
        body = _covered(body, [span for each in spans for span in each], REDACTED.encode())
        shown = body_text(body, response.charset_encoding)
    return storable_text(_redacted(shown, secrets), limit)


def body_text(body: bytes, charset: str | None) -> str:
    """``body`` as text in the ``charset`` it names, else as UTF-8. Not ``response.text``: a
    charset Python knows that is no text encoding (``rot13``, ``base64``) fails there with the
    codec's own exception, and an answer read to be logged or looked at must not fail the call."""
    with contextlib.suppress(LookupError, UnicodeError):
        return body.decode(charset or "utf-8", "replace")
    return body.decode("utf-8", "replace")


def _secrets_of(request: httpx.Request) -> set[str]:
    """The secrets ``request`` carried, in each spelling an echo may give them: the
    credentials of its Authorization header, the values of its other headers whose names say
    secret (an API key, an access token), and the values of its form or JSON members whose
    names say secret by the rule every text meant for people follows (``names_a_secret``: a
    client secret, a password, a token, an API key, a passphrase...)."""
    from httpx import RequestNotRead

    found = []
    for name, value in request.headers.items():
        if name.lower() == "authorization":
            found.extend(_authorization_secrets(value))
        elif names_a_secret(name):
            found.append(value)
    try:
        content = request.content.decode("utf-8", "replace")
    except RequestNotRead:  # a streamed body, which Kavex never sends
        content = ""
    media = request.headers.get("Content-Type", "")
    if media.startswith(_JSON):
        found.extend(_secret_members(content))
    elif media.startswith(_FORM):
        found.extend(v for k, v in parse_qsl(content) if names_a_secret(k))
    spellings = (
        (
            value,
            quote_plus(value),
            quote(value, safe=""),
            json.dumps(value)[1:-1],
            # JSON as most servers (and Kavex's own requests) write it: only what must be
            # escaped is; and a proxy's HTML error page.
            json.dumps(value, ensure_ascii=False)[1:-1],
            html.escape(value),
        )
        for value in found
        if value
    )
    return {spelling for each in spellings for spelling in each}


def _authorization_secrets(value: str) -> list[str]:
    scheme, _, credentials = value.partition(" ")
    if not credentials:
        return []
    found = [credentials]
    if scheme.lower() == "basic":
        with contextlib.suppress(ValueError):
            # A client id may hold a colon, and so may a secret.
            pair = base64.b64decode(credentials).decode()
            found += [pair.partition(":")[2], pair.rpartition(":")[2]]
    return found


def _secret_members(content: str) -> list[str]:
    """The texts and numbers of a JSON body that lie under a member whose name says secret,
    each as the text it was sent in; walked without recursion, as deep as the body is."""
    try:
        # A number stays the text it was sent in, the one an echo gives.
        body = json.loads(content, parse_int=str, parse_float=str)
        pending: list[tuple[Any, bool]] = [(body, False)]
    except (ValueError, RecursionError):
        return []
    found = []
    while pending:
        value, secret = pending.pop()
        if isinstance(value, dict):
            pending.extend((item, secret or names_a_secret(name)) for name, item in value.items())
        elif isinstance(value, list):
            pending.extend((item, secret) for item in value)
        elif secret and isinstance(value, str):
            found.append(value)
    return found


def _redacted(text: str, secrets: Iterable[str]) -> str:
    """``text`` with each place a secret shows replaced: as it is, or spelled with escapes
    (any of them, in any mix, for any of its characters). Every place found is replaced whole."""
    view = _View(text)
    spans: list[tuple[int, int]] = []
    for secret in secrets:
        spans += _places(text, secret)
        spans += (view.source(start, end) for start, end in _places(view.text, _plain(secret)))
    return _covered(text, spans, REDACTED)


def _covered(text: _Text, spans: list[tuple[int, int]], cover: _Text) -> _Text:
    """``text`` with each of ``spans`` (a start and an end each) replaced by ``cover``, those
    that overlap or meet as one: a secret inside a longer one, or two that share an end."""
    if not spans:
        return text
    spans.sort()
    pieces: list[_Text] = []
    shown = 0
    start, end = spans[0]
    for next_start, next_end in spans[1:]:
        if next_start <= end:
            end = max(end, next_end)
            continue
        pieces += (text[shown:start], cover)
        shown = end
        start, end = next_start, next_end
    pieces += (text[shown:start], cover, text[end:])
    return cover[:0].join(pieces)


def _places(text: _Text, secret: _Text) -> list[tuple[int, int]]:
    """Where ``secret`` shows in ``text``, places that overlap or meet taken as one start and
    end. From each place found, the next is the last that starts within its reach: the places
    between lie inside the two. So a secret that repeats itself ("abab...") echoed at length
    costs a pass over the echo, not a comparison of the whole secret at each of its places."""
    if not secret:  # found everywhere, and nothing to hide
        return []
    size = len(secret)
    backwards = secret[::-1]
    places = []
    at = text.find(secret)
    while at >= 0:
        start = at
        while True:
            reach = text[at + 1 : at + 2 * size]
            back = reach[::-1].find(backwards)
            if back < 0:
                break
            at += 1 + len(reach) - back - size
        places.append((start, at + size))
        at = text.find(secret, at + size)
    return places


def _plain(text: str) -> str:
    # A form writes a space as "+": both stand for one character in the view.
    return text.replace("+", " ")


class _View:
    """A text with each escape replaced by what it stands for, and what each part of it was
    in the text: a secret found in the view is replaced where it stood in the text."""

    def __init__(self, text: str) -> None:
        # Each part: where it starts in the view, where it starts and ends in the text, and
        # whether it is the text's own (else one escape, or a run of them, that it stands for).
        self._starts: list[int] = []
        self._parts: list[tuple[int, int, bool]] = []
        pieces: list[str] = []
        length = 0
        done = 0
        for escape in _ESCAPE.finditer(text):
            for start, end, own, piece in (
                (done, escape.start(), True, text[done : escape.start()]),
                (escape.start(), escape.end(), False, _unescaped(escape[0])),
            ):
                if piece:
                    self._starts.append(length)
                    self._parts.append((start, end, own))
                    pieces.append(piece)
                    length += len(piece)
            done = escape.end()
        self._starts.append(length)
        self._parts.append((done, len(text), True))
        pieces.append(text[done:])
        self.text = _plain("".join(pieces))

    def source(self, start: int, end: int) -> tuple[int, int]:
        """Where the view's characters from ``start`` to ``end`` stood in the text: whole
        escapes, where one of theirs is among them."""
        return self._at(start)[0], self._at(end - 1)[1]

    def _at(self, index: int) -> tuple[int, int]:
        part = bisect.bisect_right(self._starts, index) - 1
        start, end, own = self._parts[part]
        if own:
            at = start + index - self._starts[part]
            return at, at + 1
        return start, end


def _unescaped(escape: str) -> str:
    if escape.startswith("\\"):
        return str(json.loads(f'"{escape}"'))
    if escape.startswith("%"):
        return bytes.fromhex(escape.replace("%", "")).decode("utf-8", "replace")
    return html.unescape(escape)
