"""The boosted lag forecaster classes: lag features against pandas, the option conversions, the
global recursive lag model and the direct and rectified-recursive twins."""

import datetime
import json
import math

import numpy as np
import pandas as pd
import pytest

from ferrolinde import _native
from local_forecast_data import frame, synthetic_panel

TWINS = [_native.FerrolindeDirectForecaster, _native.RectifiedRecursiveForecaster]
TOO_LONG = {
    _native.FerrolindeDirectForecaster: "direct forecaster was fitted for {} horizons but {} were requested",
    _native.RectifiedRecursiveForecaster: "rectified recursive forecaster was fitted for {} horizons but {} were requested",
}
SMALL = dict(n_estimators=20, learning_rate=0.3, max_depth=3, min_samples_leaf=2)


def random_panel(seed=5):
    rng = np.random.default_rng(seed)
    return {name: rng.normal(10.0, 3.0, length) for name, length in (("a", 41), ("b", 57), ("c", 33))}


def keys(result):
    return [(p[0], p[1], p[2]) for p in result.predictions()]


def means(result):
    return np.array([p[4] for p in result.predictions()])


# --- lag features against pandas ---------------------------------------------------------------

FEATURE_OPTIONS = dict(
    lags=[1, 3, 7],
    rolling_windows=[3, 7],
    partial_rolling_mean_windows=[4],
    rolling_std_windows=[4],
    rolling_min_windows=[5],
    rolling_max_windows=[5],
    ewm_alpha_percents=[30, 100],
    difference_lags=[1, 2],
    rolling_trend_windows=[3],
    calendar_features=True,
    rich_calendar_features=True,
    elapsed_calendar_periods=[7],
)


def pandas_features(values, dates):
    """Every column of FEATURE_OPTIONS for each position, from the targets before it."""
    s = pd.Series(values, dtype=float)
    idx = pd.DatetimeIndex(dates)
    past = {}
    for k in (1, 3, 7):
        past[f"target_lag_{k}"] = s.shift(k)
    for w in (3, 7):
        past[f"target_roll_mean_{w}"] = s.rolling(w).mean().shift(1)
    past["target_partial_roll_mean_4"] = s.rolling(4, min_periods=1).mean().shift(1)
    past["target_roll_std_4"] = s.rolling(4).std(ddof=0).shift(1)
    past["target_roll_min_5"] = s.rolling(5).min().shift(1)
    past["target_roll_max_5"] = s.rolling(5).max().shift(1)
    for percent in (30, 100):
        past[f"target_ewm_alpha_{percent:03d}"] = s.ewm(alpha=percent / 100, adjust=False).mean().shift(1)
    for d in (1, 2):
        past[f"target_delta_lag_{d}"] = s.diff(d).shift(1)
    past["target_roll_trend_3"] = s.diff(2).shift(1) / 2
    two_pi = 2 * math.pi
    dow, month, day = idx.dayofweek.to_numpy(), idx.month.to_numpy(), idx.day.to_numpy()
    position = np.arange(len(s))
    past["calendar_day_of_week"] = dow
    past["calendar_month"] = month
    past["calendar_day"] = day
    past["calendar_day_of_week_sin"] = np.sin(dow * two_pi / 7)
    past["calendar_day_of_week_cos"] = np.cos(dow * two_pi / 7)
    past["calendar_month_sin"] = np.sin((month - 1) * two_pi / 12)
    past["calendar_month_cos"] = np.cos((month - 1) * two_pi / 12)
    past["calendar_day_sin"] = np.sin((day - 1) * two_pi / 31)
    past["calendar_day_cos"] = np.cos((day - 1) * two_pi / 31)
    past["calendar_month_start"] = (day <= 3).astype(float)
    past["calendar_month_middle"] = ((day >= 14) & (day <= 16)).astype(float)
    past["calendar_month_end"] = (day >= idx.days_in_month.to_numpy() - 2).astype(float)
    past["calendar_day_of_year"] = idx.dayofyear.to_numpy()
    past["calendar_elapsed_index"] = position
    past["calendar_elapsed_phase"] = position % 7
    return pd.DataFrame({name: np.asarray(column, dtype=float) for name, column in past.items()})


