import json

import numpy as np
import pytest

from ferrolinde import _native
from boosting_data import FUZZY_KERNEL_LIST, SPLITTER_LIST, planted_regression, raised_message

QuantileSet = _native.QuantileRegressorSet


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = rng.uniform(-1.0, 1.0, size=(400, 2))
    # Heteroscedastic noise, so the levels spread differently across the inputs.
    y = x[:, 0] + (0.2 + np.abs(x[:, 1])) * rng.normal(size=400)
    return x, y


@pytest.fixture(scope="module")
def fitted(data):
    x, y = data
    model = QuantileSet([0.1, 0.5, 0.9], n_estimators=30, learning_rate=0.1, min_samples_leaf=10)
    model.fit(x, y)
    return model


REFUSALS = [
    ({"n_threads": 0, "n_estimators": 0}, "n_threads must be positive"),
    ({"n_estimators": 0}, "n_estimators must be positive"),
    ({"fuzzy_bandwidth": -1.0}, "fuzzy_bandwidth must be finite and non-negative"),
    ({"splitters": ["axis_histogram:1"]}, f"unknown splitter \"axis_histogram:1\"; expected one of {SPLITTER_LIST}"),
    ({"leaf_predictor": "x"}, "unknown leaf_predictor \"x\"; expected 'constant' or 'linear'"),
    ({"fuzzy_kernel": "Linear"}, f"unknown fuzzy_kernel \"Linear\"; expected {FUZZY_KERNEL_LIST}"),
]


@pytest.mark.parametrize("kwargs, message", REFUSALS)
def test_constructor_refusals(kwargs, message):
    assert raised_message(ValueError, QuantileSet, [0.5], **kwargs) == message


def test_constructor_accepts_and_defaults():
    model = QuantileSet([0.9, 0.1], max_depth=0, backend="gpu", fuzzy_kernel="triangular",
                        splitters=["axis_histogram:128"])
    assert (model.backend, model.selected_backend, model.is_fitted) == ("gpu", "gpu", False)
    with pytest.raises(TypeError):
        QuantileSet("0.5")


FIT_ERRORS = [
    ([0.9, 0.1], {}, "quantiles must be strictly increasing"),
    ([0.5, 0.5], {}, "quantiles must be strictly increasing"),
    ([0.0, 0.5], {}, "quantile must be finite and in (0, 1)"),
    ([0.5, 1.0], {}, "quantile must be finite and in (0, 1)"),
    ([float("nan")], {}, "quantile must be finite and in (0, 1)"),
    ([], {}, "quantiles must contain at least one level"),
    ([0.5], {"short_y": True}, "X row count must match y length"),
    ([0.5], {"nan_y": True}, "targets must be finite"),
]


@pytest.mark.parametrize("levels, change, message", FIT_ERRORS)
def test_fit_errors(levels, change, message):
    x = np.arange(20.0).reshape(10, 2)
    y = np.arange(10.0)
    if change.get("short_y"):
        y = y[:-1]
    if change.get("nan_y"):
        y[3] = np.nan
    model = QuantileSet(levels, n_estimators=2, min_samples_leaf=2)
    with pytest.raises(ValueError) as raised:
        model.fit(x, y)
    assert str(raised.value) == f"invalid input: {message}"
    assert not model.is_fitted


def test_unfitted_methods():
    model = QuantileSet([0.5])
    for call in (lambda: model.predict_quantiles(np.ones((1, 1))), model.dumps):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == "QuantileRegressorSet is not fitted"


def test_quantiles_never_cross_and_cover(fitted, data):
    x, y = data
    predictions = fitted.predict_quantiles(x)
    assert predictions.shape == (len(x), 3) and predictions.dtype == np.float64
    assert np.all(np.diff(predictions, axis=1) >= 0.0)
    coverage = [np.mean(y <= predictions[:, level]) for level in range(3)]
    assert coverage[0] < 0.25 and 0.35 < coverage[1] < 0.65 and coverage[2] > 0.75
    np.testing.assert_array_equal(fitted.predict_quantiles(np.asfortranarray(x)), predictions)


