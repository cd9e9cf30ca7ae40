"""PiecewiseLinearSeasonalForecaster outputs: predict (for a horizon and at given timestamps), the
samples, quantiles, components and history-components documents, their draws against an
independent FNV-1a-64/SplitMix64 and scipy, and the errors of every method."""

import datetime
import inspect
import json
import math
import time

import numpy as np
import pytest
from scipy import stats

from error_text import invalid, raised
from ferrolinde import _native

Piecewise = _native.PiecewiseLinearSeasonalForecaster
START = datetime.datetime(2024, 1, 1)
MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
INDEX_MULTIPLIER = 0xBF58476D1CE4E5B9


def frame(series_values, allow_missing_targets=False):
    rows = []
    for series, values in series_values.items():
        for index, value in enumerate(values):
            rows.append((series, (START + datetime.timedelta(days=index)).isoformat(), float(value)))
    return _native.ForecastFrame(rows, "D", allow_missing_targets=allow_missing_targets)


def series_values(length=70, seed=3):
    rng = np.random.default_rng(seed)
    days = np.arange(length)
    return {
        "b": 5.0 + 0.2 * days + 1.5 * np.sin(2 * np.pi * days / 7) + rng.normal(0, 0.3, length),
        "a": 20.0 - 0.1 * days + np.where(days > 35, 0.3 * (days - 35), 0) + rng.normal(0, 0.5, length),
    }


def fitted(**options):
    model = Piecewise(**options)
    model.fit(frame(series_values()))
    return model


BARE = dict(changepoints=0, weekly_fourier_order=0, auto_yearly_seasonality=False, auto_weekly_seasonality=False,
            auto_daily_seasonality=False)


@pytest.fixture(scope="module")
def drawing_model():
    return fitted(uncertainty_samples=40, prediction_interval_levels=[0.8], quantile_levels=[0.1, 0.5, 0.9],
                  changepoints=5)


def records(text):
    return json.loads(text)["records"]


def result_rows(result):
    """The forecast records: series_id, timestamp, horizon, model, prediction and the interval bounds."""
    return json.loads(result.to_json())["records"]


def fitted_series(model):
    return json.loads(model.to_json())["model"]["fitted"]["series"]


# --- Independent reference of the draws ----------------------------------------------------------


def fnv1a64(text):
    value = 0xCBF29CE484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001B3) & MASK
    return value


def unit_draw(x):
    z = (x + GAMMA) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    z ^= z >> 31
    return min((float(z >> 11) + 0.5) * 2.0**-53, 1.0 - 2.0**-53)


A = (-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02, 1.383577518672690e+02,
     -3.066479806614716e+01, 2.506628277459239e+00)
B = (-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02, 6.680131188771972e+01,
     -1.328068155288572e+01)
C = (-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00, -2.549732539343734e+00,
     4.374664141464968e+00, 2.938163982698783e+00)
D = (7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00)


def acklam(p):
    def tail(q):
        return (((((C[0] * q + C[1]) * q + C[2]) * q + C[3]) * q + C[4]) * q + C[5]) / \
            ((((D[0] * q + D[1]) * q + D[2]) * q + D[3]) * q + 1.0)
    if p < 0.02425:
        return tail(math.sqrt(-2.0 * math.log(p)))
    if p <= 0.97575:
        q = p - 0.5
        r = q * q
        return (((((A[0] * r + A[1]) * r + A[2]) * r + A[3]) * r + A[4]) * r + A[5]) * q / \
            (((((B[0] * r + B[1]) * r + B[2]) * r + B[3]) * r + B[4]) * r + 1.0)
    return -tail(math.sqrt(-2.0 * math.log(1.0 - p)))


def residual_rms(residuals):
    total = 0.0
    for residual in residuals:
        total += residual * residual
    return math.sqrt(total / len(residuals))


def elapsed_days(start, timestamp):
    return math.trunc((datetime.datetime.fromisoformat(timestamp) - datetime.datetime.fromisoformat(start))
                      .total_seconds()) / 86400.0


def test_acklam_matches_scipy_norm_ppf():
    grid = np.concatenate([np.linspace(1e-12, 0.02425, 200), np.linspace(0.02425, 0.97575, 400),
                           np.linspace(0.97575, 1 - 1e-12, 200)])
    ours = np.array([acklam(p) for p in grid])
    assert np.allclose(ours, stats.norm.ppf(grid), rtol=1.2e-9, atol=1e-12)


