"""PiecewiseLinearSeasonalForecaster: construction and options, fit against a numpy reference, metadata
and the JSON artifact."""

import datetime
import inspect
import json
import math
import time

import numpy as np
import pytest

from error_text import invalid, raised
from ferrolinde import _native

Piecewise = _native.PiecewiseLinearSeasonalForecaster
START = datetime.datetime(2024, 1, 1)


def metadata(model):
    return json.loads(model.metadata_json())


def artifact(model):
    return json.loads(model.to_json())


def daily_frame(series_values, covariates=None, step_hours=24, frequency="D", **options):
    """Rows from {series: targets}, from 2024-01-01 in steps of `step_hours`; covariates by series."""
    rows, row_covariates = [], []
    for series, values in series_values.items():
        for index, value in enumerate(values):
            stamp = START + datetime.timedelta(hours=step_hours * index)
            rows.append((series, stamp.isoformat(), float(value)))
            row_covariates.append({name: float(column[index]) for name, column in (covariates or {}).get(series, {}).items()})
    if covariates:
        options["row_covariates"] = row_covariates
    return _native.ForecastFrame(rows, frequency, **options)


# --- Construction --------------------------------------------------------------------------------


def test_signature_defaults_and_the_documented_fit_behaviours():
    signature = inspect.signature(Piecewise)
    assert len(signature.parameters) == 49
    assert signature.parameters["uncertainty_seed"].default == 14172296343723622691
    assert signature.parameters["growth"].default == "linear"
    assert "no longer 0" in Piecewise.__doc__ and "prefit" in Piecewise.__doc__
    assert [name for name in ("fit", "metadata_json", "to_json", "from_json") if hasattr(Piecewise, name)] == [
        "fit", "metadata_json", "to_json", "from_json"]


def test_default_model_is_an_unfitted_artifact():
    text = Piecewise().to_json()
    document = json.loads(text)
    assert document["kind"] == "ferrolinde_piecewise_linear_seasonal"
    assert document["schema_version"] == 1
    assert document["model"]["fitted"] is None
    assert len(document["model"]["config"]) == 49
    assert list(document) == ["kind", "schema_version", "model"]
    assert " " not in text and "\n" not in text
    copy = Piecewise.from_json(text)
    assert copy.to_json() == text


@pytest.mark.parametrize(
    "options, key, value",
    [
        ({"growth": "  Logistic ", "cap": 10.0}, "growth", "logistic"),
        ({"growth": ""}, "growth", "linear"),
        ({"growth": "FLAT"}, "growth", "flat"),
        ({"component_mode": "Multiplicative"}, "component_mode", "multiplicative"),
        ({"fit_loss": "Least-Squares"}, "fit_loss", "squared"),
        ({"fit_loss": "robust"}, "fit_loss", "huber"),
        ({"fit_loss": " "}, "fit_loss", "squared"),
        ({"regressor_standardization": "OFF"}, "regressor_standardization", "none"),
        ({"regressor_standardization": "false"}, "regressor_standardization", "none"),
        ({"trend_uncertainty_policy": "gaussian"}, "trend_uncertainty_policy", "normal"),
        ({"trend_uncertainty_policy": ""}, "trend_uncertainty_policy", "laplace"),
        ({}, "event_mode", None),
        ({"event_mode": ""}, "event_mode", "additive"),
        ({"yearly_l2_regularization": None}, "yearly_l2_regularization", None),
    ],
)
def test_option_texts_are_normalised(options, key, value):
    assert metadata(Piecewise(**options))[key] == value


