"""Weekly co2 benchmark: weekly data with a yearly cycle of 52.18 weeks, the routes ferrolinde
offers against statsforecast's MSTL.

Series: statsmodels' Mauna Loa co2 record, weekly from 1958-03-29 to 2001-12-29 (2,284 weeks), its
missing weeks filled by linear interpolation. The last 52 weeks are held out; every model fits the
weeks before and forecasts 52 steps on a weekly ("W") frame. Accuracy only: MAE on the held-out
weeks, and MASE with the in-sample seasonal naive error at m = 52 as scale. The report goes to
bench/results/co2_weekly.md.

    python bench/co2_weekly_routes.py
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import time
import pathlib
import warnings

import numpy as np

from bench_support import notes_lines, peer_load_line

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
HORIZON = 52


def co2_weekly():
    import statsmodels.api as sm

    weekly = sm.datasets.co2.load_pandas().data["co2"].interpolate()
    return [stamp.to_pydatetime() for stamp in weekly.index], weekly.to_numpy(dtype=float)


def frame_of(stamps, values):
    import ferrolinde

    return ferrolinde.ForecastFrame([("co2", stamp.isoformat(), float(v)) for stamp, v in zip(stamps, values)], "W")


def main() -> None:
    import ferrolinde as fl

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="accepted for bench/run.py; the run is always short")
    parser.parse_args()
    warnings.simplefilter("ignore")
    load_before = os.getloadavg()
    wall = time.perf_counter()

    stamps, values = co2_weekly()
    train, test = values[:-HORIZON], values[-HORIZON:]
    frame = frame_of(stamps[:-HORIZON], train)
    scale = float(np.mean(np.abs(train[52:] - train[:-52])))

    def ours(make):
        model = make()
        model.fit(frame)
        return np.array([p[4] for p in model.predict(HORIZON).predictions()])

    rows = [
        ("ferrolinde", "SeasonalNaiveForecaster(52)", ours(lambda: fl.SeasonalNaiveForecaster(52))),
        ("ferrolinde", "ETSForecaster(alpha=0.5, beta=0.1, gamma=0.1, season_length=52)",
         ours(lambda: fl.ETSForecaster(0.5, 0.1, 0.1, season_length=52))),
        ("ferrolinde", "ETSForecaster(alpha=0.3, beta=0.01, gamma=0.3, season_length=52)",
         ours(lambda: fl.ETSForecaster(0.3, 0.01, 0.3, season_length=52))),
        ("ferrolinde", "PiecewiseLinearSeasonalForecaster() (defaults; the yearly order 10 is added as the history spans "
         "two years or more)",
         ours(lambda: fl.PiecewiseLinearSeasonalForecaster())),
        ("ferrolinde", "PiecewiseLinearSeasonalForecaster(yearly_fourier_order=10, weekly_fourier_order=0)",
         ours(lambda: fl.PiecewiseLinearSeasonalForecaster(yearly_fourier_order=10, weekly_fourier_order=0))),
        ("ferrolinde", "PiecewiseLinearSeasonalForecaster(yearly_fourier_order=10, weekly_fourier_order=0, "
         "changepoint_l2_regularization=1e4)",
         ours(lambda: fl.PiecewiseLinearSeasonalForecaster(yearly_fourier_order=10, weekly_fourier_order=0,
                                                           changepoint_l2_regularization=1e4))),
    ]

    # The decomposition route (as MSTL does with STL): the piecewise model's yearly component out, a
    # non-seasonal model on the adjusted series, the yearly component of the forecast weeks back in.
    piecewise = fl.PiecewiseLinearSeasonalForecaster(weekly_fourier_order=0)
    piecewise.fit(frame)
    yearly_history = np.array([r["components"]["yearly"] for r in json.loads(piecewise.history_components_json())["records"]])
    yearly_future = np.array([r["components"]["yearly"] for r in json.loads(piecewise.components_json(HORIZON))["records"]])
    adjusted = frame_of(stamps[:-HORIZON], train - yearly_history)
    for label, model in [("OptimizedThetaForecaster()", fl.OptimizedThetaForecaster()),
                         ("ETSForecaster(alpha=0.5, beta=0.1) (no season)", fl.ETSForecaster(0.5, 0.1))]:
        model.fit(adjusted)
        rows.append(("ferrolinde", f"{label} on the series less the piecewise model's yearly component, plus that "
                     "component's forecast", np.array([p[4] for p in model.predict(HORIZON).predictions()]) + yearly_future))

    import pandas as pd
    import statsforecast
    from statsforecast import StatsForecast
    from statsforecast.models import MSTL

    data = pd.DataFrame({"unique_id": "co2", "ds": pd.to_datetime(stamps[:-HORIZON]), "y": train})
    result = StatsForecast(models=[MSTL(season_length=52)], freq="W-SAT", n_jobs=1).forecast(df=data, h=HORIZON)
    rows.append(("statsforecast", "MSTL(season_length=52)", result["MSTL"].to_numpy(dtype=float)))
    load_after = os.getloadavg()
    wall = time.perf_counter() - wall

    lines = [
        "# Weekly co2: a yearly cycle of 52.18 weeks",
        "",
        f"Run of {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {platform.machine()} with "
        f"{os.cpu_count()} logical CPUs, `python bench/co2_weekly_routes.py` (accuracy only; numpy {np.__version__}, "
        f"statsforecast {statsforecast.__version__}); wall time {wall:.0f} s.",
        "",
        peer_load_line(load_before, load_after),
        "",
        f"Series: statsmodels co2, weekly ({len(values)} weeks, 1958-03-29 to 2001-12-29, missing weeks filled by "
        f"linear interpolation). The last {HORIZON} weeks are held out, the {len(train)} before are fitted, on a weekly "
        "(\"W\") frame. MASE scale: the in-sample seasonal naive error at m = 52.",
        "",
        "| library | model | MAE | MASE |",
        "|---|---|---:|---:|",
    ]
    for library, label, predicted in rows:
        error = float(np.mean(np.abs(predicted - test)))
        lines.append(f"| {library} | {label} | {error:.3f} | {error / scale:.3f} |")
    lines += notes_lines("co2_weekly")
    (RESULTS / "co2_weekly.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
