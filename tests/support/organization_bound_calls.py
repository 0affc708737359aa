"""The calls that name an organisation and a record in it, one table for every store.

``BOUNDED_METHODS`` are the protocol methods (read from ``kavex.core.protocols`` by
``tests.support.protocol_methods``) that take an ``organization_id`` and name a record: a
user, a role, a key, an agent, a session, an integration... every method that takes an
``organization_id`` but those ``NAMES_NO_RECORD`` holds, each with why. ``CALLS`` holds, for
each bounded method, the calls to make, written with placeholders (``The``) that a store's
world fills in. A *probe* placeholder stands for a record of another organisation than the one the
call names (``The.ORG``) in one run, and for a record that does not exist in the other: a
call that keeps its organisation answers both alike and changes nothing. The other
placeholders are of the organisation named: its administrator, a user at home there.

A method added to a protocol with an ``organization_id`` and missing from both makes
``calls_of`` fail, whatever its parameters are named: the rule is checked for it before it is
published, or someone says why it names no record.
"""

from __future__ import annotations

import inspect
import uuid
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import datetime
from enum import Enum
from typing import Any

import pytest
from pydantic import BaseModel

from kavex.core.protocols.capabilities import (
    ChecksDelegationWithAgents,
    ChecksSessionWithPermissions,
)
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.mfa import MFAMethod
from kavex.core.types.result import Result
from tests.support.protocol_methods import ProtocolMethod, ProtocolParameter, protocol_methods

__all__ = [
    "BOUNDED_METHODS",
    "CALLS",
    "CONNECTOR",
    "GATEWAY_CONTRACTS",
    "NAMES_NO_RECORD",
    "PASSWORD",
    "PERMISSION",
    "Call",
    "The",
    "World",
    "answer",
    "answer_of",
    "bounded_cases",
    "bounded_methods",
    "calls_of",
    "names_a_record",
]

PASSWORD = "Correct1horse"
CONNECTOR = "mailer"
# A permission every world gives the other organisation's user.
PERMISSION = "billing:refund"

# The contracts a gateway keeps, not a provider: asked of the world's gateway.
GATEWAY_CONTRACTS: tuple[type, ...] = (ChecksSessionWithPermissions, ChecksDelegationWithAgents)

# Parameters that name a record by the look of their names; ``organization_id`` is the bound
# itself. No method with one of them may be said to name no record.
_RECORD_SUFFIXES = ("_id", "_ids", "_name", "_token", "_identifier")
_RECORD_NAMES = frozenset(
    {"user", "role", "email", "token", "credentials", "external_identity", "user_data"}
)


def names_a_record(parameter: ProtocolParameter) -> bool:
    name = parameter.name
    return name != "organization_id" and (name.endswith(_RECORD_SUFFIXES) or name in _RECORD_NAMES)


# The methods that take an organization_id and name no record of it, each with why: a name
# is no proof (``username`` names a user, ``connector`` none), so each is listed by hand.
NAMES_NO_RECORD: dict[str, str] = {
    "ApiKeyProvider.get_api_keys_by_tier": "lists the organisation's keys of one tier",
    "OrganizationProvider.update_organization": "changes the organisation itself",
    "OrganizationProvider.delete_organization": "deletes the organisation itself",
    "OrganizationProvider.get_organization": "reads the organisation itself",
    "OrganizationProvider.get_organization_members": "lists the organisation's members",
    "PartnerRegistryProvider.list_partners": "lists the organisation's partners",
    "ThirdPartyIntegrationProvider.get_integrations_by_connector": (
        "lists the organisation's accounts of one connector"
    ),
    "UserStoreProvider.list_users": "lists the organisation's users",
    "UserStoreProvider.search_users": "lists the organisation's users a query matches",
    "UserStoreProvider.create_role": "makes a new role, named by the caller",
    "UserStoreProvider.list_roles": "lists the roles the organisation finds",
    "UserStoreProvider.get_organization": "reads the organisation itself",
}


