"""The delegation token reader both agent providers share: a signed token with malformed
claims is refused as a Result, never raised."""

from __future__ import annotations

import gc
import time
import tracemalloc
from datetime import datetime, timezone
from typing import Any

import jwt
import pytest

from kavex.core.delegation.reading import read_delegation_token
from kavex.core.delegation.tokens import decode_delegation_jwt
from kavex.core.types.result import ErrorCode

SECRET = "delegation-reading-test-key-0123456789abcdef"


def _signed(**claims: Any) -> str:
    now = int(time.time())
    base: dict[str, Any] = {"sub": "agent:o:a", "aud": "kavex", "iss": "kavex", "iat": now}
    base["exp"] = now + 600
    base.update(claims)
    return jwt.encode(base, SECRET, algorithm="HS256")


@pytest.mark.parametrize(
    "claims",
    [
        {"delegation_chain": [{"principal_id": "u"}]},
        {"delegation_chain": "not a list"},
        {"delegation_chain": [["not", "an", "object"]]},
        {"scope": {"scopes": 5}},
        {"task_id": 5},
    ],
    ids=["link-missing-members", "chain-not-list", "link-not-object", "scope-shape", "task-id"],
)
def test_malformed_claims_of_a_signed_token_are_refused(claims: dict[str, Any]) -> None:
    result = read_delegation_token(_signed(**claims), SECRET)
    assert result.is_err
    assert result.error.code == ErrorCode.DELEGATION_TOKEN_INVALID


_CHAIN = [
    {
        "principal_id": "user:o:u",
        "principal_type": "user",
        "delegated_at": "2026-01-01T00:00:00+00:00",
        "scopes": ["docs:read", "docs:write"],
        "profile": {"email": "u@example.com", "groups": ["a", {"b": [1, 2.5, None]}]},
    },
    {
        "principal_id": "agent:o:a",
        "principal_type": "agent",
        "delegated_at": "2026-01-01T00:00:01+02:00",
        "scopes": ["docs:read"],
        "registered_at": "2025-12-31T23:00:00+00:00",
    },
]
_CLAIMS: dict[str, Any] = {
    "delegation_chain": _CHAIN,
    "scope": ["docs:read"],
    "resource_constraints": {"folder": "f1", "nested": {"depth": [1, 2]}},
    "max_actions": 3,
    "task_id": "t",
    "task_purpose": "p",
    "org_id": "o",
}


def _unkept_read(token: str) -> Any:
    """The read without keeping: the reader's own steps, passed as a caller's would be."""

    def decode(text: str, key: str) -> Any:
        return decode_delegation_jwt(text, key)

    return read_delegation_token(token, SECRET, decode=decode).unwrap()


def _mutate(read: Any) -> None:
    read.scope.scopes.append("docs:admin")
    read.scope.resource_constraints["nested"]["depth"].append(3)
    read.chain.links[0].profile["groups"][1]["b"].clear()
    read.chain.links[0].scope.scopes[:] = ["*"]
    read.chain.links.pop()
    read.task.metadata["seen"] = True


def test_each_read_of_a_token_sent_again_is_the_callers_own() -> None:
    """A token read again answers records equal to a first read's, with the same fields set,
    however a caller changed the records an earlier read gave it."""
    token = _signed(**_CLAIMS)
    expected = _unkept_read(token)
    first = read_delegation_token(token, SECRET).unwrap()
    _mutate(first)
    again = read_delegation_token(token, SECRET).unwrap()
    assert again == expected
    assert again.model_dump(exclude_unset=True) == expected.model_dump(exclude_unset=True)
    assert (
        again.chain.links[1].delegated_at.utcoffset()
        == expected.chain.links[1].delegated_at.utcoffset()
    )
    _mutate(again)
    assert read_delegation_token(token, SECRET).unwrap() == expected


def test_a_token_read_before_is_refused_once_it_expires(monkeypatch: pytest.MonkeyPatch) -> None:
    now = time.time()
    token = _signed(**_CLAIMS, exp=int(now) + 60)
    assert read_delegation_token(token, SECRET).is_ok
    monkeypatch.setattr(time, "time", lambda: now + 61)
    result = read_delegation_token(token, SECRET)
    assert result.is_err
    assert result.error.code == ErrorCode.DELEGATION_TOKEN_EXPIRED
    assert read_delegation_token(token, SECRET).error.code == ErrorCode.DELEGATION_TOKEN_EXPIRED


@pytest.mark.parametrize("claim", ["iat", "nbf"])
def test_a_token_read_before_is_refused_while_the_clock_stands_before_it(
    monkeypatch: pytest.MonkeyPatch, claim: str
) -> None:
    """A clock set back (a step of the system's time, a test's frozen time) stands again
    before a token's issue or not-before time: each read refuses it then, as the first would."""
    now = time.time()
    token = _signed(**_CLAIMS, **{claim: int(now) + 60}, exp=int(now) + 600)
    assert read_delegation_token(token, SECRET).error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    monkeypatch.setattr(time, "time", lambda: now + 61)
    assert read_delegation_token(token, SECRET).is_ok
    monkeypatch.setattr(time, "time", lambda: now)
    refused = read_delegation_token(token, SECRET)
    assert refused.is_err
    assert refused.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    assert f"not yet valid ({claim})" in refused.error.message


def test_a_token_without_an_issue_time_is_issued_at_each_read(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    """A token that does not say when it was issued reads as issued at the time of each read."""
    now = int(time.time())
    token = jwt.encode(
        {"sub": "agent:o:a", "aud": "kavex", "iss": "kavex", "exp": now + 600, **_CLAIMS},
        SECRET,
        algorithm="HS256",
    )
    first = read_delegation_token(token, SECRET).unwrap().issued_at
    monkeypatch.setattr(time, "time", lambda: now + 100)
    later = datetime.now(timezone.utc)
    assert read_delegation_token(token, SECRET).unwrap().issued_at >= later >= first


def test_a_token_is_read_under_the_key_it_is_checked_with() -> None:
    token = _signed(**_CLAIMS)
    assert read_delegation_token(token, SECRET).is_ok
    other = read_delegation_token(token, SECRET + "-other")
    assert other.is_err
    assert other.error.code == ErrorCode.DELEGATION_TOKEN_INVALID


def test_what_is_kept_of_long_tokens_is_bounded() -> None:
    """Whoever delegates chooses a token's constraints: a long token's read is not kept, so
    that reads of many long tokens keep no more than their signatures' check does."""
    now = int(time.time())
    constraints = {f"key-{position}": f"value-{position}" for position in range(300)}
    tokens = [
        _signed(**{**_CLAIMS, "resource_constraints": {**constraints, "n": n}}, exp=now + 600)
        for n in range(64)
    ]
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for token in tokens:
            assert read_delegation_token(token, SECRET).is_ok
        gc.collect()
        retained = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert retained < 2 * sum(len(token) for token in tokens), retained
