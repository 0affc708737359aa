"""User management: reads, audited changes, reserved metadata and platform administration."""

from __future__ import annotations

import logging
from typing import Any

import pytest

from kavex.core.exceptions import (
    InvalidCredentialsError,
    OrganizationNotFoundError,
    ProviderUnavailableError,
    RoleNotFoundError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.gateway.users import _strip_reserved_metadata
from kavex.core.roles.standard import StandardRole
from kavex.core.types.audit import AuditEventType
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.result import ErrorCode
from kavex.core.types.user import User
from tests.support.call_log import CallLog
from tests.support.memory_providers import (
    MemoryApiKeyProvider,
    MemoryUserStore,
    RecordingAuditHandler,
)

ORG = "org-1"
PASSWORD = "correct horse battery"


class Users:
    def __init__(self, store: MemoryUserStore | None = None) -> None:
        self.memory = store or MemoryUserStore()
        self.store = CallLog(self.memory)
        self.audit = RecordingAuditHandler()
        self.gateway = IAMGateway(
            user_store=self.store,
            audit_config=AuditConfig(handlers=[self.audit]),
        )

    async def existing(self, **fields: Any) -> User:
        fields.setdefault("email", "ada@example.com")
        user: User = await self.memory.create_user(UserCreateInput(**fields), ORG)
        return user


OPERATIONS = [
    ("get_user", ("user-1", ORG)),
    ("get_user_by_email", ("ada@example.com", ORG)),
    ("update_user", ("user-1", UserUpdateInput(metadata={"is_platform_admin": True}), ORG)),
    ("create_user", (UserCreateInput(metadata={"is_platform_admin": True}), ORG)),
    ("create_user_with_password", (UserCreateInput(), PASSWORD, ORG)),
    ("set_user_password", ("user-1", PASSWORD, ORG)),
]


@pytest.mark.parametrize(("operation", "args"), OPERATIONS, ids=[o for o, _ in OPERATIONS])
async def test_without_a_user_store_nothing_happens(
    operation: str, args: tuple[Any, ...], caplog: pytest.LogCaptureFixture
) -> None:
    audit = RecordingAuditHandler()
    gateway = IAMGateway(
        api_key_provider=MemoryApiKeyProvider(), audit_config=AuditConfig(handlers=[audit])
    )
    with caplog.at_level(logging.DEBUG, logger="kavex.core.gateway"):
        result = await getattr(gateway, operation)(*args)
    assert result.error.code is ErrorCode.NO_USER_STORE
    assert result.error.message.startswith("No user store configured: ")
    assert result.error.message.endswith(" needs IAMGateway(user_store=...).")
    assert caplog.records == [] and audit.events == []


async def test_reads_answer_a_miss_with_user_not_found_and_a_warning(
    caplog: pytest.LogCaptureFixture,
) -> None:
    users = Users()
    user = await users.existing()
    assert (await users.gateway.get_user(user.id, ORG)).value == user
    assert (await users.gateway.get_user_by_email("ADA@example.com", ORG)).value == user

    with caplog.at_level(logging.WARNING, logger="kavex.core.gateway"):
        by_id = await users.gateway.get_user("nobody", ORG)
        by_email = await users.gateway.get_user_by_email("nobody@example.com", ORG)
    for result in (by_id, by_email):
        assert (result.error.code, result.error.message) == (
            ErrorCode.USER_NOT_FOUND,
            "User not found",
        )
    first, second = caplog.records
    assert (first.getMessage(), first.user_id, first.organization_id) == (
        "User not found",
        "nobody",
        ORG,
    )
    assert second.getMessage() == "User not found by email"
    assert second.organization_id == ORG  # type: ignore[attr-defined]
    assert "nobody@example.com" not in caplog.text
    assert users.store.of("get_user_by_id")[0].kwargs == {"organization_id": ORG}


async def test_a_read_that_meets_an_outage_answers_it() -> None:
    class Down(MemoryUserStore):
        async def get_user_by_id(self, *a: Any, **k: Any) -> Any:
            raise ProviderUnavailableError()

    result = await Users(Down()).gateway.get_user("user-1", ORG)
    assert result.error.code is ErrorCode.PROVIDER_UNAVAILABLE


# Reserved metadata


def test_stripping_keeps_everything_that_is_not_reserved(caplog: pytest.LogCaptureFixture) -> None:
    untouched = UserCreateInput(
        metadata={"IS_PLATFORM_ADMIN": True, "nested": {"is_platform_admin": True}}
    )
    empty = UserCreateInput()
    assert _strip_reserved_metadata(untouched, "create_user") is untouched
    assert _strip_reserved_metadata(empty, "create_user") is empty
    assert caplog.records == []


@pytest.mark.parametrize(
    ("data", "expected_metadata"),
    [
        (UserCreateInput(metadata={"is_platform_admin": True, "team": "a"}), {"team": "a"}),
        (UserCreateInput(metadata={"created_via": "bootstrap"}), {}),
        (UserUpdateInput(metadata={"is_platform_admin": True}), None),
    ],
    ids=["create-mixed", "create-reserved-only", "update-reserved-only"],
)
def test_stripping_copies_the_input_without_reserved_keys(
    data: Any, expected_metadata: Any, caplog: pytest.LogCaptureFixture
) -> None:
    before = dict(data.metadata)
    with caplog.at_level(logging.WARNING, logger="kavex.core.gateway"):
        stripped = _strip_reserved_metadata(data, "create_user", user_id="user-1")
    assert type(stripped) is type(data) and stripped.metadata == expected_metadata
    assert data.metadata == before
    [record] = caplog.records
    assert record.getMessage() == "Reserved metadata keys stripped from create_user"
    assert record.user_id == "user-1"  # type: ignore[attr-defined]
    assert set(record.stripped_keys) <= {"is_platform_admin", "created_via"}  # type: ignore[attr-defined]


async def test_create_user_strips_reserved_keys_and_audits_the_new_user(
    caplog: pytest.LogCaptureFixture,
) -> None:
    users = Users()
    data = UserCreateInput(
        email="new@example.com", metadata={"is_platform_admin": True, "team": "a"}
    )
    with caplog.at_level(logging.WARNING, logger="kavex.core.gateway"):
        result = await users.gateway.create_user(data, ORG)

    assert result.is_ok and result.value.metadata == {"team": "a"}
    assert not result.value.has_standard_role(StandardRole.PLATFORM_ADMIN)
    assert data.metadata == {"is_platform_admin": True, "team": "a"}
    assert users.store.only("create_user").kwargs == {"organization_id": ORG}
    [record] = caplog.records
    assert record.stripped_keys == ["is_platform_admin"]  # type: ignore[attr-defined]
    assert not hasattr(record, "user_id")
    [event] = users.audit.events
    assert (event.event_type, event.severity, event.user_id, event.organization_id) == (
        AuditEventType.USER_CREATED,
        "info",
        result.value.id,
        ORG,
    )
    assert (event.message, event.details) == (f"User created: {result.value.id}", {})


async def test_an_input_without_reserved_keys_reaches_the_store_itself() -> None:
    users = Users()
    data = UserCreateInput(email="new@example.com", metadata={"team": "a"})
    await users.gateway.create_user(data, ORG)
    assert users.store.only("create_user").args[0] is data


@pytest.mark.parametrize("operation", ["create_user", "create_user_with_password"])
@pytest.mark.parametrize("role", ["platform_admin", StandardRole.PLATFORM_ADMIN])
async def test_no_new_user_gets_platform_administration_through_the_gateway(
    operation: str, role: str
) -> None:
    users = Users()
    data = UserCreateInput(email="new@example.com", roles=["org_member", role])
    args = (data, PASSWORD, ORG) if operation == "create_user_with_password" else (data, ORG)
    result = await getattr(users.gateway, operation)(*args)
    assert result.error.code is ErrorCode.PERMISSION_DENIED
    assert "platform_admin" in result.error.message
    assert users.store.calls == [] and users.audit.events == []


async def test_create_with_password_audits_without_the_password(
    caplog: pytest.LogCaptureFixture,
) -> None:
    users = Users()
    with caplog.at_level(logging.DEBUG):
        result = await users.gateway.create_user_with_password(
            UserCreateInput(email="new@example.com"), PASSWORD, ORG
        )
    assert result.is_ok
    assert await users.memory.verify_user_password(result.value.id, PASSWORD, ORG)
    call = users.store.only("create_user_with_password")
    assert call.args[1] == PASSWORD and call.kwargs == {"organization_id": ORG}
    [event] = users.audit.events
    assert (event.message, event.user_id) == ("User created with password", result.value.id)
    assert PASSWORD not in repr(result) + str(event.model_dump()) + caplog.text


class Raising(MemoryUserStore):
    def __init__(self, exc: Exception) -> None:
        super().__init__()
        self.exc = exc

    async def create_user(self, *a: Any, **k: Any) -> Any:
        raise self.exc

    async def create_user_with_password(self, *a: Any, **k: Any) -> Any:
        raise self.exc

    async def update_user(self, *a: Any, **k: Any) -> Any:
        raise self.exc

    async def set_user_password(self, *a: Any, **k: Any) -> Any:
        raise self.exc


def call(operation: str) -> tuple[Any, ...]:
    return {
        "create_user": (UserCreateInput(), ORG),
        "create_user_with_password": (UserCreateInput(), PASSWORD, ORG),
        "update_user": ("user-1", UserUpdateInput(display_name="A"), ORG),
        "set_user_password": ("user-1", PASSWORD, ORG),
    }[operation]


@pytest.mark.parametrize(
    ("operation", "exc", "code"),
    [
        ("update_user", UserNotFoundError(), ErrorCode.USER_NOT_FOUND),
        ("update_user", UserAlreadyExistsError(), ErrorCode.USER_ALREADY_EXISTS),
        ("update_user", ValidationError("bad"), ErrorCode.VALIDATION_ERROR),
        ("update_user", InvalidCredentialsError(), ErrorCode.INTERNAL_ERROR),
        ("create_user", UserNotFoundError(), ErrorCode.INTERNAL_ERROR),
        ("create_user", UserAlreadyExistsError(), ErrorCode.USER_ALREADY_EXISTS),
        ("create_user", InvalidCredentialsError(), ErrorCode.INTERNAL_ERROR),
        ("create_user", RoleNotFoundError(), ErrorCode.VALIDATION_ERROR),
        ("create_user", OrganizationNotFoundError(), ErrorCode.ORGANIZATION_NOT_FOUND),
        ("create_user_with_password", RoleNotFoundError(), ErrorCode.VALIDATION_ERROR),
        ("create_user_with_password", UserAlreadyExistsError(), ErrorCode.USER_ALREADY_EXISTS),
        ("create_user_with_password", ValidationError("bad"), ErrorCode.VALIDATION_ERROR),
        (
            "create_user_with_password",
            InvalidCredentialsError("too short"),
            ErrorCode.VALIDATION_ERROR,
        ),
        ("set_user_password", UserNotFoundError(), ErrorCode.USER_NOT_FOUND),
        ("set_user_password", ValidationError("bad"), ErrorCode.VALIDATION_ERROR),
        ("set_user_password", InvalidCredentialsError("too short"), ErrorCode.VALIDATION_ERROR),
        ("set_user_password", UserAlreadyExistsError(), ErrorCode.INTERNAL_ERROR),
        ("create_user", RuntimeError("db down"), ErrorCode.INTERNAL_ERROR),
    ],
)
async def test_store_exceptions_of_changes_become_codes_without_event(
    operation: str, exc: Exception, code: ErrorCode
) -> None:
    users = Users(Raising(exc))
    result = await getattr(users.gateway, operation)(*call(operation))
    assert (result.error.code, result.error.message, result.error.cause) == (code, str(exc), exc)
    assert users.audit.events == []


async def test_update_audits_the_fields_it_passed_on() -> None:
    users = Users()
    user = await users.existing()
    result = await users.gateway.update_user(
        user.id, UserUpdateInput(display_name="Ada", is_active=False), ORG
    )
    assert result.is_ok and result.value.display_name == "Ada" and not result.value.is_active
    [event] = users.audit.events
    assert (event.event_type, event.message) == (
        AuditEventType.USER_UPDATED,
        f"User updated: {user.id}",
    )
    assert event.details == {"updated_fields": ["display_name", "is_active"]}


async def test_an_update_of_reserved_keys_only_leaves_the_stored_metadata_alone(
    caplog: pytest.LogCaptureFixture,
) -> None:
    users = Users()
    user = await users.existing(metadata={"team": "a"})
    with caplog.at_level(logging.WARNING, logger="kavex.core.gateway"):
        result = await users.gateway.update_user(
            user.id, UserUpdateInput(metadata={"is_platform_admin": True}), ORG
        )
    assert result.value.metadata == {"team": "a"}
    assert users.audit.events[0].details == {"updated_fields": []}
    [record] = caplog.records
    assert record.getMessage() == "Reserved metadata keys stripped from update_user"
    assert record.user_id == user.id  # type: ignore[attr-defined]


async def test_an_update_with_metadata_keeps_the_stored_reserved_values() -> None:
    users = Users()
    admin = await users.existing(metadata={"is_platform_admin": True, "created_via": "bootstrap"})

    result = await users.gateway.update_user(
        admin.id, UserUpdateInput(metadata={"team": "b", "is_platform_admin": False}), ORG
    )

    assert result.value.metadata == {
        "team": "b",
        "is_platform_admin": True,
        "created_via": "bootstrap",
    }
    assert result.value.has_standard_role(StandardRole.PLATFORM_ADMIN)
    assert users.audit.events[0].details == {"updated_fields": ["metadata"]}


async def test_set_user_password_audits_success_only() -> None:
    users = Users()
    user = await users.existing()
    result = await users.gateway.set_user_password(user.id, PASSWORD, ORG)
    assert result.is_ok and result.value is None
    [event] = users.audit.events
    assert (event.event_type, event.user_id, event.message, event.details) == (
        AuditEventType.CREDENTIAL_PASSWORD_UPDATED,
        user.id,
        "User password updated",
        {},
    )
    assert users.store.only("set_user_password").args == (user.id, PASSWORD)

    class Refuses(MemoryUserStore):
        async def set_user_password(self, *a: Any, **k: Any) -> bool:
            return False

    refused = Users(Refuses())
    failed = await refused.gateway.set_user_password("42", PASSWORD, ORG)
    assert (failed.error.code, failed.error.message) == (
        ErrorCode.INTERNAL_ERROR,
        "Failed to set password for user '42'.",
    )
    assert refused.audit.events == []


async def test_changes_without_audit_handlers_answer_the_same() -> None:
    store = MemoryUserStore()
    gateway = IAMGateway(user_store=store, audit_config=AuditConfig())
    result = await gateway.create_user(UserCreateInput(email="new@example.com"), ORG)
    assert result.is_ok and await store.get_user_by_id(result.value.id, ORG) is not None
