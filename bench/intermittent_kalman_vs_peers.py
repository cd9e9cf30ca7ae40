"""Intermittent-demand and local-level Kalman benchmark: ferrolinde's CrostonForecaster, SbaForecaster and
TsbForecaster against statsforecast's CrostonClassic, CrostonSBA and TSB, and LocalLevelKalmanForecaster
against statsmodels' UnobservedComponents("llevel") run series by series, in one run.

Panel: 10,000 seeded daily intermittent series of 200 points (demand probability 0.1 to 0.6 per
series, Poisson sizes plus one; every series holds a demand). Each library fits every series and
forecasts 28 steps. ferrolinde's time is the best of --repeats runs of fit + predict on its default
pool (reading the predictions into Python is timed apart). statsforecast runs once with n_jobs=1 and once with --jobs, after a warm-up call, and the faster
run counts. statsmodels filters every series with the same known variances and the same start (its
initial state is the model's prior of the second observation: level y[0], variance r + q; its
covariance convergence shortcut switched off), one model per series, as a user of its state-space API
would; its time is one run. Frame and DataFrame
construction are timed apart. Goal: ferrolinde at most 0.5x the peer's time, forecasts equal where the
definitions agree (Croston and SBA with alpha 0.1 always, TSB when a series starts with a zero
period; the Kalman forecast is the final filtered level). The report goes to
bench/results/intermittent_kalman.md.

    python bench/intermittent_kalman_vs_peers.py            # full run
    python bench/intermittent_kalman_vs_peers.py --quick    # 1,000 series, one repeat
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib
import platform
import warnings

import numpy as np

from bench_support import best_of, peer_load_line
from local_models_vs_statsforecast import our_frame, peer_frame

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
GOAL = 0.5
HORIZON = 28
LENGTH = 200
ALPHA = 0.1  # statsforecast's CrostonClassic and CrostonSBA smooth with 0.1
TSB_ALPHA, TSB_BETA = 0.2, 0.1
LEVEL_VARIANCE, OBSERVATION_VARIANCE = 0.05, 1.0


def intermittent_panel(series_count: int, length: int, seed: int = 2027) -> np.ndarray:
    rng = np.random.default_rng(seed)
    probability = rng.uniform(0.1, 0.6, (series_count, 1))
    occurs = rng.uniform(size=(series_count, length)) < probability
    sizes = rng.poisson(rng.uniform(1.0, 8.0, (series_count, 1)), (series_count, length)) + 1.0
    values = np.where(occurs, sizes, 0.0)
    empty = values.sum(axis=1) == 0
    values[empty, -1] = 1.0
    return values


def ours_fit_predict(make, frame):
    model = make()
    model.fit(frame)
    return model.predict(HORIZON)


def our_means(result) -> np.ndarray:
    return np.array([p[4] for p in result.predictions()]).reshape(-1, HORIZON)


def peer_fit_predict(make, frame, jobs):
    from statsforecast import StatsForecast

    forecaster = StatsForecast(models=[make()], freq="D", n_jobs=jobs)
    forecast = forecaster.forecast(df=frame, h=HORIZON).sort_values(["unique_id", "ds"])
    column = [c for c in forecast.columns if c not in ("unique_id", "ds")][0]
    return forecast[column].to_numpy().reshape(-1, HORIZON)


def statsmodels_final_levels(values: np.ndarray) -> np.ndarray:
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    q, r = LEVEL_VARIANCE, OBSERVATION_VARIANCE
    levels = np.empty(values.shape[0])
    for index, series in enumerate(values):
        model = UnobservedComponents(series[1:], "llevel")
        model.ssm.initialize_known(np.array([series[0]]), np.array([[r + q]]))
        model.loglikelihood_burn = 0
        # Its default stops updating the covariances once they look converged, which moves the
        # levels by up to 1e-7; the exact recursion is what both libraries define.
        model.ssm.tolerance = 0.0
        levels[index] = model.filter([r, q]).filtered_state[0, -1]
    return levels


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    series_count = 1000 if args.quick else 10_000
    repeats = 1 if args.quick else args.repeats
    warnings.simplefilter("ignore")

    from ferrolinde import _native as n
    from statsforecast.models import TSB, CrostonClassic, CrostonSBA

    values = intermittent_panel(series_count, LENGTH)
    load_before = os.getloadavg()
    our_frame_time, frame = best_of(1, lambda: our_frame(values))
    peer_frame_time, data = best_of(1, lambda: peer_frame(values))
    warm = peer_frame(values[:4, :60])
    pairs = {
        "Croston": (lambda: n.CrostonForecaster(ALPHA), CrostonClassic),
        "SBA": (lambda: n.SbaForecaster(ALPHA), CrostonSBA),
        "TSB": (lambda: n.TsbForecaster(TSB_ALPHA, TSB_BETA), lambda: TSB(alpha_d=TSB_ALPHA, alpha_p=TSB_BETA)),
    }
    small = our_frame(values[:4, :60])
    for make_ours, make_peer in pairs.values():
        ours_fit_predict(make_ours, small)
        peer_fit_predict(make_peer, warm, 1)
        peer_fit_predict(make_peer, warm, args.jobs)

    rows = []
    starts_with_zero = values[:, 0] == 0.0
    for name, (make_ours, make_peer) in pairs.items():
        our_time, result = best_of(repeats, lambda: ours_fit_predict(make_ours, frame))
        extract_time, ours = best_of(1, lambda: our_means(result))
        time_one, peer_one = best_of(1, lambda: peer_fit_predict(make_peer, data, 1))
        time_many, _ = best_of(1, lambda: peer_fit_predict(make_peer, data, args.jobs))
        peer_time, peer_jobs = (time_one, 1) if time_one <= time_many else (time_many, args.jobs)
        agree = starts_with_zero if name == "TSB" else np.ones(series_count, dtype=bool)
        difference = float(np.max(np.abs(ours[agree] - peer_one[agree])))
        note = f"{int(agree.sum()):,} series starting with a zero period" if name == "TSB" else "all series"
        rows.append((name, our_time, extract_time, peer_time, f"statsforecast (n_jobs={peer_jobs})", difference, note))
        print(f"{name}: {our_time:.3f}s vs {peer_time:.3f}s, max |diff| {difference:.2e}", flush=True)

    our_time, result = best_of(
        repeats,
        lambda: ours_fit_predict(lambda: n.LocalLevelKalmanForecaster(LEVEL_VARIANCE, OBSERVATION_VARIANCE), frame))
    extract_time, kalman = best_of(1, lambda: our_means(result))
    peer_time, levels = best_of(1, lambda: statsmodels_final_levels(values))
    difference = float(np.max(np.abs(kalman - levels[:, None])))
    rows.append(("local-level Kalman", our_time, extract_time, peer_time, "statsmodels UnobservedComponents", difference,
                 "final filtered level, all series"))
    print(f"Kalman: {our_time:.3f}s vs {peer_time:.3f}s, max |diff| {difference:.2e}", flush=True)
    load_after = os.getloadavg()

    import statsforecast
    import statsmodels

    lines = [
        "# Intermittent demand and the local-level Kalman filter against peers",
        "",
        f"Run of {datetime.date.today().isoformat()} on {platform.machine()} with {os.cpu_count()} cores, "
        f"`python bench/intermittent_kalman_vs_peers.py{' --quick' if args.quick else ''}` "
        f"(fit + predict({HORIZON}): ferrolinde best of {repeats} runs on its default pool; statsforecast "
        f"{statsforecast.__version__} the faster of n_jobs=1 and n_jobs={args.jobs} after a warm-up call; statsmodels "
        f"{statsmodels.__version__} one run, one model per series). Goal: ferrolinde at most {GOAL}x the peer's time, "
        "forecasts equal where the definitions agree.",
        "",
        peer_load_line(load_before, load_after),
        "",
        f"Panel: {series_count:,} seeded daily intermittent series x {LENGTH} points, {HORIZON} steps forecast. "
        f"Building the inputs: ForecastFrame {our_frame_time:.2f} s, pandas DataFrame {peer_frame_time:.2f} s "
        "(not in the model times). Croston and SBA smooth with alpha 0.1 (statsforecast's fixed value), TSB with "
        f"alpha {TSB_ALPHA} and beta {TSB_BETA}, the Kalman filter with q = {LEVEL_VARIANCE}, r = {OBSERVATION_VARIANCE}.",
        "",
        "ferrolinde's time is fit + predict, ending with the native ForecastResult; reading its predictions into "
        "Python (`ForecastResult.predictions()`, one tuple per row with its timestamp text) is timed apart and "
        "given as a second ratio. The peers' times end with their own output (statsforecast's DataFrame, "
        "statsmodels' result objects).",
        "",
        "| model | ferrolinde | + predictions() | peer | peer time | ratio | ratio with predictions() | goal | "
        "max abs forecast difference | compared on |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    missed = []
    for name, ours, extract, peer, peer_name, difference, note in rows:
        ratio = ours / peer
        if ratio > GOAL:
            missed.append(name)
        lines.append(f"| {name} | {ours * 1000:.0f} ms | {extract * 1000:.0f} ms | {peer_name} | {peer * 1000:.0f} ms | "
                     f"{ratio:.3f} | {(ours + extract) / peer:.3f} | {'met' if ratio <= GOAL else 'missed'} | "
                     f"{difference:.2e} | {note} |")
    lines += [
        "",
        "- TSB: statsforecast starts the demand probability at the first period's indicator and smooths from the "
        "second period on; ferrolinde starts it at 0 and smooths every period, so the two agree exactly on series "
        "whose first period has no demand and differ by design on the others.",
        "- ferrolinde's local-level Kalman fit also runs the fixed-interval smoother of every series (its fit checks "
        "the smoothed variances); statsmodels only filters.",
        f"- Goal missed for: {', '.join(missed) if missed else 'none'}.",
    ]
    (RESULTS / "intermittent_kalman.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
