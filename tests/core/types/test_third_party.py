"""The third-party integration record."""

import pytest

from kavex.core.types.third_party import ThirdPartyIntegration


def make(scopes=None, **extra) -> ThirdPartyIntegration:
    return ThirdPartyIntegration(
        id="i", user_id="u", connector="github", user_identifier="ann", scopes=scopes or [], **extra
    )


@pytest.mark.parametrize(
    ("scopes", "asked", "expected"),
    [
        (["users:read", "api:write"], "users:read", True),
        (["users:read", "api:write"], "api:write", True),
        (["users:read", "api:write"], "users", False),
        (["users:read", "api:write"], "read", False),
        (["users:read", "api:write"], "USERS:READ", False),
        (["*"], "*", True),
        (["*"], "users:read", False),
        (["api:*"], "api:read", False),
        ([], "users:read", False),
    ],
)
def test_has_scope_is_exact(scopes, asked, expected) -> None:
    assert make(scopes).has_scope(asked) is expected


def test_defaults_and_credential_keyword_dropped() -> None:
    record = make(auth_string="ghp_secret")
    assert "ghp_secret" not in repr(record) and "auth_string" not in record.model_dump()
    assert (record.auth_string_preview, record.is_selected, record.is_active) == (None, False, True)
    record.scopes.append("x")
    assert make().scopes == []
