"""A first end-to-end run of ferrolinde's boosted trees.

Fits a regressor and a classifier on data generated here, reports their test metrics, explains one
prediction feature by feature, saves both models to JSON, loads them back and checks that the
loaded models predict exactly what the originals did.
"""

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


def main() -> None:
    started = time.perf_counter()
    print(f"ferrolinde {getattr(ferrolinde, '__version__', '')}".rstrip() + f" ({_native.__file__})")
    rng = np.random.default_rng(2024)
    x_train, minutes_train, late_train = make_data(3000, rng)
    x_test, minutes_test, late_test = make_data(1000, rng)
    with tempfile.TemporaryDirectory() as folder:
        ok = regression_demo(x_train, minutes_train, x_test, minutes_test, Path(folder))
        ok = classification_demo(x_train, late_train, x_test, late_test, Path(folder)) and ok
    print(f"done in {time.perf_counter() - started:.1f} s")
    if not ok:
        raise SystemExit("a loaded model did not reproduce its predictions")


if __name__ == "__main__":
    main()
