"""Automatic forecaster benchmark: a 5-fold rolling-origin backtest of ferrolinde's
AutoForecastModel (RollingOriginBacktester.run_auto_forecast, folds in parallel on the default
pool) against statsforecast's cross_validation with AutoETS, AutoARIMA and SeasonalNaive, on the
same panel, in one run.

Panel: 300 seeded daily series of 400 points (level, trend, weekly season, a level shift in some
series, noise). Five folds of 14 steps, the origin moving 14 steps each time. Each side runs once;
statsforecast runs with n_jobs=8 after a warm-up call on a small panel, so its compiled kernels
load outside the timing. Accuracy: MASE per series and fold (scale: the seasonal naive error of
the fold's training part, m = 7), averaged. Goals: ferrolinde at most 1.0x statsforecast's time;
the automatic model's MASE at most that of statsforecast's best single model. The report goes to
bench/results/auto_forecast.md.

    python bench/auto_forecast_vs_statsforecast.py            # full run
    python bench/auto_forecast_vs_statsforecast.py --quick    # 60 series of 200 points
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib
import time
import warnings

import numpy as np

from bench_support import peak_rss_mb, peer_load_line, run_header, seasonal_panel

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
HORIZON = 14
FOLDS = 5
SEASON = 7
GOAL = 1.0
START = datetime.date(2020, 1, 1)


def series_id(index: int) -> str:
    return f"s{index:04d}"


def mase(train: np.ndarray, actual: np.ndarray, forecast: np.ndarray) -> float:
    scale = np.mean(np.abs(train[SEASON:] - train[:-SEASON]))
    return float(np.mean(np.abs(actual - forecast)) / scale)


def run_ours(values: np.ndarray):
    from ferrolinde import _native as n

    days = [(START + datetime.timedelta(days=k)).isoformat() for k in range(values.shape[1])]
    rows = [(series_id(s), days[k], float(values[s, k])) for s in range(values.shape[0]) for k in range(values.shape[1])]
    frame = n.ForecastFrame(rows, "D")
    splitter = n.RollingOriginSplitter(HORIZON, HORIZON, values.shape[1] - FOLDS * HORIZON, None, FOLDS, "expanding")
    backtester = n.RollingOriginBacktester(splitter)
    model = n.AutoForecastModel(max_direct_horizon=HORIZON, season_length=SEASON)
    start = time.perf_counter()
    result = backtester.run_auto_forecast(model, frame)
    seconds = time.perf_counter() - start
    scores = []
    for fold in result.folds:
        cut = values.shape[1] - FOLDS * HORIZON + HORIZON * int(fold.fold.fold_id[5:])
        forecasts = {}
        for sid, _, horizon, _, mean in fold.predictions:
            forecasts.setdefault(sid, {})[horizon] = mean
        for s in range(values.shape[0]):
            forecast = np.array([forecasts[series_id(s)][h] for h in range(1, HORIZON + 1)])
            scores.append(mase(values[s, :cut], values[s, cut:cut + HORIZON], forecast))
    return seconds, float(np.mean(scores))


def peer_frame(values: np.ndarray):
    import pandas as pd

    count, length = values.shape
    return pd.DataFrame({
        "unique_id": np.repeat([series_id(s) for s in range(count)], length),
        "ds": np.tile(pd.date_range(START.isoformat(), periods=length, freq="D"), count),
        "y": values.reshape(-1),
    })


def run_peer(values: np.ndarray, jobs: int):
    from statsforecast import StatsForecast
    from statsforecast.models import AutoARIMA, AutoETS, SeasonalNaive

    def cross_validation(panel):
        forecaster = StatsForecast(models=[AutoETS(season_length=SEASON), AutoARIMA(season_length=SEASON),
                                           SeasonalNaive(season_length=SEASON)], freq="D", n_jobs=jobs)
        return forecaster.cross_validation(df=panel, h=HORIZON, step_size=HORIZON, n_windows=FOLDS)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cross_validation(peer_frame(values[:4, :120]))
        panel = peer_frame(values)
        start = time.perf_counter()
        cv = cross_validation(panel)
        seconds = time.perf_counter() - start
    cv = cv.reset_index() if "unique_id" not in cv.columns else cv
    scores = {"AutoETS": [], "AutoARIMA": [], "SeasonalNaive": []}
    day0 = np.datetime64(START.isoformat())
    for (sid, cutoff), group in cv.groupby(["unique_id", "cutoff"]):
        s = int(sid[1:])
        cut = int((np.datetime64(cutoff, "D") - day0).astype(int)) + 1
        group = group.sort_values("ds")
        for name in scores:
            scores[name].append(mase(values[s, :cut], group["y"].to_numpy(), group[name].to_numpy()))
    return seconds, {name: float(np.mean(list_)) for name, list_ in scores.items()}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    count, length = (60, 200) if args.quick else (300, 400)
    values = seasonal_panel(count, length, SEASON, level_shifts=True)
    load_before = os.getloadavg()
    wall = time.perf_counter()
    our_seconds, our_mase = run_ours(values)
    our_rss = peak_rss_mb()
    print(f"ferrolinde: {our_seconds:.1f} s, MASE {our_mase:.4f}", flush=True)
    peer_seconds, peer_mase = run_peer(values, args.jobs)
    print(f"statsforecast: {peer_seconds:.1f} s, MASE {peer_mase}", flush=True)
    load_after = os.getloadavg()
    wall = time.perf_counter() - wall

    import ferrolinde  # noqa: F401
    import statsforecast

    best_name = min(peer_mase, key=peer_mase.get)
    ratio = our_seconds / peer_seconds
    lines = [
        "# Automatic forecaster: 5-fold backtest against statsforecast cross-validation",
        "",
        *run_header(load_before, load_after, wall, [f"numpy {np.__version__}", f"statsforecast {statsforecast.__version__}"]),
        "",
        f"Panel: {count} seeded daily series of {length} points; {FOLDS} folds of {HORIZON} steps, step {HORIZON}. "
        f"ferrolinde: `RollingOriginBacktester.run_auto_forecast` with `AutoForecastModel(max_direct_horizon={HORIZON})` "
        f"(all 13 candidates, default boosting), folds on the default pool ({os.cpu_count()} logical CPUs). "
        f"statsforecast: `cross_validation` with AutoETS, AutoARIMA and SeasonalNaive (season 7), n_jobs={args.jobs}, "
        "one run after a warm-up call. MASE: per series and fold, scaled by the fold's in-sample seasonal naive "
        "error (m = 7), averaged." + (" Quick run (smaller panel)." if args.quick else ""),
        "",
        "| | time (s) | MASE |",
        "|---|---:|---:|",
        f"| ferrolinde AutoForecastModel | {our_seconds:.1f} | {our_mase:.4f} |",
        *[f"| statsforecast {name} | {peer_seconds:.1f} (all three) | {value:.4f} |" for name, value in peer_mase.items()],
        "",
        f"- Time ratio ferrolinde / statsforecast: {ratio:.2f}x (goal at most {GOAL}x): {'met' if ratio <= GOAL else 'missed'}.",
        f"- MASE of the automatic model against statsforecast's best single model ({best_name}, {peer_mase[best_name]:.4f}): "
        f"{'met' if our_mase <= peer_mase[best_name] else 'missed'}.",
        f"- Peak RSS of the process after the ferrolinde run: {our_rss:.0f} MB.",
        f"- {peer_load_line(load_before, load_after)}",
        "",
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "auto_forecast.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