def test_training_rows_equal_pandas_on_a_random_panel(testing):
    panel = random_panel()
    names, rows = testing.lag_training_rows(frame(panel), **FEATURE_OPTIONS)
    expected_rows = []
    for series, values in panel.items():
        dates = pd.date_range("2024-01-01", periods=len(values), freq="D")
        table = pandas_features(values, dates)[names]
        for position in range(7, len(values)):
            expected_rows.append((series, dates[position].strftime("%Y-%m-%dT%H:%M:%S"), values[position],
                                  table.iloc[position].to_numpy()))
    assert len(rows) == len(expected_rows)
    for (series, stamp, target, features), (e_series, e_stamp, e_target, e_features) in zip(rows, expected_rows):
        assert (series, stamp, target) == (e_series, e_stamp, e_target)
        np.testing.assert_allclose(features, e_features, rtol=1e-12, atol=1e-12)


def test_prediction_row_equals_pandas_at_the_next_step(testing):
    panel = random_panel(9)
    values = panel["b"]
    dates = pd.date_range("2024-01-01", periods=len(values) + 1, freq="D")
    expected_table = pandas_features(np.append(values, np.nan), dates)
    row = testing.lag_prediction_row(frame(panel), "b", dates[-1].strftime("%Y-%m-%d"), **FEATURE_OPTIONS)
    names, _ = testing.lag_training_rows(frame(panel), **FEATURE_OPTIONS)
    np.testing.assert_allclose(row, expected_table[names].iloc[-1].to_numpy(), rtol=1e-12, atol=1e-12)


def test_covariate_columns_and_sources(testing):
    rows = [("a", f"2024-01-0{day}", float(day)) for day in range(1, 5)]
    covariates = [{"price": 1.0, "promo": 1.0}, {}, {"price": 3.0, "promo": 0.0}, {"price": 4.0, "promo": 2.0}]
    panel = _native.ForecastFrame(rows, "D", row_covariates=covariates, allow_missing_covariates=True)
    options = dict(lags=[1], covariate_features=["price"], covariate_indicator_values={"promo": [0.0, 1.0]},
                   covariate_calendar_interactions=True, calendar_features=True)
    names, training = testing.lag_training_rows(panel, **options)
    assert names == ["target_lag_1", "calendar_day_of_week", "calendar_month", "calendar_day", "covariate_price",
                     "covariate_promo_is_0", "covariate_promo_is_1", "covariate_price_x_calendar_day_of_week",
                     "covariate_price_x_calendar_month", "covariate_price_x_calendar_day",
                     "covariate_promo_is_0_x_calendar_day_of_week", "covariate_promo_is_0_x_calendar_month",
                     "covariate_promo_is_0_x_calendar_day", "covariate_promo_is_1_x_calendar_day_of_week",
                     "covariate_promo_is_1_x_calendar_month", "covariate_promo_is_1_x_calendar_day"]
    # Position 1 (2024-01-02, a Tuesday) has no covariates and takes those of the row before it.
    assert training[0][3] == [1.0, 1.0, 1.0, 2.0, 1.0, 0.0, 1.0, 1.0, 1.0, 2.0, 0.0, 0.0, 0.0, 1.0, 1.0, 2.0]
    row = testing.lag_prediction_row(panel, "a", "2024-01-05", known_covariates={"price": 9.0, "promo": 1.0}, **options)
    assert row[:7] == [4.0, 4.0, 1.0, 5.0, 9.0, 0.0, 1.0]
    with pytest.raises(ValueError, match=r"^invalid input: missing covariate promo for series a$"):
        testing.lag_prediction_row(panel, "a", "2024-01-05", known_covariates={"price": 9.0}, **options)


# --- option conversion (full set) ------------------------------------------------------------------

def lag_config(model):
    return json.loads(model.metadata_json())["lag_config"]


