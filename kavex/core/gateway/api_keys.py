"""API keys: a key checked (with a DPoP proof when it is bound to a key), held to the
request's organisation, and every admission and refusal audited."""

from __future__ import annotations

import functools
import hmac
from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING

from kavex.core.exceptions import OrganizationInactiveError
from kavex.core.gateway.failures import _answers_outage
from kavex.core.gateway.standing import _StandingMixin
from kavex.core.missing_slot import missing_slot
from kavex.core.organization_bounds import api_key_organization_refusal
from kavex.core.protocols.capabilities import SupportsApiKeyForProof, takes_road
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.api_key import KeyBindingMode
from kavex.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from kavex.core.types.result import ErrorCode, Result
from kavex.core.unavailability import outage_named_by

if TYPE_CHECKING:
    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.dpop import DPoPProofClaims


@checks_text_arguments
class _ApiKeysMixin(_StandingMixin):
    """The check of an API key."""

    def _emit_api_key_event(
        self,
        event_type: AuditEventType,
        identity: ApiKeyIdentity | None = None,
        error_code: str | None = None,
        message: str | None = None,
    ) -> None:
        severity = (
            AuditSeverity.INFO
            if event_type == AuditEventType.API_KEY_VALIDATED
            else AuditSeverity.WARNING
        )
        self._emit_audit_event(
            AuditEvent(
                event_type=event_type,
                severity=severity,
                organization_id=None if identity is None else identity.organization_id,
                user_id=None if identity is None else identity.user_id,
                resource_id=None if identity is None else identity.api_key_id,
                error_code=error_code,
                message=message,
            )
        )

    async def validate_api_key_with_proof(
        self,
        key: str,
        *,
        http_method: str,
        http_uri: str,
        dpop_proof: str | None = None,
        organization_id: str | None = None,
    ) -> Result[ApiKeyIdentity]:
        """The identity of an API key; a DPoP-bound key also needs a valid proof for this
        request made with the key it is bound to. With ``organization_id`` (the request's
        organisation) a key of another organisation is refused (``PERMISSION_DENIED``), as
        the web guards refuse bearer keys."""

        async def check_proof(proof: str) -> Result[DPoPProofClaims]:
            assert self._dpop_provider is not None  # checked before a proof is asked for
            return await outage_named_by(
                "dpop_provider",
                self._dpop_provider.validate_dpop_proof(
                    dpop_proof=proof, http_method=http_method, http_uri=http_uri, access_token=key
                ),
            )

        return await self._api_key_with_proof_checked_by(
            key, dpop_proof, organization_id, check_proof
        )

    @_answers_outage("api_key_provider")
    async def _api_key_with_proof_checked_by(
        self,
        key: str,
        dpop_proof: str | None,
        organization_id: str | None,
        check_proof: Callable[[str], Awaitable[Result[DPoPProofClaims]]],
    ) -> Result[ApiKeyIdentity]:
        """``validate_api_key_with_proof``'s answer, a bound key's proof checked by
        ``check_proof`` (held to the key as its access token, so that the proof's ath ties it
        to this key): a web edge checks the request's proof once, for every asker."""
        if self._api_key_provider is None:
            return Result.err(missing_slot("api_key_provider", "validating API keys"))
        # A store that refuses bound keys on its plain road admits them here, where the
        # proof is checked against the binding below.
        for_proof = takes_road(self._api_key_provider, SupportsApiKeyForProof)
        if for_proof is None:
            lookup, through = self._api_key_provider.validate_api_key, "validate_api_key"
        else:
            lookup, through = for_proof.validate_api_key_for_proof, "validate_api_key_for_proof"
        admit = functools.partial(self._admit_api_key, through=through)
        try:
            # A key that is not text is no key: refused like a wrong one, never handed on.
            identity = await lookup(key) if isinstance(key, str) else None
        except OrganizationInactiveError as exc:
            return self._refuse_api_key(None, ErrorCode.ORGANIZATION_INACTIVE, str(exc))
        if identity is None:
            return self._refuse_api_key(None, ErrorCode.API_KEY_INVALID, "Invalid API key")
        if identity.binding_mode == KeyBindingMode.BEARER:
            return await admit(identity, organization_id, "API key validated")
        if identity.binding_mode != KeyBindingMode.DPOP:
            mode = KeyBindingMode(identity.binding_mode).value
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, f"Binding mode '{mode}' is not yet supported"
            )
        if self._dpop_provider is None:
            return Result.err(missing_slot("dpop_provider", "validating DPoP-bound API keys"))
        if not dpop_proof:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity=identity,
                error_code=ErrorCode.DPOP_REQUIRED.value,
                message="DPoP proof required for sender-constrained API key",
            )
            return Result.err_from_code(
                ErrorCode.DPOP_REQUIRED, "DPoP proof required for this API key"
            )
        proof_result = await check_proof(dpop_proof)
        if proof_result.is_err:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity=identity,
                error_code=proof_result.error.code.value,
                message="DPoP proof rejected",
            )
            return Result.err(proof_result.error)
        bound_jkt = identity.bound_jkt
        # Bytes, so that a thumbprint outside ASCII is refused rather than raised on.
        if not bound_jkt or not hmac.compare_digest(
            proof_result.value.jwk_thumbprint.encode(), bound_jkt.encode()
        ):
            return self._refuse_api_key(
                identity, ErrorCode.DPOP_KEY_MISMATCH, "DPoP key does not match API key binding"
            )
        return await admit(identity, organization_id, "API key validated (DPoP)")

    async def _standing_api_key(self, identity: ApiKeyIdentity) -> ApiKeyIdentity | None:
        """``identity``, as the key store's ``validate_api_key`` answered a web guard, while
        its user and organisation stand: a key of a user who stands no more is none, and one
        of an inactive organisation raises ``OrganizationInactiveError``, as the native store
        answers them itself. Nothing is audited: the guards' road audits no key's check."""
        refused = await self._standing_refusal(
            identity.user_id,
            identity.organization_id,
            by=self._api_key_provider,
            through="validate_api_key",
        )
        if refused is None:
            return identity
        if refused.code is ErrorCode.ORGANIZATION_INACTIVE:
            raise OrganizationInactiveError(refused.message, identity.organization_id)
        return None

    def _refuse_api_key(
        self, identity: ApiKeyIdentity | None, code: ErrorCode, message: str
    ) -> Result[ApiKeyIdentity]:
        """The refusal of a key, audited."""
        self._emit_api_key_event(
            AuditEventType.API_KEY_VALIDATION_FAILED,
            identity=identity,
            error_code=code.value,
            message=message,
        )
        return Result.err_from_code(code, message)

    async def _admit_api_key(
        self, identity: ApiKeyIdentity, organization_id: str | None, message: str, through: str
    ) -> Result[ApiKeyIdentity]:
        """The identity of a key whose holder is proven (as the key store found it with its
        method ``through``), when it may serve ``organization_id`` and its user and
        organisation stand."""
        denial = api_key_organization_refusal(identity.organization_id, organization_id)
        if denial is not None:
            return self._refuse_api_key(identity, ErrorCode.PERMISSION_DENIED, denial)
        refused = await self._standing_refusal(
            identity.user_id, identity.organization_id, by=self._api_key_provider, through=through
        )
        if refused is not None:
            return self._refuse_api_key(identity, refused.code, refused.message)
        self._emit_api_key_event(
            AuditEventType.API_KEY_VALIDATED, identity=identity, message=message
        )
        return Result.ok(identity)