def bounded_methods(methods: list[ProtocolMethod]) -> list[ProtocolMethod]:
    """Of ``methods``, those the table must hold: each that takes an ``organization_id``,
    unless ``NAMES_NO_RECORD`` says why it names no record."""
    return [
        method
        for method in methods
        if method.takes("organization_id") and method.label not in NAMES_NO_RECORD
    ]


BOUNDED_METHODS: list[ProtocolMethod] = bounded_methods(protocol_methods())


class The(Enum):
    """What a world fills into a call."""

    # Of the organisation the call names.
    ORG = "the organisation named"
    CALLER = "its platform administrator"
    HOME_USER = "a user at home there"
    # Probes: another organisation's record in one run, a record that exists nowhere in the
    # other.
    USER = "a user"
    EMAIL = "a user's e-mail address"
    IDENTITY = "an outside identity linked to a user"
    USER_RECORD = "a user's record"
    CREDENTIALS = "a user's login credentials"
    ACCESS = "a session's access token"
    REFRESH = "a session's refresh token"
    SESSION = "a session's id"
    ROLE = "a custom role"
    NEW_USER = "a new user given a custom role"
    KEY = "an API key's id"
    AGENT = "an agent's id"
    INTEGRATION = "an integration's id"
    ACCOUNT = "an integration's account (user identifier)"


PROBES = frozenset(The) - {The.ORG, The.CALLER, The.HOME_USER}


@dataclass(frozen=True)
class Call:
    """One call: positional and keyword arguments, placeholders among them. A ``crossing``
    call makes another organisation's user a member of the one it names, as memberships
    are meant to: it is held to change nothing of that user but the memberships."""

    args: tuple[Any, ...]
    kwargs: dict[str, Any] = field(default_factory=dict)
    crossing: bool = False

    def filled(self, fill: Callable[[The], Any]) -> tuple[list[Any], dict[str, Any]]:
        def value(arg: Any) -> Any:
            return fill(arg) if isinstance(arg, The) else arg

        return [value(arg) for arg in self.args], {k: value(v) for k, v in self.kwargs.items()}

    @property
    def label(self) -> str:
        shown = [arg.name if isinstance(arg, The) else repr(arg) for arg in self.args]
        shown += [
            f"{key}={value.name if isinstance(value, The) else repr(value)}"
            for key, value in self.kwargs.items()
        ]
        return ", ".join(shown)


def call(*args: Any, **kwargs: Any) -> Call:
    return Call(args, kwargs)


def crossing(*args: Any, **kwargs: Any) -> Call:
    return Call(args, kwargs, crossing=True)


ORG, CALLER, HOME_USER = The.ORG, The.CALLER, The.HOME_USER
STANDARD_ROLE = "org_member"

