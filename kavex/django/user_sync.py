"""Mirroring identity users into the project's Django user model.

A Django user belongs to one principal: the integration's link table (``kavex.django.models``)
pairs each mirrored Django user with the organisation and Kavex id of the principal it mirrors,
and a returning principal is found by that link alone. A principal without a link takes over,
in this order, the Django user whose link field (``kavex_id`` and the like, where the model has
one of a type that keeps the id as it is) holds its id, then, only in the organisations the
project names for it, the one Django user that no principal holds and whose address is the
principal's, else a Django user is created just in time, under a username no other Django
user has. By address the mirror takes only what it may hand over: the identity service must
have proved the address (the native store's verification is its callers' word, no proof), and
the Django user must hold no rights of its own in the project (staff, superuser, a group, a
permission, a usable password); a project links an account of its own by its link field or a
``UserLink`` row. A Django user once linked is never handed to another principal. The pairing
is cached under a digest of the principal's id, a key every cache backend takes; a cached
pairing counts only while the link holds, and a cache that fails costs a database read, never
the sign-in.

The mirror makes a Django user inactive while its principal is, and active again only where it
made it inactive itself: the project's own block stays.
"""

from __future__ import annotations

import hashlib
import logging
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from kavex.core.email_address import email_key
from kavex.core.email_linking import vouches_for_email
from kavex.core.email_lookup import sole_holder
from kavex.core.exceptions import ConfigurationError
from kavex.core.interval_lines import IntervalLines
from kavex.core.roles.mappings import ProviderType
from kavex.core.subject_ids import subject_fault
from kavex.django.conf import get_settings

if TYPE_CHECKING:
    from kavex.core.types.user import User

__all__ = ["UserSynchronizer", "get_user_synchronizer", "reset_user_synchronizer"]

logger = logging.getLogger(__name__)

_CACHE_PREFIX = "kavex_user_sync:"
# How many times a first sign-in may lose the username it chose to a concurrent one before it
# gives up; each loss means another Django user took that name, and the next one is tried.
_CREATE_ATTEMPTS = 10
# A cache that fails fails every sign-in alike: one line per cause and interval.
_CACHE_FAILURE_INTERVAL = 60.0
_CACHE_FAILURES = IntervalLines(_CACHE_FAILURE_INTERVAL)
_ID_FIELDS = ("kavex_id", "external_id", "iam_id", "sso_id")
_CREATE_MAPPING = {
    "email": "email",
    "username": "username",
    "first_name": "first_name",
    "last_name": "last_name",
    "is_active": "is_active",
}
_ERR_NO_LINK_TABLE = (
    "The Django user mirror (USER_MODEL_SYNC) keeps each principal's Django user in the table "
    "{table}, which this database lacks: run `python manage.py migrate kavex_django`."
)
# The principal's names are cut to fit the model's fields and lose the characters no column
# keeps; any other text that does not fit so (an address, a mapped value) is left out, for a
# cut one is another's.
_CUT_TO_FIT = frozenset({"username", "first_name", "last_name"})
# The active flag follows the principal by its own rule (``_update_active_flag``).
_UPDATE_MAPPING = (
    ("email", "email"),
    ("first_name", "first_name"),
    ("last_name", "last_name"),
)


def _email_key(email: str) -> str:
    # A Django table may keep spaces around an address; Trim drops the same ones.
    return email_key(email.strip(" "))


def _split_display_name(display_name: str) -> list[str]:
    return display_name.split(" ", 1)


def _save_fields(django_user: Any, fields: list[str]) -> None:
    """Save ``fields`` in a savepoint, so a failure leaves a surrounding transaction usable."""
    from django.db import transaction

    with transaction.atomic():
        django_user.save(update_fields=fields)


