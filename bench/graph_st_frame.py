"""Graph temporal frame benchmark: `GraphTemporalFrame.from_numpy` on a panel of 10,000 time steps
by 500 nodes with 4 covariate channels, both masks and target weights (C and Fortran order), beside
numpy copying the same arrays once; and the hop distances of a 4,000-node graph beside scipy's
unweighted shortest paths.

Each measurement runs in a child process of its own (this script re-invoked with --child), so its
peak resident memory (VmHWM) is its own; 'base' is the child's VmHWM after the imports and the
inputs, before the measured call. Times are the shortest of the repeats.

    python bench/graph_st_frame.py            # full run (under a minute)
    python bench/graph_st_frame.py --quick    # small smoke run (prints, writes no results)
"""

from __future__ import annotations

import os
import pathlib
import time

import numpy as np

from bench_support import best_of, options_unless_child, peak_rss_mb, run_children, run_header, status_mb

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"

# name: (goal seconds, goal peak MB above base or None)
GOALS = {
    "from_numpy_c": (None, 1.25),
    "from_numpy_fortran": (None, 1.25),
    "hop_distances": (None, None),
}


def panel(times: int, nodes: int, features: int, order: str) -> dict:
    rng = np.random.default_rng(5)
    degree = 4
    indices = rng.integers(0, nodes, size=nodes * degree)
    arrays = dict(
        target=rng.normal(size=(times, nodes)),
        covariates=rng.normal(size=(times, nodes, features)),
        target_mask=rng.random((times, nodes)) < 0.9,
        imputed_mask=rng.random((times, nodes)) < 0.05,
        target_weights=rng.random((times, nodes)),
    )
    arrays = {name: np.asarray(value, order=order) for name, value in arrays.items()}
    return dict(
        node_ids=[f"node{index}" for index in range(nodes)],
        timestamps=list(range(times)),
        indptr=list(range(0, nodes * degree + 1, degree)),
        indices=indices.tolist(),
        data=rng.random(nodes * degree).tolist(),
        horizon=12,
        frequency="5min",
        covariate_roles=[f"c{index}" for index in range(features)],
        **arrays,
    )


def child(name: str, quick: bool) -> dict:
    os.environ["FERROLINDE_TESTING"] = "1"
    from ferrolinde import _native as native

    repeats = 1 if quick else 3
    if name.startswith("from_numpy"):
        times, nodes, features = (1_000, 100, 4) if quick else (10_000, 500, 4)
        args = panel(times, nodes, features, "F" if name.endswith("fortran") else "C")
        array_names = ("target", "covariates", "target_mask", "imputed_mask", "target_weights")
        input_mb = sum(args[key].nbytes for key in array_names) / 2**20
        base = peak_rss_mb()
        resident = status_mb("VmRSS")
        frame = native.GraphTemporalFrame.from_numpy(**args)
        held = status_mb("VmRSS") - resident
        peak = peak_rss_mb()
        del frame
        seconds, _ = best_of(repeats, lambda: native.GraphTemporalFrame.from_numpy(**args))
        numpy_seconds, _ = best_of(repeats, lambda: [np.array(args[key], order="C", copy=True) for key in array_names])
        return {"size": f"{times} x {nodes} x {features}", "seconds": seconds, "peak_mb": peak, "held_mb": held,
                "base_mb": base, "input_mb": input_mb, "peer_seconds": numpy_seconds,
                "note": f"numpy copying the five arrays once: {numpy_seconds:.3f} s"}
    if name == "hop_distances":
        import scipy.sparse
        import scipy.sparse.csgraph

        nodes = 500 if quick else 4_000
        rng = np.random.default_rng(6)
        graph = scipy.sparse.random(nodes, nodes, density=4 / nodes, random_state=rng, format="csr")
        graph.data[:] = 1.0
        args = (graph.indptr.tolist(), graph.indices.tolist(), graph.data.tolist(), nodes)
        scipy_seconds, reference = best_of(repeats, lambda: scipy.sparse.csgraph.shortest_path(graph, unweighted=True))
        base = peak_rss_mb()
        seconds, hops = best_of(repeats, lambda: native._testing.graph_hop_distances(*args))
        reference[np.isinf(reference)] = 2**62 - 1
        assert np.array_equal(np.array(hops, dtype=np.float64), reference)
        return {"size": f"{nodes} nodes, {graph.nnz} edges", "seconds": seconds, "peak_mb": peak_rss_mb(),
                "base_mb": base, "peer_seconds": scipy_seconds,
                "note": f"scipy shortest_path(unweighted=True): {scipy_seconds:.3f} s; the time includes building "
                        f"the Python list of lists"}
    raise SystemExit(f"unknown measurement {name}")


def main() -> None:
    options = options_unless_child(child)
    if options is None:
        return
    load_before = os.getloadavg()
    started = time.perf_counter()
    rows = list(run_children(__file__, GOALS, options.quick).items())
    if options.quick:
        return
    load_after = os.getloadavg()
    lines = [
        "# Graph temporal frame benchmark",
        "",
        *run_header(load_before, load_after, time.perf_counter() - started, [f"numpy {np.__version__}"]),
        "",
        "Each measurement runs in its own child process; seconds are the shortest of 3 repeats; peak MB is the "
        "child's VmHWM after the measured calls, base MB the same before them (interpreter, numpy, ferrolinde and "
        "the inputs). The frame goal is one copy: the resident memory a frame holds (VmRSS with the frame alive "
        "less VmRSS before it) stays within 1.25 times the bytes of its arrays, and the peak adds no more.",
        "",
        "| measurement | size | seconds | peer seconds | peak MB | base MB | goal | status | note |",
        "|---|---|---:|---:|---:|---:|---|---|---|",
    ]
    for name, result in rows:
        goal, status = "", ""
        factor = GOALS[name][1]
        if factor is not None:
            limit = factor * result["input_mb"]
            added = result["peak_mb"] - result["base_mb"]
            goal = f"held and added peak <= {factor} x {result['input_mb']:.0f} MB of input"
            met = result["held_mb"] <= limit and added <= limit
            status = "met" if met else f"missed ({result['held_mb']:.0f} MB held, {added:.0f} MB peak added)"
            result["note"] += f"; the frame holds {result['held_mb']:.0f} MB"
        lines.append(f"| {name} | {result['size']} | {result['seconds']:.3f} | {result['peer_seconds']:.3f} | "
                     f"{result['peak_mb']:.0f} | {result['base_mb']:.0f} | {goal} | {status} | {result['note']} |")
    lines += [
        "",
        "`from_numpy` copies each value once and checks every one (finite targets under the mask, weights, "
        "covariates). It takes several times numpy's copy because numpy asks the kernel for transparent huge pages "
        "on large arrays (madvise), while the frame's buffers are faulted in 4 KiB pages: with numpy's huge pages "
        "switched off (`numpy._core.multiarray._set_madvise_hugepage(False)`) its copy of the 160 MB covariate "
        "array alone takes about 0.11 s instead of 0.02 s on this machine. Fortran-ordered arrays are copied into "
        "logical row-major order element by element.",
        "",
        "Hop distances are an N x N matrix of 64-bit counts (128 MB at 4,000 nodes); more than 16,384 nodes are "
        "refused before anything is allocated. The searches run one per source on the worker pool; the backtest "
        "report never holds the matrix (one row at a time).",
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "graph_st.md").write_text("\n".join(lines) + "\n")
    print((RESULTS / "graph_st.md").read_text())


if __name__ == "__main__":
    main()
