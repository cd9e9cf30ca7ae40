"""Hourly panel benchmark: which of ferrolinde's models suits hourly data with a daily and a weekly
cycle, with which options, and what a fit costs there, against statsforecast's MSTL.

Panel: 20 seeded hourly series of 8 weeks (1,344 hours): a level, a daily profile (two harmonics)
that is weaker at the weekend, a weekend dip, a slight trend and Gaussian noise. Three rolling-origin
folds of 48 hours, 48 hours apart (`RollingOriginSplitter(horizon=48, step=48, min_train_size=1200,
n_splits=3)`, so the last fold ends at the last hour). Every model is fitted on each fold's training
rows and forecasts 48 hours; a fold is scored on all its validation rows together, MASE as the
backtester computes it (the fold's MAE over one pooled scale, the mean of |y[t] - y[t - 24]| over the
fold's training rows of every series), and a model's figure is the mean over the folds. Times: the
mean over the folds of fit and of predict(48), wall clock.

ferrolinde runs on FERROLINDE_NUM_THREADS threads (the report names the count), statsforecast with
n_jobs=1. The default automatic model (`AutoForecastModel(season_length=24, max_direct_horizon=48)`)
costs minutes a fit here and runs only with --with-default-auto. The report goes to
bench/results/hourly_panel.md.

    FERROLINDE_NUM_THREADS=3 nice python bench/hourly_panel_models.py
    FERROLINDE_NUM_THREADS=3 nice python bench/hourly_panel_models.py --with-default-auto
    python bench/hourly_panel_models.py --quick          # 4 series, one fold, prints only
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import time
import warnings

import numpy as np

from bench_support import notes_lines, peer_load_line, run_header

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
SERIES = 20
HOURS = 8 * 168
HORIZON = 48
FOLDS = 3
MASE_SEASON = 24
START = np.datetime64("2024-01-01T00:00:00")  # a Monday, midnight

HOURLY_LAGS = [1, 2, 3, 24, 48, 168, 336]
HOURLY_WINDOWS = [24, 168]


def panel(series_count: int, hours: int, seed: int = 2026) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(hours)
    hour, weekday = t % 24, (t // 24) % 7
    weekend = weekday >= 5
    values = np.empty((series_count, hours))
    for index in range(series_count):
        level = rng.uniform(50, 150)
        phase = rng.uniform(0, 2 * np.pi)
        daily = np.sin(2 * np.pi * hour / 24 + phase) + 0.4 * np.sin(4 * np.pi * hour / 24 + 2 * phase)
        amplitude = rng.uniform(0.15, 0.35) * np.where(weekend, 0.5, 1.0)
        dip = np.where(weekend, -rng.uniform(0.1, 0.3), 0.0)
        trend = rng.uniform(-0.02, 0.05) * t / 24
        values[index] = level * (1 + dip + amplitude * daily) + trend + rng.normal(0, 0.04 * level, hours)
    return values


def frame_of(values: np.ndarray):
    import ferrolinde

    stamps = [str(stamp) for stamp in START + np.arange(values.shape[1]).astype("timedelta64[h]")]
    rows = [(f"s{index:02d}", stamp, float(value)) for index, series in enumerate(values)
            for stamp, value in zip(stamps, series)]
    return ferrolinde.ForecastFrame(rows, "H")


def our_models(with_default_auto: bool) -> list:
    """(label, constructor) pairs; a constructor builds a fresh model for each fold."""
    import ferrolinde as fl

    hourly = dict(lags=HOURLY_LAGS, rolling_windows=HOURLY_WINDOWS, elapsed_calendar_features=True,
                  elapsed_calendar_periods=[168])
    models = [
        ("SeasonalNaiveForecaster(24)", lambda: fl.SeasonalNaiveForecaster(24)),
        ("SeasonalNaiveForecaster(168)", lambda: fl.SeasonalNaiveForecaster(168)),
        ("FerrolindeLagForecaster() (defaults: lags 1, 7, 14; windows 7, 28; day-of-week, month, day)",
         lambda: fl.FerrolindeLagForecaster()),
        (f"FerrolindeLagForecaster(lags={HOURLY_LAGS}, rolling_windows={HOURLY_WINDOWS}, "
         "elapsed_calendar_features=True, elapsed_calendar_periods=[168])",
         lambda: fl.FerrolindeLagForecaster(**hourly)),
        ("PiecewiseLinearSeasonalForecaster() (defaults: weekly order 3, and daily order 4 added on an hourly frame)",
         lambda: fl.PiecewiseLinearSeasonalForecaster()),
        # Weekly harmonics 7, 14 and 21 are the daily ones; with the harmonics between them the daily
        # profile may change over the week (weaker at the weekend here), which separate daily and weekly
        # terms cannot express. The stiff trend keeps 25 changepoints on targets of about 100 from
        # following the last days' noise. The daily order 4 is still added on an hourly frame.
        ("PiecewiseLinearSeasonalForecaster(weekly_fourier_order=21, changepoint_l2_regularization=1e4)",
         lambda: fl.PiecewiseLinearSeasonalForecaster(weekly_fourier_order=21, changepoint_l2_regularization=1e4)),
        (f"AutoForecastModel(season_length=168, max_direct_horizon=48, lags={HOURLY_LAGS}, "
         f"rolling_windows={HOURLY_WINDOWS}, elapsed_calendar_features=True, elapsed_calendar_periods=[168])",
         lambda: fl.AutoForecastModel(season_length=168, max_direct_horizon=48, **hourly)),
    ]
    if with_default_auto:
        models.append(("AutoForecastModel(season_length=24, max_direct_horizon=48) (default features)",
                       lambda: fl.AutoForecastModel(season_length=24, max_direct_horizon=48)))
    return models


def fold_frames(frame, splitter):
    """(training frame, validation rows) per fold, from the splitter's own folds."""
    import ferrolinde

    rows = frame.rows()
    out = []
    for fold in splitter.split(frame):
        train = ferrolinde.ForecastFrame([rows[i] for i in fold.train_indices], "H")
        out.append((fold, train, [rows[i] for i in fold.validation_indices],
                    [rows[i] for i in fold.train_indices]))
    return out


