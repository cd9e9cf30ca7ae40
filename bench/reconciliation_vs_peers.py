"""Hierarchical reconciliation benchmark: ferrolinde's ols, wls and min_trace against hierarchicalforecast's
MinTrace on the same base forecasts, side by side on the same pinned cores.

The hierarchy has three levels: one total, 20 regions and 2,000 bottom series (100 per region); the horizon is
28 steps and the in-sample residuals cover 56 steps. The peer's inputs are the summing matrix (aggregates first,
the order ferrolinde's node order gives too) and the in-sample values and fits whose differences are the
residuals. Both sides get the same numbers: wls receives the variances the peer's "wls_var" builds, and
min_trace the shrinkage intensity the peer's "mint_shrink" estimates (read back from its covariance, with its
diagonal ridge set to 0).

Each thread count runs in a child of its own, pinned with taskset to that many cores, with ferrolinde's pool,
the BLAS and OpenMP sized to it and OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE removed. Inside it the two sides are
timed in turns (one call each per round, after a warm-up round), --repeats rounds; a time is the median of its
rounds. ferrolinde's time runs from Python lists to the reconciled values, JSON text parsed back included;
the peer's from numpy arrays to its result. Goal: at most 0.5x the peer's time at 2 threads, values equal
within 1e-8 (absolute, on values of about 50). The report goes to bench/results/forecast_reconciliation.md.

    python bench/reconciliation_vs_peers.py                  # 2 and 8 threads, 3 rounds
    python bench/reconciliation_vs_peers.py --threads 2      # one thread count
    python bench/reconciliation_vs_peers.py --quick          # a small smoke run, prints only
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import time

import numpy as np

from bench_support import (blas_kernels, interleaved_timings, median, peer_load_line, pinned_child_result,
                           run_header, write_section)

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
GOAL = 0.5
TOLERANCE = 1e-8
FULL = (20, 100, 28, 56)
QUICK = (4, 25, 28, 56)


def problem(regions: int, per_region: int, horizon: int, insample: int):
    rng = np.random.default_rng(2026)
    nodes = [("total", None)] + [(f"r{r}", "total") for r in range(regions)]
    nodes += [(f"r{r}s{s}", f"r{r}") for r in range(regions) for s in range(per_region)]
    n, m = len(nodes), regions * per_region
    summing = np.zeros((n, m))
    summing[0, :] = 1.0
    for r in range(regions):
        summing[1 + r, r * per_region:(r + 1) * per_region] = 1.0
    summing[1 + regions:, :] = np.eye(m)
    level = rng.uniform(20.0, 80.0, m)
    bottom_forecasts = level[:, None] + rng.normal(0.0, 3.0, (m, horizon))
    base = summing @ bottom_forecasts + rng.normal(0.0, 5.0, (n, horizon))
    fitted = summing @ (level[:, None] + rng.normal(0.0, 3.0, (m, insample)))
    actual = fitted + rng.normal(0.0, 2.0, (n, insample)) + rng.normal(0.0, 1.0, (1, insample))
    return nodes, summing, base, actual, fitted


def child(shape, repeats: int) -> dict:
    """The measurements of one thread count (this process is already pinned and sized)."""
    from ferrolinde import _native as native
    from hierarchicalforecast.methods import MinTrace

    nodes, summing, base, actual, fitted = problem(*shape)
    residuals = actual - fitted
    variances = np.nansum(residuals ** 2, axis=1) / residuals.shape[1] + 2e-8
    shrink_peer = MinTrace(method="mint_shrink", mint_shr_ridge=0.0)
    shrink_peer.fit(S=summing, y_hat=base, y_insample=actual, y_hat_insample=fitted)
    covariance = np.cov(residuals)
    off = ~np.eye(len(nodes), dtype=bool)
    shrinkage = float(np.median(1.0 - shrink_peer.W[off] / covariance[off]))
    parse_seconds = []

    def ours(method, **extra):
        def call():
            text = native.forecast_hierarchy_reconcile_value(nodes, base.tolist(), method=method, backend="cpu",
                                                             **extra)
            start = time.perf_counter()
            values = np.array(json.loads(text)["values"])
            parse_seconds.append(time.perf_counter() - start)
            return values
        return call

    def peer(method, **extra):
        def call():
            reconciler = MinTrace(method=method, **extra)
            return reconciler.fit_predict(S=summing, y_hat=base, y_insample=actual, y_hat_insample=fitted)["mean"]
        return call

    tasks = [
        ("ols", ours("ols"), peer("ols")),
        ("wls", ours("wls", variances=variances.tolist()), peer("wls_var")),
        ("min_trace", ours("min_trace", residuals=residuals.tolist(), shrinkage=shrinkage),
         peer("mint_shrink", mint_shr_ridge=0.0)),
    ]
    load_before = os.getloadavg()
    rows = []
    for name, our_call, peer_call in tasks:
        parse_seconds.clear()
        times, results = interleaved_timings(repeats, {"ferrolinde": our_call, "peer": peer_call})
        rows.append({
            "method": name,
            "ferrolinde_s": median(times["ferrolinde"]),
            "parse_s": median(parse_seconds[1:]),
            "peer_s": median(times["peer"]),
            "round_ratios": [ours_ / theirs for ours_, theirs in zip(times["ferrolinde"], times["peer"])],
            "difference": float(np.max(np.abs(results["ferrolinde"] - results["peer"]))),
        })
    return {"rows": rows, "load_before": load_before, "load_after": os.getloadavg(), "shrinkage": shrinkage,
            "blas": blas_kernels(), "nodes": len(nodes), "bottom": summing.shape[1]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    shape = QUICK if args.quick else FULL
    if args.child:
        print(json.dumps(child(shape, args.repeats)))
        return

    import hierarchicalforecast

    load_before = os.getloadavg()
    wall = time.perf_counter()
    runs = {}
    for threads in args.threads:
        arguments = [__file__, "--child", "--repeats", str(args.repeats)] + (["--quick"] if args.quick else [])
        runs[threads] = pinned_child_result(arguments, threads)
        for row in runs[threads]["rows"]:
            print(threads, json.dumps(row), flush=True)
    wall = time.perf_counter() - wall
    load_after = os.getloadavg()
    if args.quick:
        return
    first = next(iter(runs.values()))
    lines = [
        "# Hierarchical reconciliation against hierarchicalforecast",
        "",
        *run_header(load_before, load_after, wall, [f"numpy {np.__version__}",
                                                    f"hierarchicalforecast {hierarchicalforecast.__version__}"]),
        f"- Command: `python bench/reconciliation_vs_peers.py --threads {' '.join(map(str, args.threads))} "
        f"--repeats {args.repeats}`",
        "",
        f"Hierarchy: 1 total, {shape[0]} regions, {first['bottom']} bottom series ({first['nodes']} nodes); "
        f"horizon {shape[2]}; {shape[3]} in-sample residuals per node; min_trace shrinkage {first['shrinkage']:.6f} "
        "(the peer's estimate). Each thread count runs in a child pinned to that many cores (taskset) with "
        "FERROLINDE_NUM_THREADS, OPENBLAS/OMP/MKL/NUMBA_NUM_THREADS set to it and OPENBLAS_CORETYPE / "
        f"OPENBLAS_L2_SIZE removed; the sides take turns, one call each per round, {args.repeats} rounds after a "
        "warm-up round, and a time is the median of its rounds. ferrolinde runs with backend \"cpu\" (64-bit), "
        "Python lists in and the JSON text parsed back (json.loads and np.array, the \"of which parsing\" column), "
        f"conversions included. Goal: at most {GOAL}x the peer's time at 2 threads, values equal within "
        f"{TOLERANCE:g}.",
        "",
        "| threads | method | ferrolinde | of which parsing | hierarchicalforecast | ratio | ratio per round | "
        "ratio without parsing | max abs. difference | goal | load before / after (1 min) |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    misses = []
    for threads, run in runs.items():
        for row in run["rows"]:
            ratio = row["ferrolinde_s"] / row["peer_s"]
            met = ratio <= GOAL and row["difference"] <= TOLERANCE
            if threads == 2 and not met:
                misses.append(row["method"])
            status = ("met" if met else "missed") if threads == 2 else "-"
            rounds = " ".join(f"{value:.2f}" for value in row["round_ratios"])
            lines.append(f"| {threads} | {row['method']} | {row['ferrolinde_s'] * 1e3:.1f} ms | "
                         f"{row['parse_s'] * 1e3:.1f} ms | {row['peer_s'] * 1e3:.1f} ms | {ratio:.2f} | {rounds} | "
                         f"{(row['ferrolinde_s'] - row['parse_s']) / row['peer_s']:.2f} | "
                         f"{row['difference']:.1e} | {status} | {run['load_before'][0]:.1f} / "
                         f"{run['load_after'][0]:.1f} |")
    lines += [
        "",
        f"- BLAS in the children: {'; '.join(sorted({kernel for run in runs.values() for kernel in run['blas']}))}.",
        f"- {peer_load_line(load_before, load_after)}",
        f"- Goal at 2 threads missed for: {', '.join(misses) if misses else 'none'}.",
        "- How: ols and wls are computed on the tree (an upward pass combining each aggregate's forecast with",
        "  its children's estimate by their variances, a downward pass sharing each final value among the",
        "  children), O(n) per step and exact to rounding for any spread of variances; min_trace solves the",
        "  aggregate system (21 x 21 here) instead of the 2,000 x 2,000 bottom normal equations:",
        "  b = y_b - (W U)_b (U' W U)^-1 U' y with U' = [I, -A], W U from the centred residuals (with no",
        "  fewer aggregates than residual columns, a rank-(T-1) correction of the tree solve instead), so no",
        "  n x n matrix is formed. Every solve is judged by a condition estimate of its equilibrated matrix",
        "  (and the aggregate system by a componentwise estimate of how far the rounding left where",
        "  residuals cancel could move its answer) and refused as singular where the answer could not be",
        "  trusted to about 1e-6.",
        "- What is left of ferrolinde's time is mostly the JSON text of the result (the function's return form),",
        "  2,021 x 28 numbers of up to 17 digits, about 1 MB: written natively (each block of rows on the pool)",
        "  and parsed back in Python by json.loads and np.array (the parsing column). The parsing alone takes",
        "  about a third of the peer's whole time (ols, wls), so the 0.5x goal is met narrowly or missed",
        "  narrowly (the peer's own time varies with the load) while the result is that text; the call itself",
        "  (lists in, text out) is the \"ratio without parsing\" column.",
    ]
    # The file also holds the section of bench/reconciliation_shrinkage_estimate.py: keep it.
    write_section(RESULTS / "forecast_reconciliation.md", lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
