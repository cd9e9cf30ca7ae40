"""Bit-identity guard for speed work on the boosted trees.

Fits a table of cases (regressor losses, weights, ties, zero-weight rows, monotone constraints,
histogram and exact splitters, the classifier, both rankers) on 1 and 3 threads, hashes every saved
model and every prediction, and either writes the hashes or compares them with a file written
before the change. The saved hashes of the current code are in bench/results/boosting_bit_identity.json:

    python bench/boosting_bit_identity.py --check            # compare with the saved hashes
    python bench/boosting_bit_identity.py --write            # replace them (a change that moves results)
    python bench/boosting_bit_identity.py --check other.json # or with any other file

A change to the tree growing that is meant to be faster only must leave every line equal; one that
moves results in the last bits rewrites the saved file in the commit that says why.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import pathlib
import sys
import tempfile

import numpy as np

from ferrolinde import _native

SAVED = pathlib.Path(__file__).resolve().parent / "results" / "boosting_bit_identity.json"


def regression_data(rows: int, features: int, seed: int, *, ties: bool = False, missing: bool = False,
                    weights: str = "none"):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    if ties:
        x[:, ::2] = np.round(x[:, ::2] * 2.0) / 2.0
    y = np.sin(2.0 * x[:, 0]) + x[:, 1] * (x[:, 2] > 0) + 0.3 * rng.standard_normal(rows)
    if ties:
        y = np.round(y * 4.0) / 4.0
    w = None
    if missing:
        # The matrix refuses non-finite values; rows without information are zero-weight rows.
        w = np.where(rng.random(rows) < 0.1, 0.0, 1.0)
    if weights == "integer":
        w = rng.integers(0, 4, rows).astype(float)
    elif weights == "fractional":
        w = rng.random(rows) * 2.0
    return x, y, w


def cases():
    """(name, build) pairs; build() returns (model, fit arguments, predict callables)."""
    table = []
    splitters = {"hist64": ["axis_histogram:64"], "hist512": ["axis_histogram:512"], "hist300": ["axis_histogram:300"],
                 "exact": ["axis"], "auto": ["auto"]}
    for loss in ["l2", "l1", "huber", "quantile"]:
        for split_name in ["hist64", "hist512", "exact"]:
            for variant in ["plain", "ties", "missing", "weights_int", "weights_frac"]:
                # The robust losses score splits by the exact child loss: small fits keep them quick.
                if loss != "l2" and variant == "weights_frac":
                    continue
                table.append(("regressor", loss, split_name, variant))
    table.append(("regressor", "l2", "hist300", "ties"))
    table.append(("regressor", "l2", "hist64", "monotone"))
    table.append(("regressor", "l2", "hist512", "monotone"))
    for split_name in ["hist64", "hist512", "exact"]:
        for variant in ["plain", "missing", "weights_frac"]:
            table.append(("classifier", "binary_logloss", split_name, variant))
    for objective in ["lambdarank", "pairwise"]:
        for split_name in ["hist64", "hist512", "exact"]:
            for variant in ["plain", "ties", "missing"]:
                table.append(("ranker", objective, split_name, variant))
    # The robust losses on nodes large enough for the parallel accumulation and partition.
    for loss in ["l1", "huber", "quantile"]:
        table.append(("regressor", loss, "hist512", "large"))
    # The quantile set with its default splitter, which resolves to the exact scan.
    for variant in ["plain", "ties", "weights_int"]:
        table.append(("quantile_set", "quantile", "auto", variant))
    return table, splitters


def run_case(case, splitters, threads: int, tmp: pathlib.Path) -> dict:
    kind, loss, split_name, variant = case
    rows = 3000 if split_name in ("exact", "auto") or kind in ("regressor", "quantile_set") and loss != "l2" else 40000
    if variant == "large":
        rows = 40000
    x, y, w = regression_data(rows, 8, seed=7,
                              ties=variant == "ties", missing=variant == "missing",
                              weights={"weights_int": "integer", "weights_frac": "fractional"}.get(variant, "none"))
    common = dict(n_estimators=12, max_depth=5, min_samples_leaf=10, learning_rate=0.2,
                  splitters=splitters[split_name], n_threads=threads)
    if kind == "quantile_set":
        model = _native.QuantileRegressorSet([0.1, 0.5, 0.9], n_estimators=12, n_threads=threads)
        if w is None:
            model.fit(x, y)
        else:
            model.fit(x, y, sample_weight=w)
        digest = hashlib.sha256(model.dumps().encode())
        digest.update(np.ascontiguousarray(model.predict_quantiles(x), dtype=np.float64).tobytes())
        return digest.hexdigest()
    if kind == "regressor":
        options = dict(loss=loss, **common)
        if variant == "monotone":
            options["monotonic_constraints"] = [1, -1, 0, 0, 0, 0, 0, 0]
        model = _native.FerrolindeRegressor(**options)
        if w is None:
            model.fit_arrays(x, y)
        else:
            model.fit_arrays(x, y, sample_weight=w)
        predictions = [np.asarray(model.predict_arrays(x))]
    elif kind == "classifier":
        model = _native.FerrolindeClassifier(objective=loss, **common)
        labels = (y > np.median(y)).astype(float)
        if w is None:
            model.fit_arrays(x, labels)
        else:
            model.fit_arrays(x, labels, sample_weight=w)
        predictions = [np.asarray(model.predict_proba_arrays(x))]
    else:
        model = _native.FerrolindeRanker(objective=loss, **common)
        relevance = np.clip(np.floor((y - y.min()) / (y.max() - y.min() + 1e-12) * 5.0), 0, 4)
        groups = np.full(rows // 20, 20)
        if w is None:
            model.fit_arrays(x, relevance, groups)
        else:
            model.fit_arrays(x, relevance, groups, sample_weight=w)
        predictions = [np.asarray(model.predict_arrays(x))]
    path = tmp / "model.json"
    model.save(path)
    digest = hashlib.sha256(path.read_bytes())
    for prediction in predictions:
        digest.update(np.ascontiguousarray(prediction, dtype=np.float64).tobytes())
    return digest.hexdigest()


def main() -> None:
    parser = argparse.ArgumentParser()
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--write", nargs="?", const=str(SAVED))
    group.add_argument("--check", nargs="?", const=str(SAVED))
    parser.add_argument("--threads", default="1,3")
    parser.add_argument("--only", default="", help="check only the cases whose key contains this text")
    args = parser.parse_args()
    if args.write and args.only:
        parser.error("--only checks a subset; --write writes every case")
    table, splitters = cases()
    hashes = {}
    with tempfile.TemporaryDirectory() as folder:
        for case in table:
            for threads in [int(t) for t in args.threads.split(",")]:
                key = f"{'/'.join(case)}/t{threads}"
                if args.only in key:
                    hashes[key] = run_case(case, splitters, threads, pathlib.Path(folder))
    if args.write:
        pathlib.Path(args.write).parent.mkdir(parents=True, exist_ok=True)
        pathlib.Path(args.write).write_text(json.dumps(hashes, indent=1) + "\n")
        print(f"wrote {len(hashes)} hashes")
        return
    expected = json.loads(pathlib.Path(args.check).read_text())
    if args.only:
        expected = {key: value for key, value in expected.items() if args.only in key}
    differing = [key for key in expected if hashes.get(key) != expected[key]]
    missing = [key for key in hashes if key not in expected]
    for key in differing:
        print("DIFFERS", key)
    print(f"{len(hashes) - len(differing)} of {len(hashes)} equal; {len(missing)} not in the reference")
    sys.exit(1 if differing or missing else 0)


if __name__ == "__main__":
    main()
