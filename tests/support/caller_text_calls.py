"""Calls with a caller's hostile text in each text parameter, and what they left in the log.

A caller picks ids, names, tokens and addresses; one of them may hold a line break, a U+2028 or
a terminal escape that forges a log line, or run to thousands of characters. ``HOSTILE`` holds
such texts. The tables are made from what is published, so that a method added later is in
them without anyone adding it:

- ``gateway_cases``: every public coroutine of ``IAMGateway`` and each of its parameters that
  takes text (read from its annotations), that parameter given each hostile text and every
  other required one a value of the world's (``gateway_value``);
- ``protocol_cases``: every protocol method's calls of ``tests.support.wrong_type_calls``,
  each text parameter given each hostile text in turn, plus ``MORE_CALLS`` here for the
  methods that table leaves out.

``Shown`` captures every record the ``kavex`` loggers write during a call; ``faults`` reads each
text a reader meets there (the message as formatted, every ``extra`` attribute that is a text),
in an exception's text and in a ``Result``'s error message, and names each that is unprintable
or longer than a caller's text is ever shown.
"""

from __future__ import annotations

import inspect
import logging
import re
import uuid
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.caller_text import CALLER_TEXT_SHOWN
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.dpop import DPoPProofClaims
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.result import AuthenticationResult, Result
from tests.support.organization_bound_calls import Call, The, World, call
from tests.support.protocol_methods import ProtocolMethod, protocol_methods
from tests.support.wrong_type_calls import wrong_type_cases

__all__ = [
    "HOSTILE",
    "MORE_CALLS",
    "TOKEN_CONSTRAINTS",
    "TOKEN_SCOPES",
    "check_gateway_case",
    "check_protocol_case",
    "ForgedText",
    "GatewayCase",
    "Shown",
    "faults",
    "gateway_call",
    "gateway_cases",
    "gateway_value",
    "outcome_of",
    "protocol_cases",
    "protocol_params",
    "shown_text_tests",
    "text_faults",
]

_FLOOD = "L" * 3000
HOSTILE: dict[str, str] = {
    "separators": "x\u2028\x1b[31m" + _FLOOD,
    # Short enough for every column: kept, and then logged as a name or an id is.
    "line break": "forged\r\nINFO kavex: role granted",
}

# What a delegation token may carry that an agent guard's refusal names: its effective scopes
# and the value of its resource constraint "project".
TOKEN_SCOPES: dict[str, list[str]] = {
    **{kind: [text] for kind, text in HOSTILE.items()},
    "a thousand scopes": [f"s:{number:04}" for number in range(1000)],
}
TOKEN_CONSTRAINTS: dict[str, Any] = {
    **HOSTILE,
    "a list of texts": [HOSTILE["line break"]] * 100,
}

# Calls of what ``wrong_type_calls`` leaves out because its text is the caller's name of a
# new record, which is just what a log line shows.
MORE_CALLS: dict[str, list[Call]] = {
    "UserStoreProvider.create_role": [call("a-role", The.ORG, description="A role")],
}

# Parameters whose text is the deployment's, not a caller's.
_DEPLOYMENTS_OWN = frozenset({"secret_key"})
_TEXT = re.compile(r"^(?:Optional\[str\]|str(?: \| None)?|(?:list|Sequence)\[str\](?: \| None)?)$")
_LIST = re.compile(r"^(?:list|Sequence)\[str\]")
# The attributes every log record has; the rest came in ``extra``.
_RECORD_OWN = frozenset(vars(logging.makeLogRecord({}))) | {"message", "asctime"}
# A message shows a few values of a caller's and its own words around them.
_MESSAGE_BOUND = 6 * CALLER_TEXT_SHOWN


def _is_text(annotation: Any) -> bool:
    return isinstance(annotation, str) and bool(_TEXT.match(annotation))


@dataclass(frozen=True)
class GatewayCase:
    """``IAMGateway.<name>`` with parameter ``parameter`` given hostile text ``kind``."""

    name: str
    parameter: str
    kind: str

    @property
    def label(self) -> str:
        return f"IAMGateway.{self.name}({self.parameter}={self.kind})"


def _gateway_coroutines() -> list[tuple[str, inspect.Signature]]:
    return [
        (name, inspect.signature(function))
        for name, function in inspect.getmembers(IAMGateway, inspect.iscoroutinefunction)
        if not name.startswith("_")
    ]


def gateway_cases(kinds: Sequence[str] = tuple(HOSTILE)) -> list[GatewayCase]:
    """One case for each text parameter of each public coroutine, and each hostile text of
    ``kinds``."""
    return [
        GatewayCase(name, parameter.name, kind)
        for name, signature in _gateway_coroutines()
        for parameter in signature.parameters.values()
        if _is_text(parameter.annotation) and parameter.name not in _DEPLOYMENTS_OWN
        for kind in kinds
    ]


