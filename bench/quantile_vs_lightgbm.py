"""Quantile regression against LightGBM: mean pinball loss over the levels 0.1, 0.5 and 0.9 and fit
times of ferrolinde's quantile models and LightGBM's `quantile` objective, side by side.

Every model has the same tree settings: 100 rounds, learning rate 0.05, depth 4 (LightGBM at most 16
leaves), 20 rows per leaf, no L2 penalty, 256-bin histograms (ferrolinde
`splitters=["axis_histogram:256"]`, LightGBM `max_bin=256`). ferrolinde is also run with its default
splitter ("auto", which is the exact scan for the quantile loss). Data sets:

- bench: the boosting benchmark's regression generator as bench/boosting_default_scan.py uses it
  (22,500 training rows × 19 features, 20,000 test rows);
- heteroscedastic: Friedman's first function of 8 uniform features with noise whose standard
  deviation grows from 0.5 to 3.5 along the first feature (20,000 training and 20,000 test rows);
- diabetes: scikit-learn's load_diabetes (442 rows × 10), 5-fold cross-validation (shuffled,
  seed 0); the metric is the mean over the folds.

Per data set three variants (ferrolinde default, ferrolinde histogram, LightGBM) each fit the three
levels: `QuantileRegressorSet([0.1, 0.5, 0.9])` against three LightGBM models. On the bench data
a single model at level 0.5 (`FerrolindeRegressor(loss="quantile")`) is timed as well. Every fit
runs in a child process of its own, pinned to one core with one thread; the variants are interleaved
and the sequence repeated --repeat times; each variant's shortest fit counts (the metrics do not
change between repeats). The load average is recorded with every fit. Writes
bench/results/quantile_vs_lightgbm.md (and .json).

    python bench/quantile_vs_lightgbm.py            # full run (about two minutes on a quiet machine)
    python bench/quantile_vs_lightgbm.py --quick    # small smoke run
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import time

import numpy as np

import boosting_vs_peers as peers
from bench_support import (fastest_ok, openmp_child_result, pinned_cores_of, pinned_parser, pinned_run_lines,
                           report_child)

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"


LEVELS = [0.1, 0.5, 0.9]
SINGLE_LEVEL = 0.5
ROUNDS = 100
LEARNING_RATE = 0.05
DEPTH = 4
MIN_LEAF = 20
BINS = 256
FOLDS = 5
# Goals, as ferrolinde's over LightGBM's.
PINBALL_GOAL = 1.05
TIME_GOAL = 2.0

DATASETS = ["bench", "heteroscedastic", "diabetes"]
VARIANTS = ["default", "histogram", "lightgbm"]
# (data set, what is fitted): the three-level set everywhere, one level-0.5 model on the bench data.
CASES = [(name, "set") for name in DATASETS] + [("bench", "single")]


def pinball(y: np.ndarray, prediction: np.ndarray, alpha: float) -> float:
    residual = y - prediction
    return float(np.mean(np.where(residual >= 0, alpha * residual, (alpha - 1.0) * residual)))


def heteroscedastic(rows: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.random((rows, 8))
    mean = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    y = mean + (0.5 + 3.0 * x[:, 0]) * rng.standard_normal(rows)
    return np.ascontiguousarray(x), y


def splits(dataset: str, quick: bool) -> list[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """(x_train, y_train, x_test, y_test) per fold; one fold except for diabetes."""
    if dataset == "bench":
        rows = 2_500 if quick else 22_500
        x, y = peers.generate("regression", rows, 1, 19)
        x_test, y_test = peers.generate("regression", 20_000, 101, 19)
        return [(x, y, x_test, y_test)]
    if dataset == "heteroscedastic":
        rows = 2_000 if quick else 20_000
        x, y = heteroscedastic(rows, 7)
        x_test, y_test = heteroscedastic(20_000, 107)
        return [(x, y, x_test, y_test)]
    from sklearn.datasets import load_diabetes
    from sklearn.model_selection import KFold

    x, y = load_diabetes(return_X_y=True)
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    folds = KFold(n_splits=FOLDS, shuffle=True, random_state=0).split(x)
    return [(np.ascontiguousarray(x[train]), y[train], np.ascontiguousarray(x[test]), y[test])
            for train, test in folds]


def fit_predict(variant: str, levels: list[float], single: bool, x, y, x_test) -> np.ndarray:
    """Fits the levels and returns the test predictions, one column per level."""
    if variant == "lightgbm":
        import lightgbm as lgb

        params = {"objective": "quantile", "learning_rate": LEARNING_RATE, "max_depth": DEPTH,
                  "num_leaves": 2 ** DEPTH, "min_data_in_leaf": MIN_LEAF, "lambda_l2": 0.0, "max_bin": BINS,
                  "num_threads": 1, "verbose": -1, "seed": 0}
        boosters = []
        for level in levels:
            dataset = lgb.Dataset(x, label=y, params={"verbose": -1, "max_bin": BINS})
            boosters.append(lgb.train({**params, "alpha": level}, dataset, num_boost_round=ROUNDS))
        return np.column_stack([booster.predict(x_test, num_threads=1) for booster in boosters])
    import ferrolinde

    options = {"n_estimators": ROUNDS, "learning_rate": LEARNING_RATE, "max_depth": DEPTH,
               "min_samples_leaf": MIN_LEAF, "n_threads": 1}
    if variant == "histogram":
        options["splitters"] = [f"axis_histogram:{BINS}"]
    if single:
        model = ferrolinde.FerrolindeRegressor(loss="quantile", quantile_alpha=levels[0], **options)
        model.fit_arrays(x, y)
        return np.asarray(model.predict_arrays(x_test)).reshape(-1, 1)
    quantile_set = ferrolinde.QuantileRegressorSet(levels, **options)
    quantile_set.fit(x, y)
    return np.asarray(quantile_set.predict_quantiles(x_test))


def child_main(dataset: str, what: str, variant: str, quick: bool, cores: list[int]) -> dict:
    os.sched_setaffinity(0, cores)
    folds = splits(dataset, quick)
    levels = [SINGLE_LEVEL] if what == "single" else LEVELS
    # Imports and one-time set-up before the timer.
    if variant == "lightgbm":
        import lightgbm  # noqa: F401
    else:
        import ferrolinde

        ferrolinde.accelerator_capabilities_value()
    load = os.getloadavg()[0]
    fit_seconds = 0.0
    losses = np.zeros(len(levels))
    for x, y, x_test, y_test in folds:
        start = time.perf_counter()
        prediction = fit_predict(variant, levels, what == "single", x, y, x_test)
        fit_seconds += time.perf_counter() - start
        losses += [pinball(y_test, prediction[:, k], level) for k, level in enumerate(levels)]
    losses /= len(folds)
    return {"status": "ok", "fit_s": fit_seconds, "pinball": losses.tolist(), "mean_pinball": float(losses.mean()),
            "load": load}


def run_child(dataset: str, what: str, variant: str, quick: bool, cores: list[int], timeout: float) -> dict:
    arguments = [str(pathlib.Path(__file__).resolve()), "--child", dataset, "--what", what, "--variant", variant,
                 "--cores", ",".join(map(str, cores))]
    if quick:
        arguments.append("--quick")
    # Passive OpenMP waiting: with one thread LightGBM has no barrier to spin at.
    return openmp_child_result(arguments, 1, "passive", timeout)


def main() -> None:
    parser = pinned_parser(__doc__.splitlines()[0])
    parser.add_argument("--what", help=argparse.SUPPRESS)
    parser.add_argument("--variant", help=argparse.SUPPRESS)
    args = parser.parse_args()
    cores = pinned_cores_of(args)
    if args.child:
        report_child(lambda: child_main(args.child, args.what, args.variant, args.quick, cores))
        return

    repeat = 1 if args.quick else args.repeat
    load_start = os.getloadavg()
    started = time.perf_counter()
    runs: dict = {f"{dataset}/{what}": {variant: [] for variant in VARIANTS} for dataset, what in CASES}
    for _ in range(repeat):
        for dataset, what in CASES:
            for variant in VARIANTS:
                result = run_child(dataset, what, variant, args.quick, cores, args.timeout)
                runs[f"{dataset}/{what}"][variant].append(result)
                shown = (f"{result['fit_s']:.2f} s, pinball {result['mean_pinball']:.4f}"
                         if result.get("status") == "ok" else result.get("status"))
                print(f"{dataset:>15} {what:>6} {variant:>9}: {shown}", flush=True)
    load_end = os.getloadavg()
    loads = [run["load"] for found in runs.values() for results in found.values() for run in results
             if run.get("status") == "ok"]

    lines = [
        "# Quantile regression: ferrolinde against LightGBM",
        "",
        *pinned_run_lines(cores, load_start, load_end, loads, time.perf_counter() - started, repeat),
        f"- Settings: {ROUNDS} rounds, learning rate {LEARNING_RATE}, depth {DEPTH} (LightGBM {2 ** DEPTH} leaves at "
        f"most), {MIN_LEAF} rows per leaf, no L2 penalty. 'histogram': `splitters=[\"axis_histogram:{BINS}\"]`; "
        f"LightGBM `max_bin={BINS}`; 'default': ferrolinde's default splitter (the exact scan for the quantile "
        "loss). 'set': `QuantileRegressorSet([0.1, 0.5, 0.9])` against three LightGBM models; 'single': "
        f"`FerrolindeRegressor(loss=\"quantile\", quantile_alpha={SINGLE_LEVEL})` against one LightGBM model.",
        "- Data: bench = the regression data of bench/boosting_default_scan.py (22,500 × 19, 20,000 test rows); "
        "heteroscedastic = Friedman #1 on 8 uniform features, noise sd 0.5 + 3·x0 (20,000 training and test rows); "
        f"diabetes = load_diabetes, {FOLDS}-fold (mean pinball over the folds, fit time summed over them).",
        f"- Goals: mean pinball at most {PINBALL_GOAL}× LightGBM's; histogram fit time at most {TIME_GOAL}× "
        "LightGBM's.",
        "",
        "| data | fit | pinball 0.1 / 0.5 / 0.9, default | histogram | LightGBM | mean pinball: default | histogram "
        "| LightGBM | default / LightGBM | histogram / LightGBM | default fit s | histogram fit s | LightGBM fit s "
        "| histogram / LightGBM time | default / LightGBM time |",
        "|---|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    summary: dict = {}
    for dataset, what in CASES:
        key = f"{dataset}/{what}"
        found = {variant: fastest_ok(runs[key][variant]) for variant in VARIANTS}
        summary[key] = found
        if any(entry.get("status") != "ok" for entry in found.values()):
            lines.append(f"| {dataset} | {what} | " + " | ".join(str(found[v].get("status")) for v in VARIANTS)
                         + " | | | | | | | | | | | |")
            continue

        def levels(variant: str) -> str:
            return " / ".join(f"{value:.4f}" for value in found[variant]["pinball"])

        peer_loss = found["lightgbm"]["mean_pinball"]
        peer_time = found["lightgbm"]["fit_s"]
        lines.append(
            f"| {dataset} | {what} | {levels('default')} | {levels('histogram')} | {levels('lightgbm')} | "
            f"{found['default']['mean_pinball']:.4f} | {found['histogram']['mean_pinball']:.4f} | {peer_loss:.4f} | "
            f"{found['default']['mean_pinball'] / peer_loss:.3f} | {found['histogram']['mean_pinball'] / peer_loss:.3f} | "
            f"{found['default']['fit_s']:.2f} | "
            f"{found['histogram']['fit_s']:.2f} | {peer_time:.2f} | {found['histogram']['fit_s'] / peer_time:.2f} | "
            f"{found['default']['fit_s'] / peer_time:.2f} |")
    lines.append("")
    stem = "quantile_vs_lightgbm_quick" if args.quick else "quantile_vs_lightgbm"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / f"{stem}.md").write_text("\n".join(lines))
    (RESULTS / f"{stem}.json").write_text(
        json.dumps({"cores": cores, "repeat": repeat, "best": summary, "runs": runs}, indent=2) + "\n")
    print(f"wrote {RESULTS / (stem + '.md')}")


if __name__ == "__main__":
    main()
