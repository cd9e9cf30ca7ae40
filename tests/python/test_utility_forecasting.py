import json
import math
import time

import numpy as np
import pytest
from statsmodels.tsa.statespace.structural import UnobservedComponents

from error_text import invalid, raised
from ferrolinde import _native

Z95 = 1.959963984540054
SERIES = [10.2, 11.0, 9.7, 12.4, 12.9, 11.8, 13.5, 14.1, 13.0, 15.2, 14.8, 16.3]


# --- utility_series_forecast ---------------------------------------------------------------------------

ALIASES = {
    "naive": "naive", "seasonal_naive": "seasonal_naive", "seasonal-naive": "seasonal_naive", "theta": "theta",
    "optimized_theta": "optimized_theta", "optimized-theta": "optimized_theta", "ets": "ets", "arima": "arima",
    "auto_arima": "auto_arima", "auto-arima": "auto_arima", "kalman": "kalman",
    "local_linear_trend_kalman": "kalman", "local-linear-trend-kalman": "kalman",
    "local_level_kalman": "local_level_kalman", "local-level-kalman": "local_level_kalman",
    "auto_kalman": "auto_kalman", "self_tuning_kalman": "auto_kalman", "self-tuning-kalman": "auto_kalman",
    "auto_local_level_kalman": "auto_local_level_kalman", "auto-local-level-kalman": "auto_local_level_kalman",
}
CLASS_OF = {
    "naive": lambda: _native.NaiveForecaster(), "seasonal_naive": lambda: _native.SeasonalNaiveForecaster(1),
    "theta": lambda: _native.ThetaForecaster(2.0, 0.5),
    "optimized_theta": lambda: _native.OptimizedThetaForecaster([1.0, 2.0], [0.2, 0.5, 0.8]),
    "ets": lambda: _native.ETSForecaster(0.5, 0.1), "arima": lambda: _native.ArimaForecaster(1, 0, 0),
    "auto_arima": lambda: _native.AutoARIMAForecaster(3, 1, 2), "kalman": lambda: _native.KalmanForecaster(),
    "local_level_kalman": lambda: _native.LocalLevelKalmanForecaster(),
    "auto_kalman": lambda: _native.AutoKalmanForecaster(),
    "auto_local_level_kalman": lambda: _native.AutoLocalLevelKalmanForecaster(),
}


def daily_frame(values):
    rows = [("__single__", f"1970-01-{index + 1:02d}", value) for index, value in enumerate(values)]
    return _native.ForecastFrame(rows, "D")


@pytest.mark.parametrize("name", sorted(ALIASES))
def test_every_alias_builds_its_model_with_the_defaults(name):
    model = CLASS_OF[ALIASES[name]]()
    model.fit(daily_frame(SERIES))
    expected = [p[4] for p in model.predict(3).predictions()]
    assert _native.utility_series_forecast(name, SERIES, 3) == expected


@pytest.mark.parametrize("name", ["Naive", " naive", "naive ", "auto-kalman", "local_linear_trend-kalman", "ses", ""])
def test_other_names_are_refused_exactly(name):
    assert raised(ValueError, _native.utility_series_forecast, name, SERIES, 2) == invalid(
        f"unknown utility series forecast model {name}")


def test_the_naive_forecast_and_the_horizon():
    assert _native.utility_series_forecast("naive", [1.0, 2.0, 3.0], 2) == [3.0, 3.0]
    assert _native.utility_series_forecast(model="naive", values=(1, 2), horizon=1, params_json=None) == [2.0]
    assert raised(ValueError, _native.utility_series_forecast, "naive", [1.0], 0) == invalid(
        "forecast horizon must be positive")
    assert _native.utility_series_forecast.__text_signature__ == "(model, values, horizon, params_json=None)"


@pytest.mark.parametrize("params, expected", [
    ('{"theta": 1.0, "alpha": 1}', _native.ThetaForecaster(1.0, 1.0)),
    ('[1, 2]', _native.ThetaForecaster(2.0, 0.5)),
    ('3', _native.ThetaForecaster(2.0, 0.5)),
    ('  {"alpha": null, "p": "ignored"}  ', _native.ThetaForecaster(2.0, 0.5)),
])
def test_options_are_read_from_a_json_object_only(params, expected):
    expected.fit(daily_frame(SERIES))
    assert _native.utility_series_forecast("theta", SERIES, 2, params) == [p[4] for p in expected.predict(2).predictions()]


