"""The Python examples of the project's Markdown pages (README.md and docs/*.md).

A page's ```python blocks run one after the other in one namespace, in a fresh working folder, so a
page reads top to bottom like a session at the interpreter. Other fences (```sh, ```text, ```json)
are shown, never run.
"""

import os
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCS = ROOT / "docs"

_FENCE = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def python_blocks(page, section=None):
    """(line number, code) of every ```python block of `page`, optionally only those under `section`
    (a "## " heading, up to the next heading of that level)."""
    text = page.read_text()
    start, end = 0, len(text)
    if section is not None:
        start = text.index(f"\n## {section}\n")
        following = text.find("\n## ", start + 1)
        end = following if following >= 0 else len(text)
    blocks = []
    for match in _FENCE.finditer(text, start, end):
        line = text.count("\n", 0, match.start()) + 2
        blocks.append((line, match.group(1)))
    return blocks


def run_blocks(page, blocks, folder):
    """Runs the blocks in order in one namespace with `folder` as the working folder."""
    namespace = {"__name__": f"docs_{page.stem.replace('-', '_')}"}
    previous = os.getcwd()
    os.chdir(folder)
    try:
        for line, code in blocks:
            exec(compile(code, f"{page}:{line}", "exec"), namespace)
    finally:
        os.chdir(previous)
    return namespace


def as_module(blocks):
    """The blocks joined into one module text, each under a comment naming its line (for mypy)."""
    return "".join(f"# line {line}\n{code}\n" for line, code in blocks)
