"""Every command once as a real ``kavex`` process from the installed environment, on one
fresh database, with keys written to a file secret and to moto."""

from __future__ import annotations

import os
from pathlib import Path

import boto3

from tests.cli.conftest import api_keys, file_secret, kavex, key_works
from tests.support import moto_aws


def test_the_whole_road(fresh_db, tmp_path: Path, moto_url: str, aws_sdk: str) -> None:
    env = {
        **os.environ,
        **moto_aws.sdk_environment(moto_url, tmp_path),
        "ENV": "development",
        "KAVEX_DATABASE_URL": fresh_db.async_url,
    }
    env.pop("KAVEX_DATABASE_URL_SECRET", None)

    version = kavex("db", "version", env=env)
    assert (version.returncode, version.stdout.splitlines()[1]) == (0, "Current version: 0")
    pending = kavex("db", "pending", env=env)
    assert pending.returncode == 0 and pending.stdout.startswith("Pending migrations (")
    history = kavex("db", "history", env=env)
    assert history.stdout.startswith(
        "No migrations have been applied yet.\n\nRun 'kavex db upgrade'"
    )
    upgrade = kavex("db", "upgrade", env=env)
    assert upgrade.returncode == 0 and "Successfully applied" in upgrade.stdout

    secret = tmp_path / "platform-key"
    # The plain file asks first; the answer comes on standard input.
    bootstrap = kavex("bootstrap", "--output-secret", file_secret(secret), env=env, input="y\n")
    assert bootstrap.returncode == 0, bootstrap.stderr
    assert "PLATFORM tier API key created successfully!" in bootstrap.stdout
    platform_key = secret.read_text()
    assert platform_key not in bootstrap.stdout + bootstrap.stderr
    [(key_id, *_)] = api_keys(fresh_db)

    # The database URL from a secret, this time.
    url_secret = tmp_path / "db-url"
    url_secret.write_text(fresh_db.async_url)
    admin_env = {
        **env,
        "KAVEX_DATABASE_URL": "",
        "KAVEX_DATABASE_URL_SECRET": file_secret(url_secret),
    }
    admin = kavex("bootstrap-admin", "--email", "ada@example.com", env=admin_env)
    assert admin.returncode == 0, admin.stderr
    assert admin.stdout.startswith(f"Fetching database URL from: {file_secret(url_secret)}\n")
    assert "PLATFORM_ADMIN user created successfully!" in admin.stdout

    listed = kavex("list-keys", env=env)
    assert listed.returncode == 0
    assert listed.stdout.splitlines()[:3] == ["Found 1 API key(s):", "", f"  {key_id}"]

    rotated = kavex(
        "rotate",
        "--key-id",
        key_id,
        "--output-secret",
        "aws-secretsmanager://kavex/platform",
        env=env,
    )
    assert rotated.returncode == 0, rotated.stderr
    new_key = boto3.client("secretsmanager").get_secret_value(SecretId="kavex/platform")
    assert key_works(fresh_db.async_url, new_key["SecretString"])
    assert not key_works(fresh_db.async_url, platform_key)

    verified = kavex("verify", env=env)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert verified.stdout.endswith("VERIFICATION PASSED\n")

    revoked = kavex("revoke", "--key-id", key_id, "--confirm", env=env)
    assert (revoked.returncode, revoked.stdout.splitlines()[-1]) == (0, "Key revoked successfully.")

    rollback = kavex("db", "rollback", "--force", env=env)
    assert rollback.returncode == 0, rollback.stderr
    assert "Successfully rolled back 1 migration(s):" in rollback.stdout

    refused = kavex("db", "rollback", "--steps", "0", env=env)
    assert refused.returncode == 2
