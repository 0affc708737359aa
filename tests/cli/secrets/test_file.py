"""The file backend: the environment check, files of mode 0600 replaced whole, and its errors."""

from __future__ import annotations

import logging
import os
import stat
from pathlib import Path

import pytest

from kavex.cli.secrets import (
    FileBackend,
    SecretAccessDeniedError,
    SecretManagerError,
    SecretMetadata,
    SecretNotFoundError,
)
from kavex.cli.secrets.file import DEVELOPMENT_WARNING, OVERRIDE_WARNING
from tests.support.secret_backends import every_operation


@pytest.fixture
def environment(monkeypatch):
    """Set ENV and ENVIRONMENT for one test; None leaves a variable unset."""

    def set_names(env: str | None, environment: str | None = None) -> None:
        for variable, value in (("ENV", env), ("ENVIRONMENT", environment)):
            if value is None:
                monkeypatch.delenv(variable, raising=False)
            else:
                monkeypatch.setenv(variable, value)

    return set_names


@pytest.fixture
def development(environment) -> None:
    environment("development")


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def warnings(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "kavex.cli.secrets"]


@pytest.mark.parametrize(
    ("env", "environment_", "passes", "named"),
    [
        (None, None, False, "production"),
        ("DEVELOPMENT", None, True, None),
        (None, "CI", True, None),
        ("dev ", None, False, "dev "),
        ("production", "dev", False, "production"),
        ("", "dev", False, ""),
        ("Local", None, True, None),
        ("testing", None, True, None),
        ("staging", None, False, "staging"),
    ],
)
async def test_the_environment_check(
    environment, tmp_path, env, environment_, passes: bool, named: str | None
) -> None:
    environment(env, environment_)
    target = tmp_path / "api-key"
    backend = FileBackend()
    if passes:
        await backend.store_secret(str(target), "v")
        assert target.read_text() == "v"
        return
    for operation in every_operation(backend, str(target)):
        with pytest.raises(SecretManagerError) as caught:
            await operation
        assert str(caught.value).startswith(f"FileBackend is not allowed in '{named}' environment.")
        # Reading a database URL, the commands have no override option: none is named.
        assert "--allow-insecure-file-secret" not in str(caught.value)
        assert caught.value.__cause__ is None
    assert list(tmp_path.iterdir()) == []


async def test_the_override_warns_once_per_process(environment, tmp_path, caplog) -> None:
    environment("Production")
    target = str(tmp_path / "k")
    caplog.set_level(logging.WARNING)
    # A read first (a database URL, say), then the store of a key: one warning for both.
    await FileBackend(allow_insecure=True).store_secret(target, "v")
    assert await FileBackend(allow_insecure=True).get_secret(target) == "v"
    assert await FileBackend(allow_insecure=True).delete_secret(target) is True
    assert warnings(caplog) == [OVERRIDE_WARNING.format(environment="production")]


async def test_development_store_warns_once_and_read_and_delete_are_quiet(
    development, tmp_path, caplog
) -> None:
    caplog.set_level(logging.DEBUG)
    target = str(tmp_path / "k")
    await FileBackend().store_secret(target, "v")
    await FileBackend().store_secret(target, "w")
    assert warnings(caplog) == [DEVELOPMENT_WARNING]
    caplog.clear()
    await FileBackend().get_secret(target)
    await FileBackend().delete_secret(target)
    assert warnings(caplog) == []


async def test_store_makes_the_folders_and_a_private_file(development, tmp_path) -> None:
    target = tmp_path / "a" / "b" / "api-key"
    metadata = await FileBackend().store_secret(str(target), "s3cr3t", kms_key="ignored")
    # A file keeps no versions, so none is reported.
    assert metadata == SecretMetadata(str(target), None, None)
    assert target.read_text() == "s3cr3t"
    assert mode(target) == 0o600
    assert sorted(p.name for p in target.parent.iterdir()) == ["api-key"]  # no temporary left


