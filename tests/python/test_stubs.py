"""The type stub python/ferrolinde/_native.pyi matches the built module (mypy's stubtest), names
everything in `ferrolinde.__all__`, ships in the installed package, and types the examples of the
README and the user guide (mypy). Its docstrings, and those its draft generator writes, agree with
the return annotations and name only members and parameters that exist; an option whose default is
None is typed with the number the module takes for it."""

import ast
import functools
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from importlib import resources
from pathlib import Path

import pytest

import ferrolinde
from markdown_examples import DOCS, README, ROOT, as_module, python_blocks

STUB = ROOT / "python" / "ferrolinde" / "_native.pyi"
GENERATOR = ROOT / "scripts" / "stubs" / "generate_stubs.py"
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


# What a docstring says about the value a call returns, and what the return annotation must then hold
# (its members at the top level of the union).
RETURN_CLAIMS = [
    (re.compile(r"\breturns None\b"), lambda members: members == ["None"], "returns None"),
    (re.compile(r"\breturns? (?!None\b)\w"), lambda members: members != ["None"], "returns a value"),
    (re.compile(r"\bor None\b"), lambda members: "None" in members, "may return None"),
    (re.compile(r"\bas JSON text\.?$"), lambda members: "str" in members, "returns JSON text"),
    (re.compile(r"^True (once|when|if)\b"), lambda members: "bool" in members, "returns a flag"),
]


@functools.cache
def load_generator():
    spec = importlib.util.spec_from_file_location("generate_stubs", GENERATOR)
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    return generator


def union_members(annotation):
    """The members of `a | b | c`, not splitting inside brackets (as the generator renders them)."""
    return load_generator().top_level(annotation)


def return_contradictions(name, docstring, annotation):
    members = union_members(annotation)
    return [f"{name} -> {annotation}: the docstring says it {said}"
            for pattern, holds, said in RETURN_CLAIMS if pattern.search(docstring) and not holds(members)]


def stub_members(tree):
    """(class node or None, function node) for every function of a stub module."""
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield None, node
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    yield node, member


def contradicted_returns(tree):
    contradictions = []
    for owner, node in stub_members(tree):
        docstring = ast.get_docstring(node)
        if docstring is not None and node.returns is not None:
            name = f"{owner.name}.{node.name}" if owner else node.name
            contradictions += return_contradictions(name, docstring, ast.unparse(node.returns))
    return contradictions


def parameters(function):
    return {argument.arg for argument in function.args.posonlyargs + function.args.args + function.args.kwonlyargs}


def unknown_names(tree):
    """A name in backquotes is a member of the class, a parameter of the call or of the constructor, or
    a name of the module; a reader names the writer of its own suffix (load_weights reads save_weights)."""
    module_names = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    wrong = []
    for owner, node in stub_members(tree):
        if owner is None:
            continue
        docstring = ast.get_docstring(node) or ""
        functions = [member for member in owner.body if isinstance(member, ast.FunctionDef)]
        known = module_names | parameters(node) | {member.name for member in functions}
        known |= set().union(*(parameters(member) for member in functions if member.name == "__new__"))
        wrong += [f"{owner.name}.{node.name}: `{name}`" for name in re.findall(r"`([A-Za-z_]\w*)`", docstring)
                  if name not in known]
        writer = re.search(r"written by `(\w+)`", docstring)
        if node.name.startswith("load") and writer and writer.group(1) != "save" + node.name.removeprefix("load"):
            wrong.append(f"{owner.name}.{node.name} reads a file written by `{writer.group(1)}`")
    return wrong


@pytest.mark.parametrize("name, docstring, annotation, contradicted", [
    ("fit", "Fit the model (returns None); the fitted state is replaced only when the fit succeeds.",
     "list[list[float]]", True),
    ("fit", "Fit the model (returns None); the fitted state is replaced only when the fit succeeds.", "None", False),
    ("fit_transform", "Fit on (ids, target) and return the vectors of `ids`.", "None", True),
    ("fit_shard_round", "Train one shard round; returns the round record as JSON.", "str", False),
    ("metadata_json", "The library name and version, or None before a fit.", "str", True),
    ("metadata_json", "The library name and version, or None before a fit.", "str | None", False),
    ("to_json", "The object as JSON text.", "dict[str, Any]", True),
    ("is_fitted", "True once a fit has succeeded.", "int", True),
    ("config_p", "The return parameter p of the walks.", "float", False),
])
def test_the_return_check_tells_a_contradiction(name, docstring, annotation, contradicted):
    assert bool(return_contradictions(name, docstring, annotation)) is contradicted