def test_lag_forecaster_defaults():
    config = lag_config(_native.FerrolindeLagForecaster())
    assert config["lags"] == [1, 7, 14]
    for name in ("rolling_mean_windows", "rolling_std_windows", "rolling_min_windows", "rolling_max_windows",
                 "rolling_trend_windows"):
        assert config[name] == [7, 28]
    assert config["difference_lags"] == [1, 7, 14]
    assert config["calendar_features"] == ["DayOfWeek", "Month", "Day"]
    assert config["partial_rolling_mean_windows"] == config["ewm_alpha_percents"] == config["covariate_features"] == []


@pytest.mark.parametrize("options, difference, trend", [
    (dict(lags=[2, 5]), [2, 5], [7, 28]),
    (dict(lags=[2, 5], trend_features=False), [], []),
    (dict(lags=[2, 5], difference_lags=[]), [], [7, 28]),
    (dict(rolling_windows=[3], rolling_trend_windows=[4]), [1, 7, 14], [4]),
])
def test_trend_features_decide_two_defaults(options, difference, trend):
    config = lag_config(_native.FerrolindeLagForecaster(**options))
    assert config["difference_lags"] == difference
    assert config["rolling_trend_windows"] == trend


RICH = ["DayOfWeek", "Month", "Day", "DayOfWeekSin", "DayOfWeekCos", "MonthSin", "MonthCos", "DaySin", "DayCos",
        "MonthStart", "MonthMiddle", "MonthEnd", "DayOfYear", "ElapsedIndex"]


@pytest.mark.parametrize("options, calendar", [
    (dict(calendar_features=False, rich_calendar_features=True, elapsed_calendar_features=True,
          elapsed_calendar_periods=[7]), []),
    (dict(elapsed_calendar_features=True, elapsed_calendar_periods=[7, 1, 0, 7]), ["ElapsedIndex", {"ElapsedPhase": 7}]),
    (dict(rich_calendar_features=True, elapsed_calendar_periods=[12]), RICH + [{"ElapsedPhase": 12}]),
    (dict(elapsed_calendar_periods=[12]), ["DayOfWeek", "Month", "Day"]),
])
def test_calendar_options(options, calendar):
    assert lag_config(_native.FerrolindeLagForecaster(**options))["calendar_features"] == calendar


@pytest.mark.parametrize("options, exception, message", [
    (dict(lags="17"), TypeError, r"^argument 'lags': "),
    (dict(lags=[-1]), OverflowError, None),
    (dict(ewm_alpha_percents=[300]), OverflowError, None),
    (dict(ewm_alpha_percents=[-1]), OverflowError, None),
    # Periods 7, 1, 0, 7, 30 give two phases (7 and 30), which the feature layout refuses.
    (dict(elapsed_calendar_features=True, elapsed_calendar_periods=[7, 1, 0, 7, 30]), ValueError,
     r"^invalid input: at most one elapsed calendar phase period is supported$"),
    (dict(ewm_alpha_percents=[0]), ValueError, r"^invalid input: EWM alpha percents must be in 1\.\.=100$"),
    (dict(lags=[0]), ValueError, r"^invalid input: target lags must be positive$"),
    (dict(recursive=False, n_estimators=0, target_mode="x"), ValueError,
     r"^FerrolindeLagForecaster currently supports recursive=true only$"),
    (dict(prediction_interval_levels=[0.8, 1.0]), ValueError,
     r"^prediction interval levels must be finite values between 0 and 1$"),
    (dict(prediction_interval_levels=[math.nan]), ValueError,
     r"^prediction interval levels must be finite values between 0 and 1$"),
    (dict(n_estimators=0, target_mode="x"), ValueError, r"^n_estimators must be positive$"),
    (dict(splitters=["nope"], n_estimators=0), ValueError, r"^unknown splitter \"nope\""),
    (dict(learning_rate=0.0), ValueError, r"^learning_rate must be positive and finite$"),
    (dict(learning_rate=math.nan), ValueError, r"^learning_rate must be positive and finite$"),
    (dict(min_samples_leaf=0), ValueError, r"^min_samples_leaf must be positive$"),
    (dict(min_gain=-1e-9), ValueError, r"^min_gain must be finite and non-negative$"),
    (dict(backend="nope"), ValueError, r"^invalid input: unknown compute backend nope; expected auto, cpu"),
])
def test_lag_forecaster_refusals(options, exception, message):
    with pytest.raises(exception, match=message):
        _native.FerrolindeLagForecaster(**options)


