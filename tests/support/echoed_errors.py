"""Error bodies that echo what a request sent, for the tests of what a client logs of them.

A body's ``{sent}`` stands for a secret the request carried in its body or query, ``{header}``
for the one in its header; ``echoed`` fills them in, in nested members too.
"""

from __future__ import annotations

from typing import Any

# Charsets Python knows by name that are no text encoding (a transform of bytes, a codec that
# takes no errors handler): an error body that names one is still read, as UTF-8.
NO_TEXT_CHARSETS = ["rot13", "base64", "hex", "zlib", "idna"]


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
