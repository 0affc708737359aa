"""Error bodies that echo what a request sent, for the tests of what a client logs of them.

A body's ``{sent}`` stands for a secret the request carried in its body or query, ``{header}``
for the one in its header; ``echoed`` fills them in, in nested members too.
"""

from __future__ import annotations

import json
from typing import Any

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
