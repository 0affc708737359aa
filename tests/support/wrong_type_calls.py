"""The calls of the published protocols with a value of the wrong type where text is asked.

Every protocol method that takes text (an id, a name, a token, a list of ids) has its calls in
``CALLS`` of ``tests.support.organization_bound_calls`` or in ``MORE_CALLS`` here, unless
``TAKES_NO_TEXT_OF_A_CALLER`` says why it is left out. ``wrong_type_cases`` makes, for each call
and each of its text parameters (read from the protocol's annotations), the call again with
every value of ``WRONG_TEXT`` (or ``WRONG_LISTS`` for a list) in that place, and with the value
a store's world fills in given as another type (``disguised``: its bytes, a list of it, the
``uuid.UUID`` its text reads as): each must be answered as the same call with an unknown value
of the right kind is, or refused as the caller's (``ValidationError``), never as an outage, a
``TypeError`` or a back end's error, and change nothing the store keeps.
``check_wrong_types`` holds a world's store (or its gateway) to that for one method.
"""

from __future__ import annotations

import inspect
import types
import typing
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.result import ErrorCode
from tests.support.organization_bound_calls import CALLS, Call, The, World, answer, call
from tests.support.protocol_methods import ProtocolMethod, ProtocolParameter, protocol_methods

__all__ = [
    "MORE_CALLS",
    "TAKES_NO_TEXT_OF_A_CALLER",
    "WRONG_LISTS",
    "WRONG_TEXT",
    "WrongTypeCase",
    "check_wrong_types",
    "disguised",
    "gateway_methods",
    "methods_with_cases",
    "refused_as_the_callers",
    "text_methods",
    "untabled_text_methods",
    "wrong_type_cases",
]

WRONG_TEXT: tuple[Any, ...] = (
    7,
    7.0,
    True,
    uuid.UUID("6f1c1c1e-4a55-4d7e-9a1b-0c2b8e1f3a40"),
    b"an-id",
    ["an-id"],
    {"id": "an-id"},
    None,
)
WRONG_LISTS: tuple[Any, ...] = (7, None, [7], [["an-id"]], [b"an-id"], [None], {"an-id": 1})

# Calls of the methods that take text and no organisation (``CALLS`` holds the others).
MORE_CALLS: dict[str, list[Call]] = {
    "AgentProvider.validate_delegation_token": [call(The.ACCESS, "a-signing-key")],
    "ApiKeyProvider.validate_api_key": [call("kvx_not-a-key")],
    "ApiKeyProvider.get_child_keys": [call(The.KEY)],
    "AuthenticationProvider.verify_mfa_enrollment": [call(The.SESSION, "123456")],
    "AuthenticationProvider.remove_mfa_enrollment": [call(The.SESSION)],
    "AuthenticationProvider.verify_mfa_challenge": [call(The.SESSION, "123456")],
    "SupportsApiKeyForProof.validate_api_key_for_proof": [call("kvx_not-a-key")],
    "SupportsGetAgents.get_agents": [call([The.AGENT])],
    "ChecksDelegationWithAgents.validate_delegation_token_with_agents": [call(The.ACCESS)],
    "OrganizationProvider.update_organization": [call(The.ORG, {"name": "Renamed"})],
    "OrganizationProvider.delete_organization": [call(The.ORG)],
    "OrganizationProvider.get_organization": [call(The.ORG)],
    "OrganizationProvider.get_organization_by_slug": [call("a-slug")],
    "OrganizationProvider.get_organization_members": [call(The.ORG)],
    "PartnerRegistryProvider.get_partner_by_consumer_key": [call("a-consumer-key")],
    "PartnerRegistryProvider.rotate_consumer_secret": [call(The.SESSION)],
    "PartnerRegistryProvider.deactivate_partner": [call(The.SESSION)],
    "PartnerRegistryProvider.reactivate_partner": [call(The.SESSION)],
    "PartnerRegistryProvider.list_partners": [call(The.ORG)],
    "ThirdPartyIntegrationProvider.get_integrations_by_connector": [call("mailer", The.ORG)],
    "ApiKeyProvider.get_api_keys_by_tier": [call(ApiKeyTier.ORGANIZATION, The.ORG)],
    "UserStoreProvider.list_users": [call(The.ORG)],
    "UserStoreProvider.search_users": [call("someone", The.ORG)],
    "UserStoreProvider.list_roles": [call(The.ORG)],
    "UserStoreProvider.get_organization": [call(The.ORG)],
    "UserStoreProvider.get_user_organizations": [call(The.USER)],
}

