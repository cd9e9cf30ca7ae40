"""One-row prediction latency: ferrolinde's `predict_arrays` on a single row of a 100-tree,
depth-4 regressor, at the default `n_threads` (all cores) and at `n_threads=1`, against LightGBM's
`Booster.predict` on the same row on one thread.

The call's fixed cost (argument matching, result construction) dominates here, not the 100 tree
walks; a prediction this small runs on the calling thread, so the thread count should not show.
Writes bench/results/one_row_predict.md.

    python bench/one_row_predict.py
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
GOAL_MICROSECONDS = 2.0


def best_call_seconds(call, calls: int, repeats: int = 5) -> float:
    """Shortest mean time per call over the repeats (other load only ever adds time)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    # Options of the other benchmark scripts that `make bench` passes to every script.
    for option in ("--threads", "--libraries", "--tasks", "--repeat", "--omp-wait-policy", "--timeout"):
        parser.add_argument(option, help=argparse.SUPPRESS)
    args = parser.parse_args()
    calls = 2_000 if args.quick else 20_000
    # One thread for both libraries; OpenMP reads this when LightGBM is first imported.
    os.environ["OMP_NUM_THREADS"] = "1"

    import ferrolinde

    rng = np.random.default_rng(0)
    x = rng.standard_normal((5_000, 10))
    y = x[:, 0] + np.sin(x[:, 1]) + 0.1 * rng.standard_normal(5_000)
    row = np.ascontiguousarray(x[:1])
    default_model = ferrolinde.FerrolindeRegressor(n_estimators=100, max_depth=4)
    default_model.fit_arrays(x, y)
    one_thread = ferrolinde.FerrolindeRegressor(n_estimators=100, max_depth=4, n_threads=1)
    one_thread.fit_arrays(x, y)
    load_start = os.getloadavg()
    # Interleaved: each repeat times both settings, so load that comes and goes hits both.
    ours = best_call_seconds(lambda: default_model.predict_arrays(row), calls)
    ours_one = best_call_seconds(lambda: one_thread.predict_arrays(row), calls)
    ours = min(ours, best_call_seconds(lambda: default_model.predict_arrays(row), calls))
    ours_one = min(ours_one, best_call_seconds(lambda: one_thread.predict_arrays(row), calls))
    rows = [("ferrolinde `predict_arrays`, default `n_threads` (all cores)", ours),
            ("ferrolinde `predict_arrays`, `n_threads=1`", ours_one)]
    try:
        import lightgbm as lgb

        booster = lgb.train({"objective": "regression", "max_depth": 4, "num_leaves": 16, "verbose": -1,
                             "num_threads": 1}, lgb.Dataset(x, label=y), num_boost_round=100)
        rows.append(("LightGBM `Booster.predict`", best_call_seconds(lambda: booster.predict(row, num_threads=1), calls // 10)))
    except ImportError:
        rows.append(("LightGBM `Booster.predict`", None))
    load_end = os.getloadavg()

    lines = [
        "# One-row prediction latency",
        "",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; {os.cpu_count()} logical CPUs",
        f"- Load average at the start: {load_start[0]:.1f} / {load_start[1]:.1f} / {load_start[2]:.1f}; at the end: "
        f"{load_end[0]:.1f} / {load_end[1]:.1f} / {load_end[2]:.1f}",
        "- A regressor of 100 trees of depth 4 fitted on 5,000 × 10 rows; one C-ordered float64 row; LightGBM on "
        "one thread; the shortest mean of 10 repeats of many calls (two rounds of 5, the settings interleaved).",
        f"- Goal: ferrolinde ≤ {GOAL_MICROSECONDS:.0f} µs per call at the default `n_threads`.",
        "",
        "| call | µs per call |",
        "|---|---:|",
    ]
    for name, seconds in rows:
        lines.append(f"| {name} | {'not installed' if seconds is None else f'{seconds * 1e6:.2f}'} |")
    lines += ["", f"Goal {'met' if ours * 1e6 <= GOAL_MICROSECONDS else 'missed'}: {ours * 1e6:.2f} µs.", ""]
    stem = "one_row_predict_quick" if args.quick else "one_row_predict"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / f"{stem}.md").write_text("\n".join(lines))
    for name, seconds in rows:
        print(f"{name}: {'not installed' if seconds is None else f'{seconds * 1e6:.2f} us'}")
    print(f"wrote {RESULTS / (stem + '.md')}")


if __name__ == "__main__":
    main()
