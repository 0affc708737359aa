"""The README shows every example file, each exactly as it is."""

from __future__ import annotations

from tests.examples.readme_blocks import README, ROOT, blocks, example_files, rewritten

FIX = "run: .venv/bin/python -m tests.examples.readme_blocks"


def test_every_block_is_its_file() -> None:
    for path, body in blocks(README.read_text()):
        assert (ROOT / path).is_file(), f"the README shows {path}, which does not exist"
        assert body == (ROOT / path).read_text(), (
            f"the README's {path} differs from the file; {FIX}"
        )


def test_every_example_is_shown_once() -> None:
    shown = [path for path, _ in blocks(README.read_text())]
    assert sorted(shown) == example_files()


def test_rewriting_fills_each_block_from_its_file() -> None:
    text = README.read_text()
    assert rewritten(text) == text
    assert rewritten("<!-- examples/add_user.py -->\n```python\nold\n```") == (
        "<!-- examples/add_user.py -->\n```python\n"
        + (ROOT / "examples/add_user.py").read_text()
        + "```"
    )
