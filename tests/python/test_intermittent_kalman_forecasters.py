import json
import math

import numpy as np
import pytest
from statsmodels.tsa.statespace.structural import UnobservedComponents

from error_text import invalid, raised
from ferrolinde import _native
from local_forecast_data import frame

CLASSES = {
    "CrostonForecaster": ("croston", "(alpha=0.2)"),
    "SbaForecaster": ("sba", "(alpha=0.2)"),
    "TsbForecaster": ("tsb", "(alpha=0.2, beta=0.2)"),
    "KalmanForecaster": (
        "kalman", "(level_process_variance=0.05, trend_process_variance=0.005, observation_variance=1.0)"),
    "LocalLevelKalmanForecaster": ("local_level_kalman", "(level_process_variance=0.05, observation_variance=1.0)"),
    "AutoKalmanForecaster": (
        "auto_kalman",
        "(level_process_variance_grid=None, trend_process_variance_grid=None, observation_variance_grid=None, "
        "validation_window=None)"),
    "AutoLocalLevelKalmanForecaster": (
        "auto_local_level_kalman",
        "(level_process_variance_grid=None, observation_variance_grid=None, validation_window=None)"),
}
INTERMITTENT = {"CrostonForecaster", "SbaForecaster", "TsbForecaster"}
AUTOMATIC = {"AutoKalmanForecaster", "AutoLocalLevelKalmanForecaster"}
PANEL = {"a": [0, 0, 4, 0, 0, 2, 0, 3], "b": [1, 0, 0, 2, 0, 1]}


@pytest.fixture(params=sorted(CLASSES))
def class_name(request):
    return request.param


def test_signatures_and_the_common_pattern(class_name):
    cls = getattr(_native, class_name)
    key, signature = CLASSES[class_name]
    assert cls.__text_signature__ == signature
    assert cls.fit.__text_signature__ == "($self, frame)"
    assert cls.predict.__text_signature__ == "($self, horizon)"
    model = cls()
    text = model.metadata_json()
    assert json.loads(text)["model"] == key
    assert list(json.loads(text)) == sorted(json.loads(text)) and " " not in text

    unfitted = f"{key} forecaster must be fitted" if class_name in INTERMITTENT else "forecaster must be fitted before predict"
    horizon = invalid("forecast horizon must be positive")
    assert raised(ValueError, model.predict, 3) == invalid(unfitted)
    assert raised(ValueError, model.predict, 0) == (invalid(unfitted) if class_name in AUTOMATIC else horizon)
    assert model.fit(frame(PANEL)) is None
    predictions = model.predict(3).predictions()
    assert [p[0] for p in predictions] == ["a"] * 3 + ["b"] * 3
    assert [p[1] for p in predictions[:3]] == ["2024-01-09T00:00:00", "2024-01-10T00:00:00", "2024-01-11T00:00:00"]
    assert predictions[3][1] == "2024-01-07T00:00:00"
    assert [p[2] for p in predictions] == [1, 2, 3] * 2
    assert {p[3] for p in predictions} == {key}
    assert raised(ValueError, model.predict, 0) == horizon
    assert raised(ValueError, model.predict, 2**40) == invalid("forecast horizon is too large")
    assert raised(OverflowError, model.predict, -1) == "can't convert negative int to unsigned"
    assert raised(TypeError, model.fit, "frame") == (
        "argument 'frame': 'str' object cannot be converted to 'ForecastFrame'")

    before = model.predict(2).predictions()
    metadata = model.metadata_json()
    irregular = frame({"a": [1.0, 2.0, 3.0, 4.0]}, allow_irregular=True)
    assert raised(ValueError, model.fit, irregular) == invalid(
        f"{key} requires a regular ForecastFrame; use a regularized frame or a model that supports irregular history")
    missing = frame({"a": [1.0, float("nan"), 3.0]}, allow_missing_targets=True)
    assert raised(ValueError, model.fit, missing) == invalid(
        f"{key} requires observed finite targets; drop missing target rows or use a model that supports "
        "allow_missing_targets")
    assert model.predict(2).predictions() == before and model.metadata_json() == metadata