def test_options_of_each_kind():
    seasonal = _native.utility_series_forecast("seasonal_naive", SERIES, 4, '{"season_length": 3}')
    assert seasonal == [SERIES[-3], SERIES[-2], SERIES[-1], SERIES[-3]]
    assert _native.utility_series_forecast("seasonal_naive", SERIES, 1, '{"season_length": null}') == [SERIES[-1]]
    auto = _native.AutoKalmanForecaster([0.5], observation_variance_grid=[2.0], validation_window=2)
    auto.fit(daily_frame(SERIES))
    assert _native.utility_series_forecast(
        "self-tuning-kalman", SERIES, 2,
        '{"level_process_variance_grid": [0.5], "observation_variance_grid": [2], "validation_window": 2}') == [
        p[4] for p in auto.predict(2).predictions()]
    assert _native.utility_series_forecast("naive", SERIES, 1, '{"p": "text"}') == [SERIES[-1]]


@pytest.mark.parametrize("model, params, message", [
    ("seasonal_naive", '{"season_length": 3.0}', "parameter season_length must be a nonnegative integer"),
    ("seasonal_naive", '{"season_length": 1e3}', "parameter season_length must be a nonnegative integer"),
    ("arima", '{"p": -1}', "parameter p must be a nonnegative integer"),
    ("arima", '{"p": 18446744073709551616}', "parameter p must be a nonnegative integer"),
    ("theta", '{"theta": "2"}', "parameter theta must be numeric"),
    ("theta", '{"theta": 2, "alpha": true}', "parameter alpha must be numeric"),
    ("optimized_theta", '{"theta_grid": 2}', "parameter theta_grid must be a numeric array"),
    ("optimized_theta", '{"theta_grid": [1, "2"]}', "parameter theta_grid must contain only numbers"),
    ("optimized_theta", '{"theta_grid": []}', "theta_grid must not be empty"),
    ("theta", '{"alpha": 0}', "alpha must be finite and in (0, 1]"),
    ("seasonal_naive", '{"season_length": 0}', "season_length must be positive"),
    ("arima", '{"p": 9}', "ARIMA p must be <= 8"),
    ("auto-arima", '{"max_p": 9}', "max_p must be <= 8 for auto_arima"),
    ("auto_kalman", '{"validation_window": 0}', "auto_kalman validation_window must be positive when provided"),
    ("kalman", '{"trend_process_variance": -1}', "trend_process_variance must be positive and finite"),
])
def test_option_refusals(model, params, message):
    assert raised(ValueError, _native.utility_series_forecast, model, SERIES, 2, params) == invalid(message)


def test_refusal_order():
    assert raised(ValueError, _native.utility_series_forecast, "naive", SERIES, 1, "{") == (
        "params_json must be valid JSON: EOF while parsing an object at line 1 column 1")
    # The frame is built before the model is looked up.
    assert raised(ValueError, _native.utility_series_forecast, "nope", [1.0, float("nan")], 1) == invalid(
        "forecast targets must be finite unless allow_missing_targets is enabled")
    assert raised(ValueError, _native.utility_series_forecast, "nope", [1.0, float("inf")], 1) == invalid(
        "forecast targets must not be infinite")
    assert raised(TypeError, _native.utility_series_forecast, "naive", "123", 1) == (
        "argument 'values': Can't extract `str` to `Vec`")
    assert raised(ValueError, _native.utility_series_forecast, "kalman", [1.0], 1) == invalid(
        "series __single__ requires at least two rows for local-linear kalman forecasting")


# --- utility_intermittent_demand_forecast ----------------------------------------------------------------

def test_intermittent_demand_forecast():
    f = _native.utility_intermittent_demand_forecast
    assert f.__text_signature__ == '(values, horizon, method="croston", alpha=0.1, beta=0.1)'
    assert f([0, 0, 5, 0, 3], 3, alpha=0.5) == [1.6] * 3
    assert f([0, 0, 5, 0, 3], 1, "sba", 0.5) == [1.6 * 0.75]
    assert f([0, 0, 5, 0, 3], 2, "tsb", 0.5, 0.5) == [2.5, 2.5]
    assert raised(ValueError, f, [1.0], 1, "Croston") == "unsupported intermittent demand method Croston"
    assert raised(ValueError, f, [1.0], 0) == invalid("intermittent demand forecast horizon must be positive")
    assert raised(ValueError, f, [1.0, -2.0], 1) == invalid(
        "intermittent demand observation at index 1 must be non-negative")
    assert raised(ValueError, f, [-1.0, float("nan")], 1) == invalid(
        "intermittent demand observation at index 1 must be finite")
    assert raised(ValueError, f, [0.0, 0.0], 1, "tsb") == invalid(
        "TSB forecast requires at least one non-zero observation")
    assert raised(ValueError, f, [1.0], 1, "croston", 0.1, 0.0) == invalid("beta must be in (0, 1]")
    assert raised(TypeError, f, [1.0], 1, None).startswith("argument 'method': ")


