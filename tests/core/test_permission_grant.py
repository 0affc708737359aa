"""The one permission decision: the user's own list, the organisation, the names read with the
session, then the gateway, whose failure to answer is never taken for a refusal."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.core.exceptions import ProviderError, ProviderUnavailableError
from kavex.core.permission_grant import ask_permission, decided_grant
from kavex.core.request_checks import RequestChecks
from kavex.core.types.result import Error, ErrorCode, Result
from kavex.core.types.user import User

USER = User(id="user-1", organization_id="org-1", permissions=["own:perm"])


@pytest.mark.parametrize(
    ("permission", "organization", "known", "decided", "known_asked"),
    [
        ("own:perm", "org-1", None, True, []),
        ("own:perm", None, False, True, []),
        ("other:perm", None, True, False, []),
        ("other:perm", "", True, False, []),  # an empty organisation holds nobody
        ("other:perm", "org-1", True, True, ["org-1"]),
        ("other:perm", "org-1", False, False, ["org-1"]),
        ("other:perm", "org-1", None, None, ["org-1"]),  # the gateway must be asked
    ],
)
def test_what_is_decided_without_asking_the_gateway(
    permission: str,
    organization: str | None,
    known: bool | None,
    decided: bool | None,
    known_asked: list[str],
) -> None:
    asked: list[str] = []

    def names_read(organization_id: str) -> bool | None:
        asked.append(organization_id)
        return known

    assert decided_grant(USER, permission, organization, names_read) is decided
    assert asked == known_asked


class Gateway:
    def __init__(self, answer: Result[bool] | Exception) -> None:
        self.answer = answer

    async def check_permission(self, *args: Any) -> Result[bool]:
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def _error(code: ErrorCode, **details: Any) -> Result[bool]:
    return Result.err(Error.from_code(code, f"answered {code.value}", details))


@pytest.mark.parametrize(
    ("answer", "outcome"),
    [
        (Result.ok(True), True),
        (Result.ok(False), False),
        (_error(ErrorCode.PROVIDER_UNAVAILABLE, provider="store"), ProviderUnavailableError),
        (_error(ErrorCode.NO_USER_STORE), ProviderError),
        (_error(ErrorCode.INTERNAL_ERROR), ProviderError),
        (OSError("store down"), OSError),
    ],
)
async def test_the_gateway_grants_refuses_or_fails_and_says_so(
    answer: Result[bool] | Exception, outcome: bool | type[Exception]
) -> None:
    gateway: Any = Gateway(answer)
    checks = RequestChecks()
    if isinstance(outcome, bool):
        assert await ask_permission(gateway, "user-1", "other:perm", "org-1") is outcome
        assert await checks.holds_permission(gateway, USER, "other:perm", "org-1") is outcome
        return
    for asked in (
        ask_permission(gateway, "user-1", "other:perm", "org-1"),
        checks.holds_permission(gateway, USER, "other:perm", "org-1"),
    ):
        with pytest.raises(outcome) as raised:
            await asked
    if outcome is ProviderError:  # an error answer: what was asked, and what was answered
        assert "'other:perm'" in str(raised.value) and "answered" in str(raised.value)
    # The user's own list needs no gateway, whatever the gateway would have answered.
    assert await checks.holds_permission(gateway, USER, "own:perm", "org-1") is True