def test_intermittent_levels_and_metadata():
    model = _native.CrostonForecaster(0.5)
    model.fit(frame({"s": [0, 0, 4, 0, 0, 2], "z": [0, 0, 0]}))
    assert [p[4] for p in model.predict(2).predictions()] == [1.0, 1.0, 0.0, 0.0]
    assert model.metadata_json() == '{"alpha":0.5,"model":"croston","series_count":2}'
    sba = _native.SbaForecaster(alpha=0.5)
    sba.fit(frame({"s": [0, 0, 4, 0, 0, 2]}))
    assert [p[4] for p in sba.predict(1).predictions()] == [0.75]
    assert _native.CrostonForecaster().metadata_json() == '{"alpha":0.2,"model":"croston","series_count":null}'
    assert _native.TsbForecaster(0.2, 0.3).metadata_json() == (
        '{"alpha":0.2,"beta":0.3,"model":"tsb","series_count":null}')
    # A negative target fails the intermittent fit (row counted over the frame) and not the Kalman fit.
    negative = frame({"a": [1, 2], "b": [3, -1, 2]})
    assert raised(ValueError, _native.CrostonForecaster().fit, negative) == invalid(
        "intermittent demand target at row 3 must be non-negative")
    _native.KalmanForecaster().fit(negative)


@pytest.mark.parametrize("build, message", [
    (lambda: _native.CrostonForecaster(0.0), "alpha must be in (0, 1]"),
    (lambda: _native.CrostonForecaster(1.5), "alpha must be in (0, 1]"),
    (lambda: _native.CrostonForecaster(-0.2), "alpha must be in (0, 1]"),
    (lambda: _native.SbaForecaster(float("nan")), "alpha must be in (0, 1]"),
    (lambda: _native.TsbForecaster(2.0, 0.0), "alpha must be in (0, 1]"),
    (lambda: _native.TsbForecaster(0.5, -0.0), "beta must be in (0, 1]"),
    (lambda: _native.KalmanForecaster(0.0, -1.0), "level_process_variance must be positive and finite"),
    (lambda: _native.KalmanForecaster(1, float("inf")), "trend_process_variance must be positive and finite"),
    (lambda: _native.LocalLevelKalmanForecaster(observation_variance=float("inf")),
     "observation_variance must be positive and finite"),
    (lambda: _native.AutoKalmanForecaster(observation_variance_grid=[]),
     "auto_kalman observation_variance_grid must not be empty"),
    (lambda: _native.AutoKalmanForecaster([0.1, 0.0], observation_variance_grid=[]),
     "auto_kalman level_process_variance_grid values must be positive finite numbers"),
    (lambda: _native.AutoKalmanForecaster([float("nan")]),
     "auto_kalman level_process_variance_grid values must be positive finite numbers"),
    (lambda: _native.AutoKalmanForecaster(validation_window=0),
     "auto_kalman validation_window must be positive when provided"),
    (lambda: _native.AutoLocalLevelKalmanForecaster(observation_variance_grid=[-1.0]),
     "auto_kalman observation_variance_grid values must be positive finite numbers"),
    (lambda: _native.AutoLocalLevelKalmanForecaster(validation_window=0),
     "auto_local_level_kalman validation_window must be positive when provided"),
])
def test_option_refusals(build, message):
    assert raised(ValueError, build) == invalid(message)


def test_option_conversions():
    assert _native.CrostonForecaster(1).metadata_json() == '{"alpha":1.0,"model":"croston","series_count":null}'
    assert raised(TypeError, _native.CrostonForecaster, None) == "argument 'alpha': must be real number, not NoneType"
    assert raised(TypeError, _native.AutoKalmanForecaster, "0.1").startswith("argument 'level_process_variance_grid'")
    assert raised(OverflowError, _native.AutoLocalLevelKalmanForecaster, validation_window=-1) == (
        "can't convert negative int to unsigned")
    _native.AutoLocalLevelKalmanForecaster(validation_window=1)
    model = _native.AutoKalmanForecaster((1, 2), (3,), [4])
    model.fit(frame({"a": [1, 2, 4, 5, 7]}))
    metadata = json.loads(model.metadata_json())
    assert metadata["selected_params"]["observation_variance"] == 4.0
    assert len(metadata["validation_scores"]) == 2