# Every boosted lag forecaster judges a non-finite learning rate at construction, with one message.
@pytest.mark.parametrize("cls", [_native.FerrolindeLagForecaster, _native.AutoForecastModel, *TWINS])
@pytest.mark.parametrize("rate", [math.nan, math.inf, -math.inf])
def test_non_finite_learning_rate_is_refused_at_construction(cls, rate):
    with pytest.raises(ValueError) as refused:
        cls(learning_rate=rate)
    assert str(refused.value) == "learning_rate must be positive and finite"


def test_accepted_edge_options():
    _native.FerrolindeLagForecaster(min_gain=-0.0, max_depth=0, prediction_interval_levels=[0.8, 0.95])
    assert json.loads(_native.FerrolindeLagForecaster(splitters=[]).metadata_json())["booster_config"]["splitters"]


@pytest.mark.parametrize("text, season", [
    ("level", None), ("delta", "delta_from_last"), ("delta_from_last", "delta_from_last"),
    ("seasonal_delta_7", "seasonal_delta_7"), ("seasonal_delta:7", "seasonal_delta_7"),
    ("seasonal_delta_+7", "seasonal_delta_7"), ("seasonal_delta_007", "seasonal_delta_7"),
])
def test_target_modes(text, season):
    metadata = json.loads(_native.FerrolindeLagForecaster(target_mode=text).metadata_json())
    assert metadata["target_mode"] == (season or "level")


UNKNOWN = ("unknown FerrolindeLagForecaster target_mode {}; expected 'level' or 'delta_from_last' or "
           "'seasonal_delta_<positive season length>'")
POSITIVE_INTEGER = "seasonal_delta target_mode requires a positive integer season length, got {}"


@pytest.mark.parametrize("text, message", [
    ("Level", UNKNOWN.format('"Level"')),
    (" level", UNKNOWN.format('" level"')),
    ("seasonal_delta", UNKNOWN.format('"seasonal_delta"')),
    ("tab\there", UNKNOWN.format('"tab\\there"')),
    ("seasonal_delta_", POSITIVE_INTEGER.format('""')),
    ("seasonal_delta_+", POSITIVE_INTEGER.format('"+"')),
    ("seasonal_delta_-7", POSITIVE_INTEGER.format('"-7"')),
    ("seasonal_delta_7x", POSITIVE_INTEGER.format('"7x"')),
    ("seasonal_delta_7.0", POSITIVE_INTEGER.format('"7.0"')),
    ("seasonal_delta: 7", POSITIVE_INTEGER.format('" 7"')),
    ("seasonal_delta_99999999999999999999", POSITIVE_INTEGER.format('"99999999999999999999"')),
    ("seasonal_delta_0", "seasonal_delta target_mode requires a positive season length"),
])
def test_target_mode_refusals_quote_the_text(text, message):
    with pytest.raises(ValueError) as refused:
        _native.FerrolindeLagForecaster(target_mode=text)
    assert str(refused.value) == message


# --- FerrolindeLagForecaster ----------------------------------------------------------------------