@pytest.mark.parametrize(
    "options, exception, message",
    [
        ({"growth": "exp-growth"}, ValueError, "growth must be 'linear', 'flat', or 'logistic', got exp_growth"),
        ({"fit_loss": "l1"}, ValueError, "fit_loss must be 'squared' or 'huber', got l1"),
        ({"regressor_standardization": "z"}, ValueError, "regressor_standardization must be 'auto' or 'none', got z"),
        ({"trend_uncertainty_policy": "t"}, ValueError, "trend_uncertainty_policy must be 'laplace' or 'normal', got t"),
        ({"extra_regressors": ["x"], "regressor_modes": {"x": "mult"}}, ValueError,
         "component_mode must be 'additive' or 'multiplicative', got \"mult\""),
        ({"custom_seasonalities": [("m", 30.0, 2, "Multi-plicative", None, None)]}, ValueError,
         "component_mode must be 'additive' or 'multiplicative', got \"multi_plicative\""),
        ({"quantile_levels": [0.5, 1.0]}, ValueError, "prediction interval levels must be finite values between 0 and 1"),
        ({"prediction_interval_levels": [-0.0]}, ValueError,
         "prediction interval levels must be finite values between 0 and 1"),
        ({"prediction_interval_levels": [float("nan")], "growth": "bad"}, ValueError,
         "prediction interval levels must be finite values between 0 and 1"),
        ({"growth": "logistic"}, ValueError, invalid("logistic piecewise seasonal growth requires cap or cap_regressor")),
        ({"changepoint_range": 0.0}, ValueError, invalid("changepoint_range must be finite and in (0, 1]")),
        ({"prediction_interval_levels": [0.8, 0.8]}, ValueError, invalid("prediction interval levels must be unique")),
        ({"events": [("promo", "someday", None, 1)]}, ValueError, invalid("forecast timestamp someday is not parseable")),
        ({"changepoint_timestamps": ["2024-01-05", "later"]}, ValueError,
         invalid("forecast timestamp later is not parseable")),
        ({"changepoint_timestamps": "2024-01-05"}, TypeError,
         "argument 'changepoint_timestamps': Can't extract `str` to `Vec`"),
        ({"changepoints": None}, TypeError, "argument 'changepoints'"),
        ({"events": [["promo", "2024-01-05", None, 2]]}, TypeError, "argument 'events'"),
        ({"events": [("promo", "2024-01-05", None)]}, ValueError, "expected tuple of length 4, but got tuple of length 3"),
        ({"events": [("promo", "2024-01-05", 2**31, None)]}, OverflowError, ""),
        ({"extra_regressor_monotonic_constraints": {"x": 200}}, OverflowError, ""),
        ({"trend_adjustments": {-1: 1.0}}, OverflowError, ""),
        ({"future_regressors": [("x", [1.0])]}, TypeError, "argument 'future_regressors'"),
        ({"changepoints": -1}, OverflowError, ""),
    ],
)
def test_refused_options(options, exception, message):
    assert raised(exception, Piecewise, **options).startswith(message)


def test_structured_options_reach_the_configuration():
    model = Piecewise(
        events=[("promo", "2024-03-01", None, 2), ("promo", "2024-04-01 12:30", -1, None)],
        custom_seasonalities=[("monthly", 30.5, 2, " Multiplicative ", "active", None)],
        extra_regressors=["price"],
        regressor_modes={"price": "multiplicative"},
        extra_regressor_monotonic_constraints={"price": -1},
        trend_adjustments={3: 1.5, 10: 2.0},
        trend_adjustments_by_series={"a": {1: 0.5}},
        future_regressors={"price": [1, 2]},
        future_regressors_by_series={"a": {"price": [3.0]}},
        changepoint_timestamps=["2024-02-01", "2024-01-15"],
        uncertainty_seed=2**64 - 1,
    )
    meta = metadata(model)
    assert meta["events"] == [
        {"lower_window": 0, "name": "promo", "timestamp": "2024-03-01T00:00:00", "upper_window": 2},
        {"lower_window": -1, "name": "promo", "timestamp": "2024-04-01T12:30:00", "upper_window": 0},
    ]
    assert meta["custom_seasonalities"] == [{"condition_name": "active", "fourier_order": 2, "l2_regularization": None,
                                             "mode": "multiplicative", "name": "monthly", "period_days": 30.5}]
    assert meta["changepoint_timestamps"] == ["2024-02-01T00:00:00", "2024-01-15T00:00:00"]
    assert meta["uncertainty_seed"] == 2**64 - 1
    text = model.metadata_json()
    assert text.index('"10":2.0') < text.index('"3":1.5')  # step keys sort as text
    config = artifact(model)["model"]["config"]
    assert config["trend_adjustments"] == {"3": 1.5, "10": 2.0}
    assert config["regressor_modes"] == {"price": "Multiplicative"}
    assert config["events"][0]["timestamp"] == "2024-03-01T00:00:00"


