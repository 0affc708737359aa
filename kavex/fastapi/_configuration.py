"""Where the FastAPI dependencies find their gateway and organisation.

Two independent configurations: the module-level one registered with ``set_iam_gateway``
(read by the module-level dependencies and factories), and the application state's
``iam_gateway`` and ``default_organization_id`` (read by ``IAMDependencies`` and the DPoP
dependencies). Both choose a call's organisation by one rule, ``resolve_organization``.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Coroutine
from typing import TYPE_CHECKING, Any, overload

from fastapi.requests import HTTPConnection

from kavex.core.denial_audit import record_permission_denied
from kavex.core.exceptions import ConfigurationError

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway

# Named after the module applications import the dependencies from, where they set its level.
logger = logging.getLogger("kavex.fastapi.dependencies")

_Dependency = Callable[..., Coroutine[Any, Any, Any]]

_gateway_instance: IAMGateway | None = None
_default_organization_id: str | None = None

_ERR_NO_GATEWAY = "IAMGateway not configured. Call set_iam_gateway() during app startup."
_ERR_NO_STATE_GATEWAY = (
    "IAMGateway not configured in app.state. Set app.state.iam_gateway during startup."
)
_ERR_NO_ORGANIZATION = (
    "organization_id is required. Either pass it explicitly or configure a "
    "default_organization_id when calling set_iam_gateway()."
)
_ERR_NO_STATE_ORGANIZATION = (
    "organization_id is required. Pass it explicitly or configure "
    "app.state.default_organization_id during startup."
)


# The module-level configuration


def set_iam_gateway(gateway: IAMGateway, default_organization_id: str | None = None) -> None:
    """Register the module-level gateway and default organisation (both replaced)."""
    global _gateway_instance, _default_organization_id
    _gateway_instance = gateway
    _default_organization_id = default_organization_id


def get_iam_gateway() -> IAMGateway:
    """The gateway ``set_iam_gateway`` registered; ``ConfigurationError`` when none was."""
    if _gateway_instance is None:
        raise ConfigurationError(_ERR_NO_GATEWAY)
    return _gateway_instance


def get_default_organization_id() -> str | None:
    """The default organisation ``set_iam_gateway`` registered; None when none was."""
    return _default_organization_id


def reset_global_state() -> None:
    """Forget the module-level configuration (for isolation between tests)."""
    global _gateway_instance, _default_organization_id
    _gateway_instance = None
    _default_organization_id = None


# The application-state configuration


def get_gateway_from_request(request: HTTPConnection) -> IAMGateway:
    gateway: IAMGateway | None = getattr(request.app.state, "iam_gateway", None)
    if gateway is None:
        raise ConfigurationError(_ERR_NO_STATE_GATEWAY)
    return gateway


def get_org_id_from_request(request: HTTPConnection) -> str | None:
    organization: str | None = getattr(request.app.state, "default_organization_id", None)
    return organization


# The organisation of a call


@overload
def resolve_organization(organization_id: str | None, default: str | None, missing: str) -> str: ...


@overload
def resolve_organization(
    organization_id: str | None, default: str | None, missing: None = None
) -> str | None: ...


def resolve_organization(
    organization_id: str | None, default: str | None, missing: str | None = None
) -> str | None:
    """The organisation a call names: ``organization_id`` when given (an empty one included,
    which holds nobody), else its configuration's ``default``. With neither it is None, or,
    for a call that needs one, ``ConfigurationError`` with the text ``missing``."""
    resolved = organization_id if organization_id is not None else default
    if resolved is None and missing is not None:
        raise ConfigurationError(missing)
    return resolved


def registered_organization(organization_id: str | None) -> str:
    """The organisation of a call under the module-level configuration."""
    return resolve_organization(organization_id, _default_organization_id, _ERR_NO_ORGANIZATION)


def state_organization(request: HTTPConnection, organization_id: str | None) -> str:
    """The organisation of a call under the application state's configuration: an empty
    ``organization_id`` (``?organization_id=``) names none, so the state's default serves."""
    return resolve_organization(
        organization_id or None, get_org_id_from_request(request), _ERR_NO_STATE_ORGANIZATION
    )


def audit_permission_denied(
    user_id: str, permission: str, organization_id: str | None = None
) -> None:
    """Record a permission-denied event through the module-level gateway, best effort: a
    failure here never turns the denial into another answer."""
    record_permission_denied(get_iam_gateway, logger, user_id, permission, organization_id)
