"""Link prediction with node2vec beside neighbourhood scores: ROC AUC of held-out edges against
sampled non-edges on networkx's les_miserables graph (77 characters, 254 co-appearance edges) and on
a sparse planted partition, where the neighbourhood scores have few common neighbours to count.

For each of ten seeds a fifth of the edges is held out (never the last edge of a node, so every node
keeps a neighbour), as many node pairs that are edges of neither graph are drawn as negatives, and
every method sees only the training edges:

- `StandaloneNode2VecLinkPredictor` with its defaults, and with longer training (walks of 40, 20 per
  node, 5 epochs): the sigmoid of the dot product of the two node embeddings;
- the same embeddings as features of a downstream model: the Hadamard product of the two embeddings
  into a logistic regression (scikit-learn) fitted on the training edges against as many sampled
  training non-edges, and the same with the Adamic-Adar score as one more feature;
- networkx's Adamic-Adar, resource allocation, Jaccard and preferential attachment scores.

    python bench/node2vec_link_prediction.py            # writes bench/results/node2vec_link_prediction.md
    python bench/node2vec_link_prediction.py --quick    # three seeds, prints only
"""

from __future__ import annotations

import argparse
import os
import pathlib
import time

import networkx as nx
import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score

from bench_support import run_header
from ferrolinde import _native as native

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
HOLDOUT = 0.2
LONGER = dict(walk_length=40, walks_per_node=20, epochs=5)
METHODS = [
    ("node2vec link predictor, defaults", "node2vec"),
    ("node2vec link predictor, longer training", "node2vec_longer"),
    ("node2vec embeddings + logistic regression", "embedding_model"),
    ("node2vec embeddings + Adamic-Adar + logistic regression", "embedding_aa_model"),
    ("Adamic-Adar (networkx)", "adamic_adar"),
    ("resource allocation (networkx)", "resource_allocation"),
    ("Jaccard (networkx)", "jaccard"),
    ("preferential attachment (networkx)", "preferential_attachment"),
]


def graphs():
    les = nx.convert_node_labels_to_integers(nx.les_miserables_graph(), ordering="sorted")
    planted = nx.planted_partition_graph(20, 25, 0.2, 0.002, seed=7)
    return {"les_miserables": les, "planted partition (20 x 25 nodes, p_in 0.2, p_out 0.002)": planted}


def split(graph: nx.Graph, seed: int):
    """(training graph, held-out edges, negative pairs): a fifth of the edges held out, never the last
    edge of a node; as many pairs that are not edges of the full graph as negatives."""
    rng = np.random.default_rng(seed)
    edges = list(graph.edges())
    order = rng.permutation(len(edges))
    train = graph.copy()
    held = []
    for index in order:
        u, v = edges[index]
        if len(held) == round(HOLDOUT * len(edges)):
            break
        if train.degree(u) > 1 and train.degree(v) > 1:
            train.remove_edge(u, v)
            held.append((u, v))
    n = graph.number_of_nodes()
    negatives = set()
    while len(negatives) < len(held):
        u, v = (int(node) for node in rng.integers(0, n, size=2))
        if u != v and not graph.has_edge(u, v):
            negatives.add((min(u, v), max(u, v)))
    return train, held, sorted(negatives)


def directed(graph: nx.Graph):
    return [(u, v) for u, v in graph.edges()] + [(v, u) for u, v in graph.edges()]


def training_pairs(train: nx.Graph, seed: int):
    """The training edges and as many pairs that are not training edges, for the downstream model."""
    rng = np.random.default_rng(seed + 1000)
    n = train.number_of_nodes()
    positives = list(train.edges())
    negatives = set()
    while len(negatives) < len(positives):
        u, v = (int(node) for node in rng.integers(0, n, size=2))
        if u != v and not train.has_edge(u, v):
            negatives.add((min(u, v), max(u, v)))
    return positives + sorted(negatives), [1] * len(positives) + [0] * len(negatives)


def adamic_adar(train: nx.Graph, pairs):
    return [score for _, _, score in nx.adamic_adar_index(train, pairs)]


