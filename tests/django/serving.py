"""The test project served by a real server on loopback, as its tests need it."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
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
