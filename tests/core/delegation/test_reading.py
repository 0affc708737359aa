"""The delegation token reader both agent providers share: a signed token with malformed
claims is refused as a Result, never raised."""

from __future__ import annotations

import time
from typing import Any

import jwt
import pytest

from kavex.core.delegation.reading import read_delegation_token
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
