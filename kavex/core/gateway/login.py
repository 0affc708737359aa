"""Logging in: a password or outside credential checked, its user found, an MFA challenge or
a session opened, the login audited. An MFA challenge is handed out bound to the login that
opened it (``kavex.core.mfa_binding``), and the step that finishes it opens the session of that
login's user only, by the rules of the password road."""

from __future__ import annotations

from kavex.core.caller_text import shown_fields
from kavex.core.client_text import storable_text
from kavex.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    InvalidCredentialsError,
    OrganizationInactiveError,
    ProviderUnavailableError,
)
from kavex.core.gateway.failures import _ErrorMapping, _failure
from kavex.core.gateway.identities import _IdentitiesMixin
from kavex.core.gateway.logs import logger
from kavex.core.gateway.password_races import LoginInProgress
from kavex.core.mfa_binding import ChallengeBinding, bind_challenge, identity_digest, read_binding
from kavex.core.missing_slot import Slot, missing_slot
from kavex.core.protocols.capabilities import SupportsLoginSession, takes_road
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_login_error_event,
    create_login_success_event,
)
from kavex.core.types.auth import AuthToken, ExternalIdentity
from kavex.core.types.inputs import Credentials
from kavex.core.types.result import AuthenticationResult, Error, ErrorCode
from kavex.core.types.user import User
from kavex.core.unavailability import named_outage, outage_named_by

_ERR_FAILED_TO_CREATE_SESSION = "Failed to create session"

_ERR_MFA_FAILED = "MFA verification failed"
_ERR_NOT_THIS_CHALLENGE = (
    "MFA verification failed: the challenge was not opened for this login (another user, "
    "organization or identity, or a challenge id other than the one the pending login result "
    "carries)"
)
_ERR_NO_IDENTITY = (
    "External identity is required: pass the external_identity of the pending login result "
    "with the code"
)
_ERR_NO_CHALLENGE_ID = (
    "The authentication provider opened an MFA challenge without an id: "
    "create_mfa_challenge must answer the challenge's id as text."
)
_SHOWN_ORGANIZATION = 80
_ERR_UNBOUND_IDENTITY = (
    "The authentication provider reported an identity without a JSON form every client keeps, "
    "which an MFA challenge cannot be bound to: its attributes must be JSON values, nested "
    "within bounds, and numbers within a double's range."
)

_LOGIN_ERRORS: _ErrorMapping = (
    (OrganizationInactiveError, ErrorCode.ORGANIZATION_INACTIVE),
    (AuthenticationError, ErrorCode.AUTHENTICATION_FAILED),
)


