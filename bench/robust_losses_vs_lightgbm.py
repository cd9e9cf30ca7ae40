"""Robust-loss benchmark: ferrolinde's L1, Huber and quantile regressors against LightGBM's `l1`,
`huber` and `quantile` objectives on the boosting benchmark's regression data (20 features):

- 512-bin histograms (`axis_histogram:512`), 20 rounds, at 100k and 1M rows, with the growth of
  ferrolinde's fit time against n log n;
- L1 at 100k rows with ferrolinde's default splitter ("auto", which is the exact scan for every
  non-squared loss) against LightGBM's own defaults for the same loss;
- `QuantileRegressorSet([0.1, 0.5, 0.9])` with its defaults on 50k rows against three LightGBM
  quantile models with the same tree settings (100 rounds, learning rate 0.05, depth 4, 20 rows
  per leaf).

The two libraries optimise different things for L1 and Huber: ferrolinde scores every split by
the exact loss of its children (medians, Huber constants), LightGBM by a second-order expansion of
the loss and re-fits the leaf values afterwards. So those ratios measure the cost of exact split
search against LightGBM's approximation, and the metric columns show what each buys. The quantile
loss is grown as LightGBM grows it: splits scored by the squared-error gain of the two-valued
gradient, each leaf the weighted alpha-quantile of its rows' residuals.

Every fit runs in a child process of its own pinned to the same cores (--cores, default the
first --threads cores), with the same thread count for both libraries. The measurements are
interleaved (ferrolinde, LightGBM with passive OpenMP waiting, LightGBM with its default
spin-waiting, then again) --repeat times; each library's shortest fit counts, and for LightGBM the
shorter of its two waiting policies. The load average is recorded with every fit. Writes
bench/results/robust_losses_vs_lightgbm.md (and .json).

    python bench/robust_losses_vs_lightgbm.py            # full run (about 20 minutes at 2 threads)
    python bench/robust_losses_vs_lightgbm.py --quick    # small smoke run
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import pathlib
import time

import numpy as np

import boosting_vs_peers as peers
from bench_support import fastest_ok, openmp_child_result

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"


LOSSES = {
    # ferrolinde options, LightGBM params, metric
    "l1": ({"loss": "l1"}, {"objective": "l1"}, "MAE"),
    "huber": ({"loss": "huber", "huber_delta": 1.0}, {"objective": "huber", "alpha": 1.0}, "Huber loss"),
    "quantile": ({"loss": "quantile", "quantile_alpha": 0.9}, {"objective": "quantile", "alpha": 0.9},
                 "pinball loss (0.9)"),
}
# Goals, as ferrolinde's fit time over LightGBM's.
HISTOGRAM_GOALS = {"l1": 3.0, "huber": 3.0, "quantile": 2.0}
DEFAULT_SPLITTER_GOAL = 10.0
QUANTILE_SET_GOAL = 6.0
ROUNDS = 20
TEST_ROWS = 100_000
SET_LEVELS = [0.1, 0.5, 0.9]
SET_ROWS = 50_000


def metric(loss: str, y: np.ndarray, prediction: np.ndarray, alpha: float = 0.9) -> float:
    residual = y - prediction
    if loss == "l1":
        return float(np.mean(np.abs(residual)))
    if loss == "huber":
        magnitude = np.abs(residual)
        return float(np.mean(np.where(magnitude <= 1.0, 0.5 * residual**2, magnitude - 0.5)))
    return float(np.mean(np.where(residual >= 0, alpha * residual, (alpha - 1.0) * residual)))


def data(rows: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    return peers.generate("regression", rows, seed)


def child_main(library: str, case: dict, threads: int, cores: list[int]) -> dict:
    os.sched_setaffinity(0, cores)
    x, y = data(case["rows"], 1)
    x_test, y_test = data(TEST_ROWS, 101)
    # Imported before any timer starts: importing LightGBM (with what it pulls in) takes about a
    # second, which would count as fit time, and far more of a 100,000-row fit than of ours.
    if library == "ferrolinde":
        import ferrolinde
    else:
        import lightgbm as lgb
    load = os.getloadavg()[0]
    if case["kind"] == "set":
        start = time.perf_counter()
        if library == "ferrolinde":
            model = ferrolinde.QuantileRegressorSet(SET_LEVELS, n_threads=threads)
            model.fit(x, y)
            fit_seconds = time.perf_counter() - start
            predictions = np.asarray(model.predict_quantiles(x_test))
        else:
            boosters = []
            for level in SET_LEVELS:
                params = {"objective": "quantile", "alpha": level, "learning_rate": 0.05, "max_depth": 4,
                          "num_leaves": 16, "min_data_in_leaf": 20, "lambda_l2": 0.0, "num_threads": threads,
                          "verbose": -1, "seed": 0}
                boosters.append(lgb.train(params, lgb.Dataset(x, label=y, params={"verbose": -1}),
                                          num_boost_round=100))
            fit_seconds = time.perf_counter() - start
            predictions = np.column_stack([b.predict(x_test, num_threads=threads) for b in boosters])
        score = float(np.mean([metric("quantile", y_test, predictions[:, k], level)
                               for k, level in enumerate(SET_LEVELS)]))
        return {"status": "ok", "fit_s": fit_seconds, "metric": score, "load": load}
    ours, theirs, _ = LOSSES[case["loss"]]
    start = time.perf_counter()
    if library == "ferrolinde":
        options = dict(n_estimators=ROUNDS, learning_rate=peers.LEARNING_RATE, max_depth=peers.DEPTH,
                       min_samples_leaf=peers.MIN_LEAF, n_threads=threads, **ours)
        if case["splitter"] == "histogram":
            options["splitters"] = [f"axis_histogram:{peers.BINS}"]
        model = ferrolinde.FerrolindeRegressor(**options)
        model.fit_arrays(x, y)
        fit_seconds = time.perf_counter() - start
        prediction = np.asarray(model.predict_arrays(x_test))
    else:
        params = {"learning_rate": peers.LEARNING_RATE, "max_depth": peers.DEPTH, "num_leaves": 2**peers.DEPTH,
                  "min_data_in_leaf": peers.MIN_LEAF, "lambda_l2": 0.0, "num_threads": threads, "verbose": -1,
                  "seed": 0, **theirs}
        dataset_params = {"verbose": -1}
        if case["splitter"] == "histogram":
            params["max_bin"] = peers.BINS
            dataset_params["max_bin"] = peers.BINS
        booster = lgb.train(params, lgb.Dataset(x, label=y, params=dataset_params), num_boost_round=ROUNDS)
        fit_seconds = time.perf_counter() - start
        prediction = booster.predict(x_test, num_threads=threads)
    return {"status": "ok", "fit_s": fit_seconds, "metric": metric(case["loss"], y_test, prediction), "load": load}


def run_child(library: str, case: dict, threads: int, cores: list[int], timeout: float, policy: str) -> dict:
    arguments = [str(pathlib.Path(__file__).resolve()), "--child", library, "--case", json.dumps(case), "--threads",
                 str(threads), "--cores", ",".join(map(str, cores))]
    return openmp_child_result(arguments, threads, policy, timeout)


def case_list(quick: bool) -> list[dict]:
    sizes = [10_000, 30_000] if quick else [100_000, 1_000_000]
    cases = [{"name": f"{loss}/{rows}", "kind": "loss", "loss": loss, "rows": rows, "splitter": "histogram"}
             for loss in LOSSES for rows in sizes]
    cases.append({"name": f"l1/{sizes[0]}/default", "kind": "loss", "loss": "l1", "rows": sizes[0],
                  "splitter": "default"})
    cases.append({"name": f"quantile_set/{SET_ROWS // (10 if quick else 1)}", "kind": "set",
                  "rows": SET_ROWS // (10 if quick else 1), "splitter": "default"})
    return cases


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--cores", default="", help="comma-separated cores every child is pinned to "
                                                    "(default: the first --threads cores this process may use)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=1800.0)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    # Options of the other benchmark scripts that `make bench` passes to every script.
    parser.add_argument("--libraries", help=argparse.SUPPRESS)
    parser.add_argument("--tasks", help=argparse.SUPPRESS)
    parser.add_argument("--omp-wait-policy", help=argparse.SUPPRESS)
    args = parser.parse_args()
    cores = ([int(core) for core in args.cores.split(",")] if args.cores
             else sorted(os.sched_getaffinity(0))[:args.threads])
    if args.child:
        try:
            result = child_main(args.child, json.loads(args.case), args.threads, cores)
        except Exception as error:  # noqa: BLE001 - reported in the table
            result = {"status": f"failed: {type(error).__name__}: {error}"}
        print("RESULT " + json.dumps(result), flush=True)
        return

    # These slow a current numpy and would flatter the ratios; the benchmark runs without them.
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        os.environ.pop(name, None)
    cases = case_list(args.quick)
    load_start = os.getloadavg()
    started = time.perf_counter()
    results: dict = {}
    for case in cases:
        runs = {"ferrolinde": [], "lightgbm/passive": [], "lightgbm/default": []}
        for _ in range(args.repeat):
            runs["ferrolinde"].append(run_child("ferrolinde", case, args.threads, cores, args.timeout, "passive"))
            passive = run_child("lightgbm", case, args.threads, cores, args.timeout, "passive")
            runs["lightgbm/passive"].append(passive)
            # LightGBM's spin-waiting collapses under load: cut it off once it has clearly lost.
            budget = 30.0 + 3.0 * passive.get("fit_s", args.timeout)
            runs["lightgbm/default"].append(run_child("lightgbm", case, args.threads, cores, budget, "default"))
        ours = fastest_ok(runs["ferrolinde"])
        theirs = fastest_ok(runs["lightgbm/passive"] + runs["lightgbm/default"])
        results[case["name"]] = {"case": case, "ferrolinde": ours, "lightgbm": theirs, "runs": runs}
        shown = [f"{name} {fastest_ok(found)['fit_s']:.2f} s" if fastest_ok(found).get("status") == "ok" else
                 f"{name} {fastest_ok(found).get('status')}" for name, found in runs.items()]
        print(f"{case['name']:>22}: " + ", ".join(shown), flush=True)
    load_end = os.getloadavg()

    def ratio_of(name: str) -> float | None:
        entry = results[name]
        if entry["ferrolinde"].get("status") != "ok" or entry["lightgbm"].get("status") != "ok":
            return None
        return entry["ferrolinde"]["fit_s"] / entry["lightgbm"]["fit_s"]

    loads = [run["load"] for entry in results.values() for found in entry["runs"].values() for run in found
             if run.get("status") == "ok"]
    lines = [
        "# Robust losses: ferrolinde against LightGBM",
        "",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; {os.cpu_count()} logical CPUs; "
        f"{args.threads} threads per library, every fit pinned to cores {','.join(map(str, cores))}",
        f"- Load average at the start: {load_start[0]:.1f} / {load_start[1]:.1f} / {load_start[2]:.1f}; at the end: "
        f"{load_end[0]:.1f} / {load_end[1]:.1f} / {load_end[2]:.1f}; over the fits (1 min): "
        f"{min(loads, default=float('nan')):.1f} to {max(loads, default=float('nan')):.1f}. A load above the "
        "core count slows both libraries, LightGBM's OpenMP barriers most.",
        f"- Wall time of the run: {time.perf_counter() - started:.0f} s; each library's shortest of {args.repeat} "
        "interleaved fits; LightGBM the shorter of OMP_WAIT_POLICY=passive and its default spin-waiting.",
        f"- Loss rows: {ROUNDS} rounds, depth {peers.DEPTH} (LightGBM 64 leaves), learning rate "
        f"{peers.LEARNING_RATE}, min {peers.MIN_LEAF} rows per leaf, 20 features; test metric on {TEST_ROWS:,} rows. "
        f"'histogram': ferrolinde `axis_histogram:{peers.BINS}`, LightGBM max_bin {peers.BINS}; 'default': "
        "ferrolinde's default splitter (the exact scan for a non-squared loss), LightGBM's default max_bin. "
        "Huber delta 1, quantile alpha 0.9.",
        f"- Quantile set: `QuantileRegressorSet({SET_LEVELS})` with its defaults (100 rounds, learning rate 0.05, "
        "depth 4, 20 rows per leaf, default splitter) against three LightGBM quantile models with those tree "
        "settings; the metric is the mean pinball loss of the three levels.",
        "- Growth: ferrolinde's fit time divided by n log2 n, relative to the smaller size (1.00 = exactly n log n).",
        "",
        "| case | rows | ferrolinde fit s | LightGBM fit s | ratio | goal | ferrolinde metric | LightGBM metric "
        "| growth / n log n |",
        "|---|---:|---:|---:|---:|---|---:|---:|---:|",
    ]
    base: dict = {}
    for name, entry in results.items():
        case = entry["case"]
        ours, theirs = entry["ferrolinde"], entry["lightgbm"]
        goal = (QUANTILE_SET_GOAL if case["kind"] == "set" else
                DEFAULT_SPLITTER_GOAL if case["splitter"] == "default" else HISTOGRAM_GOALS[case["loss"]])
        label = ("quantile set" if case["kind"] == "set" else f"{case['loss']}, {case['splitter']}")
        r = ratio_of(name)
        if r is None:
            lines.append(f"| {label} | {case['rows']:,} | {ours.get('status')} | {theirs.get('status')} | | "
                         f"≤ {goal:g}x | | | |")
            continue
        growth = ""
        if case["kind"] == "loss" and case["splitter"] == "histogram":
            scaled = ours["fit_s"] / (case["rows"] * math.log2(case["rows"]))
            base.setdefault(case["loss"], scaled)
            growth = f"{scaled / base[case['loss']]:.2f}"
        lines.append(
            f"| {label} | {case['rows']:,} | {ours['fit_s']:.2f} | {theirs['fit_s']:.2f} | {r:.2f} | "
            f"≤ {goal:g}x, {'met' if r <= goal else 'missed'} | {ours['metric']:.5f} | {theirs['metric']:.5f} | "
            f"{growth} |")
    lines.append("")
    stem = "robust_losses_vs_lightgbm_quick" if args.quick else "robust_losses_vs_lightgbm"
    if not args.quick and args.threads != 2:
        stem += f"_{args.threads}threads"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / f"{stem}.md").write_text("\n".join(lines))
    (RESULTS / f"{stem}.json").write_text(
        json.dumps({"threads": args.threads, "cores": cores, "repeat": args.repeat, "results": results}, indent=2)
        + "\n")
    print(f"wrote {RESULTS / (stem + '.md')}")


if __name__ == "__main__":
    main()
