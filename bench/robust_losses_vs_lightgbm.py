"""Robust-loss benchmark: ferrolinde's L1, Huber and quantile regressors against LightGBM's
`l1`, `huber` and `quantile` objectives, at 100k, 300k and 1M rows of the boosting benchmark's
regression data (20 features), and the growth of ferrolinde's fit time with the row count.

The two libraries optimise different things: ferrolinde scores every split by the exact loss of
its children (medians, quantiles, Huber constants), LightGBM by a second-order expansion of the
loss and re-fits the leaf values afterwards. So the ratios measure the cost of exact split search
against LightGBM's approximation, and the metric columns show what each buys.

Each fit runs in its own child process (this script re-invoked with --child), like
boosting_vs_peers.py, and writes bench/results/robust_losses_vs_lightgbm.md.

    python bench/robust_losses_vs_lightgbm.py            # full run
    python bench/robust_losses_vs_lightgbm.py --quick    # small smoke run
"""

from __future__ import annotations

import argparse
import datetime
import importlib.util
import json
import math
import os
import pathlib
import time

import numpy as np

from bench_support import openmp_child_result

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"

_spec = importlib.util.spec_from_file_location("boosting_vs_peers", HERE / "boosting_vs_peers.py")
peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peers)

LOSSES = {
    # ferrolinde options, LightGBM params, metric
    "l1": ({"loss": "l1"}, {"objective": "l1"}, "MAE"),
    "huber": ({"loss": "huber", "huber_delta": 1.0}, {"objective": "huber", "alpha": 1.0}, "Huber loss"),
    "quantile": ({"loss": "quantile", "quantile_alpha": 0.9}, {"objective": "quantile", "alpha": 0.9},
                 "pinball loss (0.9)"),
}
GOAL = 2.0
ROUNDS = 20
TEST_ROWS = 100_000


def metric(loss: str, y: np.ndarray, prediction: np.ndarray) -> float:
    residual = y - prediction
    if loss == "l1":
        return float(np.mean(np.abs(residual)))
    if loss == "huber":
        magnitude = np.abs(residual)
        return float(np.mean(np.where(magnitude <= 1.0, 0.5 * residual**2, magnitude - 0.5)))
    return float(np.mean(np.where(residual >= 0, 0.9 * residual, -0.1 * residual)))


