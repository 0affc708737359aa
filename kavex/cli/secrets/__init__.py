"""Secret manager backends and secret URLs.

The command line keeps what it generates (API keys, database URLs) in an outside store named by
a secret URL: ``aws-secretsmanager://name?region=...``, ``vault://path?mount_point=...``,
``gcp-secretmanager://project-id/name`` or ``file:///path``. Each backend loads its client
library at first use, so the package imports without any of them.
"""

from kavex.cli.secrets.aws import AWSSecretsManagerBackend
from kavex.cli.secrets.base import (
    SecretAccessDeniedError,
    SecretManagerBackend,
    SecretManagerError,
    SecretMetadata,
    SecretNotFoundError,
    Withdrawal,
    logger,
)
from kavex.cli.secrets.file import FileBackend
from kavex.cli.secrets.gcp import GCPSecretManagerBackend
from kavex.cli.secrets.urls import delete_secret, get_secret, parse_secret_url, store_secret
from kavex.cli.secrets.vault import VaultBackend

__all__ = [
    "SecretMetadata",
    "SecretManagerError",
    "SecretNotFoundError",
    "SecretAccessDeniedError",
    "SecretManagerBackend",
    "FileBackend",
    "AWSSecretsManagerBackend",
    "VaultBackend",
    "GCPSecretManagerBackend",
    "parse_secret_url",
    "store_secret",
    "get_secret",
    "delete_secret",
    "Withdrawal",
    "logger",
]
