"""Global lag-model benchmark: ferrolinde's FerrolindeLagForecaster against mlforecast with LightGBM on
the same features, boosting rounds and horizon, in one run.

Panel: 1,000 seeded daily series of 500 training points (level, trend, weekly season, noise) and 28
held-out points. Features: target lags 1 to 14 and the mean of the last 7 targets (mlforecast's
RollingMean(7) on lag 1); no calendar or date features. Both train 100 boosting rounds at learning
rate 0.05 with trees of depth 4 (16 leaves) and at least 20 rows per leaf, then forecast 28 steps
recursively. Each library runs in a process of its own (so neither's idle worker threads compete with
the other's), mlforecast after a warm-up fit on a small panel that loads its compiled kernels; the
time is one run of fit + predict on the cores the run is pinned to (one by default: on a loaded
shared machine LightGBM's OpenMP threads thrash when they share cores with other work; --cpus 0 uses
every core). Frame and DataFrame
construction are timed apart. Accuracy is the mean MASE over series (scale: the in-sample seasonal
naive error, m = 7). Goal: ferrolinde at most 1.0x mlforecast's time, MASE within 2 %. The report goes
to bench/results/lag_models.md.

    python bench/lag_models_vs_mlforecast.py            # full run
    python bench/lag_models_vs_mlforecast.py --quick    # 100 series
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import resource
import sys
import time

import numpy as np

from bench_support import child_result
from local_models_vs_statsforecast import synthetic_panel  # the same seeded weekly panel

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
TIME_GOAL = 1.0
MASE_GOAL = 0.02
HORIZON = 28
SEASON = 7
TRAIN = 500
LAGS = list(range(1, 15))
ROUNDS = 100
LEARNING_RATE = 0.05
DEPTH = 4
MIN_LEAF = 20


def mean_mase(train: np.ndarray, actual: np.ndarray, forecast: np.ndarray) -> float:
    scale = np.mean(np.abs(train[:, SEASON:] - train[:, :-SEASON]), axis=1)
    return float(np.mean(np.mean(np.abs(actual - forecast), axis=1) / scale))


def dates(count: int) -> list[str]:
    start = datetime.date(2024, 1, 1)
    return [(start + datetime.timedelta(days=day)).isoformat() for day in range(count)]


def run_ferrolinde(train: np.ndarray) -> tuple[np.ndarray, float, float]:
    from ferrolinde import _native as n

    stamps = dates(train.shape[1])
    started = time.perf_counter()
    rows = [(f"s{series:04d}", stamps[t], float(train[series, t])) for series in range(train.shape[0])
            for t in range(train.shape[1])]
    frame = n.ForecastFrame(rows, "D")
    build = time.perf_counter() - started
    model = n.FerrolindeLagForecaster(lags=LAGS, rolling_windows=[7], rolling_std_windows=[], rolling_min_windows=[],
                                      rolling_max_windows=[], calendar_features=False, trend_features=False,
                                      n_estimators=ROUNDS, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                                      min_samples_leaf=MIN_LEAF)
    started = time.perf_counter()
    model.fit(frame)
    result = model.predict(HORIZON)
    elapsed = time.perf_counter() - started
    means = np.array([p[4] for p in result.predictions()]).reshape(train.shape[0], HORIZON)
    return means, elapsed, build


def run_mlforecast(train: np.ndarray) -> tuple[np.ndarray, float, float]:
    import lightgbm as lgb
    import pandas as pd
    from mlforecast import MLForecast
    from mlforecast.lag_transforms import RollingMean

    def frame_of(values: np.ndarray) -> "pd.DataFrame":
        series_count, length = values.shape
        return pd.DataFrame({
            "unique_id": np.repeat([f"s{series:04d}" for series in range(series_count)], length),
            "ds": np.tile(pd.date_range("2024-01-01", periods=length, freq="D").to_numpy(), series_count),
            "y": values.reshape(-1),
        })

    def forecaster_of() -> "MLForecast":
        model = lgb.LGBMRegressor(n_estimators=ROUNDS, learning_rate=LEARNING_RATE, max_depth=DEPTH,
                                  num_leaves=2 ** DEPTH, min_child_samples=MIN_LEAF, verbose=-1,
                                  n_jobs=len(os.sched_getaffinity(0)))
        return MLForecast(models={"lgbm": model}, freq="D", lags=LAGS, lag_transforms={1: [RollingMean(window_size=7)]})

    forecaster_of().fit(frame_of(train[:5, :60])).predict(2)
    series_count = train.shape[0]
    started = time.perf_counter()
    df = frame_of(train)
    build = time.perf_counter() - started
    forecaster = forecaster_of()
    started = time.perf_counter()
    forecaster.fit(df)
    predictions = forecaster.predict(HORIZON)
    elapsed = time.perf_counter() - started
    predictions = predictions.sort_values(["unique_id", "ds"])
    return predictions["lgbm"].to_numpy().reshape(series_count, HORIZON), elapsed, build


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--run", choices=["ferrolinde", "mlforecast"], help=argparse.SUPPRESS)
    parser.add_argument("--cpus", type=int, default=1,
                        help="pin both runs to the first N cores, 0 for all (each library uses every core it may "
                             "run on); one core by default, the comparison that holds on a loaded shared machine")
    args = parser.parse_args()
    if args.cpus > 0 and not args.run:
        # Set before either library starts its threads: the worker pool and OpenMP size themselves
        # from the process's affinity.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cpus])
    cores = len(os.sched_getaffinity(0))
    series_count = 100 if args.quick else 1000
    panel = synthetic_panel(series_count, TRAIN + HORIZON)
    train, actual = panel[:, :TRAIN], panel[:, TRAIN:]

    if args.run:
        runner = run_ferrolinde if args.run == "ferrolinde" else run_mlforecast
        forecasts, elapsed, build = runner(train)
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        json.dump({"forecasts": forecasts.tolist(), "elapsed": elapsed, "build": build, "rss": rss}, sys.stdout)
        return

    def in_child(library: str) -> dict:
        return child_result([__file__, "--run", library, "--cpus", "0"] + (["--quick"] if args.quick else []))

    load_before = os.getloadavg()
    ours_run = in_child("ferrolinde")
    peer_run = in_child("mlforecast")
    load_after = os.getloadavg()
    ours, our_time, our_build, our_rss = np.array(ours_run["forecasts"]), ours_run["elapsed"], ours_run["build"], ours_run["rss"]
    peer, peer_time, peer_build, peer_rss = np.array(peer_run["forecasts"]), peer_run["elapsed"], peer_run["build"], peer_run["rss"]

    our_mase = mean_mase(train, actual, ours)
    peer_mase = mean_mase(train, actual, peer)
    ratio = our_time / peer_time
    mase_gap = our_mase / peer_mase - 1.0
    time_met = ratio <= TIME_GOAL
    mase_met = abs(mase_gap) <= MASE_GOAL or our_mase <= peer_mase
    lines = [
        "# Global lag model: FerrolindeLagForecaster vs mlforecast + LightGBM",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {platform.machine()}, "
        f"{cores} of {os.cpu_count()} logical cores; load average before {load_before[0]:.2f}, after {load_after[0]:.2f}.",
        f"Panel: {series_count} daily series x {TRAIN} training points, horizon {HORIZON}; lags 1-14 and a "
        f"7-day rolling mean; {ROUNDS} rounds, learning rate {LEARNING_RATE}, depth {DEPTH} ({2 ** DEPTH} leaves), "
        f"{MIN_LEAF} rows per leaf; one run each.",
        "",
        "| library | fit + predict (s) | frame build (s) | mean MASE |",
        "|---|---|---|---|",
        f"| ferrolinde | {our_time:.3f} | {our_build:.3f} | {our_mase:.4f} |",
        f"| mlforecast + LightGBM | {peer_time:.3f} | {peer_build:.3f} | {peer_mase:.4f} |",
        "",
        f"Time ratio (ferrolinde / mlforecast): {ratio:.2f} (goal <= {TIME_GOAL:.1f}: {'met' if time_met else 'missed'}).",
        f"MASE gap: {100 * mase_gap:+.2f} % (goal within {100 * MASE_GOAL:.0f} %: {'met' if mase_met else 'missed'}).",
        f"Peak RSS of each process: ferrolinde {our_rss:.0f} MiB, mlforecast {peer_rss:.0f} MiB.",
        "",
    ]
    text = "\n".join(lines)
    print(text)
    if not args.quick:
        RESULTS.mkdir(exist_ok=True)
        (RESULTS / "lag_models.md").write_text(text)


if __name__ == "__main__":
    main()
