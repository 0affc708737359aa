"""The code the README and the documentation pages show is the code the tests run: the pages
include each example file whole, and each Python block of the README is a run of lines of the
example file named above it."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCS = ROOT / "docs"

# A README block taken from an example: a fenced block right after `<!-- examples/NAME -->`.
_README_BLOCK = re.compile(
    r"^(?:<!-- (?P<path>examples/[^ ]+) -->\n)?```(?P<lang>[a-z]*)\n(?P<body>.*?)^```$",
    re.MULTILINE | re.DOTALL,
)
# A page's include of a whole file (an include of some lines or a section names them after ":").
_WHOLE_FILE_INCLUDE = re.compile(r'^--8<-- "(?P<path>examples/[^":]+)"$', re.MULTILINE)
# A page's include of an example file, whole or one section it marks.
_EXAMPLE_INCLUDE = re.compile(r'^--8<-- "(?P<path>examples/[^":]+)(?::(?P<section>\w+))?"$')
# A line that marks where a section a page includes starts or ends: no page shows it.
_SECTION_MARK = re.compile(r"^\s*# --8<-- \[(?:start|end):\w+\]$")

# A page's Python block, whatever its title.
_PAGE_PYTHON_BLOCK = re.compile(r"^```python[^\n]*\n(?P<body>.*?)^```$", re.MULTILINE | re.DOTALL)


def _example_files() -> list[str]:
    """Every example file the pages should show: all but the package markers."""
    return sorted(
        str(path.relative_to(ROOT))
        for path in (ROOT / "examples").rglob("*")
        if path.is_file() and path.suffix in {".py", ".sh"} and path.name != "__init__.py"
    )


def _is_run_of(excerpt: list[str], whole: list[str]) -> bool:
    return any(
        whole[start : start + len(excerpt)] == excerpt
        for start in range(len(whole) - len(excerpt) + 1)
    )


def test_each_python_block_of_the_readme_stands_in_its_example_line_for_line() -> None:
    python = [m for m in _README_BLOCK.finditer(README.read_text()) if m["lang"] == "python"]
    assert python, "the README shows no Python code"
    for block in python:
        path = block["path"]
        assert path, f"a README block names no example file: {block['body'][:60]!r}"
        assert (ROOT / path).is_file(), f"the README shows {path}, which does not exist"
        excerpt = block["body"].splitlines()
        shown = [
            line for line in (ROOT / path).read_text().splitlines() if not _SECTION_MARK.match(line)
        ]
        assert _is_run_of(excerpt, shown), (
            f"the README's block from {path} is not the file's lines, in their order"
        )


def test_the_readme_finds_its_excerpts_and_only_them() -> None:
    whole = ["a = 1", "", "def f():", "    return a", "b = 2"]
    assert _is_run_of(["def f():", "    return a"], whole)
    assert _is_run_of(whole, whole)
    assert not _is_run_of(["a = 1", "def f():"], whole)  # a line left out between them
    assert not _is_run_of(["def f():", "    return b"], whole)
    assert not _is_run_of([*whole, "c = 3"], whole)


def test_every_example_is_included_whole_on_one_page() -> None:
    included = [
        match["path"]
        for page in sorted(DOCS.rglob("*.md"))
        for match in _WHOLE_FILE_INCLUDE.finditer(page.read_text())
    ]
    assert sorted(included) == _example_files()


def test_each_python_block_of_a_page_includes_an_example_file_whole() -> None:
    """Code a page shows is an example file, or a section of one the file marks, which the tests
    run, never lines of its own."""
    for page in sorted(DOCS.rglob("*.md")):
        for block in _PAGE_PYTHON_BLOCK.finditer(page.read_text()):
            shown = block["body"].strip()
            included = _EXAMPLE_INCLUDE.fullmatch(shown)
            assert included, f"{page.name} shows Python code of its own: {shown[:60]!r}"
            if included["section"]:
                marks = (ROOT / included["path"]).read_text()
                assert f"# --8<-- [start:{included['section']}]" in marks, (
                    f"{page.name} includes a section {included['path']} does not mark"
                )


def test_the_readme_is_short_with_a_guarded_route_near_its_top() -> None:
    lines = README.read_text().splitlines()
    assert len(lines) <= 200, "the README grew past 200 lines: move the detail onto a page"
    first_code = next(n for n, line in enumerate(lines, 1) if line == "```python")
    assert first_code < 120, "the README's first guarded route is no longer near its top"
