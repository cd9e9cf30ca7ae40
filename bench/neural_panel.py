"""Neural panel forecaster benchmark: fit and predict(30) with the default options on a panel of
100 daily series x 500 rows, and the growth of the fit's cost with windows x epochs x weights.

There is no peer in the run: the natural one (NeuralProphet) needs PyTorch, which has no CPU wheel
for this Python here. The goals are absolute (fit < 2 s, predict(30) < 50 ms) and the cost must grow
linearly in windows x epochs x network weights.

Each measurement runs in a child process (this script re-invoked with --child) so that its peak
resident memory (VmHWM) is its own. Times are the shortest of the repeats.

    python bench/neural_panel.py            # full run (about a minute)
    python bench/neural_panel.py --quick    # small smoke run (prints, writes no results)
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

# name: (series, rows, options, goal seconds of fit, goal seconds of predict(30))
CASES = {
    "defaults": (100, 500, {}, 2.0, 0.05),
    "half_series": (50, 500, {}, None, None),
    "half_epochs": (100, 500, {"epochs": 40}, None, None),
    "hidden_8": (100, 500, {"ar_layers": [8]}, None, None),
    "hidden_32": (100, 500, {"ar_layers": [32]}, None, None),
    "seasonal_quantiles": (100, 500, {"weekly_fourier_order": 3, "yearly_fourier_order": 2,
                                       "quantiles": [0.1, 0.9], "n_forecasts": 7}, None, None),
}


def panel_rows(series: int, rows: int) -> list:
    rng = np.random.default_rng(11)
    start = datetime.datetime(2020, 1, 1)
    stamps = [(start + datetime.timedelta(days=day)).strftime("%Y-%m-%d") for day in range(rows)]
    out = []
    for index in range(series):
        level = rng.normal() * 5.0
        noise = rng.normal(size=rows) * 0.1
        for day in range(rows):
            out.append((f"s{index:03d}", stamps[day], level + 0.01 * day + math.sin(2 * math.pi * day / 7) + noise[day]))
    return out


def child(name: str, repeats: int) -> dict:
    from ferrolinde import _native

    series, rows, options, _, _ = CASES[name]
    frame = _native.ForecastFrame(panel_rows(series, rows), "D")
    base = peak_rss_mb()
    fit_best, predict_best = float("inf"), float("inf")
    for _ in range(repeats):
        model = _native.NeuralPanelForecaster(backend="cpu", **options)
        start = time.perf_counter()
        model.fit(frame)
        fit_best = min(fit_best, time.perf_counter() - start)
        start = time.perf_counter()
        model.predict(30)
        predict_best = min(predict_best, time.perf_counter() - start)
    config = json.loads(model.metadata_json())["config"]
    sizes = [config["n_lags"], *config["ar_layers"], len(config["quantiles"]) * config["n_forecasts"]]
    weights = sum(a * b + b for a, b in zip(sizes[:-1], sizes[1:]))
    windows = series * (rows - config["n_lags"] - config["n_forecasts"] + 1)
    return dict(fit=fit_best, predict=predict_best, peak=peak_rss_mb(), base=base, windows=windows,
                epochs=config["epochs"], weights=weights)


def main() -> None:
    args = repeated_options_unless_child(child, 3)
    if args is None:
        return
    names = ["defaults"] if args.quick else list(CASES)
    repeats = 1 if args.quick else args.repeats
    load_before = os.getloadavg()
    began = time.perf_counter()
    results = run_children(__file__, names, False, "--repeats", str(repeats))
    load_after = os.getloadavg()
    if args.quick:
        return
    write_results(results, load_before, load_after, time.perf_counter() - began)


def write_results(results: dict, load_before, load_after, wall: float) -> None:
    base = results["defaults"]
    per_unit = base["fit"] / (base["windows"] * base["epochs"] * base["weights"])
    lines = [
        "# Neural panel forecaster benchmark",
        "",
        *run_header(load_before, load_after, wall, [f"numpy {np.__version__}"]),
        "",
        "Daily panels with a level per series, a slow trend, a weekly cycle and noise; backend \"cpu\"; each case in a",
        "child process of its own, seconds the shortest of 3 repeats, peak MB the child's VmHWM after the calls and",
        "base MB the same after building the frame. No peer runs beside it: NeuralProphet, the natural one, needs",
        "PyTorch, which has no CPU wheel for this Python here. 'Fit / unit' divides the fit's time by windows x",
        "epochs x network weights relative to the defaults; it stays near 1 where the cost grows linearly.",
        "",
        "| case | windows | epochs | weights | fit s | predict(30) s | fit / unit | peak MB | base MB | goal | status |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|",
    ]
    for name, result in results.items():
        _, _, _, fit_goal, predict_goal = CASES[name]
        unit = result["fit"] / (result["windows"] * result["epochs"] * result["weights"]) / per_unit
        goal, status = "", ""
        if fit_goal is not None:
            goal = f"fit < {fit_goal:g} s, predict(30) < {predict_goal * 1000:g} ms"
            status = "met" if result["fit"] < fit_goal and result["predict"] < predict_goal else "missed"
        lines.append(f"| {name} | {result['windows']} | {result['epochs']} | {result['weights']} | {result['fit']:.3f} | "
                     f"{result['predict']:.4f} | {unit:.2f} | {result['peak']:.0f} | {result['base']:.0f} | {goal} | {status} |")
    lines += [
        "",
        "The fit's fixed part (features, trend, feature weights, residual pass) is small next to training, whose cost is",
        "one per-sample Adam step per window, epoch and weight, sequential by design (samples in order, no shuffling).",
        "With the defaults (8 lags, one output, no hidden layer) the network has 9 weights, so the fixed part weighs",
        "more there and a larger network costs less per weight. Forecasting runs each network once per series (the CPU",
        "dense layer, series in parallel) and steps the features, trend and quantiles per step.",
        "",
    ]
    (RESULTS / "neural_panel.md").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