CALLS: dict[str, list[Call]] = {
    # Logins, tokens and second factors
    "AuthenticationProvider.authenticate": [call(The.CREDENTIALS, ORG)],
    "AuthenticationProvider.validate_token": [call(The.ACCESS, ORG)],
    "AuthenticationProvider.revoke_token": [call(The.ACCESS, ORG)],
    "AuthenticationProvider.is_mfa_required": [call(The.USER, ORG)],
    "AuthenticationProvider.is_mfa_enabled": [call(The.USER, ORG)],
    "AuthenticationProvider.get_mfa_enrollments": [call(The.USER, ORG)],
    "AuthenticationProvider.enroll_mfa": [call(The.USER, MFAMethod.TOTP, ORG)],
    "AuthenticationProvider.create_mfa_challenge": [call(The.USER, ORG)],
    "AuthenticationProvider.generate_backup_codes": [call(The.USER, ORG)],
    "AuthenticationProvider.verify_backup_code": [call(The.USER, "12345678", ORG)],
    # Sessions
    "SessionProvider.create_session": [call(The.USER_RECORD, ORG)],
    "SessionProvider.validate_session": [call(The.ACCESS, ORG)],
    "SessionProvider.refresh_session": [call(The.REFRESH, ORG)],
    "SessionProvider.revoke_session": [call(The.ACCESS, ORG)],
    "SessionProvider.revoke_all_sessions": [call(The.USER, ORG)],
    "SessionProvider.get_active_sessions": [call(The.USER, ORG)],
    "SupportsSessionWithPermissions.validate_session_with_permissions": [call(The.ACCESS, ORG)],
    "SupportsLoginSession.create_login_session": [call(The.USER_RECORD, ORG, The.IDENTITY)],
    # Its agents are read by id as ``get_agents`` reads them, and the chain's checks refuse
    # another organisation's agent: the bound is on the root and its session.
    "SupportsChainState.read_chain_state": [call([], ORG, The.USER, The.SESSION)],
    "SupportsUserStanding.get_user_standing": [call(The.USER, ORG)],
    "ChecksSessionWithPermissions.validate_session_with_permissions": [call(The.ACCESS, ORG)],
    # Users
    "UserStoreProvider.get_user_by_id": [call(The.USER, ORG)],
    "UserStoreProvider.get_user_by_email": [call(The.EMAIL, ORG)],
    "UserStoreProvider.get_user_by_external_identity": [call(The.IDENTITY, ORG)],
    "UserStoreProvider.create_user": [call(The.NEW_USER, ORG)],
    "UserStoreProvider.create_user_with_password": [call(The.NEW_USER, PASSWORD, ORG)],
    "UserStoreProvider.update_user": [
        call(The.USER, UserUpdateInput(display_name="Renamed"), ORG),
        call(The.USER, UserUpdateInput(email="taken@over.example", is_verified=True), ORG),
    ],
    "UserStoreProvider.delete_user": [call(The.USER, ORG)],
    "UserStoreProvider.link_external_identity": [call(The.USER, The.IDENTITY, ORG)],
    "UserStoreProvider.unlink_external_identity": [call(The.USER, "memory", "memory-idp", ORG)],
    "UserStoreProvider.set_user_password": [call(The.USER, "Second1horse", ORG)],
    "UserStoreProvider.verify_user_password": [call(The.USER, PASSWORD, ORG)],
    "UserStoreProvider.get_user_roles": [call(The.USER, ORG)],
    "UserStoreProvider.assign_role": [
        call(The.USER, STANDARD_ROLE, ORG, CALLER),
        call(HOME_USER, The.ROLE, ORG, CALLER),
    ],
    "UserStoreProvider.remove_role": [
        call(The.USER, STANDARD_ROLE, ORG, CALLER),
        call(The.USER, The.ROLE, ORG, CALLER),
        call(HOME_USER, The.ROLE, ORG, CALLER),
    ],
    "UserStoreProvider.get_user_permissions": [call(The.USER, ORG)],
    "UserStoreProvider.check_permission": [call(The.USER, PERMISSION, ORG)],
    "UserStoreProvider.get_role": [call(The.ROLE, ORG)],
    "UserStoreProvider.update_role": [call(The.ROLE, ORG, description="Changed")],
    "UserStoreProvider.delete_role": [call(The.ROLE, ORG)],
    # Organisations' members
    "OrganizationProvider.add_user_to_organization": [crossing(The.USER, ORG)],
    "OrganizationProvider.remove_user_from_organization": [call(The.USER, ORG)],
    "OrganizationProvider.set_user_organization_role": [crossing(The.USER, ORG, STANDARD_ROLE)],
    # API keys
    "ApiKeyProvider.create_api_key": [
        call("mine", ApiKeyTier.PERSONAL, organization_id=ORG, user_id=The.USER),
        call("child", ApiKeyTier.ORGANIZATION, organization_id=ORG, parent_key_id=The.KEY),
    ],
    "ApiKeyProvider.get_api_key": [call(The.KEY, ORG)],
    "ApiKeyProvider.revoke_api_key": [call(The.KEY, ORG)],
    "ApiKeyProvider.rotate_api_key": [call(The.KEY, ORG)],
    "ApiKeyProvider.retrieve_api_key_secret": [call(The.KEY, ORG)],
    "ApiKeyProvider.list_api_keys": [call(ORG, The.USER)],
    "ApiKeyProvider.validate_tier_constraints": [call(ApiKeyTier.PERSONAL, ORG, The.USER)],
    "ApiKeyProvider.validate_scope_inheritance": [call(The.KEY, ["read"], ORG)],
    # Agents
    "AgentProvider.get_agent": [call(The.AGENT, ORG)],
    "AgentProvider.revoke_agent": [call(The.AGENT, ORG)],
    "AgentProvider.suspend_agent": [call(The.AGENT, ORG)],
    "AgentProvider.reactivate_agent": [call(The.AGENT, ORG)],
    "AgentProvider.list_agents": [call(ORG, The.USER)],
    # Integrations
    "ThirdPartyIntegrationProvider.store_integration": [
        call(The.USER, CONNECTOR, "token-of-the-mailer", ORG, "another-account")
    ],
    "ThirdPartyIntegrationProvider.get_integrations": [call(The.USER, ORG)],
    "ThirdPartyIntegrationProvider.get_integration": [call(The.USER, CONNECTOR, ORG)],
    "ThirdPartyIntegrationProvider.get_integration_by_user_identifier": [
        call(The.USER, CONNECTOR, The.ACCOUNT, ORG)
    ],
    "ThirdPartyIntegrationProvider.get_selected_integration": [call(The.USER, CONNECTOR, ORG)],
    "ThirdPartyIntegrationProvider.set_selected_integration": [
        call(The.USER, CONNECTOR, The.ACCOUNT, ORG)
    ],
    "ThirdPartyIntegrationProvider.has_integration": [call(The.USER, CONNECTOR, ORG)],
    "ThirdPartyIntegrationProvider.update_integration": [
        call(The.INTEGRATION, ORG, auth_string="replaced", is_active=False)
    ],
    "ThirdPartyIntegrationProvider.delete_integration": [call(The.INTEGRATION, ORG)],
    "ThirdPartyIntegrationProvider.delete_integration_by_user_identifier": [
        call(The.USER, CONNECTOR, The.ACCOUNT, ORG)
    ],
    "ThirdPartyIntegrationProvider.get_decrypted_auth_string": [call(The.INTEGRATION, ORG)],
}


