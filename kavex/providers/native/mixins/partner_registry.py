"""The native SSO partner registry: partners, their consumer credentials and signed requests.

A partner gets a public consumer key and a one-time consumer secret; the store keeps only the
secret's hash and an encrypted copy, which the signature check decrypts. The copy is bound to
its partner: sealed with the partner id as associated data where the backend can (AES-256-GCM),
and, whatever the backend, a secret that signed a request is accepted only when it matches the
hash stored in the same row. A rotation may keep the replaced secret valid for a grace period
of up to seven days.
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import json
import logging
import secrets
import uuid
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from typing import TYPE_CHECKING, Any, cast

from sqlalchemy import select, update
from sqlalchemy.exc import IntegrityError

from kavex.core.caller_text import shown_fields, shown_text
from kavex.core.exceptions import ConfigurationError
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.sso import (
    CLEAR_PARTNER_FIELD,
    PartnerRegistrationResult,
    SSOMode,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
    SSOUserProvisioning,
)
from kavex.providers.native.column_values import (
    decode_json,
    is_mapping,
    is_storable,
    is_string_list,
)
from kavex.providers.native.grace_period import check_grace_period
from kavex.providers.native.integrity import UNIQUE_VIOLATION, violation_of
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.mappers import from_db_timestamp
from kavex.providers.native.mixins import partner_update_checks as checks
from kavex.providers.native.mixins.partner_restrictions import (
    check_email_domain,
    check_origin,
    check_source_ip,
)
from kavex.providers.native.models import SSOPartnerModel
from kavex.providers.native.organization_scope import filed_under
from kavex.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.engine import CursorResult
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from kavex.core.protocols.organization import OrganizationProvider
    from kavex.providers.native.config import NativeConfig
    from kavex.providers.native.crypto import ApiKeyHasher, EncryptionBackend

__all__ = ["NativePartnerRegistryMixin", "PostgreSQLPartnerRegistryMixin"]

logger = logging.getLogger(__name__)

_BASE_MIXIN_REQUIRED = "Must be provided by base mixin"
_INVALID_HMAC_SIGNATURE_MSG = "Invalid HMAC signature"
_UQ_SSO_PARTNER_NAME_ORG = "uq_sso_partner_name_org"
# The update limits, kept with the update checks and named here as well.
_UPDATE_LIST_MAX_ENTRIES = checks.UPDATE_LIST_MAX_ENTRIES
_UPDATE_ENTRY_MAX_LEN = checks.UPDATE_ENTRY_MAX_LEN
_UPDATE_METADATA_MAX_BYTES = checks.UPDATE_METADATA_MAX_BYTES
_ALLOWED_ORIGIN_SCHEMES = checks.ALLOWED_ORIGIN_SCHEMES

_NO_BACKEND_FOR_SIGNATURES = (
    "encryption_key or crypto_config with encryption_keys is required for HMAC signature "
    "validation. See CryptoConfig documentation for key generation instructions."
)
_NO_ENCRYPTED_SECRET = "Partner has no encrypted secret — cannot validate HMAC signature"
_SECRET_NOT_THIS_PARTNERS = "Stored consumer secret does not match this partner's secret hash"

_NO_GRACE: dict[str, Any] = dict.fromkeys(
    ("previous_secret_hash", "previous_secret_encrypted", "previous_secret_expires_at")
)

# Nullable allowlists: NULL is no restriction, a list restricts (an empty one admits nothing).
_ALLOWLIST_FIELDS = (
    "allowed_origins",
    "allowed_email_domains",
    "allowed_source_ips",
    "allowed_roles",
)


def _encode(value: Any) -> str:
    """The one JSON form of every list and mapping column; updates compare these texts."""
    return json.dumps(value)


def _encode_allowlist(value: list[str] | None) -> str | None:
    """NULL is no restriction; an empty list is stored as one and restricts everything."""
    return None if value is None else _encode(value)


def _secret_aad(partner_id: str) -> bytes:
    """The associated data that binds a partner's encrypted secrets to that partner."""
    return f"sso_partner:{partner_id}:consumer_secret".encode()


def _token(size: int) -> str:
    return base64.urlsafe_b64encode(secrets.token_bytes(size)).rstrip(b"=").decode("ascii")


