"""A credential check that failed otherwise than by refusing the credential: a fault of the
server, answered as one at every web edge.

A check refuses a credential with ``AuthenticationError`` and meets a fault of set-up with
``ConfigurationError``; anything else it raises (a provider's own error, an outage, or an
exception no library code expected) leaves no answer about the credential. A guard that takes
such a failure for a missing credential would tell the client to authenticate again where the
server failed: FastAPI's handlers answer it 500 (503 for an outage), and the Django guards,
which check after the middleware has swallowed the failure, answer ``server_fault``'s error
the same way.
"""

from __future__ import annotations

from kavex.core.exceptions import ProviderError

__all__ = ["server_fault"]


def server_fault(exc: Exception) -> ProviderError:
    """What a guard answers for ``exc``, raised by a credential check and neither a refusal
    (``AuthenticationError``) nor a fault of set-up (``ConfigurationError``): a provider's
    error as itself (an outage is a 503, any other a 500); any other exception as a provider
    error that names only its kind, since its text is for the log, not the answer."""
    if isinstance(exc, ProviderError):
        return exc
    return ProviderError(f"Unexpected {type(exc).__name__} while checking a credential")