# --- The Kalman filter functions ----------------------------------------------------------------------

def statsmodels_local_level(values, q, r):
    """statsmodels' local level over y[1:] started from our prior of step 1: level y[0], variance r + q."""
    y = np.asarray(values, dtype=float)
    model = UnobservedComponents(y[1:], "llevel")
    model.ssm.initialize_known(np.array([y[0]]), np.array([[r + q]]))
    model.loglikelihood_burn = 0
    model.ssm.tolerance = 0.0  # no steady-state shortcut: the exact recursion
    return model.smooth([r, q])


def statsmodels_local_linear_trend(values, ql, qt, r):
    """The same for the local linear trend: prior (y[0], 0) with F·diag(r, r)·Fᵀ + Q."""
    y = np.asarray(values, dtype=float)
    model = UnobservedComponents(y[1:], "lltrend")
    model.ssm.initialize_known(np.array([y[0], 0.0]), np.array([[2 * r + ql, r], [r, r + qt]]))
    model.loglikelihood_burn = 0
    model.ssm.tolerance = 0.0  # no steady-state shortcut: the exact recursion
    return model.smooth([r, ql, qt])


def rts_step_zero(level0, variance0, prior_level, prior_variance, smoothed_level, smoothed_variance):
    gain = variance0 / prior_variance
    return level0 + gain * (smoothed_level - prior_level), variance0 + gain * gain * (smoothed_variance - prior_variance)


LONG = list(np.cumsum(np.random.default_rng(17).normal(0.1, 1.0, 200)) + 50.0)


@pytest.mark.parametrize("values", [SERIES, LONG], ids=["short", "long"])
def test_local_level_filter_matches_statsmodels(values):
    q, r = 0.4, 1.3
    report = json.loads(_native.utility_local_level_kalman_filter(values, q, r, horizon=3))
    reference = statsmodels_local_level(values, q, r)
    estimates = report["estimates"]
    close = dict(rtol=0, atol=1e-9)
    np.testing.assert_allclose([e["level"] for e in estimates], reference.filtered_state[0], **close)
    np.testing.assert_allclose([e["variance"] for e in estimates], reference.filtered_state_cov[0, 0], **close)
    np.testing.assert_allclose([e["prior_level"] for e in estimates], reference.predicted_state[0, :-1], **close)
    np.testing.assert_allclose([e["prior_variance"] for e in estimates], reference.predicted_state_cov[0, 0, :-1],
                               **close)
    np.testing.assert_allclose([e["innovation_variance"] for e in estimates], reference.forecasts_error_cov[0, 0],
                               **close)
    np.testing.assert_allclose([e["log_likelihood"] for e in estimates], reference.llf_obs, **close)
    assert math.isclose(report["diagnostics"]["log_likelihood"], reference.llf, abs_tol=1e-9)
    smoothed = report["smoothed_states"]
    np.testing.assert_allclose([s["level"] for s in smoothed[1:]], reference.smoothed_state[0], **close)
    np.testing.assert_allclose([s["variance"] for s in smoothed[1:]], reference.smoothed_state_cov[0, 0], **close)
    level0, variance0 = rts_step_zero(values[0], r, estimates[0]["prior_level"], estimates[0]["prior_variance"],
                                      smoothed[1]["level"], smoothed[1]["variance"])
    assert math.isclose(smoothed[0]["level"], level0, abs_tol=1e-12)
    assert math.isclose(smoothed[0]["variance"], variance0, abs_tol=1e-12)
    final = report["final_state"]
    forecast = reference.get_forecast(3)
    np.testing.assert_allclose(report["forecast"], forecast.predicted_mean, **close)
    np.testing.assert_allclose([row["variance"] for row in report["forecast_distribution"]], forecast.var_pred_mean,
                               **close)
    for step, row in enumerate(report["forecast_distribution"], start=1):
        assert row["variance"] == (step * q + final["variance"]) + r
        assert row["lower"] == row["mean"] - Z95 * math.sqrt(row["variance"])


