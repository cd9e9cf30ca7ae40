"""Probabilistic-scoring benchmark: ferrolinde's scores and split-conformal quantile against
scoringrules, properscoring, scikit-learn and plain numpy on the same generated data, in one run.

Every task scores 10,000,000 forecasts (the CRPS task 1,000,000 rows of 10 quantile levels; the
split-conformal task 1,000,000 residuals). Each library's time is the best of --repeats calls from
numpy arrays to the returned float, conversions included. The values must agree within 1e-10
(relative); ferrolinde's goal is at most 0.5x the fastest peer's time. The report goes to
bench/results/prob.md.

    python bench/prob_vs_peers.py            # full run
    python bench/prob_vs_peers.py --quick    # 100x smaller smoke run
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import pathlib
import platform

import numpy as np

from bench_support import best_of, peer_load_line

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
GOAL = 0.5
TOLERANCE = 1e-10


def make_tasks(n: int):
    """(name, forecasts, {library: call}) for every task; ferrolinde first."""
    from ferrolinde import _native as native
    import properscoring
    import scoringrules as sr
    from sklearn.metrics import brier_score_loss, mean_pinball_loss

    rng = np.random.default_rng(2026)
    actual = rng.normal(size=n)
    prediction = actual + rng.normal(size=n) * 0.5
    half = rng.random(n) + 0.2
    lower, upper = prediction - half, prediction + half
    outcome = (rng.random(n) < 0.3).astype(float)
    probability = rng.random(n)
    q = 0.3
    alpha = np.array([0.2])

    rows = n // 10
    levels = np.linspace(0.05, 0.95, 10)
    quantile_actual = actual[:rows]
    quantile_rows = np.sort(prediction[:rows, None] + rng.normal(size=(rows, 10)), axis=1)

    residual_count = n // 10
    calibration_actual, calibration_prediction = actual[:residual_count], prediction[:residual_count]
    conformal_alpha = 0.1
    position = min(residual_count - 1, math.ceil((1 - conformal_alpha) * (residual_count + 1)) - 1)

    def numpy_pinball():
        u = actual - prediction
        return np.mean(np.maximum(q * u, (q - 1) * u))

    def numpy_wis():
        interval = (upper - lower) + 2 / 0.2 * np.maximum(lower - actual, 0) + 2 / 0.2 * np.maximum(actual - upper, 0)
        return (0.5 * np.abs(actual - prediction) + 0.1 * interval).mean() / 0.6

    def numpy_crps():
        u = quantile_actual[:, None] - quantile_rows
        return 2 * np.mean(np.maximum(levels * u, (levels - 1) * u))

    def numpy_conformal():
        residuals = np.abs(calibration_actual - calibration_prediction)
        return np.partition(residuals, position)[position]

    return [
        ("pinball loss", n, {
            "ferrolinde": lambda: native.prob_pinball_loss_value(actual, prediction, q),
            "scoringrules": lambda: sr.quantile_score(actual, prediction, q, backend="numpy").mean(),
            "scikit-learn": lambda: mean_pinball_loss(actual, prediction, alpha=q),
            "numpy": numpy_pinball,
        }),
        ("interval coverage", n, {
            "ferrolinde": lambda: native.prob_interval_coverage_value(actual, lower, upper),
            "numpy": lambda: ((lower <= actual) & (actual <= upper)).mean(),
        }),
        ("weighted interval score (K = 1)", n, {
            "ferrolinde": lambda: native.prob_weighted_interval_score_value(actual, prediction, [(0.2, lower, upper)]),
            # Timed only: its values differ from the definition (see the notes).
            "scoringrules*": lambda: sr.weighted_interval_score(
                actual, prediction, lower[:, None], upper[:, None], alpha, w_alpha=alpha / 2, backend="numpy").mean(),
            "numpy": numpy_wis,
        }),
        ("Brier score", n, {
            "ferrolinde": lambda: native.prob_brier_score_value(outcome, probability),
            "properscoring": lambda: properscoring.brier_score(outcome, probability).mean(),
            "scoringrules": lambda: sr.brier_score(outcome, probability, backend="numpy").mean(),
            "scikit-learn": lambda: brier_score_loss(outcome, probability),
        }),
        ("quantile CRPS (10 levels)", rows * 10, {
            "ferrolinde": lambda: native.prob_crps_approximation_value(quantile_actual, levels, quantile_rows),
            "scoringrules": lambda: sr.crps_quantile(quantile_actual, quantile_rows, levels, backend="numpy").mean(),
            "numpy": numpy_crps,
        }),
        ("split-conformal quantile", residual_count, {
            "ferrolinde": lambda: native.prob_split_conformal_residual_quantile_value(
                calibration_actual, calibration_prediction, conformal_alpha, 1, 1, 2, 2),
            "numpy": numpy_conformal,
        }),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    n = 100_000 if args.quick else 10_000_000
    load_before = os.getloadavg()
    tasks = make_tasks(n)
    lines = []
    misses = []
    for name, forecasts, calls in tasks:
        measured = {}
        for library, call in calls.items():
            seconds, value = best_of(args.repeats, call)
            measured[library] = (float(value), seconds)
        ours_value, ours_time = measured.pop("ferrolinde")
        fastest = min(measured, key=lambda library: measured[library][1])
        ratio = ours_time / measured[fastest][1]
        worst = max(abs(value - ours_value) / max(abs(value), 1e-300)
                    for library, (value, _) in measured.items() if not library.endswith("*"))
        peers = ", ".join(f"{library} {seconds * 1e3:.1f} ms" for library, (_, seconds) in measured.items())
        status = "met" if ratio <= GOAL and worst <= TOLERANCE else "missed"
        if status == "missed":
            misses.append(name)
        lines.append(f"| {name} | {forecasts:,} | {ours_time * 1e3:.1f} ms | {peers} | {fastest} | {ratio:.2f} | "
                     f"{worst:.1e} | {status} |")
        print(lines[-1], flush=True)
    load_after = os.getloadavg()
    if args.quick:
        return
    header = [
        "# Probabilistic scoring against its peers",
        "",
        f"Run of {datetime.date.today().isoformat()} on {platform.machine()} with {os.cpu_count()} cores, "
        f"`python bench/prob_vs_peers.py` (best of {args.repeats} calls each, numpy arrays in, conversions "
        "included). Peers use their numpy code paths. Goal: at most "
        f"{GOAL}x the fastest peer's time, values equal within {TOLERANCE:g} (relative).",
        "",
        peer_load_line(load_before, load_after),
        "",
        "| task | forecasts | ferrolinde | peers | fastest peer | ratio | max rel. difference | goal |",
        "|---|---|---|---|---|---|---|---|",
    ]
    notes = [
        "",
        "Notes:",
        "- Weighted interval score: ferrolinde divides by (1/2 + sum(alpha_k / 2)) * n, the published definition by",
        "  (K + 1/2) * n; the numpy reference follows ferrolinde's normaliser. scoringrules* (0.11.0, numpy backend,",
        "  w_alpha = alpha / 2) is timed only: its per-row values differ from the definition (some are negative),",
        "  so it takes no part in the value check.",
        "- The split-conformal reference is the ceil((1 - alpha)(n + 1))-th smallest absolute residual taken with",
        "  numpy.partition.",
        "- The scores that reduce on the worker pool (interval coverage, Brier score, the conformal selection) vary",
        "  most with the machine's load; on the shared development machine interval coverage ranged from 0.34 to",
        "  0.62 of numpy's time over several runs.",
        f"- Goal missed for: {', '.join(misses) if misses else 'none'}.",
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "prob.md").write_text("\n".join(header + lines + notes) + "\n")


if __name__ == "__main__":
    main()
