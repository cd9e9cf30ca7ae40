"""Long-short graph transformer benchmark, long_short_fusion: the speed-up of the supervised
mini-batches (one task per window of a batch, gradients summed in window order) on 8 threads
against 1, and the phases of one fit.

Each measurement runs in a child process pinned with `taskset` to 1 or 8 CPUs (the work-stealing
pool sizes itself from the CPUs the process may use). The child times the phases from the progress
lines the fit writes to the standard error stream: pretraining ends with the cache line, the
supervised mini-batches run from there to the last batch line. The results are appended to
results/graph_transformer.md.

    python bench/graph_transformer_long_short.py
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np

from bench_support import run_header

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results" / "graph_transformer.md"
SIZES = dict(lookback=8, hidden_size=8, attention_heads=2, experts=2, periodicity=4, recent_window=6, epochs=4,
             batch_size=32)
NODES = 8
HORIZON = 2
WINDOWS = 64


def child() -> None:
    from ferrolinde import _native as native

    steps = SIZES["lookback"] + HORIZON + WINDOWS - 1
    target = 10.0 + 3.0 * np.sin(0.7 * np.arange(steps)[:, None] + np.arange(NODES)[None, :])
    indptr = [2 * row for row in range(NODES + 1)]
    indices = [index for row in range(NODES) for index in ((row + 1) % NODES, (row - 1) % NODES)]
    frame = native.GraphTemporalFrame.from_numpy([f"n{i}" for i in range(NODES)], list(range(steps)), target, indptr,
                                                 indices, [0.5] * len(indices), HORIZON, "weekly")
    # The fit's progress lines go to file descriptor 2: read them through a pipe and time them.
    read_end, write_end = os.pipe()
    saved = os.dup(2)
    os.dup2(write_end, 2)
    os.close(write_end)
    stamps: list[tuple[float, str]] = []

    def reader() -> None:
        with os.fdopen(read_end) as stream:
            for line in stream:
                stamps.append((time.monotonic(), line.strip()))

    thread = threading.Thread(target=reader)
    thread.start()
    model = native.PaperGraphTransformerForecaster("long_short_fusion", backend="cpu", **SIZES)
    start = time.monotonic()
    model.fit(frame)
    end = time.monotonic()
    os.dup2(saved, 2)
    thread.join()
    cache = next(stamp for stamp, line in stamps if line.startswith("LSTTN caching"))
    batches = [stamp for stamp, line in stamps if line.startswith("LSTTN supervised")]
    print(json.dumps(dict(fit=end - start, pretraining=cache - start, supervised=batches[-1] - cache,
                          batches=len(batches), cpus=len(os.sched_getaffinity(0)))))


def measure(cpus: int) -> dict:
    command = ["taskset", "-c", f"0-{cpus - 1}", sys.executable, __file__, "--child"]
    completed = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(completed.stdout.splitlines()[-1])


def main() -> None:
    if "--child" in sys.argv:
        child()
        return
    load_start = os.getloadavg()
    started = time.monotonic()
    runs = {cpus: [measure(cpus) for _ in range(3)] for cpus in (1, 8)}
    load_end = os.getloadavg()
    best = {cpus: min(rows, key=lambda row: row["supervised"]) for cpus, rows in runs.items()}
    speedup = best[1]["supervised"] / best[8]["supervised"]
    import numpy as numpy_module

    lines = [
        "",
        "## long_short_fusion mini-batches on 1 and 8 CPUs",
        "",
        *run_header(load_start, load_end, time.monotonic() - started, [f"numpy {numpy_module.__version__}"]),
        "",
        f"Sizes: {NODES} nodes on a two-way ring, lookback 8, hidden 8, 2 heads, periodicity 4 (patches of one step), "
        f"recent window 6, horizon 2, {WINDOWS} supervised windows, batch size 32, 4 epochs (one of pretraining); "
        "backend cpu. Each configuration ran three times in a child pinned with taskset; the best supervised time "
        "is shown. Pretraining is the masked-patch pretraining (sequential: one tape per chunk of 16 nodes); "
        "supervised is the frozen patch cache and the eight mini-batches.",
        "",
        "| CPUs | fit s | pretraining s | supervised s | batches |",
        "|---:|---:|---:|---:|---:|",
    ]
    for cpus in (1, 8):
        row = best[cpus]
        lines.append(f"| {row['cpus']} | {row['fit']:.2f} | {row['pretraining']:.2f} | {row['supervised']:.2f} | "
                     f"{row['batches']} |")
    lines += ["", f"Supervised speed-up on 8 CPUs: {speedup:.2f}x (goal: at least 4x)."]
    text = "\n".join(lines) + "\n"
    with RESULTS.open("a") as results:
        results.write(text)
    print(text)


if __name__ == "__main__":
    main()