def _short(consumer_key: object) -> str:
    return f"{shown_text(consumer_key[:8])}..." if isinstance(consumer_key, str) else "(none)"


def _not_found_for_key(consumer_key: str) -> Result[Any]:
    return Result.err_from_code(
        ErrorCode.PARTNER_NOT_FOUND,
        f"Partner not found for consumer_key: {_short(consumer_key)}",
    )


def _partner_not_found(partner_id: str) -> Result[Any]:
    return Result.err_from_code(
        ErrorCode.PARTNER_NOT_FOUND, f"Partner not found: {shown_text(partner_id)}"
    )


def _invalid_signature() -> Result[bool]:
    return Result.err_from_code(ErrorCode.INVALID_PARTNER_SIGNATURE, _INVALID_HMAC_SIGNATURE_MSG)


@checks_text_arguments
class NativePartnerRegistryMixin:
    """SSO partners in the native store; composed after ``NativeBaseMixin``."""

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig
    # Not set at construction; absent reads as false.
    _warned_unvalidated_org_id: bool

    # Placeholders: NativeBaseMixin comes first in every provider class and supplies these.

    def _get_hasher(self) -> ApiKeyHasher:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    def _get_encryption_backend(self) -> EncryptionBackend | None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    async def _ensure_tables(self) -> None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    def _get_organization_provider(self) -> OrganizationProvider | None:
        """Where new partners' organisation ids are checked; none skips the check."""
        return None

    # Frame

    def _generate_consumer_key(self) -> str:
        return f"sso_{_token(16)}"

    def _generate_consumer_secret(self) -> str:
        return _token(32)

    def _require_encryption_backend(self, operation: str) -> EncryptionBackend:
        # Without an encrypted copy the secret could never verify a signature: refuse to issue one.
        backend = self._get_encryption_backend()
        if backend is None:
            raise ConfigurationError(
                f"SSO partner {operation} needs an encryption backend to keep the consumer "
                "secret for signature checks. Set encryption_key, or crypto_config with "
                "encryption_keys (KAVEX_CRYPTO_ENCRYPTION_KEYS), in the NativeConfig."
            )
        return backend

    async def _issue_secret(self, operation: str, partner_id: str) -> tuple[str, str, str]:
        """A new secret with its hash (made in the executor) and its copy encrypted for the
        partner, bound to its id where the backend supports associated data."""
        backend = self._require_encryption_backend(operation)
        secret = self._generate_consumer_secret()
        hashed = await asyncio.to_thread(self._get_hasher().hash, secret)
        aad = _secret_aad(partner_id) if backend.supports_aad else None
        return secret, hashed, backend.encrypt(secret, aad=aad)

    async def _validate_org_id_or_warn(self, org_id: str | None) -> Result[None]:
        if org_id is None:
            return Result.ok(None)
        provider = self._get_organization_provider()
        if provider is None:
            if not getattr(self, "_warned_unvalidated_org_id", False):
                logger.warning(
                    "register_partner received org_id=%r but no OrganizationProvider is wired — "
                    "skipping org existence validation. Inject an OrganizationProvider into "
                    "NativePartnerRegistryProvider(..., organization_provider=...) to validate "
                    "org_id at registration time and avoid orphaned partner rows.",
                    shown_text(org_id),
                )
                self._warned_unvalidated_org_id = True
            return Result.ok(None)
        if await provider.get_organization(org_id) is None:
            return Result.err_from_code(
                ErrorCode.ORGANIZATION_NOT_FOUND, f"Organization '{shown_text(org_id)}' not found"
            )
        return Result.ok(None)

    def _map_partner_name_conflict(
        self, e: IntegrityError, partner_name: str, operation: str
    ) -> Result[Any]:
        constraint_name, sqlstate = self._extract_pg_error_metadata(e)
        if sqlstate == UNIQUE_VIOLATION and constraint_name == _UQ_SSO_PARTNER_NAME_ORG:
            return Result.err_from_code(
                ErrorCode.PARTNER_ALREADY_EXISTS,
                f"Partner '{partner_name}' already exists for this organization",
            )
        logger.error(
            "Unexpected IntegrityError during partner %s",
            operation,
            exc_info=e,
            extra=shown_fields({"sqlstate": sqlstate, "constraint_name": constraint_name}),
        )
        return Result.err_from_code(
            ErrorCode.INTERNAL_ERROR,
            f"Failed to {operation} partner due to an unexpected database error",
        )

    @staticmethod
    def _extract_pg_error_metadata(e: Exception) -> tuple[str | None, str | None]:
        """(constraint name, SQLSTATE) of the driver error under ``e``."""
        violation = violation_of(e)
        return violation.constraint, violation.sqlstate

    # Row to record

    def _model_to_sso_partner(self, model: SSOPartnerModel) -> SSOPartner:
        """The record of a row. An unreadable allowlist column must never lift a restriction:
        it reads as an empty list, which admits nothing."""

        def column(field: str, raw: str | None, readable: Any, fallback: Any) -> Any:
            value = decode_json(raw, readable)
            if value is not None:
                return value
            logger.warning("Failed to parse %s JSON for partner %s", field, shown_text(model.id))
            return fallback

        metadata = (
            column("metadata", model.metadata_json, is_mapping, {}) if model.metadata_json else {}
        )
        allowlists: dict[str, list[str] | None] = {}
        for field in _ALLOWLIST_FIELDS:
            raw = getattr(model, f"{field}_json")
            allowlists[field] = None if raw is None else column(field, raw, is_string_list, [])
        return SSOPartner(
            id=model.id,
            org_id=model.org_id,
            partner_name=model.partner_name,
            consumer_key=model.consumer_key,
            sso_mode=SSOMode(model.sso_mode),
            user_provisioning=SSOUserProvisioning(model.user_provisioning),
            metadata=metadata,
            max_users=model.max_users,
            is_active=model.is_active,
            created_at=from_db_timestamp(model.created_at),
            updated_at=from_db_timestamp(model.updated_at),
            **allowlists,
        )

    # Registration and look-up

    async def register_partner(
        self, partner: SSOPartnerCreate
    ) -> Result[PartnerRegistrationResult]:
        await self._ensure_tables()
        valid = self._validate_partner_input(partner)
        if valid.is_err:
            return Result.err(valid.error)
        org_check = await self._validate_org_id_or_warn(partner.org_id)
        if org_check.is_err:
            return Result.err(org_check.error)
        partner_id = str(uuid.uuid4())
        consumer_key = self._generate_consumer_key()
        secret, secret_hash, secret_encrypted = await self._issue_secret("registration", partner_id)
        row = SSOPartnerModel(
            id=partner_id,
            org_id=partner.org_id,
            partner_name=partner.partner_name,
            consumer_key=consumer_key,
            consumer_secret_hash=secret_hash,
            consumer_secret_encrypted=secret_encrypted,
            sso_mode=partner.sso_mode.value,
            user_provisioning=partner.user_provisioning.value,
            metadata_json=_encode(partner.metadata) if partner.metadata else None,
            max_users=partner.max_users,
            is_active=True,
            **{
                f"{field}_json": _encode_allowlist(getattr(partner, field))
                for field in _ALLOWLIST_FIELDS
            },
        )
        try:
            async with self._session_factory() as session:
                session.add(row)
                await commit_settled(session)
                registered = self._model_to_sso_partner(row)
        except IntegrityError as e:
            return self._map_partner_name_conflict(e, partner.partner_name, "register")
        logger.info(
            "Registered SSO partner",
            extra=shown_fields(
                {
                    "partner_id": row.id,
                    "partner_name": row.partner_name,
                    "org_id": row.org_id,
                    "sso_mode": row.sso_mode,
                }
            ),
        )
        return Result.ok(
            PartnerRegistrationResult(
                partner=registered, consumer_key=consumer_key, consumer_secret=secret
            )
        )

    async def _load_by_consumer_key(
        self, session: AsyncSession, consumer_key: str
    ) -> SSOPartnerModel | None:
        if not is_storable(consumer_key):
            return None
        statement = select(SSOPartnerModel).where(SSOPartnerModel.consumer_key == consumer_key)
        return (await session.execute(statement)).scalar_one_or_none()

    async def _load_by_id(
        self, session: AsyncSession, partner_id: str, *, lock: bool = False
    ) -> SSOPartnerModel | None:
        if not is_storable(partner_id):
            return None
        statement = select(SSOPartnerModel).where(SSOPartnerModel.id == partner_id)
        if lock:
            statement = statement.with_for_update()
        return (await session.execute(statement)).scalar_one_or_none()

    async def _update(
        self, session: AsyncSession, partner_id: str, values: dict[str, Any]
    ) -> SSOPartnerModel:
        """Change the partner's row and commit; the row as written, which the UPDATE itself
        returns: nothing is read after the COMMIT, whose connection may have ended."""
        statement = (
            update(SSOPartnerModel)
            .where(SSOPartnerModel.id == partner_id)
            .values(**values)
            .returning(SSOPartnerModel)
            .execution_options(populate_existing=True)
        )
        written = (await session.execute(statement)).scalar_one()
        await commit_settled(session)
        return written

    async def get_partner_by_consumer_key(self, consumer_key: str) -> Result[SSOPartner]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = await self._load_by_consumer_key(session, consumer_key)
            if model is None:
                return _not_found_for_key(consumer_key)
            return Result.ok(self._model_to_sso_partner(model))

    # Entry checks, one set for registration and update

    _validate_partner_input = staticmethod(checks.validate_partner_input)
    _validate_list_caps = staticmethod(checks.validate_list_caps)
    _validate_origins = staticmethod(checks.validate_origins)
    _validate_cidrs = staticmethod(checks.validate_cidrs)
    _validate_string_allowlist = staticmethod(checks.validate_string_allowlist)
    _validate_metadata_size = staticmethod(checks.validate_metadata_size)

    # Update

    @staticmethod
    def _record_change(
        diff: tuple[dict[str, Any], dict[str, Any], dict[str, Any]],
        public_name: str,
        column: str,
        before_value: Any,
        after_value: Any,
    ) -> None:
        update_values, before, after = diff
        before[public_name] = before_value
        after[public_name] = after_value
        update_values[column] = after_value

    @classmethod
    def _diff_scalar(cls, diff: Any, new_value: Any, current_value: Any, column: str) -> None:
        if new_value is not None and new_value != current_value:
            cls._record_change(diff, column, column, current_value, new_value)

    @classmethod
    def _diff_enum(cls, diff: Any, new_enum: Any, current_str: str, column: str) -> None:
        if new_enum is not None:
            cls._diff_scalar(diff, new_enum.value, current_str, column)

    @classmethod
    def _diff_json(
        cls,
        diff: Any,
        new_column: str | None,
        current_json: str | None,
        public_name: str,
        column: str,
    ) -> None:
        if new_column != current_json:
            cls._record_change(diff, public_name, column, current_json, new_column)

    @classmethod
    def _diff_json_replace(
        cls, diff: Any, new_value: Any, current_json: str | None, public_name: str, column: str
    ) -> None:
        if new_value is not None:
            new_column = _encode(new_value) if new_value else None
            cls._diff_json(diff, new_column, current_json, public_name, column)

    @classmethod
    def _diff_tri_state_allowlist(
        cls, diff: Any, new_value: Any, current_json: str | None, public_name: str, column: str
    ) -> None:
        if new_value is not None:
            new_column = None if new_value is CLEAR_PARTNER_FIELD else _encode_allowlist(new_value)
            cls._diff_json(diff, new_column, current_json, public_name, column)

    @classmethod
    def _build_update_values(
        cls, model: SSOPartnerModel, updates: SSOPartnerUpdate
    ) -> tuple[dict[str, Any], dict[str, Any], dict[str, Any]]:
        diff: tuple[dict[str, Any], dict[str, Any], dict[str, Any]] = ({}, {}, {})
        cls._diff_scalar(diff, updates.partner_name, model.partner_name, "partner_name")
        cls._diff_scalar(diff, updates.max_users, model.max_users, "max_users")
        cls._diff_enum(diff, updates.sso_mode, model.sso_mode, "sso_mode")
        cls._diff_enum(
            diff, updates.user_provisioning, model.user_provisioning, "user_provisioning"
        )
        cls._diff_json_replace(
            diff, updates.metadata, model.metadata_json, "metadata", "metadata_json"
        )
        for field in _ALLOWLIST_FIELDS:
            column = f"{field}_json"
            cls._diff_tri_state_allowlist(
                diff, getattr(updates, field), getattr(model, column), field, column
            )
        return diff

    async def update_partner(
        self, partner_id: str, updates: SSOPartnerUpdate
    ) -> Result[SSOPartner]:
        await self._ensure_tables()
        valid = self._validate_partner_input(updates)
        if valid.is_err:
            return Result.err(valid.error)
        async with self._session_factory() as session:
            model = await self._load_by_id(session, partner_id)
            if model is None:
                return _partner_not_found(partner_id)
            update_values, _, after = self._build_update_values(model, updates)
            if not update_values:
                return Result.ok(self._model_to_sso_partner(model))
            update_values["updated_at"] = _utcnow_naive()
            name = updates.partner_name or model.partner_name
            try:
                written = await self._update(session, partner_id, update_values)
            except IntegrityError as e:
                await session.rollback()
                return self._map_partner_name_conflict(e, name, "update")
            partner = self._model_to_sso_partner(written)
        logger.info(
            "Updated SSO partner",
            extra=shown_fields({"partner_id": partner_id, "changed_fields": sorted(after)}),
        )
        return Result.ok(partner)

    # Signed requests

    def _decrypt_partner_secret(self, model: SSOPartnerModel) -> Result[str]:
        backend = self._get_encryption_backend()
        if backend is None:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, _NO_BACKEND_FOR_SIGNATURES)
        if model.consumer_secret_encrypted is None:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, _NO_ENCRYPTED_SECRET)
        return _decrypt(
            backend, model.consumer_secret_encrypted, model.id, "Failed to decrypt consumer secret"
        )

    async def _is_partners_secret(
        self, model: SSOPartnerModel, secret: str, secret_hash: str | None
    ) -> bool:
        """Whether a decrypted secret is the one whose hash the row keeps (checked in the
        executor): a ciphertext copied in from another partner's row is not."""
        if secret_hash is not None and await asyncio.to_thread(
            self._get_hasher().verify, secret, secret_hash
        ):
            return True
        logger.error(_SECRET_NOT_THIS_PARTNERS, extra=shown_fields({"partner_id": model.id}))
        return False

    def _decrypt_previous_partner_secret(self, model: SSOPartnerModel) -> Result[str]:
        backend = self._get_encryption_backend()
        if backend is None or model.previous_secret_encrypted is None:
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, "No previous encrypted secret available"
            )
        return _decrypt(
            backend,
            model.previous_secret_encrypted,
            model.id,
            "Failed to decrypt previous consumer secret",
        )

    @staticmethod
    def _validate_signature_timestamp(timestamp: str, tolerance_seconds: int) -> Result[bool]:
        try:
            sent = datetime.fromisoformat(timestamp)
        except (TypeError, ValueError):
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR, f"Invalid timestamp format: {shown_text(timestamp)}"
            )
        if sent.tzinfo is None:
            sent = sent.replace(tzinfo=timezone.utc)
        age = abs((datetime.now(timezone.utc) - sent).total_seconds())
        if age > tolerance_seconds:
            return Result.err_from_code(
                ErrorCode.SIGNATURE_EXPIRED,
                f"Signature expired: age {age:.0f}s exceeds tolerance {tolerance_seconds}s",
            )
        return Result.ok(True)

    @staticmethod
    def _compute_hmac(secret: str, timestamp: str, consumer_key: str, payload: str) -> str:
        message = f"{timestamp}|{consumer_key}|{payload}"
        return hmac.new(secret.encode("utf-8"), message.encode("utf-8"), hashlib.sha256).hexdigest()

    def _signature_matches(
        self, secret: str, signature: str, timestamp: str, consumer_key: str, payload: str
    ) -> bool:
        try:
            expected = self._compute_hmac(secret, timestamp, consumer_key, payload)
        except UnicodeError:
            # Text that is not valid Unicode cannot have been signed.
            return False
        return hmac.compare_digest(expected.encode("ascii"), signature.encode("ascii"))

    async def _verify_signature_with_grace_period(
        self,
        model: SSOPartnerModel,
        signature: str,
        timestamp: str,
        consumer_key: str,
        payload: str,
        current_secret: str,
    ) -> Result[bool]:
        """The signature checked with the current secret, then with the replaced one while its
        grace lasts. Only the secret that matched is checked against its stored hash, so a
        wrong signature costs no hash."""
        # Signatures are lower-case hex: anything outside ASCII can never match.
        if not isinstance(signature, str) or not signature.isascii():
            return _invalid_signature()
        if self._signature_matches(current_secret, signature, timestamp, consumer_key, payload):
            return await self._accepted_secret(model, current_secret, model.consumer_secret_hash)
        expires = model.previous_secret_expires_at
        if model.previous_secret_encrypted is None or expires is None or expires <= _utcnow_naive():
            return _invalid_signature()
        previous = self._decrypt_previous_partner_secret(model)
        if previous.is_err:
            return _invalid_signature()
        if self._signature_matches(previous.value, signature, timestamp, consumer_key, payload):
            return await self._accepted_secret(model, previous.value, model.previous_secret_hash)
        return _invalid_signature()

    async def _accepted_secret(
        self, model: SSOPartnerModel, secret: str, secret_hash: str | None
    ) -> Result[bool]:
        if await self._is_partners_secret(model, secret, secret_hash):
            return Result.ok(True)
        return Result.err_from_code(ErrorCode.INTERNAL_ERROR, _SECRET_NOT_THIS_PARTNERS)

    _validate_email_domain = staticmethod(check_email_domain)
    _validate_origin = staticmethod(check_origin)
    _validate_source_ip = staticmethod(check_source_ip)

    async def validate_partner_signature(
        self,
        consumer_key: str,
        signature: str,
        payload: str,
        timestamp: str,
        tolerance_seconds: int = 300,
        email: str | None = None,
        request_origin: str | None = None,
        source_ip: str | None = None,
    ) -> Result[SSOPartner]:
        await self._ensure_tables()
        if not isinstance(consumer_key, str) or not consumer_key.isascii():
            return Result.err(_invalid_signature().error)
        async with self._session_factory() as session:
            model = await self._load_by_consumer_key(session, consumer_key)
            if model is not None:
                await self._cleanup_expired_partner_grace_period(session, model)
        if model is None:
            return _not_found_for_key(consumer_key)
        if not model.is_active:
            return Result.err_from_code(ErrorCode.PARTNER_INACTIVE, "Partner is inactive")
        fresh = self._validate_signature_timestamp(timestamp, tolerance_seconds)
        if fresh.is_err:
            return Result.err(fresh.error)
        secret = self._decrypt_partner_secret(model)
        if secret.is_err:
            return Result.err(secret.error)
        verified = await self._verify_signature_with_grace_period(
            model, signature, timestamp, consumer_key, payload, secret.value
        )
        if verified.is_err:
            return Result.err(verified.error)
        partner = self._model_to_sso_partner(model)
        restrictions: tuple[Callable[[], Result[bool]], ...] = (
            lambda: self._validate_email_domain(email, partner),
            lambda: self._validate_origin(request_origin, partner),
            lambda: self._validate_source_ip(source_ip, partner),
        )
        for restriction in restrictions:
            outcome = restriction()
            if outcome.is_err:
                return Result.err(outcome.error)
        return Result.ok(partner)

    # Rotation

    def _validate_grace_period(self, grace_period_seconds: int | None) -> None:
        check_grace_period(grace_period_seconds)

    def _build_partner_grace_period_values(
        self, model: SSOPartnerModel, grace_period_seconds: int | None
    ) -> dict[str, Any]:
        """The grace columns after a rotation: the replaced secret alone, or none at all.

        A rotation without grace ends any open grace period, and one with grace keeps exactly
        the secret it replaces, so no older secret is ever accepted again.
        """
        if not grace_period_seconds or grace_period_seconds <= 0:
            return dict(_NO_GRACE)
        return {
            "previous_secret_hash": model.consumer_secret_hash,
            "previous_secret_encrypted": model.consumer_secret_encrypted or None,
            "previous_secret_expires_at": _utcnow_naive() + timedelta(seconds=grace_period_seconds),
        }

    async def _cleanup_expired_partner_grace_period(
        self, session: AsyncSession, model: SSOPartnerModel
    ) -> None:
        expires = model.previous_secret_expires_at
        if expires is None or expires > _utcnow_naive():
            return
        # Only the grace data that was read: a rotation committed meanwhile keeps its own.
        await session.execute(
            update(SSOPartnerModel)
            .where(
                SSOPartnerModel.id == model.id,
                SSOPartnerModel.previous_secret_expires_at == expires,
                SSOPartnerModel.previous_secret_hash.is_not_distinct_from(
                    model.previous_secret_hash
                ),
            )
            .values(**_NO_GRACE)
            .execution_options(synchronize_session=False)
        )
        await commit_settled(session)

    async def rotate_consumer_secret(
        self, partner_id: str, grace_period_seconds: int | None = None
    ) -> Result[PartnerRegistrationResult]:
        await self._ensure_tables()
        self._validate_grace_period(grace_period_seconds)
        secret, secret_hash, secret_encrypted = await self._issue_secret("rotation", partner_id)
        async with self._session_factory() as session:
            # Locked, so concurrent rotations apply one after the other and each keeps the
            # secret it really replaced.
            model = await self._load_by_id(session, partner_id, lock=True)
            if model is None:
                return _partner_not_found(partner_id)
            values: dict[str, Any] = {
                "consumer_secret_hash": secret_hash,
                "consumer_secret_encrypted": secret_encrypted,
                "updated_at": _utcnow_naive(),
                **self._build_partner_grace_period_values(model, grace_period_seconds),
            }
            partner = self._model_to_sso_partner(await self._update(session, partner_id, values))
        logger.info(
            "Rotated consumer secret for SSO partner",
            extra=shown_fields(
                {"partner_id": partner_id, "grace_period_seconds": grace_period_seconds}
            ),
        )
        return Result.ok(
            PartnerRegistrationResult(
                partner=partner, consumer_key=partner.consumer_key, consumer_secret=secret
            )
        )

    # Activation and listing

    async def _set_active(
        self, partner_id: str, active: bool, missing: str, done: str
    ) -> Result[bool]:
        await self._ensure_tables()
        if not is_storable(partner_id):
            return Result.err_from_code(
                ErrorCode.PARTNER_NOT_FOUND, f"{missing}{shown_text(partner_id)}"
            )
        async with self._session_factory() as session:
            result = await session.execute(
                update(SSOPartnerModel)
                .where(SSOPartnerModel.id == partner_id, SSOPartnerModel.is_active.is_(not active))
                .values(is_active=active, updated_at=_utcnow_naive())
                .execution_options(synchronize_session=False)
            )
            await commit_settled(session)
            changed = cast("CursorResult[Any]", result).rowcount
        if not changed:
            return Result.err_from_code(
                ErrorCode.PARTNER_NOT_FOUND, f"{missing}{shown_text(partner_id)}"
            )
        logger.info(done, extra=shown_fields({"partner_id": partner_id}))
        return Result.ok(True)

    async def deactivate_partner(self, partner_id: str) -> Result[bool]:
        return await self._set_active(
            partner_id, False, "Active partner not found: ", "Deactivated SSO partner"
        )

    async def reactivate_partner(self, partner_id: str) -> Result[bool]:
        return await self._set_active(
            partner_id, True, "Inactive partner not found: ", "Reactivated SSO partner"
        )

    async def list_partners(
        self, organization_id: str | None = None, is_active: bool | None = None
    ) -> Result[list[SSOPartner]]:
        await self._ensure_tables()
        statement = select(SSOPartnerModel).order_by(SSOPartnerModel.created_at.desc())
        if organization_id is not None:
            if not is_storable(organization_id):
                return Result.ok([])
            statement = statement.where(filed_under(SSOPartnerModel.org_id, organization_id))
        if is_active is not None:
            statement = statement.where(SSOPartnerModel.is_active.is_(is_active))
        async with self._session_factory() as session:
            models = (await session.execute(statement)).scalars().all()
            return Result.ok([self._model_to_sso_partner(model) for model in models])


def _decrypt(backend: EncryptionBackend, stored: str, partner_id: str, failure: str) -> Result[str]:
    # A copy stored without its version prefix was made under key version 1.
    versioned = stored if backend.is_encrypted(stored) else f"v1:{stored}"
    # Copies sealed before secrets were bound to their partner carry no associated data; the
    # hash check after the signature is what binds those.
    contexts = (_secret_aad(partner_id), None) if backend.supports_aad else (None,)
    for aad in contexts:
        try:
            return Result.ok(backend.decrypt(versioned, aad=aad))
        except ConfigurationError:
            continue
    logger.error(failure, extra=shown_fields({"partner_id": partner_id}))
    return Result.err_from_code(ErrorCode.INTERNAL_ERROR, failure)


PostgreSQLPartnerRegistryMixin = NativePartnerRegistryMixin
