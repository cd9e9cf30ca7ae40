"""Local-model benchmark: ferrolinde's theta, optimized theta, ETS and auto ARIMA classes against
statsforecast's Theta, OptimizedTheta, AutoETS and AutoARIMA on the same data, in one run.

Panel: 1,000 seeded daily series of 300 training points (level, trend, weekly season, noise) and 28
held-out points. Each library fits every series and forecasts 28 steps. ferrolinde's time is the
best of --repeats runs of fit + predict on its default pool; statsforecast's is one run on 8 jobs
after a warm-up call on a small panel, so its compiled kernels are loaded outside the timing (its runs
take seconds to minutes, where run-to-run variation does not move the ratio). Frame and DataFrame
construction are timed apart. Accuracy is the mean MASE over series (scale: the in-sample
seasonal naive error, m = 7). The statsmodels series (nile, co2, elnino) are fitted one by one and
reported by MASE only. Goal: ferrolinde at most 0.5x statsforecast's time for each model. The report
goes to bench/results/local_models.md.

    python bench/local_models_vs_statsforecast.py            # full run
    python bench/local_models_vs_statsforecast.py --quick    # 100 series, one repeat
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import warnings

import numpy as np

from bench_support import best_of, notes_lines, peer_load_line, seasonal_panel

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
GOAL = 0.5
HORIZON = 28
SEASON = 7
TRAIN = 300


def mase(train: np.ndarray, actual: np.ndarray, forecast: np.ndarray, m: int) -> float:
    scale = np.mean(np.abs(train[m:] - train[:-m]))
    return float(np.mean(np.abs(actual - forecast)) / scale)


def our_models(season: int) -> dict:
    from ferrolinde import _native as n

    if season > 1:
        return {
            "theta": lambda: n.ThetaForecaster(season_length=season, seasonality="multiplicative"),
            "optimized theta": lambda: n.OptimizedThetaForecaster(season_length=season, seasonality="multiplicative"),
            "ETS": lambda: n.ETSForecaster(alpha=0.3, beta=0.05, gamma=0.1, season_length=season),
            "auto ARIMA": lambda: n.AutoARIMAForecaster(),
        }
    return {
        "theta": lambda: n.ThetaForecaster(),
        "optimized theta": lambda: n.OptimizedThetaForecaster(),
        "ETS": lambda: n.ETSForecaster(alpha=0.3, beta=0.05),
        "auto ARIMA": lambda: n.AutoARIMAForecaster(),
    }


def peer_models(season: int) -> dict:
    from statsforecast.models import AutoARIMA, AutoETS, OptimizedTheta, Theta

    return {
        "theta": lambda: Theta(season_length=season),
        "optimized theta": lambda: OptimizedTheta(season_length=season),
        "ETS": lambda: AutoETS(season_length=season, model="AAA" if season > 1 else "AAN"),
        "auto ARIMA": lambda: AutoARIMA(season_length=1),
    }


def our_frame(values: np.ndarray):
    from ferrolinde import _native as n

    start = datetime.date(2020, 1, 1)
    days = [(start + datetime.timedelta(days=i)).isoformat() for i in range(values.shape[1])]
    rows = [(f"s{index:05d}", day, float(value)) for index, series in enumerate(values) for day, value in zip(days, series)]
    return n.ForecastFrame(rows, "D")


def peer_frame(values: np.ndarray):
    import pandas as pd

    count, length = values.shape
    return pd.DataFrame({
        "unique_id": np.repeat([f"s{index:05d}" for index in range(count)], length),
        "ds": np.tile(pd.date_range("2020-01-01", periods=length, freq="D"), count),
        "y": values.ravel(),
    })


def ours_fit_predict(make, frame, horizon):
    model = make()
    model.fit(frame)
    predictions = model.predict(horizon).predictions()
    return np.array([p[4] for p in predictions]).reshape(-1, horizon), model


def peer_fit_predict(make, frame, horizon, jobs):
    from statsforecast import StatsForecast

    forecaster = StatsForecast(models=[make()], freq="D", n_jobs=jobs)
    forecast = forecaster.forecast(df=frame, h=horizon).sort_values(["unique_id", "ds"])
    column = [c for c in forecast.columns if c not in ("unique_id", "ds")][0]
    return forecast[column].to_numpy().reshape(-1, horizon)


def statsmodels_series() -> dict:
    import statsmodels.api as sm

    elnino = sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy(dtype=float).ravel()
    co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate().to_numpy(dtype=float)
    nile = sm.datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float)
    # (values, season length, horizon)
    return {"nile": (nile, 1, 10), "co2 (weekly)": (co2, 52, 52), "elnino (monthly)": (elnino, 12, 12)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    series_count = 100 if args.quick else 1000
    repeats = 1 if args.quick else args.repeats
    warnings.simplefilter("ignore")

    values = seasonal_panel(series_count, TRAIN + HORIZON, SEASON)
    train, test = values[:, :TRAIN], values[:, TRAIN:]
    load_before = os.getloadavg()
    our_frame_time, frame = best_of(1, lambda: our_frame(train))
    peer_frame_time, data = best_of(1, lambda: peer_frame(train))
    # Warm-up: statsforecast loads and compiles its kernels on first use.
    warm = peer_frame(train[:4, :60])
    for make in peer_models(SEASON).values():
        peer_fit_predict(make, warm, HORIZON, args.jobs)

    rows = []
    for name, make in our_models(SEASON).items():
        our_time, (ours, model) = best_of(repeats, lambda: ours_fit_predict(make, frame, HORIZON))
        peer_time, peers = best_of(1, lambda: peer_fit_predict(peer_models(SEASON)[name], data, HORIZON, args.jobs))
        our_mase = np.mean([mase(train[i], test[i], ours[i], SEASON) for i in range(series_count)])
        peer_mase = np.mean([mase(train[i], test[i], peers[i], SEASON) for i in range(series_count)])
        detail = ""
        if name == "auto ARIMA":
            order = json.loads(model.metadata_json())["selected_order"]
            detail = f"ARIMA({order['p']},{order['d']},{order['q']}) for the panel"
        rows.append((name, our_time, peer_time, our_mase, peer_mase, detail))
        print(f"{name}: {our_time:.3f}s vs {peer_time:.3f}s, MASE {our_mase:.3f} vs {peer_mase:.3f}", flush=True)

    dataset_rows = []
    for dataset, (series, season, horizon) in statsmodels_series().items():
        series_train, series_test = series[:-horizon], series[-horizon:]
        scale_m = season if season > 1 else 1
        ours_models, peers_models = our_models(season), peer_models(season)
        for name in ours_models:
            ours, _ = ours_fit_predict(ours_models[name], our_frame(series_train[None, :]), horizon)
            peers = peer_fit_predict(peers_models[name], peer_frame(series_train[None, :]), horizon, 1)
            dataset_rows.append((dataset, name, mase(series_train, series_test, ours[0], scale_m),
                                 mase(series_train, series_test, peers[0], scale_m)))
    load_after = os.getloadavg()

    import statsforecast

    header = [
        "# Local models against statsforecast",
        "",
        f"Run of {datetime.date.today().isoformat()} on {platform.machine()} with {os.cpu_count()} cores, "
        f"`python bench/local_models_vs_statsforecast.py{' --quick' if args.quick else ''}` "
        f"(fit + predict({HORIZON}): ferrolinde best of {repeats} runs on its default pool, statsforecast "
        f"{statsforecast.__version__} one run with n_jobs={args.jobs} after a warm-up call). Goal: ferrolinde at most {GOAL}x statsforecast's time per model.",
        "",
        peer_load_line(load_before, load_after),
        "",
        f"Panel: {series_count:,} seeded daily series x {TRAIN} training points (weekly season, trend, noise), "
        f"{HORIZON} held out. Building the inputs: ForecastFrame {our_frame_time:.2f} s, pandas DataFrame "
        f"{peer_frame_time:.2f} s (not in the model times).",
        "",
        "| model | ferrolinde | statsforecast | ratio | MASE ferrolinde | MASE statsforecast | goal |",
        "|---|---|---|---|---|---|---|",
    ]
    lines = []
    missed = []
    for name, our_time, peer_time, our_mase, peer_mase, detail in rows:
        ratio = our_time / peer_time
        met = "met" if ratio <= GOAL else "missed"
        if ratio > GOAL:
            missed.append(name)
        suffix = f" ({detail})" if detail else ""
        lines.append(f"| {name}{suffix} | {our_time * 1000:.0f} ms | {peer_time * 1000:.0f} ms | {ratio:.3f} | "
                     f"{our_mase:.3f} | {peer_mase:.3f} | {met} |")
    lines += ["", "Real series (statsmodels datasets, fitted one at a time, MASE on the held-out tail):", "",
              "| series | model | MASE ferrolinde | MASE statsforecast |", "|---|---|---|---|"]
    for dataset, name, ours, peers in dataset_rows:
        lines.append(f"| {dataset} | {name} | {ours:.3f} | {peers:.3f} |")
    notes = notes_lines("local_models")
    notes.append(f"- Goal missed for: {', '.join(missed) if missed else 'none'}.")
    (RESULTS / "local_models.md").write_text("\n".join(header + lines + notes) + "\n")


if __name__ == "__main__":
    main()
