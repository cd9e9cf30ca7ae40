"""What the benchmark scripts share: a measurement in a child process of its own, the shortest of
repeated timings, the memory readings of /proc/self/status, and the lines that open a results file
(date, machine, versions, load average, wall time). Not a benchmark itself: run.py passes it over."""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import time


def status_mb(field: str) -> float:
    """A size of /proc/self/status ("VmHWM", "VmRSS", ...) in MB; NaN where the field is absent."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def peak_rss_mb() -> float:
    """This process's peak resident memory in MB.

    VmHWM first: Linux carries ru_maxrss across fork and exec, so a child's ru_maxrss starts at the
    parent's resident size (the parent that generated the data, say) and would hide the measured
    library's own peak. VmHWM belongs to the process's own address space, which exec renews."""
    try:
        peak = status_mb("VmHWM")
    except OSError:
        peak = float("nan")
    if peak == peak:
        return peak
    import resource

    # ru_maxrss is in kilobytes on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def best_of(repeats: int, call):
    """The shortest of `repeats` timed calls and the last call's result. The previous result is
    dropped before each call, so one result at a time is alive and freeing it is not timed."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def fastest_ok(results: list[dict]) -> dict:
    """The child result with the shortest "fit_s" among those whose status is "ok"; when none is,
    the last result (its status says why), or a "not run" status for an empty list."""
    ok = [result for result in results if result.get("status") == "ok"]
    if not ok:
        return results[-1] if results else {"status": "not run"}
    return min(ok, key=lambda result: result["fit_s"])


def child_result(arguments: list, **options) -> dict:
    """Runs this Python with `arguments` and returns the JSON value on the last line the child
    prints; a child that fails raises CalledProcessError. `options` go to subprocess.run."""
    completed = subprocess.run([sys.executable, *arguments], check=True, capture_output=True, text=True, **options)
    return json.loads(completed.stdout.strip().splitlines()[-1])


def openmp_child_result(arguments: list, threads: int, wait_policy: str, timeout: float) -> dict:
    """Runs this Python with `arguments` under a budget of `threads` threads (OMP_NUM_THREADS, so
    the OpenMP-based libraries get the same as the others; OMP_WAIT_POLICY too unless `wait_policy`
    is "default") and returns the JSON after the last "RESULT " line it prints. A child still running
    after `timeout` seconds gives {"status": "timeout after N s"}, one without a result
    {"status": "failed: <the last line of its standard error>"}."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if wait_policy != "default":
        env["OMP_WAIT_POLICY"] = wait_policy
    try:
        done = subprocess.run([sys.executable, *arguments], env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"status": f"timeout after {timeout:.0f} s"}
    for line in reversed(done.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    return {"status": "failed: " + (done.stderr.strip().splitlines() or ["no output"])[-1]}


def options_unless_child(child):
    """The command line of a script whose measurements run in children of their own: --quick, and
    --child NAME for a child. A child prints the JSON of child(NAME, quick), the line run_children
    reads, and gets None; the parent gets the parsed options."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child")
    options = parser.parse_args()
    if options.child:
        print(json.dumps(child(options.child, options.quick)))
        return None
    return options


