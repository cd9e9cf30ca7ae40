"""Drafts python/ferrolinde/_native.pyi from the built module.

    .venv/bin/python scripts/stubs/generate_stubs.py [--observed build/stub-observations.json] > draft.pyi

Every class, method, property and function of ferrolinde._native, in registration order, with
its parameters and defaults as `inspect.signature` reports them (the module carries text
signatures for all of them) and the kind of each member (method, static or class method,
property). Types come from three sources, in this order: the rules below by parameter name, the
types seen while the test suite ran (scripts/stubs/record_types.py), and else `Any`. The
committed stub started from this draft and was refined by hand (types the tests never showed,
docstrings); `tests/python/test_stubs.py` runs mypy's stubtest so that the stub and the module
cannot drift apart, and checks that no docstring of the stub or of a draft states a return that its
annotation contradicts or names a member that does not exist. Regenerate a draft to see what a new
member looks like, then edit the stub.
"""

import argparse
import inspect
import json
import re
import sys

import ferrolinde._native as native

HEADER = '''"""Type information for ferrolinde._native (checked against the built module by stubtest)."""

import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, final

import numpy as np
from numpy.typing import NDArray
from typing_extensions import Self

_Path = str | os.PathLike[str]
_Vector = Sequence[float] | NDArray[Any]
_Matrix = Sequence[Sequence[float]] | NDArray[Any]
_IntVector = Sequence[int] | NDArray[Any]
'''

# Parameter names whose type does not depend on the member.
BY_NAME = {
    "path": "_Path", "local_path": "_Path", "shared_path": "_Path", "manifest_path": "_Path",
    "checkpoint_path": "_Path", "shared_state_path": "_Path",
    "backend": "str", "horizon": "int", "seed": "int", "value": "str", "payload": "str",
    "node_count": "int", "frequency": "str", "model": "str",
    "sample_weight": "_Vector", "sparse_sets": "Sequence[Sequence[Sequence[int]]]",
    "sparse_offsets": "Sequence[Sequence[int]]", "sparse_ids": "Sequence[Sequence[int]]",
    "feature_schema_json": "str", "prediction_interval_levels": "Sequence[float]", "quantile_levels": "Sequence[float]",
    "quantiles": "Sequence[float]", "groups": "Sequence[int]", "actual": "_Vector", "prediction": "_Vector",
    "lower": "_Vector", "upper": "_Vector", "median": "_Vector", "targets": "_Vector", "probabilities": "_Vector",
    "values": "_Vector", "weights": "_Vector", "residuals": "_Vector", "calibration_x": "_Vector",
    "calibration_y": "_Vector", "query_x": "_Vector", "query_y": "_Vector", "hidden": "_Matrix",
    "point_forecast": "_Matrix", "predictions": "_Matrix", "node_features": "_Matrix", "embeddings": "_Matrix",
    "edge_weights": "_Vector", "future_regressors": "Mapping[str, Sequence[float]]",
    "future_regressors_by_series": "Mapping[str, Mapping[str, Sequence[float]]]",
    "trend_adjustments": "Sequence[float]", "trend_adjustments_by_series": "Mapping[str, Sequence[float]]",
    "max_distance": "float", "elapsed_phase_period": "int",
}

# Observed argument lists that are too narrow for what the parameter takes.
NARROW = {"x", "y", "coords", "distances", "target", "ids", "features", "outcomes", "lanes", "range_candidates",
          "sill_candidates", "nugget_candidates", "bins", "level_process_variance_grid",
          "observation_variance_grid", "trend_process_variance_grid", "theta_grid", "alpha_grid"}