def test_metadata_lists_every_setting_sorted_with_the_residual_rmse():
    model = Piecewise(weekly_fourier_order=0, changepoints=0, auto_weekly_seasonality=False)
    text = model.metadata_json()
    meta = json.loads(text)
    assert len(meta) == 51
    assert list(meta) == sorted(meta)
    assert meta["model"] == "piecewise_linear_seasonal"
    assert meta["residual_rmse"] is None
    assert meta["cap"] is None and meta["floor"] == 0.0
    assert '"floor":0.0' in text
    values = [1.0, 3.0, 2.0, 5.0, 4.0, 6.0]
    model.fit(daily_frame({"a": values, "b": values[::-1]}))
    residuals = [r for s in artifact(model)["model"]["fitted"]["series"].values() for r in s["residuals"]]
    assert metadata(model)["residual_rmse"] == pytest.approx(math.sqrt(sum(r * r for r in residuals) / len(residuals)),
                                                             rel=1e-12)


def test_oversized_configurations_are_refused_before_allocating():
    begin = time.perf_counter()
    for options in ({"weekly_fourier_order": 2**40}, {"yearly_fourier_order": 2**63, "daily_fourier_order": 2**63},
                    {"events": [("x", "2024-01-01", -2**31, 2**31 - 1)]}, {"uncertainty_samples": 2**64 - 1}):
        assert raised(ValueError, Piecewise, **options) == invalid("piecewise seasonal configuration is too large")
    too_large = artifact(Piecewise())
    too_large["model"]["config"]["weekly_fourier_order"] = 2**40
    assert raised(ValueError, Piecewise.from_json, json.dumps(too_large)) == invalid(
        "piecewise seasonal configuration is too large")
    assert time.perf_counter() - begin < 1.0


# --- Fit against numpy ------------------------------------------------------------------------------


def reference_design(t, changepoints, weekly, custom, event_days, event_columns, regressor):
    columns = [np.ones_like(t), t] + [np.maximum(t - c, 0.0) for c in changepoints]
    for period, order in [(7.0, weekly)] + custom:
        for k in range(1, order + 1):
            angle = (k * 2.0 * math.pi) * t / period
            columns += [np.sin(angle), np.cos(angle)]
    for offset in event_columns:
        columns.append(np.isin(np.round(t).astype(int), [day + offset for day in event_days]).astype(float))
    if regressor is not None:
        columns.append(regressor)
    return np.column_stack(columns)


