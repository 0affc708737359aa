from __future__ import annotations

import logging
from typing import Any

import pytest
from django.contrib.auth import get_user_model
from django.core.cache import cache
from django.core.cache.backends.base import memcache_key_warnings
from django.db import connection
from django.test import override_settings
from django.test.utils import CaptureQueriesContext
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core import interval_lines
from kavex.core.subject_ids import MAX_SUBJECT_LENGTH
from kavex.core.types.user import User
from kavex.django.conf import reload_settings
from kavex.django.user_sync import (
    _CACHE_FAILURE_INTERVAL,
    UserSynchronizer,
    get_user_synchronizer,
    reset_user_synchronizer,
)
from tests.support.fake_clock import install_clock
from tests.support.log_lines import log_lines

LOGGER = "kavex.django.user_sync"


def identity(user_id: str = "kx-0001-aaaa", **fields: Any) -> User:
    return User(id=user_id, organization_id="org-1", **fields)


def entry(kavex_user_id: str) -> str:
    """The cache key of a principal's pairing."""
    return UserSynchronizer()._get_cache_key(kavex_user_id)


def existing(**fields: Any) -> Any:
    return get_user_model().objects.create(**fields)


def with_kavex(**kavex: Any) -> None:
    with override_settings(KAVEX=kavex):
        reload_settings()


@pytest.fixture
def pairing_by_address() -> None:
    """The project lets principals of org-1 take its accounts by address."""
    with_kavex(MIRROR_LINK_BY_EMAIL_ORGANIZATIONS=["org-1"])


def test_a_new_identity_is_provisioned_linked_and_cached() -> None:
    kavex_user = identity(email="ada@example.com", username="ada", first_name="Ada")
    django_user = UserSynchronizer().sync_user(kavex_user)
    stored = get_user_model().objects.get(pk=django_user.pk)
    assert (stored.username, stored.email, stored.first_name, stored.kavex_id) == (
        "ada",
        "ada@example.com",
        "Ada",
        kavex_user.id,
    )
    assert not stored.has_usable_password()
    assert not stored.is_staff and not stored.is_superuser
    assert django_user._kavex_user is kavex_user
    assert cache.get(entry(kavex_user.id)) == stored.pk


def test_a_cached_pairing_costs_one_query_and_refreshes_nothing() -> None:
    sync = UserSynchronizer()
    first = sync.sync_user(identity(email="ada@example.com", first_name="Ada"))
    with CaptureQueriesContext(connection) as queries:
        again = sync.sync_user(identity(email="ada@example.com", first_name="Changed"))
    assert len(queries) == 1
    assert again.pk == first.pk and again.first_name == "Ada"
    assert not hasattr(again, "_kavex_user")

    sync.invalidate_cache(first._kavex_user.id)
    assert sync.sync_user(identity(email="ada@example.com", first_name="Changed")).first_name == (
        "Changed"
    )


def test_a_cache_entry_of_a_deleted_user_is_replaced() -> None:
    sync = UserSynchronizer()
    first = sync.sync_user(identity(email="ada@example.com"))
    get_user_model().objects.filter(pk=first.pk).delete()
    second = sync.sync_user(identity(email="ada@example.com"))
    assert second.pk != first.pk
    assert cache.get(entry("kx-0001-aaaa")) == second.pk


@pytest.mark.parametrize("seconds", [0, -1])
def test_without_caching_the_cache_is_never_touched(seconds: int) -> None:
    sync = UserSynchronizer(cache_seconds=seconds)
    sync.sync_user(identity(email="ada@example.com"))
    cache.set(entry("kx-0001-aaaa"), "kept")
    sync.invalidate_cache("kx-0001-aaaa")
    assert cache.get(entry("kx-0001-aaaa")) == "kept"
    assert sync.sync_user(identity(email="ada@example.com")) is not None


def test_with_sync_off_nothing_is_queried() -> None:
    with_kavex(USER_MODEL_SYNC=False)
    with CaptureQueriesContext(connection) as queries:
        assert UserSynchronizer().sync_user(identity(email="ada@example.com")) is None
    assert len(queries) == 0