def statsmodels_final_states(values, level, trend, observation):
    """The final filtered level and trend of statsmodels' local linear trend with the same start."""
    y = np.asarray(values, dtype=float)
    model = UnobservedComponents(y[1:], "lltrend")
    r = observation
    model.ssm.initialize_known(np.array([y[0], 0.0]), np.array([[2 * r + level, r], [r, r + trend]]))
    model.loglikelihood_burn = 0
    model.ssm.tolerance = 0.0  # no steady-state shortcut: the exact recursion
    result = model.filter([observation, level, trend])
    return result.filtered_state[0, -1], result.filtered_state[1, -1]


def test_kalman_forecasts_match_statsmodels():
    panel = {"a": [10.2, 11.0, 9.7, 12.4, 12.9, 11.8, 13.5, 14.1, 13.0, 15.2], "b": [3.0, 2.5, 2.9, 2.2, 1.8]}
    model = _native.KalmanForecaster(0.3, 0.02, 0.8)
    model.fit(frame(panel))
    predictions = model.predict(4).predictions()
    for index, series in enumerate(sorted(panel)):
        level, trend = statsmodels_final_states(panel[series], 0.3, 0.02, 0.8)
        means = [p[4] for p in predictions[4 * index:4 * index + 4]]
        np.testing.assert_allclose(means, [level + h * trend for h in range(1, 5)], rtol=0, atol=1e-9)


def test_auto_kalman_search_and_metadata():
    rng = np.random.default_rng(3)
    panel = {f"s{i}": list(np.cumsum(rng.normal(0.3, 1.0, 40)) + 20) for i in range(3)}
    model = _native.AutoKalmanForecaster()
    assert json.loads(model.metadata_json()) == {
        "model": "auto_kalman", "selected_params": None, "validation_scores": [], "validation_window": None}
    model.fit(frame(panel))
    metadata = json.loads(model.metadata_json())
    scores = metadata["validation_scores"]
    assert len(scores) == 64
    assert list(scores[0]) == ["level_process_variance", "mean_neg_log_likelihood", "mse", "observation_variance",
                               "trend_process_variance"]
    assert [s["observation_variance"] for s in scores[:4]] == [0.1, 0.5, 1.0, 2.0]
    best = min(scores, key=lambda s: (s["mean_neg_log_likelihood"], s["mse"]))
    assert metadata["selected_params"] == {key: best[key] for key in
                                           ("level_process_variance", "observation_variance", "trend_process_variance")}
    inner = _native.KalmanForecaster(best["level_process_variance"], best["trend_process_variance"],
                                     best["observation_variance"])
    inner.fit(frame(panel))
    assert [p[4] for p in model.predict(3).predictions()] == [p[4] for p in inner.predict(3).predictions()]

    local = _native.AutoLocalLevelKalmanForecaster(validation_window=2)
    local.fit(frame(panel))
    local_metadata = json.loads(local.metadata_json())
    assert local_metadata["validation_window"] == 2 and len(local_metadata["validation_scores"]) == 16
    assert list(local_metadata["selected_params"]) == ["level_process_variance", "observation_variance"]
    # The held-out score of one candidate recomputed from the local level filter of the training part.
    first = local_metadata["validation_scores"][0]
    nll = []
    for values in panel.values():
        report = json.loads(_native.utility_local_level_kalman_filter(values[:-2], first["level_process_variance"],
                                                                      first["observation_variance"], horizon=2))
        for row, actual in zip(report["forecast_distribution"], values[-2:]):
            error = actual - row["mean"]
            nll.append(0.5 * (error * error / row["variance"] + math.log(row["variance"]) + math.log(2 * math.pi)))
    assert math.isclose(first["mean_neg_log_likelihood"], sum(nll) / len(nll), rel_tol=0, abs_tol=1e-12)


def test_auto_kalman_fit_refusals():
    model = _native.AutoLocalLevelKalmanForecaster()
    assert raised(ValueError, model.fit, frame({"a": [1.0], "b": [2.0]})) == invalid(
        "auto_local_level_kalman validation requires at least one held-out observation")
    windowed = _native.AutoKalmanForecaster(validation_window=3)
    assert raised(ValueError, windowed.fit, frame({"a": [1, 2, 3, 4, 5, 6], "b": [1, 2, 3, 4]})) == invalid(
        "series b has 4 rows, so auto_kalman validation_window must be <= 2; got 3")
