"""Long-short graph transformer benchmark, long_short_fusion: how the supervised mini-batches (one
task per window of a batch, gradients summed in window order) scale over 1, 2, 4 and 8 threads, and
the phases of one fit.

Each measurement runs in a child process pinned with `taskset` to the first n CPUs, with
FERROLINDE_NUM_THREADS=n (the pool would size itself from the affinity mask anyway) and numpy's
BLAS held to one thread (the fit does not use it; its idle threads would spin beside the workers).
The thread counts are interleaved, three repeats each. The child times the phases from the progress
lines the fit writes to the standard error stream: pretraining ends with the cache line, the
supervised mini-batches (the frozen patch cache and every batch) run from there to the last batch
line. Besides the wall time it reads the process's CPU time and, from /proc, the time its threads
spent runnable but waiting for a CPU: on a shared machine that wait is what separates the wall time
from the work, so the CPU-time speed-up (n x CPU seconds on 1 thread / CPU seconds on n threads,
the speed-up with a core per worker) is reported beside the wall-time one.

On a machine shared with other work the scheduler splits the CPUs between sessions (autogroups),
so n threads of one session get far fewer than n CPUs however well they scale. With --own-group
each child starts a session of its own whose group has nice -20 (needs root): its workers then get
the CPUs as on a quiet machine while the other work goes on. The two modes write separate sections.

    python bench/graph_transformer_long_short.py               # writes its section of results/graph_transformer.md
    python bench/graph_transformer_long_short.py --own-group   # the same with the children's own group at nice -20
    python bench/graph_transformer_long_short.py --quick       # 1 and 8 threads once, prints only
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

from bench_support import run_header

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results" / "graph_transformer.md"
SECTION = "## long_short_fusion mini-batches on 1, 2, 4 and 8 threads"
SIZES = dict(lookback=8, hidden_size=8, attention_heads=2, experts=2, periodicity=4, recent_window=6, epochs=4,
             batch_size=32)
NODES = 8
HORIZON = 2
WINDOWS = 64
THREADS = (1, 2, 4, 8)
REPEATS = 3


def thread_times() -> dict:
    """Per thread of this process: (seconds on a CPU, seconds runnable but waiting for one)."""
    times = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/schedstat") as stat:
                running, waiting, _ = stat.read().split()
        except OSError:
            continue
        times[task] = (int(running) / 1e9, int(waiting) / 1e9)
    return times


def child(own_group: bool) -> None:
    if own_group:
        try:
            with open("/proc/self/autogroup", "w") as group:
                group.write("-20")
        except OSError as error:
            sys.exit(f"--own-group needs the right to raise a scheduling priority (root): {error}")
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
    stamps: list[tuple[float, float, dict, str]] = []

    def reader() -> None:
        with os.fdopen(read_end) as stream:
            for line in stream:
                stamps.append((time.monotonic(), time.process_time(), thread_times(), line.strip()))

    thread = threading.Thread(target=reader)
    thread.start()
    model = native.PaperGraphTransformerForecaster("long_short_fusion", backend="cpu", **SIZES)
    start = time.monotonic()
    model.fit(frame)
    end = time.monotonic()
    os.dup2(saved, 2)
    thread.join()
    cache = next(stamp for stamp in stamps if stamp[3].startswith("LSTTN caching"))
    batches = [stamp for stamp in stamps if stamp[3].startswith("LSTTN supervised")]
    last = batches[-1]
    waited = sum(wait - cache[2].get(task, (0.0, 0.0))[1] for task, (_, wait) in last[2].items())
    print(json.dumps(dict(fit=end - start, pretraining=cache[0] - start, supervised=last[0] - cache[0],
                          supervised_cpu=last[1] - cache[1], supervised_wait=waited, batches=len(batches),
                          cpus=len(os.sched_getaffinity(0)))))


def measure(threads: int, own_group: bool) -> dict:
    command = ["taskset", "-c", f"0-{threads - 1}", sys.executable, __file__, "--child"]
    if own_group:
        command.append("--own-group")
    environment = dict(os.environ, FERROLINDE_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
                       OMP_NUM_THREADS="1")
    completed = subprocess.run(command, capture_output=True, text=True, env=environment, start_new_session=own_group)
    if completed.returncode != 0:
        sys.exit(f"the {threads}-thread child failed: {completed.stderr.strip().splitlines()[-1:]}")
    return json.loads(completed.stdout.splitlines()[-1])


def replace_section(heading: str, text: str) -> None:
    """A section of the results file ("## " heading to the next one), in place of the one an
    earlier run wrote under the same heading, or added at the end."""
    old = RESULTS.read_text() if RESULTS.exists() else ""
    sections = [""]
    for line in old.splitlines(keepends=True):
        if line.startswith("## "):
            sections.append("")
        sections[-1] += line
    kept = [sections[0]] + [section for section in sections[1:] if section.splitlines()[0] != heading]
    body = "".join(part.rstrip("\n") + "\n\n" for part in kept if part.strip())
    RESULTS.write_text(body + text)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--own-group", action="store_true")
    options = parser.parse_args()
    if options.child:
        child(options.own_group)
        return
    threads = (1, 8) if options.quick else THREADS
    repeats = 1 if options.quick else REPEATS
    load_start = os.getloadavg()
    started = time.monotonic()
    runs: dict[int, list[dict]] = {count: [] for count in threads}
    loads = []
    for _ in range(repeats):
        for count in threads:
            runs[count].append(measure(count, options.own_group))
            loads.append(os.getloadavg()[0])
            print(count, json.dumps(runs[count][-1]), flush=True)
    load_end = os.getloadavg()

    def median(count: int, key: str) -> float:
        return statistics.median(row[key] for row in runs[count])

    heading = SECTION + (", children in their own scheduling group at nice -20" if options.own_group else "")
    lines = [
        heading,
        "",
        *run_header(load_start, load_end, time.monotonic() - started, [f"numpy {np.__version__}"]),
        f"- One-minute load average after each child: {min(loads):.1f} to {max(loads):.1f}",
        "",
        f"Sizes: {NODES} nodes on a two-way ring, lookback 8, hidden 8, 2 heads, periodicity 4 (patches of one step), "
        f"recent window 6, horizon 2, {WINDOWS} supervised windows, batch size 32, 4 epochs (one of pretraining); "
        f"backend cpu. Children pinned with taskset to CPUs 0..n-1, thread counts interleaved, {repeats} repeats; "
        "medians shown. Supervised is the frozen patch cache and the eight mini-batches; CPU s is the process's CPU "
        "time over that phase and wait s the time its threads were runnable but had no CPU (other work on the "
        "machine). Wall speed-up: supervised seconds on 1 thread / on n threads; CPU speed-up: n x CPU seconds on "
        "1 thread / CPU seconds on n threads, the speed-up with a CPU for each worker.",
        "",
        "| threads | fit s | pretraining s | supervised s | CPU s | wait s | wall speed-up | CPU speed-up |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for count in threads:
        wall = median(1, "supervised") / median(count, "supervised")
        cpu = count * median(1, "supervised_cpu") / median(count, "supervised_cpu")
        lines.append(f"| {count} | {median(count, 'fit'):.2f} | {median(count, 'pretraining'):.2f} | "
                     f"{median(count, 'supervised'):.2f} | {median(count, 'supervised_cpu'):.2f} | "
                     f"{median(count, 'supervised_wait'):.2f} | {wall:.2f}x | {cpu:.2f}x |")
    text = "\n".join(lines) + "\n"
    print(text)
    if not options.quick:
        replace_section(heading, text)


if __name__ == "__main__":
    main()
