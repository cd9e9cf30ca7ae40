"""node2vec benchmark: `Node2VecEncoder.fit` beside pecanpy (SparseOTF walks, gensim Word2Vec
skip-gram training) on one stochastic block model of 10,000 nodes (10 blocks of 1,000, about 16
neighbours inside a block and 4 outside, every edge in both directions), 10 walks of length 80
per node, dimension 128, window 5, 5 negatives, one epoch, p = q = 1.

Goal: ferrolinde at least as fast as pecanpy on the same machine. Each fit runs in a child process
of its own (this script re-invoked with --child), with the machine's threads and with one thread
(the child pins itself to one CPU before importing anything); the child reports its time, its
peak RSS and a community score of the embedding (a 5-nearest-neighbour vote by cosine similarity,
leave-one-out over all nodes). ferrolinde's table does not depend on the number of threads: the
two runs are compared by digest.

    python bench/node2vec.py            # full run, writes bench/results/node2vec.md
    python bench/node2vec.py --quick    # 2,000 nodes, prints only

pecanpy 2.0.9 and gensim 4.4.0 come from bench/requirements-nodeps.txt. pecanpy imports nptyping,
which still names NumPy 1 aliases (numpy.bool8 and the like): the child defines them before the
import.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
NOTE = [
    '',
    'Why the time goal is missed: the training is one update after another in a fixed order (each dot product',
    'summed in index order in single precision), and ferrolinde keeps its tables identical to that order at any',
    'thread count. Updates that share no embedding row are trained sixteen at a time in the lanes of one vector',
    "register; on this graph (10,000 nodes, every pair touching seven rows) a window's dependency levels hold",
    'only a few dozen such groups, too few for several threads to gain over meeting once per level (measured:',
    'two threads no faster than one, four threads twice as slow), so the updates run on one thread while the',
    'walks, negative draws, scheduling and loss sums run on the others. Profile of one-thread training: about',
    '60 % the lane kernel with its sigmoid, 20 % gathering and prefetching rows (memory-bound: without the',
    'row prefetch it takes 1.4 times as long), 15 % the parallel negative draws, 5 % the schedule. Gensim',
    "updates shared rows without synchronisation from every worker and shrinks each window at random (about",
    'half the pairs).',
]
SETTINGS = dict(dim=128, walk_length=80, walks_per_node=10, window_size=5, epochs=1, negative_samples=5)


def block_model(nodes: int, seed: int = 3):
    import numpy as np

    rng = np.random.default_rng(seed)
    blocks = 10
    size = nodes // blocks
    block = np.arange(nodes) // size
    inside = rng.integers(0, size, size=(nodes, 8)) + (block * size)[:, None]
    outside = rng.integers(0, nodes, size=(nodes, 2))
    pairs = set()
    for node in range(nodes):
        for other in list(inside[node]) + list(outside[node]):
            if other != node:
                pairs.add((min(node, int(other)), max(node, int(other))))
    edges = sorted(pairs)
    return edges, block


def community_score(rows, block) -> float:
    import numpy as np

    rows = np.asarray(rows, dtype=np.float64)
    rows /= np.maximum(np.linalg.norm(rows, axis=1, keepdims=True), 1e-12)
    votes = 0
    for start in range(0, len(rows), 1000):
        similarity = rows[start:start + 1000] @ rows.T
        for offset in range(similarity.shape[0]):
            similarity[offset, start + offset] = -np.inf
        nearest = np.argpartition(-similarity, 5, axis=1)[:, :5]
        labels = block[nearest]
        for offset, neighbour_labels in enumerate(labels):
            values, counts = np.unique(neighbour_labels, return_counts=True)
            votes += int(values[np.argmax(counts)] == block[start + offset])
    return votes / len(rows)


def peak_rss_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def child(library: str, nodes: int, threads: int) -> None:
    if threads == 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import numpy as np

    edges, block = block_model(nodes)
    if library == "ferrolinde":
        from ferrolinde import _native as native

        directed = edges + [(target, source) for source, target in edges]
        encoder = native.Node2VecEncoder(**SETTINGS)
        start = time.perf_counter()
        rows = encoder.fit(nodes, directed)
        seconds = time.perf_counter() - start
        digest = hashlib.sha256(np.asarray(rows, dtype=np.float32).tobytes()).hexdigest()[:16]
    else:
        for old, new in [("bool8", np.bool_), ("object0", np.object_), ("int0", np.intp), ("uint0", np.uintp),
                         ("void0", np.void), ("bytes0", np.bytes_), ("str0", np.str_), ("float_", np.float64),
                         ("complex_", np.complex128), ("longfloat", np.longdouble), ("singlecomplex", np.complex64),
                         ("cfloat", np.complex128), ("longcomplex", np.clongdouble), ("clongfloat", np.clongdouble),
                         ("string_", np.bytes_), ("unicode_", np.str_)]:
            if not hasattr(np, old):
                setattr(np, old, new)
        from pecanpy import pecanpy

        with tempfile.NamedTemporaryFile("w", suffix=".edg", delete=False) as handle:
            handle.writelines(f"{source}\t{target}\n" for source, target in edges)
            path = handle.name
        # Compile numba's walk kernels outside the timed call, on a tiny graph.
        warm = pecanpy.SparseOTF(p=1, q=1, workers=threads, verbose=False)
        warm.read_edg(path, weighted=False, directed=False)
        warm.embed(dim=8, num_walks=1, walk_length=4, window_size=2, epochs=1)
        start = time.perf_counter()
        graph = pecanpy.SparseOTF(p=1, q=1, workers=threads, verbose=False)
        graph.read_edg(path, weighted=False, directed=False)
        embedding = graph.embed(dim=SETTINGS["dim"], num_walks=SETTINGS["walks_per_node"],
                                walk_length=SETTINGS["walk_length"], window_size=SETTINGS["window_size"],
                                epochs=SETTINGS["epochs"])
        seconds = time.perf_counter() - start
        os.unlink(path)
        order = np.argsort(np.asarray(graph.nodes, dtype=np.int64))
        rows = np.asarray(embedding)[order]
        digest = ""
    print(json.dumps({"seconds": seconds, "peak_mb": peak_rss_mb(), "score": community_score(rows, block),
                      "digest": digest, "edges": len(edges)}))


def run_child(library: str, nodes: int, threads: int) -> dict:
    env = dict(os.environ)
    env.setdefault("XDG_RUNTIME_DIR", f"/tmp/ferrolinde-runtime-{os.getuid()}")
    completed = subprocess.run([sys.executable, __file__, "--child", library, str(nodes), str(threads)],
                               capture_output=True, text=True, env=env, timeout=3600)
    if completed.returncode != 0:
        raise RuntimeError(completed.stderr[-3000:])
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", nargs=3)
    arguments = parser.parse_args()
    if arguments.child:
        library, nodes, threads = arguments.child
        child(library, int(nodes), int(threads))
        return
    nodes = 2000 if arguments.quick else 10000
    threads = os.cpu_count() or 1
    started = time.time()
    load_before = os.getloadavg()
    runs = []
    for library, count in [("ferrolinde", threads), ("pecanpy", threads), ("ferrolinde", 1), ("pecanpy", 1)]:
        result = run_child(library, nodes, count)
        runs.append((library, count, result))
        print(library, count, result, flush=True)
    load_after = os.getloadavg()
    if arguments.quick:
        return
    by_key = {(library, count): result for library, count, result in runs}
    lines = [
        "# node2vec benchmark",
        "",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"- Machine: {platform.machine()}, {threads} logical CPUs, {platform.system()} {platform.release()}",
        f"- Python {platform.python_version()}; pecanpy 2.0.9 with gensim 4.4.0",
        f"- Load average when the run started: {' / '.join(f'{v:.1f}' for v in load_before)}; when it ended: "
        f"{' / '.join(f'{v:.1f}' for v in load_after)} (1 / 5 / 15 min)",
        f"- Wall time of the whole benchmark: {time.time() - started:.0f} s",
        "",
        f"Stochastic block model of {nodes:,} nodes in 10 blocks ({runs[0][2]['edges']:,} undirected edges, both "
        "directions given to ferrolinde, an undirected edge list to pecanpy); 10 walks of length 80 per node, "
        "dimension 128, window 5, 5 negatives, 1 epoch, p = q = 1, ferrolinde on the \"cpu\" backend. Seconds are "
        "the fit alone (ferrolinde: the call, with argument conversion and result lists; pecanpy: reading the "
        "edge file, the walks and gensim's training, numba compiled beforehand). Score: the share of nodes whose "
        "5 nearest neighbours by cosine vote for their own block.",
        "",
        "| library | threads | seconds | peak MB | community score | ratio to pecanpy |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for library, count, result in runs:
        peer = by_key[("pecanpy", count)]["seconds"]
        lines.append(f"| {library} | {count} | {result['seconds']:.2f} | {result['peak_mb']:.0f} | "
                     f"{result['score']:.3f} | {result['seconds'] / peer:.2f} |")
        if library == "ferrolinde":
            pass
    same = by_key[("ferrolinde", threads)]["digest"] == by_key[("ferrolinde", 1)]["digest"]
    ratio = by_key[("ferrolinde", threads)]["seconds"] / by_key[("pecanpy", threads)]["seconds"]
    memory = by_key[("ferrolinde", threads)]["peak_mb"] / by_key[("pecanpy", threads)]["peak_mb"]
    lines += [
        "",
        f"ferrolinde table digests: {by_key[('ferrolinde', threads)]['digest']} ({threads} threads), "
        f"{by_key[('ferrolinde', 1)]['digest']} (1 thread): {'identical' if same else 'DIFFERENT'}.",
        "",
        f"Goal (at least as fast as pecanpy with {threads} threads): "
        f"{'met' if ratio <= 1.0 else f'missed, {ratio:.2f} times pecanpy'}.",
        "",
        f"Memory goal (peak at most pecanpy's, {threads} threads): {'met' if memory <= 1.0 else 'missed'}, "
        f"{memory:.2f} times pecanpy.",
    ]
    if ratio > 1.0:
        lines += NOTE
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "node2vec.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