def _require_link_table() -> None:
    """``ConfigurationError`` naming the command to run when the link table was never made
    (a project upgraded without ``migrate``), instead of a database error at every sign-in."""
    from django.db import connections, router

    from kavex.django.models import UserLink

    table = UserLink._meta.db_table
    if table not in connections[router.db_for_write(UserLink)].introspection.table_names():
        raise ConfigurationError(_ERR_NO_LINK_TABLE.format(table=table))


def _linked_user(kavex_user: User) -> Any:
    """The Django user linked to ``kavex_user`` (its organisation and its id), or None."""
    from kavex.django.models import UserLink

    link = (
        UserLink.objects.filter(organization_id=kavex_user.organization_id, kavex_id=kavex_user.id)
        .select_related("user")
        .first()
    )
    return None if link is None else link.user


def _link_of(django_user: Any) -> Any:
    """The link of ``django_user`` (read with it where it was selected with it), or None."""
    from kavex.django.models import UserLink

    try:
        return django_user.kavex_user_link
    except UserLink.DoesNotExist:
        return None


def _is_linked_to(django_user: Any, kavex_user: User) -> bool:
    link = _link_of(django_user)
    return (
        link is not None
        and link.organization_id == kavex_user.organization_id
        and link.kavex_id == kavex_user.id
    )


def _is_held(django_user_pk: Any) -> bool:
    from kavex.django.models import UserLink

    return bool(UserLink.objects.filter(user_id=django_user_pk).exists())


def _link_principal(django_user: Any, kavex_user: User, *, deactivated: bool = False) -> None:
    """Record that ``django_user`` mirrors ``kavex_user``; ``IntegrityError`` when either is
    linked already. ``deactivated``: the mirror made it inactive (created it so for an inactive
    principal); a user that was inactive before it was linked is the project's block."""
    from kavex.django.models import UserLink

    UserLink.objects.create(
        organization_id=kavex_user.organization_id,
        kavex_id=kavex_user.id,
        user=django_user,
        deactivated_by_mirror=deactivated,
    )
    logger.info(
        "Linked Django user to Kavex principal",
        extra={"django_user_id": django_user.pk, "kavex_id": kavex_user.id},
    )


def _held_rights(django_user: Any) -> str | None:
    """The first right ``django_user`` holds in the project of its own, named; None for an
    account the mirror may hand to a principal without giving it rights it never had."""
    if getattr(django_user, "is_superuser", False):
        return "superuser status"
    if getattr(django_user, "is_staff", False):
        return "staff status"
    # An empty password (a user made in code without one) checks against nothing.
    usable = getattr(django_user, "has_usable_password", None)
    if getattr(django_user, "password", None) and usable is not None and usable():
        return "a usable password"
    for relation, right in (("groups", "a group"), ("user_permissions", "a permission")):
        related = getattr(django_user, relation, None)
        if related is not None and related.exists():
            return right
    return None


def _log_cache_failure(alias: str, exc: Exception) -> None:
    cause = (alias, type(exc).__name__, str(exc))
    repeats = _CACHE_FAILURES.repeats(cause)
    message = (
        "The Django user mirror's cache %r failed (%s: %s); pairings are read from the "
        "database meanwhile"
    )
    if repeats is None:
        logger.debug(message, *cause)
        return
    more = f" ({repeats} more since its last line)" if repeats else ""
    logger.warning(message + "%s", *cause, more)


def _link_fault(kavex_user: User) -> str | None:
    """Why the link table cannot pair the principal, by the rule of the ids a back end gives
    (one longer, or holding a NUL or another character no column keeps, gets no Django user
    rather than a database error); None where it can."""
    for owner, value in (
        ("its id", kavex_user.id),
        ("its organisation's id", kavex_user.organization_id),
    ):
        fault = subject_fault(value)
        if fault is not None:
            return f"{owner} {fault}"
    return None


def _storable(text: str) -> str:
    """``text`` without the characters no database column keeps: NUL and lone surrogates."""
    return "".join(char for char in text if char != "\x00" and not "\ud800" <= char <= "\udfff")


