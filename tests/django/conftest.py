"""Django for the integration's tests: configured once for the run, on a fresh PostgreSQL
database of the run's server, with the test project's user model migrated into it.

Django's modules need configured settings when they are imported, so the configuration
happens here, at import; the database joins it when the first test asks for it.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import django
import pytest
from django.conf import settings

from tests.conftest import drop_database, make_database
from tests.django.project.settings import SETTINGS
from tests.providers.native.conftest import native_database  # noqa: F401
from tests.support import postgres
from tests.support.memory_providers import MemoryApiKeyProvider, MemoryFullstackProvider

if not settings.configured:
    settings.configure(**SETTINGS)
    django.setup()


@pytest.fixture(scope="session", autouse=True)
def django_database(pg_server: postgres.Server) -> Iterator[None]:
    """The run's Django database: made, migrated, and dropped at the end of the run."""
    from django.core.management import call_command
    from django.db import connections

    database = make_database(pg_server)
    settings.DATABASES["default"].update(
        NAME=database.name,
        HOST=pg_server.host,
        PORT=str(pg_server.port),
        USER=pg_server.user,
        PASSWORD=pg_server.password or "",
    )
    try:
        call_command("migrate", verbosity=0)
        yield
    finally:
        connections.close_all()
        drop_database(pg_server, database)


@pytest.fixture(autouse=True)
def fresh_state() -> Iterator[None]:
    """Each test starts without users, cache entries, registered gateway or synchroniser."""
    from django.contrib.auth import get_user_model
    from django.core.cache import cache

    from kavex.django.conf import reload_settings
    from kavex.django.user_sync import reset_user_synchronizer

    yield
    get_user_model().objects.all().delete()
    cache.clear()
    reload_settings()
    reset_user_synchronizer()


class MemoryStack:
    """A gateway over in-memory providers, registered with the Django layer."""

    def __init__(self) -> None:
        from kavex.core.gateway import IAMGateway
        from kavex.django.conf import set_iam_gateway

        self.provider = MemoryFullstackProvider()
        self.api_keys = MemoryApiKeyProvider()
        self.gateway = IAMGateway(
            auth_provider=self.provider,
            user_store=self.provider,
            session_provider=self.provider,
            organization_provider=self.provider,
            api_key_provider=self.api_keys,
            enable_jit_provisioning=True,
        )
        set_iam_gateway(self.gateway)

    def user_with_token(
        self, organization_id: str = "org-1", permissions: tuple[str, ...] = (), **fields: Any
    ) -> tuple[Any, str]:
        """A new user of the organisation and a live access token of theirs; the session's
        user holds ``permissions``."""
        from kavex.core.types.inputs import UserCreateInput
        from kavex.django.utils import run_sync

        user = run_sync(self.provider.create_user(UserCreateInput(**fields), organization_id))
        user = user.model_copy(update={"permissions": list(permissions)})
        token = run_sync(self.provider.create_session(user, organization_id))
        return user, token.access_token


@pytest.fixture
def memory() -> MemoryStack:
    return MemoryStack()
