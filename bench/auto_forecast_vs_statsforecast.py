"""Automatic forecaster benchmark, two parts that write their own section of
bench/results/auto_forecast.md (a run keeps the other part's section as it was).

Fit and predict (the default): AutoForecastModel(max_direct_horizon=14, season_length=7).fit on the
panel, then predict(14), against statsforecast's AutoETS(season_length=7) fitted and forecast 14
steps (StatsForecast.forecast), side by side on the same pinned cores. Every measured call runs in a
child process of its own, pinned with taskset to --threads cores, with ferrolinde's pool, the BLAS,
OpenMP and numba sized to it and OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE removed; the children take
turns (ferrolinde, statsforecast with n_jobs=threads, statsforecast with n_jobs=1), --repeats rounds,
and a time is the median of its rounds. Each side first fits a small panel untimed (the peer's
compiled kernels load there). Memory: the child's peak resident size (VmHWM) and its resident size
just before the measured call (imports and panel loaded); the peer's figure comes from its n_jobs=1
child, where all its work stays in one process (with n_jobs > 1 the work runs in worker processes
whose memory the parent's peak does not show). Goals: time at most 1.0x AutoETS's, peak memory at
most 1.5x.

Backtest (--backtest): a 5-fold rolling-origin backtest of ferrolinde's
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

    python bench/auto_forecast_vs_statsforecast.py                         # fit and predict, 2 threads
    python bench/auto_forecast_vs_statsforecast.py --threads 2 --repeats 3
    python bench/auto_forecast_vs_statsforecast.py --backtest              # the backtest
    python bench/auto_forecast_vs_statsforecast.py --backtest --quick      # 60 series of 200 points
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import time
import warnings

import numpy as np

from bench_support import (blas_kernels, median, peak_rss_mb, peer_load_line, pinned_child_result, run_header,
                           seasonal_panel, status_mb)

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
HORIZON = 14
FOLDS = 5
SEASON = 7
GOAL = 1.0
MEMORY_GOAL = 1.5
# What a profile of the fit shows (perf, 60 x 200 panel, 2 threads); kept with the figures.
FIT_NOTES = [
    "- Where the time goes: in the candidates' boosted-tree fits (every default candidate is a boosted lag",
    "  model, fitted once per validation origin and again for the chosen members): about a quarter of the",
    "  samples in exact axis scans, half in histogram building and scanning; the frame facts, lag tables",
    "  and predictions are a few per cent. The candidate list, the origins and each candidate's booster",
    "  settings are fixed; the gap is the tree builder's speed. The peer fits one ETS state per series.",
]
BACKTEST_TITLE = "# Automatic forecaster: 5-fold backtest against statsforecast cross-validation"
FIT_TITLE = "# Automatic forecaster: fit and predict against statsforecast AutoETS"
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


def our_frame(values: np.ndarray):
    from ferrolinde import _native as n

    days = [(START + datetime.timedelta(days=k)).isoformat() for k in range(values.shape[1])]
    rows = [(series_id(s), days[k], float(values[s, k])) for s in range(values.shape[0]) for k in range(values.shape[1])]
    return n.ForecastFrame(rows, "D")


def fit_predict_child(side: str, count: int, length: int) -> dict:
    """One measured fit and predict(HORIZON) of one side on the panel (this process is pinned and sized)."""
    values = seasonal_panel(count, length, SEASON, level_shifts=True)
    if side == "ferrolinde":
        from ferrolinde import _native as n

        def fit_predict(panel):
            model = n.AutoForecastModel(max_direct_horizon=HORIZON, season_length=SEASON)
            model.fit(panel)
            return model.predict(HORIZON)

        fit_predict(our_frame(values[:8, :120]))
        panel = our_frame(values)
    else:
        from statsforecast import StatsForecast
        from statsforecast.models import AutoETS

        jobs = 1 if side == "statsforecast_1" else len(os.sched_getaffinity(0))

        def fit_predict(panel):
            forecaster = StatsForecast(models=[AutoETS(season_length=SEASON)], freq="D", n_jobs=jobs)
            return forecaster.forecast(df=panel, h=HORIZON)

        warnings.simplefilter("ignore")
        fit_predict(peer_frame(values[:8, :120]))
        panel = peer_frame(values)
    resident = status_mb("VmRSS")
    start = time.perf_counter()
    forecasts = fit_predict(panel)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "peak_mb": peak_rss_mb(), "resident_before_mb": resident,
            "blas": blas_kernels()}


def fit_predict_report(args, count: int, length: int) -> list:
    import statsforecast

    sides = ("ferrolinde", "statsforecast", "statsforecast_1")
    load_before = os.getloadavg()
    wall = time.perf_counter()
    runs = {side: [] for side in sides}
    for _ in range(args.repeats):
        for side in sides:
            before = os.getloadavg()[0]
            result = pinned_child_result([__file__, "--child", side, "--count", str(count), "--length", str(length)],
                                         args.threads)
            result["load"] = (before, os.getloadavg()[0])
            runs[side].append(result)
            print(side, json.dumps(result), flush=True)
    wall = time.perf_counter() - wall
    load_after = os.getloadavg()
    ours, peer, single = (runs[side] for side in sides)
    our_time = median([run["seconds"] for run in ours])
    peer_time = median([run["seconds"] for run in peer])
    ratio = our_time / peer_time
    our_peak = max(run["peak_mb"] for run in ours)
    peer_peak = max(run["peak_mb"] for run in single)
    memory_ratio = our_peak / peer_peak
    our_added = max(run["peak_mb"] - run["resident_before_mb"] for run in ours)
    peer_added = max(run["peak_mb"] - run["resident_before_mb"] for run in single)
    def per_round(side_runs):
        return " ".join(f"{run['seconds']:.1f}" for run in side_runs)

    rounds = " ".join(f"{o['seconds'] / p['seconds']:.2f}" for o, p in zip(ours, peer))
    loads = "; ".join(f"{run['load'][0]:.1f} / {run['load'][1]:.1f}" for side in sides for run in runs[side])
    blas = sorted({kernel for side in sides for run in runs[side] for kernel in run["blas"]})
    return [
        FIT_TITLE,
        "",
        *run_header(load_before, load_after, wall, [f"numpy {np.__version__}", f"statsforecast {statsforecast.__version__}"]),
        f"- Command: `python bench/auto_forecast_vs_statsforecast.py --threads {args.threads} --repeats {args.repeats}`",
        f"- BLAS in the children: {'; '.join(blas) if blas else 'not reported'}",
        "",
        f"Panel: {count} seeded daily series of {length} points (the backtest's panel). ferrolinde: "
        f"`AutoForecastModel(max_direct_horizon={HORIZON}, season_length={SEASON})`, `fit` then `predict({HORIZON})`, "
        f"the ForecastFrame built before the timing. statsforecast: `StatsForecast([AutoETS(season_length={SEASON})])."
        f"forecast(h={HORIZON})` from a pandas frame built before the timing. Each call in a child of its own pinned to "
        f"{args.threads} cores (taskset) with FERROLINDE_NUM_THREADS, OPENBLAS/OMP/MKL/NUMBA_NUM_THREADS set to "
        f"{args.threads} and OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE removed, after an untimed fit on 8 series of 120 "
        f"points; the children take turns, {args.repeats} round(s), a time is the median of its rounds. Peak memory: "
        "the child's VmHWM; the peer's from its n_jobs=1 child (all its work in one process). \"added\" is the peak "
        "less the resident size just before the call (imports and panel loaded).",
        "",
        "| | time (s) per round | median time (s) | peak memory (MB) | added by the call (MB) |",
        "|---|---|---:|---:|---:|",
        f"| ferrolinde AutoForecastModel, {args.threads} threads | {per_round(ours)} | "
        f"{our_time:.1f} | {our_peak:.0f} | {our_added:.0f} |",
        f"| statsforecast AutoETS, n_jobs={args.threads} | {per_round(peer)} | "
        f"{peer_time:.1f} | {max(r['peak_mb'] for r in peer):.0f} (parent only) | - |",
        f"| statsforecast AutoETS, n_jobs=1 | {per_round(single)} | "
        f"{median([r['seconds'] for r in single]):.1f} | {peer_peak:.0f} | {peer_added:.0f} |",
        "",
        f"- Time ratio ferrolinde / AutoETS (n_jobs={args.threads}): {ratio:.2f}x (per round: {rounds}; goal at most "
        f"{GOAL}x): {'met' if ratio <= GOAL else 'missed'}.",
        f"- Peak memory ratio ferrolinde / AutoETS (n_jobs=1): {memory_ratio:.2f}x (goal at most {MEMORY_GOAL}x): "
        f"{'met' if memory_ratio <= MEMORY_GOAL else 'missed'}.",
        f"- Load average (1 min) before / after each child, in the order ferrolinde, statsforecast n_jobs="
        f"{args.threads}, statsforecast n_jobs=1: {loads}.",
        f"- {peer_load_line(load_before, load_after)}",
        *FIT_NOTES,
        "",
    ]


def write_section(title: str, lines: list) -> None:
    """Writes `lines` as the section `title` of auto_forecast.md; the other part's section stays."""
    path = RESULTS / "auto_forecast.md"
    sections = {}
    if path.exists():
        current = None
        for line in path.read_text().splitlines():
            if line in (FIT_TITLE, BACKTEST_TITLE):
                current = line
                sections[current] = []
            if current is not None:
                sections[current].append(line)
    sections[title] = lines
    text = []
    for name in (FIT_TITLE, BACKTEST_TITLE):
        if name in sections:
            body = sections[name]
            while body and not body[-1].strip():
                body = body[:-1]
            text += body + [""]
    RESULTS.mkdir(exist_ok=True)
    path.write_text("\n".join(text))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--jobs", type=int, default=8, help="the backtest's statsforecast n_jobs")
    parser.add_argument("--backtest", action="store_true")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, default=300, help=argparse.SUPPRESS)
    parser.add_argument("--length", type=int, default=400, help=argparse.SUPPRESS)
    args = parser.parse_args()
    count, length = (60, 200) if args.quick else (300, 400)
    if args.child:
        print(json.dumps(fit_predict_child(args.child, args.count, args.length)))
        return
    if not args.backtest:
        lines = fit_predict_report(args, count, length)
        if not args.quick:
            write_section(FIT_TITLE, lines)
        print("\n".join(lines))
        return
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
        BACKTEST_TITLE,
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
    write_section(BACKTEST_TITLE, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