def test_sample_draws_are_fnv1a_splitmix64_draws(drawing_model):
    series = fitted_series(drawing_model)
    seed = 14172296343723622691
    rows = records(drawing_model.samples_json(3))
    assert len(rows) == 2 * 3 * 40
    for row in rows:
        fitted_record = series[row["series_id"]]
        r = residual_rms(fitted_record["residuals"])
        key = fnv1a64(row["series_id"]) ^ ((row["horizon"] * GAMMA) & MASK) ^ \
            ((row["sample"] * INDEX_MULTIPLIER) & MASK) ^ seed
        u_residual = unit_draw(key ^ 0x8F6B3C2D19E0A457)
        assert row["residual_draw"] == r * acklam(u_residual)
        assert row["residual_draw"] == pytest.approx(r * stats.norm.ppf(u_residual), rel=2e-9, abs=1e-12)
        # Trend draws: standard Laplace noise (the default policy) times the trend scale, which grows
        # with the distance past the last training day and the root of the step.
        trend_key = ((row["sample"] * INDEX_MULTIPLIER) & MASK) ^ fnv1a64(row["series_id"]) ^ seed ^ \
            ((row["horizon"] * GAMMA) & MASK)
        u_trend = unit_draw(trend_key)
        distance = elapsed_days(fitted_record["start_timestamp"], row["timestamp"]) - fitted_record["last_elapsed_days"]
        scale = math.sqrt(row["horizon"]) * ((1.0 * fitted_record["trend_delta_scale"]) * distance)
        assert fitted_record["trend_delta_scale"] > 0
        assert row["trend_draw"] == pytest.approx(stats.laplace.ppf(u_trend) * scale, rel=1e-12, abs=1e-15)
        assert row["prediction"] == ((row["mean"] + row["residual_draw"]) + row["coefficient_draw"]) + row["trend_draw"]


def test_quantiles_add_the_linear_quantile_of_the_trend_draws(drawing_model):
    samples = records(drawing_model.samples_json(4))
    quantiles = records(drawing_model.quantiles_json(4))
    series = fitted_series(drawing_model)
    assert len(quantiles) == 2 * 4 * 3
    for row in quantiles:
        draws = np.array([s["trend_draw"] for s in samples
                          if s["series_id"] == row["series_id"] and s["horizon"] == row["horizon"]])
        coefficient_sd = np.array([s["coefficient_draw"] for s in samples
                                   if s["series_id"] == row["series_id"] and s["horizon"] == row["horizon"]])
        assert draws.size == 40
        r = residual_rms(series[row["series_id"]]["residuals"])
        # The coefficient standard deviation of the point, read back from one sample's coefficient draw.
        sample = next(s for s in samples if s["series_id"] == row["series_id"] and s["horizon"] == row["horizon"])
        key = fnv1a64(row["series_id"]) ^ ((row["horizon"] * GAMMA) & MASK) ^ 14172296343723622691
        s_p = sample["coefficient_draw"] / acklam(unit_draw(key ^ 0x4D312F9AB875C913))
        sd = math.sqrt(r * r + s_p * s_p)
        expected = row["mean"] + np.quantile(draws, row["quantile"], method="linear") + stats.norm.ppf(row["quantile"]) * sd
        assert row["prediction"] == pytest.approx(expected, rel=1e-9, abs=1e-9)
        assert coefficient_sd.size == 40


def test_intervals_without_draws_are_mean_plus_minus_z_total_spread():
    model = fitted(prediction_interval_levels=[0.8, 0.95], **BARE)
    series = fitted_series(model)
    for prediction in result_rows(model.predict(3)):
        record = series[prediction["series_id"]]
        t = elapsed_days(record["start_timestamp"], prediction["timestamp"])
        x = np.array([1.0, t])
        s_p = math.sqrt(x @ np.array(record["coefficient_covariance"]) @ x) * record["transformed_residual_scale"]
        spread = math.sqrt(residual_rms(record["residuals"]) ** 2 + s_p**2)
        mean = prediction["prediction"]
        assert mean == pytest.approx(record["coefficients"][0] + record["coefficients"][1] * t, abs=1e-9)
        for level, label in ((0.8, "p80"), (0.95, "p95")):
            z = stats.norm.ppf((1 + level) / 2)
            assert prediction[f"prediction_lower_{label}"] == pytest.approx(mean - z * spread, abs=1e-8)
            assert prediction[f"prediction_upper_{label}"] == pytest.approx(mean + z * spread, abs=1e-8)
    # Without draws a quantile is mean + z × spread: the median is the mean.
    for row in records(model.quantiles_json(2, quantile_levels=[0.5])):
        assert row["prediction"] == row["mean"]


