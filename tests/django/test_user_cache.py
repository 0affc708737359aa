"""The user mirror's cache under a real server, on the caches a project runs: one that refuses
keys as Django's memcached backends do, and one that cannot be reached. Any principal Kavex
accepts gets its Django user, through ``KavexBackend`` and the REST framework's
``KavexAuthentication`` alike; a cache that fails costs a database read and one WARNING per
cause and interval, never the sign-in."""

from __future__ import annotations

import logging
import uuid
from collections.abc import Iterator

import pytest
from django.test import override_settings

from kavex.core.subject_ids import MAX_SUBJECT_LENGTH
from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack
from tests.django.mirror_roads import ROADS, serve_with_sessions, sign_in
from tests.support.log_lines import log_lines

LOGGER = "kavex.django.user_sync"
COMPONENT = str(uuid.UUID(int=7))


def federated(length: int) -> str:
    """An id of a federated user, as Keycloak gives one: "f:<component>:<username>"."""
    prefix = f"f:{COMPONENT}:"
    return prefix + "u" * (length - len(prefix))


# A UUID; federated ids of 240, 294 and the longest 320 characters; one with a space.
PRINCIPAL_IDS = [
    str(uuid.UUID(int=1)),
    federated(240),
    federated(294),
    federated(MAX_SUBJECT_LENGTH),
    f"f:{COMPONENT}:ann smith",
]


def caching(backend: str) -> override_settings:
    return override_settings(
        CACHES={"default": {"BACKEND": f"tests.support.django_caches.{backend}"}}
    )


@pytest.fixture(params=["uvicorn", "wsgi"])
def server(request: pytest.FixtureRequest) -> str:
    return str(request.param)


@pytest.fixture
def memcached_rules(server: str) -> Iterator[str]:
    with caching("MemcachedKeyRules"), serve_with_sessions(server) as url:
        yield url


@pytest.fixture
def unreachable_cache(server: str) -> Iterator[str]:
    with caching("UnreachableCache"), serve_with_sessions(server) as url:
        yield url


def _token(memory: MemoryStack, principal_id: str) -> str:
    principal = memory.provider.seed_user(principal_id, "org-1")
    return str(run_sync(memory.provider.create_session(principal, "org-1")).access_token)


@pytest.mark.parametrize("road", ROADS)
def test_a_cache_with_memcached_s_key_rules_pairs_any_principal(
    memory: MemoryStack, memcached_rules: str, road: str, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, LOGGER)
    tokens = {principal_id: _token(memory, principal_id) for principal_id in PRINCIPAL_IDS}
    first = {
        principal_id: sign_in(memcached_rules, road, token, "org-1")["django_user"]
        for principal_id, token in tokens.items()
    }
    assert None not in first.values() and len(set(first.values())) == len(PRINCIPAL_IDS)
    again = {
        principal_id: sign_in(memcached_rules, road, token, "org-1")["django_user"]
        for principal_id, token in tokens.items()
    }
    assert again == first
    # Every key was taken: no sign-in went without the cache.
    assert not [line for line in log_lines(caplog, LOGGER) if "cache" in line]


@pytest.mark.parametrize("road", ROADS)
def test_a_cache_that_cannot_be_reached_costs_a_database_read_never_the_sign_in(
    memory: MemoryStack, unreachable_cache: str, road: str, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.WARNING, LOGGER)
    tokens = [_token(memory, principal_id) for principal_id in PRINCIPAL_IDS[:2]]
    first = [sign_in(unreachable_cache, road, token, "org-1")["django_user"] for token in tokens]
    assert None not in first and len(set(first)) == 2
    again = [sign_in(unreachable_cache, road, token, "org-1")["django_user"] for token in tokens]
    assert again == first
    assert log_lines(caplog, LOGGER, logging.WARNING) == [
        "The Django user mirror's cache 'default' failed (ConnectionRefusedError: [Errno 111] "
        "Connection refused); pairings are read from the database meanwhile"
    ]
