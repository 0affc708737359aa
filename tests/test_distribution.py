"""The package as the README installs it: from the clone, or from a wheel built there, never by
its name from the package index (where it is not published); the wheel with the licence and
the extras ``pyproject.toml`` gives it."""

from __future__ import annotations

import re
import shlex
import shutil
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path

import pytest

from tests.support import package_index

ROOT = Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
# What the wheel is built from, copied out so that the build leaves nothing in the tree.
SOURCES = ("pyproject.toml", "README.md", "LICENSE", "kavex", "kavex_command.py")


def _install_part() -> str:
    return (ROOT / "README.md").read_text().split("\n## Install\n", 1)[1].split("\n## ", 1)[0]


def _commands(subcommand: str) -> list[list[str]]:
    """The install part's ``pip subcommand`` commands, split as the shell splits them."""
    block = _install_part().split("```sh\n", 1)[1].split("```", 1)[0]
    commands = [shlex.split(line, comments=True) for line in block.splitlines()]
    return [command for command in commands if command[:2] == ["pip", subcommand]]


def _requirements(command: list[str]) -> list[str]:
    return [argument for argument in command[2:] if not argument.startswith("-")]


def test_the_install_part_takes_the_clone_or_a_wheel_with_the_packages_extras() -> None:
    installs = _commands("install")
    assert installs
    for command in installs:
        named = [r for r in _requirements(command) if re.split(r"[\[=<>!~ ]", r)[0] == "kavex"]
        assert named == [], f"{shlex.join(command)}: kavex is not on the package index"
        paths = [r for r in _requirements(command) if r.startswith(".") or ".whl" in r]
        assert len(paths) == 1, shlex.join(command)
    part = " ".join(_install_part().split())
    assert "not yet published" in part
    listed = re.search(r"The extras are (.+?);", part)
    assert listed, "the install part lost its list of extras"
    extras = set(re.findall(r"`([a-z-]+)`", listed.group(1)))
    # The test and documentation tools are the project's own, no part of a service.
    assert extras == set(PROJECT["optional-dependencies"]) - {"dev", "docs"}


def test_the_licence_file_is_the_one_the_package_names() -> None:
    assert PROJECT["license"] == "Apache-2.0"
    heading = (ROOT / "LICENSE").read_text().split()[:7]
    assert heading == [
        "Apache",
        "License",
        "Version",
        "2.0,",
        "January",
        "2004",
        "http://www.apache.org/licenses/",
    ]
    # The appendix's notice names this project, not the template's placeholders.
    assert not re.search(r"\[(yyyy|name of copyright owner)\]", (ROOT / "LICENSE").read_text())


def test_the_changelog_has_a_section_for_the_packages_version() -> None:
    changelog = (ROOT / "CHANGELOG.md").read_text()
    assert re.search(rf"^## \[{re.escape(PROJECT['version'])}\] - ", changelog, re.MULTILINE)


def test_the_readmes_wheel_installs_with_its_extras_and_carries_the_licence(
    tmp_path: Path,
) -> None:
    if not package_index.reachable():  # the build's own environment comes from it
        pytest.skip(f"{package_index.UNREACHABLE}: a wheel's build takes setuptools from it")
    tree = tmp_path / "tree"
    for name in SOURCES:
        source = ROOT / name
        if source.is_dir():
            shutil.copytree(source, tree / name, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            tree.mkdir(exist_ok=True)
            shutil.copy(source, tree / name)
    pip = [sys.executable, "-m", "pip"]
    [build] = _commands("wheel")
    built = subprocess.run(
        [*pip, *build[1:]], cwd=tree, capture_output=True, text=True, timeout=600
    )
    assert built.returncode == 0, built.stdout + built.stderr
    [wheel] = (tree / "dist").iterdir()

    wheels = [r for command in _commands("install") for r in _requirements(command) if ".whl" in r]
    assert wheels, "the install part installs no wheel"
    for requirement in wheels:
        assert requirement.split("[")[0] == f"dist/{wheel.name}", "the README names another wheel"
        # Resolved against what this environment holds: every extra must be the package's.
        done = subprocess.run(
            [*pip, "install", "--dry-run", "--no-index", requirement],
            cwd=tree,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, done.stdout + done.stderr
        assert f"Would install kavex-{PROJECT['version']}" in done.stdout
        assert "does not provide the extra" not in done.stderr, done.stderr

    with zipfile.ZipFile(wheel) as archive:
        info = f"kavex-{PROJECT['version']}.dist-info"
        metadata = archive.read(f"{info}/METADATA").decode()
        assert f"License-Expression: {PROJECT['license']}" in metadata.splitlines()
        assert archive.read(f"{info}/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes()
        # The program's entry point ships beside the package it imports.
        assert "kavex_command.py" in archive.namelist()
        assert "kavex = kavex_command:main" in archive.read(f"{info}/entry_points.txt").decode()