@checks_text_arguments
class _LoginMixin(_IdentitiesMixin):
    """Logins, with and without a second factor."""

    def _missing_login_slot(self, doing: str) -> Error | None:
        """The first empty slot of those a login needs: the authentication provider, the user
        store that finds its user, the session provider that opens its session."""
        needed: tuple[tuple[Slot, object], ...] = (
            ("auth_provider", self._auth_provider),
            ("user_store", self._user_store),
            ("session_provider", self._session_provider),
        )
        return next((missing_slot(slot, doing) for slot, filled in needed if filled is None), None)

    async def authenticate(
        self,
        credentials: Credentials,
        organization_id: str,
        ip_address: str | None = None,
        user_agent: str | None = None,
    ) -> AuthenticationResult:
        """Log in with ``credentials``: a user with a session, a pending MFA challenge, or an
        error."""
        with self._password_races.login() as login:
            return await self._authenticate(
                credentials, organization_id, ip_address, user_agent, login
            )

    async def _authenticate(
        self,
        credentials: Credentials,
        organization_id: str,
        ip_address: str | None,
        user_agent: str | None,
        login: LoginInProgress,
    ) -> AuthenticationResult:
        missing = self._missing_login_slot("logging in")
        if missing is not None:
            return AuthenticationResult.err(missing)
        assert self._auth_provider is not None
        provider_type: str = getattr(self._auth_provider, "provider_type", "unknown")
        provider_id: str | None = getattr(self._auth_provider, "provider_id", None)

        def login_failed(error: Error) -> AuthenticationResult:
            self._emit_audit_event(
                create_login_error_event(
                    error_code=error.code.value,
                    provider_type=provider_type,
                    provider_id=provider_id,
                    ip_address=ip_address,
                    user_agent=user_agent,
                    organization_id=organization_id,
                    **error.details,  # an outage names the provider that was not reached
                )
            )
            return AuthenticationResult.err(error)

        def refused(exc: AuthenticationError) -> AuthenticationResult:
            logger.warning("Authentication failed", extra=shown_fields({"error": str(exc)}))
            return login_failed(_failure(exc, _LOGIN_ERRORS))

        try:
            identity = await self._auth_provider.authenticate(
                credentials, organization_id=organization_id
            )
            logger.info(
                "Authentication successful",
                extra=shown_fields(
                    {
                        "provider_type": identity.provider_type,
                        "external_id": "[REDACTED]",
                        "organization_id": organization_id,
                    }
                ),
            )
        except AuthenticationError as exc:
            return refused(exc)
        except Exception as exc:
            error = _failure(exc, slot="auth_provider")
            if error.code is ErrorCode.INTERNAL_ERROR:
                logger.exception("Unexpected error during authentication")
            elif error.code is ErrorCode.VALIDATION_ERROR:
                # A client's text the store cannot take (a NUL in the organisation, say): one
                # line, the organisation escaped.
                logger.warning(
                    "Authentication refused: %s (organisation %s)",
                    error.message,
                    storable_text(organization_id, _SHOWN_ORGANIZATION),
                )
            return login_failed(error)

        # A store that goes away after the password check is an outage too, never a refusal.
        try:
            # Before anything is written: no user is provisioned into an inactive organisation.
            inactive = await self._organization_refusal(
                organization_id, self._auth_provider, "authenticate"
            )
            if inactive is not None:
                return login_failed(inactive)
            user = await self._resolve_user(identity, organization_id=organization_id)
            if user is None:
                return AuthenticationResult.err_from_code(
                    ErrorCode.USER_NOT_FOUND, "User could not be found or created"
                )

            # On the MFA road too, before she is sent a code: a session opened for her would
            # become valid at her reactivation.
            deactivated = await self._user_refusal(user.id, organization_id, user, self._user_store)
            if deactivated is not None:
                return login_failed(deactivated)
            auth_provider = self._auth_provider
            mfa_required = await outage_named_by(
                "auth_provider", auth_provider.is_mfa_required(user.id, organization_id)
            )
            if mfa_required and await outage_named_by(
                "auth_provider", auth_provider.is_mfa_enabled(user.id, organization_id)
            ):
                challenge = await self._open_bound_challenge(user, organization_id, identity, login)
                if isinstance(challenge, Error):
                    return login_failed(challenge)
                self._emit_audit_event(
                    AuditEvent(
                        event_type=AuditEventType.MFA_CHALLENGE_CREATED,
                        severity=AuditSeverity.INFO,
                        user_id=user.id,
                        organization_id=organization_id,
                        provider_type=provider_type,
                        provider_id=provider_id,
                        ip_address=ip_address,
                        user_agent=user_agent,
                        message="MFA challenge created",
                    )
                )
                return AuthenticationResult.mfa_required(challenge, identity)

            try:
                token = await self._create_session(user, organization_id, identity, login)
            except AuthenticationError as exc:  # a password replaced meanwhile, say
                return refused(exc)
        except ProviderUnavailableError as exc:
            return login_failed(_failure(exc))
        if token is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.SESSION_ERROR, _ERR_FAILED_TO_CREATE_SESSION
            )
        self._emit_audit_event(
            create_login_success_event(
                user_id=user.id,
                provider_type=provider_type,
                provider_id=provider_id,
                ip_address=ip_address,
                user_agent=user_agent,
                organization_id=organization_id,
            )
        )
        return AuthenticationResult.success(user=user, token=token, external_identity=identity)

    def _challenge_key(self) -> str | Error:
        """The key that signs the bindings of MFA challenges, or why there is none."""
        try:
            return self._resolve_secret_key()
        except ConfigurationError as exc:
            return Error(
                code=ErrorCode.CONFIGURATION_ERROR,
                message=f"An MFA login signs its challenge: {exc}",
            )

    async def _open_bound_challenge(
        self,
        user: User,
        organization_id: str,
        identity: ExternalIdentity,
        login: LoginInProgress,
    ) -> str | Error:
        """Open an MFA challenge for the login's user; the id the pending result carries is
        its binding to this login, signed with the gateway's key. Nothing is opened without
        the key."""
        assert self._auth_provider is not None
        key = self._challenge_key()
        if isinstance(key, Error):
            return key
        digest = identity_digest(identity)
        if digest is None:
            return Error(code=ErrorCode.PROVIDER_ERROR, message=_ERR_UNBOUND_IDENTITY)
        challenge_id = await outage_named_by(
            "auth_provider", self._auth_provider.create_mfa_challenge(user.id, organization_id)
        )
        if not isinstance(challenge_id, str) or not challenge_id:
            return Error(code=ErrorCode.PROVIDER_ERROR, message=_ERR_NO_CHALLENGE_ID)
        binding = ChallengeBinding(
            challenge_id=challenge_id,
            user_id=user.id,
            organization_id=organization_id,
            identity=digest,
            mark=login.mark(),
        )
        return bind_challenge(binding, key)

    async def authenticate_with_mfa(
        self,
        challenge_id: str,
        code: str,
        organization_id: str,
        external_identity: ExternalIdentity | None = None,
    ) -> AuthenticationResult:
        """Finish a login that stopped at an MFA challenge: ``challenge_id`` and
        ``external_identity`` as its pending result carries them. The session is that of the
        user the challenge was opened for, in the organisation and for the identity of that
        login, opened as the password road opens it."""
        missing = self._missing_login_slot("finishing an MFA login")
        if missing is not None:
            return AuthenticationResult.err(missing)
        key = self._challenge_key()
        if isinstance(key, Error):
            return AuthenticationResult.err(key)
        # A step that cannot finish is refused before the provider sees the code, which a
        # provider spends at its first check: the right retry still finishes the login.
        binding = read_binding(challenge_id, key)
        if binding is None or not binding.opened_for(organization_id, external_identity):
            logger.debug("MFA login refused: the challenge was not opened for this login")
            return AuthenticationResult.err_from_code(
                ErrorCode.MFA_VERIFICATION_FAILED, _ERR_NOT_THIS_CHALLENGE
            )
        if external_identity is None:
            return AuthenticationResult.err_from_code(ErrorCode.INVALID_STATE, _ERR_NO_IDENTITY)
        with self._password_races.login(resumed=binding.mark) as login:
            try:
                return await self._finish_mfa_login(binding, code, external_identity, login)
            except ProviderUnavailableError as exc:
                return AuthenticationResult.err(_failure(exc))

    async def _finish_mfa_login(
        self,
        binding: ChallengeBinding,
        code: str,
        identity: ExternalIdentity,
        login: LoginInProgress,
    ) -> AuthenticationResult:
        assert self._auth_provider is not None and self._user_store is not None
        # She and her organisation are read before the code, which the provider spends at its
        # first check: a step refused for now (a store away, a deactivation undone since)
        # leaves the code to the retry.
        organization_id = binding.organization_id
        user = await outage_named_by(
            "user_store", self._user_store.get_user_by_id(binding.user_id, organization_id)
        )
        if user is None or user.id != binding.user_id:
            return AuthenticationResult.err_from_code(
                ErrorCode.USER_NOT_FOUND, "User could not be found"
            )
        # The organisation is read here even where opening the session would refuse it.
        standing = await self._user_refusal(
            user.id, organization_id, user, self._user_store
        ) or await self._organization_refusal(organization_id)
        if standing is not None:
            return AuthenticationResult.err(standing)
        if not await outage_named_by(
            "auth_provider", self._auth_provider.verify_mfa_challenge(binding.challenge_id, code)
        ):
            return AuthenticationResult.err_from_code(
                ErrorCode.MFA_VERIFICATION_FAILED, _ERR_MFA_FAILED
            )
        try:
            token = await self._create_session(user, organization_id, identity, login)
        except AuthenticationError as exc:
            return AuthenticationResult.err(_failure(exc, _LOGIN_ERRORS))
        if token is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.SESSION_ERROR, _ERR_FAILED_TO_CREATE_SESSION
            )
        return AuthenticationResult.success(user=user, token=token, external_identity=identity)

    async def _create_session(
        self,
        user: User,
        organization_id: str,
        identity: ExternalIdentity | None = None,
        login: LoginInProgress | None = None,
    ) -> AuthToken | None:
        """The session of a login; a provider that can hold it to the credential the login
        verified (``create_login_session``) is given the login's identity. Elsewhere a
        session opened while a password change made here overlapped the login is ended at
        once and the login refused, as the provider would have refused it. Every caller has
        held the user to the standing rule."""
        assert self._session_provider is not None  # every caller has found the slot filled
        opener = self._login_opener(identity)
        try:
            if identity is not None and opener is not None:
                return await opener.create_login_session(user, organization_id, identity)
            token = await self._session_provider.create_session(
                user, organization_id=organization_id
            )
            if login is not None and login.raced(user.id):
                await self._end_raced_session(token, organization_id)
                raise InvalidCredentialsError("Invalid credentials")
            return token
        except AuthenticationError:
            raise  # a refused login, answered by the caller
        except ProviderUnavailableError as exc:
            named_outage(exc, "session_provider")
            raise  # an outage, answered by the caller
        except Exception:
            logger.exception("Failed to create session")
            return None

    def _login_opener(self, identity: ExternalIdentity | None) -> SupportsLoginSession | None:
        """The session provider where it opens the session of a login that yielded
        ``identity`` with ``create_login_session``; None where ``create_session`` opens it."""
        if identity is None:
            return None
        opener: SupportsLoginSession | None = takes_road(
            self._session_provider, SupportsLoginSession
        )
        return opener

    async def _end_raced_session(self, token: AuthToken, organization_id: str) -> None:
        """End a session a login opened on a password since replaced."""
        logger.info("Password login refused: the password changed during the login")
        await self._end_withheld_session(token, organization_id, "opened on a replaced password")