def data(rows: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    return peers.generate("regression", rows, seed)


def child_main(library: str, loss: str, rows: int, threads: int) -> dict:
    x, y = data(rows, 1)
    x_test, y_test = data(TEST_ROWS, 101)
    ours, theirs, _ = LOSSES[loss]
    start = time.perf_counter()
    if library == "ferrolinde":
        import ferrolinde

        model = ferrolinde.FerrolindeRegressor(n_estimators=ROUNDS, learning_rate=peers.LEARNING_RATE,
                                               max_depth=peers.DEPTH, min_samples_leaf=peers.MIN_LEAF,
                                               splitters=[f"axis_histogram:{peers.BINS}"], n_threads=threads, **ours)
        model.fit_arrays(x, y)
        fit_seconds = time.perf_counter() - start
        prediction = np.asarray(model.predict_arrays(x_test))
    else:
        import lightgbm as lgb

        params = {"learning_rate": peers.LEARNING_RATE, "max_depth": peers.DEPTH, "num_leaves": 2**peers.DEPTH,
                  "min_data_in_leaf": peers.MIN_LEAF, "max_bin": peers.BINS, "lambda_l2": 0.0,
                  "num_threads": threads, "verbose": -1, "seed": 0, **theirs}
        booster = lgb.train(params, lgb.Dataset(x, label=y, params={"max_bin": peers.BINS, "verbose": -1}),
                            num_boost_round=ROUNDS)
        fit_seconds = time.perf_counter() - start
        prediction = booster.predict(x_test, num_threads=threads)
    return {"status": "ok", "fit_s": fit_seconds, "metric": metric(loss, y_test, prediction)}


def run_child(library: str, loss: str, rows: int, threads: int, timeout: float, policy: str = "passive") -> dict:
    arguments = [str(pathlib.Path(__file__).resolve()), "--child", library, "--loss", loss, "--rows", str(rows),
                 "--threads", str(threads)]
    return openmp_child_result(arguments, threads, policy, timeout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=1800.0)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--loss", help=argparse.SUPPRESS)
    parser.add_argument("--rows", type=int, help=argparse.SUPPRESS)
    # Options of the other benchmark scripts that `make bench` passes to every script.
    parser.add_argument("--libraries", help=argparse.SUPPRESS)
    parser.add_argument("--tasks", help=argparse.SUPPRESS)
    parser.add_argument("--repeat", help=argparse.SUPPRESS)
    parser.add_argument("--omp-wait-policy", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        try:
            result = child_main(args.child, args.loss, args.rows, args.threads)
        except Exception as error:  # noqa: BLE001 - reported in the table
            result = {"status": f"failed: {type(error).__name__}: {error}"}
        print("RESULT " + json.dumps(result), flush=True)
        return

    sizes = [10_000, 30_000] if args.quick else [100_000, 300_000, 1_000_000]
    load_start = os.getloadavg()
    started = time.perf_counter()
    results: dict = {}
    for loss in LOSSES:
        for rows in sizes:
            for library in ("ferrolinde", "lightgbm"):
                result = run_child(library, loss, rows, args.threads, args.timeout)
                if library == "lightgbm" and result.get("status") == "ok":
                    # As in boosting_vs_peers.py: the shorter of passive and default OpenMP waiting.
                    spinning = run_child(library, loss, rows, args.threads, 30.0 + 2.0 * result["fit_s"], "default")
                    if spinning.get("status") == "ok" and spinning["fit_s"] < result["fit_s"]:
                        result = spinning
                results[f"{loss}/{rows}/{library}"] = result
                shown = f"fit {result['fit_s']:.2f} s" if result.get("status") == "ok" else result.get("status")
                print(f"{loss:>9} {rows:>8} {library:>10}: {shown}", flush=True)
    load_end = os.getloadavg()

    lines = [
        "# Robust losses: ferrolinde against LightGBM",
        "",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; {os.cpu_count()} logical CPUs; "
        f"threads per library: {args.threads}",
        f"- Load average at the start: {load_start[0]:.1f} / {load_start[1]:.1f} / {load_start[2]:.1f}; at the end: "
        f"{load_end[0]:.1f} / {load_end[1]:.1f} / {load_end[2]:.1f} (the machine is shared; a load above the thread "
        "count inflates every time)",
        f"- Wall time of the run: {time.perf_counter() - started:.0f} s",
        f"- {ROUNDS} rounds, depth {peers.DEPTH} (LightGBM 64 leaves), learning rate {peers.LEARNING_RATE}, "
        f"{peers.BINS} bins (ferrolinde `axis_histogram:{peers.BINS}`), min {peers.MIN_LEAF} rows per leaf, 20 features; "
        f"test metric on {TEST_ROWS:,} rows. Huber delta 1, quantile alpha 0.9. One fit per cell; LightGBM "
        "once with OMP_WAIT_POLICY=passive and once with its default waiting, the shorter fit counts.",
        f"- Goal: ferrolinde's fit ≤ {GOAL:.0f}x LightGBM's, and its time growing as n log n. The last column is "
        "ferrolinde's fit time divided by n log2 n, relative to the smallest size (1.00 = exactly n log n).",
        "",
        "| loss | rows | ferrolinde fit s | LightGBM fit s | fit ratio | goal | ferrolinde metric | LightGBM metric "
        "| growth / n log n |",
        "|---|---:|---:|---:|---:|---|---:|---:|---:|",
    ]
    for loss, (_, _, metric_name) in LOSSES.items():
        base = None
        for rows in sizes:
            ours = results[f"{loss}/{rows}/ferrolinde"]
            theirs = results[f"{loss}/{rows}/lightgbm"]
            if ours.get("status") != "ok" or theirs.get("status") != "ok":
                lines.append(f"| {loss} | {rows:,} | {ours.get('status')} | {theirs.get('status')} | | | | | |")
                continue
            ratio = ours["fit_s"] / theirs["fit_s"]
            scaled = ours["fit_s"] / (rows * math.log2(rows))
            base = base or scaled
            lines.append(
                f"| {loss} | {rows:,} | {ours['fit_s']:.2f} | {theirs['fit_s']:.2f} | {ratio:.2f} | "
                f"{'met' if ratio <= GOAL else 'missed'} | {metric_name} {ours['metric']:.5f} | {theirs['metric']:.5f} | "
                f"{scaled / base:.2f} |")
    lines.append("")
    stem = "robust_losses_vs_lightgbm_quick" if args.quick else "robust_losses_vs_lightgbm"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / f"{stem}.md").write_text("\n".join(lines))
    (RESULTS / f"{stem}.json").write_text(json.dumps({"threads": args.threads, "results": results}, indent=2) + "\n")
    print(f"wrote {RESULTS / (stem + '.md')}")


if __name__ == "__main__":
    main()
