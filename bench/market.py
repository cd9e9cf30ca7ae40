"""Market structure forecaster benchmark: fits of a 500-lane x 730-day panel (top_k 8, the GraphSAGE lane
kernel of 20 epochs and width 16, 80 head epochs, the default quantile levels), without and with the interval
calibration, and the views of the fitted model (a 28-day forecast, the rollups, the nowcast, the explorer
document, the model text). Goals: every fit under 30 s, and a calibrated fit at most 4 x an uncalibrated one.

No library implements this model, so there is no peer beside it; the panel is synthetic (40 cities, lanes
between random pairs, a shared market factor, a weekly swing, 5 % missing primaries).

Each fit runs in a child process of its own (this script re-invoked with --child), so its peak resident memory
(VmHWM) is its own; 'base' is the child's VmHWM after the imports and the frame, before the fit.

    python bench/market.py            # full run (about a minute)
    python bench/market.py --quick    # 100 lanes x 180 days (prints, writes no results)
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
FIT_GOAL_SECONDS = 30.0
CALIBRATION_GOAL_RATIO = 4.0


def peak_rss_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def panel(lanes: int, days: int):
    from ferrolinde import _native

    rng = np.random.default_rng(7)
    cities = 40
    origin = rng.integers(0, cities, lanes)
    destination = (origin + rng.integers(1, cities, lanes)) % cities
    places = rng.random((cities, 2)) * 10.0
    t = np.arange(days)
    market = np.cumsum(rng.normal(0, 0.01, days))
    logs = (4.0 + rng.normal(0, 0.3, lanes)[None, :] + market[:, None]
            + 0.1 * np.sin(2 * np.pi * t / 7)[:, None] + rng.normal(0, 0.05, (days, lanes)))
    primary = np.exp(logs)
    primary[rng.random((days, lanes)) < 0.05] = np.nan
    secondary = rng.gamma(5.0, 2.0, (days, lanes))
    calendar = [[float(day % 7 >= 5), float(day % 30 == 0)] for day in t]
    return _native.MarketPanelFrame(
        [f"lane{lane}" for lane in range(lanes)], t.tolist(), ["rate", "volume"], primary.tolist(),
        secondary.tolist(), [f"c{city}" for city in origin], [f"c{city}" for city in destination],
        [[*places[o], *places[d]] for o, d in zip(origin, destination)], calendar,
        [[f"region{o % 8}"] for o in origin], None, horizon=14)


def child(lanes: int, days: int, calibrate: bool) -> dict:
    from ferrolinde import _native

    frame = panel(lanes, days)
    base = peak_rss_mb()
    model = _native.MarketStructureForecaster(calibrate_intervals=calibrate)
    start = time.perf_counter()
    model.fit(frame)
    fit_seconds = time.perf_counter() - start
    out = {"fit_s": fit_seconds, "base_mb": base}
    calendar = [[float(day % 7 >= 5), 0.0] for day in range(days, days + 28)]
    views = {
        "predict_json(28)": lambda: model.predict_json(28, calendar),
        "weekly_rollups_json(28)": lambda: model.weekly_rollups_json(28, calendar),
        "nowcast_json()": model.nowcast_json,
        "explorer_json(14)": lambda: model.explorer_json(14),
        "to_json()": model.to_json,
    }
    for name, call in views.items():
        start = time.perf_counter()
        text = call()
        out[name] = (time.perf_counter() - start, len(text))
    state = json.loads(model.to_json())
    out["multiplier"] = state["interval_calibration_multiplier"]
    out["relationships"] = sum(len(lane) for lane in state["relationships"])
    out["peak_mb"] = peak_rss_mb()
    return out


def run_child(lanes: int, days: int, calibrate: bool) -> dict:
    completed = subprocess.run(
        [sys.executable, __file__, "--child", str(lanes), str(days), str(int(calibrate))],
        capture_output=True, text=True, check=True)
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", nargs=3)
    args = parser.parse_args()
    if args.child:
        lanes, days, calibrate = int(args.child[0]), int(args.child[1]), args.child[2] == "1"
        print(json.dumps(child(lanes, days, calibrate)))
        return
    lanes, days = (100, 180) if args.quick else (500, 730)
    load_before = os.getloadavg()
    started = time.perf_counter()
    plain = run_child(lanes, days, False)
    calibrated = run_child(lanes, days, True)
    wall = time.perf_counter() - started
    load_after = os.getloadavg()
    ratio = calibrated["fit_s"] / plain["fit_s"]
    for name, result in (("uncalibrated", plain), ("calibrated", calibrated)):
        print(f"{name}: fit {result['fit_s']:.2f} s, peak {result['peak_mb']:.0f} MB (base {result['base_mb']:.0f}), "
              f"multiplier {result['multiplier']:.3f}, {result['relationships']} relationships")
    print(f"calibrated / uncalibrated: {ratio:.2f}")
    if args.quick:
        return

    def goal(met: bool) -> str:
        return "met" if met else "missed"

    lines = [
        "# Market structure forecaster benchmark",
        "",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"- Machine: {platform.machine()}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}",
        f"- Python {platform.python_version()}, numpy {np.__version__}",
        "- Load average when the run started: {:.1f} / {:.1f} / {:.1f}; when it ended: {:.1f} / {:.1f} / {:.1f} "
        "(1 / 5 / 15 min)".format(*load_before, *load_after),
        f"- Wall time of the whole benchmark: {wall:.0f} s",
        "",
        f"A synthetic panel of {lanes} lanes x {days} days (40 cities, 8 hierarchy regions, two calendar columns, "
        "5 % missing primaries, horizon 14), fitted with the defaults: top_k 8, the GraphSAGE lane kernel (20 epochs, "
        "width 16), 80 head epochs, levels 0.1 / 0.5 / 0.9. Each fit runs once, in a child process of its own, on the "
        "default worker pool; peak MB is the child's VmHWM after the fit and the views, base MB the same before the "
        "fit. No library implements this model, so there is no peer. Goals: every fit within "
        f"{FIT_GOAL_SECONDS:.0f} s; a calibrated fit at most {CALIBRATION_GOAL_RATIO:.0f} x an uncalibrated one.",
        "",
        "| fit | seconds | peak MB | base MB | multiplier | relationships | goal |",
        "|---|---:|---:|---:|---:|---:|---|",
    ]
    for name, result in (("uncalibrated", plain), ("calibrated", calibrated)):
        lines.append(f"| {name} | {result['fit_s']:.2f} | {result['peak_mb']:.0f} | {result['base_mb']:.0f} | "
                     f"{result['multiplier']:.3f} | {result['relationships']} | "
                     f"{goal(result['fit_s'] < FIT_GOAL_SECONDS)} |")
    lines += [
        "",
        f"Calibrated / uncalibrated fit time: {ratio:.2f} ({goal(ratio <= CALIBRATION_GOAL_RATIO)}).",
        "",
        "Views of the uncalibrated model:",
        "",
        "| view | seconds | characters |",
        "|---|---:|---:|",
    ]
    for name in ("predict_json(28)", "weekly_rollups_json(28)", "nowcast_json()", "explorer_json(14)", "to_json()"):
        seconds, size = plain[name]
        lines.append(f"| {name} | {seconds:.3f} | {size} |")
    lines += [
        "",
        "Where the time goes: the joint heads' online gradient descent is sequential within a head (each sample's "
        "update feeds the next sample's prediction), so it costs head_epochs x samples x width per head. The fit "
        "builds each one-step sample's feature row and targets once (they do not depend on the weights) and trains "
        "the heads in blocks of four whose dot products advance together, the blocks in parallel. The interval "
        "calibration refits on up to three shortened panels; those refits are independent and run side by side "
        "(their scores are read in cutoff order, so the result is the sequential one), which keeps a calibrated fit "
        "well below four uncalibrated ones when cores are free.",
        "",
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "market.md").write_text("\n".join(lines))
    print(f"wrote {RESULTS / 'market.md'}")


if __name__ == "__main__":
    main()
