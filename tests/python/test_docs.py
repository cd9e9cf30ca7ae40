"""Every page of the user guide (docs/*.md) runs as written: its Python examples, in order, in one
namespace and a fresh working folder, so the pages cannot drift from the library."""

import re

import pytest

from markdown_examples import DOCS, README, python_blocks, run_blocks

PAGES = sorted(DOCS.glob("*.md"))


def test_every_page_has_examples():
    assert PAGES
    for page in PAGES:
        assert python_blocks(page), f"{page.name} has no Python example"


@pytest.mark.parametrize("page", PAGES, ids=[page.stem for page in PAGES])
def test_page_examples_run(page, tmp_path):
    run_blocks(page, python_blocks(page), tmp_path)


def test_the_demo_shows_four_families_against_their_baselines():
    import os
    import subprocess
    import sys

    env = {key: value for key, value in os.environ.items() if key != "FERROLINDE_TESTING"}
    completed = subprocess.run([sys.executable, str(README.parent / "examples" / "demo.py")], capture_output=True,
                               text=True, env=env, timeout=300)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert completed.stderr == ""
    lines = completed.stdout.splitlines()
    for start in ["regressor: test RMSE", "classifier: test accuracy", "forecasting: backtest MASE",
                  "spatial lag: rho", "node2vec: faction recovery"]:
        assert any(line.startswith(start) for line in lines), start


SECTIONS = ["Example", "Input layouts", "What the methods return", "Saving and loading", "Common errors",
            "What it does not do"]


@pytest.mark.parametrize("page", PAGES, ids=[page.stem for page in PAGES])
def test_page_has_the_sections_of_a_family_page(page):
    headings = re.findall(r"^## (.+)$", page.read_text(), re.M)
    assert [heading for heading in headings if heading in SECTIONS] == SECTIONS


def test_every_public_name_is_on_a_page():
    import ferrolinde

    text = "".join(page.read_text() for page in PAGES)
    assert [name for name in ferrolinde.__all__ if not re.search(rf"\b{name}\b", text)] == []
