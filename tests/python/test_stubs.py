"""The type stub python/ferrolinde/_native.pyi matches the built module (mypy's stubtest), names
everything in `ferrolinde.__all__`, ships in the installed package, and types the examples of the
README and the user guide (mypy)."""

import ast
import os
import subprocess
import sys
from importlib import resources
from pathlib import Path

import pytest

import ferrolinde
from markdown_examples import DOCS, README, ROOT, as_module, python_blocks

STUB = ROOT / "python" / "ferrolinde" / "_native.pyi"
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")
MYPY_CONFIG = Path(__file__).with_name("mypy_docs.ini")


def mypy_environment():
    environment = dict(os.environ)
    # The source stub, not the installed copy, is the one under test; the runtime side of stubtest
    # is the installed extension. Without FERROLINDE_TESTING the module has exactly its public names.
    environment["MYPYPATH"] = str(ROOT / "python")
    environment.pop("FERROLINDE_TESTING", None)
    return environment


def stub_tree():
    return ast.parse(STUB.read_text())


def test_every_public_name_is_in_the_stub():
    tree = stub_tree()
    defined = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    missing = [name for name in ferrolinde.__all__ if name not in defined]
    assert not missing
    declared = next(node.value for node in tree.body
                    if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert ast.literal_eval(declared) == list(ferrolinde.__all__)


def test_every_member_has_a_docstring_and_every_parameter_a_type():
    undocumented, untyped = [], []
    for node in ast.walk(stub_tree()):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and node.name != "__new__":
            if ast.get_docstring(node) is None:
                undocumented.append(node.name)
        if isinstance(node, ast.FunctionDef):
            arguments = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
            untyped += [f"{node.name}({a.arg})" for a in arguments if a.annotation is None and a.arg not in ("self", "cls")]
            if node.returns is None:
                untyped.append(f"{node.name} -> ?")
    assert not undocumented and not untyped


def test_the_stub_and_py_typed_ship_in_the_package():
    package = resources.files("ferrolinde")
    assert package.joinpath("py.typed").is_file()
    assert package.joinpath("_native.pyi").read_text() == STUB.read_text()


def test_stubtest_passes():
    completed = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "ferrolinde._native", "--allowlist", str(ALLOWLIST),
         "--mypy-config-file", str(MYPY_CONFIG)],
        capture_output=True, text=True, env=mypy_environment(), timeout=600)
    assert completed.returncode == 0, completed.stdout + completed.stderr


def test_mypy_accepts_the_examples(tmp_path):
    pages = [README] + sorted(DOCS.glob("*.md"))
    for page in pages:
        (tmp_path / f"example_{page.stem.replace('-', '_').lower()}.py").write_text(as_module(python_blocks(page)))
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(MYPY_CONFIG), "--no-incremental", str(tmp_path)],
        capture_output=True, text=True, env=mypy_environment(), timeout=600)
    assert completed.returncode == 0, completed.stdout + completed.stderr