def parse(text):
    """Parses a described type ("list[tuple[str, int]]", "dict[str: float|int]") into a tree."""
    position = 0

    def union():
        nonlocal position
        options = [single()]
        while position < len(text) and text[position] == "|":
            position += 1
            options.append(single())
        return ("union", options)

    def single():
        nonlocal position
        match = re.compile(r"[A-Za-z0-9_.]*").match(text, position)
        name = match.group(0)
        position = match.end()
        if position < len(text) and text[position] == "[":
            position += 1
            if name == "ndarray":
                end = text.index("]", position)
                dtype, dims = text[position:end].split(",")
                position = end + 1
                return ("ndarray", dtype, dims)
            args = []
            if text[position] != "]":
                args.append(union())
                while text[position] in ",:":
                    separator = text[position]
                    position += 2 if text[position + 1: position + 2] == " " else 1
                    args.append(union())
                    if separator == ":":
                        name = "dict"
            position += 1
            return (name, args)
        return (name, [])

    return union()


def render(tree, as_parameter):
    kind = tree[0]
    if kind == "union":
        parts = []
        for option in tree[1]:
            text = render(option, as_parameter)
            if text not in parts:
                parts.append(text)
        if "int" in parts and "float" in parts:
            parts.remove("int")
        if "Any" in parts and len(parts) > 1:
            parts.remove("Any")
        return " | ".join(parts)
    if kind == "ndarray":
        return "NDArray[Any]" if as_parameter else f"NDArray[np.{tree[1]}]"
    name, args = tree
    if name in ("int", "float", "str", "bool", "bytes"):
        return name
    if name == "None":
        return "None"
    if name == "pathlib._local.PosixPath":
        return "_Path"
    if name in ("list", "tuple") and (not args or args == [("union", [("", [])])]):
        return "Sequence[Any]" if as_parameter else f"{name}[Any]"
    if name == "list":
        inner = render(args[0], as_parameter)
        return f"Sequence[{inner}]" if as_parameter else f"list[{inner}]"
    if name == "tuple":
        return "tuple[" + ", ".join(render(arg, as_parameter) for arg in args) + "]"
    if name == "dict":
        if len(args) < 2:
            return "Mapping[str, Any]" if as_parameter else "dict[str, Any]"
        key, value = render(args[0], as_parameter), render(args[1], as_parameter)
        return f"Mapping[{key}, {value}]" if as_parameter else f"dict[{key}, {value}]"
    if hasattr(native, name):
        return name
    return "Any"


def top_level(annotation):
    """The members of a rendered union, not splitting inside brackets."""
    parts, depth, start = [], 0, 0
    for index, char in enumerate(annotation):
        depth += char == "["
        depth -= char == "]"
        if depth == 0 and annotation.startswith(" | ", index):
            parts.append(annotation[start:index])
            start = index + 3
    return parts + [annotation[start:]]


def from_observations(texts, as_parameter):
    if not texts:
        return None
    rendered = []
    for text in sorted(texts, key=lambda t: -texts[t]):
        try:
            piece = render(parse(text), as_parameter)
        except (ValueError, IndexError):
            piece = "Any"
        for part in top_level(piece):
            if part not in rendered:
                rendered.append(part)
    if as_parameter:
        sequences = [p for p in rendered if p.startswith("Sequence[") or p.startswith("NDArray")]
        if any(p.startswith("NDArray") for p in sequences) and any(p.startswith("Sequence[") for p in sequences):
            rendered = [p for p in rendered if p not in sequences] + ["_Vector" if "Sequence[float]" in sequences else "Sequence[Any] | NDArray[Any]"]
        if "Sequence[float]" in rendered:
            rendered[rendered.index("Sequence[float]")] = "_Vector"
        if "Sequence[Sequence[float]]" in rendered:
            rendered[rendered.index("Sequence[Sequence[float]]")] = "_Matrix"
    if "int" in rendered and "float" in rendered:
        rendered.remove("int")
    # An empty list says nothing about the element type when a typed one of the same shape was seen.
    def shape(part):
        return re.sub(r"[A-Za-z_][A-Za-z0-9_.]*", "T", part)

    rendered = [part for part in rendered
                if "Any" not in part or not any(other != part and "Any" not in other and shape(other) == shape(part)
                                                for other in rendered)]
    for generic in ("list[Any]", "Sequence[Any]"):
        if generic in rendered and any(r.startswith(generic[:-4]) and r != generic for r in rendered):
            rendered.remove(generic)
    if "_Vector" in rendered or "_Matrix" in rendered:
        rendered = [r for r in rendered if r not in ("Sequence[Any]", "NDArray[Any]")]
    if "None" in rendered:
        rendered = [r for r in rendered if r != "None"] + ["None"]
    return " | ".join(rendered)