@pytest.mark.usefixtures("pairing_by_address")
def test_an_identity_that_vouches_for_its_address_links_the_one_holder() -> None:
    holder = existing(username="ada", email="Ada@Example.com ")
    django_user = UserSynchronizer().sync_user(identity(email="ada@example.com", is_verified=True))
    assert django_user.pk == holder.pk
    assert get_user_model().objects.get(pk=holder.pk).kavex_id == "kx-0001-aaaa"


@pytest.mark.parametrize(
    ("holders", "verified", "reason"),
    [
        (["ada@example.com"], False, "the identity does not vouch for it"),
        (["ada@example.com", "ADA@example.com"], True, "several users share it"),
    ],
)
@pytest.mark.usefixtures("pairing_by_address")
def test_no_account_is_handed_over_or_duplicated_by_an_address(
    holders: list[str], verified: bool, reason: str, caplog: pytest.LogCaptureFixture
) -> None:
    for number, email in enumerate(holders):
        existing(username=f"holder{number}", email=email)
    caplog.set_level(logging.WARNING, LOGGER)
    assert (
        UserSynchronizer().sync_user(identity(email="ada@example.com", is_verified=verified))
        is None
    )
    assert get_user_model().objects.filter(kavex_id__isnull=False).count() == 0
    assert get_user_model().objects.count() == len(holders)
    assert caplog.messages == [f"Not linking a Django user by e-mail address: {reason}"]


@pytest.mark.parametrize("lookalike", ["ada@example.co", "xada@example.com", "ada_example.com"])
def test_only_an_equal_address_counts(lookalike: str) -> None:
    existing(username="other", email=lookalike)
    created = UserSynchronizer().sync_user(identity(email="ada@example.com", is_verified=True))
    assert created.username == "ada"


@pytest.mark.parametrize(
    ("holder", "vouched"),
    [
        ("kate@example.com", "\u212aate@example.com"),  # the Kelvin sign lower-cases to "k"
        ("\u212aate@example.com", "kate@example.com"),
    ],
)
@pytest.mark.usefixtures("pairing_by_address")
def test_a_letter_that_only_folds_into_an_ascii_one_makes_another_address(
    holder: str, vouched: str
) -> None:
    kept = existing(username="holder", email=holder)
    created = UserSynchronizer().sync_user(
        identity(email=vouched, username="newcomer", is_verified=True)
    )
    assert (created.username, created.email) == ("newcomer", vouched)
    assert get_user_model().objects.get(pk=kept.pk).kavex_id is None


def test_a_linked_user_is_found_by_its_identity_id_and_updated() -> None:
    linked = existing(username="ada", email="old@example.com", kavex_id="kx-0001-aaaa")
    django_user = UserSynchronizer().sync_user(
        identity(email="new@example.com", is_active=False, last_name=None)
    )
    stored = get_user_model().objects.get(pk=linked.pk)
    assert django_user.pk == linked.pk
    assert (stored.email, stored.is_active, stored.username) == ("new@example.com", False, "ada")


def test_without_provisioning_an_unknown_identity_has_no_user() -> None:
    with_kavex(JIT_PROVISIONING_ENABLED=False)
    assert UserSynchronizer().sync_user(identity(email="ada@example.com")) is None
    assert get_user_model().objects.count() == 0