def test_lag_forecaster_fits_and_forecasts_a_panel():
    panel = synthetic_panel(4, 80)
    model = _native.FerrolindeLagForecaster(**SMALL)
    with pytest.raises(ValueError, match=r"^invalid input: forecast horizon must be positive$"):
        model.predict(0)
    with pytest.raises(ValueError, match=r"^invalid input: forecaster must be fitted before predict$"):
        model.predict(3)
    with pytest.raises(OverflowError):
        model.predict(-1)
    with pytest.raises(TypeError, match=r"^argument 'frame': "):
        model.fit([("a", "2024-01-01", 1.0)])
    model.fit(frame(panel))
    result = model.predict(7)
    assert len(result.predictions()) == 4 * 7
    assert result.predictions()[0][:4] == ("series_0000", "2024-03-21T00:00:00", 1, "ferrolinde_lag")
    metadata_text = model.metadata_json()
    assert " " not in metadata_text and "\n" not in metadata_text
    metadata = json.loads(metadata_text)
    assert list(metadata) == sorted(metadata)
    assert metadata["training_rows"] == 4 * (80 - 28)
    assert metadata["series_count"] == 4
    assert metadata["model"] == "ferrolinde_lag"

    # A failed refit leaves the fitted model and its forecasts unchanged.
    with pytest.raises(ValueError, match="lag configuration requires at least 28 prior observations"):
        model.fit(frame({"short": np.arange(10.0)}))
    np.testing.assert_array_equal(means(model.predict(7)), means(result))
    assert json.loads(model.metadata_json())["training_rows"] == 4 * (80 - 28)


@pytest.mark.parametrize("target_mode", ["level", "delta", "seasonal_delta_7"])
def test_constant_series_forecast_their_constant(target_mode):
    model = _native.FerrolindeLagForecaster(lags=[1, 7], rolling_windows=[7], target_mode=target_mode, **SMALL)
    model.fit(frame({"a": np.full(40, 3.5)}))
    assert [p[4] for p in model.predict(5).predictions()] == [3.5] * 5
    # Two constants in one global model: the boosted fit approaches each one.
    model.fit(frame({"a": np.full(40, 3.5), "b": np.full(45, -2.0)}))
    np.testing.assert_allclose(means(model.predict(5)), [3.5] * 5 + [-2.0] * 5, atol=1e-2)


def test_cpu_and_auto_give_the_same_keys():
    panel = frame(synthetic_panel(5, 60))
    results = []
    for backend in ("cpu", "auto"):
        model = _native.FerrolindeLagForecaster(lags=[1, 7], rolling_windows=[7], backend=backend, **SMALL)
        model.fit(panel)
        results.append(model.predict(6))
    assert keys(results[0]) == keys(results[1])
    np.testing.assert_allclose(means(results[0]), means(results[1]), atol=1e-3)


def test_predict_with_known_future_uses_the_frame_covariates():
    count = 60
    prices = [float(index % 5) for index in range(count)]
    rows = [("a", (datetime.date(2024, 1, 1) + datetime.timedelta(days=index)).isoformat(), 10.0 * price)
            for index, price in enumerate(prices)]
    history = _native.ForecastFrame(rows, "D", row_covariates=[{"price": price} for price in prices])
    model = _native.FerrolindeLagForecaster(lags=[], rolling_windows=[], rolling_std_windows=[],
                                            rolling_min_windows=[], rolling_max_windows=[], calendar_features=False,
                                            trend_features=False, covariate_features=["price"], n_estimators=60,
                                            learning_rate=0.3, max_depth=3, min_samples_leaf=2)
    model.fit(history)
    plain = means(model.predict(2))
    future = _native.ForecastFrame([("a", "2024-03-01", 0.0), ("b", "2024-03-01", 0.0)], "D",
                                   row_covariates=[{"price": 1.0}, {"price": 4.0}])
    informed = means(model.predict_with_known_future(2, future))
    assert plain[0] == pytest.approx(40.0, abs=1.0)
    # Step 1 uses the known price 1; step 2 has no entry and keeps the appended row's price.
    assert informed[0] == pytest.approx(10.0, abs=1.0)
    assert informed[1] == informed[0]
    with pytest.raises(ValueError, match=r"^invalid input: forecast horizon must be positive$"):
        model.predict_with_known_future(0, future)


# --- FerrolindeDirectForecaster and RectifiedRecursiveForecaster -----------------------------------

