"""Graph forecaster benchmark: fit and forecast of DCRNN, STAEformer, GraphWaveNet and the propagation-delay
forecaster on a panel of 2,000 time steps by 200 nodes (horizon 12, three out-edges per node), each beside a numpy
and scikit-learn implementation of the same model (the same features, one Ridge per forecast step, the same
roll-forward), whose forecasts must agree. The DCRNN backtest and the peak memory of DCRNN fits over 1,000, 2,000
and 4,000 steps (memory linear in T x N) are measured too.

Each measurement runs in a child process of its own (this script re-invoked with --child), so its peak resident
memory (VmHWM) is its own; 'base' is the child's VmHWM after the imports and the inputs, before the measured call.
Times are the shortest of the repeats; the peers run once.

    python bench/graph_forecasters.py            # full run (a few minutes)
    python bench/graph_forecasters.py --quick    # small smoke run (prints, writes no results)
"""

from __future__ import annotations

import json
import os
import pathlib
import time

import numpy as np

from bench_support import best_of, options_unless_child, peak_rss_mb, run_children, run_header

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
FIT_GOAL_SECONDS = 5.0  # "fits in seconds" on 8 threads


def panel(times: int, nodes: int, horizon: int):
    import scipy.sparse

    rng = np.random.default_rng(11)
    t = np.arange(times)[:, None]
    target = 10 + 3 * np.sin(0.1 * t + 0.3 * np.arange(nodes)[None, :]) + rng.normal(scale=0.3, size=(times, nodes))
    indptr, indices, data = [0], [], []
    for node in range(nodes):
        for step in (1, 2, 7):
            indices.append((node + step) % nodes)
            data.append(1.0 / step)
        indptr.append(len(indices))
    adjacency = scipy.sparse.csr_matrix((data, indices, indptr), shape=(nodes, nodes))
    args = ([str(node) for node in range(nodes)], list(range(times)), target, indptr, indices, data, horizon, "H")
    return args, target, adjacency, (indptr, indices, data)


# --- The peers: numpy features, scikit-learn Ridge per step --------------------------------------------


def row_normalized(matrix):
    import scipy.sparse

    sums = np.asarray(abs(matrix).sum(axis=1)).ravel()
    return scipy.sparse.diags(np.where(sums > 0, 1.0 / np.where(sums > 0, sums, 1.0), 1.0)) @ matrix


def standardized(target):
    mean, scale = target.mean(), max(target.std(), 1e-6)
    return (target - mean) / scale, mean, scale


def ridge_per_step(rows_by_step, values_by_step, penalty):
    from sklearn.linear_model import Ridge

    return [Ridge(alpha=max(penalty, 1e-8), fit_intercept=False).fit(np.vstack(rows), np.concatenate(values)).coef_
            for rows, values in zip(rows_by_step, values_by_step)]


def roll_forward(z, mean, scale, coefficients, features, steps, lookback):
    work, out = list(z[-lookback:]), []
    for step in range(steps):
        scores = features(np.array(work[-lookback:])) @ coefficients[min(step, len(coefficients) - 1)]
        work.append(scores)
        out.append(scores * scale + mean)
    return np.array(out)


def wavenet_peer(target, adjacency, horizon, lookback=8, depth=3):
    z, mean, scale = standardized(target)
    graph = row_normalized(adjacency)

    def features(window):
        lags = [lookback - 1] + [max(lookback - 2**level, 0) for level in range(depth)]
        diffused = graph @ window[lags].T
        columns = [window[-1], diffused[:, 0], np.ones(window.shape[1])]
        for level in range(depth):
            lagged = window[lags[level + 1]]
            difference = lagged - window[max(lags[level + 1] - 1, 0)]
            columns += [np.tanh(diffused[:, level + 1] + lagged) / (1 + np.exp(-difference)), lagged,
                        diffused[:, level + 1], difference]
        return np.stack(columns, axis=1)

    origins = len(z) - lookback - horizon + 1
    rows = [features(z[o:o + lookback]) for o in range(origins)]
    coefficients = ridge_per_step([rows] * horizon, [[z[o + lookback + h] for o in range(origins)]
                                                     for h in range(horizon)], 1e-4)
    return lambda steps: roll_forward(z, mean, scale, coefficients, features, steps, lookback)


def staeformer_peer(target, adjacency, horizon, state, lookback=8):
    z, mean, scale = standardized(target)
    graph = row_normalized(adjacency)
    queries = np.array(state["temporal_queries"])[:, :, None]
    keys = np.array(state["temporal_keys"])[:, :, None]
    spatial = np.array(state["spatial_weights"])[:, None]

    def attention(values):  # values (L, N) -> (heads, N)
        scores = np.tanh(queries * values[None] + keys)
        weights = np.exp(scores - scores.max(axis=1, keepdims=True))
        return (weights / np.maximum(weights.sum(axis=1, keepdims=True), 1e-12) * values[None]).sum(axis=1)

    def features(window):
        diffused = (graph @ window.T).T
        own, neighbours = attention(window), attention(diffused) * spatial
        columns = [window[-1], diffused[-1], np.ones(window.shape[1])]
        for head in range(len(spatial)):
            columns += [own[head], neighbours[head]]
        return np.stack(columns, axis=1)

    origins = len(z) - lookback - horizon + 1
    rows = [features(z[o:o + lookback]) for o in range(origins)]
    coefficients = ridge_per_step([rows] * horizon, [[z[o + lookback + h] for o in range(origins)]
                                                     for h in range(horizon)], 1e-4)
    return lambda steps: roll_forward(z, mean, scale, coefficients, features, steps, lookback)