def test_draws_change_with_the_seed_and_repeat_without_it(drawing_model):
    text = drawing_model.samples_json(2)
    assert drawing_model.samples_json(2) == text
    other = Piecewise.from_json(drawing_model.to_json().replace('"uncertainty_seed":14172296343723622691',
                                                               '"uncertainty_seed":1'))
    assert other.samples_json(2) != text
    assert [r["mean"] for r in records(other.samples_json(2))] == [r["mean"] for r in records(text)]


def test_logistic_outputs_stay_inside_floor_and_cap():
    values = {"a": 2.5 + 7.0 / (1 + np.exp(-(np.arange(60) - 30) / 6.0)) + np.random.default_rng(1).normal(0, 0.2, 60)}
    model = Piecewise(growth="logistic", cap=10.0, floor=2.0, changepoints=4, uncertainty_samples=50,
                      trend_uncertainty_scale=30.0, prediction_interval_levels=[0.5, 0.99],
                      quantile_levels=[0.001, 0.5, 0.999])
    model.fit(frame(values))
    for row in result_rows(model.predict(60)):
        assert 2.0 <= row["prediction"] <= 10.0
        for label in ("p50", "p99"):
            assert 2.0 <= row[f"prediction_lower_{label}"] <= row[f"prediction_upper_{label}"] <= 10.0
    for text in (model.samples_json(60), model.quantiles_json(60)):
        assert all(2.0 < r["prediction"] < 10.0 for r in records(text))
    for text in (model.components_json(2), model.history_components_json()):
        assert {r["component_scale"] for r in records(text)} == {"logistic_linear_predictor"}


# --- Documents -----------------------------------------------------------------------------------

SAMPLE_COLUMNS = ["series_id", "timestamp", "horizon", "sample", "prediction", "mean", "residual_draw",
                  "coefficient_draw", "trend_draw"]
QUANTILE_COLUMNS = ["series_id", "timestamp", "horizon", "quantile", "prediction", "mean"]
COMPONENT_COLUMNS = ["series_id", "timestamp", "horizon", "prediction", "trend", "adjusted_trend",
                     "trend_adjustment_multiplier", "trend_adjustment", "residual_shock", "linear_predictor",
                     "components"]
HISTORY_COLUMNS = ["series_id", "timestamp", "index", "actual", "fitted", "residual", "trend", "adjusted_trend",
                   "trend_adjustment_multiplier", "trend_adjustment", "trend_movement", "fitted_movement",
                   "linear_predictor", "components"]


def keys_in_text_order(text):
    """Every object's keys in the order the text writes them."""
    orders = []
    json.loads(text, object_pairs_hook=lambda pairs: orders.append([key for key, _ in pairs]) or dict(pairs))
    return orders


@pytest.mark.parametrize(
    "method, arguments, columns, extra",
    [
        ("samples_json", (2,), SAMPLE_COLUMNS, {"sample_count": 40}),
        ("quantiles_json", (2,), QUANTILE_COLUMNS, {"quantile_levels": [0.1, 0.5, 0.9]}),
        ("components_json", (2,), COMPONENT_COLUMNS + ["trend_linear", "component_scale"], {}),
        ("history_components_json", (), HISTORY_COLUMNS + ["trend_linear", "component_scale"], {}),
    ],
)
def test_documents_carry_their_keys_and_columns(drawing_model, method, arguments, columns, extra):
    text = getattr(drawing_model, method)(*arguments)
    document = json.loads(text)
    assert " " not in text.replace("piecewise linear", "")
    assert sorted(document) == sorted(["columns", "model", "records", *extra])
    assert document["model"] == "piecewise_linear_seasonal"
    assert document["columns"] == [c for c in columns if c not in ("trend_linear", "component_scale")]
    for key, value in extra.items():
        assert document[key] == value
    assert document["records"]
    for record in document["records"]:
        assert sorted(record) == sorted(columns)
    # Every object, envelope and records alike, writes its keys in ascending byte order; series "a"
    # comes before "b".
    for keys in keys_in_text_order(text):
        assert keys == sorted(keys)
    ids = [record["series_id"] for record in document["records"]]
    assert ids == sorted(ids) and set(ids) == {"a", "b"}