def repeated_options_unless_child(child, repeats: int):
    """options_unless_child for a script whose children time `repeats` runs each: --quick, --repeats N
    (default `repeats`) and --child NAME. A child prints the JSON of child(NAME, repeats) and gets
    None; the parent gets the parsed options."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child")
    parser.add_argument("--repeats", type=int, default=repeats)
    options = parser.parse_args()
    if options.child:
        print(json.dumps(child(options.child, options.repeats)))
        return None
    return options


def run_children(script: str, names, quick: bool, *extra: str) -> dict:
    """Each named measurement in a child of its own (`script --child name`, then `extra`, then --quick
    for a quick run), one after another; every result is printed as it arrives."""
    results = {}
    for name in names:
        results[name] = child_result([script, "--child", name, *extra] + (["--quick"] if quick else []))
        print(name, results[name], flush=True)
    return results


def date_line() -> str:
    return f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC"


def machine_line() -> str:
    return f"- Machine: {platform.machine()}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}"


def load_line(before, after) -> str:
    """The 1, 5 and 15 minute load averages when the run started and when it ended."""
    return (f"- Load average when the run started: {' / '.join(f'{v:.1f}' for v in before)}; when it ended: "
            f"{' / '.join(f'{v:.1f}' for v in after)} (1 / 5 / 15 min)")


def wall_line(seconds: float) -> str:
    return f"- Wall time of the whole benchmark: {seconds:.0f} s"


def run_header(load_before, load_after, wall_seconds: float, versions) -> list:
    """The lines that open a results file: date, machine, Python and the `versions` of the libraries
    ("numpy 2.1.0", ...), load average and wall time."""
    return [
        date_line(),
        machine_line(),
        "- Python " + ", ".join([platform.python_version(), *versions]),
        load_line(load_before, load_after),
        wall_line(wall_seconds),
    ]


def peer_load_line(before, after) -> str:
    """The load averages as the peer comparisons print them, two decimals."""
    return (f"Load average (1, 5, 15 min): {before[0]:.2f} {before[1]:.2f} {before[2]:.2f} before, "
            f"{after[0]:.2f} {after[1]:.2f} {after[2]:.2f} after.")


def seasonal_panel(series_count: int, length: int, season: int, seed: int = 2026, level_shifts: bool = False):
    """Rows of level + trend + seasonal sine + Gaussian noise (sd 3); with `level_shifts`, a fifth of
    the series also jump by up to ±30 over their last fifth."""
    import numpy as np

    rng = np.random.default_rng(seed)
    t = np.arange(length)
    level = rng.uniform(50, 150, (series_count, 1))
    trend = rng.uniform(-0.05, 0.15, (series_count, 1))
    amplitude = rng.uniform(2, 15, (series_count, 1))
    phase = rng.uniform(0, 2 * np.pi, (series_count, 1))
    values = level + trend * t + amplitude * np.sin(2 * np.pi * t / season + phase)
    if level_shifts:
        shift = np.where(rng.random((series_count, 1)) < 0.2, rng.uniform(-30, 30, (series_count, 1)), 0.0)
        values = values + shift * (t > 0.8 * length)
    return values + rng.normal(0, 3, (series_count, length))



# --- Pinned, interleaved peer comparisons ---------------------------------------------------------

# Variables that pick or size an OpenBLAS kernel by hand. Some machines set them for their tests;
# they slow a current numpy, so they would flatter a ratio against a numpy-based peer.
OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
THREAD_VARIABLES = ("FERROLINDE_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                    "NUMBA_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")


def pinned_environment(threads: int) -> dict:
    """The environment of a child that runs both sides on `threads` threads: every thread-count
    variable ferrolinde, BLAS, OpenMP and numba read set to `threads`, the OpenBLAS overrides removed."""
    env = {key: value for key, value in os.environ.items() if key not in OPENBLAS_OVERRIDES}
    env.update({name: str(threads) for name in THREAD_VARIABLES})
    return env


def pinned_cores(threads: int) -> str:
    """The cores a `threads`-thread child is pinned to: the first `threads` this process may use."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < threads:
        raise SystemExit(f"{threads} threads asked for, {len(available)} cores available")
    return ",".join(str(core) for core in available[:threads])


def pinned_child_result(arguments: list, threads: int, timeout: float | None = None) -> dict:
    """Runs this Python with `arguments` under `taskset -c <first threads cores>` with
    pinned_environment(threads) and returns the JSON value on the last line it prints."""
    command = ["taskset", "-c", pinned_cores(threads), sys.executable, *arguments]
    completed = subprocess.run(command, env=pinned_environment(threads), check=True, capture_output=True, text=True,
                               timeout=timeout)
    return json.loads(completed.stdout.strip().splitlines()[-1])


