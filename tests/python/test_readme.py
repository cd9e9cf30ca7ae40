"""The README's examples run as written, in order, in one namespace, and it links every page of the
user guide."""

import re

from markdown_examples import DOCS, README, python_blocks, run_blocks


def test_the_readme_has_its_quick_start():
    # Boosting, a backtested forecast and a spatial regression, at least.
    assert len(python_blocks(README, "Quick start")) >= 3


def test_the_readme_examples_run(tmp_path):
    run_blocks(README, python_blocks(README), tmp_path)


def test_the_readme_links_every_page_of_the_user_guide():
    linked = set(re.findall(r"\]\((docs/[a-z-]+\.md)\)", README.read_text()))
    pages = {f"docs/{page.name}" for page in DOCS.glob("*.md")}
    assert linked == pages