@pytest.mark.parametrize(
    ("fields", "taken", "username"),
    [
        ({"email": "jane.Doe@example.com"}, [], "jane.Doe"),
        ({"email": "jane.Doe@example.com"}, ["jane.Doe", "jane.Doe_1"], "jane.Doe_2"),
        ({"display_name": "Ada  King"}, [], "ada__king"),
        ({}, [], "user_kx-0001-"),
        ({"username": "own", "email": "a@example.com"}, [], "own"),
        # A username another Django user has (a project account, another organisation's
        # namesake) is de-duplicated as a made one is.
        ({"username": "admin"}, ["admin"], "admin_1"),
        ({"username": "admin", "email": "boss@example.com"}, ["admin", "admin_1"], "admin_2"),
        # A username of nothing but blanks (once the characters no column keeps are gone) is
        # none: the name is made as for a principal without one.
        ({"username": "  ", "email": "jane@example.com"}, [], "jane"),
        ({"username": "\x00 \t", "display_name": "Ada King"}, [], "ada_king"),
        # Blanks around a name (a no-break space is one once normalised) are no part of it,
        # as Django's forms strip them: " admin " would look like the taken "admin".
        ({"username": " admin "}, ["admin"], "admin_1"),
        ({"username": "admin\u00a0"}, ["admin"], "admin_1"),
        ({"username": "\tann\u3000"}, [], "ann"),
        # Cut to the 150 characters Django's username takes, its suffix included.
        ({"username": "a" * 160}, [], "a" * 150),
        ({"username": "a" * 160}, ["a" * 150], "a" * 148 + "_1"),
    ],
)
def test_usernames_come_from_the_identity(
    fields: dict[str, Any], taken: list[str], username: str
) -> None:
    for name in taken:
        existing(username=name)
    assert UserSynchronizer().sync_user(identity(**fields)).username == username


@pytest.mark.parametrize(
    ("fields", "first", "last"),
    [
        ({"display_name": "Ada King Lovelace"}, "Ada", "King Lovelace"),
        ({"display_name": "Ada"}, "Ada", ""),
        ({"display_name": " Ada"}, "", "Ada"),
        ({"display_name": "Ada King", "last_name": "Byron"}, "Ada", "King"),
        ({"display_name": "Ada King", "first_name": ""}, "Ada", "King"),
    ],
)
def test_names_fall_back_on_the_display_name(fields: dict[str, Any], first: str, last: str) -> None:
    django_user = UserSynchronizer().sync_user(identity(**fields))
    stored = get_user_model().objects.get(pk=django_user.pk)
    assert (stored.first_name, stored.last_name) == (first, last)


def test_a_custom_mapping_applies_at_creation_only() -> None:
    sync = UserSynchronizer(cache_seconds=0, field_mapping={"display_name": "last_name"})
    created = sync.sync_user(identity(display_name="Countess", first_name="Ada"))
    assert created.last_name == "Countess"
    updated = sync.sync_user(identity(display_name="Other", first_name="Ada", last_name=None))
    assert updated.last_name == "Countess"


def test_a_concurrent_creation_recovers_the_other_sign_ins_user(
    caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch
) -> None:
    sync = UserSynchronizer(cache_seconds=0)
    winner = sync.sync_user(identity(email="ada@example.com", username="ada"))
    # The other sign-in committed between this one's look-up and its insert.
    monkeypatch.setattr(
        sync, "_get_or_create_user", lambda kavex_user: sync._create_user(kavex_user)
    )
    caplog.set_level(logging.WARNING, LOGGER)
    recovered = sync.sync_user(identity(email="ada@example.com", username="ada"))
    assert recovered.pk == winner.pk
    assert caplog.messages == []
    assert get_user_model().objects.count() == 1