def calls_of(method: ProtocolMethod) -> list[Call]:
    calls = CALLS.get(method.label)
    assert calls, (
        f"{method.label} takes an organization_id, and the table of calls bounded by their "
        "organisation has no call of it: add one to CALLS, or, if it names no record of the "
        "organisation, say why in NAMES_NO_RECORD"
    )
    return calls


def bounded_cases(methods: list[ProtocolMethod] | None = None) -> list[Any]:
    """One pytest parameter per call of every bounded method (of ``methods``, by default
    ``BOUNDED_METHODS``); a method without calls is one parameter too, which fails."""
    return [
        pytest.param(method, number, id=f"{method.label}({made.label if made else '?'})")
        for method in (BOUNDED_METHODS if methods is None else methods)
        for number, made in enumerate(CALLS.get(method.label) or [None])
    ]


@dataclass
class World:
    """A store holding two organisations: ``The.ORG``, which the calls name, with the values
    of ``fixed``; and another, whose records ``foreign`` holds for the probes (``unknowns``
    makes one that exists nowhere, anew at each call). A probe of ``realm_wide`` names what
    the store keeps for all its organisations: the calls that need it are skipped, saying
    why. ``snapshot`` reads what the store keeps of the other organisation."""

    name: str
    gateway: Any
    providers: tuple[Any, ...]
    fixed: dict[The, Any]
    foreign: dict[The, Any]
    unknowns: dict[The, Callable[[], Any]]
    realm_wide: dict[The, str] = field(default_factory=dict)

    def subject(self, method: ProtocolMethod) -> Any:
        """The object of the store that serves ``method`` (the gateway for the contracts of
        ``GATEWAY_CONTRACTS``), or None."""
        if method.protocol in GATEWAY_CONTRACTS:
            return self.gateway
        return next((each for each in self.providers if hasattr(each, method.name)), None)

    def fill(self, placeholder: The, foreign: bool) -> Any:
        if placeholder in self.realm_wide:
            pytest.skip(self.realm_wide[placeholder])
        if placeholder in self.fixed:
            return self.fixed[placeholder]
        if placeholder is The.NEW_USER:
            role = self.fill(The.ROLE, foreign)
            return UserCreateInput(email=f"{uuid.uuid4().hex[:10]}@example.com", roles=[role])
        return self.foreign[placeholder] if foreign else self.unknowns[placeholder]()

    async def snapshot(self, memberships: bool = True) -> Any:
        """What the store keeps (without ``memberships``, all but who is a member of which
        organisation), to compare before and after."""
        raise NotImplementedError