class UserSynchronizer:
    """Finds, links, creates and updates the Django user of an identity user."""

    def __init__(
        self,
        cache_seconds: int = 300,
        cache_backend: str = "default",
        field_mapping: dict[str, str] | None = None,
    ) -> None:
        self.cache_seconds = cache_seconds
        self.cache_backend = cache_backend
        self.field_mapping: dict[str, str] = field_mapping or {}
        self._user_model: Any = None
        self._link_table_found = False

    @property
    def user_model(self) -> Any:
        if self._user_model is None:
            from django.contrib.auth import get_user_model

            self._user_model = get_user_model()
        return self._user_model

    def _has_field(self, name: str) -> bool:
        """Whether the user model has a field ``name`` of its own: an attribute that is none
        (``AbstractBaseUser``'s ``is_active``) is neither written nor asked in a query."""
        from django.core.exceptions import FieldDoesNotExist

        try:
            return bool(self.user_model._meta.get_field(name).concrete)
        except FieldDoesNotExist:
            return False

    # Synchronisation

    def sync_user(self, kavex_user: User) -> Any:
        """The Django user of ``kavex_user``, or None when sync is off or none can be made;
        ``ConfigurationError`` when the link table was never migrated.

        A user served from the cache is returned as stored, without ``_kavex_user``.
        """
        if not get_settings().USER_MODEL_SYNC:
            return None
        if not self._link_table_found:
            _require_link_table()
            self._link_table_found = True
        fault = _link_fault(kavex_user)
        if fault is not None:
            logger.warning("Not mirroring a principal into a Django user: %s", fault)
            return None
        if self.cache_seconds > 0:
            cached = self._get_cached_user(kavex_user.id)
            # The entry names the principal by its id alone, and may predate the link (or
            # outlive it, or be of a principal of another organisation with the same id): it
            # counts only when the user it names is linked to this very principal.
            if cached is not None and _is_linked_to(cached, kavex_user):
                return cached
            if cached is not None:
                self.invalidate_cache(kavex_user.id)
        django_user = self._get_or_create_user(kavex_user)
        if django_user is None:
            return None
        self._update_user_fields(django_user, kavex_user)
        django_user._kavex_user = kavex_user
        if self.cache_seconds > 0:
            self._cache_user(kavex_user.id, django_user)
        return django_user

    def invalidate_cache(self, kavex_user_id: str) -> None:
        """Forget the cached Django user of ``kavex_user_id``, so the next request reads it again."""
        if self.cache_seconds > 0:
            self._cache_call(lambda cache, key: cache.delete(key), kavex_user_id)

    # Cache

    def _get_cache(self) -> Any:
        from django.core.cache import caches

        return caches[self.cache_backend]

    def _get_cache_key(self, kavex_user_id: str) -> str:
        # A digest: bounded and of safe characters whatever the id (memcached refuses a key
        # beyond 250 characters or with a space, and an id may be 320 characters with spaces).
        digest = hashlib.sha256(kavex_user_id.encode("utf-8", "surrogatepass")).hexdigest()
        return f"{_CACHE_PREFIX}{digest}"

    def _get_cached_user(self, kavex_user_id: str) -> Any:
        """The Django user the cache entry of ``kavex_user_id`` names, read with its link; an
        entry whose user is gone is deleted."""
        from django.core.exceptions import ValidationError

        pk = self._cache_call(lambda cache, key: cache.get(key), kavex_user_id)
        if pk is None:
            return None
        model = self.user_model
        try:
            return model.objects.select_related("kavex_user_link").get(pk=pk)
        # A value that is no key of the model (another program's, under the same key) too.
        except (model.DoesNotExist, ValidationError, ValueError, TypeError):
            self.invalidate_cache(kavex_user_id)
            return None

    def _cache_user(self, kavex_user_id: str, django_user: Any) -> None:
        self._cache_call(
            lambda cache, key: cache.set(key, django_user.pk, timeout=self.cache_seconds),
            kavex_user_id,
        )

    def _cache_call(self, call: Callable[[Any, str], Any], kavex_user_id: str) -> Any:
        """What ``call`` answers for the cache and the key of ``kavex_user_id``; None when the
        cache fails or refuses it: the pairing is then read from the database, as uncached."""
        try:
            return call(self._get_cache(), self._get_cache_key(kavex_user_id))
        except Exception as exc:  # any cache backend's own failure (a refused key, no server)
            _log_cache_failure(self.cache_backend, exc)
            return None

    # Look-up and linking

    def _get_or_create_user(self, kavex_user: User) -> Any:
        django_user = self._find_linked(kavex_user)
        if django_user is not None:
            return django_user
        if kavex_user.email and self._has_field("email") and _pairs_by_address(kavex_user):
            holders = self._users_with_email(kavex_user.email)
            if holders:
                refusal = _refusal_by_address(holders, kavex_user)
                if refusal is not None:
                    # Provisioning would only add another account for the same address.
                    logger.warning(
                        "Not linking a Django user by e-mail address: %s",
                        refusal,
                        extra={"kavex_id": kavex_user.id},
                    )
                    return None
                return self._take_over(holders[0], kavex_user)
        if not get_settings().JIT_PROVISIONING_ENABLED:
            return None
        return self._create_user(kavex_user)

    def _find_linked(self, kavex_user: User) -> Any:
        """The Django user linked to ``kavex_user``; a user whose link field names it, and
        that no other principal holds, is linked now (a link made before the link table)."""
        linked = _linked_user(kavex_user)
        if linked is not None:
            return linked
        django_user = self._find_by_kavex_id(kavex_user.id)
        if django_user is None or _is_held(django_user.pk):
            return None
        return self._take_over(django_user, kavex_user)

    def _take_over(self, django_user: Any, kavex_user: User) -> Any:
        """Link ``django_user`` to ``kavex_user`` and return it; when it or the principal was
        linked meanwhile, the principal's own linked user (or None)."""
        from django.db import IntegrityError, transaction

        try:
            with transaction.atomic():
                _link_principal(django_user, kavex_user)
        except IntegrityError:
            return _linked_user(kavex_user)
        field = self._link_field()
        if field is not None and str(getattr(django_user, field)) != kavex_user.id:
            self._link_kavex_id(django_user, kavex_user.id)
        return django_user

    def _link_field(self) -> str | None:
        return next((field for field in _ID_FIELDS if self._has_field(field)), None)

    def _keeps_id(self, field_name: str, kavex_id: str) -> bool:
        """Whether the model's field ``field_name`` keeps ``kavex_id`` as it is, so that it
        names this principal alone: a text field an id within its length, a UUID field a UUID
        in its canonical form (the native store's ids), a field of another type an id that its
        own form reads back as; an attribute that is no model field, none. A principal whose
        id the field cannot keep is linked by the link table alone."""
        from django.core.exceptions import FieldDoesNotExist, ValidationError
        from django.db.models import Field

        try:
            field = self.user_model._meta.get_field(field_name)
            if not isinstance(field, Field):
                return False
            value = field.to_python(kavex_id)
            field.run_validators(value)
        except (FieldDoesNotExist, ValidationError):
            return False
        return str(value) == kavex_id

    def _find_by_kavex_id(self, kavex_id: str) -> Any:
        from django.core.exceptions import FieldError

        model = self.user_model
        for field in _ID_FIELDS:
            if not self._has_field(field) or not self._keeps_id(field, kavex_id):
                continue
            try:
                return model.objects.get(**{field: kavex_id})
            except (model.DoesNotExist, model.MultipleObjectsReturned, FieldError):
                continue
        return None

    def _users_with_email(self, email: str) -> list[Any]:
        """At most two Django users that no principal holds whose address is one with
        ``email``."""
        from django.db.models import Value
        from django.db.models.functions import Lower, Trim

        from kavex.django.models import UserLink

        key = _email_key(email)
        local, at, _ = key.rpartition("@")
        if not at or _storable(key) != key:
            return []  # no Django user holds an address that no column keeps
        # The database narrows the candidates by the local part, which both sides lower alike
        # on any backend; it may fold letters the address rule keeps apart, and a domain's
        # letters other than ASCII ones it may not fold at all (SQLite), so that rule decides.
        candidates = (
            self.user_model.objects.annotate(_kavex_email=Lower(Trim("email")))
            .filter(_kavex_email__startswith=Lower(Value(f"{local}@")))
            .exclude(pk__in=UserLink.objects.values("user_id"))
            .order_by("pk")
        )
        field = self._link_field()
        # A user whose link field is filled in belongs to the principal it names. Read here,
        # not in the query: a field of another type than text (a UUID) admits no "" there.
        return [
            user
            for user in candidates
            if _email_key(user.email) == key and (field is None or not getattr(user, field))
        ][:2]

    def _link_kavex_id(self, django_user: Any, kavex_id: str) -> None:
        """Write the principal's id into the model's link field, where it has one that keeps
        the id."""
        for field in _ID_FIELDS:
            if not self._has_field(field) or not self._keeps_id(field, kavex_id):
                continue
            try:
                setattr(django_user, field, kavex_id)
                _save_fields(django_user, [field])
                logger.info(
                    "Linked Kavex ID to Django user",
                    extra={"django_user_id": django_user.pk, "kavex_id": kavex_id},
                )
                return
            except Exception as exc:
                logger.warning("Failed to link Kavex ID: %s", exc)

    # Creation

    def _create_user(self, kavex_user: User) -> Any:
        """A new Django user linked to ``kavex_user``, under a username no other Django user
        has; None when none can be made."""
        from django.db import IntegrityError

        user_data = self._map_fields(kavex_user)
        wanted = user_data.get("username")
        if isinstance(wanted, str) and not wanted.strip():
            wanted = None  # blanks alone name nobody: made as for a principal without one
        failure: IntegrityError | None = None
        for _ in range(_CREATE_ATTEMPTS):
            if self._has_field("username"):
                user_data["username"] = (
                    self._free_username(wanted) if wanted else self._generate_username(kavex_user)
                )
            try:
                return self._insert_linked(user_data, kavex_user)
            except IntegrityError as exc:
                failure = exc
            except Exception as exc:
                logger.exception("Failed to create Django user: %s", exc)
                return None
            # A concurrent first sign-in linked this principal meanwhile, or took the username
            # (another principal of that name): then the next free one is tried.
            linked = self._find_linked(kavex_user)
            if linked is not None:
                return linked
            if not self._username_taken(user_data.get("username")):
                break  # another unique field of the project's model refused it
            logger.debug("A concurrent sign-in took the username; trying the next one")
        logger.warning("Failed to create Django user (integrity error): %s", failure)
        return None

    def _insert_linked(self, user_data: dict[str, Any], kavex_user: User) -> Any:
        """Save a Django user of ``user_data`` and its link to ``kavex_user`` in one
        transaction; ``IntegrityError`` (nothing saved) when a unique column refuses it."""
        from django.db import transaction

        with transaction.atomic():
            django_user = self.user_model(**user_data)
            django_user.set_unusable_password()
            django_user.save()
            _link_principal(
                django_user, kavex_user, deactivated=user_data.get("is_active") is False
            )
            self._link_kavex_id(django_user, kavex_user.id)
        logger.info(
            "JIT provisioned Django user from Kavex",
            extra={
                "django_user_id": django_user.pk,
                "kavex_id": kavex_user.id,
                "email": kavex_user.email,
            },
        )
        return django_user

    def _map_fields(self, kavex_user: User) -> dict[str, Any]:
        mapping = {**_CREATE_MAPPING, **self.field_mapping}
        user_data: dict[str, Any] = {}
        for identity_field, django_field in mapping.items():
            if not self._has_field(django_field):
                continue
            value = self._fitted(django_field, getattr(kavex_user, identity_field, None))
            if value is not None:
                user_data[django_field] = value
        if "first_name" not in user_data and kavex_user.display_name:
            parts = _split_display_name(kavex_user.display_name)
            if self._has_field("first_name"):
                user_data["first_name"] = self._fitted("first_name", parts[0])
            if len(parts) == 2 and self._has_field("last_name"):
                user_data["last_name"] = self._fitted("last_name", parts[1])
        return user_data

    def _max_length(self, field_name: str) -> int | None:
        """The length the model's field ``field_name`` takes at most; None for no limit."""
        from django.core.exceptions import FieldDoesNotExist

        try:
            return getattr(self.user_model._meta.get_field(field_name), "max_length", None)
        except FieldDoesNotExist:
            return None

    def _fitted(self, field_name: str, value: Any) -> Any:
        """``value`` as the model's field ``field_name`` keeps it: a name without the
        characters no column keeps, cut to the field's length; any other text that does not
        fit so None (left out)."""
        if not isinstance(value, str):
            return value
        kept, limit = _storable(value), self._max_length(field_name)
        if field_name in _CUT_TO_FIT:
            return kept[:limit]
        return value if kept == value and (limit is None or len(value) <= limit) else None

    def _generate_username(self, kavex_user: User) -> str:
        """The first free username made from the principal's address, else its display name,
        else its id."""
        local = (kavex_user.email or "").split("@", 1)[0]
        display = (kavex_user.display_name or "").lower().replace(" ", "_")
        for base in (local, display):
            if _storable(base).strip():
                return self._free_username(base)
        return self._free_username(f"user_{kavex_user.id[:8]}")

    def _free_username(self, base: str) -> str:
        """The first of ``base``, ``base_1``, ``base_2``... that no Django user has, each cut
        to the length the model's username takes; in the form the model keeps usernames in
        (Django's own, NFKC) and without blanks around it (as Django's forms take a name), so
        that a look-alike of a taken name is that name."""
        base, limit = _storable(base), self._max_length("username")
        normalize = getattr(self.user_model, "normalize_username", None)
        if normalize is not None:
            base = normalize(base)
        base = base.strip()
        counter = 0
        while True:
            suffix = f"_{counter}" if counter else ""
            cut = base if limit is None else base[: limit - len(suffix)].rstrip()
            candidate = cut + suffix
            if not self._username_taken(candidate):
                return candidate
            counter += 1

    def _username_taken(self, username: str | None) -> bool:
        # In any letter case: a project may hold its usernames unique so (a constraint on the
        # lowered name), and Django's own forms take no name that differs only in case.
        return username is not None and bool(
            self.user_model.objects.filter(username__iexact=username).exists()
        )

    # Updates

    def _update_field_if_changed(
        self, django_user: Any, field_name: str, new_value: Any, updated_fields: list[str]
    ) -> None:
        if not self._has_field(field_name):
            return
        new_value = self._fitted(field_name, new_value)
        if new_value is None:
            return
        if getattr(django_user, field_name, None) != new_value:
            setattr(django_user, field_name, new_value)
            updated_fields.append(field_name)

    def _update_display_name_fields(
        self, django_user: Any, kavex_user: User, updated_fields: list[str]
    ) -> None:
        if not kavex_user.display_name or kavex_user.first_name:
            return
        parts = _split_display_name(kavex_user.display_name)
        self._update_field_if_changed(django_user, "first_name", parts[0], updated_fields)
        if len(parts) == 2:
            self._update_field_if_changed(django_user, "last_name", parts[1], updated_fields)

    def _update_active_flag(
        self, django_user: Any, kavex_user: User, updated_fields: list[str]
    ) -> bool | None:
        """Make ``django_user`` inactive while its principal is, and active again when the
        mirror made it inactive; the new ``deactivated_by_mirror`` of its link when that
        changes, else None. A user the project deactivated stays inactive."""
        if not self._has_field("is_active"):
            return None
        link = _link_of(django_user)
        by_mirror = link is not None and link.deactivated_by_mirror
        if kavex_user.is_active is False and django_user.is_active is not False:
            self._update_field_if_changed(django_user, "is_active", False, updated_fields)
            return None if by_mirror else True
        if kavex_user.is_active is True and django_user.is_active is False and by_mirror:
            self._update_field_if_changed(django_user, "is_active", True, updated_fields)
            return False
        if by_mirror and django_user.is_active is not False:
            return False  # the project made it active again meanwhile
        return None

    def _update_user_fields(self, django_user: Any, kavex_user: User) -> None:
        from django.db import transaction

        from kavex.django.models import UserLink

        updated_fields: list[str] = []
        for identity_field, django_field in _UPDATE_MAPPING:
            self._update_field_if_changed(
                django_user, django_field, getattr(kavex_user, identity_field, None), updated_fields
            )
        self._update_display_name_fields(django_user, kavex_user, updated_fields)
        by_mirror = self._update_active_flag(django_user, kavex_user, updated_fields)
        if not updated_fields and by_mirror is None:
            return
        try:
            with transaction.atomic():
                if updated_fields:
                    django_user.save(update_fields=updated_fields)
                if by_mirror is not None:
                    UserLink.objects.filter(user_id=django_user.pk).update(
                        deactivated_by_mirror=by_mirror
                    )
        except Exception as exc:
            logger.warning("Failed to update Django user: %s", exc)
            return
        logger.debug(
            "Updated Django user fields",
            extra={"django_user_id": django_user.pk, "updated_fields": updated_fields},
        )


