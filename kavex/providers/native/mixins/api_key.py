"""API keys in the native store: issue, validation, scopes, rotation, retrieval and revocation.

A key is the configured prefix, "_" and 43 random characters. Only a salted hash of it is
stored (and, in encrypted storage mode, a versioned ciphertext), so a presented key is found by
its preview and then verified against each candidate's hash. The preview is cut from the random
part, so it narrows the search to about one row whatever the prefix.
"""

from __future__ import annotations

import asyncio
import base64
import json
import logging
import secrets
import uuid
from collections.abc import Callable, Sequence
from datetime import datetime, timedelta
from enum import Enum
from functools import cached_property
from typing import TYPE_CHECKING, Any, TypeAlias, TypeVar

from sqlalchemy import func, or_, select, text, update
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker

from kavex.core.caller_text import shown_fields, shown_text
from kavex.core.exceptions import (
    ApiKeyNotFoundError,
    ConfigurationError,
    KavexError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.scopes import scopes_not_within
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from kavex.core.types.result import ErrorCode, Result
from kavex.providers.native.column_values import (
    decode_json,
    is_mapping,
    is_storable,
    is_string_list,
    key_is,
)
from kavex.providers.native.grace_period import check_grace_period
from kavex.providers.native.hot_statements import API_KEY_CANDIDATES
from kavex.providers.native.integrity import violation_of
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.mappers import from_db_timestamp, to_db_timestamp
from kavex.providers.native.models import ApiKeyModel
from kavex.providers.native.organization_scope import filed_under, owner_refusal
from kavex.providers.native.organization_state import inactive_organization
from kavex.providers.native.repeatable_writes import write_repeatable
from kavex.providers.native.utils import utcnow_naive
from kavex.providers.native.verified_keys import VerifiedKeys, key_digest

if TYPE_CHECKING:
    from sqlalchemy.sql.elements import ColumnElement

    from kavex.providers.native.config import NativeConfig
    from kavex.providers.native.crypto import ApiKeyHasher, EncryptionBackend

__all__ = [
    "ApiKeyNotFoundError",
    "NativeApiKeyMixin",
    "PostgreSQLApiKeyMixin",
    "ScopeInheritanceError",
    "TierValidationError",
]

logger = logging.getLogger(__name__)

_BASE_MIXIN_REQUIRED = "Must be provided by base mixin"
_SessionFactoryType: TypeAlias = async_sessionmaker[AsyncSession]

_RANDOM_BYTES = 32
# 32 bytes in unpadded URL-safe base64; every generated key ends in this many random characters.
_RANDOM_PART_LENGTH = 43
_PREVIEW_LENGTH = 8
# Width of api_keys.name.
_NAME_MAX = 255
_BOOTSTRAP_SCOPES = ("keys:create", "org:admin")
# Transaction-scoped advisory lock that serialises bootstraps across processes.
_BOOTSTRAP_LOCK_ID = 1096172889
# A key's last_used_at is written at most this often: a stamp per request would be a write
# per request.
LAST_USED_INTERVAL = timedelta(minutes=1)
_NO_ENCRYPTION_HINT = "Set encryption_keys in CryptoConfig or encryption_key in NativeConfig."


class ScopeInheritanceError(ValidationError):
    """Raised when child scopes exceed parent scopes."""

    def __init__(self, invalid_scopes: list[str], message: str | None = None) -> None:
        self.invalid_scopes = invalid_scopes
        if message is None:
            message = _exceeds_parent_message(invalid_scopes)
        super().__init__(message)


class TierValidationError(ValidationError):
    """Raised when a key's tier constraints fail."""

    def __init__(self, tier: ApiKeyTier, message: str) -> None:
        self.tier = tier
        super().__init__(message)


def _exceeds_parent_message(invalid_scopes: Sequence[str]) -> str:
    return "Child scopes exceed parent: " + shown_text(", ".join(invalid_scopes))


def _legacy_key_preview(key: str) -> str:
    """The preview that keys stored before the random-part preview carry: the first 8."""
    return key[:_PREVIEW_LENGTH]


def _presentable(key: str) -> bool:
    """Whether a presented key can be a key at all: text that encodes as UTF-8."""
    if not isinstance(key, str):
        return False
    try:
        key.encode()
    except UnicodeEncodeError:
        return False
    return True


def _dump_json(value: Any) -> str:
    # The default encoding: ", " and ": " separators, non-ASCII written as escapes.
    return json.dumps(value)


def _load_column(text: str | None, what: str, key_id: str, fits: Callable[[Any], bool]) -> Any:
    """The decoded JSON column; None when it is empty, or (after a warning) when it is not
    JSON of the expected shape, so that one damaged row never makes the key unreadable."""
    value = decode_json(text, fits)
    if value is None and text:
        logger.warning("Failed to parse %s JSON for key %s", what, shown_text(key_id))
    return value


def _scopes_of(model: ApiKeyModel) -> list[str]:
    scopes: list[str] | None = _load_column(model.scopes_json, "scopes", model.id, is_string_list)
    return [] if scopes is None else scopes


def _metadata_of(model: ApiKeyModel) -> dict[str, Any]:
    metadata: dict[str, Any] | None = _load_column(
        model.metadata_json, "metadata", model.id, is_mapping
    )
    return {} if metadata is None else metadata


def _storage_mode_of(model: ApiKeyModel) -> KeyStorageMode:
    return KeyStorageMode(model.storage_mode or KeyStorageMode.HASHED.value)


def _binding_mode_of(model: ApiKeyModel) -> KeyBindingMode:
    return KeyBindingMode(model.binding_mode or KeyBindingMode.BEARER.value)


def _previous_hash_in_grace(model: ApiKeyModel, now: datetime) -> str | None:
    """The row's previous hash while its rotation's grace period is open."""
    expires = model.previous_key_expires_at
    if model.previous_key_hash is None or expires is None or expires <= now:
        return None
    return model.previous_key_hash


def _hashes_held(model: ApiKeyModel, now: datetime) -> tuple[str, ...]:
    """The stored hashes that admit a key of the row now."""
    previous = _previous_hash_in_grace(model, now)
    return (model.key_hash,) if previous is None else (model.key_hash, previous)


# The columns of a key row in what the candidates' read returns beside them.
_KEY_COLUMNS = tuple(column.key for column in ApiKeyModel.__table__.columns)


def _key_filter(key_id: str, organization_id: str | None) -> list[ColumnElement[bool]]:
    """Rows of that id, within that organisation when one is given (an empty text included)."""
    conditions: list[ColumnElement[bool]] = [key_is(ApiKeyModel.id, key_id)]
    if organization_id is not None:
        conditions.append(filed_under(ApiKeyModel.organization_id, organization_id))
    return conditions


def _parent_filter(parent_key_id: str, organization_id: str | None) -> list[ColumnElement[bool]]:
    """The key of that id that may parent keys of the organisation: one of its own, or a
    platform key, which parents keys in any organisation; another organisation's key is
    not found."""
    conditions: list[ColumnElement[bool]] = [key_is(ApiKeyModel.id, parent_key_id)]
    if organization_id is not None:
        conditions.append(
            or_(
                filed_under(ApiKeyModel.organization_id, organization_id),
                ApiKeyModel.tier == ApiKeyTier.PLATFORM.value,
            )
        )
    return conditions


def _check_new_key_fields(name: Any, expires_at: Any) -> None:
    """Refuse a name the table cannot hold and an expiry that is not a time (scopes that are no
    list of text were refused before, as every parameter's kind is)."""
    if not is_storable(name) or len(name) > _NAME_MAX:
        raise ValidationError(
            f"The API key name must be text of at most {_NAME_MAX} characters, without NUL "
            "characters or unpaired surrogates."
        )
    if expires_at is not None and not isinstance(expires_at, datetime):
        raise ValidationError(
            f"expires_at must be a datetime or None (got {type(expires_at).__name__})."
        )


_Member = TypeVar("_Member", bound=Enum)


def _member_of(kind: type[_Member], value: object, field: str) -> _Member:
    """``value`` as a member of ``kind``: a member, or its value ("organization"), as the enum
    itself takes it; anything else is refused naming the field."""
    try:
        return kind(value)
    except (ValueError, TypeError):
        allowed = ", ".join(f"'{member.value}'" for member in kind)
        raise ValidationError(
            f"{field} must be one of {allowed} (an {kind.__name__} or its value).",
            details={"field": field},
        ) from None


def _default_expiry(days: int | None) -> datetime | None:
    if not days:
        return None
    try:
        return utcnow_naive() + timedelta(days=days)
    except OverflowError as exc:
        raise ConfigurationError(
            f"api_key_default_expiry_days ({days}) puts the expiry beyond the calendar; "
            "use a lifetime of at most a few thousand days, or None for keys that never expire."
        ) from exc


def _cleared_grace_period() -> dict[str, Any]:
    return {
        "previous_key_hash": None,
        "previous_key_preview": None,
        "previous_key_expires_at": None,
        "previous_key_encrypted": None,
    }


def _missing_owner(error: IntegrityError, model: ApiKeyModel) -> KavexError | None:
    """The not-found error of a key whose organisation or user does not exist; none for any
    other refusal of the insert, which stays the database's."""
    violation = violation_of(error)
    if violation.is_foreign_key("api_keys_organization_id_fkey"):
        return OrganizationNotFoundError(
            f"Organization '{shown_text(model.organization_id)}' not found",
            organization_id=model.organization_id,
        )
    if violation.is_foreign_key("api_keys_user_id_fkey"):
        return UserNotFoundError(
            f"User '{shown_text(model.user_id)}' not found", user_id=model.user_id
        )
    return None


@checks_text_arguments
class NativeApiKeyMixin:
    """API keys in three ownership tiers, kept in the ``api_keys`` table.

    Composed after ``NativeBaseMixin``, which supplies the configuration, the session factory,
    the hasher, the encryption backend and the first-use schema set-up.
    """

    _engine: AsyncEngine
    _session_factory: _SessionFactoryType
    config: NativeConfig

    def _get_hasher(self) -> ApiKeyHasher:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    def _get_encryption_backend(self) -> EncryptionBackend | None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    async def _ensure_tables(self) -> None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    # Key material

    def _generate_api_key(self) -> str:
        random_part = base64.urlsafe_b64encode(secrets.token_bytes(_RANDOM_BYTES)).rstrip(b"=")
        return f"{self.config.api_key_prefix}_{random_part.decode()}"

    def _hash_api_key(self, key: str) -> str:
        return self._get_hasher().hash(key)

    def _get_key_preview(self, key: str) -> str:
        """The first 8 characters of the random part, which is always the key's last 43."""
        return key[-_RANDOM_PART_LENGTH:][:_PREVIEW_LENGTH]

    async def _new_key_material(self) -> tuple[str, str, str]:
        """A new plain key with its hash and preview; the slow hash runs off the event loop."""
        key = self._generate_api_key()
        hashed = await asyncio.to_thread(self._hash_api_key, key)
        return key, hashed, self._get_key_preview(key)

    # Record mapping

    def _model_to_api_key(self, model: ApiKeyModel) -> ApiKey:
        scopes = _scopes_of(model)
        metadata = _metadata_of(model)
        storage_mode = _storage_mode_of(model)
        is_retrievable = (
            storage_mode == KeyStorageMode.ENCRYPTED
            and model.is_active
            and model.key_encrypted is not None
        )
        return ApiKey(
            id=model.id,
            name=model.name,
            key_preview=model.key_preview,
            tier=ApiKeyTier(model.tier),
            scopes=scopes,
            organization_id=model.organization_id,
            user_id=model.user_id,
            parent_key_id=model.parent_key_id,
            is_active=model.is_active,
            expires_at=from_db_timestamp(model.expires_at),
            created_at=from_db_timestamp(model.created_at),
            last_used_at=from_db_timestamp(model.last_used_at),
            revoked_at=from_db_timestamp(model.revoked_at),
            created_by=model.created_by,
            storage_mode=storage_mode,
            is_retrievable=is_retrievable,
            binding_mode=_binding_mode_of(model),
            bound_jkt=model.bound_jkt,
            metadata=metadata,
        )

    def _model_to_identity(self, model: ApiKeyModel) -> ApiKeyIdentity:
        return ApiKeyIdentity(
            api_key_id=model.id,
            name=model.name,
            tier=ApiKeyTier(model.tier),
            scopes=_scopes_of(model),
            organization_id=model.organization_id,
            user_id=model.user_id,
            parent_key_id=model.parent_key_id,
            binding_mode=_binding_mode_of(model),
            bound_jkt=model.bound_jkt,
        )

    # Creation

    @staticmethod
    def _validate_binding_consistency(binding_mode: KeyBindingMode, bound_jkt: str | None) -> None:
        if binding_mode != KeyBindingMode.BEARER and not bound_jkt:
            raise ConfigurationError(
                f"bound_jkt is required when binding_mode is '{binding_mode.value}' "
                "(a sender-constrained key must be bound to a client key thumbprint)."
            )
        if binding_mode == KeyBindingMode.BEARER and bound_jkt:
            raise ConfigurationError("bound_jkt must be None when binding_mode is 'bearer'.")

    async def _check_parent_key(
        self,
        parent_key_id: str,
        tier: ApiKeyTier,
        organization_id: str | None,
        scopes: list[str] | None,
    ) -> None:
        """A child key needs a live parent of its organisation whose tier may create it."""
        requested = list(scopes or [])
        parent = await self._parent_key(parent_key_id, organization_id)
        if parent is None:
            raise ScopeInheritanceError(
                requested, f"Parent key not found: {shown_text(parent_key_id)}"
            )
        if not parent.is_active or parent.revoked_at is not None or parent.is_expired():
            raise ValidationError(
                f"Parent key {shown_text(parent_key_id)} is revoked or expired; create the key under an "
                "active parent key."
            )
        parent_tier = ApiKeyTier(parent.tier)
        if not parent_tier.can_create_tier(tier):
            raise TierValidationError(
                tier,
                f"A '{parent_tier.value}' parent key cannot create a '{tier.value}' key",
            )
        result = _scope_inheritance_result(parent, parent_key_id, requested)
        if result.is_err:
            raise ScopeInheritanceError(
                result.error.details.get("invalid_scopes", requested), result.error.message
            )

    async def create_api_key(
        self,
        name: str,
        tier: ApiKeyTier = ApiKeyTier.ORGANIZATION,
        organization_id: str | None = None,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        user_id: str | None = None,
        parent_key_id: str | None = None,
        metadata: dict[str, Any] | None = None,
        storage_mode: KeyStorageMode = KeyStorageMode.HASHED,
        binding_mode: KeyBindingMode = KeyBindingMode.BEARER,
        bound_jkt: str | None = None,
    ) -> tuple[ApiKey, str]:
        """Store a new key; the plain key is returned here only."""
        _check_new_key_fields(name, expires_at)
        tier = _member_of(ApiKeyTier, tier, "tier")
        storage_mode = _member_of(KeyStorageMode, storage_mode, "storage_mode")
        binding_mode = _member_of(KeyBindingMode, binding_mode, "binding_mode")
        await self._ensure_tables()
        tier_result = self.validate_tier_constraints(tier, organization_id, user_id)
        if tier_result.is_err:
            raise TierValidationError(tier, tier_result.error.message)
        self._validate_binding_consistency(binding_mode, bound_jkt)
        if parent_key_id is not None:
            await self._check_parent_key(parent_key_id, tier, organization_id, scopes)
        backend = None
        if storage_mode == KeyStorageMode.ENCRYPTED:
            backend = self._get_encryption_backend()
            if backend is None:
                raise ConfigurationError(
                    "Encryption keys must be configured to use ENCRYPTED storage mode. "
                    + _NO_ENCRYPTION_HINT
                )
        if expires_at is None:
            expires_at = _default_expiry(self.config.api_key_default_expiry_days)
        key, key_hash, preview = await self._new_key_material()
        key_id = str(uuid.uuid4())
        model = ApiKeyModel(
            id=key_id,
            name=name,
            key_hash=key_hash,
            key_preview=preview,
            tier=tier.value,
            scopes_json=_dump_json(scopes) if scopes else None,
            organization_id=organization_id,
            user_id=user_id,
            parent_key_id=parent_key_id,
            is_active=True,
            expires_at=to_db_timestamp(expires_at),
            metadata_json=_dump_json(metadata) if metadata else None,
            key_encrypted=None if backend is None else backend.encrypt(key),
            storage_mode=storage_mode.value,
            binding_mode=binding_mode.value,
            bound_jkt=bound_jkt,
        )
        record = await self._insert_key(model)
        logger.info(
            "Created API key",
            extra=shown_fields(
                {
                    "key_id": key_id,
                    "tier": tier.value,
                    "storage_mode": storage_mode.value,
                    "organization_id": organization_id,
                    "user_id": "[REDACTED]" if user_id else None,
                }
            ),
        )
        return record, key

    async def _insert_key(self, model: ApiKeyModel) -> ApiKey:
        async with self._session_factory() as session:
            if model.user_id is not None and model.organization_id is not None:
                refusal = await owner_refusal(session, model.user_id, model.organization_id)
                if refusal is not None:
                    raise refusal
            session.add(model)
            try:
                return await self._committed_key(session, model)
            except IntegrityError as error:
                missing = _missing_owner(error, model)
                if missing is None:
                    raise
                raise missing from None

    async def _committed_key(self, session: AsyncSession, model: ApiKeyModel) -> ApiKey:
        """The key ``session``'s transaction writes, once the server committed it."""
        await commit_settled(session)
        return self._model_to_api_key(model)

    async def create_bootstrap_key(
        self, name: str, scopes: list[str] | None = None
    ) -> tuple[ApiKey, str]:
        """The first platform key of an empty store; refused while an active one exists."""
        await self._ensure_tables()
        granted = list(_BOOTSTRAP_SCOPES) if scopes is None else scopes
        key, key_hash, preview = await self._new_key_material()
        key_id = str(uuid.uuid4())
        async with self._session_factory() as session:
            # Held until commit, so a concurrent bootstrap sees this one's key or waits for it.
            await session.execute(
                text("SELECT pg_advisory_xact_lock(:lock_id)"), {"lock_id": _BOOTSTRAP_LOCK_ID}
            )
            existing = await session.scalar(
                select(func.count())
                .select_from(ApiKeyModel)
                .where(
                    ApiKeyModel.tier == ApiKeyTier.PLATFORM.value,
                    ApiKeyModel.is_active.is_(True),
                )
            )
            if existing:
                raise ValidationError(
                    f"Cannot create bootstrap key: {existing} PLATFORM key(s) already exist. "
                    "Use rotate_api_key() to rotate an existing key."
                )
            model = ApiKeyModel(
                id=key_id,
                name=name,
                key_hash=key_hash,
                key_preview=preview,
                tier=ApiKeyTier.PLATFORM.value,
                scopes_json=_dump_json(granted),
                is_active=True,
                expires_at=None,
                metadata_json=_dump_json({"bootstrap": True, "created_via": "cli"}),
            )
            session.add(model)
            record = await self._committed_key(session, model)
        logger.info(
            "Created bootstrap PLATFORM key",
            extra=shown_fields({"key_id": key_id, "key_name": name, "scopes": granted}),
        )
        return record, key

    # Validation

    def _matched_hash(self, key: str, model: ApiKeyModel, now: datetime) -> str | None:
        """The stored hash the key is: the row's current one, or its previous one in an open
        grace period; None for neither. Always two verifications, so timing does not tell a
        rotated key."""
        matched_current = self._get_hasher().verify(key, model.key_hash)
        previous = _previous_hash_in_grace(model, now)
        matched_previous = (
            self._get_hasher().verify(key, model.key_hash if previous is None else previous)
            and previous is not None
        )
        if matched_current:
            return model.key_hash
        return previous if matched_previous else None

    @cached_property
    def _verified_keys(self) -> VerifiedKeys:
        return VerifiedKeys()

    async def _cleanup_expired_grace_period(self, model: ApiKeyModel, now: datetime) -> None:
        expires = model.previous_key_expires_at
        if expires is None or expires > now:
            return
        # Only the grace values that were read: a rotation committed meanwhile keeps its own.
        await write_repeatable(
            self._session_factory,
            update(ApiKeyModel)
            .where(
                ApiKeyModel.id == model.id,
                ApiKeyModel.previous_key_expires_at == expires,
                ApiKeyModel.previous_key_hash.is_not_distinct_from(model.previous_key_hash),
            )
            .values(**_cleared_grace_period())
            .execution_options(synchronize_session=False),
        )

    async def _find_valid_key(self, key: str, *, admit_bound: bool) -> ApiKeyIdentity | None:
        await self._ensure_tables()
        # Keys stored before the preview moved to the random part carry the key's first 8
        # characters; both are looked up, so those keys keep validating until rotated.
        if not _presentable(key):
            return None
        # PostgreSQL text holds no NUL, and no stored preview has one.
        previews = {
            preview
            for preview in (self._get_key_preview(key), _legacy_key_preview(key))
            if "\x00" not in preview
        }
        if not previews:
            return None
        now = utcnow_naive()
        digest = key_digest(key)
        remembered = self._verified_keys.matched_hash(digest)
        # Every validation reads the rows: only what they still hold admits a key.
        preview, *other = sorted(previews)
        rows = await API_KEY_CANDIDATES.fetch(
            self._engine, preview=preview, other_preview=(other or [preview])[0], now=now
        )
        candidates = [(ApiKeyModel(**{c: row[c] for c in _KEY_COLUMNS}), row) for row in rows]
        holder = next(
            (pair for pair in candidates if remembered in _hashes_held(pair[0], now)),
            None,
        )
        for candidate, row in candidates if holder is None else [holder]:
            if holder is not None:
                matched: str | None = remembered
            else:
                matched = await asyncio.to_thread(self._matched_hash, key, candidate, now)
            if matched is None:
                await self._cleanup_expired_grace_period(candidate, now)
                continue
            self._verified_keys.remember(digest, matched)
            if candidate.expires_at is not None and now > candidate.expires_at:
                return None
            if candidate.revoked_at is not None:
                return None
            # Whatever ends the key's organisation or its user ends the key.
            if row["organization_is_active"] is False:
                raise inactive_organization(str(candidate.organization_id))
            if row["owner_is_active"] is False:
                logger.debug(
                    "API key refused: its user is inactive",
                    extra=shown_fields({"key_id": candidate.id}),
                )
                return None
            if row["owner_belongs"] is False:
                logger.debug(
                    "API key refused: its user no longer belongs to its organization",
                    extra=shown_fields({"key_id": candidate.id}),
                )
                return None
            try:
                identity = self._model_to_identity(candidate)
            except ValueError:
                logger.warning(
                    "API key row cannot be read; refusing the key",
                    extra=shown_fields({"key_id": candidate.id}),
                )
                return None
            if identity.requires_proof and not admit_bound:
                return None
            await self._note_use(candidate, now)
            return identity
        if remembered is not None:
            self._verified_keys.forget(digest)
        return None

    async def _note_use(self, model: ApiKeyModel, now: datetime) -> None:
        """Stamp ``last_used_at``, at most once per ``LAST_USED_INTERVAL`` and key."""
        if model.last_used_at is not None and now - model.last_used_at < LAST_USED_INTERVAL:
            return
        stale = now - LAST_USED_INTERVAL
        # Of the requests that find the stamp stale at once, only one writes it.
        await write_repeatable(
            self._session_factory,
            update(ApiKeyModel)
            .where(
                ApiKeyModel.id == model.id,
                or_(ApiKeyModel.last_used_at.is_(None), ApiKeyModel.last_used_at <= stale),
            )
            .values(last_used_at=now),
        )

    async def validate_api_key(self, key: str) -> ApiKeyIdentity | None:
        """The identity of an active, unexpired bearer key; None for every other key.

        A key bound to a client key is refused here: it is admitted only where its proof of
        possession is checked (``validate_api_key_for_proof``).
        """
        return await self._find_valid_key(key, admit_bound=False)

    async def validate_api_key_for_proof(self, key: str) -> ApiKeyIdentity | None:
        """Like ``validate_api_key``, bound keys included, for a caller that checks the
        request's proof against the identity's ``bound_jkt`` before accepting it."""
        return await self._find_valid_key(key, admit_bound=True)

    # Look-up and revocation

    async def get_api_key(self, key_id: str, organization_id: str | None = None) -> ApiKey | None:
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = await session.scalar(
                select(ApiKeyModel).where(*_key_filter(key_id, organization_id))
            )
            return None if model is None else self._model_to_api_key(model)

    async def _parent_key(self, parent_key_id: str, organization_id: str | None) -> ApiKey | None:
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = await session.scalar(
                select(ApiKeyModel).where(*_parent_filter(parent_key_id, organization_id))
            )
            return None if model is None else self._model_to_api_key(model)

    async def revoke_api_key(self, key_id: str, organization_id: str | None = None) -> bool:
        await self._ensure_tables()
        async with self._session_factory() as session:
            revoked_id = await session.scalar(
                update(ApiKeyModel)
                .where(*_key_filter(key_id, organization_id), ApiKeyModel.is_active.is_(True))
                .values(
                    is_active=False,
                    revoked_at=utcnow_naive(),
                    key_encrypted=None,
                    previous_key_encrypted=None,
                )
                .returning(ApiKeyModel.id)
            )
            await commit_settled(session)
        revoked = revoked_id is not None
        if revoked:
            logger.info(
                "Revoked API key",
                extra=shown_fields({"key_id": key_id, "organization_id": organization_id}),
            )
        return revoked

    # Rotation

    def _validate_grace_period(self, grace_period_seconds: int | None) -> None:
        check_grace_period(grace_period_seconds)

    def _build_grace_period_values(
        self, model: ApiKeyModel, grace_period_seconds: int | None
    ) -> dict[str, Any]:
        """The replaced value kept for the grace period; without one, any earlier grace period
        ends too, so no replaced value stays valid."""
        if grace_period_seconds is None or grace_period_seconds <= 0:
            return _cleared_grace_period()
        values: dict[str, Any] = {
            "previous_key_hash": model.key_hash,
            "previous_key_preview": model.key_preview,
            "previous_key_expires_at": utcnow_naive() + timedelta(seconds=grace_period_seconds),
        }
        if model.key_encrypted:
            values["previous_key_encrypted"] = model.key_encrypted
        return values

    async def rotate_api_key(
        self,
        key_id: str,
        organization_id: str | None = None,
        grace_period_seconds: int | None = None,
    ) -> tuple[ApiKey, str]:
        """Give the key a new value; the replaced one stays valid for the grace period."""
        await self._ensure_tables()
        self._validate_grace_period(grace_period_seconds)
        key, key_hash, preview = await self._new_key_material()
        async with self._session_factory() as session:
            # The row lock serialises rotations and revocation of one key: neither may act on
            # a value another has just replaced.
            model = await session.scalar(
                select(ApiKeyModel).where(*_key_filter(key_id, organization_id)).with_for_update()
            )
            if model is None:
                raise ApiKeyNotFoundError(key_id, organization_id)
            if model.revoked_at is not None:
                raise ValidationError(
                    f"Cannot rotate revoked API key: {shown_text(key_id)}; create a new key instead.",
                    details={"key_id": key_id},
                )
            values: dict[str, Any] = {"key_hash": key_hash, "key_preview": preview}
            values.update(self._build_grace_period_values(model, grace_period_seconds))
            if _storage_mode_of(model) == KeyStorageMode.ENCRYPTED:
                backend = self._get_encryption_backend()
                if backend is None:
                    raise ConfigurationError(
                        f"Cannot rotate ENCRYPTED-mode key {shown_text(key_id)}: no encryption keys are "
                        "configured. " + _NO_ENCRYPTION_HINT
                    )
                values["key_encrypted"] = backend.encrypt(key)
            else:
                values["key_encrypted"] = None
            for column, value in values.items():
                setattr(model, column, value)  # the UPDATE, and the record answered
            stored = await self._committed_key(session, model)
        logger.info(
            "Rotated API key",
            extra=shown_fields(
                {
                    "key_id": key_id,
                    "organization_id": organization_id,
                    "grace_period_seconds": grace_period_seconds,
                }
            ),
        )
        return stored, key

    # Retrieval

    async def retrieve_api_key_secret(
        self, key_id: str, organization_id: str | None = None
    ) -> str | None:
        """The plain value of an active key stored with an encrypted copy; None otherwise."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = await session.scalar(
                select(ApiKeyModel).where(*_key_filter(key_id, organization_id))
            )
        if model is None or not model.is_active or model.key_encrypted is None:
            return None
        backend = self._get_encryption_backend()
        if backend is None:
            logger.warning(
                "Cannot retrieve API key secret: no encryption keys configured",
                extra=shown_fields({"key_id": key_id}),
            )
            return None
        try:
            plain = backend.decrypt(model.key_encrypted)
        except ConfigurationError:
            logger.error("Failed to decrypt API key secret", extra=shown_fields({"key_id": key_id}))
            return None
        logger.info(
            "API key secret retrieved",
            extra=shown_fields(
                {
                    "key_id": key_id,
                    "key_preview": model.key_preview,
                    "organization_id": model.organization_id,
                }
            ),
        )
        return plain

    # Listing

    async def list_api_keys(
        self,
        organization_id: str | None = None,
        user_id: str | None = None,
        tier: ApiKeyTier | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        conditions: list[ColumnElement[bool]] = []
        if organization_id is not None:
            conditions.append(filed_under(ApiKeyModel.organization_id, organization_id))
        if user_id is not None:
            conditions.append(key_is(ApiKeyModel.user_id, user_id))
        if tier is not None:
            conditions.append(ApiKeyModel.tier == _member_of(ApiKeyTier, tier, "tier").value)
        return await self._list_keys(conditions, include_revoked)

    async def _list_keys(
        self, conditions: list[ColumnElement[bool]], include_revoked: bool
    ) -> list[ApiKey]:
        """Keys matching every condition, newest first."""
        await self._ensure_tables()
        if not include_revoked:
            conditions = [*conditions, ApiKeyModel.is_active.is_(True)]
        async with self._session_factory() as session:
            found = await session.scalars(
                select(ApiKeyModel).where(*conditions).order_by(ApiKeyModel.created_at.desc())
            )
            return [self._model_to_api_key(model) for model in found]

    def validate_tier_constraints(
        self, tier: ApiKeyTier, organization_id: str | None, user_id: str | None
    ) -> Result[None]:
        rules = (
            (
                tier.requires_organization_id and organization_id is None,
                "requires",
                "organization_id",
            ),
            (
                tier.forbids_organization_id and organization_id is not None,
                "forbids",
                "organization_id",
            ),
            (tier.requires_user_id and user_id is None, "requires", "user_id"),
            (tier.forbids_user_id and user_id is not None, "forbids", "user_id"),
        )
        for broken, rule, field in rules:
            if broken:
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"Tier '{tier.value}' {rule} {field}",
                    {"tier": tier.value, "constraint": f"{rule}_{field}"},
                )
        return Result.ok(None)

    async def validate_scope_inheritance(
        self, parent_key_id: str, child_scopes: list[str], organization_id: str | None = None
    ) -> Result[None]:
        """Whether every child scope stays within the parent's scopes (``scopes_not_within``: a
        parent "*" allows any, "calendar:*" any scope of that service), the parent a key that
        may parent keys of the organisation."""
        parent = await self._parent_key(parent_key_id, organization_id)
        return _scope_inheritance_result(parent, parent_key_id, child_scopes)

    async def get_api_keys_by_tier(
        self,
        tier: ApiKeyTier,
        organization_id: str | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        return await self.list_api_keys(
            organization_id=organization_id, tier=tier, include_revoked=include_revoked
        )

    async def get_child_keys(
        self, parent_key_id: str, include_revoked: bool = False
    ) -> list[ApiKey]:
        return await self._list_keys(
            [key_is(ApiKeyModel.parent_key_id, parent_key_id)], include_revoked
        )


def _scope_inheritance_result(
    parent: ApiKey | None, parent_key_id: str, child_scopes: Sequence[str]
) -> Result[None]:
    if parent is None:
        return Result.err_from_code(
            ErrorCode.API_KEY_NOT_FOUND,
            f"Parent key not found: {shown_text(parent_key_id)}",
            {"parent_key_id": parent_key_id},
        )
    # The one rule of handing scopes down, which ApiKey.can_create_child_with_scopes applies.
    invalid_scopes = scopes_not_within(child_scopes, parent.scopes)
    if invalid_scopes:
        return Result.err_from_code(
            ErrorCode.VALIDATION_ERROR,
            _exceeds_parent_message(invalid_scopes),
            {"invalid_scopes": invalid_scopes, "parent_key_id": parent_key_id},
        )
    return Result.ok(None)


PostgreSQLApiKeyMixin = NativeApiKeyMixin