async def answer(subject: Any, method: ProtocolMethod, made: Call, fill: Any) -> Any:
    args, kwargs = made.filled(fill)
    try:
        outcome = getattr(subject, method.name)(*args, **kwargs)
        if inspect.isawaitable(outcome):
            outcome = await outcome
    except Exception as exc:
        return answer_of(exc)
    return answer_of(outcome)


async def check_bounded(world: World, method: ProtocolMethod, number: int) -> None:
    """The call answers for the other organisation's record as for an unknown one, and
    changes nothing the store keeps."""
    made = calls_of(method)[number]
    subject = world.subject(method)
    if subject is None:
        pytest.skip(f"{world.name} serves no {method.label}")
    memberships = not made.crossing
    before = await world.snapshot(memberships)
    unknown = await answer(subject, method, made, lambda arg: world.fill(arg, foreign=False))
    foreign = await answer(subject, method, made, lambda arg: world.fill(arg, foreign=True))
    after = await world.snapshot(memberships)
    assert after == before, (
        f"{world.name}: {method.label}({made.label}) changed what the store keeps"
    )
    if made.crossing:
        return
    assert foreign == unknown, (
        f"{world.name}: {method.label}({made.label}) answers {foreign} for another "
        f"organisation's record, {unknown} for an unknown one"
    )


def answer_of(outcome: Any) -> Any:
    """What a caller tells apart in an answer: its value, its ``Result`` error code, or the
    kind of exception and its error code."""
    if isinstance(outcome, BaseException):
        return ("raises", type(outcome).__name__, getattr(outcome, "error_code", None))
    if isinstance(outcome, Result):
        return ("result", outcome.is_ok, None if outcome.is_ok else outcome.error.code)
    if isinstance(outcome, BaseModel) and hasattr(outcome, "id"):
        if not outcome.id:
            # No store keeps a record of no id: one made up of an id that named nothing.
            return ("record of no id", type(outcome).__name__)
        # A record made or found: told apart by its kind, its organisation and its roles
        # (a new record's own id and times differ from call to call).
        return (
            "record",
            type(outcome).__name__,
            getattr(outcome, "organization_id", None),
            sorted(getattr(outcome, "roles", [])),
        )
    if isinstance(outcome, BaseModel):
        # Times differ from call to call; what else it holds is the answer.
        return ("value", type(outcome).__name__, _timeless(outcome.model_dump()))
    return ("value", outcome)


def _timeless(value: Any) -> Any:
    if isinstance(value, dict):
        return {key: _timeless(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_timeless(item) for item in value]
    return "a time" if isinstance(value, datetime) else value


def unused_table_rows() -> list[str]:
    """Rows of ``CALLS`` that name no bounded method, and of ``NAMES_NO_RECORD`` that name no
    method taking an ``organization_id`` or one with a parameter that names a record (a
    method renamed, removed or set aside by mistake)."""
    known = {method.label for method in BOUNDED_METHODS}
    set_aside = {
        method.label
        for method in protocol_methods()
        if method.takes("organization_id") and not any(map(names_a_record, method.parameters))
    }
    return sorted((set(CALLS) - known) | (set(NAMES_NO_RECORD) - set_aside))
