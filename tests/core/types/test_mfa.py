"""MFA methods and enrolments."""

import pytest
from pydantic import ValidationError

from kavex.core.types.mfa import MFAEnrollment, MFAMethod


def test_methods() -> None:
    assert [m.value for m in MFAMethod] == ["totp", "sms", "email", "webauthn", "backup_codes"]
    assert MFAMethod.BACKUP_CODES == "backup_codes" and MFAMethod("totp") is MFAMethod.TOTP
    assert str(MFAMethod.TOTP) == "MFAMethod.TOTP"


def test_enrollment_defaults_and_method_text() -> None:
    enrollment = MFAEnrollment(id="e", user_id="u", method="webauthn")
    assert enrollment.method is MFAMethod.WEBAUTHN
    assert enrollment.model_dump(mode="json")["method"] == "webauthn"
    assert (enrollment.is_verified, enrollment.is_primary, enrollment.secret) == (
        False,
        False,
        None,
    )
    assert MFAEnrollment(id="e", user_id="u", method="sms").metadata is not enrollment.metadata
    assert (
        MFAEnrollment(
            id="e", user_id="u", method="totp", backup_codes_remaining=-1, email="x"
        ).email
        == "x"
    )


@pytest.mark.parametrize("method", ["WEBAUTHN", "otp"])
def test_enrollment_rejects_unknown_method(method: str) -> None:
    with pytest.raises(ValidationError, match="method"):
        MFAEnrollment(id="e", user_id="u", method=method)


def test_secret_hidden_from_repr_but_dumped() -> None:
    enrollment = MFAEnrollment(id="e", user_id="u", method="totp", secret="JBSWY3DPEHPK3PXP")
    assert "JBSWY3DPEHPK3PXP" not in repr(enrollment)
    assert enrollment.model_dump()["secret"] == "JBSWY3DPEHPK3PXP"
