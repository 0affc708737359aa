"""The tables of the reference pages that the code itself says, written in at each build.

A page asks for one with a comment alone on its line:

- ``<!-- error-codes -->``: every ``ErrorCode``, its meaning, and the HTTP status each web
  integration's guard answers a credential check refused with it;
- ``<!-- exceptions -->``: every exception of ``kavex.core.exceptions`` and the status each
  integration's exception handlers answer it with;
- ``<!-- settings: MODULE.CLASS -->``: every field of a pydantic settings record, its type,
  default and description;
- ``<!-- django-reference -->``: the Django integration's names, module by module, as
  ``kavex.django`` loads them on first use.

The statuses are what the integrations' own functions give, so the page changes with them.
Building needs the integrations' libraries: ``pip install -e '.[all,docs]'``.
"""

from __future__ import annotations

import asyncio
import importlib
import inspect
import logging
import re
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

_MARK = re.compile(
    r"^<!-- (?P<name>error-codes|exceptions|django-reference|settings: (?P<path>[\w.]+)) -->$",
    re.MULTILINE,
)
# What a Django guard answers when the request's check recorded no refusal of its own.
_DJANGO_GUARD_OWN = "401 Bearer"


def on_page_markdown(markdown: str, **_: Any) -> str:
    """MkDocs' hook: each mark replaced by its table."""
    return _MARK.sub(lambda match: table(match["name"], match["path"]), markdown)


def table(name: str, path: str | None = None) -> str:
    """The Markdown table a mark names."""
    if name == "error-codes":
        return _rows(
            ["Code", "Meaning, and what a client does", "FastAPI", "Django"], error_codes()
        )
    if name == "exceptions":
        return _rows(["Exception", "Its code", "FastAPI", "Django"], exceptions())
    if name == "django-reference":
        return django_reference()
    assert path is not None
    return _rows(["Setting", "Type", "Default", "What it sets"], settings(path))


def _rows(header: list[str], rows: Iterator[list[str]]) -> str:
    lines = [header, ["---"] * len(header), *rows]
    return "\n".join(
        "| " + " | ".join(cell.replace("|", "\\|") for cell in line) + " |" for line in lines
    )


@contextmanager
def _quiet() -> Iterator[None]:
    # The handlers log the errors they answer; these are made up, so their lines are not shown.
    logging.disable(logging.CRITICAL)
    try:
        yield
    finally:
        logging.disable(logging.NOTSET)


def error_codes() -> Iterator[list[str]]:
    """One row per ``ErrorCode``: its value, its documentation, and each guard's answer to a
    credential check (a session under the Bearer scheme) that failed with it."""
    from kavex.core.types.result import Error, ErrorCode

    meanings = code_meanings()
    with _quiet():
        for code in ErrorCode:
            error = Error.from_code(code)
            yield [
                f"`{code.value}`",
                meanings.get(code.name, ""),
                _fastapi_guard(error),
                _django_guard(error),
            ]


def code_meanings() -> dict[str, str]:
    """Each ``ErrorCode`` member's documentation, by member name, on one line."""
    import griffe

    members = griffe.load("kavex.core.types.result", resolve_aliases=False)["ErrorCode"].members
    return {
        name: " ".join(member.docstring.value.split())
        for name, member in members.items()
        if member.docstring is not None
    }


def _fastapi_guard(error: Any) -> str:
    from kavex.core.challenges import refusal_for
    from kavex.core.exceptions import ProviderUnavailableError
    from kavex.core.types.result import Result
    from kavex.core.unavailability import raise_if_unavailable

    try:
        raise_if_unavailable(Result.err(error))
    except ProviderUnavailableError as outage:
        return _fastapi_answer(outage)
    refusal = asyncio.run(refusal_for(error, "refused", logging.getLogger(__name__), None))
    return _fastapi_answer(refusal)


def _django_guard(error: Any) -> str:
    from kavex.django._refusals import refusal_of

    refusal = refusal_of(error)
    return _DJANGO_GUARD_OWN if refusal is None else _django_answer(refusal)


def exceptions() -> Iterator[list[str]]:
    """One row per exception class the library publishes, with its default code."""
    import kavex.core.challenges as challenges
    import kavex.core.exceptions as published

    classes = [getattr(published, name) for name in published.__all__]
    classes += [challenges.DPoPAuthenticationError, challenges.ApiKeyAuthenticationError]
    with _quiet():
        for cls in classes:
            exc = cls("message")
            code = f"`{exc.error_code}`" if exc.error_code else ""
            yield [f"`{cls.__name__}`", code, _fastapi_answer(exc), _django_answer(exc)]


def _fastapi_answer(exc: Exception) -> str:
    """The status FastAPI's handlers answer ``exc`` with (500 where none takes it), and the
    scheme of the challenge a 401 carries."""
    from fastapi import FastAPI

    from kavex.fastapi.exception_handlers import add_exception_handlers

    app = FastAPI()
    add_exception_handlers(app)
    handler = next(
        (app.exception_handlers[cls] for cls in type(exc).__mro__ if cls in app.exception_handlers),
        None,
    )
    if handler is None:
        return "500"
    response = handler(None, exc)
    return _with_challenge(response.status_code, response.headers.get("WWW-Authenticate"))


def _django_answer(exc: Any) -> str:
    from kavex.core.challenges import challenge_headers
    from kavex.django.exceptions import kavex_exception_to_http_status

    status = kavex_exception_to_http_status(exc)
    if status != 401:
        return str(status)
    return _with_challenge(status, challenge_headers(exc)["WWW-Authenticate"])


def _with_challenge(status: int, challenge: str | None) -> str:
    if status != 401 or not challenge:
        return str(status)
    return f"{status} {challenge.split()[0]}"


def django_reference() -> str:
    """A rendering of each module of the Django integration, with the names it publishes."""
    from kavex.django import _EXPORTS

    return "\n\n".join(
        f"::: {module}\n    options:\n      members: [{', '.join(names)}]"
        for module, names in _EXPORTS.items()
    )


def settings(path: str) -> Iterator[list[str]]:
    """One row per field of the pydantic model at ``path`` (``module.Class``)."""
    module, _, name = path.rpartition(".")
    model = getattr(importlib.import_module(module), name)
    for field_name, field in model.model_fields.items():
        default = field.get_default(call_default_factory=True)
        yield [
            f"`{field_name}`",
            f"`{_type_name(field.annotation)}`",
            "required" if field.is_required() else f"`{default!r}`",
            " ".join((field.description or "").split()),
        ]


def _type_name(annotation: Any) -> str:
    if inspect.isclass(annotation) and not getattr(annotation, "__args__", None):
        return annotation.__name__
    return re.sub(r"\b(?:[a-z_]+\.)+", "", str(annotation)).replace("typing.", "")