def test_crossing_levels_are_lifted_to_the_running_maximum(data):
    x, y = data
    # Two independent sets at levels 0.6 and 0.4: combining them as one set in that order would
    # cross; the set's own prediction must lift the later level instead.
    low = QuantileSet([0.6], n_estimators=20, min_samples_leaf=10)
    low.fit(x, y)
    high = QuantileSet([0.4], n_estimators=20, min_samples_leaf=10)
    high.fit(x, y)
    document = json.loads(low.dumps())
    document["quantiles"] = [0.1, 0.9]
    document["models"].append(json.loads(high.dumps())["models"][0])
    combined = QuantileSet.loads(json.dumps(document))
    first = low.predict_quantiles(x)[:, 0]
    second = high.predict_quantiles(x)[:, 0]
    predictions = combined.predict_quantiles(x)
    np.testing.assert_array_equal(predictions[:, 0], first)
    np.testing.assert_array_equal(predictions[:, 1], np.maximum(first, second))
    assert np.any(second < first)


def test_dumps_and_loads(fitted, data):
    x, _ = data
    text = fitted.dumps()
    document = json.loads(text)
    assert list(document) == ["quantiles", "models", "backend"]
    names = ["quantile_0.100", "quantile_0.500", "quantile_0.900"]
    assert [model["target_name"] for model in document["models"]] == names
    assert [model["metadata"]["description"] for model in document["models"]] == names
    loaded = QuantileSet.loads(text)
    assert loaded.is_fitted and loaded.backend == "cpu" and loaded.selected_backend == "cpu"
    np.testing.assert_array_equal(loaded.predict_quantiles(x), fitted.predict_quantiles(x))
    del document["backend"]
    without_backend = QuantileSet.loads(json.dumps(document))
    assert (without_backend.backend, without_backend.selected_backend) == ("cpu", "cpu")
    with pytest.raises(ValueError):
        QuantileSet.loads("not json")
    with pytest.raises(ValueError, match="missing field `quantiles`"):
        QuantileSet.loads("{}")


def test_prediction_width_must_match(fitted):
    with pytest.raises(ValueError) as raised:
        fitted.predict_quantiles(np.ones((2, 5)))
    assert str(raised.value) == "invalid input: X has 5 features, but model expects 2"


def test_levels_fitted_in_parallel_match_single_level_fits():
    x, y = planted_regression(rows=200, seed=9)
    together = QuantileSet([0.2, 0.8], n_estimators=10, min_samples_leaf=5, n_threads=4)
    together.fit(x, y)
    alone = QuantileSet([0.8], n_estimators=10, min_samples_leaf=5, n_threads=1)
    alone.fit(x, y)
    assert json.loads(together.dumps())["models"][1] == json.loads(alone.dumps())["models"][0]


def mean_pinball(y, predictions, levels):
    residual = y[:, None] - predictions
    return float(np.mean(np.where(residual >= 0, levels * residual, (levels - 1.0) * residual)))


@pytest.mark.parametrize("scale", [1e-3, 1e3])
def test_levels_follow_the_units_of_the_target(data, scale):
    x, y = data
    levels = np.array([0.1, 0.5, 0.9])
    settings = {"n_estimators": 30, "learning_rate": 0.1, "min_samples_leaf": 10}
    plain = QuantileSet(levels.tolist(), **settings)
    plain.fit(x, y)
    scaled = QuantileSet(levels.tolist(), **settings)
    scaled.fit(x, scale * y)
    expected = mean_pinball(y, plain.predict_quantiles(x), levels)
    constant = mean_pinball(y, np.quantile(y, levels)[None, :], levels)
    assert expected < 0.8 * constant
    assert mean_pinball(y, scaled.predict_quantiles(x) / scale, levels) == pytest.approx(expected, rel=0.02)