def _pairs_by_address(kavex_user: User) -> bool:
    """Whether the project lets principals of ``kavex_user``'s organisation take a Django
    user of theirs by its address: those it names, else its default organisation alone."""
    settings = get_settings()
    named = settings.MIRROR_LINK_BY_EMAIL_ORGANIZATIONS
    if named is None:
        return kavex_user.organization_id == settings.DEFAULT_ORGANIZATION_ID
    return kavex_user.organization_id in named


def _vouched_by_callers(kavex_user: User) -> bool:
    """Whether the principal's verified address is its store's callers' word, no proof of
    the address: the native store verifies an address as whoever creates or updates the
    user says, an organisation's administrator included."""
    return kavex_user.metadata.get("provider_type") == ProviderType.POSTGRESQL.value


def _refusal_by_address(holders: list[Any], kavex_user: User) -> str | None:
    """Why ``kavex_user`` may not take over the Django user of its address, ``holders`` (one
    or two): none where it may."""
    holder = sole_holder(holders)
    if holder is None:
        return "several users share it"
    if not vouches_for_email(kavex_user):
        return "the identity does not vouch for it"
    if _vouched_by_callers(kavex_user):
        return (
            "the native store's verification is the word of whoever made or changed the user "
            "(an organisation's administrator may make a verified user of any address), no "
            "proof; link the Django user to the principal by its link field or a UserLink"
        )
    held = _held_rights(holder)
    if held is not None:
        return (
            f"the Django user holding it has rights of its own in the project ({held}); "
            "link it to the principal by its link field or a UserLink"
        )
    return None


_user_synchronizer: UserSynchronizer | None = None


def get_user_synchronizer() -> UserSynchronizer:
    """The process-wide synchroniser, built from the settings on first use."""
    global _user_synchronizer
    if _user_synchronizer is None:
        settings = get_settings()
        _user_synchronizer = UserSynchronizer(
            cache_seconds=settings.CACHE_USER_SECONDS, cache_backend=settings.CACHE_BACKEND
        )
    return _user_synchronizer


def reset_user_synchronizer() -> None:
    """Drop the process-wide synchroniser; the next use builds one from current settings."""
    global _user_synchronizer
    _user_synchronizer = None
