"""A credential check that failed otherwise than by refusing the credential: a fault of the
server, answered as one at every web edge.

A check refuses a credential with ``AuthenticationError``; anything else it raises (a fault
of set-up, ``ConfigurationError``; a provider's own error; an outage; or an exception no
library code expected) leaves no answer about the credential, and so does a gateway answer
whose code says the server failed (``raise_if_server_fault``). A guard that takes such a
failure for a missing credential would tell the client to authenticate again where the
server failed: both web edges answer it 500 (503 for an outage), FastAPI through its
exception handlers and the Django guards, which check after the middleware has swallowed
the failure, through ``server_fault``'s error; a login refused for it would count against the
account.
"""

from __future__ import annotations

from typing import Any

from kavex.core.exceptions import ConfigurationError, ProviderError
from kavex.core.types.result import AuthenticationResult, ErrorCode, Result
from kavex.core.unavailability import raise_if_unavailable

__all__ = ["SERVER_FAULT_CODES", "raise_if_server_fault", "server_fault"]

# The codes of a gateway answer that a provider slot is empty or a setting unusable.
_SET_UP_FAULTS = frozenset(
    {
        ErrorCode.NO_AUTH_PROVIDER,
        ErrorCode.NO_USER_STORE,
        ErrorCode.NO_SESSION_PROVIDER,
        ErrorCode.NO_API_KEY_PROVIDER,
        ErrorCode.NO_DPOP_PROVIDER,
        ErrorCode.NO_AGENT_PROVIDER,
        ErrorCode.NO_PARTNER_REGISTRY,
        ErrorCode.CONFIGURATION_ERROR,
    }
)

SERVER_FAULT_CODES = _SET_UP_FAULTS | {ErrorCode.PROVIDER_ERROR, ErrorCode.INTERNAL_ERROR}
"""The codes of a gateway answer that says the server failed, not the credential."""


def server_fault(exc: Exception) -> ProviderError:
    """What a guard answers for ``exc``, raised by a credential check and neither a refusal
    (``AuthenticationError``) nor a fault of set-up (``ConfigurationError``): a provider's
    error as itself (an outage is a 503, any other a 500); any other exception as a provider
    error that names only its kind, since its text is for the log, not the answer. ``exc``
    stays its cause, so the answer's log line shows where the check failed."""
    if isinstance(exc, ProviderError):
        return exc
    fault = ProviderError(f"Unexpected {type(exc).__name__} while checking a credential")
    fault.__cause__ = exc
    return fault


def raise_if_server_fault(result: Result[Any] | AuthenticationResult) -> None:
    """Raise what ``result`` says when it failed otherwise than by refusing: an outage as
    ``raise_if_unavailable`` raises it, an empty slot or an unusable setting as
    ``ConfigurationError``, any other fault of the server (``SERVER_FAULT_CODES``) as
    ``ProviderError``, each with the error's cause as its own; return otherwise."""
    raise_if_unavailable(result)
    if result.is_ok or result.error.code not in SERVER_FAULT_CODES:
        return
    error = result.error
    kind = ConfigurationError if error.code in _SET_UP_FAULTS else ProviderError
    raise kind(error.message) from error.cause
