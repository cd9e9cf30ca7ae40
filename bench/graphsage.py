"""GraphSAGE encoder benchmark: `GraphSageEncoder.fit` on an LFR benchmark graph of 10,000 nodes
(networkx, both directions of every edge), 16 input features, hidden_dims [16], 20 epochs, on the
CPU backend with the worker pool of 8 threads and of 1 thread; and `encode_graph` on the same graph
beside a scipy sparse mean aggregation with the same weights.

Goal: the fit takes under 30 s on 8 threads, and its embeddings and loss curve do not depend on the
thread count (compared bit for bit). Each measurement runs in a child process of its own (this
script re-invoked with --child); the one-thread child pins itself to one CPU before ferrolinde is
imported, so its worker pool has one thread. Times are the shortest of the repeats.

    python bench/graphsage.py            # full run (about a minute)
    python bench/graphsage.py --quick    # small smoke run (prints, writes no results)
"""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import struct
import time

import numpy as np

from bench_support import best_of, options_unless_child, peak_rss_mb, run_children, run_header

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
GOAL_SECONDS = 30.0


def lfr_graph(nodes: int):
    import networkx as nx

    graph = nx.LFR_benchmark_graph(nodes, tau1=2.5, tau2=1.5, mu=0.1, average_degree=10, max_degree=50,
                                   min_community=max(10, nodes // 200), max_community=max(50, nodes // 20), seed=7)
    edges = sorted(graph.to_directed().edges())
    features = np.random.default_rng(0).normal(size=(nodes, 16)).astype(np.float32)
    return edges, features


def digest(rows, curve) -> str:
    hasher = hashlib.sha256()
    for row in rows:
        hasher.update(struct.pack(f"{len(row)}f", *row))
    hasher.update(struct.pack(f"{len(curve)}f", *curve))
    return hasher.hexdigest()[:16]


def scipy_encode(edges, features, layer, nodes):
    """The first layer as a scipy sparse mean (self loops added) and two dense products."""
    import scipy.sparse

    sources = np.array([edge[0] for edge in edges] + list(range(nodes)))
    targets = np.array([edge[1] for edge in edges] + list(range(nodes)))
    adjacency = scipy.sparse.csr_matrix((np.ones(len(sources), dtype=np.float32), (sources, targets)),
                                        shape=(nodes, nodes))
    adjacency.sum_duplicates()
    adjacency.data[:] = 1.0
    degree = np.asarray(adjacency.sum(axis=1)).ravel()
    mean_matrix = scipy.sparse.diags(1.0 / degree).astype(np.float32) @ adjacency
    self_weight = np.array(layer["self_weight"], dtype=np.float32).reshape(layer["in_dim"], layer["out_dim"])
    neigh_weight = np.array(layer["neigh_weight"], dtype=np.float32).reshape(layer["in_dim"], layer["out_dim"])
    bias = np.array(layer["bias"], dtype=np.float32)
    return lambda: np.maximum(features @ self_weight + (mean_matrix @ features) @ neigh_weight + bias, 0.0)


def child(name: str, quick: bool) -> dict:
    if name.endswith("1_thread"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    from ferrolinde._native import GraphSageEncoder

    nodes = 1_000 if quick else 10_000
    repeats = 1 if quick else 2
    edges, features = lfr_graph(nodes)
    rows = features.tolist()
    if name.startswith("fit"):
        base = peak_rss_mb()

        def fit():
            encoder = GraphSageEncoder(16, hidden_dims=[16], epochs=20, backend="cpu")
            return encoder, encoder.fit(nodes, edges, rows)

        seconds, (encoder, embeddings) = best_of(repeats, fit)
        return {"size": f"{nodes} nodes, {len(edges)} directed edges", "seconds": seconds,
                "peak_mb": peak_rss_mb(), "base_mb": base, "digest": digest(embeddings, encoder.loss_curve()),
                "threads": len(os.sched_getaffinity(0))}
    if name == "encode_graph":
        encoder = GraphSageEncoder(16, hidden_dims=[16], epochs=0, backend="cpu")
        base = peak_rss_mb()
        seconds, embeddings = best_of(repeats * 2, lambda: encoder.encode_graph(nodes, edges, rows))
        peer = scipy_encode(edges, features, json.loads(encoder.to_artifact_json())["model"]["layers"][0], nodes)
        peer_seconds, expected = best_of(repeats * 2, peer)
        np.testing.assert_allclose(np.array(embeddings), expected, rtol=1e-4, atol=1e-5)
        return {"size": f"{nodes} nodes, {len(edges)} directed edges", "seconds": seconds, "peer_seconds": peer_seconds,
                "peak_mb": peak_rss_mb(), "base_mb": base, "threads": len(os.sched_getaffinity(0))}
    raise SystemExit(f"unknown measurement {name}")


def measurement_table(results: dict, timed_fits, one_thread: str, same: bool) -> list:
    """The table of the encoder measurements: the time goal for the `timed_fits`, the same-bits goal
    for the `one_thread` fit (`same`: its digest equals the 8-thread one)."""
    lines = [
        "| measurement | size | threads | seconds | peer seconds | peak MB | base MB | goal | status |",
        "|---|---|---:|---:|---:|---:|---:|---|---|",
    ]
    for name, result in results.items():
        goal, status, peer = "", "", ""
        if name in timed_fits:
            goal = f"< {GOAL_SECONDS:.0f} s"
            status = "met" if result["seconds"] < GOAL_SECONDS else f"missed by {result['seconds'] / GOAL_SECONDS:.1f}x"
        if name == one_thread:
            goal = "same bits as 8 threads"
            status = "met" if same else "missed"
        if "peer_seconds" in result:
            peer = f"{result['peer_seconds']:.3f}"
        lines.append(f"| {name} | {result['size']} | {result['threads']} | {result['seconds']:.3f} | {peer} | "
                     f"{result['peak_mb']:.0f} | {result['base_mb']:.0f} | {goal} | {status} |")
    return lines


def main() -> None:
    options = options_unless_child(child)
    if options is None:
        return
    load_before = os.getloadavg()
    started = time.perf_counter()
    results = run_children(__file__, ("fit_8_threads", "fit_1_thread", "encode_graph"), options.quick)
    same = results["fit_8_threads"]["digest"] == results["fit_1_thread"]["digest"]
    print("identical across thread counts:", same)
    if options.quick:
        return
    load_after = os.getloadavg()
    eight = results["fit_8_threads"]
    lines = [
        "# GraphSAGE encoder benchmark",
        "",
        *run_header(load_before, load_after, time.perf_counter() - started, [f"numpy {np.__version__}"]),
        "",
        "LFR benchmark graph from networkx (tau1 2.5, tau2 1.5, mu 0.1, average degree 10, seed 7), every edge in "
        "both directions; 16 standard-normal features per node; hidden_dims [16], 20 epochs, 4 negatives per edge, "
        "backend \"cpu\". Each measurement runs in its own child process; seconds are the shortest of 2 repeats "
        "(4 for encode_graph) and include converting the Python arguments and building the result lists; peak MB "
        "is the child's VmHWM after the measured calls, base MB the same before them.",
        "",
        *measurement_table(results, ("fit_8_threads",), "fit_1_thread", same),
    ]
    lines += [
        "",
        f"Embeddings and loss curve digests: {eight['digest']} (8 threads), "
        f"{results['fit_1_thread']['digest']} (1 thread).",
        "",
        "Only the neighbour means and the ReLUs of the forward pass run on the worker pool (per row, results in row "
        "order); the edge loop with its negative sampling and the backward pass run on the calling thread in a fixed "
        "order, so the fit gives the same bits at every pool size. The encode_graph peer is scipy's sparse "
        "row-mean product and two numpy matrix products in single precision over the same weights (the outputs "
        "agree within 1e-4); the ferrolinde time includes the conversion of the 10,000 Python feature rows and "
        "the edge tuples, and building the result lists.",
    ]
    RESULTS.mkdir(exist_ok=True)
    path = RESULTS / "graphsage.md"
    # Sections that other benchmarks append ("## ...") are kept below this one.
    previous = path.read_text() if path.exists() else ""
    appended = previous[previous.index("\n## ") + 1:] if "\n## " in previous else ""
    path.write_text("\n".join(lines) + "\n" + ("\n" + appended if appended else ""))
    print((RESULTS / "graphsage.md").read_text())


if __name__ == "__main__":
    main()
