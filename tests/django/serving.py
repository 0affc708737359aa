"""The test project served by a real server on loopback, as its tests need it."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import ExitStack, contextmanager
from typing import Any

from tests.support.asgi_server import serve
from tests.support.wsgi_server import serve_wsgi


@contextmanager
def serve_project(server: str) -> Iterator[str]:
    """The test project, with the settings in force when the block starts, under uvicorn
    ("uvicorn") or Django's threaded WSGI server (any other); yields its base URL."""
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    # The handler reads the middleware chain when it is made.
    handler: Any = ASGIHandler() if server == "uvicorn" else WSGIHandler()
    with serve(handler) if server == "uvicorn" else serve_wsgi(handler) as url:
        yield url


def guard_answers(
    gateway: Any,
    organization_id: str,
    credential: dict[str, str],
    fastapi_paths: list[str],
    django_paths: list[str],
) -> dict[str, int]:
    """What each guard, FastAPI's (the routes of ``tests.fastapi.routes``) under uvicorn and
    the test project's under uvicorn and the WSGI server, answers a request carrying
    ``credential`` for the organisation, ``gateway`` serving both edges; by server and path."""
    import httpx
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    from kavex.django.conf import set_iam_gateway as set_django_gateway
    from kavex.fastapi import set_iam_gateway as set_fastapi_gateway
    from kavex.fastapi.dependencies import reset_global_state
    from tests.fastapi.routes import build_app

    set_fastapi_gateway(gateway, organization_id)
    set_django_gateway(gateway)
    app = build_app()
    app.state.iam_gateway, app.state.default_organization_id = gateway, organization_id
    # A server may close the connection after an error: one connection a request.
    headers = {**credential, "X-Organization-ID": organization_id, "Connection": "close"}
    answers: dict[str, int] = {}
    try:
        with ExitStack() as servers:
            for server, served, paths in (
                ("fastapi", serve(app), fastapi_paths),
                ("django-asgi", serve(ASGIHandler()), django_paths),
                ("django-wsgi", serve_wsgi(WSGIHandler()), django_paths),
            ):
                url = servers.enter_context(served)
                client = servers.enter_context(httpx.Client(base_url=url, timeout=30))
                for path in paths:
                    answers[f"{server} {path}"] = client.get(path, headers=headers).status_code
    finally:
        reset_global_state()
    return answers