def pooled_scale(train_rows) -> float:
    history: dict = {}
    for series, _, value in train_rows:
        history.setdefault(series, []).append(value)
    return float(np.mean(np.concatenate([np.abs(np.subtract(v[MASE_SEASON:], v[:-MASE_SEASON]))
                                         for v in history.values()])))


def score(predicted: dict, validation_rows, train_rows) -> tuple:
    errors = [abs(predicted[(series, stamp[:19])] - value) for series, stamp, value in validation_rows]
    mae = float(np.mean(errors))
    return mae, mae / pooled_scale(train_rows)


def run_ours(make, folds) -> dict:
    maes, mases, fits, predicts = [], [], [], []
    for _, train, validation, train_rows in folds:
        model = make()
        started = time.perf_counter()
        model.fit(train)
        fits.append(time.perf_counter() - started)
        started = time.perf_counter()
        result = model.predict(HORIZON)
        predicts.append(time.perf_counter() - started)
        predicted = {(series, stamp[:19]): mean for series, stamp, _, _, mean in result.predictions()}
        mae, mase = score(predicted, validation, train_rows)
        maes.append(mae)
        mases.append(mase)
    return {"mae": float(np.mean(maes)), "mase": float(np.mean(mases)), "mase_per_fold": mases,
            "fit_s": float(np.mean(fits)), "predict_s": float(np.mean(predicts))}


def run_mstl(folds) -> dict:
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import MSTL

    maes, mases, fits = [], [], []
    for _, _, validation, train_rows in folds:
        data = pd.DataFrame(train_rows, columns=["unique_id", "ds", "y"])
        data["ds"] = pd.to_datetime(data["ds"])
        started = time.perf_counter()
        result = StatsForecast(models=[MSTL(season_length=[24, 168])], freq="h", n_jobs=1).forecast(df=data, h=HORIZON)
        fits.append(time.perf_counter() - started)
        predicted = {(series, stamp.isoformat()[:19]): value
                     for series, stamp, value in zip(result["unique_id"], result["ds"], result["MSTL"])}
        mae, mase = score(predicted, validation, train_rows)
        maes.append(mae)
        mases.append(mase)
    return {"mae": float(np.mean(maes)), "mase": float(np.mean(mases)), "mase_per_fold": mases,
            "fit_s": float(np.mean(fits)), "predict_s": float("nan")}


