"""``kavex bootstrap-admin`` and its provisioning steps on real databases."""

from __future__ import annotations

import json
import re
from datetime import datetime, timezone

import pytest

from kavex.cli.bootstrap_admin import default_username
from kavex.cli.provisioning import admin_metadata
from tests.cli.conftest import clean_environment, hidden_password, kavex, query, run

pytestmark = pytest.mark.usefixtures("development")

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.mark.parametrize(
    ("email", "prefix"), [("ada@example.com", "ada_"), ("no-at-sign", "no-at-sign_"), ("@x", "_")]
)
def test_default_usernames(email: str, prefix: str) -> None:
    first, second = default_username(email), default_username(email)
    assert re.fullmatch(re.escape(prefix) + "[0-9a-f]{8}", first)
    assert first != second


@pytest.mark.parametrize(
    ("moment", "stamp"),
    [
        (datetime(2026, 5, 6, 7, 8, 9, 120, tzinfo=timezone.utc), "2026-05-06T07:08:09.000120"),
        (datetime(2026, 5, 6, 7, 8, 9, tzinfo=timezone.utc), "2026-05-06T07:08:09"),
    ],
)
def test_the_administrators_metadata_text(moment: datetime, stamp: str) -> None:
    assert admin_metadata(moment) == (
        f'{{"is_platform_admin": true, "created_via": "cli_bootstrap", "created_at": "{stamp}"}}'
    )


def _users(db) -> list[tuple]:
    return query(
        db,
        "SELECT u.email, u.username, u.display_name, u.is_active, u.is_verified, o.slug,"
        " u.metadata_json FROM kavex.users u JOIN kavex.organizations o"
        " ON o.id = u.organization_id ORDER BY u.created_at",
    )


def _admins(db) -> list[tuple]:
    return query(
        db,
        "SELECT u.email FROM kavex.users u JOIN kavex.user_roles ur ON ur.user_id = u.id"
        " JOIN kavex.roles r ON r.id = ur.role_id WHERE r.name = 'platform_admin'",
    )


def test_the_first_administrator_then_idempotent_runs(migrated_db) -> None:
    url = ("--database-url", migrated_db.async_url)
    first = run("bootstrap-admin", *url, "--email", "ada@example.com", "--username", "")
    assert first.exit_code == 0, first.output
    lines = first.stdout.splitlines()
    assert lines[0] == "Creating PLATFORM_ADMIN user..."
    assert re.fullmatch(f"  Created organization: Platform \\(({UUID})\\)", lines[1])
    assert re.fullmatch(f"  Created user: ada@example.com \\(({UUID})\\)", lines[2])
    assert re.fullmatch(f"  Created role: platform_admin \\(({UUID})\\)", lines[3])
    assert lines[4] == "  Assigned platform_admin role to user"
    assert lines[5:10] == ["", "=" * 60, "PLATFORM_ADMIN user created successfully!", "=" * 60, ""]
    [(email, username, display, active, verified, slug, metadata)] = _users(migrated_db)
    assert (email, display, active, verified, slug) == (
        "ada@example.com",
        "Platform Admin",
        True,
        True,
        "platform",
    )
    assert re.fullmatch("ada_[0-9a-f]{8}", username)
    assert list(json.loads(metadata)) == ["is_platform_admin", "created_via", "created_at"]
    assert lines[10:] == [
        f"User ID:      {lines[2].split('(')[1][:-1]}",
        "Email:        ada@example.com",
        f"Username:     {username}",
        "Display name: Platform Admin",
        f"Organization: Platform ({lines[1].split('(')[1][:-1]})",
        "Role:         platform_admin",
        "",
        "The administrator has no password yet and cannot log in with one.",
        "Set one: kavex bootstrap-admin --email ada@example.com --organization-slug platform "
        "--force --password-stdin < password-file",
        "(or through the gateway: set_user_password).",
    ]
    # The migrated schema holds it all; nothing lands beside it.
    assert (
        query(
            migrated_db,
            "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'",
        )
        == []
    )

    again = run("bootstrap-admin", *url, "--email", "bob@example.com", "--dry-run")
    assert again.exit_code == 0
    # Standard error carries warnings and errors only.
    assert again.stderr == ""
    report = again.stdout.splitlines()
    assert report[:3] == [
        "PLATFORM_ADMIN user(s) already exist (idempotent - no action needed).",
        "",
        "Existing admins: 1",
    ]
    assert re.fullmatch(f"  - {UUID}: ada@example.com \\(Platform Admin\\)", report[3])
    assert report[4:] == ["", "Use --force to create an additional admin (not recommended)."]

    forced = run("bootstrap-admin", *url, "--email", "ada@example.com", "--force")
    assert forced.exit_code == 0, forced.output
    assert [line.split(":")[0] for line in forced.stdout.splitlines()[1:5]] == [
        "  Using existing organization",
        "  Using existing user",
        "  Using existing role",
        "  Role already assigned to user",
    ]
    assert len(_users(migrated_db)) == 1 and _admins(migrated_db) == [("ada@example.com",)]