def parameter_text(key, parameter, observations):
    annotation = BY_NAME.get(parameter.name) or from_observations(observations.get(f"{key}({parameter.name}"), True)
    arrays_only = key.endswith("_arrays") or key.startswith("QuantileRegressorSet.")
    if arrays_only and parameter.name in ("x", "y", "sample_weight"):
        annotation = "NDArray[np.float64]"
    elif parameter.name in NARROW and annotation and annotation.startswith("NDArray"):
        annotation = "_Matrix" if parameter.name in ("x", "coords", "distances", "features", "lanes") else "_Vector"
    if parameter.default is not inspect.Parameter.empty and annotation is None:
        default = parameter.default
        annotation = {bool: "bool", int: "int", float: "float", str: "str"}.get(type(default))
    # A None default seen alone says nothing of what else the option takes: leave that open for the
    # hand edit rather than draft an option that refuses every value but None.
    if parameter.default is None and annotation == "None":
        annotation = None
    annotation = annotation or "Any"
    if isinstance(parameter.default, float) and "int" in top_level(annotation):
        annotation = " | ".join("float" if part == "int" else part for part in top_level(annotation))
    if parameter.default is None and "None" not in top_level(annotation):
        annotation += " | None"
    text = f"{parameter.name}: {annotation}"
    if parameter.default is not inspect.Parameter.empty:
        text += f" = {parameter.default!r}"
    return text


def signature_text(key, callable_, observations, first=None):
    parameters = [p for p in inspect.signature(callable_).parameters.values() if p.name not in ("self", "cls")]
    texts = ([first] if first else []) + [parameter_text(key, p, observations) for p in parameters]
    return ", ".join(texts)


CLASS_DOCS = json.load(open(__file__.replace("generate_stubs.py", "class_docs.json")))

PAGE_BY_PREFIX = [
    ("accelerator_", "accelerator.md"), ("deep_", "neural-forecasters.md"), ("prob_", "probabilistic.md"),
    ("geo_causal_", "geo-experiments.md"), ("geostats_", "kriging.md"), ("utility_ordinary_kriging", "kriging.md"),
    ("utility_empirical", "kriging.md"), ("utility_fit_ordinary", "kriging.md"), ("geo_", "geo-contracts.md"),
    ("h3_", "geo-contracts.md"), ("s2_", "geo-contracts.md"), ("weighted_overlay", "geo-contracts.md"),
    ("graph_st_", "graph-forecasters.md"), ("graph_", "graph-embeddings.md"),
    ("forecast_hierarchy", "reconciliation.md"), ("forecast_proportional", "reconciliation.md"),
    ("utility_", "classical-models.md"), ("forecast_", "lag-and-auto-forecasting.md"),
    ("sequence_", "forecast-frames.md"), ("rank_", "boosting.md"), ("portfolio_", "boosting.md"),
    ("extreme_", "boosting.md"), ("categorical_", "boosting.md"), ("validate_feature", "boosting.md"),
    ("", "forecast-frames.md"),
]


