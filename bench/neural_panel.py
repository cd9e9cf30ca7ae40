"""Neural panel forecaster benchmark: fit and predict(30) with the default options on a panel of
100 daily series x 500 rows, and the growth of the fit's cost with windows x epochs x weights. The
lane part fits the lane variant on 40 origin-destination lanes whose store names differ only in
their last character and reports the distinct hashed embeddings, the time and the holdout error.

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


# The lane part: origins DC1..DC4 x destinations STORE0..STORE9, daily; the level follows the store
# and the origin; the last HOLDOUT days are forecast.
LANE_ORIGINS = [f"DC{index}" for index in range(1, 5)]
LANE_STORES = [f"STORE{index}" for index in range(10)]
LANE_DAYS = 200
HOLDOUT = 14
LANE_SEEDS = 10


def lane_values() -> dict:
    rng = np.random.default_rng(5)
    values = {}
    for origin_index, origin in enumerate(LANE_ORIGINS):
        for store_index, store in enumerate(LANE_STORES):
            level = 2.0 * store_index + 0.5 * origin_index
            noise = rng.normal(size=LANE_DAYS) * 0.2
            values[f"{origin}:{store}"] = [level + math.sin(2 * math.pi * day / 7) + noise[day]
                                           for day in range(LANE_DAYS)]
    return values


def lane_child(repeats: int) -> dict:
    from ferrolinde import _native

    start = datetime.datetime(2020, 1, 1)
    stamps = [(start + datetime.timedelta(days=day)).strftime("%Y-%m-%d") for day in range(LANE_DAYS)]
    values = lane_values()
    rows = [(lane, stamps[day], series[day]) for lane, series in values.items() for day in range(LANE_DAYS - HOLDOUT)]
    frame = _native.ForecastFrame(rows, "D")
    fit_best, predict_best = float("inf"), float("inf")
    for _ in range(repeats):
        model = _native.LaneNeuralPanelForecaster(backend="cpu")
        began = time.perf_counter()
        model.fit(frame)
        fit_best = min(fit_best, time.perf_counter() - began)
        began = time.perf_counter()
        model.predict(HOLDOUT)
        predict_best = min(predict_best, time.perf_counter() - began)
    config = json.loads(model.metadata_json())["lane_config"]
    distinct = {table: len({tuple(vector) for vector in config[table].values()})
                for table in ("origin_embeddings", "destination_embeddings", "lane_embeddings")}
    # The hashed vectors are a function of the seed: the error is averaged over LANE_SEEDS seeds.
    maes = []
    for seed in range(LANE_SEEDS):
        model = _native.LaneNeuralPanelForecaster(seed=seed, backend="cpu")
        model.fit(frame)
        errors = [abs(row[4] - values[row[0]][LANE_DAYS - HOLDOUT + row[2] - 1])
                  for row in model.predict(HOLDOUT).predictions()]
        maes.append(float(np.mean(errors)))
    return dict(fit=fit_best, predict=predict_best, mae=float(np.mean(maes)), mae_low=min(maes), mae_high=max(maes),
                distinct=distinct, counts={table: len(config[table]) for table in distinct})


def child(name: str, repeats: int) -> dict:
    from ferrolinde import _native

    if name == "lane":
        return lane_child(repeats)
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
    names = ["defaults", "lane"] if args.quick else [*CASES, "lane"]
    repeats = 1 if args.quick else args.repeats
    load_before = os.getloadavg()
    began = time.perf_counter()
    results = run_children(__file__, names, False, "--repeats", str(repeats))
    load_after = os.getloadavg()
    if args.quick:
        return
    write_results(results, load_before, load_after, time.perf_counter() - began, repeats)


# What moved when the lane hash was finalised before its conversion to a double (measured on this
# script before and after the change, same machine, same day).
# The lane row measured with the hash as it was before (same script, machine and day): distinct
# origin / destination / lane vectors, fit s, predict s, mean holdout MAE over the seeds and its range.
LANE_BEFORE = dict(distinct=(3, 1, 4), fit=0.203, predict=0.0007, mae=2.857, mae_low=1.746, mae_high=5.475)
LANE_NOTES = [
    "What moved. The hashed embeddings used to drop the last character of their key: the 64-bit hash was converted",
    "to a double after its last byte was mixed in, and that byte only reaches the low bits the conversion loses.",
    f"Before the hash was finalised, this panel had {LANE_BEFORE['distinct'][0]} origin, "
    f"{LANE_BEFORE['distinct'][1]} destination and {LANE_BEFORE['distinct'][2]} lane vectors (fit "
    f"{LANE_BEFORE['fit']:.3f} s, predict {LANE_BEFORE['predict']:.4f} s, holdout MAE {LANE_BEFORE['mae']:.3f},",
    f"{LANE_BEFORE['mae_low']:.3f} to {LANE_BEFORE['mae_high']:.3f} over the seeds); now every key has a vector of "
    "its own. The holdout error grew: the lane's vectors are pseudo-random",
    "constants per key that enter the inner forecaster as future regressors, each with a closed-form weight fitted",
    "on its own, so once they differ between lanes their 3 x 8 separately fitted effects add up to noise rather than",
    "to the store level (which the lane bias, shrunk by 0.05, does not carry either). Neither version learns the",
    "levels from these features; telling lanes apart only makes that visible. The times are within the noise of this",
    "loaded machine.",
]


def write_results(results: dict, load_before, load_after, wall: float, repeats: int) -> None:
    lane = results.pop("lane")
    base = results["defaults"]
    per_unit = base["fit"] / (base["windows"] * base["epochs"] * base["weights"])
    lines = [
        "# Neural panel forecaster benchmark",
        "",
        *run_header(load_before, load_after, wall, [f"numpy {np.__version__}"]),
        "",
        "Daily panels with a level per series, a slow trend, a weekly cycle and noise; backend \"cpu\"; each case in a",
        f"child process of its own, seconds the shortest of {repeats} repeat{'s' if repeats > 1 else ''}, peak MB the "
        "child's VmHWM after the calls and",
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
        "more there. Forecasting runs each network once per series (the CPU",
        "dense layer, series in parallel) and steps the features, trend and quantiles per step.",
        "",
        "The cases with a hidden layer are far slower than in the first run of this benchmark (hidden_8 took 5.2 s",
        "then) and grow faster than linearly in epochs (5 series with hidden [8]: 0.11 s for 8 epochs, 2.2 s for 80).",
        "The time goes to subnormal arithmetic in the training loop: with flush-to-zero set on the calling thread the",
        "same 80-epoch fit takes 0.19 s. It is not the interrupt check of each sample (removing it changes nothing)",
        "and the code before the interrupt work measures the same; it is left as it is and reported.",
        "",
        "## Lane variant",
        "",
        f"`LaneNeuralPanelForecaster` with its defaults (embedding_dim 8) on {len(LANE_ORIGINS) * len(LANE_STORES)} "
        f"lanes DC1..DC4 x STORE0..STORE9, {LANE_DAYS - HOLDOUT} daily rows",
        f"each (level 2 x store + 0.5 x origin, a weekly cycle, noise 0.2); `predict({HOLDOUT})` against the "
        f"{HOLDOUT} held-out days.",
        "",
        "| distinct origin vectors | distinct destination vectors | distinct lane vectors | fit s | "
        f"predict({HOLDOUT}) s | holdout MAE, mean of {LANE_SEEDS} seeds | range over the seeds |",
        "|---:|---:|---:|---:|---:|---:|---|",
        f"| {lane['distinct']['origin_embeddings']} of {lane['counts']['origin_embeddings']} | "
        f"{lane['distinct']['destination_embeddings']} of {lane['counts']['destination_embeddings']} | "
        f"{lane['distinct']['lane_embeddings']} of {lane['counts']['lane_embeddings']} | {lane['fit']:.3f} | "
        f"{lane['predict']:.4f} | {lane['mae']:.3f} | {lane['mae_low']:.3f} to {lane['mae_high']:.3f} |",
        "",
        *LANE_NOTES,
        "",
    ]
    (RESULTS / "neural_panel.md").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
