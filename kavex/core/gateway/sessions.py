"""Sessions: opened bound to a DPoP key, checked (bearer, with the user's permissions, through
the outside authentication provider, or DPoP-bound), refreshed and ended."""

from __future__ import annotations

from collections.abc import Awaitable
from functools import lru_cache
from typing import TypeVar

from kavex.core.exceptions import (
    AuthenticationError,
    InvalidTokenError,
    OrganizationInactiveError,
    ProviderUnavailableError,
)
from kavex.core.gateway.failures import _answers_outage, _ErrorMapping, _failure
from kavex.core.gateway.identities import _IdentitiesMixin
from kavex.core.gateway.logs import logger
from kavex.core.missing_slot import missing_slot
from kavex.core.protocols.capabilities import SupportsSessionWithPermissions, takes_road
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from kavex.core.types.auth import AuthToken, SessionUser
from kavex.core.types.dpop import DPoPProofClaims
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.user import User
from kavex.core.unavailability import named_outage

_ERR_DPOP_BOUND_TOKEN = (
    "Access token is bound to a DPoP key; present it under the DPoP scheme together with a "
    "DPoP proof"
)


@lru_cache(maxsize=1024)
def _is_dpop_bound(access_token: str) -> bool:
    """Whether the token is a JWT with a ``cnf`` (key confirmation) claim.

    Asked of every session the provider accepted: only the payload is read, not the whole
    token decoded a second time after the provider verified it. A client presents the same
    token with every request, and the answer is the token's own: it is kept for each of the
    1,024 most recent tokens, as a bool."""
    # Loaded here: only session checks need the JWT library in this module.
    import jwt

    from kavex.core.jws import read_claims

    try:
        claims = read_claims(access_token)
    except jwt.PyJWTError:
        return False  # an opaque token carries no claims we can read
    return "cnf" in claims


# A session provider may refuse to open a session of an inactive organisation.
_OPENING_ERRORS: _ErrorMapping = (
    (OrganizationInactiveError, ErrorCode.ORGANIZATION_INACTIVE),
    (Exception, ErrorCode.SESSION_ERROR),
)

# The renewed sessions a refresh hands out none of, as its log names them.
_UNCHECKED_RENEWAL = "renewed while its check could not finish"
_REFUSED_RENEWAL = "renewed for a session check that refuses it"

_Found = TypeVar("_Found")


async def _session_answer(
    access_token: str, found: Awaitable[_Found | None], allow_dpop_bound: bool
) -> Result[_Found]:
    """What a session provider finds for a token, as the gateway answers it."""
    try:
        session = await found
    except OrganizationInactiveError as exc:
        return Result.err_from_exception(exc, ErrorCode.ORGANIZATION_INACTIVE)
    except ProviderUnavailableError as exc:
        named_outage(exc, "session_provider")
        raise
    if session is None:
        return Result.err_from_code(ErrorCode.SESSION_NOT_FOUND, "Session not found or invalid")
    if not allow_dpop_bound and _is_dpop_bound(access_token):
        return Result.err_from_code(ErrorCode.DPOP_REQUIRED, _ERR_DPOP_BOUND_TOKEN)
    return Result.ok(session)


