"""The two roads by which a principal gets its Django user, over real HTTP: signed in through
``KavexBackend`` into a session (and then as Django's authentication middleware finds the
session's user), or through the REST framework's ``KavexAuthentication``."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import httpx
from django.test import override_settings

from tests.django.project.settings import SETTINGS
from tests.django.serving import serve_project

ROADS = ["backend-session", "rest-framework"]
# Sessions in signed cookies: the project needs no session table.
SESSIONS = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]


@contextmanager
def serve_with_sessions(server: str) -> Iterator[str]:
    """The test project with Django's sessions, under ``server`` (as ``serve_project``)."""
    middleware = [SETTINGS["MIDDLEWARE"][0], *SESSIONS, *SETTINGS["MIDDLEWARE"][1:]]
    with (
        override_settings(
            MIDDLEWARE=middleware, SESSION_ENGINE="django.contrib.sessions.backends.signed_cookies"
        ),
        serve_project(server) as url,
    ):
        yield url


def sign_in(
    base_url: str, road: str, token: str, organization_id: str, prefix: str = "/public/"
) -> dict[str, Any]:
    """The Django user the principal of ``token`` is signed in as, by ``road``; the project's
    views are under ``prefix``."""
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": organization_id}
    with httpx.Client(base_url=base_url, timeout=30) as client:
        if road == "rest-framework":
            response = client.get(f"{prefix}api/django-user/", headers=headers)
            assert response.status_code == 200, response.text
            return dict(response.json())
        response = client.get(f"{prefix}token-login/", headers=headers)
        assert response.status_code == 200, response.text
        signed_in = dict(response.json())
        # The next request of the session: the user Django's middleware finds for it.
        seen = client.get(f"{prefix}session-user/")
        assert (seen.status_code, seen.json()) == (200, signed_in)
        return signed_in


def without_django_user(
    base_url: str, road: str, token: str, organization_id: str, prefix: str = "/"
) -> int:
    """The status of a sign-in of the principal of ``token`` that finds it no Django user:
    Django's login is refused, the REST framework admits the principal without one."""
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": organization_id}
    path = "api/django-user/" if road == "rest-framework" else "token-login/"
    response = httpx.get(f"{base_url}{prefix}{path}", headers=headers, timeout=30)
    assert response.status_code in (200, 401, 403), response.text
    if response.status_code == 200:
        assert response.json() == {"django_user": None}
    return response.status_code