def test_document_edge_cases(drawing_model):
    assert drawing_model.samples_json(1, uncertainty_samples=0) == (
        '{"columns":' + json.dumps(SAMPLE_COLUMNS, separators=(",", ":")) +
        ',"model":"piecewise_linear_seasonal","records":[],"sample_count":0}')
    empty = json.loads(drawing_model.quantiles_json(1, quantile_levels=[]))
    assert empty["quantile_levels"] == [] and empty["records"] == []
    reversed_levels = json.loads(drawing_model.quantiles_json(1, quantile_levels=[0.9, 0.1]))
    assert reversed_levels["quantile_levels"] == [0.9, 0.1]
    assert [r["quantile"] for r in reversed_levels["records"]] == [0.9, 0.1, 0.9, 0.1]
    # Components at the predict timestamps, with the prediction's mean.
    predictions = drawing_model.predict(2).predictions()
    components = records(drawing_model.components_json(2))
    assert [(c["series_id"], c["timestamp"], c["prediction"]) for c in components] == [
        (p[0], p[1], p[4]) for p in predictions]
    for component in components:
        assert component["adjusted_trend"] == component["trend"] * component["trend_adjustment_multiplier"]


def test_history_components_follow_the_frame_rows():
    values = {"a": [1.0, float("nan"), 3.0, 4.5, 5.0, 6.5], "b": [2.0, 2.0, 2.5, 3.0, 3.0, 3.5]}
    model = Piecewise(**BARE)
    model.fit(frame(values, allow_missing_targets=True))
    rows = records(model.history_components_json())
    assert [(r["series_id"], r["index"]) for r in rows] == [(s, i) for s in "ab" for i in range(6)]
    for row in rows:
        assert row["trend_adjustment"] == 0 and row["trend_adjustment_multiplier"] == 1
        assert row["adjusted_trend"] == row["trend"] == row["trend_linear"]
        assert row["component_scale"] == "prediction"
    first = [r for r in rows if r["index"] == 0]
    assert all(r["trend_movement"] is None and r["fitted_movement"] is None for r in first)
    missing = rows[1]
    assert missing["actual"] is None and missing["residual"] is None and missing["fitted"] is not None
    assert rows[2]["fitted_movement"] == rows[2]["fitted"] - rows[1]["fitted"]
    assert rows[3]["residual"] == rows[3]["actual"] - rows[3]["fitted"]


# --- predict ----------------------------------------------------------------------------------------


def test_method_signatures():
    assert str(inspect.signature(Piecewise.predict)) == (
        "(self, /, horizon, future_regressors=None, future_regressors_by_series=None, prediction_interval_levels=None, "
        "uncertainty_samples=None, trend_adjustments=None, trend_adjustments_by_series=None, future_timestamps=None, "
        "future_timestamps_by_series=None)")
    assert str(inspect.signature(Piecewise.samples_json)) == (
        "(self, /, horizon, future_regressors=None, future_regressors_by_series=None, uncertainty_samples=None, "
        "trend_adjustments=None, trend_adjustments_by_series=None)")
    assert str(inspect.signature(Piecewise.quantiles_json)) == (
        "(self, /, horizon, quantile_levels=None, future_regressors=None, future_regressors_by_series=None, "
        "uncertainty_samples=None, trend_adjustments=None, trend_adjustments_by_series=None)")
    assert str(inspect.signature(Piecewise.components_json)) == (
        "(self, /, horizon, future_regressors=None, future_regressors_by_series=None, trend_adjustments=None, "
        "trend_adjustments_by_series=None)")
    assert str(inspect.signature(Piecewise.history_components_json)) == "(self, /)"


def test_predict_for_a_horizon_and_at_given_timestamps(drawing_model):
    result = drawing_model.predict(3)
    assert [(p[0], p[1], p[2], p[3]) for p in result.predictions()] == [
        (s, f"2024-03-{10 + h:02d}T00:00:00", h, "piecewise_linear_seasonal") for s in "ab" for h in (1, 2, 3)]
    assert result.columns()[-2:] == ["prediction_lower_p80", "prediction_upper_p80"]
    stamps = ["2024-03-15", "2024-03-20", "2024-04-01"]
    at = drawing_model.predict(3, future_timestamps=stamps).predictions()
    assert [(p[0], p[1][:10], p[2]) for p in at] == [(s, stamp, h) for s in "ab" for h, stamp in enumerate(stamps, 1)]
    by_series = drawing_model.predict(2, future_timestamps_by_series={"a": stamps[:2], "b": stamps[1:]}).predictions()
    assert [p[1][:10] for p in by_series] == stamps[:2] + stamps[1:]
    assert [p[4] for p in by_series[:2]] == [p[4] for p in at[:2]]


