"""The built-in development signing key and the development test that confines it.

Provider configurations may default their HMAC ``secret_key`` to this public placeholder so
that local development runs without setup; nothing may sign with it outside development.
"""

from __future__ import annotations

import os

__all__ = ["DEFAULT_DEV_SECRET_KEY", "is_development_environment"]

# Public on purpose: it is no secret, only a marker that signing is not set up.
DEFAULT_DEV_SECRET_KEY = "kavex-dev-only-insecure-placeholder-secret"

_DEVELOPMENT_ENVIRONMENTS = frozenset({"development", "dev", "local", "test", "testing", "ci"})


def is_development_environment() -> bool:
    """Whether ``ENV`` (when present, even empty), else ``ENVIRONMENT``, else "production",
    lower-cased and untrimmed, names a development environment."""
    name = os.environ.get("ENV")
    if name is None:
        name = os.environ.get("ENVIRONMENT", "production")
    return name.lower() in _DEVELOPMENT_ENVIRONMENTS
