"""Verification utilities for Build Verification Testing (BVT).

They help catch configuration issues early during deployment rather than at runtime: a check
fills a ``VerificationResult``, which renders a plain-text report or raises on failure.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum

from kavex.core.exceptions import ConfigurationError

__all__ = ["VerificationSeverity", "ConfigIssue", "VerificationResult"]

_TITLE_RULE = "=" * 42
_SECTION_RULE = "-" * 40


class VerificationSeverity(str, Enum):
    """Severity level for verification issues."""

    ERROR = "error"
    WARNING = "warning"


# How the report's list of checks marks each: passed, or the worst issue it found.
_OUTCOME_MARKS: dict[VerificationSeverity | None, str] = {
    None: "[OK]",
    VerificationSeverity.ERROR: "[ERROR]",
    VerificationSeverity.WARNING: "[WARN]",
}


@dataclass
class ConfigIssue:
    """One configuration problem found by a verification run."""

    field: str
    """The configuration field with the issue."""
    message: str
    """Human-readable description of the issue."""
    severity: VerificationSeverity = VerificationSeverity.ERROR
    """Whether this is an error or a warning."""
    suggestion: str | None = None
    """Optional suggestion for how to fix the issue."""
    env_var_hint: str | None = None
    """Optional environment variable that could provide this value."""

    def __str__(self) -> str:
        lines = [f"{self.field}: {self.message}"]
        if self.suggestion:
            lines.append(f"  Suggestion: {self.suggestion}")
        if self.env_var_hint:
            lines.append(f"  Environment variable: {self.env_var_hint}")
        return "\n".join(lines)


@dataclass
class VerificationResult:
    """The issues and checks of one verification run."""

    errors: list[ConfigIssue] = field(default_factory=list)
    """Error-level issues that will cause failures."""
    warnings: list[ConfigIssue] = field(default_factory=list)
    """Warning-level issues that may cause problems."""
    checks_performed: list[str] = field(default_factory=list)
    """Names of the checks that were performed."""
    _check_outcomes: dict[int, VerificationSeverity] = field(
        default_factory=dict, init=False, repr=False
    )
    """The worst issue of each check that found one, by the check's place in
    ``checks_performed``: an issue belongs to the check performed last before it."""

    @property
    def is_valid(self) -> bool:
        """True when there are no errors; warnings are OK."""
        return not self.errors

    @property
    def has_warnings(self) -> bool:
        return bool(self.warnings)

    def add_error(
        self,
        field: str,
        message: str,
        suggestion: str | None = None,
        env_var_hint: str | None = None,
    ) -> None:
        """Record an error of ``field``, which makes the result invalid, with a suggestion and the
        variable that sets it where known."""
        self.errors.append(
            ConfigIssue(field, message, VerificationSeverity.ERROR, suggestion, env_var_hint)
        )
        self._mark_current_check(VerificationSeverity.ERROR)

    def add_warning(
        self,
        field: str,
        message: str,
        suggestion: str | None = None,
        env_var_hint: str | None = None,
    ) -> None:
        """Record a warning of ``field``, which leaves the result valid."""
        self.warnings.append(
            ConfigIssue(field, message, VerificationSeverity.WARNING, suggestion, env_var_hint)
        )
        self._mark_current_check(VerificationSeverity.WARNING)

    def add_check(self, check_name: str) -> None:
        """Record that the check ``check_name`` ran; the issues added next belong to it."""
        self.checks_performed.append(check_name)

    def _mark_current_check(self, severity: VerificationSeverity) -> None:
        if not self.checks_performed:
            return
        current = len(self.checks_performed) - 1
        if self._check_outcomes.get(current) != VerificationSeverity.ERROR:
            self._check_outcomes[current] = severity

    def merge(self, other: VerificationResult) -> None:
        """Append the other result's entries after this one's own."""
        offset = len(self.checks_performed)
        outcomes = {offset + index: severity for index, severity in other._check_outcomes.items()}
        self.errors.extend(other.errors)
        self.warnings.extend(other.warnings)
        self.checks_performed.extend(other.checks_performed)
        self._check_outcomes.update(outcomes)

    def raise_if_invalid(self) -> None:
        """Raise ``ConfigurationError`` listing every problem when there is any error."""
        if self.is_valid:
            return
        lines = ["Kavex configuration verification failed:", "", f"Errors ({len(self.errors)}):"]
        lines.extend(f"  - {issue}" for issue in self.errors)
        if self.warnings:
            lines.extend(["", f"Warnings ({len(self.warnings)}):"])
            lines.extend(f"  - {issue}" for issue in self.warnings)
        raise ConfigurationError("\n".join(lines))

    def format_report(self, include_passed: bool = False) -> str:
        """The report as text for people: the status, every error and warning, and with
        ``include_passed`` the checks that passed."""
        lines = [
            "Kavex Configuration Verification Report",
            _TITLE_RULE,
            "",
            f"Status: {'PASSED' if self.is_valid else 'FAILED'}",
            f"Checks performed: {len(self.checks_performed)}",
            f"Errors: {len(self.errors)}",
            f"Warnings: {len(self.warnings)}",
            "",
        ]
        if self.errors:
            lines.extend(["ERRORS:", _SECTION_RULE])
            lines.extend(f"  [ERROR] {issue}" for issue in self.errors)
            lines.append("")
        if self.warnings:
            lines.extend(["WARNINGS:", _SECTION_RULE])
            lines.extend(f"  [WARN] {issue}" for issue in self.warnings)
            lines.append("")
        if include_passed and self.checks_performed:
            lines.extend(["CHECKS PERFORMED:", _SECTION_RULE])
            lines.extend(
                f"  {_OUTCOME_MARKS[self._check_outcomes.get(index)]} {name}"
                for index, name in enumerate(self.checks_performed)
            )
        return "\n".join(lines)