def dcrnn_peer(target, adjacency, horizon, state, powers=2):
    z, mean, scale = standardized(target)
    encoder, recurrent = np.array(state["encoder_weights"]), np.array(state["recurrent_weights"])
    forward = row_normalized(adjacency)
    reverse = row_normalized(forward.T.tocsr())
    points = np.arange(160) / 159 * (0.2 - 1.0) + 1.0
    ratio = min(max(points.sum() / 160, 0.0), 1.0)
    nodes = z.shape[1]

    def diffusion(x):
        basis = [x]
        for graph in (forward, reverse):
            value = x
            for _ in range(powers):
                value = graph @ value
                basis.append(value)
        return np.stack(basis + [np.ones(nodes)], axis=1)

    def cell(hidden, x):
        return np.tanh(diffusion(x) @ encoder.T + 0.35 * (hidden @ recurrent.T))

    origins = len(z) - horizon
    hidden, states = np.zeros((nodes, len(encoder))), []
    for time_step in range(origins):
        hidden = cell(hidden, z[time_step])
        states.append(hidden)
    rows = [[] for _ in range(horizon)]
    for origin in range(origins):
        x, hidden = z[origin], states[origin]
        for step in range(horizon):
            rows[step].append(np.hstack([diffusion(x), hidden]))
            if step + 1 < horizon:
                x = x * (1 - ratio) + z[origin + step + 1] * ratio
                hidden = cell(hidden, x)
    coefficients = ridge_per_step(rows, [[z[o + h + 1] for o in range(origins)] for h in range(horizon)], 1e-4)

    def predict(steps):
        hidden = np.zeros((nodes, len(encoder)))
        for row in z:
            hidden = cell(hidden, row)
        x, out = z[-1], []
        for step in range(steps):
            scores = np.clip(np.hstack([diffusion(x), hidden]) @ coefficients[min(step, horizon - 1)], z.min(), z.max())
            hidden, x = cell(hidden, scores), scores
            out.append(scores * scale + mean)
        return np.array(out)

    return predict


def delay_peer(target, csr, ridge=1e-6):
    indptr, indices, weights = csr
    nodes = target.shape[1]
    sources = np.array([row for row in range(nodes) for _ in range(indptr[row], indptr[row + 1])])
    targets, weights = np.array(indices), np.array(weights)
    absolute = np.bincount(targets, np.abs(weights), minlength=nodes)

    def signal(z, step):
        total = np.bincount(targets, z[step][sources] * weights, minlength=nodes)
        return np.where(absolute > 1e-12, total / np.where(absolute > 1e-12, absolute, 1.0), total)

    z, mean, scale = standardized(target)
    design = np.vstack([np.column_stack([np.ones(nodes), z[t], signal(z, t)]) for t in range(len(z) - 1)])
    gram = design.T @ design + np.diag([0.0, max(ridge, 1e-12), max(ridge, 1e-12)])
    c0, c1, c2 = np.linalg.solve(gram, design.T @ z[1:].ravel())

    def predict(steps):
        work, out = list(z), []
        for _ in range(steps):
            scores = work[-1] * c1 + signal(np.array(work[-1:]), 0) * c2 + c0
            work.append(scores)
            out.append(np.round(scores * scale + mean, 12))
        return np.array(out)

    return predict


# --- Measurements --------------------------------------------------------------------------------------