def main() -> None:
    import ferrolinde

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="4 series, one fold; prints only")
    parser.add_argument("--with-default-auto", action="store_true",
                        help="also the default AutoForecastModel(season_length=24, max_direct_horizon=48)")
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    load_before = os.getloadavg()
    wall = time.perf_counter()

    series_count, folds_count = (4, 1) if options.quick else (SERIES, FOLDS)
    frame = frame_of(panel(series_count, HOURS))
    splitter = ferrolinde.RollingOriginSplitter(horizon=HORIZON, step=HORIZON,
                                                min_train_size=HOURS - folds_count * HORIZON, n_splits=folds_count)
    folds = fold_frames(frame, splitter)
    assert folds[-1][0].validation_end == str(START + np.timedelta64(HOURS - 1, "h"))

    # The scoring above is the backtester's: checked on the seasonal naive model.
    backtest = ferrolinde.RollingOriginBacktester(splitter, mase_seasonality=MASE_SEASON).run_seasonal_naive(
        ferrolinde.SeasonalNaiveForecaster(168), frame)

    results = []
    for label, make in our_models(options.with_default_auto):
        measured = run_ours(make, folds)
        results.append(("ferrolinde", label, measured))
        print(label, json.dumps(measured), flush=True)
    assert abs(results[1][2]["mase"] - backtest.metrics.mase) < 1e-9 * backtest.metrics.mase
    results.append(("statsforecast", "MSTL(season_length=[24, 168]) (n_jobs=1)", run_mstl(folds)))
    print(results[-1][1], json.dumps(results[-1][2]), flush=True)

    # What the default features are on this hourly frame, read back from the fitted models.
    lag_default = ferrolinde.FerrolindeLagForecaster()
    lag_default.fit(folds[0][1])
    lag_features = json.loads(lag_default.metadata_json())["feature_names"]
    auto_probe = ferrolinde.AutoForecastModel(season_length=24, max_direct_horizon=48, max_candidate_count=1,
                                              n_estimators=5)
    auto_probe.fit(folds[0][1])
    auto_config = json.loads(auto_probe.metadata_json())["effective_lag_config"]
    load_after = os.getloadavg()
    wall = time.perf_counter() - wall
    if options.quick:
        return

    import statsforecast

    threads = os.environ.get("FERROLINDE_NUM_THREADS", f"unset (default pool, {os.cpu_count()} logical CPUs)")
    environment = " ".join(f"{name}={os.environ[name]}" for name in
                           ("FERROLINDE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS") if name in os.environ)
    lines = [
        "# Hourly panel: ferrolinde's models on daily and weekly cycles, against statsforecast MSTL",
        "",
        *run_header(load_before, load_after, wall, [f"numpy {np.__version__}", f"statsforecast {statsforecast.__version__}"]),
        f"- Command: `{environment} nice python "
        f"bench/hourly_panel_models.py{' --with-default-auto' if options.with_default_auto else ''}`; "
        f"ferrolinde threads: {threads}; statsforecast n_jobs=1. The machine was shared with other jobs: "
        "times are wall clock under that load (see the load average), accuracy does not depend on it.",
        "",
        f"Panel: {SERIES} seeded hourly series of {HOURS} hours (8 weeks): a level of 50 to 150, a daily profile of two "
        "harmonics (15 to 35 % of the level on weekdays, half that at the weekend), a weekend dip of 10 to 30 %, a slight "
        f"trend, Gaussian noise (sd 4 % of the level). {FOLDS} rolling-origin folds of {HORIZON} hours, {HORIZON} hours "
        f"apart, the last ending at the last hour (`RollingOriginSplitter(horizon={HORIZON}, step={HORIZON}, "
        f"min_train_size={HOURS - FOLDS * HORIZON}, n_splits={FOLDS})`). Every model is fitted on each fold's training rows "
        "and forecasts 48 hours. MASE as `RollingOriginBacktester(splitter, mase_seasonality=24)` computes it (the fold's "
        "MAE over the mean of |y[t] - y[t - 24]| pooled over the training rows of every series; checked equal to the "
        "backtester's on the seasonal naive row), averaged over the folds; MAE likewise. Fit and predict: the mean wall "
        "time per fold.",
        "",
        "| library | model | MASE | MASE per fold | MAE | fit (s) | predict(48) (s) |",
        "|---|---|---:|---|---:|---:|---:|",
    ]
    for library, label, m in results:
        per_fold = " ".join(f"{v:.3f}" for v in m["mase_per_fold"])
        predict = "-" if m["predict_s"] != m["predict_s"] else f"{m['predict_s']:.2f}"
        fit_label = "fit + forecast " if library == "statsforecast" else ""
        lines.append(f"| {library} | {label} | {m['mase']:.3f} | {per_fold} | {m['mae']:.2f} | "
                     f"{fit_label}{m['fit_s']:.2f} | {predict} |")
    lines += [
        "",
        f"- The default lag model's features on this hourly frame: {', '.join(lag_features)}.",
        "- The default automatic model's shared features with season_length=24 (its `effective_lag_config`): lags "
        f"{auto_config['lags']}, rolling windows {auto_config['rolling_mean_windows']}, calendar "
        f"{auto_config['calendar_features']}.",
        "- " + peer_load_line(load_before, load_after),
    ]
    lines += notes_lines("hourly_panel")
    (RESULTS / "hourly_panel.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
