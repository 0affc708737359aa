"""What a log line shows of an outside service's HTTP error answer.

An error body may echo what was sent (a faulty service, a proxy's error page), so every secret
the request carried is replaced by "[REDACTED]" in each spelling an echo may give it; the body
is read in any charset it names without failing; and the text is escaped, so that it cannot
start a line of its own, and cut short. The providers' clients call ``answer_text``; which level
the line is logged at stays theirs. Needs httpx, as the clients that call it do.
"""

from __future__ import annotations

import base64
import contextlib
import html
import json
from typing import TYPE_CHECKING, Any
from urllib.parse import parse_qsl, quote, quote_plus

from kavex.core.client_text import storable_text
from kavex.core.secret_names import names_a_secret

if TYPE_CHECKING:
    import httpx

__all__ = ["BODY_SHOWN", "REDACTED", "answer_text", "body_text"]

REDACTED = "[REDACTED]"
BODY_SHOWN = 200
"""How much of an error answer's text a log line shows."""

_JSON = "application/json"
_FORM = "application/x-www-form-urlencoded"


def answer_text(
    response: httpx.Response, summary: str | None = None, limit: int = BODY_SHOWN
) -> str:
    """What a log line shows of the error answer ``response``: ``summary`` (what the caller
    read of it, an OAuth error say) where given, else its body; with each secret the request
    carried replaced, escaped and cut short. Nothing is cut before the secrets are out, or a
    cut one would show its start."""
    secrets = sorted(_secrets_of(response.request), key=len, reverse=True)
    shown = summary
    if shown is None:
        # The request went as UTF-8: an echo of it under another charset's label would show
        # its secrets in that charset's spelling of those bytes, so they go first as bytes.
        body = response.content
        for secret in secrets:
            body = body.replace(secret.encode("utf-8", "surrogatepass"), REDACTED.encode())
        shown = body_text(body, response.charset_encoding)
    for secret in secrets:
        shown = shown.replace(secret, REDACTED)
    return storable_text(shown, limit)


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
