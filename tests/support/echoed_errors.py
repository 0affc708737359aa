"""Error bodies that echo what a request sent, for the tests of what a client logs of them.

A body's ``{sent}`` stands for a secret the request carried in its body or query, ``{header}``
for the one in its header; ``echoed`` fills them in, in nested members too.
"""

from __future__ import annotations

import html
import itertools
import json
import re
from collections.abc import Callable
from typing import Any
from urllib.parse import quote, quote_plus

# Charsets Python knows by name that are no text encoding (a transform of bytes, a codec that
# takes no errors handler): an error body that names one is still read, as UTF-8.
NO_TEXT_CHARSETS = ["rot13", "base64", "hex", "zlib", "idna"]

# Members of a request's JSON body whose names say they hold a secret, as services name them:
# each case's member name and the value sent in it.
SECRET_MEMBERS: dict[str, tuple[str, Any]] = {
    "api_key": ("api_key", "an-api-key-sent-in-the-body"),
    "apiKey": ("apiKey", "an-api-key-sent-in-camel-case"),
    "private_key": ("private_key", "a-private-key-sent-in-the-body"),
    "passphrase": ("passphrase", "a-passphrase-sent-in-the-body"),
    # A number is a secret as a text is, and a server echoes it as text.
    "a password that is an integer": ("password", 73512950288419716),
    "a secret that is a fraction": ("client_secret", 0.7351295028841971),
}


def sent_text(value: Any) -> str:
    """The text an echo gives of ``value`` sent as a JSON member: a number as JSON writes it."""
    return value if isinstance(value, str) else json.dumps(value)


# Requests whose secrets share text, or are a great many, and an echo of them: each case's
# secret members and the body echoed.
SHARING_SECRETS: dict[str, tuple[dict[str, str], str]] = {
    "one inside another": (
        {"secret": "an-agent-secret", "password": "the-an-agent-secret-longer"},
        "bad the-an-agent-secret-longer and an-agent-secret",
    ),
    "overlapping in the echo": (
        {"secret": "first-half-over", "password": "over-second-half"},
        "bad first-half-over-second-half and over-second-half",
    ),
    "a great many": (
        {f"secret_{n}": f"value-{n:05d}-of-many" for n in range(5000)},
        "bad value-04999-of-many and value-00000-of-many",
    ),
    # Found at each of its 100,000 places in the first echo: a comparison of the whole secret
    # at each would take minutes.
    "repeating itself, echoed at length": (
        {"password": "ab" * 50_000},
        "bad " + "ab" * 100_000 + " and " + "ab" * 50_000,
    ),
}
"""What each of ``SHARING_SECRETS`` logs after its start."""
SHARING_SHOWN = "bad [REDACTED] and [REDACTED]"


def _digits(escapes: str, case: Callable[[int, str], str]) -> Callable[[str], str]:
    """A spelling that writes the hex digits of each escape matching ``escapes`` (the n-th
    found, its text) in the case ``case`` gives them."""
    found = re.compile(escapes)

    def spell(spelled: str) -> str:
        count = itertools.count()
        return found.sub(lambda m: m[1] + case(next(count), m[2]), spelled)

    return spell


_JSON_ESCAPES = r"(\\u)([0-9a-f]{4})"
_PERCENT_ESCAPES = r"(%)([0-9A-F]{2})"

# The spellings an echo may give a secret, each from the secret's text: as JSON (with ASCII
# escapes, as Java servers write them in upper-case digits, or as written), in a proxy's HTML
# error page, percent- and form-encoded (in either case, or in both, an escape each).
SPELLINGS: dict[str, Callable[[str], str]] = {
    "JSON with ASCII escapes": lambda secret: json.dumps(secret)[1:-1],
    "JSON with upper-case escapes": lambda secret: _digits(
        _JSON_ESCAPES, lambda _, digits: digits.upper()
    )(json.dumps(secret)[1:-1]),
    "JSON as written": lambda secret: json.dumps(secret, ensure_ascii=False)[1:-1],
    "HTML": html.escape,
    "percent-encoded": lambda secret: quote(secret, safe=""),
    "percent-encoded in lower case": lambda secret: _digits(
        _PERCENT_ESCAPES, lambda _, digits: digits.lower()
    )(quote(secret, safe="")),
    "percent-encoded in mixed case": lambda secret: _digits(
        _PERCENT_ESCAPES, lambda n, digits: digits.lower() if n % 2 else digits
    )(quote(secret, safe="")),
    "form-encoded": quote_plus,
    "HTML with numeric references": lambda secret: "".join(
        character
        if character.isalnum()
        else f"&#x{ord(character):X};"
        if n % 2
        else f"&#{ord(character)};"
        for n, character in enumerate(secret)
    ),
    # A letter JSON need not escape, escaped all the same.
    "JSON with a letter escaped": lambda secret: json.dumps(secret)[1:-1].replace("r", "\\u0072"),
}


def echoes(service_error: tuple[str, dict[str, str]], headers: str) -> dict[str, Any]:
    """The bodies by name: the service's own error form (named) and an echo of the headers
    beside the forms every service may answer."""
    name, body = service_error
    return {
        "text": "bad request: {sent}\nERROR kavex.core: forged",
        name: body,
        "the headers": headers,
        "at the cut": "x" * 190 + "{sent}",
        "very long": "y" * 5000,
    }


def echoed(body: Any, sent: str, header: str) -> Any:
    """``body`` with the secrets filled in."""
    if isinstance(body, dict):
        return {key: echoed(value, sent, header) for key, value in body.items()}
    return body.format(sent=sent, header=header)
