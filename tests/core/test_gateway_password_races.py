"""Which password changes a login in progress raced, as one gateway sees them: a table of
interleavings of logins and changes of a user's password. A login raced a change that was
under way, or finished, at any moment between the login's beginning and the opening of its
session; a change finished before the login began, or a change of another user, it did not
race. A login finished in a later step (an MFA login's second) is judged against the changes
made since its first step, by the gateway that saw them."""

from __future__ import annotations

from contextlib import AbstractAsyncContextManager, AbstractContextManager

import pytest

from kavex.core.gateway import password_races
from kavex.core.gateway.password_races import LoginInProgress, PasswordRaces

# Each case: its steps in order. "change N of U begins/ends" brackets a change of U's
# password; "login L begins/ends" brackets a login; "login L raced U?" is asked once the
# login's session is open, and names the answer expected.
INTERLEAVINGS: dict[str, list[str]] = {
    "a change finished before the login began": [
        "change 1 of ann begins",
        "change 1 of ann ends",
        "login a begins",
        "login a raced ann? no",
    ],
    "a change begun during the login, still under way": [
        "login a begins",
        "change 1 of ann begins",
        "login a raced ann? yes",
    ],
    "a change begun and finished during the login": [
        "login a begins",
        "change 1 of ann begins",
        "change 1 of ann ends",
        "login a raced ann? yes",
    ],
    "a change begun before the login, finished during it": [
        "change 1 of ann begins",
        "login a begins",
        "change 1 of ann ends",
        "login a raced ann? yes",
    ],
    "a change begun before the login, still under way": [
        "change 1 of ann begins",
        "login a begins",
        "login a raced ann? yes",
    ],
    "two overlapping changes, the first finished before the login": [
        "change 1 of ann begins",
        "change 2 of ann begins",
        "change 1 of ann ends",
        "login a begins",
        "login a raced ann? yes",
        "change 2 of ann ends",
        "login a raced ann? yes",
    ],
    "two overlapping changes, both finished before the login": [
        "change 1 of ann begins",
        "change 2 of ann begins",
        "change 2 of ann ends",
        "change 1 of ann ends",
        "login a begins",
        "login a raced ann? no",
    ],
    "a change of another user": [
        "login a begins",
        "change 1 of bob begins",
        "change 1 of bob ends",
        "login a raced ann? no",
        "login a raced bob? yes",
    ],
    "a later login, after a change an earlier one raced": [
        "login a begins",
        "change 1 of ann begins",
        "change 1 of ann ends",
        "login a raced ann? yes",
        "login a ends",
        "login b begins",
        "login b raced ann? no",
    ],
    "remembered while another login is in flight": [
        "login a begins",
        "login b begins",
        "change 1 of ann begins",
        "change 1 of ann ends",
        "login a ends",
        "login b raced ann? yes",
    ],
    "a login begun after a change it overlaps with another": [
        "login a begins",
        "change 1 of ann begins",
        "change 1 of ann ends",
        "login b begins",
        "login b raced ann? no",
        "login a raced ann? yes",
    ],
}


@pytest.mark.parametrize("steps", INTERLEAVINGS.values(), ids=INTERLEAVINGS)
async def test_a_login_raced_the_password_changes_that_overlapped_it(steps: list[str]) -> None:
    races = PasswordRaces()
    changes: dict[str, AbstractAsyncContextManager[None]] = {}
    logins: dict[str, tuple[AbstractContextManager[LoginInProgress], LoginInProgress]] = {}
    asked, expected = [], []
    for step in steps:
        words = step.split()
        if words[0] == "change":
            name = f"{words[1]} {words[3]}"
            if words[4] == "begins":
                changes[name] = races.changing_password(words[3])
                await changes[name].__aenter__()
            else:
                await changes.pop(name).__aexit__(None, None, None)
        elif words[2] == "begins":
            block = races.login()
            logins[words[1]] = (block, block.__enter__())
        elif words[2] == "ends":
            logins.pop(words[1])[0].__exit__(None, None, None)
        else:
            user = words[3].removesuffix("?")
            asked.append((step, logins[words[1]][1].raced(user)))
            expected.append((step, words[4] == "yes"))
    assert asked == expected


async def _change(races: PasswordRaces, user_id: str) -> None:
    async with races.changing_password(user_id):
        pass


@pytest.mark.parametrize(
    ("changed", "raced"),
    [("ada", True), ("bob", False), (None, False)],
    ids=["her-password", "another-users", "none"],
)
async def test_the_second_step_sees_the_changes_since_the_first(
    changed: str | None, raced: bool
) -> None:
    races = PasswordRaces()
    with races.login() as first:
        mark = first.mark()
    if changed is not None:
        await _change(races, changed)
    with races.login(resumed=mark) as second:
        assert second.raced("ada") is raced


@pytest.mark.parametrize("mark", [None, "", "another-gateway:0", "x", ":", "epoch:-1"])
async def test_a_mark_of_no_login_here_is_judged_from_now_on(mark: str | None) -> None:
    races = PasswordRaces()
    await _change(races, "ada")
    with races.login(resumed=mark) as login:
        assert not login.raced("ada")
        await _change(races, "ada")
        assert login.raced("ada")


async def test_a_login_older_than_what_is_remembered_counts_as_raced(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setattr(password_races, "_REMEMBERED", 2)
    races = PasswordRaces()
    with races.login() as first:
        mark = first.mark()
    for user_id in ("bob", "cy", "dee"):  # bob's change is forgotten
        await _change(races, user_id)
    with races.login(resumed=mark) as old, races.login() as new:
        assert old.raced("ada") and not new.raced("ada")