# What the world fills into a gateway's parameter of a name, or of an annotation.
_BY_NAME: dict[str, The] = {
    "user_id": The.USER,
    "owner_user_id": The.USER,
    "email": The.EMAIL,
    "access_token": The.ACCESS,
    "refresh_token": The.REFRESH,
    "principal_token": The.ACCESS,
    "token": The.ACCESS,
    "agent_id": The.AGENT,
    "credentials": The.CREDENTIALS,
    "user": The.USER_RECORD,
}


def gateway_value(world: World, parameter: inspect.Parameter) -> Any:
    """A value of the world's for a required parameter of a gateway's coroutine; a parameter
    of a kind no rule here makes fails, naming itself."""
    if parameter.name == "organization_id":
        return world.foreign[The.USER_RECORD].organization_id
    if parameter.name in _BY_NAME:
        return world.fill(_BY_NAME[parameter.name], foreign=True)
    annotation = parameter.annotation
    if _is_text(annotation):
        return [] if _LIST.match(annotation) else "plain-text"
    made: dict[str, Callable[[], Any]] = {
        "UserCreateInput": lambda: UserCreateInput(email=f"{uuid.uuid4().hex[:10]}@example.com"),
        "UserUpdateInput": lambda: UserUpdateInput(display_name="Renamed"),
        "AgentRegistration": lambda: AgentRegistration(
            name=f"Bot {uuid.uuid4().hex[:8]}",
            agent_type=AgentType.WORKER,
            owner_user_id=world.foreign[The.USER],
            operator_org_id=world.foreign[The.USER_RECORD].organization_id,
        ),
        "TaskContext": lambda: TaskContext(id="task-1", purpose="Reconcile invoices"),
        "DelegationScope": lambda: DelegationScope(scopes=["read"]),
        "DPoPProofClaims": lambda: DPoPProofClaims(
            jti=str(uuid.uuid4()),
            htm="GET",
            htu="https://api.example.com/orders",
            iat=0,
            jwk_thumbprint="a-thumbprint",
        ),
    }
    assert annotation in made, (
        f"no value for the parameter {parameter.name}: {annotation}: add one to gateway_value"
    )
    return made[annotation]()


def gateway_call(world: World, case: GatewayCase) -> tuple[list[Any], dict[str, Any]]:
    """The arguments of ``case``'s call: the hostile text in its place, every other required
    parameter filled by ``gateway_value``, the optional ones left to their defaults."""
    signature = dict(_gateway_coroutines())[case.name]
    hostile = HOSTILE[case.kind]
    kwargs: dict[str, Any] = {}
    for parameter in list(signature.parameters.values())[1:]:
        if parameter.name == case.parameter:
            kwargs[parameter.name] = [hostile] if _LIST.match(parameter.annotation) else hostile
        elif parameter.default is inspect.Parameter.empty:
            kwargs[parameter.name] = gateway_value(world, parameter)
    return [], kwargs


def protocol_cases() -> list[tuple[ProtocolMethod, Call, str, int | str]]:
    """Each protocol method's calls with a text parameter's place: the method, the call, the
    parameter's name and its place (a position or a keyword)."""
    cases = [(case.method, case.made, case.name, case.place) for case in wrong_type_cases()]
    by_label = {method.label: method for method in protocol_methods()}
    for label, calls in MORE_CALLS.items():
        method = by_label[label]
        for made in calls:
            for number, parameter in enumerate(method.parameters[: len(made.args)]):
                if _is_text_object(parameter.annotation):
                    cases.append((method, made, parameter.name, number))
    return cases


def _is_text_object(annotation: Any) -> bool:
    return annotation is str or annotation == (str | None)


class _SaysPrintable:
    """A mixin placed before ``str``: it says the text is printable, short and plain."""

    def isprintable(self) -> bool:
        return True

    def __len__(self) -> int:
        return 1

    def __iter__(self):  # type: ignore[no-untyped-def]
        return iter("ok")


class ForgedText(_SaysPrintable, str):
    """A caller's text of a str kind of its own that passes itself off as printable."""


