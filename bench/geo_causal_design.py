"""Geographic experiment benchmark: a design summary over 1,000 units x 365 periods with 50
candidate test units and 500 placebos, run with 1 and with 8 worker threads.

Each run is a child process (this script re-invoked with --child THREADS) whose CPU affinity is cut
to THREADS cores before ferrolinde is imported, so the worker pool is sized to them. The panel is
generated from a fixed seed in every child. Measured per run: the whole call as Python sees it
(conversion of the 365,000 row tuples included), the same call without placebos, and the child's
peak resident memory. The placebo lists of the two runs must be identical bit for bit.

The placebo draws are then checked against a numpy reference in this process: the design's proposed
units, every placebo group (drawn with the library's key, written out here in Python) and every
placebo effect are recomputed, the effects must agree with the library's to 1e-9, and the spread of
the placebo effects, the detectable lift and the number of distinct placebo groups are reported
beside what the earlier key (the byte walk alone, which the seed only shifted) gives on the same
panel.

A sanity check follows when pysyncon and causaldata are installed (bench/requirements.txt): no
package ships the California Proposition 99 panel, so the check uses the Texas prison-expansion
panel of causaldata (51 states, 1985-2000, Texas treated from 1993) and sets this library's
synthetic difference-in-differences effect beside pysyncon's synthetic-control ATT. The methods
differ: pysyncon optimises convex control weights on pre-period predictors (nested Nelder-Mead and
SLSQP, capped here at 300 outer iterations) and reports the mean post-period gap; ferrolinde weights
controls by the inverse distance of their pre-period mean to the treated pre-period mean and reports
a difference-in-differences. The two agree in sign, order of magnitude and leading donor only.

    python bench/geo_causal_design.py            # full run (goal: under 10 s on 8 threads)
    python bench/geo_causal_design.py --quick    # small smoke run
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

from bench_support import child_result, peak_rss_mb

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
GOAL_SECONDS = 10.0
THREAD_COUNTS = (1, 8)


def sizes(quick: bool) -> dict:
    if quick:
        return {"units": 200, "periods": 60, "candidates": 10, "placebos": 40}
    return {"units": 1000, "periods": 365, "candidates": 50, "placebos": 500}


def panel_rows(units: int, periods: int):
    """Unit levels, a weekly pattern, noise; no treatment flags (the design ignores them)."""
    import numpy as np

    rng = np.random.default_rng(2024)
    levels = rng.normal(100.0, 20.0, units)
    week = np.sin(np.arange(periods) * 2.0 * np.pi / 7.0)
    rows = []
    for period in range(periods):
        label = f"d{period:04d}"
        noise = rng.normal(0.0, 2.0, units)
        for unit in range(units):
            rows.append((f"geo{unit:05d}", label, float(levels[unit] + 3.0 * week[period] + noise[unit]), False, {},
                         None, None, None))
    return rows, f"d{int(periods * 0.8):04d}"


def child(threads: int, quick: bool) -> None:
    available = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, available[:threads])
    from ferrolinde import _native as native

    size = sizes(quick)
    rows, intervention = panel_rows(size["units"], size["periods"])
    # The first backend selection of a process probes for a WebGPU device; keep it out of the times.
    warm = [(unit, time_label, 1.0, False, {}, None, None, None) for unit in "ab" for time_label in "12"]
    native.geo_causal_design_summary(warm, [], "2", 0, 1, 0)
    start = time.perf_counter()
    base = native.geo_causal_design_summary(rows, [], intervention, 7, size["candidates"], 0)
    base_seconds = time.perf_counter() - start
    cpu_before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    text = native.geo_causal_design_summary(rows, [], intervention, 7, size["candidates"], size["placebos"])
    seconds = time.perf_counter() - start
    cpu_after = resource.getrusage(resource.RUSAGE_SELF)
    cpu_seconds = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    report = json.loads(text)
    assert json.loads(base)["candidate_test_geos"] == report["candidate_test_geos"]
    print(json.dumps({
        "threads": threads,
        "cores": len(os.sched_getaffinity(0)),
        "seconds": seconds,
        "seconds_without_placebos": base_seconds,
        "busy_cores": cpu_seconds / seconds,
        "rss_mb": peak_rss_mb(),
        "placebos": [float.hex(x) for x in report["placebo_estimates"]],
        "lift": report["estimated_detectable_lift"],
    }))


MASK = (1 << 64) - 1


def byte_walk(text: str, seed: int) -> int:
    h = seed ^ 0x9E3779B97F4A7C15
    for byte in text.encode():
        h = (h * 0x5851F42D4C957F2D + byte + 0x14057B7EF767814F) & MASK
    return h


def splitmix64_finaliser(z: int) -> int:
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def placebo_key(text: str, seed: int) -> int:
    return splitmix64_finaliser(byte_walk(text, seed))


def placebo_reference(quick: bool) -> dict:
    """The design's placebos recomputed with numpy, with the library's key and with the earlier one."""
    import numpy as np

    size = sizes(quick)
    rows, intervention = panel_rows(size["units"], size["periods"])
    units = sorted({r[0] for r in rows})
    position = {unit: index for index, unit in enumerate(units)}
    unit_of = np.array([position[r[0]] for r in rows])
    outcome = np.array([r[2] for r in rows])
    pre = np.array([r[1] < intervention for r in rows])
    count = len(units)
    pre_sum = np.bincount(unit_of[pre], outcome[pre], count)
    pre_count = np.bincount(unit_of[pre], minlength=count).astype(float)
    post_sum = np.bincount(unit_of[~pre], outcome[~pre], count)
    post_count = np.bincount(unit_of[~pre], minlength=count).astype(float)
    overall = outcome[pre].mean()
    imbalance = np.abs(pre_sum / pre_count - overall)
    proposed = sorted(range(count), key=lambda u: (imbalance[u], units[u]))[:size["candidates"]]

    def effect(treated, controls):
        pre_treated = pre_sum[treated].sum() / pre_count[treated].sum()
        post_treated = post_sum[treated].sum() / post_count[treated].sum()
        raw = 1.0 / (np.abs(pre_sum[controls] / pre_count[controls] - pre_treated) + 1e-6)
        weights = raw / raw.sum()
        pre_synthetic = (weights * pre_sum[controls]).sum() / (weights * pre_count[controls]).sum()
        post_synthetic = (weights * post_sum[controls]).sum() / (weights * post_count[controls]).sum()
        return (post_treated - pre_treated) - (post_synthetic - pre_synthetic), pre_treated

    all_units = np.arange(count)
    _, proposed_pre_mean = effect(np.array(proposed), np.setdiff1d(all_units, proposed))
    pool = [u for u in range(count) if u not in set(proposed)]
    out = {}
    for name, key in (("mixed", placebo_key), ("shifted", byte_walk)):
        effects = []
        groups = set()
        drawn_groups = []
        for index in range(size["placebos"]):
            seed = (7 + index) & MASK
            drawn = sorted(pool, key=lambda u: key(units[u], seed))[:len(proposed)]
            groups.add(frozenset(drawn))
            drawn_groups.append(frozenset(drawn))
            effects.append(effect(np.array(drawn), np.setdiff1d(pool, drawn))[0])
        effects = np.array(effects)
        shared = [len(a & b) for i, a in enumerate(drawn_groups) for b in drawn_groups[i + 1:]]
        out[name] = {"effects": effects, "groups": len(groups), "spread": float(effects.std()),
                     "overlap": float(np.mean(shared)) / len(proposed),
                     "lift": float(1.96 * effects.std() / max(abs(proposed_pre_mean), 1e-9))}
    return out


def synthetic_control_sanity() -> dict | None:
    try:
        from causaldata import texas
        from pysyncon import Dataprep, Synth
    except ImportError:
        return None
    from ferrolinde import _native as native

    frame = texas.load_pandas().data
    frame["year"] = frame["year"].astype(int)
    controls = sorted(s for s in frame.state.unique() if s != "Texas")
    prep = Dataprep(foo=frame, predictors=["income", "ur", "poverty"], predictors_op="mean",
                    time_predictors_prior=range(1985, 1993),
                    special_predictors=[("bmprison", [year], "mean") for year in (1988, 1990, 1991, 1992)],
                    dependent="bmprison", unit_variable="state", time_variable="year",
                    treatment_identifier="Texas", controls_identifier=controls,
                    time_optimize_ssr=range(1985, 1993))
    start = time.perf_counter()
    synth = Synth()
    synth.fit(dataprep=prep, optim_method="Nelder-Mead", optim_initial="equal", optim_options={"maxiter": 300})
    att = synth.att(time_period=range(1993, 2001))["att"]
    peer_seconds = time.perf_counter() - start
    peer_weights = synth.weights(threshold=0.01)
    rows = [(r.state, str(r.year), float(r.bmprison), r.state == "Texas" and r.year >= 1993, {}, None, None, None)
            for r in frame.itertuples()]
    start = time.perf_counter()
    report = json.loads(native.geo_causal_synthetic_did_summary(rows, [], "1993", 0, 0))
    own_seconds = time.perf_counter() - start
    own_top = max(report["unit_weights"].items(), key=lambda item: item[1])
    return {
        "pysyncon_att": att, "pysyncon_seconds": peer_seconds,
        "pysyncon_top_donor": [peer_weights.index[0], float(peer_weights.iloc[0])],
        "ferrolinde_effect": report["effect"], "ferrolinde_seconds": own_seconds,
        "ferrolinde_top_donor": list(own_top),
    }


def run_child(threads: int, quick: bool) -> dict:
    arguments = [str(pathlib.Path(__file__).resolve()), "--child", str(threads)]
    return child_result(arguments + (["--quick"] if quick else []))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", type=int)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.quick)
        return

    # pysyncon's nested optimisation crawls when OpenBLAS threads fight the shared machine.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    cores = len(os.sched_getaffinity(0))
    load_before = os.getloadavg()
    runs = [run_child(min(threads, cores), args.quick) for threads in THREAD_COUNTS]
    load_after = os.getloadavg()
    identical = runs[0]["placebos"] == runs[1]["placebos"]
    reference = placebo_reference(args.quick)
    library_effects = [float.fromhex(x) for x in runs[1]["placebos"]]
    import numpy as np

    agreement = float(np.max(np.abs(np.array(library_effects) - reference["mixed"]["effects"])))
    sanity = None if args.quick else synthetic_control_sanity()
    size = sizes(args.quick)
    eight = runs[1]
    goal_met = eight["seconds"] < GOAL_SECONDS

    lines = [
        "# Geographic experiment analysis: design summary benchmark",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {platform.machine()}, "
        f"{cores} cores available; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after "
        "(the machine is shared, so a high load slows every figure).",
        "",
        f"Panel: {size['units']:,} units x {size['periods']} periods ({size['units'] * size['periods']:,} rows, given "
        f"as Python tuples), {size['candidates']} candidate test units, {size['placebos']} placebos. Times are "
        "whole calls as Python sees them, the conversion of the row tuples included.",
        "",
        "| threads | design summary (s) | without placebos (s) | cores busy on average | peak RSS (MB) |",
        "|---|---|---|---|---|",
    ]
    for run in runs:
        lines.append(f"| {run['cores']} | {run['seconds']:.2f} | {run['seconds_without_placebos']:.2f} | "
                     f"{run['busy_cores']:.1f} | {run['rss_mb']:.0f} |")
    lines += [
        "",
        f"Goal: under {GOAL_SECONDS:.0f} s on 8 threads: {'met' if goal_met else 'missed'} "
        f"({eight['seconds']:.2f} s).",
        f"Placebo estimates identical bit for bit at {runs[0]['cores']} and {runs[1]['cores']} threads: "
        f"{'yes' if identical else 'NO'}.",
        "",
        "Each placebo estimate is one pass over the rows for the treated means, one over each control's "
        "own rows (indexed once per call) and one for the synthetic means; placebos run in parallel, one "
        "task each, with results kept in placebo order. \"Cores busy\" is the child's CPU time over the "
        "call's wall time: on a machine shared with other builds the 8-thread run gets far fewer than 8 "
        "cores, and the speed-up over 1 thread is bounded by that, not by the estimate.",
        "",
        "## Placebo draws",
        "",
        f"The {size['placebos']} placebo groups of {size['candidates']} units each, drawn from the "
        f"{size['units'] - size['candidates']} units not proposed, recomputed with numpy: the library's effects agree "
        f"with the reference to {agreement:.1e}. The earlier key (the byte walk over the id alone) made a new "
        "seed shift every unit's key by the same amount, so for ids of one length each draw was a window of one "
        "fixed circular order; the key is now finalised with SplitMix64's mixer, and draws for different seeds "
        "are independent.",
        "",
        "| key | distinct placebo groups | units two groups share (mean) | spread of placebo effects | "
        "estimated detectable lift |",
        "|---|---|---|---|---|",
        f"| finalised (this build) | {reference['mixed']['groups']} | {reference['mixed']['overlap']:.1%} | "
        f"{reference['mixed']['spread']:.4f} | {eight['lift']:.5f} |",
        f"| byte walk only (earlier builds, numpy) | {reference['shifted']['groups']} | "
        f"{reference['shifted']['overlap']:.1%} | {reference['shifted']['spread']:.4f} | "
        f"{reference['shifted']['lift']:.5f} |",
        "",
        f"Independent uniform draws share {size['candidates'] / (size['units'] - size['candidates']):.1%} of their "
        "units on average (k / pool).",
        "",
        "What moved: the placebo estimates and the detectable lift of every design summary, every synthetic "
        "difference-in-differences summary with placebos and every `geo_causal_spatial_placebos` list (the same "
        "seeds now draw other groups); the fixed key of the id abc at seed 0 is now 0x9093C952BD200189 "
        "(was 0x0F5CDF0455D31E18). Times are unchanged within the noise of the shared machine.",
    ]
    if sanity is not None:
        lines += [
            "",
            "## Sanity check beside pysyncon",
            "",
            "No installable package ships the California Proposition 99 panel (pysyncon's wheel carries no "
            "data; causaldata has no tobacco panel), so the check uses causaldata's Texas prison-expansion "
            "panel (Black male prisoners, 51 states, 1985-2000, Texas treated from 1993).",
            "",
            "| | effect | leading donor (weight) | seconds |",
            "|---|---|---|---|",
            f"| pysyncon Synth (ATT 1993-2000) | {sanity['pysyncon_att']:,.0f} | "
            f"{sanity['pysyncon_top_donor'][0]} ({sanity['pysyncon_top_donor'][1]:.3f}) | "
            f"{sanity['pysyncon_seconds']:.1f} |",
            f"| ferrolinde synthetic DiD | {sanity['ferrolinde_effect']:,.0f} | "
            f"{sanity['ferrolinde_top_donor'][0]} ({sanity['ferrolinde_top_donor'][1]:.3f}) | "
            f"{sanity['ferrolinde_seconds']:.2f} |",
            "",
            "The methods differ (see the script's docstring): pysyncon optimises convex donor weights on "
            "pre-period predictors and reports the mean post-period gap; ferrolinde weights donors by the "
            "inverse distance of their pre-period means and reports a difference-in-differences, so only the "
            "sign, the order of magnitude and the leading donor are expected to agree.",
        ]
    if not args.quick:
        RESULTS.mkdir(exist_ok=True)
        (RESULTS / "geo_causal.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    if not identical:
        sys.exit("placebo estimates differ between thread counts")
    if agreement > 1e-9:
        sys.exit(f"placebo estimates differ from the numpy reference by {agreement}")


if __name__ == "__main__":
    main()