def test_coefficients_equal_the_numpy_solve_of_the_penalised_normal_equations():
    n = 100
    rng = np.random.default_rng(5)
    t = np.arange(n, dtype=float)
    price = rng.uniform(1.0, 5.0, n)
    y = 10 + 0.3 * t - 0.4 * np.maximum(t - 50, 0) + 2 * np.sin(2 * np.pi * t / 7) + 1.5 * price + rng.normal(0, 0.3, n)
    model = Piecewise(
        changepoints=25, changepoint_range=0.8, weekly_fourier_order=3, auto_weekly_seasonality=False,
        custom_seasonalities=[("monthly", 30.5, 2, None, None, 0.2)],
        events=[("promo", "2024-01-21", -1, 1), ("promo", "2024-02-20", -1, 1)], event_l2_regularization_by_name={"promo": 0.5},
        extra_regressors=["price"], regressor_l2_regularization=0.03, changepoint_l2_regularization=0.07,
        seasonality_l2_regularization=0.02, prediction_interval_levels=[0.8])
    model.fit(daily_frame({"s": y}, covariates={"s": {"price": price}}))
    fitted = artifact(model)["model"]["fitted"]["series"]["s"]
    # The changepoint table: 100 rows at range 0.8 give rows ⌊79 i / 26⌋ for i = 1..25.
    assert fitted["changepoints"] == [float(79 * i // 26) for i in range(1, 26)]
    stats = fitted["regressor_stats"]["price"]
    assert stats["standardized"] is True
    assert stats["mean"] == pytest.approx(price.mean(), rel=1e-13) and stats["scale"] == pytest.approx(price.std(), rel=1e-12)

    x = reference_design(t, fitted["changepoints"], 3, [(30.5, 2)], [20, 50], [-1, 0, 1], (price - stats["mean"]) / stats["scale"])
    assert fitted["feature_count"] == x.shape[1] == 2 + 25 + 6 + 4 + 3 + 1
    penalties = np.array([0.0] + [0.07] * 26 + [0.02] * 6 + [0.2] * 4 + [0.5] * 3 + [0.03])
    normal = x.T @ x + np.diag(penalties)
    expected = np.linalg.solve(normal, x.T @ y)
    np.testing.assert_allclose(fitted["coefficients"], expected, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(fitted["coefficient_covariance"], np.linalg.inv(normal), rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(fitted["residuals"], y - x @ expected, atol=1e-9)
    rmse = math.sqrt(np.mean((y - x @ expected) ** 2))
    assert fitted["transformed_residual_scale"] == pytest.approx(rmse, rel=1e-9)
    assert fitted["trend_delta_scale"] == pytest.approx(np.median(np.abs(expected[2:27])), rel=1e-9)


def test_logistic_growth_fits_the_logit_between_floor_and_cap():
    n = 40
    t = np.arange(n, dtype=float)
    y = 2.0 + 8.0 / (1.0 + np.exp(-(t - 20) / 5.0))
    model = Piecewise(growth="logistic", cap=10.5, floor=1.5, changepoints=0, weekly_fourier_order=0,
                      auto_weekly_seasonality=False)
    model.fit(daily_frame({"s": y}))
    coefficients = artifact(model)["model"]["fitted"]["series"]["s"]["coefficients"]
    p = (y - 1.5) / 9.0
    x = np.column_stack([np.ones(n), t])
    expected = np.linalg.solve(x.T @ x + np.diag([0.0, 0.05]), x.T @ np.log(p / (1 - p)))
    np.testing.assert_allclose(coefficients, expected, rtol=1e-9)
    bad = Piecewise(growth="logistic", cap=10.0, changepoints=0)
    assert raised(ValueError, bad.fit, daily_frame({"s": [1.0, 5.0, 10.0]})) == invalid(
        "logistic piecewise seasonal targets must be strictly between floor and cap")
    assert artifact(bad)["model"]["fitted"] is None


@pytest.mark.parametrize("options, first, targets", [
    # cap − floor overflows: every target maps to logit(0), and the solve returns no numbers.
    (dict(growth="logistic", cap=1e308, floor=-1e308), None, [1.0, 5.0, 3.0, 4.0, 2.0]),
    # Targets near the float range overflow the normal equations.
    (dict(), [1.0, 2.0, 3.0, 2.0, 1.5], [1e308, -1e308, 1e308, -1e308, 1e308]),
])
def test_fits_whose_coefficients_are_not_numbers_are_refused_and_keep_the_previous_model(options, first, targets):
    model = Piecewise(changepoints=0, weekly_fourier_order=0, auto_weekly_seasonality=False, **options)
    if first is not None:
        model.fit(daily_frame({"b": [2.0, 3.0, 4.0, 3.5, 2.5], "a": first}))
    before = artifact(model)
    assert raised(ValueError, model.fit, daily_frame({"b": [2.0, 3.0, 4.0, 3.5, 2.5], "a": targets})) == invalid(
        "piecewise linear seasonal fit produced non-finite coefficients for series a")
    assert artifact(model) == before
    assert (before["model"]["fitted"] is None) == (first is None)


@pytest.mark.parametrize(
    "frequency, hours, count, orders",
    [("D", 24, 801, (10, 3, 0)), ("W", 24 * 7, 120, (10, 0, 0)), ("H", 1, 49, (0, 0, 4)), ("D", 24, 14, (0, 0, 0))],
)
def test_automatic_orders_follow_the_span_and_frequency(frequency, hours, count, orders):
    model = Piecewise(weekly_fourier_order=0, changepoints=2)
    values = [1.0 + (index % 5) + 0.01 * index for index in range(count)]
    model.fit(daily_frame({"s": values}, step_hours=hours, frequency=frequency))
    meta = metadata(model)
    assert (meta["yearly_fourier_order"], meta["weekly_fourier_order"], meta["daily_fourier_order"]) == orders


def test_fit_errors_name_the_series_and_leave_the_model_unchanged():
    model = Piecewise(changepoints=0)
    model.fit(daily_frame({"a": [1.0, 2.0, 3.0]}))
    before = model.to_json()
    assert raised(ValueError, model.fit, daily_frame({"a": [1.0, 2.0], "b": [4.0]})) == invalid(
        "series b requires at least two rows for piecewise linear seasonal forecasting")
    assert raised(ValueError, Piecewise(extra_regressors=["x"]).fit, daily_frame({"a": [1.0, 2.0]})) == invalid(
        "piecewise seasonal extra regressor x missing from training covariates")
    explicit = Piecewise(changepoint_timestamps=["2024-01-03"])
    assert raised(ValueError, explicit.fit, daily_frame({"a": [1.0, 2.0, 3.0]})) == invalid(
        "changepoint timestamp 2024-01-03 00:00:00 must be inside the training range for series a")
    assert model.to_json() == before


# --- Artifact --------------------------------------------------------------------------------------


def fitted_text():
    model = Piecewise(changepoints=3, prediction_interval_levels=[0.9], extra_regressors=["x"],
                      events=[("promo", "2024-01-05", 0, 1)], fit_loss="huber")
    x = [float(index % 3) for index in range(20)]
    model.fit(daily_frame({"a": [index * 0.5 + (index % 4) for index in range(20)], "b": [3.0 - 0.1 * i for i in range(20)]},
                          covariates={"a": {"x": x}, "b": {"x": x[::-1]}}))
    return model.to_json()


def test_fitted_artifacts_round_trip_byte_for_byte():
    text = fitted_text()
    copy = Piecewise.from_json(text)
    assert copy.to_json() == text
    assert copy.metadata_json() == Piecewise.from_json(copy.to_json()).metadata_json()
    document = json.loads(text)
    fitted = document["model"]["fitted"]
    assert list(fitted) == ["frame", "series", "history_frame", "anchor_timestamp_by_series"]
    assert list(fitted["series"]["a"]) == ["start_timestamp", "last_timestamp", "last_elapsed_days", "changepoints",
                                          "coefficients", "coefficient_covariance", "feature_count", "residuals",
                                          "transformed_residual_scale", "trend_delta_scale", "regressor_stats"]
    # A refit of the read model replaces its state as a fit of the original would.
    assert json.loads(copy.metadata_json())["residual_rmse"] is not None


def test_missing_targets_survive_the_artifact():
    frame = _native.ForecastFrame([("a", "2024-01-01", 1.0), ("a", "2024-01-02", float("nan")), ("a", "2024-01-03", 3.0),
                                   ("a", "2024-01-04", 4.0)], "D", allow_missing_targets=True)
    model = Piecewise(changepoints=0)
    model.fit(frame)
    text = model.to_json()
    assert '"target":null' in text
    assert Piecewise.from_json(text).to_json() == text


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda d: d.update(kind="Ferrolinde_piecewise_linear_seasonal"),
         'unsupported piecewise linear seasonal artifact kind "Ferrolinde_piecewise_linear_seasonal"'),
        (lambda d: d.update(schema_version=2), "unsupported piecewise linear seasonal artifact schema_version 2"),
        (lambda d: d.update(kind="x", schema_version=2), 'unsupported piecewise linear seasonal artifact kind "x"'),
        (lambda d: d["model"]["config"].update(huber_delta=0.0), "huber_delta must be a finite positive value"),
        (lambda d: d.pop("model"), "failed to parse piecewise linear seasonal artifact: missing field `model`"),
        (lambda d: d.update(schema_version=1.5), "failed to parse piecewise linear seasonal artifact: invalid type"),
        (lambda d: d["model"]["config"].update(growth="linear"),
         "failed to parse piecewise linear seasonal artifact: unknown variant `linear`"),
        (lambda d: d["model"]["fitted"]["series"]["a"].pop("residuals"),
         "failed to parse piecewise linear seasonal artifact: missing field `residuals`"),
        (lambda d: d["model"]["fitted"]["frame"]["rows"].append(d["model"]["fitted"]["frame"]["rows"][0]),
         "failed to parse piecewise linear seasonal artifact: duplicate forecast timestamp"),
    ],
)
def test_artifact_reader_errors(edit, message):
    document = json.loads(fitted_text())
    edit(document)
    assert raised(ValueError, Piecewise.from_json, json.dumps(document)).startswith(invalid(message))


def test_reader_skips_unknown_keys_and_refuses_repeated_ones_and_trailing_text():
    text = Piecewise().to_json()
    assert Piecewise.from_json(" " + text.replace('"model":{', '"model":{"extra":[1,2],', 1) + "\n").to_json() == text
    assert raised(ValueError, Piecewise.from_json, text + "x").startswith(
        invalid("failed to parse piecewise linear seasonal artifact: trailing characters"))
    repeated = text.replace('"schema_version":1,', '"schema_version":1,"schema_version":1,', 1)
    assert raised(ValueError, Piecewise.from_json, repeated).startswith(
        invalid("failed to parse piecewise linear seasonal artifact: duplicate field `schema_version`"))
    assert "argument 'value'" in raised(TypeError, Piecewise.from_json, 7)
