"""Monthly co2 benchmark: accuracy of ferrolinde's theta and ETS classes, with the settings the
classical-models page suggests, against statsforecast's AutoTheta and AutoETS on one standard
seasonal series.

Series: statsmodels' Mauna Loa co2 record (weekly, 1958-2001), averaged per calendar month and
interpolated where a month has no reading: 526 months. The last 24 months are held out; every model
fits the 502 months before and forecasts 24 steps. ferrolinde has no monthly frequency, so the months
are consecutive steps of a daily frame (month i is day i), as the forecast-frames page describes.
Accuracy only (no timings): MAE and MASE (scale: the in-sample seasonal naive error, m = 12) on the
held-out months. Parameters "chosen by a 24-step backtest" are the grid point with the smallest mean
MAE over a rolling-origin backtest of the training months (4 origins, 24 months apart, 24 steps each),
never over the test months. The report goes to bench/results/co2_monthly.md.

    python bench/co2_monthly_vs_statsforecast.py
"""

from __future__ import annotations

import argparse
import datetime
import itertools
import json
import os
import pathlib
import platform
import warnings

import numpy as np

from bench_support import notes_lines, peer_load_line

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
HORIZON = 24
SEASON = 12
THETA_GRID = [1.0, 1.5, 2.0, 2.5, 3.0]
ALPHA_GRID = [0.1, 0.2, 0.4, 0.6, 0.8]
ETS_ALPHAS = [0.1, 0.2, 0.3, 0.5, 0.8]
ETS_BETAS = [0.0, 0.01, 0.05, 0.1]
ETS_GAMMAS = [0.05, 0.1, 0.3]
ORIGINS = 4


def co2_monthly() -> np.ndarray:
    import statsmodels.api as sm

    weekly = sm.datasets.co2.load_pandas().data["co2"]
    return weekly.resample("MS").mean().interpolate().to_numpy(dtype=float)


def frame_of(values: np.ndarray):
    import ferrolinde

    start = datetime.date(2000, 1, 1)
    rows = [("co2", (start + datetime.timedelta(days=i)).isoformat(), float(v)) for i, v in enumerate(values)]
    return ferrolinde.ForecastFrame(rows, "D")


def forecast(model, values: np.ndarray, horizon: int) -> np.ndarray:
    model.fit(frame_of(values))
    return np.array([p[4] for p in model.predict(horizon).predictions()])


def mae(actual: np.ndarray, predicted: np.ndarray) -> float:
    return float(np.mean(np.abs(actual - predicted)))


def mase(train: np.ndarray, actual: np.ndarray, predicted: np.ndarray) -> float:
    return mae(actual, predicted) / float(np.mean(np.abs(train[SEASON:] - train[:-SEASON])))


def backtest_choice(run, make, grid, frame):
    """The grid point with the smallest mean MAE over a rolling-origin backtest of the training months:
    the last 4 origins, 24 steps apart, each forecasting 24 months (first of equal scores)."""
    import ferrolinde

    splitter = ferrolinde.RollingOriginSplitter(horizon=HORIZON, step=HORIZON, min_train_size=2 * HORIZON, n_splits=ORIGINS)
    backtester = ferrolinde.RollingOriginBacktester(splitter)
    scores = [(getattr(backtester, run)(make(*point), frame).metrics.mae, index) for index, point in enumerate(grid)]
    return grid[min(scores)[1]]