def test_overrides_apply_to_one_call_only(drawing_model):
    before = drawing_model.metadata_json()
    plain = drawing_model.predict(2).predictions()
    adjusted = drawing_model.predict(2, trend_adjustments={1: 1.5}, trend_adjustments_by_series={"a": {2: 2.0}}).predictions()
    assert adjusted[0][4] != plain[0][4] and adjusted[1][4] != plain[1][4] and adjusted[2][4] != plain[2][4]
    assert adjusted[3][4] == plain[3][4]
    assert drawing_model.predict(1, prediction_interval_levels=[]).columns()[-1] == "prediction"
    assert json.loads(drawing_model.samples_json(1, uncertainty_samples=3))["sample_count"] == 3
    message = raised(ValueError, drawing_model.predict, 2, trend_adjustments={0: 1.5})
    assert message == invalid("trend_adjustments horizon keys must be positive")
    assert drawing_model.metadata_json() == before
    assert drawing_model.predict(2).predictions() == plain


STAMPS = ["2024-03-15", "2024-03-20", "2024-04-01"]


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda m: m.predict(2, future_timestamps=STAMPS), ValueError,
         "future_timestamps length must match horizon; got 3 timestamps for horizon 2"),
        (lambda m: m.predict(3, future_timestamps=STAMPS, future_timestamps_by_series={}), ValueError,
         "pass either future_timestamps or future_timestamps_by_series, not both"),
        (lambda m: m.predict(3, future_timestamps=[], future_timestamps_by_series={"a": STAMPS}), ValueError,
         "pass either future_timestamps or future_timestamps_by_series, not both"),
        (lambda m: m.predict(3, future_timestamps_by_series={"a": STAMPS}), ValueError,
         invalid("future_timestamps_by_series is missing fitted series b")),
        (lambda m: m.predict(3, future_timestamps_by_series={"a": STAMPS, "b": STAMPS, "c": STAMPS}), ValueError,
         invalid("future_timestamps_by_series contains unknown series c")),
        (lambda m: m.predict(3, future_timestamps_by_series={"a": STAMPS, "b": STAMPS[:2]}), ValueError,
         "future_timestamps length must match horizon; got 2 timestamps for horizon 3"),
        (lambda m: m.predict(1, future_timestamps=["2024-01-05"]), ValueError,
         invalid("future_timestamps for series a must be strictly after the last training timestamp and increasing")),
        (lambda m: m.predict(1, future_timestamps=["soon"]), ValueError,
         invalid("forecast timestamp soon is not parseable")),
        (lambda m: m.predict(1, future_timestamps="2024-04-01"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda m: m.predict(1, prediction_interval_levels=[0.8, 0.8]), ValueError,
         invalid("prediction interval levels must be unique")),
        (lambda m: m.predict(1, prediction_interval_levels=[0.8, 1.2]), ValueError,
         "prediction interval levels must be finite values between 0 and 1"),
        (lambda m: m.quantiles_json(1, quantile_levels=[0.5, 0.5]), ValueError,
         invalid("quantile levels must be unique")),
        (lambda m: m.quantiles_json(1, quantile_levels=[0.0]), ValueError,
         "prediction interval levels must be finite values between 0 and 1"),
        (lambda m: m.quantiles_json(1, quantile_levels="0.5"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda m: m.predict(0), ValueError, invalid("forecast horizon must be positive")),
        (lambda m: m.samples_json(0), ValueError, invalid("forecast horizon must be positive")),
        (lambda m: m.quantiles_json(0), ValueError, invalid("forecast horizon must be positive")),
        (lambda m: m.components_json(0), ValueError, invalid("forecast horizon must be positive")),
        (lambda m: m.predict(1 << 40), ValueError, invalid("forecast horizon is too large")),
        (lambda m: m.samples_json(2_000_000, uncertainty_samples=1 << 40), ValueError,
         invalid("forecast horizon is too large")),
        (lambda m: m.predict(-1), OverflowError, ""),
    ],
)
def test_fitted_model_errors(drawing_model, call, exception, message):
    text = raised(exception, call, drawing_model)
    assert message in text
    if message and exception is ValueError:
        assert text == message