# Methods that take text, left out, each with why.
TAKES_NO_TEXT_OF_A_CALLER: dict[str, str] = {
    "AgentProvider.create_delegation_token": "its text is a token the gateway minted and checked",
    "DPoPProvider.validate_dpop_proof": "the DPoP checks answer their own error for any input",
    "DPoPProvider.validate_token_binding": "the DPoP checks answer their own error for any input",
    "DPoPProvider.validate_nonce": "the DPoP checks answer their own error for any input",
    "SupportsNonceRenewal.renewed_nonce": (
        "its text is the nonce of a proof already checked; any other gets a fresh nonce"
    ),
    "PartnerRegistryProvider.validate_partner_signature": (
        "the partner checks answer their own error for any input"
    ),
    "PartnerRegistryProvider.update_partner": "takes a record of changes besides the id",
    "UserStoreProvider.create_role": "makes a role named by the caller, held by its own tests",
}


# Text the deployment gives, not the caller: the signing key.
_DEPLOYMENTS_OWN = frozenset({"secret_key"})


def _is_text(annotation: Any) -> bool:
    return annotation is str


def _optional(annotation: Any) -> bool:
    return type(None) in typing.get_args(annotation)


def _without_none(annotation: Any) -> Any:
    if isinstance(annotation, types.UnionType) or typing.get_origin(annotation) is typing.Union:
        rest = [arg for arg in typing.get_args(annotation) if arg is not type(None)]
        return rest[0] if len(rest) == 1 else annotation
    return annotation


def _is_text_list(annotation: Any) -> bool:
    origin = typing.get_origin(annotation)
    return origin in (list, Sequence) and typing.get_args(annotation) == (str,)


def _takes_text(parameter: ProtocolParameter) -> bool:
    plain = _without_none(parameter.annotation)
    return _is_text(plain) or _is_text_list(plain)


def text_methods() -> list[ProtocolMethod]:
    """The protocol methods with a parameter that takes text or a list of texts."""
    return [method for method in protocol_methods() if any(map(_takes_text, method.parameters))]


def _calls(method: ProtocolMethod) -> list[Call]:
    return CALLS.get(method.label) or MORE_CALLS.get(method.label) or []


def untabled_text_methods() -> list[str]:
    """Methods that take text with no calls here, nor a reason for leaving them out."""
    return sorted(
        method.label
        for method in text_methods()
        if not _calls(method) and method.label not in TAKES_NO_TEXT_OF_A_CALLER
    )


@dataclass(frozen=True)
class WrongTypeCase:
    """``made`` with the value of parameter ``name`` (``place``: a position or a keyword)
    replaced by each of ``wrong``."""

    method: ProtocolMethod
    made: Call
    name: str
    place: int | str
    wrong: tuple[Any, ...]
    of_list: bool

    @property
    def unknown(self) -> Any:
        """An unknown value of the right type for the parameter."""
        new = str(uuid.uuid4())
        return [new] if self.of_list else new

    def replaced(self, value: Any) -> Call:
        if isinstance(self.place, int):
            args = list(self.made.args)
            args[self.place] = value
            return Call(tuple(args), self.made.kwargs, self.made.crossing)
        return Call(self.made.args, {**self.made.kwargs, self.place: value}, self.made.crossing)

    @property
    def label(self) -> str:
        return f"{self.method.label}({self.made.label}) with {self.name} of the wrong type"


def _places(method: ProtocolMethod, made: Call) -> list[tuple[ProtocolParameter, int | str]]:
    positional = [
        (parameter, number) for number, parameter in enumerate(method.parameters[: len(made.args)])
    ]
    named = [(method.parameter(name), name) for name in made.kwargs]
    return [(parameter, place) for parameter, place in positional + named]


def wrong_type_cases(methods: list[ProtocolMethod] | None = None) -> list[WrongTypeCase]:
    """One case for each text parameter of each call of ``methods`` (every text method)."""
    cases = []
    for method in text_methods() if methods is None else methods:
        for made in _calls(method):
            for parameter, place in _places(method, made):
                if not _takes_text(parameter) or parameter.name in _DEPLOYMENTS_OWN:
                    continue
                plain = _without_none(parameter.annotation)
                of_list = _is_text_list(plain)
                wrong = WRONG_LISTS if of_list else WRONG_TEXT
                if _optional(parameter.annotation) or parameter.default is None:
                    wrong = tuple(value for value in wrong if value is not None)
                cases.append(WrongTypeCase(method, made, parameter.name, place, wrong, of_list))
    return cases


