"""Spatial regression benchmark beside spreg (libpysal's columbus example, rook lattices): the four
columbus fits, maximum-likelihood spatial lag on a 45 x 45 lattice (n = 2,025), the same at
n = 100,489 (317 x 317) through the exact sparse log-determinant, and the CPU prediction at that size.

Each measurement runs in a child process of its own (this script re-invoked with --child), so its
peak resident memory (VmHWM) is its own. Times are the shortest of the repeats. spreg's dense method
("full") cannot hold the 100,489 x 100,489 matrix (80 GB); beside our large fit runs spreg's sparse
"LU" method, given a time limit.

    python bench/spatial_econ.py            # full run (a few minutes)
    python bench/spatial_econ.py --quick    # small smoke run (prints, writes no results)
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import time
import warnings

import numpy as np

from bench_support import best_of, child_result, peak_rss_mb, run_header

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
FIXTURE = HERE.parent / "tests" / "python" / "fixtures" / "spatial_columbus.json"
SPREG_TIME_LIMIT = 600
# spreg's sparse method needs far more than our 4 GB goal at 100,000 units (an unbounded run was killed
# by the kernel at 21.8 GB): its children get an address-space limit, so they fail with MemoryError
# instead of taking the machine's memory.
SPREG_MEMORY_LIMIT = 8 << 30

NOTE = ("The maximum-likelihood fits run 283 evaluations of the concentrated likelihood. Below a quarter-full W the log-determinant of I - rho W comes from an exact sparse factorisation (L D L' after a fill-reducing order for weights similar to a symmetric matrix, as row-standardised contiguity is; sparse LU otherwise), and the effects from a selected inversion of that factor, so neither the fit nor the effects hold an n x n matrix. The 100,489-unit fit is dominated by the 82 golden-section evaluations, which run one after another (about 0.35 s each under the load above); the 201 grid evaluations run in parallel.")

# name: (goal seconds, goal peak MB or None)
GOALS = {
    "columbus_lag": (0.05, None), "columbus_error": (0.05, None), "columbus_durbin": (0.05, None),
    "columbus_two_stage": (0.05, None), "lattice_2025_lag": (15.0, 1024.0),
    "lattice_100k_lag": (60.0, 4096.0), "lattice_100k_predict": (2.0, None),
}


def lattice(side: int, rho: float = 0.5, seed: int = 3):
    import scipy.sparse
    import scipy.sparse.linalg

    n = side * side
    node = np.arange(n).reshape(side, side)
    pairs = [(node[:, :-1], node[:, 1:]), (node[:-1, :], node[1:, :])]
    rows = np.concatenate([np.concatenate([a.ravel(), b.ravel()]) for a, b in pairs])
    cols = np.concatenate([np.concatenate([b.ravel(), a.ravel()]) for a, b in pairs])
    w = scipy.sparse.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    w = scipy.sparse.diags(1.0 / np.asarray(w.sum(axis=1)).ravel()) @ w
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    mean = 1.0 + x @ [0.8, -0.5] + 0.3 * rng.normal(size=n)
    y = scipy.sparse.linalg.spsolve((scipy.sparse.identity(n) - rho * w).tocsc(), mean)
    return x, y, rows, cols, w


def columbus():
    fixture = json.loads(FIXTURE.read_text())
    rows = [i for i, nb in enumerate(fixture["neighbours"]) for _ in nb]
    cols = [j for nb in fixture["neighbours"] for j in nb]
    return np.array(fixture["x"]), np.array(fixture["y"]), rows, cols


def spreg_weights(rows, cols, n):
    import libpysal

    neighbours = {i: [] for i in range(n)}
    for i, j in zip(rows, cols):
        neighbours[int(i)].append(int(j))
    w = libpysal.weights.W(neighbours, silence_warnings=True)
    w.transform = "r"
    return w


def child(name: str, library: str, quick: bool) -> dict:
    warnings.filterwarnings("ignore")
    from ferrolinde import _native as native

    repeats = 1 if quick else 5
    if name.startswith("columbus"):
        x, y, rows, cols = columbus()
        n = len(y)
        kind = name.removeprefix("columbus_")
        if library == "ferrolinde":
            weights = native.SpatialWeights(n, n, rows, cols, [1.0] * len(rows))
            cls = {"lag": native.SpatialLagRegressor, "error": native.SpatialErrorRegressor,
                   "durbin": native.SpatialDurbinRegressor, "two_stage": native.SpatialTwoStageLeastSquares}[kind]
            cls().fit(x, y, weights)  # the first fit probes the accelerator's devices once per process
            seconds, _ = best_of(repeats, lambda: cls().fit(x, y, weights))
        else:
            import spreg

            w = spreg_weights(rows, cols, n)
            y2 = y.reshape(-1, 1)
            fit = {"lag": lambda: spreg.ML_Lag(y2, x, w, method="full"),
                   "error": lambda: spreg.ML_Error(y2, x, w, method="full"),
                   "durbin": lambda: spreg.ML_Lag(y2, x, w, method="full", slx_lags=1),
                   "two_stage": lambda: spreg.GM_Lag(y2, x, w=w, w_lags=1)}[kind]
            seconds, _ = best_of(min(repeats, 3), fit)
        return {"rows": n, "seconds": seconds, "peak_mb": peak_rss_mb()}
    side = {"lattice_2025_lag": 45}.get(name, 317)
    if quick:
        side = min(side, 60)
    x, y, rows, cols, w = lattice(side)
    n = side * side
    base = peak_rss_mb()
    if library == "ferrolinde":
        weights = native.SpatialWeights(n, n, rows.tolist(), cols.tolist(), [1.0] * len(rows))
        model = native.SpatialLagRegressor()
        start = time.perf_counter()
        model.fit(x, y, weights)
        seconds = time.perf_counter() - start
        rho = json.loads(model.diagnostics_json())["rho"]
        if name.endswith("predict"):
            seconds, _ = best_of(1 if quick else 3, lambda: model.predict(x, weights))
        return {"rows": n, "seconds": seconds, "peak_mb": peak_rss_mb(), "base_mb": base, "rho": rho}
    import spreg

    weights = spreg_weights(rows, cols, n)
    start = time.perf_counter()
    model = spreg.ML_Lag(y.reshape(-1, 1), x, weights, method="full" if n <= 10_000 else "LU")
    seconds = time.perf_counter() - start
    return {"rows": n, "seconds": seconds, "peak_mb": peak_rss_mb(), "base_mb": base, "rho": float(model.rho)}


def limit_memory() -> None:
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (SPREG_MEMORY_LIMIT, SPREG_MEMORY_LIMIT))


def run_child(name: str, library: str, quick: bool, timeout: float | None = None) -> dict:
    arguments = [__file__, "--child", name, library] + (["--quick"] if quick else [])
    try:
        return child_result(arguments, timeout=timeout, preexec_fn=limit_memory if library == "spreg" else None)
    except subprocess.TimeoutExpired:
        return {"timeout": timeout}
    except subprocess.CalledProcessError as failure:
        last = (failure.stderr.strip().splitlines() or ["no output"])[-1]
        return {"failed": last[:120]}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], args.child[1], args.quick)))
        return
    started = time.perf_counter()
    load_start = os.getloadavg()
    rows = []
    for name in GOALS:
        ours = run_child(name, "ferrolinde", args.quick)
        peer = None
        if name != "lattice_100k_predict":
            peer = run_child(name, "spreg", args.quick, timeout=SPREG_TIME_LIMIT if "100k" in name else None)
        rows.append((name, ours, peer))
        print(name, ours, peer, flush=True)
    load_end = os.getloadavg()
    if args.quick:
        return
    import libpysal
    import scipy
    import spreg

    lines = [
        "# Spatial regression benchmark", "",
        *run_header(load_start, load_end, time.perf_counter() - started,
                    [f"numpy {np.__version__}", f"scipy {scipy.__version__}", f"spreg {spreg.__version__}",
                     f"libpysal {libpysal.__version__}"]), "",
        "Each measurement runs in its own child process; columbus times are the shortest of 5 repeats (spreg: 3), "
        "lattice fits are timed once; peak MB is the child's VmHWM (base MB: after imports and inputs).", "",
        "| measurement | n | ferrolinde s | peak MB | spreg s | spreg peak MB | ratio | goal | status |",
        "|---|---:|---:|---:|---:|---:|---:|---|---|",
    ]
    for name, ours, peer in rows:
        goal_seconds, goal_mb = GOALS[name]
        met = ours["seconds"] < goal_seconds and (goal_mb is None or ours["peak_mb"] < goal_mb)
        goal = f"< {goal_seconds:g} s" + (f", < {goal_mb:g} MB" if goal_mb else "")
        if peer is None:
            peer_s, peer_mb, ratio = "", "", ""
        elif "timeout" in peer:
            peer_s, peer_mb, ratio = f"> {peer['timeout']} (stopped)", "", ""
        elif "failed" in peer:
            peer_s, peer_mb, ratio = f"failed: {peer['failed']}", f"> {SPREG_MEMORY_LIMIT >> 30} GB limit", ""
        else:
            peer_s, peer_mb = f"{peer['seconds']:.3f}", f"{peer['peak_mb']:.0f}"
            ratio = f"{ours['seconds'] / peer['seconds']:.2f}"
        lines.append(f"| {name} | {ours['rows']:,} | {ours['seconds']:.3f} | {ours['peak_mb']:.0f} | {peer_s} | "
                     f"{peer_mb} | {ratio} | {goal} | {'met' if met else 'missed'} |")
    lines += ["", "ratio: ferrolinde's time over spreg's. spreg runs its dense eigenvalue method (\"full\") up to "
              "10,000 units and its sparse LU method above, with an address-space limit of "
              f"{SPREG_MEMORY_LIMIT >> 30} GB.", "", NOTE, ""]
    for name, ours, peer in rows:
        if "rho" in ours and peer and "rho" in peer:
            lines.append(f"- {name}: rho {ours['rho']:.8f} (spreg {peer['rho']:.8f})")
    (RESULTS / "spatial_econ.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
