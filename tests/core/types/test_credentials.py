"""The stored password credential record."""

from kavex.core.types.credentials import UserCredentials


def test_defaults_and_secret_keys_dropped() -> None:
    record = UserCredentials(
        id="c1",
        user_id="u1",
        identifier="not an e-mail!",
        password="pw",
        password_hash="$argon2...",
    )
    assert record.model_dump() == {
        "id": "c1",
        "user_id": "u1",
        "identifier": "not an e-mail!",
        "organization_id": None,
        "is_active": True,
        "created_at": None,
        "updated_at": None,
        "last_used_at": None,
    }
    assert UserCredentials(id="c", user_id="u", identifier="i", is_active=False).is_active is False
