"""The README's example blocks and the files they show.

An example block is a fenced block right after a line ``<!-- examples/NAME -->``; its text is
the file's whole text. ``python -m tests.examples.readme_blocks`` rewrites every such block
from its file, so that an edit to an example reaches the README in one step.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"

_BLOCK = re.compile(
    r"^<!-- (?P<path>examples/[^ ]+) -->\n(?P<fence>```[a-z]*\n)(?P<body>.*?)^```$",
    re.MULTILINE | re.DOTALL,
)


def blocks(text: str) -> list[tuple[str, str]]:
    """The (path, block text) pairs of ``text``, in order."""
    return [(match["path"], match["body"]) for match in _BLOCK.finditer(text)]


def example_files() -> list[str]:
    """Every example file the README should show: all but the package markers."""
    return sorted(
        str(path.relative_to(ROOT))
        for path in EXAMPLES.rglob("*")
        if path.is_file() and path.suffix in {".py", ".sh"} and path.name != "__init__.py"
    )


def rewritten(text: str) -> str:
    """``text`` with every example block replaced by its file's text."""

    def fill(match: re.Match[str]) -> str:
        body = (ROOT / match["path"]).read_text()
        return f"<!-- {match['path']} -->\n{match['fence']}{body}```"

    return _BLOCK.sub(fill, text)


if __name__ == "__main__":
    README.write_text(rewritten(README.read_text()))
    sys.exit(0)