class Shown(logging.Handler):
    """Every record the ``kavex`` loggers write, at every level, while it is installed."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    @contextmanager
    def installed(self) -> Iterator[Shown]:
        logger = logging.getLogger("kavex")
        level = logger.level
        logger.addHandler(self)
        logger.setLevel(logging.DEBUG)
        try:
            yield self
        finally:
            logger.removeHandler(self)
            logger.setLevel(level)


def _texts_of(outcome: Any) -> list[tuple[str, str]]:
    if isinstance(outcome, BaseException):
        return [(f"the text of {type(outcome).__name__}", str(outcome))]
    if isinstance(outcome, Result | AuthenticationResult) and outcome.is_err:
        return [(f"the error message ({outcome.error.code})", outcome.error.message)]
    return []


def _texts_of_record(record: logging.LogRecord) -> list[tuple[str, str]]:
    texts = [(f"the message of a {record.levelname} line", record.getMessage())]
    texts += [
        (f"the extra {name!r} of the line {record.msg!r}", value)
        for name, value in vars(record).items()
        if name not in _RECORD_OWN and isinstance(value, str)
    ]
    return texts


def faults(label: str, outcome: Any, records: list[logging.LogRecord]) -> list[str]:
    """Each text of ``outcome`` (an answer or an exception) and of ``records`` that a
    caller's text made unprintable or too long, described."""
    texts = _texts_of(outcome) + [text for record in records for text in _texts_of_record(record)]
    return [fault for where, shown in texts for fault in text_faults(f"{label}: {where}", shown)]


def text_faults(label: str, shown: str) -> list[str]:
    """``shown`` (a text a reader meets: an answer's detail, say) described, if a caller's
    text made it unprintable or too long."""
    text = str.__str__(shown)  # as a handler writes it, whatever its kind says of itself
    if type(shown) is not str or not text.isprintable() or len(text) > _MESSAGE_BOUND:
        return [f"{label} is {len(text)} long: {text[:120]!r}"]
    return []


async def outcome_of(function: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """What ``function`` answered, or the exception it raised."""
    try:
        answer = function(*args, **kwargs)
        if inspect.isawaitable(answer):
            answer = await answer
    except Exception as exc:
        return exc
    return answer


async def check_gateway_case(world: World, case: GatewayCase) -> None:
    """The gateway's call of ``case`` leaves nothing unprintable or uncut."""
    args, kwargs = gateway_call(world, case)
    with Shown().installed() as shown:
        outcome = await outcome_of(getattr(world.gateway, case.name), *args, **kwargs)
    found = faults(case.label, outcome, shown.records)
    assert not found, "\n".join(found)


def _filler(world: World) -> Callable[[The], Any]:
    # Every other argument names the other organisation's records, so that the call goes as
    # far as its hostile text lets it.
    there = world.foreign[The.USER_RECORD].organization_id
    return lambda placeholder: (
        there if placeholder is The.ORG else world.fill(placeholder, foreign=True)
    )


def _replaced(made: Call, place: int | str, value: str) -> Call:
    if isinstance(place, int):
        args = list(made.args)
        args[place] = [value] if isinstance(args[place], list) else value
        return Call(tuple(args), made.kwargs, made.crossing)
    return Call(made.args, {**made.kwargs, place: value}, made.crossing)


def protocol_params() -> list[Any]:
    """``protocol_cases`` as pytest parameters."""
    return [
        pytest.param(*case, id=f"{case[0].label}({case[1].label}) {case[2]}")
        for case in protocol_cases()
    ]


async def check_protocol_case(
    world: World,
    method: ProtocolMethod,
    made: Call,
    name: str,
    place: int | str,
    kinds: Sequence[str] = tuple(HOSTILE),
) -> None:
    """The store's call, each hostile text of ``kinds`` in turn in the place of ``name``,
    leaves nothing unprintable or uncut."""
    subject = world.subject(method)
    if subject is None:
        pytest.skip(f"{world.name} serves no {method.label}")
    found = []
    for kind in kinds:
        hostile = HOSTILE[kind]
        args, kwargs = _replaced(made, place, hostile).filled(_filler(world))
        with Shown().installed() as shown:
            outcome = await outcome_of(getattr(subject, method.name), *args, **kwargs)
        found += faults(f"{method.label} {name}={kind}", outcome, shown.records)
    assert not found, "\n".join(found)


def shown_text_tests(kinds: Sequence[str] = tuple(HOSTILE)) -> tuple[Any, Any]:
    """The two tests of a store, on the ``world`` fixture of the module that holds them
    (``test_gateway, test_store = shown_text_tests()``): every gateway case and every protocol
    case, each with the hostile texts of ``kinds``."""

    @pytest.mark.parametrize("case", gateway_cases(kinds), ids=lambda case: case.label)
    async def test_the_gateway_shows_a_callers_text_escaped_and_cut(
        world: World, case: GatewayCase
    ) -> None:
        await check_gateway_case(world, case)

    @pytest.mark.parametrize(("method", "made", "name", "place"), protocol_params())
    async def test_the_store_shows_a_callers_text_escaped_and_cut(
        world: World, method: ProtocolMethod, made: Call, name: str, place: int | str
    ) -> None:
        await check_protocol_case(world, method, made, name, place, kinds)

    return (
        test_the_gateway_shows_a_callers_text_escaped_and_cut,
        test_the_store_shows_a_callers_text_escaped_and_cut,
    )
