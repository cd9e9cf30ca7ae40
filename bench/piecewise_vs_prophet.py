"""Piecewise-linear seasonal benchmark: ferrolinde's PiecewiseLinearSeasonalForecaster against Prophet,
both with default settings, fit + predict(90), in one run.

Data: 100 seeded daily series of 3 years (level, slope, two changepoints at random days of the middle
of the span, weekly and yearly seasonality, Gaussian noise), and statsmodels' co2 (weekly, its gaps
filled by linear interpolation). The last 90 steps of every series are held out; both libraries fit
the rest and forecast 90 steps. ferrolinde fits all series of one frame on its default pool (8
threads here) and its time is the best of --repeats runs of fit + predict. Prophet fits one model per
series (its default settings, so its predict also draws 1000 samples for its 80 % intervals, while
ferrolinde's defaults ask for no intervals); it runs once in one process and once spread over 8
worker processes, and the faster run counts. Goal: ferrolinde at least 20x Prophet's speed, mean
absolute error on the held-out tail within 5 % of Prophet's (at most 1.05x). The report goes to
bench/results/piecewise.md.

    python bench/piecewise_vs_prophet.py            # full run
    python bench/piecewise_vs_prophet.py --quick    # 10 series, one repeat, Prophet in one process
"""

from __future__ import annotations

import argparse
import datetime
import logging
import multiprocessing
import os
import pathlib
import time
import warnings

import numpy as np

from bench_support import best_of, peer_load_line, machine_line

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
HORIZON = 90
DAYS = 3 * 365
SPEED_GOAL = 20.0
MAE_GOAL = 1.05
START = datetime.datetime(2021, 1, 4)


def synthetic_panel(series_count: int, seed: int = 2026) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(DAYS, dtype=float)
    panel = np.empty((series_count, DAYS))
    for index in range(series_count):
        level, slope = rng.uniform(50, 150), rng.uniform(-0.02, 0.05)
        first, second = np.sort(rng.choice(np.arange(200, 800), 2, replace=False))
        trend = level + slope * t + rng.uniform(-0.04, 0.04) * np.maximum(t - first, 0) + \
            rng.uniform(-0.04, 0.04) * np.maximum(t - second, 0)
        weekly = rng.uniform(1, 6) * np.sin(2 * np.pi * t / 7 + rng.uniform(0, 2 * np.pi))
        yearly = rng.uniform(3, 15) * np.sin(2 * np.pi * t / 365.25 + rng.uniform(0, 2 * np.pi))
        panel[index] = trend + weekly + yearly + rng.normal(0, rng.uniform(0.5, 3.0), DAYS)
    return panel


def co2_series():
    from statsmodels.datasets import co2

    data = co2.load_pandas().data["co2"].interpolate()
    return [stamp.to_pydatetime() for stamp in data.index], data.to_numpy(dtype=float)


def our_frame(ids, stamps, values, frequency):
    from ferrolinde import _native

    rows = [(series, stamp.isoformat(), float(value)) for series, series_stamps, series_values in zip(ids, stamps, values)
            for stamp, value in zip(series_stamps, series_values)]
    return _native.ForecastFrame(rows, frequency)


# Not the goal's settings: a changepoint penalty strong enough for targets around 100, to show how much of
# the MAE gap the default penalty (0.05 on the target's own scale) accounts for.
STIFF_TREND = {"changepoint_l2_regularization": 1e4}


def run_ours(frame, **options):
    from ferrolinde import _native

    model = _native.PiecewiseLinearSeasonalForecaster(**options)
    model.fit(frame)
    return model.predict(HORIZON)


def our_forecasts(result, ids):
    by_series = {series: [] for series in ids}
    for series, _stamp, _horizon, _model, mean in result.predictions():
        by_series[series].append(mean)
    return [np.array(by_series[series]) for series in ids]


def prophet_one(job):
    stamps, values, frequency = job
    import pandas as pd
    from prophet import Prophet

    logging.getLogger("cmdstanpy").setLevel(logging.WARNING)
    logging.getLogger("prophet").setLevel(logging.WARNING)
    model = Prophet()
    model.fit(pd.DataFrame({"ds": pd.to_datetime(stamps), "y": values}))
    future = model.make_future_dataframe(periods=HORIZON, freq=frequency, include_history=False)
    return model.predict(future)["yhat"].to_numpy()


def run_prophet(jobs, processes):
    if processes == 1:
        return [prophet_one(job) for job in jobs]
    with multiprocessing.get_context("spawn").Pool(processes) as pool:
        return pool.map(prophet_one, jobs, chunksize=1)


def mae(forecasts, tails):
    return float(np.mean([np.mean(np.abs(forecast - tail)) for forecast, tail in zip(forecasts, tails)]))