def test_no_docstring_contradicts_its_return_annotation():
    assert contradicted_returns(stub_tree()) == []


def test_docstrings_name_only_what_exists():
    assert unknown_names(stub_tree()) == []


def test_the_generator_drafts_docstrings_that_agree():
    """The draft the generator writes from the built module, given the stub's return types as the
    observed ones, passes the same two checks as the stub."""
    generator = load_generator()
    observed = {}
    for owner, node in stub_members(stub_tree()):
        observed[f"{owner.name}.{node.name}" if owner else node.name] = {ast.unparse(node.returns): 1}
    native = generator.native
    draft = ast.parse("".join(
        generator.class_stub(name, getattr(native, name), observed) if isinstance(getattr(native, name), type)
        else generator.function_stub(name, getattr(native, name), observed) for name in native.__all__))
    fits = {f"{owner.name}.fit": ast.unparse(node.returns) for owner, node in stub_members(draft)
            if owner is not None and node.name == "fit"}
    assert fits["Node2VecEncoder.fit"] == "list[list[float]]" and fits["NaiveForecaster.fit"] == "None"
    assert contradicted_returns(draft) == []
    assert unknown_names(draft) == []


def none_default_parameters(function):
    """(name, annotation) of every parameter of a stub function whose default is None."""
    positional = function.args.posonlyargs + function.args.args
    defaults = [None] * (len(positional) - len(function.args.defaults)) + function.args.defaults
    pairs = list(zip(positional, defaults)) + list(zip(function.args.kwonlyargs, function.args.kw_defaults))
    return [(argument.arg, ast.unparse(argument.annotation)) for argument, default in pairs
            if isinstance(default, ast.Constant) and default.value is None]


def stub_callables(tree):
    """(label, runtime callable, stub function) of every module function and class constructor."""
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, getattr(ferrolinde._native, node.name), node
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and member.name == "__new__":
                    yield node.name, getattr(ferrolinde._native, node.name), member


def takes(callable_, name, value):
    """True when the module converts `value` for the option `name` (a later refusal of its value, a
    ValueError, still means the type was taken); False when the conversion refuses it."""
    try:
        callable_(**{name: value})
    except TypeError as error:
        if str(error).startswith(f"argument '{name}'"):
            return False
        raise
    except Exception:
        return True
    return True


def mistyped_none_options(tree):
    """Options whose default is None, typed against what the module takes: one typed `None` alone must
    refuse a number, and one of a call that needs no other argument and takes a float (an integer)
    must say float (int or float)."""
    wrong = []
    for label, callable_, function in stub_callables(tree):
        runtime = inspect.signature(callable_).parameters.values()
        needs_more = any(parameter.default is inspect.Parameter.empty for parameter in runtime)
        for name, annotation in none_default_parameters(function):
            members = set(union_members(annotation))
            if needs_more:
                if members == {"None"}:
                    wrong.append(f"{label}({name}: {annotation}): cannot be called to show it refuses a number")
                continue
            if takes(callable_, name, 1.5) and not members & {"float", "Any"}:
                wrong.append(f"{label}({name}: {annotation}) takes a float")
            elif takes(callable_, name, 2) and not members & {"int", "float", "Any"}:
                wrong.append(f"{label}({name}: {annotation}) takes an integer")
    return wrong


def test_an_option_that_takes_a_number_says_so():
    assert mistyped_none_options(stub_tree()) == []


def test_the_option_check_tells_a_number_typed_none():
    source = STUB.read_text().replace("yearly_l2_regularization: float | None", "yearly_l2_regularization: None")
    assert mistyped_none_options(ast.parse(source)) == [
        "PiecewiseLinearSeasonalForecaster(yearly_l2_regularization: None) takes a float"]
