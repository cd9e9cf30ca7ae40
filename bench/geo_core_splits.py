"""Geographic split benchmark: the buffered spatial split (20,000 rows, 5 folds), the spatial block
split of 1,000,000 rows, the hash of a manifest holding 1,000,000 row indices, and, on the same
rows, the group split beside scikit-learn's GroupKFold.

Each measurement runs in a child process of its own (this script re-invoked with --child), so its
peak resident memory (VmHWM) is its own; 'base' is the child's VmHWM after the imports and the
input data, before the measured call. Times are the shortest of the repeats.

    python bench/geo_core_splits.py            # full run (about a minute)
    python bench/geo_core_splits.py --quick    # small smoke run (prints, writes no results)
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import time

import numpy as np

from bench_support import best_of, child_result, date_line, load_line, peak_rss_mb, wall_line

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
PROVENANCE = ("sha256:bench", "EPSG:3857", "bench", {"numpy": np.__version__})

# name: (goal seconds, goal peak MB or None)
GOALS = {
    "buffered_spatial_cv": (5.0, 200.0),
    "buffered_spatial_cv_wide": (5.0, 200.0),
    "buffered_spatial_cv_line": (5.0, 200.0),
    "spatial_block_cv": (1.5, None),
    "manifest_hash": (0.5, None),
}


def points(n: int, seed: int):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.0, 100.0, size=n), rng.uniform(0.0, 100.0, size=n)


def child(name: str, quick: bool) -> dict:
    from ferrolinde import _native as native

    repeats = 1 if quick else 3
    if name.startswith("buffered_spatial_cv"):
        n = 2_000 if quick else 20_000
        x, y = points(n, 1)
        buffer, layout = 2.0, "on a 100 x 100 square"
        if name.endswith("_wide"):
            buffer = 10.0
        if name.endswith("_line"):
            # One x for every row: the x-gap decides nothing and every pair of a fold is compared.
            x, layout = np.zeros(n), "on a vertical line of length 100"
        coords = native.CoordinateMatrix(x.tolist(), y.tolist())
        base = peak_rss_mb()
        seconds, manifest = best_of(repeats, lambda: native.geo_buffered_spatial_cv(coords, 5, buffer, *PROVENANCE))
        kept = sum(len(train) for _, train, _ in manifest.folds())
        return {"rows": n, "seconds": seconds, "peak_mb": peak_rss_mb(), "base_mb": base,
                "note": f"buffer {buffer} {layout}; {kept:,} training rows kept over 5 folds"}
    if name == "spatial_block_cv":
        n = 100_000 if quick else 1_000_000
        x, y = points(n, 2)
        xs, ys = x.tolist(), y.tolist()
        build, coords = best_of(repeats, lambda: native.CoordinateMatrix(xs, ys))
        base = peak_rss_mb()
        seconds, _ = best_of(repeats, lambda: native.geo_spatial_block_cv(coords, 5, *PROVENANCE))
        return {"rows": n, "seconds": seconds, "peak_mb": peak_rss_mb(), "base_mb": base,
                "note": f"5 folds; building the CoordinateMatrix from two lists took {build:.3f} s more"}
    if name == "manifest_hash":
        n = 50_000 if quick else 500_000
        x, y = points(n, 3)
        manifest = native.geo_spatial_block_cv(native.CoordinateMatrix(x.tolist(), y.tolist()), 2, *PROVENANCE)
        indices = sum(len(train) + len(test) for _, train, test in manifest.folds())
        base = peak_rss_mb()
        seconds, _ = best_of(repeats, manifest.hash)
        text = manifest.to_json()
        read, _ = best_of(repeats, lambda: native.SplitManifest.from_json(text))
        return {"rows": indices, "seconds": seconds, "peak_mb": peak_rss_mb(), "base_mb": base,
                "note": f"{indices:,} indices, {len(text) / 1e6:.1f} MB of JSON; from_json of it took {read:.3f} s"}
    if name in ("group_spatial_cv", "sklearn_group_kfold"):
        n = 100_000 if quick else 1_000_000
        x, y = points(n, 2)
        # 400 groups: the 5 x 5 cells of the square, as a spatial group split would use them.
        cells = (np.floor(x / 5.0) * 20 + np.floor(y / 5.0)).astype(int)
        if name == "group_spatial_cv":
            labels = [f"cell{cell:03d}" for cell in cells.tolist()]
            base = peak_rss_mb()
            seconds, _ = best_of(repeats, lambda: native.geo_group_spatial_cv(labels, 5, *PROVENANCE))
            note = "5 folds over 400 grid-cell labels (text labels, list conversion included)"
        else:
            from sklearn.model_selection import GroupKFold

            features = np.zeros((n, 1))
            base = peak_rss_mb()
            seconds, _ = best_of(repeats, lambda: [(train, test) for train, test in
                                                   GroupKFold(n_splits=5).split(features, groups=cells)])
            note = "GroupKFold(5) on the same 400 integer cell ids, folds materialised as index arrays"
        return {"rows": n, "seconds": seconds, "peak_mb": peak_rss_mb(), "base_mb": base, "note": note}
    raise SystemExit(f"unknown measurement {name}")


def run_child(name: str, quick: bool) -> dict:
    return child_result([__file__, "--child", name] + (["--quick"] if quick else []))


def write_report(results: dict, quick: bool, load_start, load_end, wall: float) -> None:
    import sklearn

    from ferrolinde import _native  # noqa: F401  (only to fail early when the module is missing)

    lines = [
        "# Geographic split benchmark",
        "",
        date_line() + (" (quick run)" if quick else ""),
        f"- Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} logical CPUs, "
        f"Linux {platform.release()}",
        f"- Python {platform.python_version()}, numpy {np.__version__}, scikit-learn {sklearn.__version__}",
        load_line(load_start, load_end),
        wall_line(wall),
        "",
        "Each measurement runs in its own child process; seconds are the shortest of 3 repeats; peak MB is the "
        "child's VmHWM after the measured calls, base MB the same before them (interpreter, numpy, ferrolinde and "
        "the inputs).",
        "",
        "| measurement | rows / indices | seconds | peak MB | base MB | goal | status | note |",
        "|---|---:|---:|---:|---:|---|---|---|",
    ]
    for name, result in results.items():
        goal = GOALS.get(name)
        if goal is None:
            goal_text, status = "", ""
        else:
            seconds, megabytes = goal
            goal_text = f"< {seconds} s" + (f", < {megabytes:.0f} MB" if megabytes else "")
            met = result["seconds"] < seconds and (megabytes is None or result["peak_mb"] < megabytes)
            status = "met" if met else "missed"
        lines.append(f"| {name} | {result['rows']:,} | {result['seconds']:.3f} | {result['peak_mb']:.0f} | "
                     f"{result['base_mb']:.0f} | {goal_text} | {status} | {result['note']} |")
    ours, theirs = results.get("group_spatial_cv"), results.get("sklearn_group_kfold")
    if ours and theirs:
        lines += ["", f"Group split against GroupKFold on the same rows: {ours['seconds'] / theirs['seconds']:.2f} "
                      "times GroupKFold's time (the group split also validates and records the manifest)."]
    lines += [
        "",
        "The buffered split never holds the n x n distance matrix (3.2 GB of doubles at 20,000 rows): distances are "
        "computed per fold, and only for the training rows whose x-gap to the test block does not already exceed "
        "the buffer, against the test rows found by bisection in x.",
        "",
    ]
    if not quick:
        (RESULTS / "geo_core.md").write_text("\n".join(lines))
    print("\n".join(lines))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small smoke run")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()
    if args.child:
        print(json.dumps(child(args.child, args.quick)))
        return
    started = time.perf_counter()
    load_start = os.getloadavg()
    results = {name: run_child(name, args.quick) for name in
               ("buffered_spatial_cv", "buffered_spatial_cv_wide", "buffered_spatial_cv_line", "spatial_block_cv", "manifest_hash", "group_spatial_cv", "sklearn_group_kfold")}
    write_report(results, args.quick, load_start, os.getloadavg(), time.perf_counter() - started)


if __name__ == "__main__":
    main()
