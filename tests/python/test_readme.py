"""The examples of the README's Python API section run as written, in order, in one namespace."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def api_examples():
    text = README.read_text()
    start = text.index("\n## Python API\n")
    end = text.index("\n## ", start + 1)
    section = text[start:end]
    line_of_section = text[:start].count("\n") + 1
    examples = []
    for match in re.finditer(r"```python\n(.*?)```", section, re.S):
        line = line_of_section + section[: match.start()].count("\n") + 1
        examples.append((line, match.group(1)))
    return examples


def test_the_api_section_has_examples():
    assert len(api_examples()) >= 6


def test_the_api_examples_run(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    for line, code in api_examples():
        exec(compile(code, f"{README}:{line}", "exec"), namespace)
