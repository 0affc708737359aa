"""Requests to the documented Django project, run as a program of its own (``python -m``): Django
takes its settings once per process, and the test suite's own Django project holds them there.

Reads the example's environment; ends with status 0 once every answer is as expected.
"""

from __future__ import annotations

import os
from typing import Any

import django

PASSWORD = "Example-passw0rd!"


def main() -> None:
    os.environ["DJANGO_SETTINGS_MODULE"] = "examples.django_service.settings"
    django.setup()
    from django.test import Client
    from django.test.utils import setup_test_environment

    from kavex.core.types.api_key import ApiKeyTier
    from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
    from kavex.django import get_iam_gateway, run_sync
    from tests.support.native_store import grant

    setup_test_environment()  # lets the test client's host in
    gateway = get_iam_gateway()
    user = run_sync(
        gateway.create_user_with_password(
            UserCreateInput(email="fay@example.com"), PASSWORD, "default"
        )
    ).value
    login = run_sync(
        gateway.authenticate(PasswordCredentials(email=user.email, password=PASSWORD), "default")
    )
    assert login.token is not None, login.error
    bearer = {"Authorization": f"Bearer {login.token.access_token}"}
    provider: Any = gateway.api_key_provider
    _, key = run_sync(
        provider.create_api_key("probe", ApiKeyTier.ORGANIZATION, "default", scopes=["status:read"])
    )
    _, other = run_sync(provider.create_api_key("other", ApiKeyTier.ORGANIZATION, "default"))
    client = Client()

    def answer(path: str, headers: dict[str, str]) -> tuple[int, Any]:
        response = client.get(path, headers=headers)
        return response.status_code, response.json()

    for path in ("/reports/", "/api/reports/"):
        assert answer(path, {})[0] == 401, path
        assert answer(path, bearer)[0] == 403, path
    run_sync(grant(gateway.user_store, "reports:read", user_id=user.id))
    expected = {"user": user.id, "reports": ["q1", "q2"]}
    for path in ("/reports/", "/api/reports/"):
        assert answer(path, bearer) == (200, expected), answer(path, bearer)
    assert answer("/api/status/", {"X-API-Key": key}) == (200, {"status": "ok", "key": "probe"})
    assert answer("/api/status/", {"X-API-Key": other})[0] == 403
    assert answer("/api/status/", {"X-API-Key": "kavex_not-a-key"})[0] == 401
    run_sync(gateway.close())
    print("all answers as expected")


if __name__ == "__main__":
    main()