def test_a_username_lost_to_a_concurrent_sign_in_takes_the_next_free_one(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    existing(username="ann")  # a namesake's sign-in saved it after this one found it free
    sync = UserSynchronizer(cache_seconds=0)
    probe, stale = sync._username_taken, [False]
    monkeypatch.setattr(
        sync, "_username_taken", lambda username: stale.pop() if stale else probe(username)
    )
    created = sync.sync_user(identity(username="ann"))
    assert get_user_model().objects.get(pk=created.pk).username == "ann_1"


def test_a_conflict_on_another_unique_field_is_tried_once(
    caplog: pytest.LogCaptureFixture,
) -> None:
    """The project's model refuses the user for a column of its own: no retry under other
    usernames, one WARNING."""
    existing(username="holder", kavex_id="kx-taken")
    caplog.set_level(logging.WARNING, LOGGER)
    sync = UserSynchronizer(cache_seconds=0, field_mapping={"display_name": "kavex_id"})
    with CaptureQueriesContext(connection) as queries:
        assert sync.sync_user(identity(username="ann", display_name="kx-taken")) is None
    inserts = [query for query in queries if query["sql"].startswith("INSERT INTO")]
    assert len(inserts) == 1
    assert [message.split(":")[0] for message in caplog.messages] == [
        "Failed to create Django user (integrity error)"
    ]


@pytest.mark.parametrize(
    ("fields", "kept"),
    [
        # Names are cut to the 150 characters the model's name fields keep.
        ({"display_name": "A " + "b" * 200}, ("a_" + "b" * 148, "A", "b" * 150, "")),
        (
            {"first_name": "c" * 200, "last_name": "d" * 151},
            ("user_kx-0001-", "c" * 150, "d" * 150, ""),
        ),
        # A cut address would be somebody else's: one beyond the model's 254 is left out.
        ({"email": "e" * 250 + "@example.com"}, ("e" * 150, "", "", "")),
    ],
)
def test_texts_longer_than_the_model_keeps_never_cost_the_django_user(
    fields: dict[str, str], kept: tuple[str, ...]
) -> None:
    created = UserSynchronizer(cache_seconds=0).sync_user(identity(**fields))
    assert created is not None
    stored = get_user_model().objects.get(pk=created.pk)
    assert (stored.username, stored.first_name, stored.last_name, stored.email) == kept


def test_a_failed_creation_leaves_no_row(
    caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch
) -> None:
    sync = UserSynchronizer()

    def broken_link(django_user: Any, kavex_id: str) -> None:
        raise RuntimeError("disk full")

    monkeypatch.setattr(sync, "_link_kavex_id", broken_link)
    assert sync.sync_user(identity(email="ada@example.com")) is None
    assert get_user_model().objects.count() == 0
    assert "Failed to create Django user: disk full" in caplog.text


def test_a_failed_link_keeps_the_created_user(caplog: pytest.LogCaptureFixture) -> None:
    # The link field of a Django user another principal holds names this principal's id.
    held = UserSynchronizer().sync_user(identity("kx-other", email="bob@example.com"))
    get_user_model().objects.filter(pk=held.pk).update(kavex_id="kx-0001-aaaa")
    created = UserSynchronizer().sync_user(identity(email="ada@example.com"))
    assert created is not None and created.pk != held.pk
    stored = get_user_model().objects.get(pk=created.pk)
    assert (stored.username, stored.kavex_id) == ("ada", None)
    assert "Failed to link Kavex ID: " in caplog.text


def test_an_id_longer_than_the_link_field_is_linked_by_the_table_alone(
    caplog: pytest.LogCaptureFixture,
) -> None:
    caplog.set_level(logging.WARNING, LOGGER)
    long_id = "kx-" + "a" * 80  # the model's kavex_id takes 64 characters
    sync = UserSynchronizer(cache_seconds=0)
    created = sync.sync_user(identity(long_id, email="ada@example.com"))
    assert get_user_model().objects.get(pk=created.pk).kavex_id is None
    assert sync.sync_user(identity(long_id, email="ada@example.com")).pk == created.pk
    assert caplog.messages == []


def test_the_process_wide_synchroniser_follows_the_settings_after_a_reset() -> None:
    with_kavex(CACHE_USER_SECONDS=5, CACHE_BACKEND="default")
    reset_user_synchronizer()
    first = get_user_synchronizer()
    assert get_user_synchronizer() is first
    assert (first.cache_seconds, first.cache_backend, first.field_mapping) == (5, "default", {})
    with_kavex(CACHE_USER_SECONDS=9)
    assert get_user_synchronizer().cache_seconds == 5
    reset_user_synchronizer()
    assert get_user_synchronizer().cache_seconds == 9


def test_a_cached_pairing_counts_only_while_the_link_holds() -> None:
    """An entry cached by an earlier version (or under an id another principal shares) names
    a Django user linked to someone else: it is dropped, not served."""
    sync = UserSynchronizer()
    alice = sync.sync_user(identity("kx-alice", email="boss@corp.example", is_verified=True))
    cache.set(entry("kx-mallory"), alice.pk)
    mallory = sync.sync_user(
        identity("kx-mallory", email="boss@corp.example", is_verified=True, first_name="Mallory")
    )
    assert mallory.pk != alice.pk
    assert cache.get(entry("kx-mallory")) == mallory.pk
    kept = get_user_model().objects.get(pk=alice.pk)
    assert (kept.kavex_id, kept.first_name) == ("kx-alice", "")


def _active(django_user: Any) -> bool:
    return bool(get_user_model().objects.get(pk=django_user.pk).is_active)


@pytest.mark.parametrize("made_inactive", [False, True])
def test_the_mirror_makes_active_again_only_what_it_made_inactive(made_inactive: bool) -> None:
    sync = UserSynchronizer(cache_seconds=0)
    mirrored = sync.sync_user(identity(email="ada@example.com", is_active=not made_inactive))
    suspended = sync.sync_user(identity(email="ada@example.com", is_active=False))
    assert not _active(suspended)
    assert _active(sync.sync_user(identity(email="ada@example.com", is_active=True)))

    # The project's own block holds, whatever the principal's state.
    get_user_model().objects.filter(pk=mirrored.pk).update(is_active=False)
    for is_active in (True, False, True):
        assert not _active(sync.sync_user(identity(email="ada@example.com", is_active=is_active)))


@pytest.mark.usefixtures("pairing_by_address")
def test_an_account_taken_over_while_inactive_stays_inactive() -> None:
    holder = existing(username="ada", email="ada@example.com", is_active=False)
    taken = UserSynchronizer(cache_seconds=0).sync_user(
        identity(email="ada@example.com", is_verified=True)
    )
    assert taken.pk == holder.pk and not _active(taken)


def test_the_cached_step_is_asked_by_the_principal_id() -> None:
    """A subclass replaces the cached look-up as the documented step it is: given the
    principal's id, it answers a Django user or None."""
    asked: list[Any] = []

    class Recording(UserSynchronizer):
        def _get_cached_user(self, kavex_user_id: str) -> Any:
            asked.append(kavex_user_id)
            return super()._get_cached_user(kavex_user_id)

    sync = Recording()
    first = sync.sync_user(identity(email="ada@example.com"))
    assert sync.sync_user(identity(email="ada@example.com")).pk == first.pk
    assert asked == ["kx-0001-aaaa", "kx-0001-aaaa"]


def test_an_organisation_id_beyond_the_link_is_no_database_error(
    caplog: pytest.LogCaptureFixture,
) -> None:
    caplog.set_level(logging.WARNING, LOGGER)
    principal = User(id="kx-1", organization_id="o" * 321, email="ada@example.com")
    assert UserSynchronizer().sync_user(principal) is None
    assert get_user_model().objects.count() == 0
    assert caplog.messages == [
        "Not mirroring a principal into a Django user: its organisation's id is longer than "
        "320 characters"
    ]


@pytest.mark.usefixtures("pairing_by_address")
def test_an_address_no_column_keeps_pairs_with_no_account() -> None:
    """A vouched address with a NUL in it, in an organisation named for pairing by address:
    no database error; the principal gets a Django user of its own, without the address."""
    existing(username="ada", email="ada@example.com")
    principal = identity(email="ada\x00@example.com", is_verified=True)
    created = UserSynchronizer().sync_user(principal)
    assert created is not None
    assert (created.username, created.email) == ("ada_1", "")


@settings(derandomize=True, max_examples=200, deadline=None)
@given(st.text(min_size=1, max_size=MAX_SUBJECT_LENGTH))
def test_a_cache_key_is_one_memcached_takes_whatever_the_id(principal_id: str) -> None:
    key = entry(principal_id)
    assert key.startswith("kavex_user_sync:")
    assert list(memcache_key_warnings(key)) == []


def test_principals_of_one_organisation_have_keys_of_their_own() -> None:
    ids = ["kx-1", "kx-1 ", "KX-1", "f:c:" + "u" * 300, "f:c:" + "u" * 299 + "v"]
    assert len({entry(principal_id) for principal_id in ids}) == len(ids)


@pytest.mark.parametrize("value", ["not a key", {"pk": 1}, -1])
def test_a_cache_value_that_names_no_user_is_dropped(value: Any) -> None:
    sync = UserSynchronizer()
    cache.set(entry("kx-0001-aaaa"), value)
    created = sync.sync_user(identity(email="ada@example.com"))
    assert created is not None
    assert cache.get(entry("kx-0001-aaaa")) == created.pk


def test_a_cache_that_fails_has_one_line_per_cause_and_interval(
    caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch
) -> None:
    clock = install_clock(monkeypatch, interval_lines)
    caplog.set_level(logging.DEBUG, LOGGER)
    unreachable = {"default": {"BACKEND": "tests.support.django_caches.UnreachableCache"}}
    sync = UserSynchronizer()
    with override_settings(CACHES=unreachable):
        first = sync.sync_user(identity(email="ada@example.com"))
        assert sync.sync_user(identity(email="ada@example.com")).pk == first.pk
        clock.now += _CACHE_FAILURE_INTERVAL
        assert sync.sync_user(identity(email="ada@example.com")).pk == first.pk
    line = (
        "The Django user mirror's cache 'default' failed (ConnectionRefusedError: [Errno 111] "
        "Connection refused); pairings are read from the database meanwhile"
    )
    # Each sign-in asks the cache twice (its read and its write).
    assert log_lines(caplog, LOGGER, logging.WARNING) == [
        line,
        f"{line} (3 more since its last line)",
    ]


NATIVE = {"provider_type": "postgresql"}
KEYCLOAK = {"provider_type": "keycloak"}


@pytest.mark.parametrize(
    ("kavex", "organization", "metadata", "answer"),
    [
        # Unset: the default organisation alone, and none without one.
        ({}, "org-1", KEYCLOAK, "own"),
        ({"DEFAULT_ORGANIZATION_ID": "org-1"}, "org-1", KEYCLOAK, "the account"),
        ({"DEFAULT_ORGANIZATION_ID": "org-1"}, "org-2", KEYCLOAK, "own"),
        # Named: those organisations, in place of the default one.
        ({"MIRROR_LINK_BY_EMAIL_ORGANIZATIONS": ["org-2", "org-1"]}, "org-1", {}, "the account"),
        (
            {"MIRROR_LINK_BY_EMAIL_ORGANIZATIONS": ("org-2",), "DEFAULT_ORGANIZATION_ID": "org-1"},
            "org-1",
            KEYCLOAK,
            "own",
        ),
        (
            {"MIRROR_LINK_BY_EMAIL_ORGANIZATIONS": [], "DEFAULT_ORGANIZATION_ID": "org-1"},
            "org-1",
            {},
            "own",
        ),
        # A native user's verification is its store's callers' word, in any organisation.
        ({"MIRROR_LINK_BY_EMAIL_ORGANIZATIONS": ["org-1"]}, "org-1", NATIVE, None),
        ({"DEFAULT_ORGANIZATION_ID": "org-1"}, "org-1", NATIVE, None),
        ({}, "org-1", NATIVE, "own"),
    ],
)
def test_an_account_is_taken_by_address_only_where_the_project_means_it(
    kavex: dict[str, Any],
    organization: str,
    metadata: dict[str, str],
    answer: str | None,
    caplog: pytest.LogCaptureFixture,
) -> None:
    """The project's account of an address, with no rights of its own, and a principal whose
    identity vouches for that address: the principal takes it, gets a Django user of its own
    beside it (the address plays no part), or none (its identity proves no address)."""
    with_kavex(**kavex)
    account = existing(username="boss", email="boss@corp.example")
    caplog.set_level(logging.WARNING, LOGGER)
    principal = User(
        id="kx-1",
        organization_id=organization,
        email="boss@corp.example",
        is_verified=True,
        metadata=metadata,
    )
    mirrored = UserSynchronizer().sync_user(principal)
    got = None if mirrored is None else "the account" if mirrored.pk == account.pk else "own"
    assert got == answer
    assert get_user_model().objects.get(pk=account.pk).kavex_id == (
        "kx-1" if answer == "the account" else None
    )
    assert len(caplog.messages) == (answer is None)
    assert "corp.example" not in caplog.text
