"""Result, Error, ErrorCode and AuthenticationResult."""

import dataclasses

import pytest

from kavex.core.types.result import AuthenticationResult, Error, ErrorCode, Result


def test_error_code_members_order_and_values() -> None:
    members = list(ErrorCode)
    assert len(members) == 57
    assert members[0] is ErrorCode.NO_AUTH_PROVIDER
    assert members[-1] is ErrorCode.INVALID_STATE
    assert ErrorCode.SESSION_NOT_FOUND == "session_not_found"
    assert {"session_not_found": 1}[ErrorCode.SESSION_NOT_FOUND] == 1
    assert ErrorCode("use_dpop_nonce") is ErrorCode.DPOP_NONCE_REQUIRED
    for member in members:
        if member is not ErrorCode.DPOP_NONCE_REQUIRED:
            assert member.value == member.name.lower()
    with pytest.raises(ValueError):
        ErrorCode("NO_AUTH_PROVIDER")


@pytest.mark.parametrize(
    ("code", "message", "expected"),
    [
        (ErrorCode.NO_AUTH_PROVIDER, None, "no_auth_provider"),
        (ErrorCode.NO_AUTH_PROVIDER, "", "no_auth_provider"),
        (ErrorCode.DPOP_NONCE_REQUIRED, None, "use_dpop_nonce"),
        (ErrorCode.USER_NOT_FOUND, "gone", "gone"),
    ],
)
def test_error_from_code_message_fallback(code, message, expected) -> None:
    error = Error.from_code(code, message)
    assert (error.message, error.details, error.cause) == (expected, {}, None)


def test_error_from_exception_and_immutability() -> None:
    exc = RuntimeError()
    error = Error.from_exception(exc)
    assert (error.code, error.message, error.cause) == (ErrorCode.INTERNAL_ERROR, "", exc)
    with pytest.raises(dataclasses.FrozenInstanceError):
        error.message = "changed"  # type: ignore[misc]
    assert Error(ErrorCode.INVALID_TOKEN, "x") == Error(ErrorCode.INVALID_TOKEN, "x")
    details = {"id": 1}
    assert Error.from_code(ErrorCode.INVALID_TOKEN, details=details).details is details
    with pytest.raises(TypeError):
        hash(Error(ErrorCode.INVALID_TOKEN, "x"))


def test_err_from_code_keeps_empty_message() -> None:
    assert Result.err_from_code(ErrorCode.USER_NOT_FOUND, "").error.message == ""
    assert Error.from_code(ErrorCode.USER_NOT_FOUND, "").message == "user_not_found"


@pytest.mark.parametrize("result", [Result.ok(None), Result()], ids=["ok-none", "bare"])
def test_success_holding_none(result: Result) -> None:
    assert result.is_ok and not result.is_err
    assert result.value is None
    assert result.unwrap_or("default") is None
    with pytest.raises(ValueError, match="^Cannot get error from success Result$"):
        _ = result.error


def test_failure_accessors_and_combinators() -> None:
    error = Error(ErrorCode.INVALID_TOKEN, "bad token")
    failure: Result[int] = Result.err(error)
    for read in (lambda: failure.value, failure.unwrap):
        with pytest.raises(ValueError) as info:
            read()
        assert str(info.value) == "Cannot get value from error Result: bad token"
    assert failure.unwrap_or(3) == 3
    assert failure.unwrap_or_else(lambda e: e) is error

    def never(_: object) -> Result[int]:
        raise AssertionError("must not be called")

    for combined in (failure.map(never), failure.and_then(never)):
        assert combined is not failure and combined.error is error
    assert failure.map_err(lambda e: Error(e.code, "wrapped")).error.message == "wrapped"
    assert failure.or_else(lambda e: Result.ok(1)).value == 1


def test_success_combinators() -> None:
    success = Result.ok(2)
    assert success.or_else(lambda e: Result.ok(0)) is success
    mapped = success.map_err(lambda e: e)
    assert mapped is not success and mapped == success
    assert success.map(lambda v: v * 3).value == 6
    assert success.and_then(lambda v: Result.err_from_code(ErrorCode.INVALID_STATE, "x")).is_err
    assert success.unwrap_or_else(lambda e: 0) == 2
    with pytest.raises(ZeroDivisionError):
        success.map(lambda v: v / 0)


def test_result_equality_is_by_type_and_fields() -> None:
    @dataclasses.dataclass
    class Other:
        _value: object = None
        _error: object = None

    assert Result.ok(1) == Result.ok(1)
    assert Result.ok(1) != Other(1)

    class Sub(Result):
        pass

    assert isinstance(Sub.ok(1), Sub)
    assert type(Sub.ok(1).map(lambda v: v)) is Result


def test_authentication_result_mfa_pending() -> None:
    identity = object()
    pending = AuthenticationResult.mfa_required("ch-1", external_identity=identity)
    assert (pending.is_ok, pending.is_err, pending.requires_mfa) == (False, True, True)
    assert pending.error == Error(
        ErrorCode.MFA_REQUIRED, "MFA verification required", {"challenge_id": "ch-1"}
    )
    assert pending.mfa_challenge_id == "ch-1"
    assert pending.external_identity is identity
    for read, text in (
        (lambda: pending.user, "Cannot get user from failed AuthenticationResult"),
        (lambda: pending.token, "Cannot get token from failed AuthenticationResult"),
        (pending.unwrap, "Cannot unwrap: MFA verification required"),
    ):
        with pytest.raises(ValueError, match=f"^{text}$"):
            read()


def test_authentication_result_direct_mfa_flag() -> None:
    bare = AuthenticationResult(_requires_mfa=True)
    first, second = bare.error, bare.error
    assert first is not second and first == second
    assert first.details == {"challenge_id": None}
    other = AuthenticationResult(_error=Error(ErrorCode.INVALID_TOKEN, "t"), _requires_mfa=True)
    assert other.error.code is ErrorCode.INVALID_TOKEN
    with pytest.raises(ValueError, match="MFA verification required"):
        other.unwrap()


def test_authentication_result_success_and_failure() -> None:
    user, token = object(), object()
    success = AuthenticationResult.success(user, token)
    assert success.unwrap() == (user, token)
    assert (success.metadata, success.external_identity, success.mfa_challenge_id) == (
        {},
        None,
        None,
    )
    with pytest.raises(ValueError, match="^Cannot get error from success AuthenticationResult$"):
        _ = success.error
    assert AuthenticationResult.success(None, token).user is None
    assert AuthenticationResult().unwrap() == (None, None)
    assert AuthenticationResult.success(user, token) == AuthenticationResult.success(user, token)
    assert AuthenticationResult.success(user, token, metadata={"a": 1}) != success

    failure = AuthenticationResult.err_from_code(ErrorCode.INVALID_CREDENTIALS, "nope")
    with pytest.raises(ValueError, match="^Cannot unwrap: nope$"):
        failure.unwrap()
    assert (failure.metadata, failure.mfa_challenge_id, failure.is_err) == ({}, None, True)
    assert (
        AuthenticationResult.err_from_exception(KeyError("k")).error.code
        is ErrorCode.INTERNAL_ERROR
    )