def scores(train: nx.Graph, pairs, seed: int) -> tuple[dict, dict]:
    n = train.number_of_nodes()
    edges = directed(train)
    out, seconds = {}, {}
    for key, options in [("node2vec", {}), ("node2vec_longer", LONGER)]:
        start = time.perf_counter()
        predictor = native.StandaloneNode2VecLinkPredictor(seed=seed, **options)
        predictor.fit(n, edges)
        out[key] = predictor.predict_scores(pairs)
        seconds[key] = time.perf_counter() - start
    start = time.perf_counter()
    embeddings = np.array(native.Node2VecEncoder(seed=seed).fit(n, edges))
    fit_pairs, labels = training_pairs(train, seed)

    def hadamard(chosen):
        return np.array([embeddings[u] * embeddings[v] for u, v in chosen])

    model = LogisticRegression(max_iter=2000).fit(hadamard(fit_pairs), labels)
    out["embedding_model"] = model.predict_proba(hadamard(pairs))[:, 1]
    seconds["embedding_model"] = time.perf_counter() - start

    def with_aa(chosen):
        return np.column_stack([hadamard(chosen), adamic_adar(train, chosen)])

    combined = LogisticRegression(max_iter=2000).fit(with_aa(fit_pairs), labels)
    out["embedding_aa_model"] = combined.predict_proba(with_aa(pairs))[:, 1]
    for key, function in [("adamic_adar", nx.adamic_adar_index), ("resource_allocation", nx.resource_allocation_index),
                          ("jaccard", nx.jaccard_coefficient), ("preferential_attachment", nx.preferential_attachment)]:
        start = time.perf_counter()
        out[key] = [score for _, _, score in function(train, pairs)]
        seconds[key] = time.perf_counter() - start
    return out, seconds


def evaluate(graph: nx.Graph, seeds) -> dict:
    aucs = {key: [] for _, key in METHODS}
    times = {key: [] for _, key in METHODS}
    without_common = []
    for seed in seeds:
        train, held, negatives = split(graph, seed)
        pairs = held + negatives
        labels = [1] * len(held) + [0] * len(negatives)
        without_common.append(np.mean([not any(True for _ in nx.common_neighbors(train, u, v)) for u, v in held]))
        found, seconds = scores(train, pairs, seed)
        for key in aucs:
            aucs[key].append(roc_auc_score(labels, found[key]))
            if key in seconds:
                times[key].append(seconds[key])
    return {"aucs": aucs, "times": times, "held": len(held), "without_common": float(np.mean(without_common)),
            "nodes": graph.number_of_nodes(), "edges": graph.number_of_edges()}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    seeds = range(3 if options.quick else 10)
    started = time.perf_counter()
    load_before = os.getloadavg()
    results = {}
    for name, graph in graphs().items():
        results[name] = evaluate(graph, seeds)
        print(name, {key: round(float(np.mean(values)), 3) for key, values in results[name]["aucs"].items()},
              flush=True)
    load_after = os.getloadavg()
    if options.quick:
        return
    import sklearn

    lines = ["# node2vec link prediction beside neighbourhood scores", "",
             *run_header(load_before, load_after, time.perf_counter() - started,
                         [f"numpy {np.__version__}", f"networkx {nx.__version__}", f"scikit-learn {sklearn.__version__}"]),
             "",
             f"ROC AUC of held-out edges against as many sampled non-edges, {len(seeds)} seeds (graph split and node2vec "
             f"seed); mean (min to max). A fifth of the edges is held out, never the last edge of a node. Every method "
             f"sees only the training edges (node2vec: both directions of each, backend \"cpu\"). \"Longer training\": "
             f"walk_length {LONGER['walk_length']}, walks_per_node {LONGER['walks_per_node']}, epochs {LONGER['epochs']}. "
             f"The logistic regressions are fitted on the training edges against as many sampled training non-edges, "
             f"with the Hadamard product of the two default node2vec embeddings as features.", ""]
    for name, result in results.items():
        lines += [f"## {name}", "",
                  f"{result['nodes']} nodes, {result['edges']} edges, {result['held']} held out per seed; "
                  f"{100 * result['without_common']:.0f} % of the held-out edges join nodes without a common "
                  f"neighbour in the training graph (every neighbourhood score but preferential attachment gives "
                  f"such a pair 0).", "",
                  "| method | ROC AUC | seconds per split |", "|---|---|---:|"]
        for label, key in METHODS:
            values = result["aucs"][key]
            timed = result["times"][key]
            lines.append(f"| {label} | {np.mean(values):.3f} ({min(values):.3f} to {max(values):.3f}) | "
                         f"{f'{np.mean(timed):.3f}' if timed else ''} |")
        lines.append("")
    lines.append("Seconds: fitting and scoring one split (the embedding model: the encoder fit, the features and "
                 "the logistic regression; the model with Adamic-Adar is not timed); the neighbourhood scores need no "
                 "fit.")
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "node2vec_link_prediction.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