def child(name: str, quick: bool) -> dict:
    from ferrolinde import _native as native

    times, nodes, horizon = (300, 40, 4) if quick else (2_000, 200, 12)
    repeats = 1 if quick else 2
    classes = {"dcrnn": native.DCRNNForecaster, "staeformer": native.STAEformerForecaster,
               "graph_wavenet": native.GraphWaveNetForecaster, "propagation_delay": native.PropagationDelayGraphForecaster}
    if name.startswith("memory_"):
        times = int(name.split("_")[1]) // (10 if quick else 1)
        args, _, _, _ = panel(times, nodes, horizon)
        frame = native.GraphTemporalFrame.from_numpy(*args)
        model = native.DCRNNForecaster()
        base = peak_rss_mb()
        seconds, _ = best_of(1, lambda: model.fit(frame))
        return {"size": f"{times} x {nodes}, H {horizon}", "seconds": seconds, "peak_mb": peak_rss_mb(), "base_mb": base}
    args, target, adjacency, csr = panel(times, nodes, horizon)
    frame = native.GraphTemporalFrame.from_numpy(*args)
    # Constructing a model lists the available backends, which probes (and loads) the WebGPU runtime once.
    classes["dcrnn"]()
    base = peak_rss_mb()
    if name == "dcrnn_backtest":
        seconds, _ = best_of(repeats, lambda: native.DCRNNForecaster().backtest(frame, times - horizon))
        return {"size": f"{times} x {nodes}, H {horizon}", "seconds": seconds, "peak_mb": peak_rss_mb(),
                "base_mb": base, "predict_seconds": float("nan"), "peer_seconds": float("nan"), "agreement": "",
                "note": "one refit on the first T - H rows, its forecast and the residual report"}
    model = classes[name]()
    seconds, _ = best_of(repeats, lambda: model.fit(frame))
    predict_seconds, forecast = best_of(repeats, lambda: model.predict(horizon))
    peak = peak_rss_mb()
    state = json.loads(model.to_json())
    start = time.perf_counter()
    if name == "dcrnn":
        peer = dcrnn_peer(target, adjacency, horizon, state)
    elif name == "staeformer":
        peer = staeformer_peer(target, adjacency, horizon, state)
    elif name == "graph_wavenet":
        peer = wavenet_peer(target, adjacency, horizon)
    else:
        peer = delay_peer(target, csr)
    peer_seconds = time.perf_counter() - start
    difference = float(np.abs(np.array(forecast) - peer(horizon)).max())
    return {"size": f"{times} x {nodes}, H {horizon}", "seconds": seconds, "predict_seconds": predict_seconds,
            "peak_mb": peak, "base_mb": base, "peer_seconds": peer_seconds,
            "agreement": f"{difference:.1e}", "note": ""}


FIT_NAMES = ["dcrnn", "staeformer", "graph_wavenet", "propagation_delay", "dcrnn_backtest"]
MEMORY_NAMES = ["memory_1000", "memory_2000", "memory_4000"]


def main() -> None:
    options = options_unless_child(child)
    if options is None:
        return
    load_before = os.getloadavg()
    started = time.perf_counter()
    results = run_children(__file__, FIT_NAMES + MEMORY_NAMES, options.quick)
    if options.quick:
        return
    load_after = os.getloadavg()
    lines = [
        "# Graph forecaster benchmark",
        "",
        *run_header(load_before, load_after, time.perf_counter() - started, [f"numpy {np.__version__}"]),
        "",
        "Each measurement runs in its own child process; seconds are the shortest of 2 repeats, on the default "
        "worker pool (all logical CPUs); peak MB is the child's VmHWM after the measured calls, base MB the same "
        "before them (interpreter, numpy, ferrolinde, the inputs, the frame and the backend probe of a first "
        "constructor). The peer is a numpy / scipy.sparse "
        "implementation of the same model with one scikit-learn Ridge per forecast step, run once (fit and the "
        "forecast); 'agreement' is the largest absolute difference of the two 12-step forecasts in target units. "
        f"Goal: every fit of the 2,000 x 200 panel within {FIT_GOAL_SECONDS:.0f} s.",
        "",
        "| model | size | fit s | predict(12) s | peer s | peer / fit | agreement | peak MB | base MB | goal | note |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|",
    ]
    for name in FIT_NAMES:
        r = results[name]
        status = "met" if r["seconds"] <= FIT_GOAL_SECONDS else f"missed by {r['seconds'] - FIT_GOAL_SECONDS:.1f} s"
        ratio = r["peer_seconds"] / r["seconds"] if r["peer_seconds"] == r["peer_seconds"] else float("nan")
        fmt = lambda value: "" if value != value else f"{value:.3f}"  # noqa: E731
        lines.append(f"| {name} | {r['size']} | {r['seconds']:.3f} | {fmt(r['predict_seconds'])} | "
                     f"{fmt(r['peer_seconds'])} | {'' if ratio != ratio else f'{ratio:.1f}'} | {r['agreement']} | "
                     f"{r['peak_mb']:.0f} | {r['base_mb']:.0f} | {status} | {r['note']} |")
    lines += ["", "DCRNN fit memory over the number of time steps (200 nodes, horizon 12):", "",
              "| size | fit s | peak MB | base MB | added MB |", "|---|---:|---:|---:|---:|"]
    for name in MEMORY_NAMES:
        r = results[name]
        lines.append(f"| {r['size']} | {r['seconds']:.3f} | {r['peak_mb']:.0f} | {r['base_mb']:.0f} | "
                     f"{r['peak_mb'] - r['base_mb']:.0f} |")
    lines += [
        "",
        "The read-outs are closed-form ridge fits: each origin's features are computed once (for DCRNN, one "
        "teacher-forced unroll per origin yields the features of every step) and added to every step's normal "
        "equations in origin order, in blocks of at most 32 MiB of features, in parallel over origins and then over "
        "steps. What a fit holds beyond its blocks grows with T x N: the standardised history, and for DCRNN the "
        "encoder state after every origin (hidden_size values per node and step). The hop distances of the "
        "backtest report are taken one source row at a time, never as the N x N matrix.",
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "graph_forecasters.md").write_text("\n".join(lines) + "\n")
    print((RESULTS / "graph_forecasters.md").read_text())


if __name__ == "__main__":
    main()
