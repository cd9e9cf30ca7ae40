"""Default splitters against histograms: how long each boosted estimator's fit takes with its
default `splitters` (None, stored as "auto"), with `splitters=["axis_histogram:256"]` and with
LightGBM, on one moderate data set and one thread.

What "auto" runs differs per estimator: the regressor resolves it before growing trees (512-bin
histograms from 2048 rows on, for the squared-error and log-squared losses with constant leaves, no
monotone constraints and no fuzzy routing; the exact scan otherwise, so for L1, Huber and quantile
losses and for each level of a `QuantileRegressorSet`), while the classifier and the ranker pass it
on unresolved and the tree builder searches it like "axis", the exact scan over every distinct
value of every feature. This script measures what that costs and what the histogram buys.

Data: the boosting benchmark's generator (bench/boosting_vs_peers.py) with 19 features, 22,500
training rows and 20,000 test rows (ranking: groups of 20 rows). Every estimator keeps its
constructor defaults (100 rounds, learning rate 0.05, depth 4, 20 rows per leaf); LightGBM gets the
same tree settings (at most 16 leaves, no L2 penalty, its default 255 bins).

The rankers: ferrolinde's lambdarank and pairwise_logit objectives, against LightGBM's lambdarank
with its default lambda normalisation (`lambdarank_norm`, which ferrolinde's lambdarank does not
apply) and, for the lambdarank row, also with `lambdarank_norm=False`.

Every fit runs in a child process of its own, pinned to the same core (--cores, default the last
core this process may use) with one thread; the three variants of an estimator are interleaved
and the whole sequence is repeated --repeat times; each variant's shortest fit counts. The load
average is recorded with every fit. Writes bench/results/boosting_default_scan.md (and .json).

    python bench/boosting_default_scan.py            # full run (about two minutes on a quiet machine)
    python bench/boosting_default_scan.py --quick    # small smoke run
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import time

import numpy as np

import boosting_vs_peers as peers
from bench_support import (fastest_ok, openmp_child_result, pinned_cores_of, pinned_parser, pinned_run_lines,
                           report_child)

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"


FEATURES = 19
TRAIN_ROWS = 22_500
TEST_ROWS = 20_000
HISTOGRAM = "axis_histogram:256"
LEVELS = [0.1, 0.5, 0.9]
# The estimators' constructor defaults, given to LightGBM as its tree settings.
ROUNDS = 100
LEARNING_RATE = 0.05
DEPTH = 4
MIN_LEAF = 20

ESTIMATORS = {
    # name: (data kind, metric name)
    "regressor": ("regression", "RMSE"),
    "classifier": ("classification", "log loss"),
    "ranker": ("ranking", "NDCG@10"),
    "ranker (pairwise_logit)": ("ranking", "NDCG@10"),
    "quantile set": ("regression", "mean pinball loss"),
}
VARIANTS = ["default", "histogram", "lightgbm"]
# LightGBM's lambdarank scales each query's lambdas by default (lambdarank_norm, on), which
# ferrolinde's lambdarank does not; the ranker is also compared with it off. The LightGBM column of
# the pairwise_logit row is LightGBM's lambdarank (it has no pairwise logistic objective).
EXTRA_VARIANTS = {"ranker": ["lightgbm_unnormalised"]}


def pinball(y: np.ndarray, prediction: np.ndarray, alpha: float) -> float:
    residual = y - prediction
    return float(np.mean(np.where(residual >= 0, alpha * residual, (alpha - 1.0) * residual)))


def data(kind: str, rows: int, test: bool) -> tuple[np.ndarray, np.ndarray]:
    seed = {"regression": 1, "classification": 2, "ranking": 3}[kind] + (100 if test else 0)
    return peers.generate(kind, rows, seed, FEATURES)


def fit_ferrolinde(estimator: str, variant: str, x, y, groups):
    import ferrolinde

    options = {"n_threads": 1}
    if variant == "histogram":
        options["splitters"] = [HISTOGRAM]
    if estimator == "regressor":
        model = ferrolinde.FerrolindeRegressor(**options)
        model.fit_arrays(x, y)
        return model, lambda rows: np.asarray(model.predict_arrays(rows))
    if estimator == "classifier":
        model = ferrolinde.FerrolindeClassifier(**options)
        model.fit_arrays(x, y)
        return model, lambda rows: np.asarray(model.predict_proba_arrays(rows))[:, 1]
    if estimator.startswith("ranker"):
        objective = "pairwise_logit" if "pairwise_logit" in estimator else "lambdarank"
        model = ferrolinde.FerrolindeRanker(objective=objective, **options)
        model.fit_arrays(x, y, groups)
        return model, lambda rows: np.asarray(model.predict_arrays(rows))
    model = ferrolinde.QuantileRegressorSet(LEVELS, **options)
    model.fit(x, y)
    return model, lambda rows: np.asarray(model.predict_quantiles(rows))


def fit_lightgbm(estimator: str, x, y, groups, normalise: bool = True):
    import lightgbm as lgb

    params = {"learning_rate": LEARNING_RATE, "max_depth": DEPTH, "num_leaves": 2 ** DEPTH,
              "min_data_in_leaf": MIN_LEAF, "lambda_l2": 0.0, "num_threads": 1, "verbose": -1, "seed": 0}

    def train(objective: dict):
        dataset = lgb.Dataset(x, label=y, group=groups, params={"verbose": -1})
        return lgb.train({**params, **objective}, dataset, num_boost_round=ROUNDS)

    if estimator == "quantile set":
        boosters = [train({"objective": "quantile", "alpha": level}) for level in LEVELS]
        return boosters, lambda rows: np.column_stack([b.predict(rows, num_threads=1) for b in boosters])
    if estimator.startswith("ranker"):
        booster = train({"objective": "lambdarank", "lambdarank_norm": normalise})
    else:
        booster = train({"objective": {"regressor": "regression", "classifier": "binary"}[estimator]})
    return booster, lambda rows: booster.predict(rows, num_threads=1)


def child_main(estimator: str, variant: str, rows: int, cores: list[int]) -> dict:
    os.sched_setaffinity(0, cores)
    kind, _ = ESTIMATORS[estimator]
    x, y = data(kind, rows, test=False)
    x_test, y_test = data(kind, TEST_ROWS, test=True)
    groups = np.full(rows // peers.GROUP_SIZE, peers.GROUP_SIZE, dtype=np.int64) if kind == "ranking" else None
    # Imports and one-time set-up before the timer: importing LightGBM takes about a second, and
    # ferrolinde's first fit of a process probes the compute devices once.
    if variant.startswith("lightgbm"):
        import lightgbm  # noqa: F401
    else:
        import ferrolinde

        ferrolinde.accelerator_capabilities_value()
    load = os.getloadavg()[0]
    start = time.perf_counter()
    if variant.startswith("lightgbm"):
        _, predict = fit_lightgbm(estimator, x, y, groups, normalise=variant == "lightgbm")
    else:
        _, predict = fit_ferrolinde(estimator, variant, x, y, groups.tolist() if groups is not None else None)
    fit_seconds = time.perf_counter() - start
    prediction = np.asarray(predict(x_test), dtype=np.float64)
    if estimator == "regressor":
        score = peers.rmse(y_test, prediction)
    elif estimator == "classifier":
        score = peers.log_loss(y_test, prediction)
    elif estimator.startswith("ranker"):
        score = peers.ndcg_at_10(y_test, prediction)
    else:
        score = float(np.mean([pinball(y_test, prediction[:, k], level) for k, level in enumerate(LEVELS)]))
    return {"status": "ok", "fit_s": fit_seconds, "metric": score, "load": load}


def run_child(estimator: str, variant: str, rows: int, cores: list[int], timeout: float) -> dict:
    arguments = [str(pathlib.Path(__file__).resolve()), "--child", estimator, "--variant", variant,
                 "--rows", str(rows), "--cores", ",".join(map(str, cores))]
    # Passive OpenMP waiting: with one thread LightGBM has no barrier to spin at.
    return openmp_child_result(arguments, 1, "passive", timeout)


def main() -> None:
    parser = pinned_parser(__doc__.splitlines()[0])
    parser.add_argument("--variant", help=argparse.SUPPRESS)
    parser.add_argument("--rows", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    cores = pinned_cores_of(args)
    if args.child:
        report_child(lambda: child_main(args.child, args.variant, args.rows, cores))
        return

    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        os.environ.pop(name, None)
    rows = 2_500 if args.quick else TRAIN_ROWS
    repeat = 1 if args.quick else args.repeat
    load_start = os.getloadavg()
    started = time.perf_counter()
    runs: dict = {estimator: {variant: [] for variant in VARIANTS + EXTRA_VARIANTS.get(estimator, [])}
                  for estimator in ESTIMATORS}
    for _ in range(repeat):
        for estimator in ESTIMATORS:
            for variant in runs[estimator]:
                result = run_child(estimator, variant, rows, cores, args.timeout)
                runs[estimator][variant].append(result)
                shown = f"{result['fit_s']:.2f} s" if result.get("status") == "ok" else result.get("status")
                print(f"{estimator:>13} {variant:>9}: {shown}", flush=True)
    load_end = os.getloadavg()
    loads = [run["load"] for found in runs.values() for results in found.values() for run in results
             if run.get("status") == "ok"]

    lines = [
        "# Default splitters against histograms and LightGBM",
        "",
        *pinned_run_lines(cores, load_start, load_end, loads, time.perf_counter() - started, repeat),
        f"- Data: {rows:,} training rows × {FEATURES} features (ranking: groups of {peers.GROUP_SIZE}), metric on "
        f"{TEST_ROWS:,} test rows. Every estimator with its constructor defaults ({ROUNDS} rounds, learning rate "
        f"{LEARNING_RATE}, depth {DEPTH}, {MIN_LEAF} rows per leaf; the ranker with objective \"lambdarank\", the "
        f"quantile set with levels {LEVELS}); 'histogram' adds `splitters=[\"{HISTOGRAM}\"]`. LightGBM with the "
        f"same tree settings ({2 ** DEPTH} leaves at most, no L2 penalty, its default 255 bins); for the quantile "
        "set three LightGBM quantile models.",
        "- The default splitter: the regressor (squared error) resolves \"auto\" to 512-bin histograms from "
        "2048 rows on; the quantile set's levels (quantile loss) resolve it to the exact scan; the classifier "
        "and the ranker search it as the exact scan.",
        "- The rankers: LightGBM's lambdarank normalises each query's lambdas by default (`lambdarank_norm`); "
        "ferrolinde's lambdarank does not, so the tree settings are the same but the objectives are not. "
        "LightGBM with `lambdarank_norm=False` is shown below the table. The LightGBM column of the "
        "pairwise_logit row is LightGBM's default lambdarank (LightGBM has no pairwise logistic objective).",
        "",
        "| estimator | default fit s | histogram fit s | LightGBM fit s | default / LightGBM | histogram / LightGBM "
        "| metric | default | histogram | LightGBM |",
        "|---|---:|---:|---:|---:|---:|---|---:|---:|---:|",
    ]
    summary: dict = {}
    for estimator, (_, metric_name) in ESTIMATORS.items():
        found = {variant: fastest_ok(runs[estimator][variant]) for variant in VARIANTS}
        summary[estimator] = found
        if any(entry.get("status") != "ok" for entry in found.values()):
            lines.append(f"| {estimator} | " + " | ".join(str(found[v].get("status")) for v in VARIANTS)
                         + " | | | | | | |")
            continue
        peer = found["lightgbm"]["fit_s"]
        lines.append(
            f"| {estimator} | {found['default']['fit_s']:.2f} | {found['histogram']['fit_s']:.2f} | {peer:.2f} | "
            f"{found['default']['fit_s'] / peer:.1f} | {found['histogram']['fit_s'] / peer:.1f} | {metric_name} | "
            f"{found['default']['metric']:.4f} | {found['histogram']['metric']:.4f} | {found['lightgbm']['metric']:.4f} |")
    unnormalised = fastest_ok(runs["ranker"]["lightgbm_unnormalised"])
    summary["ranker"]["lightgbm_unnormalised"] = unnormalised
    if unnormalised.get("status") == "ok":
        lines += ["", f"LightGBM lambdarank with `lambdarank_norm=False`: fit {unnormalised['fit_s']:.2f} s, NDCG@10 "
                      f"{unnormalised['metric']:.4f} (with its default normalisation: "
                      f"{summary['ranker']['lightgbm'].get('metric', float('nan')):.4f})."]
    lines.append("")
    stem = "boosting_default_scan_quick" if args.quick else "boosting_default_scan"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / f"{stem}.md").write_text("\n".join(lines))
    (RESULTS / f"{stem}.json").write_text(
        json.dumps({"cores": cores, "repeat": repeat, "rows": rows, "features": FEATURES, "best": summary,
                    "runs": runs}, indent=2) + "\n")
    print(f"wrote {RESULTS / (stem + '.md')}")


if __name__ == "__main__":
    main()