@pytest.mark.parametrize("values", [SERIES, LONG], ids=["short", "long"])
def test_local_linear_trend_filter_matches_statsmodels(values):
    ql, qt, r = 0.3, 0.02, 0.8
    report = json.loads(_native.utility_kalman_filter(values, ql, qt, r, horizon=4, interval_z=1.0))
    reference = statsmodels_local_linear_trend(values, ql, qt, r)
    close = dict(rtol=0, atol=1e-9)
    estimates = report["estimates"]
    np.testing.assert_allclose([e["level"] for e in estimates], reference.filtered_state[0], **close)
    np.testing.assert_allclose([e["trend"] for e in estimates], reference.filtered_state[1], **close)
    np.testing.assert_allclose([e["covariance"] for e in estimates], reference.filtered_state_cov.transpose(2, 0, 1),
                               **close)
    np.testing.assert_allclose([e["prior_covariance"] for e in estimates],
                               reference.predicted_state_cov.transpose(2, 0, 1)[:-1], **close)
    assert math.isclose(report["diagnostics"]["log_likelihood"], reference.llf, abs_tol=1e-9)
    smoothed = report["smoothed_states"][1:]
    np.testing.assert_allclose([s["level"] for s in smoothed], reference.smoothed_state[0], **close)
    np.testing.assert_allclose([s["trend"] for s in smoothed], reference.smoothed_state[1], **close)
    np.testing.assert_allclose([s["covariance"] for s in smoothed], reference.smoothed_state_cov.transpose(2, 0, 1),
                               **close)
    forecast = reference.get_forecast(4)
    np.testing.assert_allclose(report["forecast"], forecast.predicted_mean, **close)
    np.testing.assert_allclose([row["variance"] for row in report["forecast_distribution"]], forecast.var_pred_mean,
                               **close)
    rows = report["forecast_distribution"]
    np.testing.assert_allclose([row["upper"] - row["mean"] for row in rows], [math.sqrt(row["variance"]) for row in rows],
                               rtol=1e-12)
    diagnostics = report["diagnostics"]
    m = len(estimates)
    assert diagnostics["fitted_count"] == m and diagnostics["observation_count"] == len(values)
    assert math.isclose(diagnostics["aic"], 6 - 2 * diagnostics["log_likelihood"])
    assert math.isclose(diagnostics["bic"], 3 * math.log(m) - 2 * diagnostics["log_likelihood"])
    assert math.isclose(diagnostics["mse"], np.mean([e["residual"] ** 2 for e in estimates]))


def test_report_shape_and_keys():
    text = _native.utility_kalman_filter([1.0, 2.0, 4.0], horizon=1)
    assert " " not in text
    report = json.loads(text)
    assert list(report) == ["diagnostics", "estimates", "final_state", "forecast", "forecast_distribution",
                            "smoothed_states"]
    assert len(report["estimates"][0]) == 20 and list(report["estimates"][0]) == sorted(report["estimates"][0])
    assert list(report["estimates"][0])[0] == "covariance"
    assert list(report["final_state"]) == ["covariance", "level", "trend"]
    assert list(report["smoothed_states"][0]) == ["covariance", "level", "step", "trend"]
    assert list(report["forecast_distribution"][0]) == ["lower", "mean", "step", "upper", "variance"]
    assert list(report["diagnostics"]) == sorted(report["diagnostics"]) and report["diagnostics"]["interval_z"] == Z95
    local = json.loads(_native.utility_local_level_kalman_filter([1.0, 2.0, 4.0]))
    assert len(local["estimates"][0]) == 13 and list(local["estimates"][0])[0] == "fitted"
    assert list(local["final_state"]) == ["level", "variance"]
    for estimate in report["estimates"] + local["estimates"]:
        assert estimate["fitted"] == estimate["prior_level"] and estimate["innovation"] == estimate["residual"]
        assert estimate["standardized_innovation"] == estimate["residual"] / math.sqrt(estimate["innovation_variance"])