async def test_a_bare_name_lands_in_the_working_folder(development, tmp_path, monkeypatch) -> None:
    monkeypatch.chdir(tmp_path)
    await FileBackend().store_secret("api-key", "v")
    assert [p.name for p in tmp_path.iterdir()] == ["api-key"]
    assert await FileBackend().get_secret("api-key") == "v"


async def test_store_over_an_open_file_replaces_it_privately(development, tmp_path) -> None:
    target = tmp_path / "k"
    target.write_text("old and longer")
    target.chmod(0o644)
    assert (await FileBackend().store_secret(str(target), "new")).version is None
    assert target.read_text() == "new"
    assert mode(target) == 0o600


@pytest.mark.parametrize("value", ["line\n", "crlf\r\nkept\r", "", "naïve ✓"])
async def test_values_read_back_exactly(development, tmp_path, value: str) -> None:
    target = str(tmp_path / "k")
    await FileBackend().store_secret(target, value)
    assert await FileBackend().get_secret(target) == value


async def test_a_failed_write_keeps_the_stored_secret(development, tmp_path, monkeypatch) -> None:
    target = tmp_path / "k"
    await FileBackend().store_secret(str(target), "kept")

    def disk_full(fd: int) -> None:
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", disk_full)
    with pytest.raises(SecretManagerError) as caught:
        await FileBackend().store_secret(str(target), "lost")
    assert str(caught.value) == "Failed to store secret to file: [Errno 28] No space left on device"
    assert isinstance(caught.value.__cause__, OSError)
    assert target.read_text() == "kept"
    assert [p.name for p in tmp_path.iterdir()] == ["k"]


async def test_store_where_a_file_blocks_the_folder(development, tmp_path) -> None:
    (tmp_path / "file").write_text("x")
    with pytest.raises(SecretManagerError, match=r"^Failed to store secret to file: "):
        await FileBackend().store_secret(str(tmp_path / "file" / "k"), "v")


async def test_read_errors(development, tmp_path, monkeypatch) -> None:
    missing = str(tmp_path / "missing")
    with pytest.raises(SecretNotFoundError, match=f"^Secret file not found: {missing}$") as caught:
        await FileBackend().get_secret(missing)
    assert isinstance(caught.value.__cause__, FileNotFoundError)

    with pytest.raises(SecretManagerError, match="^Failed to read secret from file: ") as caught:
        await FileBackend().get_secret(str(tmp_path))
    assert type(caught.value) is SecretManagerError

    (tmp_path / "binary").write_bytes(b"\xff\xfe\xfa")
    with pytest.raises(SecretManagerError, match="^Failed to read secret from file: "):
        await FileBackend().get_secret(str(tmp_path / "binary"))

    # A root run reads any file, so the refusal the system would give is made here.
    def refused(self, name: str) -> str:
        raise PermissionError(13, "Permission denied", name)

    monkeypatch.setattr(FileBackend, "_read_file", refused)
    with pytest.raises(SecretAccessDeniedError, match="^Permission denied: /x$"):
        await FileBackend().get_secret("/x")


async def test_delete_removes_the_file_only(development, tmp_path) -> None:
    target = tmp_path / "d" / "k"
    await FileBackend().store_secret(str(target), "v")
    assert await FileBackend().delete_secret(str(target)) is True
    assert await FileBackend().delete_secret(str(target)) is False
    assert target.parent.is_dir()
    with pytest.raises(SecretManagerError, match="^Failed to delete secret file: "):
        await FileBackend().delete_secret(str(target.parent))


async def test_store_read_overwrite_and_delete_through_the_url(development, tmp_path) -> None:
    from kavex.cli.secrets import delete_secret, get_secret, store_secret

    url = f"file://{tmp_path}/keys/api-key"
    assert await store_secret(url, "one") == SecretMetadata(f"{tmp_path}/keys/api-key")
    assert await store_secret(url, "two") == SecretMetadata(f"{tmp_path}/keys/api-key")
    assert await get_secret(url) == "two"
    assert await delete_secret(url) is True
    assert await delete_secret(url) is False
    with pytest.raises(SecretNotFoundError):
        await get_secret(url)
