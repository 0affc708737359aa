"""Secrets kept as plain-text files, one per secret, for development and for deployments that
have no secret manager yet (behind an explicit override)."""

from __future__ import annotations

import contextlib
import functools
import os
import tempfile
import threading

from kavex.cli.secrets.base import (
    SecretAccessDeniedError,
    SecretManagerBackend,
    SecretManagerError,
    SecretMetadata,
    SecretNotFoundError,
    in_own_thread,
    logger,
    raise_failure,
)

DEVELOPMENT_ENVIRONMENTS = frozenset({"development", "dev", "local", "test", "testing", "ci"})

_SECRET_MANAGERS = "aws-secretsmanager://, vault:// or gcp-secretmanager://"
DEVELOPMENT_WARNING = (
    "file:// secrets are kept in plain text (files of mode 0600), for development only: use a "
    f"secret manager ({_SECRET_MANAGERS}) anywhere else."
)
OVERRIDE_WARNING = (
    "file:// secrets in the '{environment}' environment, because the insecure-file override "
    "is set: they are kept in plain text (files of mode 0600); move them to a secret manager "
    f"({_SECRET_MANAGERS}) as soon as there is one."
)

# Said once per process, however many file:// operations it makes.
_warning_lock = threading.Lock()
_warning_given = False


def take_plain_text_warning() -> str | None:
    """The process's one warning about plain-file secrets, for the environment it runs in;
    None once it has been taken."""
    global _warning_given
    with _warning_lock:
        if _warning_given:
            return None
        _warning_given = True
    if is_development_environment():
        return DEVELOPMENT_WARNING
    return OVERRIDE_WARNING.format(environment=environment_name())


def _warn_plain_text() -> None:
    warning = take_plain_text_warning()
    if warning is not None:
        logger.warning(warning)


def environment_name() -> str:
    """The deployment's environment, from ``ENV``, else ``ENVIRONMENT``, else "production"."""
    # An empty ENV counts as set: it does not fall through to ENVIRONMENT.
    name = os.environ.get("ENV")
    if name is None:
        name = os.environ.get("ENVIRONMENT", "production")
    return name.lower()


def is_development_environment() -> bool:
    """Whether plain-file secrets are allowed without the insecure-file override."""
    return environment_name() in DEVELOPMENT_ENVIRONMENTS


class FileBackend(SecretManagerBackend):
    """One plain-text file per secret, mode 0600, at the path that names the secret."""

    def __init__(self, allow_insecure: bool = False) -> None:
        self.allow_insecure = allow_insecure

    def _check_environment_guard(self) -> None:
        if is_development_environment():
            return
        name = environment_name()
        if self.allow_insecure:
            _warn_plain_text()
            return
        raise SecretManagerError(
            f"FileBackend is not allowed in '{name}' environment. Use a proper secret manager "
            "(AWS Secrets Manager, HashiCorp Vault, or GCP Secret Manager) for non-development "
            "environments."
        )

    async def store_secret(
        self, name: str, value: str, kms_key: str | None = None
    ) -> SecretMetadata:
        self._check_environment_guard()
        _warn_plain_text()
        try:
            folder = os.path.dirname(name)
            if folder:
                await in_own_thread(functools.partial(os.makedirs, folder, exist_ok=True))
            await in_own_thread(self._write_file, name, value)
        except Exception as exc:
            raise_failure("Failed to store secret to file: ", exc, value)
        # A file keeps no versions: none is reported.
        return SecretMetadata(name=name)

    async def get_secret(self, name: str) -> str:
        self._check_environment_guard()
        try:
            return await in_own_thread(self._read_file, name)
        except FileNotFoundError as exc:
            raise SecretNotFoundError(f"Secret file not found: {name}") from exc
        except PermissionError as exc:
            raise SecretAccessDeniedError(f"Permission denied: {name}") from exc
        except Exception as exc:
            raise_failure("Failed to read secret from file: ", exc)

    async def delete_secret(self, name: str) -> bool:
        self._check_environment_guard()
        try:
            await in_own_thread(os.remove, name)
        except FileNotFoundError:
            return False
        except Exception as exc:
            raise_failure("Failed to delete secret file: ", exc)
        return True

    def _write_file(self, name: str, value: str) -> None:
        # A new file beside the old one, renamed over it once complete: a failed write never
        # leaves the stored secret truncated. mkstemp creates it 0600, readable by nobody else.
        handle, temporary = tempfile.mkstemp(
            dir=os.path.dirname(name) or ".", prefix=f".{os.path.basename(name)}.", suffix=".tmp"
        )
        try:
            # newline="": the value is kept exactly, carriage returns included.
            with os.fdopen(handle, "w", newline="") as file:
                file.write(value)
                file.flush()
                os.fsync(file.fileno())
            os.replace(temporary, name)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise

    def _read_file(self, name: str) -> str:
        with open(name, newline="") as file:
            return file.read()
