"""Users' credentials for outside connectors in the native store.

A user may keep several accounts of one connector in an organisation; the rows sharing
organisation, user and connector form an account group, and at most one of them is selected
(a partial unique index holds that rule). The credential is stored only as a versioned
ciphertext, shown as a masked preview in every record, and handed out in plain text by
``get_decrypted_auth_string`` alone.

Only AES-256-GCM (``crypto_config`` with ``encryption_algorithm`` "aes-256-gcm") binds the
ciphertext to its row, with the row's id as associated data: copied into another row it no
longer decrypts. Fernet (the single ``encryption_key``, or ``crypto_config`` with Fernet keys)
cannot: a value copied into another row decrypts there. A provider that stores integrations
with Fernet says so in one warning when it is built; stored values keep their format either way.
"""

from __future__ import annotations

import json
import logging
import re
import uuid
from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, Any, TypeAlias

from sqlalchemy import delete, func, select, update
from sqlalchemy.exc import IntegrityError

from kavex.core.caller_text import shown_text
from kavex.core.crypto_config import EncryptionAlgorithm
from kavex.core.exceptions import (
    ConfigurationError,
    IntegrationAlreadyExistsError,
    IntegrationNotFoundError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.third_party import ThirdPartyIntegration
from kavex.providers.native.column_values import (
    decode_json,
    is_mapping,
    is_storable,
    is_string_list,
)
from kavex.providers.native.integrity import Violation, violation_of
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.mappers import from_db_timestamp
from kavex.providers.native.models import ThirdPartyIntegrationModel
from kavex.providers.native.organization_scope import filed_under, owner_refusal
from kavex.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker
    from sqlalchemy.sql.elements import ColumnElement

    from kavex.providers.native.config import NativeConfig
    from kavex.providers.native.crypto import EncryptionBackend

__all__ = ["NativeThirdPartyMixin", "PostgreSQLThirdPartyMixin"]

logger = logging.getLogger(__name__)

_SessionFactoryType: TypeAlias = "async_sessionmaker[AsyncSession]"

_BASE_MIXIN_REQUIRED = "Must be provided by base mixin"
_NO_BACKEND_FOR_STORING = (
    "encryption_key or crypto_config with encryption_keys is required. See CryptoConfig "
    "documentation for key generation instructions."
)
_NO_BACKEND_FOR_READING = "No encryption handler available"

# Fixed for good: every stored ciphertext was sealed with them.
_AAD_RECORD_LABEL = "third_party_integration"
_AAD_FIELD_LABEL = "auth_string"

_UNREADABLE_PREVIEW = "****"
# Below this length a head and a tail together would show most of the secret.
_SHORT_SECRET = 16
_SHOWN_TAIL = 4

# PostgreSQL text holds no NUL, and a lone surrogate has no UTF-8 form.
_SURROGATE = re.compile("[\ud800-\udfff]")

_ACCOUNT_KEY = "uq_third_party_integration"
_ONE_SELECTED = "uq_third_party_selected"
_ORGANIZATION_FK = "third_party_integrations_organization_id_fkey"
_USER_FK = "third_party_integrations_user_id_fkey"


def _build_aad(integration_id: str) -> bytes:
    return f"{_AAD_RECORD_LABEL}:{integration_id}:{_AAD_FIELD_LABEL}".encode()


def _mask_auth_string(auth_string: str) -> str:
    """Asterisks, and a head and tail of four only where they leave most of it hidden."""
    length = len(auth_string)
    if length <= 8:
        return "*" * length
    if length < _SHORT_SECRET:
        return "********" + auth_string[-_SHOWN_TAIL:]
    return auth_string[:4] + "****" + auth_string[-_SHOWN_TAIL:]


def _unstorable(*texts: str | None) -> bool:
    """Whether any text is one PostgreSQL cannot hold, so that no stored row can match it."""
    return any(text is not None and not is_storable(text) for text in texts)


# What each JSON column holds, and how an argument of another form is named in the refusal.
_FORMS: dict[str, tuple[Callable[[Any], bool], str]] = {
    "scopes": (is_string_list, "a list of strings"),
    "metadata": (is_mapping, "a mapping"),
}


def _decode(text: str | None, field: str) -> Any:
    """The column's value when it is JSON of the column's form; None otherwise."""
    fits, _ = _FORMS[field]
    return decode_json(text, fits)


def _read_column(text: str | None, field: str, integration_id: str) -> Any:
    value = _decode(text, field)
    if value is None and text:
        # One damaged row must not make the user's other integrations unreadable.
        logger.warning("Invalid %s JSON for integration %s", field, shown_text(integration_id))
    return value


def _encode(value: Any, field: str) -> str:
    """The default encoder's JSON text of an argument that has the column's form."""
    fits, _ = _FORMS[field]
    if fits(value):
        try:
            return json.dumps(value)
        except (TypeError, ValueError, RecursionError):
            pass
    raise _not_encodable(field)


def _not_encodable(field: str) -> ValidationError:
    _, form = _FORMS[field]
    return ValidationError(
        f"{field} must be {form} that JSON can encode (text keys, plain values, no circular "
        "references)."
    )


def _check_storable(**texts: str) -> None:
    for field, text in texts.items():
        if _unstorable(text):
            raise ValidationError(
                f"{field} holds a NUL character or an unpaired surrogate, which the store "
                "cannot keep; pass plain Unicode text."
            )


def _check_auth_string(auth_string: str) -> None:
    if _SURROGATE.search(auth_string):
        raise ValidationError(
            "auth_string holds an unpaired surrogate and has no UTF-8 form; pass the "
            "credential as plain Unicode text."
        )


def _account_group(organization_id: str, user_id: str, connector: str) -> list[ColumnElement[bool]]:
    return [
        filed_under(ThirdPartyIntegrationModel.organization_id, organization_id),
        ThirdPartyIntegrationModel.user_id == user_id,
        ThirdPartyIntegrationModel.connector == connector,
    ]


def _account(
    organization_id: str, user_id: str, connector: str, user_identifier: str
) -> list[ColumnElement[bool]]:
    return [
        *_account_group(organization_id, user_id, connector),
        ThirdPartyIntegrationModel.user_identifier == user_identifier,
    ]


def _by_id(integration_id: str, organization_id: str) -> list[ColumnElement[bool]]:
    return [
        ThirdPartyIntegrationModel.id == integration_id,
        filed_under(ThirdPartyIntegrationModel.organization_id, organization_id),
    ]


async def _lock_account_group(
    session: AsyncSession, organization_id: str, user_id: str, connector: str
) -> None:
    """Serialise the selection changes of one account group until the transaction ends, so
    that each reads the selection the previous one left."""
    # JSON escapes NUL and surrogates, so the key is always storable text.
    key = json.dumps([organization_id, user_id, connector])
    await session.execute(select(func.pg_advisory_xact_lock(func.hashtextextended(key, 0))))


def _account_not_found(connector: str, user_identifier: str) -> IntegrationNotFoundError:
    return IntegrationNotFoundError(
        f"Integration not found for connector '{shown_text(connector)}' with user_identifier "
        f"'{shown_text(user_identifier)}'",
        connector=connector,
        user_identifier=user_identifier,
    )


def _id_not_found(integration_id: str) -> IntegrationNotFoundError:
    return IntegrationNotFoundError(
        f"Integration {shown_text(integration_id)} not found", integration_id=integration_id
    )


class _SelectionTaken(Exception):
    """A selected insert met the account group's selected account."""


@checks_text_arguments
class NativeThirdPartyMixin:
    """Encrypted connector credentials with one selected account per account group.

    Composed after ``NativeBaseMixin``, which supplies the session factory, the encryption
    backend and the first-use schema set-up.
    """

    _session_factory: _SessionFactoryType
    config: NativeConfig
    _ensure_tables: Callable[[], Awaitable[None]]

    def _get_encryption_backend(self) -> EncryptionBackend | None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    # Credential protection

    def _warn_if_credentials_unbound(self) -> None:
        """Called once when the provider is built (see ``NativeBaseMixin``)."""
        if not self.config.enable_third_party_provider:
            return
        algorithm = self.config.encryption_algorithm_in_use()
        if algorithm is None or algorithm == EncryptionAlgorithm.AES_256_GCM:
            return
        logger.warning(
            "Integration credentials are encrypted with %s, which cannot bind a stored value "
            "to its row: a credential copied into another row decrypts there. Only "
            "AES-256-GCM binds them: set KAVEX_CRYPTO_ENCRYPTION_ALGORITHM=aes-256-gcm with "
            "AES keys in KAVEX_CRYPTO_ENCRYPTION_KEYS (CryptoConfig.from_env(), or "
            "crypto_config with encryption_algorithm 'aes-256-gcm'), which ends this warning; "
            "values already stored must be stored again after a switch.",
            algorithm.value,
        )

    def _resolve_aad(self, backend: EncryptionBackend, integration_id: str) -> bytes | None:
        return _build_aad(integration_id) if backend.supports_aad else None

    def _encrypt_auth_string(self, auth_string: str, integration_id: str) -> str:
        backend = self._get_encryption_backend()
        if backend is None:
            raise ConfigurationError(_NO_BACKEND_FOR_STORING)
        return backend.encrypt(auth_string, aad=self._resolve_aad(backend, integration_id))

    def _decrypt_auth_string(self, encrypted_auth_string: str, integration_id: str) -> str:
        backend = self._get_encryption_backend()
        if backend is None:
            raise ConfigurationError(_NO_BACKEND_FOR_READING)
        aad = self._resolve_aad(backend, integration_id)
        if backend.is_encrypted(encrypted_auth_string):
            return backend.decrypt(encrypted_auth_string, aad=aad)
        # Written before values carried their key version: the first key's.
        return backend.decrypt(f"v1:{encrypted_auth_string}", aad=aad)

    def _model_to_integration(self, model: ThirdPartyIntegrationModel) -> ThirdPartyIntegration:
        scopes = _read_column(model.scopes_json, "scopes", model.id)
        metadata = _read_column(model.metadata_json, "metadata", model.id)
        try:
            preview = _mask_auth_string(
                self._decrypt_auth_string(model.encrypted_auth_string, model.id)
            )
        except ConfigurationError:
            preview = _UNREADABLE_PREVIEW
        return ThirdPartyIntegration(
            id=model.id,
            user_id=model.user_id,
            connector=model.connector,
            user_identifier=model.user_identifier,
            auth_string_preview=preview,
            scopes=[] if scopes is None else scopes,
            is_selected=model.is_selected,
            is_active=model.is_active,
            organization_id=model.organization_id,
            created_at=from_db_timestamp(model.created_at),
            updated_at=from_db_timestamp(model.updated_at),
            metadata={} if metadata is None else metadata,
        )

    async def get_decrypted_auth_string(
        self, integration_id: str, organization_id: str
    ) -> str | None:
        """The plain credential, for the application's own calls to the connector only."""
        await self._ensure_tables()
        if _unstorable(integration_id, organization_id):
            return None
        async with self._session_factory() as session:
            stored = await session.scalar(
                select(ThirdPartyIntegrationModel.encrypted_auth_string).where(
                    *_by_id(integration_id, organization_id)
                )
            )
        if not stored:
            return None
        return self._decrypt_auth_string(stored, integration_id)

    # Storing and updating

    async def store_integration(
        self,
        user_id: str,
        connector: str,
        auth_string: str,
        organization_id: str,
        user_identifier: str,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> ThirdPartyIntegration:
        """Store a new account, selected when it is the first of its account group."""
        await self._ensure_tables()
        _check_storable(
            user_id=user_id,
            connector=connector,
            organization_id=organization_id,
            user_identifier=user_identifier,
        )
        _check_auth_string(auth_string)
        first = not await self.has_integration(user_id, connector, organization_id)
        integration_id = str(uuid.uuid4())
        values: dict[str, Any] = {
            "id": integration_id,
            "organization_id": organization_id,
            "user_id": user_id,
            "connector": connector,
            "user_identifier": user_identifier,
            "encrypted_auth_string": self._encrypt_auth_string(auth_string, integration_id),
            "scopes_json": _encode(scopes, "scopes") if scopes else None,
            "is_active": True,
            "metadata_json": _encode(metadata, "metadata") if metadata else None,
        }
        try:
            return await self._insert_integration(values, selected=first)
        except _SelectionTaken:
            # A concurrent first store of the account group took the selection meanwhile.
            return await self._insert_integration(values, selected=False)

    async def _insert_integration(
        self, values: dict[str, Any], *, selected: bool
    ) -> ThirdPartyIntegration:
        async with self._session_factory() as session:
            outsider = await owner_refusal(session, values["user_id"], values["organization_id"])
            if outsider is not None:
                raise outsider
            model = ThirdPartyIntegrationModel(**values, is_selected=selected)
            session.add(model)
            try:
                await commit_settled(session)
            except IntegrityError as exc:
                await session.rollback()
                violation = violation_of(exc)
                if violation.is_unique(_ONE_SELECTED):
                    raise _SelectionTaken from exc
                refusal = _store_refusal(values, violation)
                if refusal is None:
                    raise
                raise refusal from exc
            logger.info(
                "Created integration %s for user %s, connector %s, user_identifier %s",
                shown_text(model.id),
                shown_text(model.user_id),
                shown_text(model.connector),
                shown_text(model.user_identifier),
            )
            return self._model_to_integration(model)

    async def update_integration(
        self,
        integration_id: str,
        organization_id: str,
        auth_string: str | None = None,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
        is_active: bool | None = None,
    ) -> ThirdPartyIntegration:
        """Change what is given (None leaves a field as it is), merging metadata."""
        await self._ensure_tables()
        if _unstorable(integration_id, organization_id):
            raise _id_not_found(integration_id)
        if auth_string is not None:
            _check_auth_string(auth_string)
        async with self._session_factory() as session:
            # Locked, so that concurrent metadata merges of the row each keep the other's keys.
            model = await session.scalar(
                select(ThirdPartyIntegrationModel)
                .where(*_by_id(integration_id, organization_id))
                .with_for_update()
            )
            if model is None:
                raise _id_not_found(integration_id)
            if auth_string is not None:
                model.encrypted_auth_string = self._encrypt_auth_string(auth_string, model.id)
            if scopes is not None:
                model.scopes_json = _encode(scopes, "scopes")
            if metadata is not None:
                if not is_mapping(metadata):
                    raise _not_encodable("metadata")
                # Shallow: stored keys keep their place, given ones replace or follow them.
                merged = _decode(model.metadata_json, "metadata") or {}
                merged.update(metadata)
                model.metadata_json = _encode(merged, "metadata")
            if is_active is not None:
                model.is_active = is_active
            model.updated_at = _utcnow_naive()
            await commit_settled(session)
            logger.info("Updated integration %s", shown_text(integration_id))
            return self._model_to_integration(model)

    # Queries

    async def get_integrations(
        self, user_id: str, organization_id: str, connector: str | None = None
    ) -> list[ThirdPartyIntegration]:
        """The user's accounts in the organisation, of one connector when given; newest first."""
        conditions = [
            filed_under(ThirdPartyIntegrationModel.organization_id, organization_id),
            ThirdPartyIntegrationModel.user_id == user_id,
        ]
        if connector is not None:
            conditions.append(ThirdPartyIntegrationModel.connector == connector)
        if _unstorable(user_id, organization_id, connector):
            return []
        return await self._list(conditions)

    async def get_integrations_by_connector(
        self, connector: str, organization_id: str | None = None
    ) -> list[ThirdPartyIntegration]:
        """Every account of the connector, within one organisation when given (None: all)."""
        conditions = [ThirdPartyIntegrationModel.connector == connector]
        if organization_id is not None:
            conditions.append(
                filed_under(ThirdPartyIntegrationModel.organization_id, organization_id)
            )
        if _unstorable(connector, organization_id):
            return []
        return await self._list(conditions)

    async def _list(self, conditions: list[ColumnElement[bool]]) -> list[ThirdPartyIntegration]:
        """Accounts matching every condition, newest first."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            found = await session.scalars(
                select(ThirdPartyIntegrationModel)
                .where(*conditions)
                .order_by(ThirdPartyIntegrationModel.created_at.desc())
            )
            return [self._model_to_integration(model) for model in found]

    async def get_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        await self._ensure_tables()
        if _unstorable(user_id, connector, user_identifier, organization_id):
            return None
        async with self._session_factory() as session:
            model = await session.scalar(
                select(ThirdPartyIntegrationModel).where(
                    *_account(organization_id, user_id, connector, user_identifier)
                )
            )
            return None if model is None else self._model_to_integration(model)

    async def has_integration(self, user_id: str, connector: str, organization_id: str) -> bool:
        """Whether the account group has any row, active or not, selected or not."""
        await self._ensure_tables()
        if _unstorable(user_id, connector, organization_id):
            return False
        async with self._session_factory() as session:
            found = await session.scalar(
                select(ThirdPartyIntegrationModel.id)
                .where(*_account_group(organization_id, user_id, connector))
                .limit(1)
            )
        return found is not None

    # Selection and deletion

    async def get_selected_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        await self._ensure_tables()
        if _unstorable(user_id, connector, organization_id):
            return None
        async with self._session_factory() as session:
            model = (
                await session.execute(
                    select(ThirdPartyIntegrationModel).where(
                        *_account_group(organization_id, user_id, connector),
                        ThirdPartyIntegrationModel.is_selected.is_(True),
                    )
                )
            ).scalar_one_or_none()
            return None if model is None else self._model_to_integration(model)

    async def get_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        """The selected account of the connector."""
        return await self.get_selected_integration(user_id, connector, organization_id)

    async def set_selected_integration(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        """Make the named account the selected one of its account group."""
        await self._ensure_tables()
        if _unstorable(user_id, connector, user_identifier, organization_id):
            raise _account_not_found(connector, user_identifier)
        async with self._session_factory() as session:
            await _lock_account_group(session, organization_id, user_id, connector)
            target_id = await session.scalar(
                select(ThirdPartyIntegrationModel.id).where(
                    *_account(organization_id, user_id, connector, user_identifier)
                )
            )
            if target_id is None:
                raise _account_not_found(connector, user_identifier)
            # Cleared first: the index admits one selected row at any moment.
            await session.execute(
                update(ThirdPartyIntegrationModel)
                .where(
                    *_account_group(organization_id, user_id, connector),
                    ThirdPartyIntegrationModel.is_selected.is_(True),
                )
                .values(is_selected=False, updated_at=_utcnow_naive())
                .execution_options(synchronize_session=False)
            )
            await session.execute(
                update(ThirdPartyIntegrationModel)
                .where(ThirdPartyIntegrationModel.id == target_id)
                .values(is_selected=True, updated_at=_utcnow_naive())
                .execution_options(synchronize_session=False)
            )
            await commit_settled(session)
        logger.info(
            "Set selected integration for user %s, connector %s to user_identifier %s",
            shown_text(user_id),
            shown_text(connector),
            shown_text(user_identifier),
        )
        return True

    async def delete_integration(self, integration_id: str, organization_id: str) -> bool:
        """Delete the account; a deleted selected account passes the selection on to the
        newest remaining account of its group."""
        await self._ensure_tables()
        if _unstorable(integration_id, organization_id):
            raise _id_not_found(integration_id)
        async with self._session_factory() as session:
            group = (
                await session.execute(
                    select(
                        ThirdPartyIntegrationModel.user_id, ThirdPartyIntegrationModel.connector
                    ).where(*_by_id(integration_id, organization_id))
                )
            ).one_or_none()
            if group is None:
                raise _id_not_found(integration_id)
            user_id, connector = group
            await _lock_account_group(session, organization_id, user_id, connector)
            # Read again under the lock: a selection change may have just moved to or from it.
            was_selected = await session.scalar(
                delete(ThirdPartyIntegrationModel)
                .where(ThirdPartyIntegrationModel.id == integration_id)
                .returning(ThirdPartyIntegrationModel.is_selected)
                .execution_options(synchronize_session=False)
            )
            if was_selected is None:
                raise _id_not_found(integration_id)
            if was_selected:
                await self._reselect(session, organization_id, user_id, connector)
            await commit_settled(session)
        logger.info("Deleted integration %s", shown_text(integration_id))
        return True

    async def _reselect(
        self, session: AsyncSession, organization_id: str, user_id: str, connector: str
    ) -> None:
        newest = await session.scalar(
            select(ThirdPartyIntegrationModel)
            .where(*_account_group(organization_id, user_id, connector))
            .order_by(
                ThirdPartyIntegrationModel.created_at.desc(), ThirdPartyIntegrationModel.id.desc()
            )
            .limit(1)
        )
        if newest is None:
            return
        newest.is_selected = True
        newest.updated_at = _utcnow_naive()
        await session.flush()
        logger.info(
            "Re-selected integration %s for user %s, connector %s",
            shown_text(newest.id),
            shown_text(user_id),
            shown_text(connector),
        )

    async def delete_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        found = await self.get_integration_by_user_identifier(
            user_id, connector, user_identifier, organization_id
        )
        if found is None:
            raise _account_not_found(connector, user_identifier)
        return await self.delete_integration(found.id, organization_id)


def _store_refusal(values: dict[str, Any], violation: Violation) -> Exception | None:
    """What a refused insert means to the caller; None for a refusal nobody expects."""
    connector, user_identifier = values["connector"], values["user_identifier"]
    if violation.is_unique(_ACCOUNT_KEY):
        return IntegrationAlreadyExistsError(
            f"Integration already exists for connector '{shown_text(connector)}' with user_identifier "
            f"'{shown_text(user_identifier)}'",
            connector=connector,
            user_identifier=user_identifier,
        )
    if violation.is_foreign_key(_ORGANIZATION_FK):
        organization_id = values["organization_id"]
        return OrganizationNotFoundError(
            f"Organization '{shown_text(organization_id)}' not found; create it before storing "
            "integrations in it.",
            organization_id=organization_id,
        )
    if violation.is_foreign_key(_USER_FK):
        user_id = values["user_id"]
        return UserNotFoundError(
            f"User '{shown_text(user_id)}' not found; create the user before storing integrations for it.",
            user_id=user_id,
        )
    return None


PostgreSQLThirdPartyMixin = NativeThirdPartyMixin