def main() -> None:
    import ferrolinde

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="accepted for bench/run.py; the run is always short")
    parser.parse_args()
    warnings.simplefilter("ignore")
    load_before = os.getloadavg()

    values = co2_monthly()
    train, test = values[:-HORIZON], values[-HORIZON:]

    frame = frame_of(train)
    theta_choice = backtest_choice(
        "run_theta", lambda theta, alpha: ferrolinde.ThetaForecaster(theta, alpha, season_length=SEASON, seasonality="multiplicative"),
        list(itertools.product(THETA_GRID, ALPHA_GRID)), frame)
    ets_choice = backtest_choice(
        "run_ets", lambda alpha, beta, gamma: ferrolinde.ETSForecaster(alpha, beta, gamma, season_length=SEASON),
        list(itertools.product(ETS_ALPHAS, ETS_BETAS, ETS_GAMMAS)), frame)

    def optimized(mode: str):
        model = ferrolinde.OptimizedThetaForecaster(season_length=SEASON, seasonality=mode)
        predicted = forecast(model, train, HORIZON)
        meta = json.loads(model.metadata_json())
        return (f"OptimizedThetaForecaster(season_length=12, seasonality=\"{mode}\"): chose θ {meta['selected_theta']}, "
                f"α {meta['selected_alpha']} on a {meta['validation_window']}-step window", predicted)

    def bank(**options):
        model = ferrolinde.AutoStatsBank(SEASON, **options)
        predicted = forecast(model, train, HORIZON)
        chosen = json.dumps(json.loads(model.metadata_json()).get("selected_expert"), sort_keys=True)
        given = "".join(f", {key}={value}" for key, value in options.items())
        return f"AutoStatsBank(12{given}): selected {chosen}", predicted

    ours = [
        ("ThetaForecaster(season_length=12, seasonality=\"multiplicative\"), defaults θ 2, α 0.2",
         forecast(ferrolinde.ThetaForecaster(season_length=SEASON, seasonality="multiplicative"), train, HORIZON)),
        optimized("multiplicative"),
        optimized("additive"),
        (f"ThetaForecaster (multiplicative), θ and α of the same 5 x 5 grid chosen by a 24-step backtest: "
         f"θ {theta_choice[0]}, α {theta_choice[1]}",
         forecast(ferrolinde.ThetaForecaster(*theta_choice, season_length=SEASON, seasonality="multiplicative"), train, HORIZON)),
        ("ETSForecaster(alpha=0.5, beta=0.1, gamma=0.1, season_length=12) (class default α, β)",
         forecast(ferrolinde.ETSForecaster(0.5, 0.1, 0.1, season_length=SEASON), train, HORIZON)),
        ("ETSForecaster(alpha=0.3, beta=0.05, gamma=0.1, season_length=12)",
         forecast(ferrolinde.ETSForecaster(0.3, 0.05, 0.1, season_length=SEASON), train, HORIZON)),
        ("ETSForecaster(alpha=0.3, beta=0.01, gamma=0.3, season_length=12) (the page's weights for a smooth seasonal series)",
         forecast(ferrolinde.ETSForecaster(0.3, 0.01, 0.3, season_length=SEASON), train, HORIZON)),
        (f"ETSForecaster, weights chosen by a 24-step backtest: α {ets_choice[0]}, β {ets_choice[1]}, γ {ets_choice[2]}",
         forecast(ferrolinde.ETSForecaster(*ets_choice, season_length=SEASON), train, HORIZON)),
        bank(),
        bank(validation_window=HORIZON),
    ]

    import pandas as pd
    import statsforecast
    from statsforecast import StatsForecast
    from statsforecast.models import AutoETS, AutoTheta, OptimizedTheta

    data = pd.DataFrame({"unique_id": "co2", "ds": pd.date_range("1958-03-01", periods=len(train), freq="MS"), "y": train})
    peers = []
    for label, model in [("AutoTheta(season_length=12)", AutoTheta(season_length=SEASON)),
                         ("OptimizedTheta(season_length=12)", OptimizedTheta(season_length=SEASON)),
                         ("AutoETS(season_length=12)", AutoETS(season_length=SEASON))]:
        result = StatsForecast(models=[model], freq="MS", n_jobs=1).forecast(df=data, h=HORIZON)
        column = [c for c in result.columns if c not in ("unique_id", "ds")][0]
        peers.append((label, result[column].to_numpy(dtype=float)))
    load_after = os.getloadavg()

    lines = [
        "# Monthly co2: theta and ETS against statsforecast",
        "",
        f"Run of {datetime.date.today().isoformat()} on {platform.machine()} with {os.cpu_count()} cores, "
        f"`python bench/co2_monthly_vs_statsforecast.py` (accuracy only; statsforecast {statsforecast.__version__}).",
        "",
        peer_load_line(load_before, load_after),
        "",
        f"Series: statsmodels co2, weekly readings averaged per month and interpolated: {len(values)} months, "
        f"the last {HORIZON} held out, the {len(train)} before fitted. ferrolinde reads the months as "
        "consecutive steps of a daily frame. Parameters \"chosen by a 24-step backtest\" have the smallest mean MAE over "
        f"a rolling-origin backtest of the training months ({ORIGINS} origins, 24 months apart, 24 steps each), never the held-out ones. MASE scale: the in-sample seasonal naive error (m = 12).",
        "",
        "| library | model | MAE | MASE |",
        "|---|---|---|---|",
    ]
    for label, predicted in ours:
        lines.append(f"| ferrolinde | {label} | {mae(test, predicted):.3f} | {mase(train, test, predicted):.3f} |")
    for label, predicted in peers:
        lines.append(f"| statsforecast | {label} | {mae(test, predicted):.3f} | {mase(train, test, predicted):.3f} |")
    (RESULTS / "co2_monthly.md").write_text("\n".join(lines + notes_lines("co2_monthly")) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
