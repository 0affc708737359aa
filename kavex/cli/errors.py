"""Error texts fit for the terminal: no input values of refused settings, no passwords."""

from __future__ import annotations

from pydantic import ValidationError
from pydantic_core import ErrorDetails

_HIDDEN_URL = "[database URL]"
REDACTED = "[REDACTED]"


def _issue(error: ErrorDetails) -> str:
    location = ".".join(str(part) for part in error["loc"])
    return f"{location}: {error['msg']}" if location else error["msg"]


def describe_error(
    error: BaseException, database_url: str | None = None, secret: str | None = None
) -> str:
    """The error's text, with a refused setting's value left out, ``database_url``'s password
    hidden wherever the text repeats it, and so is ``secret`` (a key being stored)."""
    if isinstance(error, ValidationError):
        # The validation error's own text may quote the refused input, a secret among them.
        issues = error.errors(include_input=False, include_url=False, include_context=False)
        text = "; ".join(_issue(issue) for issue in issues)
    else:
        text = str(error)
    if secret:
        text = text.replace(secret, REDACTED)
    if not database_url:
        return text
    try:
        from kavex.providers.native.database_url import redact_password
    except ImportError:
        # Without the native store's helpers, the whole URL goes.
        return text.replace(database_url, _HIDDEN_URL)
    return redact_password(text, database_url)


def shown_database_url(url: str) -> str:
    """The URL as the verbose lines show it: its password as "***", cut after 20 characters."""
    if not url:
        return "(from secret)"
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    from kavex.providers.native.database_url import redact_database_url

    try:
        hidden = make_url(url).render_as_string(hide_password=True)
    except (ArgumentError, ValueError):
        hidden = redact_database_url(url)
    return f"{hidden[:20]}..."