def blas_kernels() -> list:
    """The BLAS libraries loaded in this process with their kernel and thread count (threadpoolctl),
    for instance ["openblas 0.3.27 SkylakeX, 2 threads"]; empty without threadpoolctl."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return []
    return [f"{pool.get('internal_api')} {pool.get('version')} {pool.get('architecture', '')}, "
            f"{pool.get('num_threads')} threads".replace("  ", " ")
            for pool in threadpool_info() if pool.get("user_api") == "blas"]


def median(values) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def interleaved_timings(repeats: int, calls: dict, warm_up: bool = True) -> tuple:
    """Times each named call once per round, the calls in their given order inside a round, for
    `repeats` rounds (after one untimed warm-up round unless `warm_up` is false), so the sides share
    the machine's changing load. Returns ({name: [seconds per round]}, {name: last result})."""
    results = {}
    if warm_up:
        for name, call in calls.items():
            results[name] = call()
    times = {name: [] for name in calls}
    for _ in range(repeats):
        for name, call in calls.items():
            results[name] = None
            start = time.perf_counter()
            results[name] = call()
            times[name].append(time.perf_counter() - start)
    return times, results


def write_section(path, lines: list) -> None:
    """Writes `lines`, a section that opens with its own top-level heading, into the results file at
    `path`: in place of the section of that heading when the file has one, else at its end. Other
    sections, which other scripts write into the same file, are kept as they are."""
    heading, section = lines[0], "\n".join(lines).rstrip("\n") + "\n"
    text = path.read_text() if path.exists() else ""
    start = text.find(heading + "\n") if not text.startswith(heading + "\n") else 0
    if start < 0:
        text = text.rstrip("\n") + ("\n\n" if text.strip() else "") + section
    else:
        following = text.find("\n# ", start + len(heading))
        tail = text[following + 1:] if following >= 0 else ""
        text = text[:start] + section + ("\n" + tail if tail else "")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def pinned_run_lines(cores, load_start, load_end, loads, wall_seconds: float, repeat: int) -> list:
    """The opening lines of a results file whose fits ran one thread each, pinned to `cores`, with
    the load average around the run and over the fits (`loads`, one reading per fit)."""
    return [
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; {os.cpu_count()} logical "
        f"CPUs; one thread per fit, every fit pinned to core {','.join(map(str, cores))}",
        f"- Load average at the start: {load_start[0]:.1f} / {load_start[1]:.1f} / {load_start[2]:.1f}; at the "
        f"end: {load_end[0]:.1f} / {load_end[1]:.1f} / {load_end[2]:.1f}; over the fits (1 min): "
        f"{min(loads, default=float('nan')):.1f} to {max(loads, default=float('nan')):.1f}.",
        f"- Wall time of the run: {wall_seconds:.0f} s; each variant's shortest of {repeat} interleaved fits.",
    ]


def notes_lines(stem: str) -> list:
    """The hand-written notes of a results file, bench/{stem}_notes.md, as lines to append after a
    blank line; none when the file does not exist."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), f"{stem}_notes.md")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as notes:
        return ["", notes.read().rstrip("\n")]


def pinned_parser(description: str) -> argparse.ArgumentParser:
    """The options of a script whose fits each run in a child pinned to one core: --quick, --cores,
    --repeat, --timeout, the hidden --child, and the options `make bench` passes to every script."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cores", default="", help="the core every child is pinned to "
                                                    "(default: the last core this process may use)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=600.0)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    for name in ("--threads", "--libraries", "--tasks", "--omp-wait-policy"):
        parser.add_argument(name, help=argparse.SUPPRESS)
    return parser


def pinned_cores_of(args) -> list:
    """The cores of --cores, or the last core this process may use."""
    return [int(core) for core in args.cores.split(",")] if args.cores else sorted(os.sched_getaffinity(0))[-1:]


def report_child(measure) -> None:
    """Runs a child's measurement and prints its result for the parent (a failure as its status)."""
    try:
        result = measure()
    except Exception as error:  # noqa: BLE001 - reported in the table
        result = {"status": f"failed: {type(error).__name__}: {error}"}
    print("RESULT " + json.dumps(result), flush=True)
