"""Relation-typed GraphSAGE and HinSAGE benchmark, on the LFR graph of bench/graphsage.py (10,000
nodes, both directions of every edge, 16 input features). Node types are node id parity; the
relation of an edge is 2 × type(source) + type(target), so the HinSAGE schema has the four triples
(0, 0, 0), (0, 1, 1), (1, 2, 0), (1, 3, 1) and the relation-typed encoder sees the same four
relations. Measured: `HeteroGraphSageEncoder.fit` (hidden_dims [16], 20 epochs, CPU backend) with
the worker pool of 8 threads and of 1 thread, compared bit for bit; `HinSageEncoder.fit` with the
same settings; and `HeteroGraphSageEncoder.encode_graph` beside a scipy sparse per-relation mean
aggregation with the same weights.

Goal (carried over from the homogeneous encoder): a fit under 30 s on 8 threads, and the same bits
at every thread count. Each measurement runs in a child process of its own; the one-thread child
pins itself to one CPU before ferrolinde is imported. The results are appended to
bench/results/graphsage.md below the homogeneous encoder's section (a previous run's section is
replaced).

    python bench/hetero_graphsage.py            # full run (about a minute)
    python bench/hetero_graphsage.py --quick    # small smoke run (prints, writes no results)
"""

from __future__ import annotations

import json
import os
import time

import numpy as np

from bench_support import best_of, date_line, load_line, machine_line, options_unless_child, peak_rss_mb, run_children
from graphsage import RESULTS, digest, lfr_graph, measurement_table

RELATIONS = 4
SCHEMA = [(0, 0, 0), (0, 1, 1), (1, 2, 0), (1, 3, 1)]
HEADING = "## Relation-typed GraphSAGE and HinSAGE encoders"


def typed(edges):
    return [(source, target, 2 * (source % 2) + target % 2) for source, target in edges]


def scipy_encode(edges, features, layer, nodes):
    """The first layer as one scipy sparse row-mean matrix per relation and dense products."""
    import scipy.sparse

    shape = (layer["in_dim"], layer["out_dim"])
    self_weight = np.array(layer["self_weight"], dtype=np.float32).reshape(shape)
    blocks = [np.array(block, dtype=np.float32).reshape(shape) for block in layer["relation_weights"]]
    bias = np.array(layer["bias"], dtype=np.float32)
    means = []
    for relation in range(RELATIONS):
        chosen = [(s, t) for s, t, r in edges if r == relation]
        sources = np.array([s for s, _ in chosen], dtype=np.int64)
        targets = np.array([t for _, t in chosen], dtype=np.int64)
        adjacency = scipy.sparse.csr_matrix((np.ones(len(chosen), dtype=np.float32), (sources, targets)),
                                            shape=(nodes, nodes))
        adjacency.sum_duplicates()
        adjacency.data[:] = 1.0
        degree = np.asarray(adjacency.sum(axis=1)).ravel()
        inverse = np.divide(1.0, degree, out=np.zeros_like(degree), where=degree > 0)
        means.append(scipy.sparse.diags(inverse).astype(np.float32) @ adjacency)

    def run():
        # One layer, the last: linear.
        total = features @ self_weight + bias
        for mean, block in zip(means, blocks):
            total = total + (mean @ features) @ block
        return total

    return run


def child(name: str, quick: bool) -> dict:
    if name.endswith("1_thread"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    from ferrolinde._native import HeteroGraphSageEncoder, HinSageEncoder

    nodes = 1_000 if quick else 10_000
    repeats = 1 if quick else 2
    pairs, features = lfr_graph(nodes)
    edges = typed(pairs)
    rows = features.tolist()
    size = f"{nodes} nodes, {len(edges)} directed edges, {RELATIONS} relations"
    threads = len(os.sched_getaffinity(0))
    base = peak_rss_mb()
    if name.startswith("hetero_fit"):
        def fit():
            encoder = HeteroGraphSageEncoder(16, RELATIONS, hidden_dims=[16], epochs=20, backend="cpu")
            return encoder, encoder.fit(nodes, edges, rows)
    elif name == "hinsage_fit":
        node_types = [node % 2 for node in range(nodes)]

        def fit():
            encoder = HinSageEncoder(16, 2, SCHEMA, hidden_dims=[16], epochs=20, backend="cpu")
            return encoder, encoder.fit(node_types, edges, rows)
    elif name == "hetero_encode_graph":
        encoder = HeteroGraphSageEncoder(16, RELATIONS, hidden_dims=[16], epochs=0, backend="cpu")
        seconds, embeddings = best_of(repeats * 2, lambda: encoder.encode_graph(nodes, edges, rows))
        layer = json.loads(encoder.to_artifact_json())["model"]["layers"][0]
        peer_seconds, expected = best_of(repeats * 2, scipy_encode(edges, features, layer, nodes))
        np.testing.assert_allclose(np.array(embeddings), expected, rtol=1e-4, atol=1e-5)
        return {"size": size, "seconds": seconds, "peer_seconds": peer_seconds, "peak_mb": peak_rss_mb(),
                "base_mb": base, "threads": threads}
    else:
        raise SystemExit(f"unknown measurement {name}")
    seconds, (encoder, embeddings) = best_of(repeats, fit)
    return {"size": size, "seconds": seconds, "peak_mb": peak_rss_mb(), "base_mb": base,
            "digest": digest(embeddings, encoder.loss_curve()), "threads": threads}


def main() -> None:
    options = options_unless_child(child)
    if options is None:
        return
    load_before = os.getloadavg()
    started = time.perf_counter()
    results = run_children(__file__, ("hetero_fit_8_threads", "hetero_fit_1_thread", "hinsage_fit",
                                      "hetero_encode_graph"), options.quick)
    same = results["hetero_fit_8_threads"]["digest"] == results["hetero_fit_1_thread"]["digest"]
    print("identical across thread counts:", same)
    if options.quick:
        return
    load_after = os.getloadavg()
    lines = [
        HEADING,
        "",
        date_line(),
        machine_line(),
        load_line(load_before, load_after),
        f"- Wall time of this part: {time.perf_counter() - started:.0f} s",
        "",
        "The LFR graph above with node types by id parity and relation 2 × type(source) + type(target) (4 "
        "relations; the HinSAGE schema has one triple per relation); hidden_dims [16], 20 epochs of three "
        "full-batch Adam steps, 4 negatives per edge, backend \"cpu\". Child processes, repeats and memory "
        "columns as above. With one Adam step per epoch the fits took 3.824 s (hetero, 8 threads), 3.204 s (1 "
        "thread) and 2.349 s (HinSAGE) at a load average of about 18.",
        "",
        *measurement_table(results, ("hetero_fit_8_threads", "hinsage_fit"), "hetero_fit_1_thread", same),
    ]
    lines += [
        "",
        f"Embeddings and loss curve digests: {results['hetero_fit_8_threads']['digest']} (8 threads), "
        f"{results['hetero_fit_1_thread']['digest']} (1 thread).",
        "",
        "As for the homogeneous encoder, only the per-relation neighbour means and the ReLUs run on the worker "
        "pool, so the fit gives the same bits at every pool size. The encode_graph peer is one scipy sparse "
        "row-mean product per relation and numpy matrix products in single precision over the same weights (the "
        "outputs agree within 1e-4).",
    ]
    path = RESULTS / "graphsage.md"
    text = path.read_text() if path.exists() else ""
    if HEADING in text:
        text = text[:text.index(HEADING)].rstrip("\n") + "\n"
    path.write_text(text + "\n" + "\n".join(lines) + "\n")
    print(path.read_text())


if __name__ == "__main__":
    main()