def refused_as_the_callers(answer: Any, unknown: Any) -> bool:
    """Whether ``answer`` (of ``answer_of``) is that of an unknown value, ``unknown``, or the
    caller's value refused: ``ValidationError``, or a ``Result`` whose error says so."""
    return answer == unknown or answer in (
        ("raises", "ValidationError", ErrorCode.VALIDATION_ERROR.value),
        ("result", False, ErrorCode.VALIDATION_ERROR),
    )


def _as_uuid(text: str) -> list[uuid.UUID]:
    try:
        return [uuid.UUID(text)]
    except ValueError:
        return []


def disguised(value: Any) -> tuple[Any, ...]:
    """``value`` (a text or a list of texts a world filled in) given as values of the wrong
    type that carry its text: one found by it would be found by the wrong type's text."""
    if isinstance(value, str):
        return (value.encode(), [value], *_as_uuid(value)) if value else ()
    if isinstance(value, list) and value and all(isinstance(item, str) for item in value):
        as_uuids = [found for item in value for found in _as_uuid(item)]
        return (
            [item.encode() for item in value],
            *([as_uuids] if len(as_uuids) == len(value) else []),
        )
    return ()


def methods_with_cases() -> list[Any]:
    """One pytest parameter per protocol method that has wrong-type cases."""
    return [
        pytest.param(method, id=method.label)
        for method in text_methods()
        if wrong_type_cases([method])
    ]


def gateway_methods() -> list[Any]:
    """The protocol methods the gateway serves under the same name and parameters."""
    return [
        pytest.param(method, id=f"IAMGateway.{method.name}({method.label})")
        for method in text_methods()
        if wrong_type_cases([method])
        and callable(getattr(IAMGateway, method.name, None))
        and _same_parameters(method)
    ]


def _same_parameters(method: ProtocolMethod) -> bool:
    served = inspect.signature(getattr(IAMGateway, method.name)).parameters
    return list(served)[1:] == list(method.parameter_names)


def _filler(world: World) -> Callable[[The], Any]:
    """Every placeholder as a record of one organisation, the other's (``The.ORG`` too), so
    that the value of the wrong type is all that is off in a call."""
    there = world.foreign[The.USER_RECORD].organization_id

    def fill(placeholder: The) -> Any:
        if placeholder is The.ORG:
            return there
        return world.fill(placeholder, foreign=True)

    return fill


def _filled(value: Any, fill: Callable[[The], Any]) -> Any:
    if isinstance(value, The):
        return fill(value)
    if isinstance(value, list):
        return [_filled(item, fill) for item in value]
    return value


def _disguises(case: WrongTypeCase, fill: Callable[[The], Any]) -> tuple[Any, ...]:
    """The values of the wrong type that carry the text the world fills into the case's
    place; none where the store has no such record."""
    made = (
        case.made.args[case.place] if isinstance(case.place, int) else case.made.kwargs[case.place]
    )
    try:
        return disguised(_filled(made, fill))
    except pytest.skip.Exception:
        return ()


async def _faults(world: World, subject: Any, case: WrongTypeCase) -> list[str]:
    fill = _filler(world)
    wrong = case.wrong + _disguises(case, fill)
    unknown = await answer(subject, case.method, case.replaced(case.unknown), fill)
    before = await world.snapshot()
    faults = []
    for value in wrong:
        got = await answer(subject, case.method, case.replaced(value), fill)
        if not refused_as_the_callers(got, unknown):
            faults.append(f"{case.label}: {value!r} answered {got}, an unknown one {unknown}")
    if await world.snapshot() != before:
        faults.append(f"{case.label}: a value of the wrong type changed what the store keeps")
    return faults


async def check_wrong_types(world: World, method: ProtocolMethod, subject: Any = None) -> None:
    """Every wrong-type case of ``method`` on the world's store (or on ``subject``, its
    gateway) is answered as the caller's and changes nothing. A case that needs what the
    store keeps for all its organisations is left out, saying why; with all of them left
    out, the test is skipped."""
    subject = world.subject(method) if subject is None else subject
    if subject is None:
        pytest.skip(f"{world.name} serves no {method.label}")
    faults, left_out = [], []
    for case in wrong_type_cases([method]):
        try:
            faults += await _faults(world, subject, case)
        except pytest.skip.Exception as skipped:
            left_out.append(f"{case.label}: {skipped.msg}")
    assert not faults, "\n".join(faults)
    if left_out and len(left_out) == len(wrong_type_cases([method])):
        pytest.skip("; ".join(left_out))
