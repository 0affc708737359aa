"""Which Django user a principal is mirrored into, over real HTTP to the test project (whose
user model has a ``kavex_id`` link field) under an ASGI and a WSGI server: signed in through
``KavexBackend`` into a session (and then as Django's authentication middleware finds the
session's user), or through the REST framework's ``KavexAuthentication``.

A Django user mirrored for one principal stays that principal's: another principal with the
same verified address (of another organisation, or the next holder of the address in the same
one) gets a Django user of its own, and the first one's names, rights and link are untouched.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import httpx
import pytest
from django.contrib.auth import get_user_model
from django.test import override_settings

from kavex.core.types.inputs import UserUpdateInput
from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack
from tests.django.project.settings import SETTINGS
from tests.support.asgi_server import serve
from tests.support.wsgi_server import serve_wsgi

ADDRESS = "boss@corp.example"
# Sessions in signed cookies: the project needs no session table.
SESSIONS = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]
ROADS = ["backend-session", "rest-framework"]


@pytest.fixture(params=["uvicorn", "wsgi"])
def base_url(request: pytest.FixtureRequest) -> Iterator[str]:
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    middleware = [SETTINGS["MIDDLEWARE"][0], *SESSIONS, *SETTINGS["MIDDLEWARE"][1:]]
    with override_settings(
        MIDDLEWARE=middleware, SESSION_ENGINE="django.contrib.sessions.backends.signed_cookies"
    ):
        if request.param == "uvicorn":
            with serve(ASGIHandler()) as url:
                yield url
        else:
            with serve_wsgi(WSGIHandler()) as url:
                yield url


def sign_in(base_url: str, road: str, token: str, organization_id: str) -> dict[str, Any]:
    """The Django user the principal of ``token`` is signed in as, by ``road``."""
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": organization_id}
    with httpx.Client(base_url=base_url, timeout=30) as client:
        if road == "rest-framework":
            response = client.get("/public/api/django-user/", headers=headers)
            assert response.status_code == 200, response.text
            return dict(response.json())
        response = client.get("/public/token-login/", headers=headers)
        assert response.status_code == 200, response.text
        signed_in = dict(response.json())
        # The next request of the session: the user Django's middleware finds for it.
        seen = client.get("/public/session-user/")
        assert (seen.status_code, seen.json()) == (200, signed_in)
        return signed_in


def hand_on_the_address(memory: MemoryStack, first: Any) -> tuple[Any, str]:
    """The first principal moves to another address, and a new user of its organisation takes
    the old one."""
    moved = UserUpdateInput(email="alice@elsewhere.example")
    run_sync(memory.provider.update_user(first.id, moved, first.organization_id))
    return memory.user_with_token(
        first.organization_id, email=ADDRESS, is_verified=True, first_name="Bob"
    )


def of_another_organization(memory: MemoryStack, first: Any) -> tuple[Any, str]:
    return memory.user_with_token("org-2", email=ADDRESS, is_verified=True, first_name="Mallory")


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("second_holder", [of_another_organization, hand_on_the_address])
def test_a_mirrored_django_user_is_never_handed_to_another_principal(
    memory: MemoryStack, base_url: str, road: str, second_holder: Any
) -> None:
    alice, alice_token = memory.user_with_token(
        "org-1", email=ADDRESS, is_verified=True, first_name="Alice"
    )
    first = sign_in(base_url, road, alice_token, "org-1")
    assert first["django_user"] is not None
    get_user_model().objects.filter(pk=first["django_user"]).update(is_superuser=True)

    other, other_token = second_holder(memory, alice)
    second = sign_in(base_url, road, other_token, other.organization_id)
    assert second["django_user"] not in (None, first["django_user"])
    assert (second["superuser"], second["first_name"]) == (False, other.first_name)

    kept = get_user_model().objects.get(pk=first["django_user"])
    assert (kept.first_name, kept.is_superuser, kept.kavex_id) == ("Alice", True, alice.id)
    again = sign_in(base_url, road, alice_token, "org-1")
    assert (again["django_user"], again["superuser"]) == (first["django_user"], True)
