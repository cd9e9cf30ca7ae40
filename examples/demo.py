"""A first end-to-end run of ferrolinde on data generated here.

Boosted trees: fits a regressor and a classifier, reports their test metrics, explains one
prediction feature by feature, saves both models to JSON, loads them back and checks that the
loaded models predict exactly what the originals did. Then one line each for three more families,
with a baseline to compare against: a backtested forecast of a panel of daily series, a spatial lag
regression on a lattice, and a node2vec embedding of a small social graph.
"""

import json
import tempfile
import time
from pathlib import Path

import numpy as np

import ferrolinde
from ferrolinde import _native

FEATURES = ["distance_km", "hour_of_day", "noise"]


def make_data(rows, rng):
    """Trip durations: linear in distance, a rush-hour bump, and a feature that carries nothing."""
    x = np.column_stack([
        rng.uniform(0.5, 20.0, rows),   # distance_km
        rng.uniform(0.0, 24.0, rows),   # hour_of_day
        rng.normal(0.0, 1.0, rows),     # noise
    ])
    rush = np.exp(-0.5 * ((x[:, 1] - 8.0) / 1.5) ** 2) + np.exp(-0.5 * ((x[:, 1] - 17.5) / 1.5) ** 2)
    minutes = 3.0 + 2.2 * x[:, 0] + 12.0 * rush + rng.normal(0.0, 1.5, rows)
    late = (minutes > 3.0 + 2.2 * x[:, 0] + 6.0).astype(float)  # 1.0 when the trip ran late
    return x, minutes, late


def regression_demo(x_train, y_train, x_test, y_test, folder):
    model = _native.FerrolindeRegressor(n_estimators=200, learning_rate=0.1, max_depth=4, min_samples_leaf=20)
    model.fit_arrays(x_train, y_train)
    predictions = model.predict_arrays(x_test)
    rmse = float(np.sqrt(np.mean((predictions - y_test) ** 2)))
    baseline = float(np.sqrt(np.mean((y_train.mean() - y_test) ** 2)))
    print(f"regressor: test RMSE {rmse:.3f} minutes (predicting the mean: {baseline:.3f})")

    # Per-feature contributions (exact TreeSHAP): base value + contributions = prediction.
    row = x_test[:1]
    *contributions, base = model.predict_feature_contributions_arrays(row)[0]
    print(f"  explaining trip 0 ({', '.join(f'{n}={v:.2f}' for n, v in zip(FEATURES, row[0]))}):")
    print(f"    base value                 {base:8.3f}")
    for name, value in zip(FEATURES, contributions):
        print(f"    + {name:<24} {value:8.3f}")
    print(f"    = prediction               {base + sum(contributions):8.3f} (model says {predictions[0]:.3f})")

    path = folder / "regressor.json"
    model.save(path)
    loaded = _native.FerrolindeRegressor.load(path)
    same = np.array_equal(loaded.predict_arrays(x_test), predictions)
    print(f"  saved to {path.name} ({path.stat().st_size // 1024} KiB), loaded back: identical predictions: {same}")
    return same


def classification_demo(x_train, y_train, x_test, y_test, folder):
    model = _native.FerrolindeClassifier(n_estimators=150, learning_rate=0.1, max_depth=3)
    model.fit_arrays(x_train, y_train)
    probabilities = np.array(model.predict_proba_arrays(x_test))[:, 1]
    labels = np.array(model.predict_arrays(x_test))
    eps = 1e-15
    clipped = np.clip(probabilities, eps, 1.0 - eps)
    log_loss = float(-np.mean(y_test * np.log(clipped) + (1.0 - y_test) * np.log(1.0 - clipped)))
    accuracy = float(np.mean(labels == y_test))
    print(f"classifier: test accuracy {accuracy:.3f}, log loss {log_loss:.3f} "
          f"(share of late trips {y_test.mean():.3f}); classes {model.class_values}")

    path = folder / "classifier.json"
    model.save(path)
    loaded = _native.FerrolindeClassifier.load(path)
    same = loaded.predict_proba_arrays(x_test) == model.predict_proba_arrays(x_test)
    print(f"  saved to {path.name}, loaded back: identical probabilities: {same}")
    return same