def case(name, ids, stamps, values, frequency, peer_frequency, repeats, quick):
    train_stamps = [s[:-HORIZON] for s in stamps]
    train_values = [v[:-HORIZON] for v in values]
    tails = [v[-HORIZON:] for v in values]
    started = time.perf_counter()
    frame = our_frame(ids, train_stamps, train_values, frequency)
    frame_seconds = time.perf_counter() - started
    ours_seconds, result = best_of(repeats, lambda: run_ours(frame))
    ours = our_forecasts(result, ids)
    stiff = our_forecasts(run_ours(frame, **STIFF_TREND), ids)
    jobs = [(s, v, peer_frequency) for s, v in zip(train_stamps, train_values)]
    prophet_one(jobs[0])  # warm-up: imports and the Stan model load
    peer_runs = {}
    for processes in ((1,) if quick else (1, 8)):
        started = time.perf_counter()
        peer = run_prophet(jobs, processes)
        peer_runs[processes] = (time.perf_counter() - started, peer)
    processes, (peer_seconds, peer) = min(peer_runs.items(), key=lambda item: item[1][0])
    return {
        "name": name, "series": len(ids), "frame_seconds": frame_seconds, "ours_seconds": ours_seconds,
        "peer_seconds": peer_seconds, "peer_processes": processes,
        "peer_times": {p: t for p, (t, _) in peer_runs.items()},
        "ours_mae": mae(ours, tails), "peer_mae": mae(peer, tails), "stiff_mae": mae(stiff, tails),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child", default=None)  # run.py passes its arguments on; unused here
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    import prophet
    import statsmodels

    from ferrolinde import _native

    series_count = 10 if args.quick else 100
    repeats = 1 if args.quick else args.repeats
    load_before = os.getloadavg()
    wall = time.perf_counter()

    panel = synthetic_panel(series_count)
    daily = [START + datetime.timedelta(days=day) for day in range(DAYS)]
    ids = [f"s{index:03d}" for index in range(series_count)]
    cases = [case("synthetic daily panel", ids, [daily] * series_count, list(panel), "D", "D", repeats, args.quick)]
    co2_stamps, co2_values = co2_series()
    cases.append(case("statsmodels co2 (weekly)", ["co2"], [co2_stamps], [co2_values], "W", "W-SAT", repeats, args.quick))

    load_after = os.getloadavg()
    wall = time.perf_counter() - wall
    lines = [
        "# Piecewise-linear seasonal forecaster against Prophet",
        "",
        f"Run of {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, `python bench/piecewise_vs_prophet.py"
        f"{' --quick' if args.quick else ''}`; {machine_line()[2:]}; Python with ferrolinde (this branch), "
        f"prophet {prophet.__version__}, statsmodels {statsmodels.__version__}. Wall time {wall:.0f} s.",
        "",
        peer_load_line(load_before, load_after),
        "",
        "Both with default settings, fit + predict(90) on the series less their last 90 steps; ferrolinde fits every "
        f"series of one frame on its default pool ({os.cpu_count()} threads), best of {repeats}; Prophet one model per "
        "series, the faster of one process and 8 worker processes (after a warm-up fit). Prophet's default predict "
        "also draws 1000 samples for its 80 % intervals; ferrolinde's defaults ask for no intervals. MAE is the mean "
        "over series of the mean absolute error on the held-out 90 steps. Goal: speed ratio >= 20, MAE ratio <= 1.05.",
        "",
        "| data | series | ferrolinde | Prophet (processes) | speed ratio | ferrolinde MAE | Prophet MAE | MAE ratio | goal |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    missed, notes = [], []
    for c in cases:
        speed = c["peer_seconds"] / c["ours_seconds"]
        ratio = c["ours_mae"] / c["peer_mae"]
        met = speed >= SPEED_GOAL and ratio <= MAE_GOAL
        if not met:
            missed.append(c["name"])
        peer_times = ", ".join(f"{p} process{'es' if p > 1 else ''}: {t:.1f} s" for p, t in c["peer_times"].items())
        lines.append(
            f"| {c['name']} | {c['series']} | {c['ours_seconds'] * 1000:.0f} ms | {c['peer_seconds']:.2f} s "
            f"({c['peer_processes']}) | {speed:.0f} | {c['ours_mae']:.3f} | {c['peer_mae']:.3f} | {ratio:.3f} | "
            f"{'met' if met else 'missed'} |")
        notes.append(f"- {c['name']}: Prophet runs {peer_times}; ferrolinde's ForecastFrame built in "
                     f"{c['frame_seconds'] * 1000:.0f} ms (not timed). With changepoint_l2_regularization=1e4 "
                     f"(not the default) ferrolinde's MAE is {c['stiff_mae']:.3f} (ratio {c['stiff_mae'] / c['peer_mae']:.3f}).")
    lines += ["", *notes, f"- Goal missed for: {', '.join(missed) if missed else 'none'}."]
    text = "\n".join(lines) + "\n"
    if not args.quick:
        RESULTS.mkdir(exist_ok=True)
        (RESULTS / "piecewise.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