@checks_text_arguments
class _SessionsMixin(_IdentitiesMixin):
    """The life of a session, from a DPoP-bound opening to its logout."""

    @_answers_outage("session_provider")
    async def create_dpop_bound_session(
        self, user: User, organization_id: str, dpop_thumbprint: str
    ) -> Result[AuthToken]:
        """A session whose access token is bound to the client key of ``dpop_thumbprint``."""
        if self._session_provider is None:
            return Result.err(missing_slot("session_provider", "issuing DPoP-bound sessions"))
        # The caller's record of her may be older than her deactivation.
        refused = await self._standing_refusal(
            user.id,
            organization_id,
            found=user,
            by=self._session_provider,
            through="create_session",
        )
        if refused is not None:
            return Result.err(refused)
        try:
            token = await self._session_provider.create_session(
                user, organization_id=organization_id, dpop_thumbprint=dpop_thumbprint
            )
        except Exception as exc:
            error = _failure(exc, _OPENING_ERRORS, "session_provider")
            if error.code is ErrorCode.SESSION_ERROR:
                logger.exception("Failed to create DPoP-bound session")
            return Result.err(error)
        # Fail closed: an unbound token must never pass for a bound one.
        if token.token_type != "DPoP":
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                "Configured session provider does not support DPoP-bound tokens",
            )
        return Result.ok(token)

    @_answers_outage("session_provider")
    async def validate_session(self, access_token: str, organization_id: str) -> Result[User]:
        """The user of the live session of a bearer access token; a DPoP-bound token is
        refused here (it needs ``validate_session_with_dpop``)."""
        return await self._check_session(access_token, organization_id, allow_dpop_bound=False)

    @_answers_outage("session_provider")
    async def validate_session_with_permissions(
        self, access_token: str, organization_id: str
    ) -> Result[SessionUser]:
        """``validate_session``'s answer with the names of the permissions the user holds in
        the organisation, each one ``check_permission`` would grant, when the session provider
        is also the user store and reads them with the session (one round trip for a session
        check and the permission checks after it); else, and where ``validate_session`` or
        ``check_permission`` was replaced (in a class of the application's or on the
        instance), the names are None: the guards' permission checks they would answer are
        then asked of it."""
        reader = takes_road(self._permissions_store, SupportsSessionWithPermissions)
        if reader is None or not self._own_road(
            "validate_session_with_permissions", "validate_session", "check_permission"
        ):
            checked = await self.validate_session(access_token, organization_id)
            return checked.map(lambda user: SessionUser(user, None))
        found = reader.validate_session_with_permissions(access_token, organization_id)
        answered = await _session_answer(access_token, found, allow_dpop_bound=False)
        if answered.is_err:
            return answered
        session = answered.value
        return await self._if_standing(
            session, session.user, organization_id, reader, "validate_session_with_permissions"
        )

    async def _check_session(
        self, access_token: str, organization_id: str, allow_dpop_bound: bool
    ) -> Result[User]:
        provider = self._session_provider
        if provider is None:
            return Result.err(missing_slot("session_provider", "validating sessions"))
        checked = await _session_answer(
            access_token,
            provider.validate_session(access_token, organization_id=organization_id),
            allow_dpop_bound,
        )
        if checked.is_err:
            return checked
        user = checked.value
        return await self._if_standing(user, user, organization_id, provider, "validate_session")

    @_answers_outage("auth_provider")
    async def validate_session_hybrid(
        self, access_token: str, organization_id: str
    ) -> Result[User]:
        """The local user behind a token issued by the outside authentication provider."""
        if self._auth_provider is None:
            return Result.err(missing_slot("auth_provider", "hybrid session validation"))
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "hybrid session validation"))
        try:
            identity = await self._auth_provider.validate_token(
                access_token, organization_id=organization_id
            )
            if identity is None:
                message = "Token validation failed - invalid or expired token"
                logger.debug(message)
                return Result.err_from_code(ErrorCode.INVALID_TOKEN, message)
            # Before anything is written: no user is provisioned into an inactive organisation.
            inactive = await self._organization_refusal(organization_id)
            if inactive is not None:
                return Result.err(inactive)
            user = await self._resolve_user(identity, organization_id=organization_id)
            if user is None:
                message = "User not found and JIT provisioning disabled or failed"
                logger.debug(message)
                return Result.err_from_code(ErrorCode.USER_NOT_FOUND, message)
            # Found in the user store; the token checker tells nothing of who stands.
            deactivated = await self._user_refusal(user.id, organization_id, user, self._user_store)
            return Result.ok(user) if deactivated is None else Result.err(deactivated)
        except InvalidTokenError as exc:
            logger.debug("Token validation failed - invalid token format or signature")
            return Result.err_from_exception(exc, ErrorCode.INVALID_TOKEN)
        except ProviderUnavailableError:
            raise  # an outage is no bad token: answered as one by ``_answers_outage``
        except OrganizationInactiveError as exc:
            return Result.err_from_exception(exc, ErrorCode.ORGANIZATION_INACTIVE)
        except AuthenticationError as exc:
            logger.debug("Token validation failed - authentication error")
            return Result.err_from_exception(exc, ErrorCode.AUTHENTICATION_FAILED)
        except Exception as exc:
            logger.exception("Unexpected error during hybrid session validation")
            return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

    @_answers_outage("dpop_provider")
    async def validate_session_with_dpop(
        self,
        access_token: str,
        organization_id: str,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
    ) -> Result[User]:
        """The user of a DPoP-bound session: the proof first, then the session, then the
        token's binding to the proof's key."""
        if self._dpop_provider is None:
            return Result.err(missing_slot("dpop_provider", "validating DPoP-bound sessions"))
        proof = await self._dpop_provider.validate_dpop_proof(
            dpop_proof=dpop_proof,
            http_method=http_method,
            http_uri=http_uri,
            access_token=access_token,
        )
        if proof.is_err:
            return Result.err(proof.error)
        return await self.validate_session_with_proof(access_token, organization_id, proof.value)

    @_answers_outage("dpop_provider")
    async def validate_session_with_proof(
        self, access_token: str, organization_id: str, proof: DPoPProofClaims
    ) -> Result[User]:
        """The user of a DPoP-bound session whose request's proof was checked already
        (``proof``, its claims): the session, then the token's binding to the proof's key.

        A web edge checks a request's proof once and hands its claims on, to this check and
        to the route (which may start a delegation with them): a second check of the same
        proof would find its nonce spent."""
        if self._dpop_provider is None:
            return Result.err(missing_slot("dpop_provider", "validating DPoP-bound sessions"))
        session = await self._check_session(access_token, organization_id, allow_dpop_bound=True)
        if session.is_err:
            return session
        binding = await self._dpop_provider.validate_token_binding(
            access_token=access_token, jwk_thumbprint=proof.jwk_thumbprint
        )
        if binding.is_err:
            return Result.err(binding.error)
        return session

    @_answers_outage("session_provider")
    async def refresh_session(self, refresh_token: str, organization_id: str) -> Result[AuthToken]:
        """New tokens for the session of ``refresh_token``, while its user and her
        organisation stand."""
        provider = self._session_provider
        if provider is None:
            return Result.err(missing_slot("session_provider", "refreshing sessions"))
        token = await provider.refresh_session(refresh_token, organization_id=organization_id)
        if token is None:
            return Result.err_from_code(
                ErrorCode.INVALID_TOKEN, "Refresh token is invalid or expired"
            )
        # Whose session it renewed only its new token tells: a renewal that does not pass the
        # session check (she stands no more, say) is ended, or it would serve her again at her
        # reactivation; one the check could not finish too, since its token never leaves.
        try:
            checked = await self._check_session(
                token.access_token, organization_id, allow_dpop_bound=True
            )
        except ProviderUnavailableError:
            await self._end_withheld_session(token, organization_id, _UNCHECKED_RENEWAL)
            raise
        if checked.is_err:
            await self._end_withheld_session(token, organization_id, _REFUSED_RENEWAL)
            return Result.err(checked.error)
        return Result.ok(token)

    @_answers_outage("session_provider")
    async def logout(
        self,
        access_token: str,
        organization_id: str,
        user_id: str | None = None,
        ip_address: str | None = None,
        user_agent: str | None = None,
    ) -> Result[None]:
        """Revoke the session of ``access_token`` and audit the logout."""
        if self._session_provider is None:
            return Result.err(missing_slot("session_provider", "logging out"))
        if not await self._session_provider.revoke_session(
            access_token, organization_id=organization_id
        ):
            return Result.err_from_code(ErrorCode.SESSION_ERROR, "Failed to revoke session")
        self._emit_audit_event(
            AuditEvent(
                event_type=AuditEventType.LOGOUT,
                severity=AuditSeverity.INFO,
                user_id=user_id,
                organization_id=organization_id,
                ip_address=ip_address,
                user_agent=user_agent,
                message="User logged out",
            )
        )
        return Result.ok(None)
