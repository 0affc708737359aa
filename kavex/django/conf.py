"""The Django integration's settings (the ``KAVEX`` dictionary) and its one registered gateway.

Settings are read from Django once per load, never per request; the gateway lives on the
settings record, so a reload drops the registration with the record.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, NoReturn

from pydantic import (
    BaseModel,
    ConfigDict,
    Field,
    PrivateAttr,
    StrictBool,
    StrictInt,
    StrictStr,
    field_validator,
)
from pydantic import ValidationError as PydanticValidationError

from kavex.core.challenges import DEFAULT_REALM, DPoPAuthenticationError, checked_realm
from kavex.dpop.public_origin import parse_public_origin, url_at_origin

if TYPE_CHECKING:
    from django.http import HttpRequest

    from kavex.core.gateway import IAMGateway

__all__ = [
    "KavexSettings",
    "get_default_organization_id",
    "get_iam_gateway",
    "dpop_request_url",
    "challenge_realm",
    "get_settings",
    "registered_gateway",
    "reload_settings",
    "resolve_organization_id",
    "set_iam_gateway",
]

_DJANGO_MISSING = "Django is required for this feature. Install with: pip install kavex[django]"
_ERR_NO_GATEWAY = (
    "IAMGateway not configured. Call set_iam_gateway() during app startup, "
    "typically in your AppConfig.ready() method."
)
_ERR_HOST_NOT_SERVED = "The DPoP proof cannot be checked: the request's host is not served here"
_ERR_NO_ORGANIZATION = (
    "organization_id is required. Either pass it explicitly or configure "
    "DEFAULT_ORGANIZATION_ID in your Django settings."
)


class KavexSettings(BaseModel):
    """The twelve keys of the ``KAVEX`` settings dictionary and the registered gateway."""

    model_config = ConfigDict(strict=True)

    ORGANIZATION_ID_HEADER: StrictStr = Field(default="X-Organization-ID", min_length=1)
    DEFAULT_ORGANIZATION_ID: StrictStr | None = None
    TOKEN_HEADER: StrictStr = Field(default="Authorization", min_length=1)
    TOKEN_TYPE: StrictStr = Field(default="Bearer", min_length=1)
    API_KEY_HEADER: StrictStr = Field(default="X-API-Key", min_length=1)
    USER_MODEL_SYNC: StrictBool = True
    JIT_PROVISIONING_ENABLED: StrictBool = True
    CACHE_USER_SECONDS: StrictInt = 300
    CACHE_BACKEND: StrictStr = "default"
    # The origin clients call ("https://api.example.com"), which a DPoP proof's htu names;
    # unset, the URL the server sees.
    DPOP_PUBLIC_ORIGIN: StrictStr | None = None
    # The organisations whose principals the user mirror may give a Django user of the
    # project's by its address; unset, the default organisation alone (none without one).
    MIRROR_LINK_BY_EMAIL_ORGANIZATIONS: tuple[StrictStr, ...] | None = None
    # The realm every challenge names; None for none.
    CHALLENGE_REALM: StrictStr | None = DEFAULT_REALM
    # Never taken from Django settings, and left out of the printed form.
    _gateway: IAMGateway | None = PrivateAttr(default=None)

    @field_validator("MIRROR_LINK_BY_EMAIL_ORGANIZATIONS", mode="before")
    @classmethod
    def _organization_ids(cls, value: object) -> object:
        # A list or a tuple, as Django settings write them; one id alone is refused, not
        # read letter by letter.
        if isinstance(value, list):
            return tuple(value)
        if value is None or isinstance(value, tuple):
            return value
        raise ValueError("must be a list of organisation ids")

    @field_validator("CHALLENGE_REALM")
    @classmethod
    def _realm(cls, value: str | None) -> str | None:
        return checked_realm(value)

    @field_validator("DPOP_PUBLIC_ORIGIN")
    @classmethod
    def _public_origin(cls, value: str | None) -> str | None:
        return None if value is None else parse_public_origin(value, "KAVEX['DPOP_PUBLIC_ORIGIN']")


_settings: KavexSettings | None = None


def _load_settings() -> KavexSettings:
    try:
        from django.conf import settings
        from django.core.exceptions import ImproperlyConfigured
    except ImportError as exc:
        raise ImportError(_DJANGO_MISSING) from exc
    if not settings.configured:
        raise ImproperlyConfigured(
            "Django settings are not configured. "
            "Ensure DJANGO_SETTINGS_MODULE is set or call django.setup()."
        )
    raw = getattr(settings, "KAVEX", {})
    if not isinstance(raw, Mapping):
        _refuse(f"settings.KAVEX must be a dictionary, got {type(raw).__name__}.")
    # Only the record's own keys: AUTH_EXEMPT_PATHS and others belong to other readers.
    values = {name: raw[name] for name in KavexSettings.model_fields if name in raw}
    try:
        return KavexSettings(**values)
    except PydanticValidationError as exc:
        problems = "; ".join(
            f"KAVEX['{'.'.join(str(p) for p in error['loc'])}']: {error['msg']}"
            for error in exc.errors(include_input=False)
        )
        _refuse(f"Invalid KAVEX settings ({problems}). Fix these keys in your Django settings.")


def _refuse(message: str) -> NoReturn:
    from kavex.core.exceptions import ConfigurationError

    raise ConfigurationError(message)


def get_settings() -> KavexSettings:
    """The settings record, loaded from Django settings on first use."""
    global _settings
    if _settings is None:
        _settings = _load_settings()
    return _settings


def reload_settings() -> KavexSettings:
    """A fresh record from Django settings; the gateway registered on the old one is dropped."""
    global _settings
    _settings = _load_settings()
    return _settings


def set_iam_gateway(gateway: IAMGateway | None) -> None:
    """Register the gateway every Django piece uses; call it once from ``AppConfig.ready``."""
    get_settings()._gateway = gateway


def get_iam_gateway() -> IAMGateway:
    """The registered gateway; ``ConfigurationError`` when none is registered."""
    gateway = get_settings()._gateway
    if gateway is None:
        _refuse(_ERR_NO_GATEWAY)
    return gateway


def registered_gateway() -> IAMGateway | None:
    """The gateway registered in this process, or None; the settings are not loaded for it."""
    return None if _settings is None else _settings._gateway


def get_default_organization_id() -> str | None:
    """The ``DEFAULT_ORGANIZATION_ID`` of the ``KAVEX`` settings; None when unset."""
    return get_settings().DEFAULT_ORGANIZATION_ID


def resolve_organization_id(organization_id: str | None) -> str:
    """The given organisation id, else the configured default; ``ConfigurationError`` else."""
    if organization_id is not None:
        return organization_id
    default = get_default_organization_id()
    if default is not None:
        return default
    _refuse(_ERR_NO_ORGANIZATION)


def dpop_request_url(request: HttpRequest) -> str:
    """The URL a DPoP proof of ``request`` must name: the URL the server sees, or, with
    ``DPOP_PUBLIC_ORIGIN`` set, the request's path and query at that origin (its ``Host``
    header is then not read). A ``Host`` outside ``ALLOWED_HOSTS`` names no URL this server
    serves: the proof is refused (401), the client's fault and not the server's."""
    from django.core.exceptions import DisallowedHost

    origin = get_settings().DPOP_PUBLIC_ORIGIN
    if origin is None:
        try:
            return request.build_absolute_uri()
        except DisallowedHost:
            # Django's text quotes the header the client sent: it stays out of the answer.
            raise DPoPAuthenticationError(_ERR_HOST_NOT_SERVED) from None
    return url_at_origin(origin, request.get_full_path())


def challenge_realm() -> str | None:
    """The realm the Django integration's challenges name: ``KAVEX['CHALLENGE_REALM']``."""
    return get_settings().CHALLENGE_REALM
