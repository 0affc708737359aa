"""The end of a process that served Django: the registered gateway is closed on the bridge loop
before the process goes, so that what its providers still hold is written first (the native
store's buffered audit events) and their connections are closed.

A WSGI server (gunicorn's sync and threaded workers, with or without ``--preload``) ends a
worker through the interpreter's exit, where the integration closes the gateway by itself.
An ASGI server (uvicorn, gunicorn's ASGI worker, uvicorn's worker for gunicorn) ends its
process after its own shutdown by raising the stop signal again, which skips the
interpreter's exit: serve the project through ``KavexLifespan(get_asgi_application())``,
which answers the server's lifespan messages (Django's own application answers none) and
closes the gateway at the lifespan's shutdown, once the server has answered its last request.
"""

from __future__ import annotations

import asyncio
import logging
from typing import Any

from kavex.django.bridge import close_gateway, closing_on_bridge

__all__ = ["KavexLifespan", "close_gateway"]

logger = logging.getLogger(__name__)

Scope = dict[str, Any]
Receive = Any
Send = Any


class KavexLifespan:
    """The project's ASGI application with the server's lifespan answered: requests go to
    ``application``; at the lifespan's shutdown the registered gateway is closed."""

    def __init__(self, application: Any) -> None:
        self.application = application

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "lifespan":
            await self.application(scope, receive, send)
            return
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send(await self._shut_down())
                return

    @staticmethod
    async def _shut_down() -> dict[str, str]:
        closing = closing_on_bridge()
        if closing is None:
            return {"type": "lifespan.shutdown.complete"}
        try:
            await asyncio.wrap_future(closing)
        except Exception as exc:
            # The server reports the failed shutdown; the traceback goes to the log here.
            logger.exception("Closing the Kavex gateway at shutdown failed")
            return {"type": "lifespan.shutdown.failed", "message": type(exc).__name__}
        return {"type": "lifespan.shutdown.complete"}
