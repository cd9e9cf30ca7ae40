"""GraphSAGE encoder benchmark: `GraphSageEncoder.fit` on an LFR benchmark graph of 10,000 nodes
(networkx, both directions of every edge), 16 input features, hidden_dims [16], 20 epochs, on the
CPU backend with the worker pool of 8 threads and of 1 thread; and `encode_graph` on the same graph
beside a scipy sparse mean aggregation with the same weights.

Goal: the fit takes under 30 s on 8 threads, and its embeddings and loss curve do not depend on the
thread count (compared bit for bit). Link quality: the ROC AUC of the embeddings' dot products
(edges against non-edges) of the default fit, beside the untrained encoder and numpy neighbourhood
means of the features, on the LFR graph and on the planted partition of 2 × 50 nodes with random
8-wide features; and the karate club's factions from the embeddings of identity features (five-fold
logistic regression, scikit-learn), beside a spectral embedding. Each measurement runs in a child process of its own (this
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
    # One layer, the last: linear.
    return lambda: features @ self_weight + (mean_matrix @ features) @ neigh_weight + bias


def sampled_link_auc(edges, embeddings, nodes, seed=1):
    """ROC AUC of dot products: every undirected edge once against as many node pairs drawn
    uniformly among the non-edges."""
    from sklearn.metrics import roc_auc_score

    present = {(min(s, t), max(s, t)) for s, t in edges if s != t}
    positives = sorted(present)
    rng = np.random.default_rng(seed)
    negatives = set()
    while len(negatives) < len(positives):
        a, b = (int(value) for value in rng.integers(nodes, size=2))
        pair = (min(a, b), max(a, b))
        if a != b and pair not in present:
            negatives.add(pair)
    pairs = np.array(positives + sorted(negatives))
    scores = np.einsum("ij,ij->i", embeddings[pairs[:, 0]], embeddings[pairs[:, 1]])
    return roc_auc_score([1] * len(positives) + [0] * len(negatives), scores)


def neighbourhood_mean(edges, features, nodes):
    """Each node's row averaged with its neighbours' (what one layer reads, unlearned)."""
    import scipy.sparse

    sources = np.array([edge[0] for edge in edges] + list(range(nodes)))
    targets = np.array([edge[1] for edge in edges] + list(range(nodes)))
    adjacency = scipy.sparse.csr_matrix((np.ones(len(sources)), (sources, targets)), shape=(nodes, nodes))
    adjacency.sum_duplicates()
    adjacency.data[:] = 1.0
    return scipy.sparse.diags(1.0 / np.asarray(adjacency.sum(axis=1)).ravel()) @ adjacency @ features


def link_quality(quick: bool) -> dict:
    """Link AUCs on the LFR graph and the planted partitions, faction accuracy on the karate club."""
    import networkx as nx
    from sklearn.linear_model import LogisticRegression
    from sklearn.manifold import SpectralEmbedding
    from sklearn.model_selection import StratifiedKFold, cross_val_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    from ferrolinde._native import GraphSageEncoder

    out = {}
    nodes = 1_000 if quick else 10_000
    edges, features = lfr_graph(nodes)
    rows = features.tolist()
    trained = np.array(GraphSageEncoder(16, backend="cpu").fit(nodes, edges, rows))
    untrained = np.array(GraphSageEncoder(16, epochs=0, backend="cpu").fit(nodes, edges, rows))
    one_hop = neighbourhood_mean(edges, features.astype(np.float64), nodes)
    out["lfr"] = {"trained": sampled_link_auc(edges, trained, nodes),
                  "untrained": sampled_link_auc(edges, untrained, nodes),
                  "one_hop": sampled_link_auc(edges, one_hop, nodes),
                  "two_hop": sampled_link_auc(edges, neighbourhood_mean(edges, one_hop, nodes), nodes),
                  "size": f"{nodes} nodes, {len(edges)} directed edges"}
    planted = {"trained": [], "untrained": [], "one_hop": [], "two_hop": []}
    for seed in range(10):
        graph = nx.planted_partition_graph(2, 50, 0.2, 0.01, seed=seed)
        pairs = sorted(graph.edges()) + sorted((t, s) for s, t in graph.edges())
        data = np.random.default_rng(seed).normal(size=(100, 8))
        adjacency = nx.to_numpy_array(graph, nodelist=range(100))
        upper = np.triu_indices(100, 1)

        def auc(embeddings):
            from sklearn.metrics import roc_auc_score
            return roc_auc_score(adjacency[upper], (embeddings @ embeddings.T)[upper])

        mean = neighbourhood_mean(pairs, data, 100)
        planted["trained"].append(auc(np.array(GraphSageEncoder(8, backend="cpu").fit(100, pairs, data))))
        planted["untrained"].append(auc(np.array(GraphSageEncoder(8, epochs=0, backend="cpu").fit(100, pairs, data))))
        planted["one_hop"].append(auc(mean))
        planted["two_hop"].append(auc(neighbourhood_mean(pairs, mean, 100)))
    out["planted"] = {key: [min(values), float(np.mean(values)), max(values)] for key, values in planted.items()}
    graph = nx.karate_club_graph()
    factions = np.array([graph.nodes[node]["club"] == "Officer" for node in range(34)], dtype=int)
    pairs = sorted(graph.edges()) + sorted((t, s) for s, t in graph.edges())
    folds = StratifiedKFold(5, shuffle=True, random_state=0)

    def accuracy(embeddings):
        model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000))
        return float(cross_val_score(model, embeddings, factions, cv=folds).mean())

    out["karate"] = {
        "trained": accuracy(np.array(GraphSageEncoder(34, backend="cpu").fit(34, pairs, np.eye(34)))),
        "untrained": accuracy(np.array(GraphSageEncoder(34, epochs=0, backend="cpu").fit(34, pairs, np.eye(34)))),
        "spectral": accuracy(SpectralEmbedding(2, affinity="precomputed", random_state=0)
                             .fit_transform(nx.to_numpy_array(graph))),
    }
    return out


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
    if name == "link_quality":
        return link_quality(quick)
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


def quality_lines(quality: dict) -> list:
    lfr, planted, karate = quality["lfr"], quality["planted"], quality["karate"]

    def spread(values):
        return f"{values[1]:.3f} ({values[0]:.3f} to {values[2]:.3f})"

    return [
        "",
        "### Link quality",
        "",
        "ROC AUC of the embeddings' dot products, edges against non-edges, for the default fit (hidden_dims [16], "
        "20 epochs of three Adam steps, backend \"cpu\"), the untrained encoder (epochs 0) and two numpy "
        "references without learning: each node's features averaged over itself and its neighbours (one hop, what "
        "the layer reads) and that average averaged again (two hops). LFR: the graph above, every edge against as "
        "many sampled non-edges. Planted partition: 2 × 50 nodes, p_in 0.2, p_out 0.01, both directions of every "
        "edge, standard-normal 8-wide features, graph and features from seeds 0 to 9, all pairs; mean (min to "
        "max) over the ten. Karate club: identity features, five-fold logistic regression of the two factions on "
        "the standardised embeddings (scikit-learn), beside a 2-d spectral embedding.",
        "",
        "| data | trained | untrained | one-hop mean | two-hop mean |",
        "|---|---|---|---|---|",
        f"| LFR, {lfr['size']} | {lfr['trained']:.3f} | {lfr['untrained']:.3f} | {lfr['one_hop']:.3f} | "
        f"{lfr['two_hop']:.3f} |",
        f"| planted partition | {spread(planted['trained'])} | {spread(planted['untrained'])} | "
        f"{spread(planted['one_hop'])} | {spread(planted['two_hop'])} |",
        "",
        f"Karate club faction accuracy: trained {karate['trained']:.3f}, untrained {karate['untrained']:.3f}, "
        f"spectral {karate['spectral']:.3f}.",
        "",
        "Before the last layer became linear, the negatives were drawn as integer remainders and the plain gradient "
        "step gave way to Adam, the same fits ranked links at chance: planted partition 0.495 (0.471 to 0.512) after "
        "20 epochs and 0.510 after 200, karate factions 0.56 after 20 epochs and 0.61 after 200 (a numpy replica "
        "of that procedure, equal to the old encoder within 1e-8). Every score was >= 0, so the four negatives per "
        "edge could only push the output units towards zero (half of the output values were exactly 0 after 20 "
        "epochs, 69 % after 200), and twenty plain steps moved the weights by under 1 % of their size.",
        "",
        "With one Adam step per epoch in place of three (the fit then stopped short of where the link objective "
        "settles), the default fit gave: planted partition 0.744 (0.721 to 0.784), LFR 0.768, karate factions "
        "0.914; fit_8_threads 1.878 s, fit_1_thread 2.255 s (load average about 19). The same single-step fits "
        "reach 0.760 on the planted partitions with 50 epochs and 0.763 with 100.",
    ]


def main() -> None:
    options = options_unless_child(child)
    if options is None:
        return
    load_before = os.getloadavg()
    started = time.perf_counter()
    results = run_children(__file__, ("fit_8_threads", "fit_1_thread", "encode_graph", "link_quality"),
                           options.quick)
    quality = results.pop("link_quality")
    same = results["fit_8_threads"]["digest"] == results["fit_1_thread"]["digest"]
    print("identical across thread counts:", same)
    print("\n".join(quality_lines(quality)))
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
        "both directions; 16 standard-normal features per node; hidden_dims [16], 20 epochs of three full-batch "
        "Adam steps, 4 negatives per edge, "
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
        *quality_lines(quality),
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
