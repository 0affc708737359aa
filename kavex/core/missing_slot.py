"""How the gateway answers an operation whose provider slot is empty.

One answer for every slot: the slot's own ``NO_...`` code and a message that names the slot,
what needed it and how to fill it. The code tells a caller "configure the gateway", never a
refusal, a miss or an outage.
"""

from __future__ import annotations

from typing import Literal

from kavex.core.types.result import Error, ErrorCode

__all__ = ["Slot", "missing_slot"]

Slot = Literal[
    "auth_provider",
    "user_store",
    "session_provider",
    "api_key_provider",
    "dpop_provider",
    "agent_provider",
]

# What each slot is called in a message, and the code of its absence.
_SLOTS: dict[Slot, tuple[str, ErrorCode]] = {
    "auth_provider": ("authentication provider", ErrorCode.NO_AUTH_PROVIDER),
    "user_store": ("user store", ErrorCode.NO_USER_STORE),
    "session_provider": ("session provider", ErrorCode.NO_SESSION_PROVIDER),
    "api_key_provider": ("API key provider", ErrorCode.NO_API_KEY_PROVIDER),
    "dpop_provider": ("DPoP provider", ErrorCode.NO_DPOP_PROVIDER),
    "agent_provider": ("agent provider", ErrorCode.NO_AGENT_PROVIDER),
}


def missing_slot(slot: Slot, needed_for: str) -> Error:
    """The error of an operation that needs the provider of ``slot`` to do ``needed_for``
    (a phrase such as "validating sessions") on a gateway built without one."""
    label, code = _SLOTS[slot]
    return Error.from_code(
        code, f"No {label} configured: {needed_for} needs IAMGateway({slot}=...)."
    )