@pytest.mark.parametrize(
    "call, message",
    [
        # 10^9 days lie far beyond the last representable year.
        (lambda m: m.predict(10**9), "forecast timestamp overflow"),
        (lambda m: m.samples_json(10**9), "forecast timestamp overflow"),
        (lambda m: m.quantiles_json(10**9), "forecast timestamp overflow"),
        (lambda m: m.components_json(10**9), "forecast timestamp overflow"),
        (lambda m: m.predict(2**31), "forecast horizon is too large"),
        (lambda m: m.samples_json(2**31), "forecast horizon is too large"),
        (lambda m: m.quantiles_json(2**31), "forecast horizon is too large"),
        (lambda m: m.components_json(2**31), "forecast horizon is too large"),
        # The steps fit on the time axis, but no memory holds 10^16 sample records.
        (lambda m: m.samples_json(10**7, uncertainty_samples=10**9), "forecast horizon is too large"),
    ],
)
def test_huge_horizons_are_refused_before_any_step_is_worked_out(call, message):
    model = Piecewise(uncertainty_samples=3, prediction_interval_levels=[0.8], quantile_levels=[0.5])
    model.fit(frame({"a": series_values(60)["a"]}))
    start = time.perf_counter()
    assert raised(ValueError, call, model) == invalid(message)
    assert time.perf_counter() - start < 1.0


def test_sample_counts_whose_draws_no_memory_holds_are_refused_at_once():
    # 10^9 draws of a step are 8 GB, and every series worked on in parallel holds two such lists.
    model = fitted()
    start = time.perf_counter()
    assert raised(ValueError, model.predict, 2, prediction_interval_levels=[0.8], uncertainty_samples=10**9) == \
        invalid("piecewise seasonal configuration is too large")
    assert raised(ValueError, model.quantiles_json, 2, quantile_levels=[0.5], uncertainty_samples=10**9) == \
        invalid("piecewise seasonal configuration is too large")
    assert time.perf_counter() - start < 1.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.predict(0), invalid("forecaster must be fitted before predict")),
        (lambda m: m.predict(3, future_timestamps=STAMPS), invalid("forecaster must be fitted before predict")),
        (lambda m: m.predict(2, future_timestamps=STAMPS),
         "future_timestamps length must match horizon; got 3 timestamps for horizon 2"),
        (lambda m: m.samples_json(0), invalid("forecast horizon must be positive")),
        (lambda m: m.quantiles_json(0), invalid("forecast horizon must be positive")),
        (lambda m: m.components_json(0), invalid("forecast horizon must be positive")),
        (lambda m: m.samples_json(1), invalid("forecaster must be fitted before predict")),
        (lambda m: m.quantiles_json(1, quantile_levels=[0.3, 0.3]), invalid("quantile levels must be unique")),
        (lambda m: m.history_components_json(), invalid("forecaster must be fitted before predict")),
    ],
)
def test_unfitted_model_errors(call, message):
    assert raised(ValueError, call, Piecewise()) == message


# --- Crafted artifacts -----------------------------------------------------------------------------


def edited(model, edit):
    document = json.loads(model.to_json())
    edit(document["model"])
    return Piecewise.from_json(json.dumps(document))


def test_crafted_artifacts_are_refused_before_allocating_or_read_as_stored(drawing_model):
    huge = edited(drawing_model, lambda m: m["config"].update(uncertainty_samples=1 << 59))
    for call in (lambda: huge.predict(1), lambda: huge.quantiles_json(1)):
        assert raised(ValueError, call) == invalid("piecewise seasonal configuration is too large")
    assert raised(ValueError, huge.samples_json, 1 << 20) == invalid("forecast horizon is too large")
    # A covariance of another shape than the design gives no coefficient uncertainty; a residual that
    # is not a number makes the residual scale unusable for intervals.
    no_covariance = edited(drawing_model, lambda m: m["fitted"]["series"]["a"].update(coefficient_covariance=[[1.0]]))
    assert all(r["coefficient_draw"] == 0.0 for r in records(no_covariance.samples_json(2)) if r["series_id"] == "a")
    nan_residual = edited(drawing_model, lambda m: m["fitted"]["series"]["b"]["residuals"].__setitem__(0, None))
    assert raised(ValueError, nan_residual.predict, 1) == invalid(
        "piecewise seasonal residual scale must be finite and nonnegative")
    assert nan_residual.predict(1, prediction_interval_levels=[]).predictions()
