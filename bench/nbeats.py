"""N-BEATS and N-HiTS benchmark: fit and predict(8) with the default settings on a panel the size of
the Tourism quarterly competition set (427 series of 30 to 130 quarters), checking that a refit
reproduces every forecast bit for bit, and the growth of the fit's cost with windows x epochs x
hidden units.

There is no library peer in the run: the natural ones (neuralforecast, darts) need PyTorch, which has
no CPU wheel for this Python here. Beside the library runs one epoch of the same per-sample SGD
written with numpy (one vectorised update per sample), the plainest Python form of this training,
as a speed reference. The goal is absolute: the default N-BEATS fit under 10 s on the CPU.

Each case runs in a child process (this script re-invoked with --child) so that its peak resident
memory (VmHWM) is its own. Times are the shortest of the repeats.

    python bench/nbeats.py            # full run (about a minute)
    python bench/nbeats.py --quick    # smoke run (prints, writes no results)
"""

from __future__ import annotations

import datetime
import json
import math
import os
import pathlib
import time

import numpy as np

from bench_support import peak_rss_mb, repeated_options_unless_child, run_children, run_header

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"

# name: (class name, options, goal seconds of fit)
CASES = {
    "nbeats_defaults": ("NBeatsForecaster", {}, 10.0),
    "nhits_defaults": ("NHiTSForecaster", {}, None),
    "nbeats_half_epochs": ("NBeatsForecaster", {"epochs": 40}, None),
    "nbeats_hidden_32": ("NBeatsForecaster", {"hidden_size": 32}, None),
}
SERIES = 427


def tourism_like() -> dict:
    """427 positive quarterly-like series: a level, a trend, a period-4 cycle and noise."""
    rng = np.random.default_rng(427)
    lengths = rng.integers(30, 131, size=SERIES)
    panel = {}
    for index, length in enumerate(lengths):
        t = np.arange(length)
        level = rng.uniform(100, 5000)
        values = level * (1 + 0.004 * t + 0.15 * np.sin(2 * np.pi * t / 4 + rng.uniform(0, 2 * np.pi))
                          + 0.05 * rng.normal(size=length))
        panel[f"T{index:03d}"] = values
    return panel


def frame_rows(panel: dict) -> list:
    start = datetime.datetime(1990, 1, 1)
    rows = []
    for series_id, values in panel.items():
        for step, value in enumerate(values):
            rows.append((series_id, (start + datetime.timedelta(weeks=step)).strftime("%Y-%m-%d"), float(value)))
    return rows


def child(name: str, repeats: int) -> dict:
    from ferrolinde import _native

    class_name, options, _ = CASES[name]
    frame = _native.ForecastFrame(frame_rows(tourism_like()), "W")
    base = peak_rss_mb()
    fit_best, predict_best, forecasts = float("inf"), float("inf"), []
    for _ in range(repeats):
        model = getattr(_native, class_name)(backend="cpu", **options)
        start = time.perf_counter()
        model.fit(frame)
        fit_best = min(fit_best, time.perf_counter() - start)
        start = time.perf_counter()
        rows = model.predict(8).predictions()
        predict_best = min(predict_best, time.perf_counter() - start)
        forecasts.append([row[4] for row in rows])
    settings = json.loads(model.metadata_json())
    windows = sum(len(values) - settings["input_size"] for values in tourism_like().values())
    # The network's inputs: the window, or N-HiTS' pooled window.
    inputs = math.ceil(settings["input_size"] / settings.get("pooling_size", 1))
    return dict(fit=fit_best, predict=predict_best, peak=peak_rss_mb(), base=base, windows=windows,
                epochs=settings["epochs"], hidden=settings["hidden_size"], input=inputs,
                identical=all(f == forecasts[0] for f in forecasts), finite=all(map(math.isfinite, forecasts[0])))