def forecasting_demo(rng):
    """Six stores with a trend and a weekly cycle; the boosted lag model against the seasonal naive
    forecast on five weekly origins (MASE: below 1 beats the in-sample seasonal naive error)."""
    days = np.arange("2024-01-01", "2024-04-15", dtype="datetime64[D]")
    t = np.arange(len(days))
    rows = []
    for store in range(6):
        sales = 20 + 8 * store + 0.1 * t + (3 + store) * np.sin(2 * np.pi * t / 7) + rng.normal(0, 1, len(t))
        rows += [(f"store-{store}", str(day), float(v)) for day, v in zip(days, sales)]
    frame = _native.ForecastFrame(rows, "D")
    splitter = _native.RollingOriginSplitter(horizon=7, step=7, min_train_size=70)
    backtester = _native.RollingOriginBacktester(splitter, mase_seasonality=7)
    model = _native.FerrolindeLagForecaster(lags=[1, 7, 14], n_estimators=100, target_mode="delta_from_last")
    lag = backtester.run_ferrolinde_lag(model, frame)
    naive = backtester.run_seasonal_naive(_native.SeasonalNaiveForecaster(7), frame)
    print(f"forecasting: backtest MASE {lag.metrics.mase:.2f} over {len(lag.folds)} weekly origins "
          f"(seasonal naive {naive.metrics.mase:.2f})")
    return lag.metrics.mase < naive.metrics.mase


def spatial_demo(rng):
    """A 15 x 15 lattice of districts whose outcome spills over to its rook neighbours (rho = 0.6);
    the spatial lag model recovers rho, a plain least-squares fit that ignores W does not."""
    side, rho = 15, 0.6
    n = side * side
    pairs = [(i * side + j, a * side + b) for i in range(side) for j in range(side)
             for a, b in [(i - 1, j), (i + 1, j), (i, j - 1), (i, j + 1)] if 0 <= a < side and 0 <= b < side]
    rows, cols = [r for r, _ in pairs], [c for _, c in pairs]
    degree = np.bincount(rows, minlength=n).astype(float)
    x = rng.normal(size=(n, 2))
    base = 1.0 + x @ np.array([2.0, -1.0]) + rng.normal(0, 0.5, n)
    y = base.copy()
    for _ in range(300):  # y = rho W y + X beta + e by fixed-point iteration (W row-standardised)
        lagged = np.bincount(rows, weights=y[cols], minlength=n) / degree
        y = rho * lagged + base
    model = _native.SpatialLagRegressor()
    model.fit(x, y, _native.SpatialWeights(n, n, rows, cols, [1.0] * len(pairs)))
    estimate = json.loads(model.diagnostics_json())["rho"]
    design = np.column_stack([np.ones(n), x])
    naive_slope = np.linalg.lstsq(design, y, rcond=None)[0][1]
    print(f"spatial lag: rho {estimate:.3f} (true {rho}); beta_1 {model.coefficients()[0]:.2f} "
          f"(true 2.00, least squares ignoring W: {naive_slope:.2f})")
    return abs(estimate - rho) < 0.1


def node2vec_demo():
    """Zachary's karate club: do node2vec embeddings split the two factions? (chance is about 0.5)."""
    import networkx as nx

    club = nx.karate_club_graph()
    edges = [(u, v) for u, v in club.edges()] + [(v, u) for u, v in club.edges()]
    faction = np.array([club.nodes[node]["club"] == "Officer" for node in club.nodes()], dtype=int)
    embeddings = np.array(_native.Node2VecEncoder(dim=16, seed=3).fit(club.number_of_nodes(), edges))
    centred = embeddings - embeddings.mean(axis=0)
    side = (centred @ np.linalg.svd(centred, full_matrices=False)[2][0] > 0).astype(int)
    recovered = max(np.mean(side == faction), np.mean(side != faction))
    shuffled = np.random.default_rng(0).permutation(side)
    chance = max(np.mean(shuffled == faction), np.mean(shuffled != faction))
    print(f"node2vec: faction recovery {recovered:.2f} on the karate club (shuffled embeddings: {chance:.2f})")
    return recovered > 0.8


def main() -> None:
    started = time.perf_counter()
    print(f"ferrolinde {getattr(ferrolinde, '__version__', '')}".rstrip() + f" ({_native.__file__})")
    rng = np.random.default_rng(2024)
    x_train, minutes_train, late_train = make_data(3000, rng)
    x_test, minutes_test, late_test = make_data(1000, rng)
    with tempfile.TemporaryDirectory() as folder:
        ok = regression_demo(x_train, minutes_train, x_test, minutes_test, Path(folder))
        ok = classification_demo(x_train, late_train, x_test, late_test, Path(folder)) and ok
    if not ok:
        raise SystemExit("a loaded model did not reproduce its predictions")
    beaten = [name for name, won in [("forecasting", forecasting_demo(rng)), ("spatial lag", spatial_demo(rng)),
                                     ("node2vec", node2vec_demo())] if not won]
    print(f"done in {time.perf_counter() - started:.1f} s")
    if beaten:
        raise SystemExit(f"no better than the comparison: {', '.join(beaten)}")


if __name__ == "__main__":
    main()
