"""Helpers for the guard tests: requests carrying what the middleware would leave, and views
of both kinds."""

from __future__ import annotations

import asyncio
import json
from collections import Counter
from collections.abc import Callable
from typing import Any

import pytest
from asgiref.sync import iscoroutinefunction
from django.http import HttpResponse
from django.test import RequestFactory

from kavex.core.types.api_key import ApiKeyIdentity
from kavex.core.types.user import User

KINDS = ["sync", "async"]
# The test project's views behind an agent guard: decorators and mixins behind the agent
# middleware, and the REST framework's agent classes.
AGENT_GUARDED = [
    "/agents/docs/",
    "/agents/docs-async/",
    "/agents/docs-cbv/",
    "/agents/docs-cbv-async/",
    "/agents/docs-api/",
]
# The test project's views behind a permission guard, read by the session's user: the view
# decorators, the mixins and the REST framework's class (with and without the middleware).
PERMISSION_GUARDED = [
    "/reports/",
    "/reports-async/",
    "/reports-cbv/",
    "/reports-cbv-async/",
    "/public/api/reports/",
    "/public/api/reports-by-middleware/",
]
UNSET = object()
OK = HttpResponse("ok")


def ok_view(request: Any) -> HttpResponse:
    return OK


async def ok_async_view(request: Any) -> HttpResponse:
    return OK


def a_user(**fields: Any) -> User:
    return User(id="user-1", organization_id="org-1", **fields)


def a_key(scopes: list[str], **fields: Any) -> ApiKeyIdentity:
    fields.setdefault("organization_id", "org-1")
    return ApiKeyIdentity(api_key_id="k-1", name="key", scopes=scopes, **fields)


def a_request(path: str = "/guarded/", **attributes: Any) -> Any:
    """A GET request holding the given request attributes (``UNSET`` ones left absent)."""
    request = RequestFactory().get(path)
    for name, value in attributes.items():
        if value is not UNSET:
            setattr(request, f"kavex_{name}", value)
    return request


def view_of(kind: str) -> Callable[..., Any]:
    """A view answering 200 with the URL arguments it was given."""

    def sync_view(request: Any, *args: Any, **kwargs: Any) -> HttpResponse:
        """The plain view."""
        return HttpResponse(json.dumps([list(args), kwargs]))

    async def async_view(request: Any, *args: Any, **kwargs: Any) -> HttpResponse:
        """The coroutine view."""
        return HttpResponse(json.dumps([list(args), kwargs]))

    return sync_view if kind == "sync" else async_view


def answer(view: Callable[..., Any], request: Any, *args: Any, **kwargs: Any) -> Any:
    """The response of a guarded view of either kind, called outside any event loop."""
    result = view(request, *args, **kwargs)
    if iscoroutinefunction(view):
        return asyncio.run(result)
    return result


def body(response: Any) -> Any:
    return json.loads(response.content)


def assert_passed(response: Any) -> None:
    assert response.status_code == 200, response.content


def assert_refused(response: Any, status: int, error: str, message: str) -> None:
    assert response.status_code == status
    assert response.content == json.dumps({"error": error, "message": message}).encode()


def no_usable_key_cases() -> Any:
    """Requests on which no API key guard finds a key it may use."""
    return pytest.mark.parametrize(
        "attributes",
        [
            {},
            {"api_key_identity": None, "user": a_user()},
            {"api_key_identity": a_key(["*"], binding_mode="dpop", bound_jkt="jkt-1")},
        ],
        ids=["nothing", "a-user-only", "needs-a-proof"],
    )


def count_calls(
    monkeypatch: pytest.MonkeyPatch, owner: Any, name: str, counts: Counter[str]
) -> None:
    """Count in ``counts`` each call of the coroutine method ``name`` of ``owner``."""
    original = getattr(owner, name)

    async def counted(*args: Any, **kwargs: Any) -> Any:
        counts[name] += 1
        return await original(*args, **kwargs)

    monkeypatch.setattr(owner, name, counted)