def numpy_epoch(input_size: int = 8, hidden: int = 16, lr: float = 0.01) -> tuple[float, int]:
    """One epoch of the same per-sample SGD with numpy, one vectorised update per sample."""
    panel = tourism_like()
    targets = np.concatenate(list(panel.values()))
    mean, scale = targets.mean(), targets.std()
    windows = np.array([(v[j - input_size:j] - mean) / scale for v in panel.values() for j in range(input_size, len(v))])
    ys = np.array([(v[j] - mean) / scale for v in panel.values() for j in range(input_size, len(v))])
    w1 = np.sin(np.arange(1, hidden * input_size + 1) * 0.017).reshape(hidden, input_size) / input_size
    b1, w2, b2 = np.zeros(hidden), np.cos(np.arange(3, hidden + 3) * 0.017) / hidden, 0.0
    start = time.perf_counter()
    for x, y in zip(windows, ys):
        h = np.tanh(b1 + w1 @ x)
        e = (b2 + h @ w2 - y) * 2.0
        g = e * w2 * (1.0 - h * h) * lr
        w2 = w2 - h * (lr * e)
        b2 -= lr * e
        b1 -= g
        w1 -= np.outer(g, x)
    return time.perf_counter() - start, len(windows)


def main() -> None:
    args = repeated_options_unless_child(child, 3)
    if args is None:
        return
    names = ["nbeats_defaults"] if args.quick else list(CASES)
    repeats = 2 if args.quick else args.repeats
    load_before = os.getloadavg()
    began = time.perf_counter()
    results = run_children(__file__, names, False, "--repeats", str(repeats))
    numpy_seconds, numpy_windows = numpy_epoch()
    print("numpy one epoch", numpy_seconds, numpy_windows, flush=True)
    load_after = os.getloadavg()
    if args.quick:
        return
    write_results(results, numpy_seconds, load_before, load_after, time.perf_counter() - began)


def write_results(results: dict, numpy_seconds: float, load_before, load_after, wall: float) -> None:
    base = results["nbeats_defaults"]
    per_unit = base["fit"] / (base["windows"] * base["epochs"] * base["hidden"] * base["input"])
    numpy_fit = numpy_seconds * base["epochs"]
    lines = [
        "# N-BEATS and N-HiTS benchmark",
        "",
        *run_header(load_before, load_after, wall, [f"numpy {np.__version__}"]),
        "",
        f"A panel the size of the Tourism quarterly set: {SERIES} series of 30 to 130 steps (a level, a trend, a",
        "period-4 cycle and noise), backend \"cpu\", predict(8); each case in a child process of its own, seconds the",
        "shortest of 3 repeats, peak MB the child's VmHWM after the calls and base MB the same after building the frame.",
        "'Identical' says whether every repeat (a new forecaster fitted on the same frame) gave the same forecasts to",
        "the last bit. 'Inputs' are the network's (N-HiTS pools its 12-step window to 6). 'Fit / unit' divides the",
        "fit's time by windows x epochs x hidden units x inputs relative to the N-BEATS defaults. No library peer runs",
        "beside it: neuralforecast and darts need PyTorch, which has no CPU wheel for this Python here.",
        "",
        "| case | windows | epochs | hidden | inputs | fit s | predict(8) s | fit / unit | identical | peak MB | base MB | goal | status |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---|---|",
    ]
    for name, result in results.items():
        goal_seconds = CASES[name][2]
        unit = result["fit"] / (result["windows"] * result["epochs"] * result["hidden"] * result["input"]) / per_unit
        goal, status = "", ""
        if goal_seconds is not None:
            goal = f"fit < {goal_seconds:g} s, identical reruns"
            status = "met" if result["fit"] < goal_seconds and result["identical"] else "missed"
        lines.append(f"| {name} | {result['windows']} | {result['epochs']} | {result['hidden']} | {result['input']} | "
                     f"{result['fit']:.3f} | {result['predict']:.4f} | {unit:.2f} | "
                     f"{'yes' if result['identical'] else 'NO'} | {result['peak']:.0f} | {result['base']:.0f} | "
                     f"{goal} | {status} |")
    lines += [
        "",
        f"The same per-sample SGD in numpy (one vectorised update per sample) took {numpy_seconds:.2f} s for one epoch of",
        f"the N-BEATS defaults, about {numpy_fit:.0f} s for the 80 epochs: {numpy_fit / base['fit']:.0f} x the library's fit.",
        "Training is sequential by design (samples in order, one update each, no batching), so the fit runs on one",
        "core; its cost is the tanh layer's forward and backward pass per window and epoch. Forecasting steps every",
        "series' window once per horizon step (N-HiTS pools it first).",
        "",
    ]
    (RESULTS / "nbeats.md").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