@pytest.mark.parametrize("cls", TWINS)
def test_twins_fit_horizon(cls):
    panel = frame(synthetic_panel(3, 50))
    model = cls(lags=[1, 7], **SMALL)
    with pytest.raises(ValueError, match=r"^invalid input: forecaster must be fitted before predict$"):
        model.predict(1)
    model.fit(panel)
    assert len(model.predict(1).predictions()) == 3
    with pytest.raises(ValueError) as refused:
        model.predict(2)
    assert str(refused.value) == "invalid input: " + TOO_LONG[cls].format(1, 2)

    model.refit_horizon(panel, 5)
    assert len(model.predict(5).predictions()) == 15
    model.fit(panel)
    assert json.loads(model.metadata_json())["fitted_horizon"] == 5
    with pytest.raises(ValueError, match=r"^invalid input: forecast horizon must be positive$"):
        model.refit_horizon(panel, 0)
    assert json.loads(model.metadata_json())["fitted_horizon"] == 5
    model.fit(panel)
    assert len(model.predict(5).predictions()) == 15


@pytest.mark.parametrize("cls", TWINS)
def test_twins_constructor(cls):
    with pytest.raises(ValueError, match=r"^fit_horizon must be positive$"):
        cls(fit_horizon=0)
    with pytest.raises(OverflowError):
        cls(fit_horizon=-1)
    with pytest.raises(ValueError, match=r"^invalid input: target lags must be positive$"):
        cls(lags=[0])
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend gpu"):
        cls(backend="gpu")
    cls(n_estimators=0, learning_rate=-1.0)  # the compact option set has no range test
    metadata = json.loads(cls().metadata_json())
    assert metadata["lag_config"]["lags"] == [1]
    assert metadata["lag_config"]["rolling_mean_windows"] == []
    assert "fitted_horizon" not in metadata
    assert json.loads(cls(fit_horizon=3, rolling_windows=[7]).metadata_json())["feature_names"] == [
        "target_lag_1", "target_roll_mean_7"]


@pytest.mark.parametrize("cls, expected", [
    (_native.FerrolindeDirectForecaster,
     ["backend", "booster_config", "feature_names", "fitted_horizon", "lag_config", "model", "strategy",
      "training_rows_by_horizon"]),
    (_native.RectifiedRecursiveForecaster,
     ["backend", "booster_config", "feature_names", "fitted_horizon", "lag_config", "model", "recursive", "strategy",
      "training_rows_by_horizon", "validation_window"]),
])
def test_twins_metadata_and_constant_series(cls, expected):
    model = cls(fit_horizon=3, lags=[1, 2], **SMALL)
    model.fit(frame({"a": np.full(30, 6.25)}))
    metadata = json.loads(model.metadata_json())
    assert list(metadata) == expected
    assert len(metadata["training_rows_by_horizon"]) == 3
    forecasts = model.predict(3).predictions()
    assert [p[4] for p in forecasts] == [6.25] * 3
    assert {p[3] for p in forecasts} == {metadata["model"]}


@pytest.mark.parametrize("cls", TWINS)
def test_twins_cpu_and_auto_give_the_same_keys(cls):
    panel = frame(synthetic_panel(4, 45))
    results = []
    for backend in ("cpu", "auto"):
        model = cls(fit_horizon=4, lags=[1, 7], backend=backend, **SMALL)
        model.fit(panel)
        results.append(model.predict(4))
    assert keys(results[0]) == keys(results[1])
    np.testing.assert_allclose(means(results[0]), means(results[1]), atol=1e-3)


def test_rectified_failed_refit_leaves_predictions_unchanged():
    model = _native.RectifiedRecursiveForecaster(fit_horizon=2, lags=[1], **SMALL)
    model.fit(frame(synthetic_panel(3, 40)))
    before = means(model.predict(2))
    with pytest.raises(ValueError) as refused:
        model.refit_horizon(frame({"x": np.arange(4.0)}), 3)
    assert str(refused.value) == ("invalid input: rectified recursive fitting requires a holdout of at least 3 rows "
                                  "while retaining 2 training rows; shortest series has 4 rows")
    np.testing.assert_array_equal(means(model.predict(2)), before)
    assert json.loads(model.metadata_json())["fitted_horizon"] == 2
