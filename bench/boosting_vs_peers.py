"""Boosting benchmark: ferrolinde against LightGBM, XGBoost (hist) and scikit-learn's
HistGradientBoosting on the same generated data.

Every library runs in its own child process (this script re-invoked with --child), so one
library's thread pools, allocator state and peak memory never leak into another's figures. The
data is generated once from a fixed seed and saved as .npy files under bench/results/tmp/; each
child loads the files it needs.

Measured per library and task: fit seconds (including the library's own binning / dataset
construction), predict seconds on the test set (1,000,000 rows in the full run), peak resident
memory of the child (VmHWM, see peak_rss_mb) and the test metric (RMSE, log loss or NDCG@10). The report gives
them as ratios to LightGBM and writes bench/results/boosting_vs_peers.md and .png.

    python bench/boosting_vs_peers.py            # full run (a few minutes on 8 cores)
    python bench/boosting_vs_peers.py --quick    # small smoke run

Opt-in tasks, never part of the default or quick runs because they take minutes and gigabytes;
name them in --tasks, and their report goes to a results file of its own so that it never
overwrites the figures of the default run:

    # Higgs-sized regression: 10,000,000 training rows x 28 features (2.2 GB of float64), the
    # 1,000,000-row test set and 100 rounds of the full run; report in bench/results/boosting_10m.md
    # (boosting_10m_2threads.md with --threads 2). Needs about 3 GB beside each library's own memory.
    python bench/boosting_vs_peers.py --tasks regression_10m_28 --libraries ferrolinde,lightgbm --repeat 1
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import time

import numpy as np

from bench_support import openmp_child_result, peak_rss_mb

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
TMP = RESULTS / "tmp"

LIBRARIES = ["ferrolinde", "lightgbm", "xgboost", "sklearn"]
REFERENCE = "lightgbm"
FEATURES = 20
GROUP_SIZE = 20
RELEVANCE_LEVELS = 5

# Shared hyperparameters; each runner maps them onto its library's own names.
DEPTH = 6
LEARNING_RATE = 0.1
BINS = 512
MIN_LEAF = 20

# Goals for ferrolinde, as ratios to LightGBM.
GOALS = {"fit": 1.0, "predict": 1.0, "rss": 1.2, "metric": 0.01}


# --------------------------------------------------------------------------- tasks and data


def task_list(quick: bool) -> list[dict]:
    """Tasks of the run: name, kind, training rows, test rows, rounds."""
    if quick:
        test_rows, rounds = 20_000, 20
        return [
            {"name": "regression_20k", "kind": "regression", "train": 20_000, "test": test_rows, "rounds": rounds},
            {"name": "regression_5k", "kind": "regression", "train": 5_000, "test": test_rows, "rounds": rounds},
            {"name": "classification_10k", "kind": "classification", "train": 10_000, "test": test_rows,
             "rounds": rounds},
            {"name": "ranking_5k", "kind": "ranking", "train": 5_000, "test": test_rows, "rounds": rounds},
        ]
    test_rows, rounds = 1_000_000, 100
    return [
        {"name": "regression_1m", "kind": "regression", "train": 1_000_000, "test": test_rows, "rounds": rounds},
        {"name": "regression_100k", "kind": "regression", "train": 100_000, "test": test_rows, "rounds": rounds},
        {"name": "classification_200k", "kind": "classification", "train": 200_000, "test": test_rows,
         "rounds": rounds},
        {"name": "ranking_100k", "kind": "ranking", "train": 100_000, "test": test_rows, "rounds": rounds},
    ]


# Opt-in tasks: run only when named in --tasks. "features" overrides FEATURES (the extra features
# carry no signal); "stem" names their results file.
OPT_IN_TASKS = [
    {"name": "regression_10m_28", "kind": "regression", "train": 10_000_000, "test": 1_000_000, "rounds": 100,
     "features": 28, "stem": "boosting_10m"},
]


def features_of(task: dict) -> int:
    return task.get("features", FEATURES)


def signal(x: np.ndarray) -> np.ndarray:
    """Nonlinear terms, an interaction, a step and linear terms over the first eight features; the
    other features (twelve of 20, or 20 of 28) carry nothing, so split search must also reject noise. The interaction
    is shifted so that both factors also act alone: a centred x1 * x2 has no marginal effect, and
    greedy split search then finds it only by chance, which makes the metric a lottery."""
    return (2.0 * np.sin(x[:, 0]) + 0.5 * (x[:, 1] + 1.0) * (x[:, 2] + 1.0) + 0.5 * x[:, 3] ** 2 + np.abs(x[:, 4])
            + 0.3 * x[:, 5] - 0.2 * x[:, 6] + (x[:, 7] > 0.5))


def generate(kind: str, rows: int, seed: int, features: int = FEATURES) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    score = signal(x)
    if kind == "regression":
        y = score + 0.5 * rng.standard_normal(rows)
    elif kind == "classification":
        logit = 1.5 * (score - 2.0)
        y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-logit))).astype(np.float64)
    else:
        # Graded relevance 0..4 from the noisy score's global quintiles.
        latent = score + 0.5 * rng.standard_normal(rows)
        edges = np.quantile(latent, [0.5, 0.75, 0.9, 0.97])
        y = np.searchsorted(edges, latent).astype(np.float64)
    return np.ascontiguousarray(x), y


def data_paths(task: dict) -> dict[str, pathlib.Path]:
    stem = f"{task['kind']}_{task['train']}_{task['test']}"
    if features_of(task) != FEATURES:
        # The default tasks keep their file names.
        stem += f"_{features_of(task)}f"
    return {part: TMP / f"{stem}_{part}.npy" for part in ("x_train", "y_train", "x_test", "y_test")}


def prepare_data(task: dict) -> None:
    paths = data_paths(task)
    if all(path.exists() for path in paths.values()):
        return
    TMP.mkdir(parents=True, exist_ok=True)
    seed = {"regression": 1, "classification": 2, "ranking": 3}[task["kind"]]
    # One set at a time: a 10M-row training matrix alone is gigabytes.
    for (x_part, y_part), rows, set_seed in ((("x_train", "y_train"), task["train"], seed),
                                             (("x_test", "y_test"), task["test"], seed + 100)):
        x, y = generate(task["kind"], rows, set_seed, features_of(task))
        np.save(paths[x_part], x)
        np.save(paths[y_part], y)
        del x, y


# --------------------------------------------------------------------------- metrics


def rmse(y: np.ndarray, prediction: np.ndarray) -> float:
    return float(np.sqrt(np.mean((y - prediction) ** 2)))


def log_loss(y: np.ndarray, probability: np.ndarray) -> float:
    p = np.clip(probability, 1e-15, 1.0 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))


def ndcg_at_10(y: np.ndarray, score: np.ndarray) -> float:
    """Mean NDCG@10 over the fixed-size groups, gain 2^rel - 1 (LightGBM's and XGBoost's default);
    groups without a relevant row count as 1. Ties are broken by row order (stable sort)."""
    relevance = y.reshape(-1, GROUP_SIZE)
    scores = score.reshape(-1, GROUP_SIZE)
    k = min(10, GROUP_SIZE)
    discount = 1.0 / np.log2(np.arange(2, k + 2))
    order = np.argsort(-scores, axis=1, kind="stable")[:, :k]
    gains = 2.0 ** np.take_along_axis(relevance, order, axis=1) - 1.0
    ideal = 2.0 ** np.sort(relevance, axis=1)[:, ::-1][:, :k] - 1.0
    dcg = gains @ discount
    idcg = ideal @ discount
    return float(np.mean(np.where(idcg > 0, dcg / np.where(idcg > 0, idcg, 1.0), 1.0)))


METRIC_NAMES = {"regression": "RMSE", "classification": "log loss", "ranking": "NDCG@10"}
# Higher is better only for NDCG.
HIGHER_IS_BETTER = {"regression": False, "classification": False, "ranking": True}


# --------------------------------------------------------------------------- library runners
# Each runner returns (fit callable, predict callable): fit(x, y, groups) -> model,
# predict(model, x) -> predictions (probabilities of class 1 for classification).


def runner_ferrolinde(kind: str, rounds: int, threads: int):
    import ferrolinde

    common = dict(n_estimators=rounds, learning_rate=LEARNING_RATE, max_depth=DEPTH, min_samples_leaf=MIN_LEAF,
                  splitters=[f"axis_histogram:{BINS}"], n_threads=threads)
    if kind == "regression":
        def fit(x, y, groups):
            model = ferrolinde.FerrolindeRegressor(**common)
            model.fit_arrays(x, y)
            return model

        def predict(model, x):
            return np.asarray(model.predict_arrays(x))
    elif kind == "classification":
        def fit(x, y, groups):
            model = ferrolinde.FerrolindeClassifier(objective="binary_logloss", **common)
            model.fit_arrays(x, y)
            return model

        def predict(model, x):
            return np.asarray(model.predict_proba_arrays(x))[:, 1]
    else:
        def fit(x, y, groups):
            model = ferrolinde.FerrolindeRanker(objective="lambdarank", **common)
            model.fit_arrays(x, y, groups)
            return model

        def predict(model, x):
            return np.asarray(model.predict_arrays(x))
    return fit, predict


def runner_lightgbm(kind: str, rounds: int, threads: int):
    import lightgbm as lgb

    # Depth-wise equivalent of the others: at most 2^depth leaves, no L2 penalty.
    params = {"learning_rate": LEARNING_RATE, "max_depth": DEPTH, "num_leaves": 2 ** DEPTH,
              "min_data_in_leaf": MIN_LEAF, "max_bin": BINS, "lambda_l2": 0.0, "num_threads": threads,
              "verbose": -1, "seed": 0}
    params["objective"] = {"regression": "regression", "classification": "binary", "ranking": "lambdarank"}[kind]
    if kind == "ranking":
        params["eval_at"] = [10]

    def fit(x, y, groups):
        data = lgb.Dataset(x, label=y, group=groups, params={"max_bin": BINS, "verbose": -1})
        return lgb.train(params, data, num_boost_round=rounds)

    def predict(model, x):
        return model.predict(x, num_threads=threads)

    return fit, predict


def runner_xgboost(kind: str, rounds: int, threads: int):
    import xgboost as xgb

    # min_child_weight is a hessian sum: equal to the row count under squared error only.
    params = {"tree_method": "hist", "max_depth": DEPTH, "eta": LEARNING_RATE, "max_bin": BINS,
              "min_child_weight": MIN_LEAF if kind == "regression" else 1.0, "lambda": 0.0, "nthread": threads,
              "verbosity": 0, "seed": 0}
    params["objective"] = {"regression": "reg:squarederror", "classification": "binary:logistic",
                           "ranking": "rank:ndcg"}[kind]

    def fit(x, y, groups):
        if groups is None:
            data = xgb.QuantileDMatrix(x, label=y, max_bin=BINS, nthread=threads)
        else:
            qid = np.repeat(np.arange(len(groups)), groups)
            data = xgb.QuantileDMatrix(x, label=y, qid=qid, max_bin=BINS, nthread=threads)
        return xgb.train(params, data, num_boost_round=rounds)

    def predict(model, x):
        return model.inplace_predict(x)

    return fit, predict


def runner_sklearn(kind: str, rounds: int, threads: int):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    if kind == "ranking":
        return None
    # scikit-learn caps max_bins at 255; its threads follow OMP_NUM_THREADS (set by the parent).
    options = dict(max_iter=rounds, learning_rate=LEARNING_RATE, max_depth=DEPTH, max_leaf_nodes=None,
                   min_samples_leaf=MIN_LEAF, max_bins=255, l2_regularization=0.0, early_stopping=False,
                   random_state=0)
    estimator = HistGradientBoostingRegressor if kind == "regression" else HistGradientBoostingClassifier

    def fit(x, y, groups):
        return estimator(**options).fit(x, y)

    def predict(model, x):
        return model.predict(x) if kind == "regression" else model.predict_proba(x)[:, 1]

    return fit, predict


RUNNERS = {"ferrolinde": runner_ferrolinde, "lightgbm": runner_lightgbm, "xgboost": runner_xgboost,
           "sklearn": runner_sklearn}


def library_version(library: str) -> str:
    import importlib.metadata

    try:
        return importlib.metadata.version({"sklearn": "scikit-learn"}.get(library, library))
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def child_main(library: str, task: dict, threads: int, repeat: int, cores: list[int] | None = None) -> dict:
    if cores:
        os.sched_setaffinity(0, cores)
    runner = RUNNERS[library](task["kind"], task["rounds"], threads)
    if runner is None:
        return {"status": "n/a"}
    fit, predict = runner
    paths = data_paths(task)
    x_train = np.load(paths["x_train"])
    y_train = np.load(paths["y_train"])
    groups = None
    if task["kind"] == "ranking":
        groups = np.full(task["train"] // GROUP_SIZE, GROUP_SIZE, dtype=np.int64)
    rss_loaded = peak_rss_mb()
    if library == "ferrolinde":
        # The first fit of a process probes the compute devices once (backend selection), which
        # loads the Vulkan driver and its LLVM: a one-time cost of the process, like a library's
        # import, not an allocation of the fit. It is made here so that 'fit adds' is the fit's own.
        import ferrolinde

        ferrolinde.accelerator_capabilities_value()
    rss_data = peak_rss_mb()
    # The shortest of the repeats: on a shared machine the others' load only ever adds time.
    fit_seconds = float("inf")
    for _ in range(repeat):
        model = None
        start = time.perf_counter()
        model = fit(x_train, y_train, groups)
        fit_seconds = min(fit_seconds, time.perf_counter() - start)
    rss_fit = peak_rss_mb()
    del x_train, y_train
    x_test = np.load(paths["x_test"])
    y_test = np.load(paths["y_test"])
    predict_seconds = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        prediction = np.asarray(predict(model, x_test), dtype=np.float64)
        predict_seconds = min(predict_seconds, time.perf_counter() - start)
    metric = {"regression": rmse, "classification": log_loss, "ranking": ndcg_at_10}[task["kind"]](y_test, prediction)
    return {"status": "ok", "fit_s": fit_seconds, "predict_s": predict_seconds, "rss_mb": peak_rss_mb(),
            "rss_data_mb": rss_data, "rss_fit_mb": rss_fit, "fit_adds_mb": rss_fit - rss_data,
            "probe_mb": rss_data - rss_loaded, "metric": metric, "load": os.getloadavg()[0]}


# --------------------------------------------------------------------------- parent: run and report


CORES: list[int] = []


def run_child(library: str, task: dict, threads: int, repeat: int, timeout: float, omp_wait_policy: str) -> dict:
    arguments = [str(pathlib.Path(__file__).resolve()), "--child", library, "--task", json.dumps(task), "--threads",
                 str(threads), "--repeat", str(repeat)]
    if CORES:
        arguments += ["--cores", ",".join(map(str, CORES))]
    return openmp_child_result(arguments, threads, omp_wait_policy, timeout)


OPENMP_LIBRARIES = {"lightgbm", "xgboost", "sklearn"}


def best_of_policies(passive: dict, library: str, task: dict, args: argparse.Namespace) -> dict:
    """Runs an OpenMP library again with its own default waiting and keeps the shorter fit and
    prediction of the two runs, so the passive policy never handicaps a peer. The second run is
    cut off once it has clearly taken longer than the passive one (it could only help the peer)."""
    budget = 30.0 + 2.0 * (passive["fit_s"] + passive["predict_s"])
    spinning = run_child(library, task, args.threads, 1, budget, "default")
    best = dict(passive)
    best["wait_policy"] = {"fit": "passive", "predict": "passive"}
    if spinning.get("status") != "ok":
        return best
    for key, part in (("fit_s", "fit"), ("predict_s", "predict")):
        if spinning[key] < best[key]:
            best[key] = spinning[key]
            best["wait_policy"][part] = "default"
    best["passive"] = {key: passive[key] for key in ("fit_s", "predict_s")}
    best["default"] = {key: spinning[key] for key in ("fit_s", "predict_s")}
    return best


def machine_info(threads: int) -> list[str]:
    cpu = platform.processor() or "unknown"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = "unknown"
    try:
        for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
                break
    except OSError:
        pass
    load = os.getloadavg() if hasattr(os, "getloadavg") else (float("nan"),) * 3
    versions = ", ".join(f"{library} {library_version(library)}" for library in LIBRARIES)
    return [
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"- Machine: {cpu}, {os.cpu_count()} logical CPUs, {memory} RAM, {platform.system()} {platform.release()}",
        f"- Python {platform.python_version()}; {versions}",
        f"- Threads per library: {threads}; load average when the run started: "
        f"{load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} (1 / 5 / 15 min)",
    ]


def ratio(value: float | None, reference: float | None) -> float | None:
    if value is None or reference is None or reference == 0:
        return None
    return value / reference


def fmt(value: float | None, digits: int = 3) -> str:
    return "–" if value is None else f"{value:.{digits}f}"


def ratios_of(results: dict, task: dict, library: str) -> dict:
    mine, reference = results[task["name"]][library], results[task["name"]][REFERENCE]
    if mine.get("status") != "ok" or reference.get("status") != "ok":
        return {}
    return {"fit": ratio(mine["fit_s"], reference["fit_s"]),
            "predict": ratio(mine["predict_s"], reference["predict_s"]),
            "rss": ratio(mine["rss_mb"], reference["rss_mb"]),
            "fit_adds": ratio(mine.get("fit_adds_mb"), reference.get("fit_adds_mb")),
            "metric": ratio(mine["metric"], reference["metric"])}


def goal_lines(results: dict, tasks: list[dict]) -> list[str]:
    lines = ["| task | fit ≤ 1.0x | predict ≤ 1.0x | metric within 1% | peak RSS ≤ 1.2x | fit adds ≤ 1.2x |",
             "|---|---|---|---|---|---|"]
    for task in tasks:
        r = ratios_of(results, task, "ferrolinde")
        if not r:
            status = results[task["name"]]["ferrolinde"].get("status", "?")
            lines.append(f"| {task['name']} | {status} | | | | |")
            continue
        better = HIGHER_IS_BETTER[task["kind"]]
        metric_ok = r["metric"] >= 1.0 - GOALS["metric"] if better else r["metric"] <= 1.0 + GOALS["metric"]
        cells = [
            f"{'met' if r['fit'] <= GOALS['fit'] else 'missed'} ({r['fit']:.2f}x)",
            f"{'met' if r['predict'] <= GOALS['predict'] else 'missed'} ({r['predict']:.2f}x)",
            f"{'met' if metric_ok else 'missed'} ({(r['metric'] - 1.0) * 100:+.2f}%)",
            f"{'met' if r['rss'] <= GOALS['rss'] else 'missed'} ({r['rss']:.2f}x)",
            "–" if r.get("fit_adds") is None else
            f"{'met' if r['fit_adds'] <= GOALS['rss'] else 'missed'} ({r['fit_adds']:.2f}x)",
        ]
        lines.append(f"| {task['name']} | " + " | ".join(cells) + " |")
    return lines


THREADS = 8


def output_stem(quick: bool, tasks: list[dict]) -> str:
    # A smoke run never overwrites the committed figures of the full run, nor a run on another
    # thread count those of the 8-thread run, nor a run of opt-in tasks those of the default tasks.
    stem = "boosting_vs_peers_quick" if quick else "boosting_vs_peers"
    opt_in = [task["stem"] for task in tasks if "stem" in task]
    if opt_in:
        stem = opt_in[0] + ("_quick" if quick else "")
    return stem if THREADS == 8 else f"{stem}_{THREADS}threads"


def write_report(results: dict, tasks: list[dict], threads: int, quick: bool, info: list[str],
                 seconds: float) -> None:
    lines = ["# Boosting benchmark: ferrolinde against its peers", ""]
    if quick:
        lines += ["**Quick smoke run (small data, 20 rounds): the figures say nothing about speed.**", ""]
    lines += info + [f"- Wall time of the whole benchmark: {seconds:.0f} s", ""]
    lines += [
        "Settings shared by all libraries: depth 6 (LightGBM: max_depth 6 and 64 leaves), learning rate 0.1, "
        f"{tasks[0]['rounds']} rounds, {BINS} bins (scikit-learn: 255, its maximum), min 20 rows per leaf "
        "(XGBoost: min_child_weight 20 for regression, 1 otherwise, as it bounds a hessian sum), no L2 penalty, "
        f"{features_of(tasks[0])} standard-normal features (the first 8 carry the signal). Fit time includes each library's binning / dataset construction. "
        "Predict time is one call on the whole test set "
        f"({tasks[0]['test']:,} rows). Peak RSS is the child process's high-water resident size (VmHWM; its ru_maxrss would include the "
        "parent's size, inherited across fork and exec) and includes the loaded data "
        "(the same for every library); 'data' is the peak RSS once the library was imported and the training arrays loaded, before the fit "
        "(for ferrolinde also after its one-time compute-device probe, which the first fit of a process would otherwise make: "
        "it loads the Vulkan driver and its LLVM, about 40-60 MB, recorded as probe_mb in the JSON); 'fit adds' is the peak RSS "
        "after the fit minus 'data', the fit's own allocation. "
        "Ranking: groups of 20 rows, graded relevance 0-4, LightGBM lambdarank, XGBoost rank:ndcg, ferrolinde "
        "lambdarank, NDCG@10 with gain 2^rel - 1; scikit-learn has no ranker. Ratios are to LightGBM "
        "(lower is better, except NDCG@10).",
        "",
        "| task | library | fit s | predict s | peak RSS MB | data MB | fit adds MB | metric | fit ratio | "
        "predict ratio | RSS ratio | fit adds ratio | metric ratio |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for task in tasks:
        for library in LIBRARIES:
            result = results[task["name"]][library]
            if result.get("status") != "ok":
                lines.append(f"| {task['name']} | {library} | {result.get('status')} | | | | | | | | | | |")
                continue
            r = ratios_of(results, task, library)
            policy = result.get("wait_policy", {})
            fit_mark = " †" if policy.get("fit") == "default" else ""
            predict_mark = " †" if policy.get("predict") == "default" else ""
            lines.append(
                f"| {task['name']} | {library} | {result['fit_s']:.2f}{fit_mark} | {result['predict_s']:.3f}{predict_mark} | "
                f"{result['rss_mb']:.0f} | {result['rss_data_mb']:.0f} | {fmt(result.get('fit_adds_mb'), 0)} | "
                f"{METRIC_NAMES[task['kind']]} {result['metric']:.5f} | {fmt(r.get('fit'), 2)} | "
                f"{fmt(r.get('predict'), 2)} | {fmt(r.get('rss'), 2)} | {fmt(r.get('fit_adds'), 2)} | "
                f"{fmt(r.get('metric'), 4)} |")
    lines += ["", "† the library's default OpenMP spin-waiting gave the shorter time (otherwise OMP_WAIT_POLICY=passive; "
              "ferrolinde uses oneTBB and runs once per repeat)."]
    lines += ["", "## ferrolinde against the goals", ""] + goal_lines(results, tasks) + [""]
    lines += [
        "## Reading the figures",
        "",
        "- Times are the shortest of the repeats, but the machine may be shared: check the load average above. "
        "OpenMP libraries lose far more to other load than oneTBB does (a late thread stalls every barrier), so "
        "on a loaded machine their times, and with them every ratio to LightGBM, are inflated. A peer time far "
        "above what the library does on an idle machine (e.g. LightGBM needing seconds for 100,000 rows) means "
        "the ratios of that task flatter ferrolinde; trust the tasks where the peers' times look sane.",
        f"- Peak RSS includes the {tasks[0]['test']:,}-row test matrix "
        f"({tasks[0]['test'] * features_of(tasks[0]) * 8 / 1e6:.0f} MB) and the training arrays "
        f"({tasks[0]['train'] * (features_of(tasks[0]) + 1) * 8 / 1e6:.0f} MB for {tasks[0]['name']}) for every library.",
        "- ferrolinde's peak RSS in classification and ranking is set by the prediction, not the fit: "
        "`predict_proba_arrays` (classifier) and the ranker's `predict_arrays` return Python lists, about "
        "145 MB of float objects for 1,000,000 rows, where the regressor returns a numpy array (no growth at "
        "predict). The fits themselves peak at about 90 MB (classification 200k) and 80 MB (ranking 100k) "
        "above the loaded data.",
        "- The metric columns are deterministic for a given data set; they do not depend on the load.",
        "",
    ]
    stem = output_stem(quick, tasks)
    if not any("stem" in task for task in tasks):
        lines += ["The opt-in Higgs-sized regression (10,000,000 rows x 28 features, `--tasks regression_10m_28`) "
                  "is reported in [boosting_10m.md](boosting_10m.md) (8 threads) and "
                  "[boosting_10m_2threads.md](boosting_10m_2threads.md) (2 threads).", ""]
    lines += [f"Raw figures: `{stem}.json`; chart: `{stem}.png`.", ""]
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / f"{stem}.md").write_text("\n".join(lines))
    (RESULTS / f"{stem}.json").write_text(
        json.dumps({"quick": quick, "threads": threads, "info": info, "seconds": seconds, "tasks": tasks,
                    "results": results}, indent=2) + "\n")


def write_chart(results: dict, tasks: list[dict], quick: bool) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    measures = [("fit", "fit time / LightGBM"), ("predict", "predict time / LightGBM"),
                ("rss", "peak RSS / LightGBM"), ("metric", "test metric: % worse than LightGBM")]
    others = [library for library in LIBRARIES if library != REFERENCE]
    colours = {"ferrolinde": "#c0392b", "xgboost": "#2e86c1", "sklearn": "#7d8c8d"}
    figure, axes = plt.subplots(1, len(measures), figsize=(17, 4.8))
    positions = np.arange(len(tasks))
    width = 0.8 / len(others)
    for axis, (key, title) in zip(axes, measures):
        for offset, library in enumerate(others):
            values = [ratios_of(results, task, library).get(key) or 0.0 for task in tasks]
            if key == "metric":
                # Percent worse than LightGBM, whichever way the metric points (0 when not run).
                values = [0.0 if not value else (1.0 - value if HIGHER_IS_BETTER[task["kind"]] else value - 1.0) * 100.0
                          for value, task in zip(values, tasks)]
            bars = axis.bar(positions + (offset - (len(others) - 1) / 2) * width, values, width,
                            label=library, color=colours[library])
            for bar, value in zip(bars, values):
                if value:
                    axis.annotate(f"{value:+.2f}" if key == "metric" else f"{value:.2f}", (bar.get_x() + bar.get_width() / 2, value), ha="center",
                                  va="bottom", fontsize=7)
        axis.axhline(0.0 if key == "metric" else 1.0, color="black", linewidth=1, label="LightGBM")
        goal = {"rss": GOALS["rss"], "metric": 1.0}.get(key)
        if goal is not None:
            axis.axhline(goal, color="#c0392b", linewidth=1, linestyle="--", label="ferrolinde goal (if not 1x)")
        axis.set_xticks(positions, [task["name"] for task in tasks], rotation=20, ha="right", fontsize=8)
        axis.set_title(title, fontsize=10)
    handles, labels = axes[2].get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=len(labels), fontsize=8)
    figure.suptitle("ferrolinde and peers as ratios to LightGBM (lower is better; NDCG@10 higher is better)"
                    + (" - quick smoke run" if quick else ""))
    figure.tight_layout(rect=(0, 0.06, 1, 1))
    figure.savefig(RESULTS / f"{output_stem(quick, tasks)}.png", dpi=110)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small smoke run")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--libraries", default=",".join(LIBRARIES), help="comma-separated subset")
    parser.add_argument("--tasks", default="", help="comma-separated subset of task names")
    parser.add_argument("--repeat", type=int, default=3, help="fits and predictions per library; the shortest counts")
    # On a machine shared with other work, OpenMP's default spin-waiting at LightGBM's many
    # barriers burns the time slices of the one thread everybody waits for: fits of ~3 s took
    # 50-140 s here. Passive waiting costs a little on an idle machine and avoids that collapse.
    parser.add_argument("--omp-wait-policy", default="passive", choices=["passive", "active", "default"],
                        help="OMP_WAIT_POLICY of the children (LightGBM, XGBoost, scikit-learn); 'default' leaves it unset")
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds per child process")
    parser.add_argument("--cores", default="", help="comma-separated cores every child is pinned to "
                                                    "(default: the first --threads cores this process may use)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--task", help=argparse.SUPPRESS)
    args = parser.parse_args()
    global THREADS
    THREADS = args.threads
    CORES[:] = ([int(core) for core in args.cores.split(",")] if args.cores
                else sorted(os.sched_getaffinity(0))[:args.threads])

    if args.child:
        try:
            result = child_main(args.child, json.loads(args.task), args.threads, args.repeat, CORES)
        except Exception as error:  # noqa: BLE001 - the parent reports the failure in the table
            result = {"status": f"failed: {type(error).__name__}: {error}"}
        print("RESULT " + json.dumps(result), flush=True)
        return

    tasks = task_list(args.quick)
    if args.tasks:
        wanted = set(args.tasks.split(","))
        tasks = [task for task in tasks + OPT_IN_TASKS if task["name"] in wanted]
        unknown = wanted - {task["name"] for task in tasks}
        if unknown:
            parser.error(f"unknown task(s): {', '.join(sorted(unknown))}")
        if len({task.get("stem") for task in tasks}) > 1:
            parser.error("opt-in tasks run on their own: their report goes to a results file of its own")
    libraries = [library for library in args.libraries.split(",") if library]
    # These slow a current numpy and would flatter the ratios; the benchmark runs without them.
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        os.environ.pop(name, None)
    info = machine_info(args.threads)
    info.append(f"- Every child pinned to cores {','.join(map(str, CORES))}")
    started = time.perf_counter()
    results: dict = {}
    for task in tasks:
        prepare_data(task)
        results[task["name"]] = {}
        # Interleaved: each repeat runs every library once (one fit and one prediction per
        # child), so load that comes and goes hits them all; the shortest of the repeats counts.
        runs: dict = {library: [] for library in LIBRARIES if library in libraries}
        for _ in range(args.repeat):
            for library in runs:
                result = run_child(library, task, args.threads, 1, args.timeout, args.omp_wait_policy)
                if library in OPENMP_LIBRARIES and args.omp_wait_policy == "passive" and result.get("status") == "ok":
                    result = best_of_policies(result, library, task, args)
                runs[library].append(result)
        for library in LIBRARIES:
            if library not in runs:
                results[task["name"]][library] = {"status": "not run"}
                continue
            ok = [run for run in runs[library] if run.get("status") == "ok"]
            if not ok:
                results[task["name"]][library] = runs[library][-1]
            else:
                result = dict(min(ok, key=lambda run: run["fit_s"]))
                result["predict_s"] = min(run["predict_s"] for run in ok)
                result["fit_adds_mb"] = min(run.get("fit_adds_mb", float("inf")) for run in ok)
                result["loads"] = [run.get("load") for run in ok]
                results[task["name"]][library] = result
            result = results[task["name"]][library]
            if result.get("status") == "ok":
                print(f"{task['name']:>20} {library:>10}: fit {result['fit_s']:8.2f} s  predict "
                      f"{result['predict_s']:7.3f} s  peak RSS {result['rss_mb']:7.0f} MB  "
                      f"{METRIC_NAMES[task['kind']]} {result['metric']:.5f}", flush=True)
            else:
                print(f"{task['name']:>20} {library:>10}: {result.get('status')}", flush=True)
    load = os.getloadavg() if hasattr(os, "getloadavg") else (float("nan"),) * 3
    info.append(f"- Load average when the run ended: {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}")
    info.append(f"- Repeats: {args.repeat} interleaved rounds (each library once per round, one fit and one prediction per "
                "child process); the shortest fit, prediction and fit allocation are reported")
    info.append(f"- OpenMP libraries (LightGBM, XGBoost, scikit-learn) run with OMP_NUM_THREADS={args.threads}"
                + (", once with OMP_WAIT_POLICY=passive and once with their default spin-waiting (cut off after 30 s + "
                   "twice the passive time); the shorter fit and the shorter prediction of the two count. Reason: on this "
                   "shared machine the default spin-waiting made LightGBM fits of ~3 s take 50-140 s at times"
                   if args.omp_wait_policy == "passive" else f", OMP_WAIT_POLICY={args.omp_wait_policy}"))
    write_report(results, tasks, args.threads, args.quick, info, time.perf_counter() - started)
    write_chart(results, tasks, args.quick)
    stem = output_stem(args.quick, tasks)
    print(f"wrote {RESULTS / (stem + '.md')} and {RESULTS / (stem + '.png')}")


if __name__ == "__main__":
    main()
