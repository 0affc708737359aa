"""The documented Django project: its settings, start-up registration, decorator and REST
framework classes, on the native store; run in a process of its own (see django_requests)."""

from __future__ import annotations

import os
import secrets
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_django_project_guards_its_views(example_env: None) -> None:
    done = subprocess.run(
        [sys.executable, "-m", "tests.examples.django_requests"],
        cwd=ROOT,
        env={**os.environ, "DJANGO_SECRET_KEY": secrets.token_urlsafe(32)},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert "all answers as expected" in done.stdout
