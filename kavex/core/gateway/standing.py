"""The standing rule: a user who is deactivated, or whose organisation is inactive, gets no
success and no session on any road of the gateway that names her.

Every such road calls ``_standing_refusal`` (or its two halves) with what it found, before it
answers her or opens her a session; the rule reads what the road's answer did not already
tell: the user's standing from the user store (``get_user_standing`` where that road is
taken, else ``get_user_by_id``; a member at home elsewhere among the organisation's members,
as the native store holds a key of hers to her standing), the organisation from the organisation provider, else the
user store (``get_organization``). A record that the user store itself answered with tells the
user's standing, and the library's own answers of the methods of ``_READ_WITH_ORGANIZATION``
refuse an inactive organisation of their store in the read that makes them (the native
store's one statement refuses both): there nothing more is read, while the store that
answered is the gateway's own store of the users or organisations and each method involved is
still the library's own on it (``kavex.core.method_overrides.is_own``). An application's own
answer, or its own rule of who stands, is asked.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, TypeVar

from kavex.core.caller_text import shown_fields
from kavex.core.exceptions import ValidationError
from kavex.core.gateway.construction import _GatewayBase
from kavex.core.gateway.logs import logger
from kavex.core.method_overrides import is_own
from kavex.core.protocols.capabilities import SupportsUserStanding, takes_road
from kavex.core.types.result import Error, ErrorCode, Result
from kavex.core.unavailability import outage_named_by

if TYPE_CHECKING:
    from kavex.core.protocols.organization import OrganizationProvider
    from kavex.core.protocols.user_store import UserStoreProvider
    from kavex.core.types.auth import AuthToken
    from kavex.core.types.user import User

_Answer = TypeVar("_Answer")

_ERR_USER_DEACTIVATED = (
    "The user is deactivated: her logins, sessions, API keys and delegations are refused until "
    "she is reactivated (update_user with is_active=True)."
)
_ERR_ORGANIZATION_INACTIVE = (
    "Organization '{organization_id}' is inactive: its logins, sessions and API keys are "
    "refused until it is reactivated (update_organization with is_active=True)."
)

# The methods whose library answers refuse a deactivated user and an inactive organisation of
# their store in the read that makes them (an organisation by raising
# ``OrganizationInactiveError``), and those that refuse the organisation only.
_READ_WITH_STANDING = frozenset(
    {
        "authenticate",
        "validate_session",
        "validate_session_with_permissions",
        "validate_api_key",
        "validate_api_key_for_proof",
    }
)
_READ_WITH_ORGANIZATION = _READ_WITH_STANDING | {"create_session", "create_login_session"}

# The user store's look-ups of whether a user stands, which its own records stand in for only
# while they are the library's own.
_USER_STANDING = ("get_user_by_id", "get_user_standing")


def deactivated_user(user_id: str) -> Error:
    """The refusal of a deactivated user, on every road."""
    logger.info("Refused: the user is deactivated", extra=shown_fields({"user_id": user_id}))
    return Error(code=ErrorCode.AUTHENTICATION_FAILED, message=_ERR_USER_DEACTIVATED)


def inactive_organization(organization_id: str) -> Error:
    """The refusal of whatever belongs to an inactive organisation, on every road."""
    logger.debug("Refused: the organization is inactive")
    return Error(
        code=ErrorCode.ORGANIZATION_INACTIVE,
        message=_ERR_ORGANIZATION_INACTIVE.format(organization_id=organization_id),
    )


class _StandingMixin(_GatewayBase):
    """The one rule of who stands, which every road that names a user calls."""

    async def _end_withheld_session(
        self, token: AuthToken, organization_id: str, what: str
    ) -> None:
        """End a session the session provider opened that the gateway does not hand out (one
        ``what`` says). Its token never leaves the gateway, so a revocation that fails leaves
        nobody holding it; it is logged."""
        assert self._session_provider is not None
        try:
            ended = await self._session_provider.revoke_session(
                token.access_token, organization_id=organization_id
            )
        except Exception as exc:
            logger.warning("Could not end a session %s: %s", what, type(exc).__name__)
            return
        if not ended:
            logger.warning("Could not end a session %s", what)

    async def _if_standing(
        self, answer: _Answer, user: User, organization_id: str, by: object, through: str | None
    ) -> Result[_Answer]:
        """``answer`` (the road's answer naming ``user``, as ``by`` found her through its
        method ``through``) while she and the organisation stand, else the refusal."""
        refused = await self._standing_refusal(
            user.id, organization_id, found=user, by=by, through=through
        )
        return Result.ok(answer) if refused is None else Result.err(refused)

    async def _standing_refusal(
        self,
        user_id: str | None,
        organization_id: str | None,
        *,
        found: User | None = None,
        by: object = None,
        through: str | None = None,
    ) -> Error | None:
        """Why the user ``user_id`` or the organisation ``organization_id`` (each when given)
        stands no more, the user first; none when both stand or no store can tell. ``found``
        is the record the road has of her; ``by`` answered the road through its method
        ``through`` (None: a look-up of the user store)."""
        if user_id is not None:
            refused = await self._user_refusal(user_id, organization_id, found, by, through)
            if refused is not None:
                return refused
        return await self._organization_refusal(organization_id, by, through)

    async def _user_refusal(
        self,
        user_id: str,
        organization_id: str | None,
        found: User | None = None,
        by: object = None,
        through: str | None = None,
    ) -> Error | None:
        """Why the user stands no more: deactivated, as ``found`` or the user store tells."""
        if found is not None and not found.is_active:
            return deactivated_user(user_id)
        store = self._user_store
        if store is None or organization_id is None:
            return None
        if by is store and (
            (through is None and found is not None and is_own(store, _USER_STANDING))
            or (through in _READ_WITH_STANDING and is_own(store, (through, *_USER_STANDING)))
        ):
            return None  # the store's own record of her, or its own refusal
        standing = takes_road(store, SupportsUserStanding)
        look_up = store.get_user_by_id if standing is None else standing.get_user_standing
        try:
            user = await outage_named_by("user_store", look_up(user_id, organization_id))
        except ValidationError:
            return None  # an id the store cannot even hold names none of its users
        if user is None or user.id != user_id:
            user = await self._member(user_id, organization_id)
        if user is not None and user.id == user_id and not user.is_active:
            return deactivated_user(user_id)
        return None

    async def _member(self, user_id: str, organization_id: str) -> User | None:
        """The user as a member of the organisation, at home elsewhere (a credential of the
        organisation may be hers, as a native store's key is); None where she is none, or
        the organisations' store lists no members. Her memberships are read first, so a
        user the store does not know costs no look through the members."""
        from kavex.core.delegation.liveness import member_reader

        store, slot = self._organizations()
        read = member_reader(store, slot)
        if read is None or self._user_store is None:
            return None
        joined = await outage_named_by(
            "user_store", self._user_store.get_user_organizations(user_id)
        )
        if all(organization.id != organization_id for organization in joined):
            return None
        return await read(user_id, organization_id)

    def _organizations(self) -> tuple[OrganizationProvider | UserStoreProvider | None, str]:
        """The store of organisations (the organisation provider, else the user store) and
        the slot it fills."""
        if self._organization_provider is not None:
            return self._organization_provider, "organization_provider"
        return self._user_store, "user_store"

    async def _organization_refusal(
        self, organization_id: str | None, by: object = None, through: str | None = None
    ) -> Error | None:
        """Why the organisation admits nobody: it is inactive, as the organisation store tells
        (nothing is read where ``by``'s answer through ``through`` told it already). None
        where it is active, unknown, or no store keeps organisations."""
        store, slot = self._organizations()
        if store is None or organization_id is None:
            return None
        if (
            by is store
            and through in _READ_WITH_ORGANIZATION
            and is_own(store, (through, "get_organization"))
        ):
            return None
        try:
            organization = await outage_named_by(slot, store.get_organization(organization_id))
        except ValidationError:
            return None  # an id the store cannot even hold names none of its organisations
        if organization is not None and not organization.is_active:
            return inactive_organization(organization_id)
        return None
