"""moto's server on loopback as the AWS the SDK talks to."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import boto3
import requests
from moto.moto_server.threaded_moto_server import ThreadedMotoServer


@contextmanager
def moto_server() -> Iterator[str]:
    """A moto server on a free loopback port; its URL."""
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    try:
        yield f"http://{host}:{port}"
    finally:
        server.stop()


def sdk_environment(moto_url: str, folder: Path) -> dict[str, str]:
    """The SDK's own settings that point it at moto: endpoint, test credentials, a region."""
    return {
        "AWS_ENDPOINT_URL": moto_url,
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_CONFIG_FILE": str(folder / "no-config"),
        "AWS_SHARED_CREDENTIALS_FILE": str(folder / "no-credentials"),
    }


def reset(moto_url: str) -> None:
    requests.post(f"{moto_url}/moto-api/reset", timeout=10).raise_for_status()


def fresh_sdk_session(monkeypatch) -> None:
    # boto3's default session keeps the credentials it first read: start a new one.
    monkeypatch.setattr(boto3, "DEFAULT_SESSION", None)
