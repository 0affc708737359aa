from __future__ import annotations

import json
import os
from typing import Any

from django.apps import AppConfig


class StockProjectConfig(AppConfig):
    name = "tests.django.stock_project"
    label = "stock_project"

    def ready(self) -> None:
        from kavex.core.gateway import IAMGateway
        from kavex.django import set_iam_gateway

        stack_auth = os.environ.get("STOCK_PROJECT_STACK_AUTH")
        provider = _native() if stack_auth is None else _stack_auth(json.loads(stack_auth))
        set_iam_gateway(IAMGateway.from_fullstack_provider(provider))


def _native() -> Any:
    from kavex.core.crypto_config import CryptoConfig
    from kavex.providers.native import NativeConfig, NativeProvider

    config = NativeConfig(
        database_url=os.environ["STOCK_PROJECT_NATIVE_URL"],
        secret_key=os.environ["STOCK_PROJECT_SECRET_KEY"],
        encryption_key=os.environ["STOCK_PROJECT_ENCRYPTION_KEY"],
        crypto_config=CryptoConfig(bcrypt_rounds=4),
        use_null_pool=True,
        enable_audit_log=False,
    )
    return NativeProvider(config)


def _stack_auth(values: dict[str, Any]) -> Any:
    from kavex.providers.stackauth import StackAuthConfig, StackAuthProvider

    return StackAuthProvider(StackAuthConfig(**values))
