"""The configuration verification report and its failure message."""

import pytest

from kavex.core.exceptions import ConfigurationError
from kavex.core.verification import ConfigIssue, VerificationResult, VerificationSeverity

HEAD_PASSED = [
    "Kavex Configuration Verification Report",
    "=" * 42,
    "",
    "Status: PASSED",
]


@pytest.fixture
def example() -> VerificationResult:
    result = VerificationResult()
    result.add_check("database_url_format")
    result.add_error(
        field="database_url",
        message="Database URL is required",
        suggestion="Provide a PostgreSQL connection URL",
    )
    result.add_check("encryption_key_required")
    result.add_warning(
        field="encryption_key",
        message="Third-party provider enabled but no encryption key provided",
        suggestion="Configure encryption_key or crypto_config.encryption_keys",
    )
    return result


def test_full_report(example: VerificationResult) -> None:
    assert example.format_report(include_passed=True) == "\n".join(
        [
            "Kavex Configuration Verification Report",
            "=" * 42,
            "",
            "Status: FAILED",
            "Checks performed: 2",
            "Errors: 1",
            "Warnings: 1",
            "",
            "ERRORS:",
            "-" * 40,
            "  [ERROR] database_url: Database URL is required",
            "  Suggestion: Provide a PostgreSQL connection URL",
            "",
            "WARNINGS:",
            "-" * 40,
            "  [WARN] encryption_key: Third-party provider enabled but no encryption key provided",
            "  Suggestion: Configure encryption_key or crypto_config.encryption_keys",
            "",
            "CHECKS PERFORMED:",
            "-" * 40,
            "  [ERROR] database_url_format",
            "  [WARN] encryption_key_required",
        ]
    )


def test_failure_message(example: VerificationResult) -> None:
    with pytest.raises(ConfigurationError) as failed:
        example.raise_if_invalid()
    assert failed.value.message == "\n".join(
        [
            "Kavex configuration verification failed:",
            "",
            "Errors (1):",
            "  - database_url: Database URL is required",
            "  Suggestion: Provide a PostgreSQL connection URL",
            "",
            "Warnings (1):",
            "  - encryption_key: Third-party provider enabled but no encryption key provided",
            "  Suggestion: Configure encryption_key or crypto_config.encryption_keys",
        ]
    )
    assert (failed.value.error_code, failed.value.details) == ("configuration_error", {})


def test_empty_result_passes() -> None:
    result = VerificationResult()
    assert (result.is_valid, result.has_warnings) == (True, False)
    result.raise_if_invalid()
    expected = "\n".join([*HEAD_PASSED, "Checks performed: 0", "Errors: 0", "Warnings: 0", ""])
    assert result.format_report() == expected
    assert result.format_report(include_passed=True) == expected
    assert expected.endswith("Warnings: 0\n")


def test_warnings_alone_pass() -> None:
    result = VerificationResult()
    result.add_warning("pool_size", "Pool is small")
    assert (result.is_valid, result.has_warnings) == (True, True)
    result.raise_if_invalid()
    report = result.format_report()
    assert report.startswith("\n".join(HEAD_PASSED))
    assert "ERRORS:" not in report
    assert report.endswith("WARNINGS:\n" + "-" * 40 + "\n  [WARN] pool_size: Pool is small\n")


def test_every_recorded_check_is_listed_with_its_outcome() -> None:
    result = VerificationResult()
    result.add_error("pool_size", "before any check: marks none")
    result.add_check("token_expiry")
    result.add_error("secret_key", "Secret key is the default")
    result.add_warning("secret_key", "and short")
    result.add_check("token_expiry")
    result.add_check("pool_settings")
    result.add_warning("pool_size", "Pool is small")
    report = result.format_report(include_passed=True)
    assert "Checks performed: 3" in report
    # An issue belongs to the check performed last before it; an error outranks a warning.
    assert report.endswith("  [ERROR] token_expiry\n  [OK] token_expiry\n  [WARN] pool_settings")


def test_a_merged_result_keeps_the_outcome_of_each_check() -> None:
    first, second = VerificationResult(), VerificationResult()
    first.add_check("database_url_format")
    second.add_check("database_connection")
    second.add_error("database_url", "Cannot connect")
    first.merge(second)
    first.merge(first)
    report = first.format_report(include_passed=True)
    assert report.endswith(
        "  [OK] database_url_format\n  [ERROR] database_connection\n"
        "  [OK] database_url_format\n  [ERROR] database_connection"
    )


@pytest.mark.parametrize(
    ("issue", "text"),
    [
        (ConfigIssue("f", "m"), "f: m"),
        (ConfigIssue("f", "m", suggestion="", env_var_hint=""), "f: m"),
        (ConfigIssue("f", "m", env_var_hint="KAVEX_X"), "f: m\n  Environment variable: KAVEX_X"),
        (
            ConfigIssue("f", "m", VerificationSeverity.WARNING, "do this", "KAVEX_X"),
            "f: m\n  Suggestion: do this\n  Environment variable: KAVEX_X",
        ),
    ],
)
def test_issue_text(issue: ConfigIssue, text: str) -> None:
    assert str(issue) == text


def test_the_list_decides_not_the_severity() -> None:
    labelled_warning = ConfigIssue("f", "m", severity=VerificationSeverity.WARNING)
    result = VerificationResult(errors=[labelled_warning])
    assert not result.is_valid
    assert "  [ERROR] f: m" in result.format_report()
    result.add_error("g", "n")
    assert result.errors[1].severity is VerificationSeverity.ERROR


def test_merge(example: VerificationResult) -> None:
    other = VerificationResult()
    other.add_error("database_connection", "Cannot connect")
    other.add_check("database_connection")
    example.merge(other)
    assert [issue.field for issue in example.errors] == ["database_url", "database_connection"]
    assert example.checks_performed[-1] == "database_connection"
    assert len(other.errors) == 1

    example.merge(example)
    assert [issue.field for issue in example.errors] == ["database_url", "database_connection"] * 2
    assert len(example.warnings) == 2
    assert len(example.checks_performed) == 6


def test_failure_lists_every_error_without_warnings() -> None:
    result = VerificationResult()
    result.add_error("a", "first")
    result.add_error("b", "second")
    with pytest.raises(ConfigurationError) as failed:
        result.raise_if_invalid()
    assert str(failed.value).split("\n") == [
        "Kavex configuration verification failed:",
        "",
        "Errors (2):",
        "  - a: first",
        "  - b: second",
    ]


def test_records_compare_by_value_and_own_their_lists() -> None:
    first, second = VerificationResult(), VerificationResult()
    first.add_check("x")
    assert second.checks_performed == []
    second.add_check("x")
    assert first == second
    assert VerificationSeverity.ERROR == "error"
    with pytest.raises(TypeError):
        hash(first)