def test_one_observation_and_horizon_zero():
    report = json.loads(_native.utility_local_level_kalman_filter([3.5], horizon=0, interval_z=float("nan")))
    assert report["estimates"] == [] and report["smoothed_states"] == [{"level": 3.5, "step": 0, "variance": 1.0}]
    assert report["forecast"] == [] and report["forecast_distribution"] == []
    diagnostics = report["diagnostics"]
    assert diagnostics["fitted_count"] == 0 and diagnostics["aic"] == 4.0 and diagnostics["interval_z"] is None
    for key in ("bic", "mse", "rmse", "mae", "mean_standardized_innovation", "max_abs_standardized_innovation"):
        assert diagnostics[key] is None
    # interval_z is only examined when a forecast distribution is computed.
    _native.utility_local_level_kalman_filter(SERIES, horizon=0, interval_z=-1.0)
    _native.utility_kalman_filter(SERIES, horizon=0, interval_z=float("inf"))


@pytest.mark.parametrize("call, message", [
    (lambda: _native.utility_kalman_filter([1.0]), "local linear kalman filter requires at least two observations"),
    (lambda: _native.utility_local_level_kalman_filter([]), "local level kalman filter requires at least one observation"),
    (lambda: _native.utility_local_level_kalman_filter([], observation_variance=0), "observation_variance must be positive and finite"),
    (lambda: _native.utility_kalman_filter([], 0.1, 0.0), "trend_process_variance must be positive and finite"),
    (lambda: _native.utility_kalman_filter([1, 2, float("nan"), float("nan")]), "kalman observation at index 2 must be finite"),
    (lambda: _native.utility_local_level_kalman_filter([1, float("inf")]), "kalman observation at index 1 must be finite"),
    (lambda: _native.utility_kalman_filter(SERIES, horizon=2, interval_z=-0.5), "kalman forecast interval_z must be finite and non-negative"),
    (lambda: _native.utility_local_level_kalman_filter(SERIES, horizon=2, interval_z=float("nan")), "kalman forecast interval_z must be finite and non-negative"),
    (lambda: _native.utility_kalman_filter(SERIES, horizon=2**40), "forecast horizon is too large"),
    # Variances that overflow over the horizon (step k has k·q + P + r) and bounds that overflow with
    # a huge interval_z would otherwise be written as nulls.
    (lambda: _native.utility_local_level_kalman_filter(SERIES, level_process_variance=1e308, horizon=3),
     "kalman forecast variance must be finite at step 2"),
    # With an observation variance of 4 every step's standard deviation is at least 2.
    (lambda: _native.utility_local_level_kalman_filter(SERIES, observation_variance=4.0, horizon=3, interval_z=1e308),
     "kalman forecast interval bounds must be finite at step 1"),
    (lambda: _native.utility_kalman_filter(SERIES, observation_variance=4.0, horizon=3, interval_z=1e308),
     "kalman forecast interval bounds must be finite at step 1"),
])
def test_kalman_filter_refusals(call, message):
    assert raised(ValueError, call) == invalid(message)


@pytest.mark.parametrize("call", [
    # Every step is held natively and again as a Python float or a report row: 2^31 − 1 steps need
    # far more memory than any machine of the test has, and are refused before any is computed.
    lambda: _native.utility_intermittent_demand_forecast([0.0, 1.0, 0.0, 2.0] * 5, 2**31 - 1),
    lambda: _native.utility_series_forecast("naive", SERIES, 2**31 - 1),
    lambda: _native.utility_kalman_filter(SERIES, horizon=2**31 - 1),
    lambda: _native.utility_local_level_kalman_filter(SERIES, horizon=2**31 - 1),
])
def test_one_shot_answers_no_memory_can_hold_are_refused_at_once(call):
    start = time.perf_counter()
    assert raised(ValueError, call) == invalid("forecast horizon is too large")
    assert time.perf_counter() - start < 1.0


def test_kalman_filter_signatures():
    assert _native.utility_kalman_filter.__text_signature__ == (
        "(values, level_process_variance=0.05, trend_process_variance=0.005, observation_variance=1.0, horizon=0, "
        "interval_z=1.959963984540054)")
    assert _native.utility_local_level_kalman_filter.__text_signature__ == (
        "(values, level_process_variance=0.05, observation_variance=1.0, horizon=0, interval_z=1.959963984540054)")
    assert json.loads(_native.utility_local_level_kalman_filter([1.0, 2.0], 1, 2))["estimates"][0]["prior_variance"] == 3.0