def member_doc(cls_name, member, kind, parameters, returns, members):
    """The docstring of one member. `returns` is the member's return annotation: a docstring never
    states a return that contradicts it. `members` are the names the class defines, so that a
    docstring names only members that exist."""
    words = member.replace("_", " ")
    if kind == "property":
        if member in parameters:
            return f"The `{member}` option, as given to the constructor."
        if member == "is_fitted":
            return "True once a fit has succeeded."
        if member == "selected_backend":
            return "The backend the fitted model runs on."
        return f"The {words}."
    if member == "fit":
        replaced = "the fitted state is replaced only when the fit succeeds."
        if returns == "None":
            return f"Fit the model (returns None); {replaced}"
        if cls_name.endswith("Encoder") and returns == "list[list[float]]":
            return f"Fit the encoder and return the embeddings it learned, one row per node; {replaced}"
        return f"Fit the model; {replaced}"
    if member == "predict" and "horizon" in parameters.get("__call__", ()):
        return "Forecast `horizon` steps after the last row of every series."
    if member in ("save", "save_artifact_json", "save_local"):
        return "Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."
    if member in ("load", "load_artifact_json", "load_weights"):
        # Each reader pairs with the writer of the same suffix (load_weights reads save_weights).
        writer = "save" + member.removeprefix("load")
        if writer in members:
            return f"Read a {cls_name} from a file written by `{writer}`."
        return f"Read a {cls_name} from a file."
    if member == "to_json":
        return "The object as JSON text."
    if member == "from_json":
        return f"Build a {cls_name} from the text of `to_json`."
    if member == "metadata_json":
        return "The options and what the fit chose, as JSON text."
    if member.endswith("_json"):
        return f"The {words.removeprefix('to ')[:-5]} as JSON text."
    return f"{words[0].upper()}{words[1:]}."


def docstring(indent, text):
    return f'{indent}    """{text}"""\n'


def function_stub(name, function, observations):
    returns = from_observations(observations.get(name), False) or "Any"
    page = next(page for prefix, page in PAGE_BY_PREFIX if name.startswith(prefix))
    words = name.removesuffix("_value").replace("_", " ")
    text = f"{words[0].upper()}{words[1:]} (docs/{page})."
    return f"def {name}({signature_text(name, function, observations)}) -> {returns}:\n" + docstring("", text) + "\n"


def class_stub(name, cls, observations):
    lines = ["@final", f"class {name}:"]
    lines.append(f'    """{CLASS_DOCS.get(name, name + ".")}"""')
    parameters = set(inspect.signature(cls).parameters) if cls.__doc__ is not None else set()
    if cls.__doc__ is not None:
        init = f"{name}.__init__"
        lines.append(f"    def __new__({signature_text(init, cls, observations, first='cls')}) -> Self: ...")
    members = {member for member in vars(cls) if not member.startswith("__")}
    for member, raw in vars(cls).items():
        if member.startswith("__"):
            continue
        key = f"{name}.{member}"
        returns = from_observations(observations.get(key), False) or "Any"
        if type(raw).__name__ == "getset_descriptor":
            lines += ["    @property", f"    def {member}(self) -> {returns}:",
                      f'        """{member_doc(name, member, "property", parameters, returns, members)}"""']
            continue
        bound = getattr(cls, member)
        call_parameters = {"__call__": set(inspect.signature(bound).parameters)} | {p: 1 for p in parameters}
        doc = f'        """{member_doc(name, member, "method", call_parameters, returns, members)}"""'

        if isinstance(raw, staticmethod):
            lines += ["    @staticmethod", f"    def {member}({signature_text(key, bound, observations)}) -> {returns}:", doc]
        elif isinstance(raw, classmethod) or type(raw).__name__ == "classmethod_descriptor":
            lines += ["    @classmethod",
                      f"    def {member}({signature_text(key, bound, observations, first='cls')}) -> {returns}:", doc]
        else:
            lines += [f"    def {member}({signature_text(key, bound, observations, first='self')}) -> {returns}:", doc]
    return "\n".join(lines) + "\n\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--observed", help="the JSON record written by record_types.py")
    args = parser.parse_args()
    observations = json.load(open(args.observed)) if args.observed else {}
    out = [HEADER, "\n__all__ = [\n" + "".join(f'    "{name}",\n' for name in native.__all__) + "]\n\n"]
    for name in native.__all__:
        obj = getattr(native, name)
        out.append(class_stub(name, obj, observations) if isinstance(obj, type) else function_stub(name, obj, observations))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