def test_a_dry_run_writes_no_row(migrated_db) -> None:
    result = run(
        "-v",
        "bootstrap-admin",
        "--database-url",
        migrated_db.async_url,
        "--email",
        "ada@example.com",
        "--username",
        "ada",
        "--dry-run",
    )
    assert result.exit_code == 0, result.output
    assert result.stdout.splitlines() == [
        f"Database URL: {hidden_password(migrated_db.async_url)}",
        "Email: ada@example.com",
        "Username: ada",
        "Display name: Platform Admin",
        "Organization: Platform (platform)",
        "DRY RUN: Configuration validated successfully.",
        "",
        "Would create PLATFORM_ADMIN user with:",
        "  Email: ada@example.com",
        "  Username: ada",
        "  Display name: Platform Admin",
        "  Organization: Platform (platform)",
    ]
    assert query(migrated_db, "SELECT count(*) FROM kavex.organizations") == [(0,)]
    assert query(migrated_db, "SELECT count(*) FROM kavex.users") == [(0,)]


@pytest.mark.parametrize(
    ("given", "kept"),
    [("ada@example.com", "ada@example.com"), ("ADA@Example.com", "ADA@example.com")],
)
def test_an_existing_user_is_refused_and_nothing_is_kept(
    migrated_db, tmp_path, given: str, kept: str
) -> None:
    url = ("--database-url", migrated_db.async_url)
    # A store an application brought up: the standard role exists, held by nobody.
    query(
        migrated_db,
        "INSERT INTO kavex.roles (id, name) VALUES ('r1', 'platform_admin');"
        "INSERT INTO kavex.organizations (id, name, slug) VALUES ('o1', 'Old name', 'platform');"
        "INSERT INTO kavex.users (id, username, email, organization_id, is_active, is_verified)"
        " VALUES ('u1', 'ada', 'ada@example.com', 'o1', true, false)",
    )
    refused = run("bootstrap-admin", *url, "--email", given)
    assert refused.exit_code == 0
    assert refused.stdout.splitlines() == [
        "Creating PLATFORM_ADMIN user...",
        "  Using existing organization: Old name (o1)",
    ]
    assert refused.stderr.splitlines() == [
        f"User with email {kept} already exists.",
        "Use --force to assign PLATFORM_ADMIN to existing user.",
    ]
    # A password from standard input is not set either, and the run says so.
    with_password = run(
        "bootstrap-admin", *url, "--email", "ada@example.com", "--password-stdin",
        input="Adm1n-Passw0rd\n",
    )  # fmt: skip
    assert with_password.exit_code == 0
    assert with_password.stderr.splitlines()[2:] == [
        "WARNING: the password from standard input was not set: this run changed nothing.",
        "To set the password of ada@example.com: kavex bootstrap-admin --email ada@example.com "
        "--organization-slug platform --force --password-stdin < password-file",
    ]
    assert _admins(migrated_db) == []
    assert query(migrated_db, "SELECT count(*) FROM kavex.local_credentials") == [(0,)]

    # Another organisation's user with that e-mail is no match.
    other = run(
        "bootstrap-admin", *url, "--email", "ada@example.com", "--organization-slug", "other"
    )
    assert other.exit_code == 0, other.output
    assert "  Using existing role: platform_admin (" in other.stdout
    assert [row[5] for row in _users(migrated_db)] == ["platform", "other"]


def test_a_taken_username_fails_the_whole_run(migrated_db) -> None:
    url = ("--database-url", migrated_db.async_url)
    run("bootstrap-admin", *url, "--email", "ada@example.com", "--username", "ada")
    result = run(
        "bootstrap-admin", *url, "--email", "bob@example.com", "--username", "ada", "--force"
    )
    assert result.exit_code == 1
    assert result.stderr == (
        "ERROR: The command failed (database URL from --database-url): duplicate key value "
        'violates unique constraint "uq_users_username_org"\n'
    )
    assert len(_users(migrated_db)) == 1


@pytest.mark.parametrize(
    "address",
    ["not-an-email", "ada@localhost", "ada@", "@example.com", "\u212aate@example.com"],
)
def test_an_address_the_store_refuses_is_a_usage_error(migrated_db, address: str) -> None:
    env = clean_environment(KAVEX_DATABASE_URL=migrated_db.async_url)
    done = kavex("bootstrap-admin", "--email", address, "--password-stdin", env=env, input="")
    assert done.returncode == 2
    assert f"Not an e-mail address the store accepts: {address}" in done.stderr
    assert _users(migrated_db) == []
