import inspect
import json
import math
import pathlib

import pytest

from error_text import invalid, raised
from ferrolinde import _native
from local_forecast_data import frame

CLASSES = {
    "NaiveForecaster": ((), "naive"),
    "SeasonalNaiveForecaster": ((2,), "seasonal_naive"),
    "ThetaForecaster": ((), "theta"),
    "OptimizedThetaForecaster": ((), "optimized_theta"),
    "ETSForecaster": ((), "ets"),
    "ArimaForecaster": ((), "arima"),
    "AutoARIMAForecaster": ((), "auto_arima"),
}
# The automatic classes report an unfitted model before they look at the horizon.
UNFITTED_FIRST = {"OptimizedThetaForecaster", "AutoARIMAForecaster"}
PANEL = {"a": [3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0, 5.0, 3.0, 5.0, 8.0], "b": [2.0, 7.0, 1.0, 8.0, 2.0, 8.0, 1.0, 8.0, 2.0, 8.0]}


@pytest.fixture(params=sorted(CLASSES))
def class_name(request):
    return request.param


def new(class_name):
    return getattr(_native, class_name)(*CLASSES[class_name][0])


def test_common_members_and_their_signatures(class_name):
    cls = getattr(_native, class_name)
    assert cls.fit.__text_signature__ == "($self, frame)"
    assert cls.predict.__text_signature__ == "($self, horizon)"
    assert cls.metadata_json.__text_signature__ == "($self)"
    assert str(inspect.signature(cls)).startswith("(")
    model = new(class_name)
    metadata = json.loads(model.metadata_json())
    assert metadata["model"] == CLASSES[class_name][1]
    assert list(metadata) == sorted(metadata)
    assert " " not in model.metadata_json()


def test_fit_predict_and_the_order_of_refusals(class_name):
    model = new(class_name)
    fitted = invalid("forecaster must be fitted before predict")
    horizon = invalid("forecast horizon must be positive")
    assert raised(ValueError, model.predict, 1) == fitted
    assert raised(ValueError, model.predict, 0) == (fitted if class_name in UNFITTED_FIRST else horizon)
    assert model.fit(frame(PANEL)) is None
    result = model.predict(3)
    assert isinstance(result, _native.ForecastResult)
    predictions = result.predictions()
    assert [p[0] for p in predictions] == ["a"] * 3 + ["b"] * 3
    assert [p[2] for p in predictions[:3]] == [1, 2, 3]
    assert predictions[0][1] == "2024-01-13T00:00:00" and predictions[3][1] == "2024-01-11T00:00:00"
    assert {p[3] for p in predictions} == {CLASSES[class_name][1]}
    assert all(math.isfinite(p[4]) for p in predictions)
    assert raised(ValueError, model.predict, 0) == horizon
    assert raised(OverflowError, model.predict, -1) == "can't convert negative int to unsigned"
    assert raised(TypeError, model.predict, 1.5).startswith("argument 'horizon': ")
    assert raised(TypeError, model.fit, "frame") == "argument 'frame': 'str' object cannot be converted to 'ForecastFrame'"


def test_a_failed_fit_keeps_the_fitted_state(class_name):
    model = new(class_name)
    model.fit(frame(PANEL))
    before = model.predict(4).predictions()
    metadata = model.metadata_json()
    missing = frame({"a": [1.0, float("nan"), 3.0]}, allow_missing_targets=True)
    if class_name != "NaiveForecaster":
        assert "requires observed finite targets" in raised(ValueError, model.fit, missing)
    irregular = frame({"a": [1.0, 2.0, 3.0, 4.0]}, allow_irregular=True)
    if class_name != "NaiveForecaster":
        assert raised(ValueError, model.fit, irregular) == invalid(
            f"{CLASSES[class_name][1]} requires a regular ForecastFrame; use a regularized frame or a model that "
            "supports irregular history")
    empty_series = frame({"a": [float("nan")]}, allow_missing_targets=True)
    with pytest.raises(ValueError):
        model.fit(empty_series)
    assert model.predict(4).predictions() == before
    assert model.metadata_json() == metadata


@pytest.mark.parametrize("class_name", ["NaiveForecaster", "SeasonalNaiveForecaster", "ThetaForecaster",
                                        "OptimizedThetaForecaster"])
def test_interval_levels_are_checked_and_not_kept(class_name):
    cls = getattr(_native, class_name)
    args = CLASSES[class_name][0]
    for levels in ([], [0.8, 0.95], (0.5,)):
        model = cls(*args, prediction_interval_levels=levels)
    model.fit(frame(PANEL))
    assert not any(column.startswith("prediction_lower") for column in model.predict(2).columns())
    for level in (0.0, 1.0, -0.5, float("nan"), float("inf"), -0.0):
        assert raised(ValueError, cls, *args, prediction_interval_levels=[0.5, level]) == (
            "prediction interval levels must be finite values between 0 and 1")
    assert raised(TypeError, cls, *args, prediction_interval_levels="0.9") == (
        "argument 'prediction_interval_levels': Can't extract `str` to `Vec`")


def test_exact_metadata_texts_before_fit():
    assert _native.NaiveForecaster().metadata_json() == '{"model":"naive"}'
    assert _native.SeasonalNaiveForecaster(7).metadata_json() == '{"model":"seasonal_naive","season_length":7}'
    assert _native.ThetaForecaster().metadata_json() == (
        '{"alpha":0.2,"model":"theta","season_length":null,"seasonality":null,"theta":2.0}')
    assert _native.OptimizedThetaForecaster().metadata_json() == (
        '{"model":"optimized_theta","season_length":null,"seasonality":null,"selected_alpha":null,'
        '"selected_theta":null,"validation_scores":[],"validation_window":null}')
    assert _native.ETSForecaster().metadata_json() == (
        '{"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":null,"model":"ets","season_length":null}')
    assert _native.ArimaForecaster().metadata_json() == '{"d":0,"model":"arima","p":1,"q":0}'
    assert _native.AutoARIMAForecaster().metadata_json() == (
        '{"max_d":1,"max_p":3,"max_q":2,"model":"auto_arima","selected_order":null,"validation_scores":[]}')


# --- Naive and seasonal naive ---------------------------------------------------------------------


def test_naive_forecasts_from_the_last_observed_value_and_the_last_given_day():
    model = _native.NaiveForecaster()
    model.fit(frame({"s": [1.0, 2.0, float("nan")]}, allow_missing_targets=True))
    assert model.predict(2).predictions() == [("s", "2024-01-04T00:00:00", 1, "naive", 2.0),
                                              ("s", "2024-01-05T00:00:00", 2, "naive", 2.0)]


def test_seasonal_naive_construction_and_forecast():
    assert raised(ValueError, _native.SeasonalNaiveForecaster, 0) == invalid("season_length must be positive")
    assert raised(TypeError, _native.SeasonalNaiveForecaster, None).startswith("argument 'season_length': ")
    model = _native.SeasonalNaiveForecaster(3)
    model.fit(frame({"s": [1, 2, 3, 4, 5]}))
    assert [p[4] for p in model.predict(4).predictions()] == [3, 4, 5, 3]
    assert raised(ValueError, model.fit, frame({"s": [1, 2]})) == invalid(
        "series s has 2 rows; seasonal_naive requires at least 3 rows for one complete requested season")


@pytest.mark.parametrize("cls, args", [(_native.NaiveForecaster, ()), (_native.SeasonalNaiveForecaster, (2,))])
def test_save_and_load_round_trip(cls, args, tmp_path):
    name = cls.__name__
    model = cls(*args)
    path = tmp_path / "state.json"
    model.save(path)
    expected = '{"fitted":null}' if not args else '{"season_length":2,"fitted":null}'
    assert path.read_text() == expected
    assert cls.load(str(path)).metadata_json() == model.metadata_json()
    assert raised(ValueError, cls.load(path).predict, 1) == invalid("forecaster must be fitted before predict")

    model.fit(frame(PANEL))
    model.save(str(path))
    loaded = cls.load(path)
    assert type(loaded) is cls
    assert loaded.metadata_json() == model.metadata_json()
    for horizon in (1, 5):
        assert loaded.predict(horizon).predictions() == model.predict(horizon).predictions()
    text = path.read_text()
    assert "\n" not in text and text.index('"history_by_series":{"a"') > 0

    path.write_text(text + "\n")
    assert cls.load(path).predict(2).predictions() == model.predict(2).predictions()
    path.write_text(text + "x")
    assert raised(ValueError, cls.load, path).startswith(f"failed to parse {name} artifact: trailing characters at line 1")
    assert raised(RuntimeError, cls.load, tmp_path / "missing.json").startswith(
        f"failed to read {name} artifact: No such file or directory (os error 2)")
    assert raised(RuntimeError, cls.load, tmp_path).startswith(f"failed to read {name} artifact: ")
    path.write_bytes(b'{"fitted":"\xff"}')
    assert raised(RuntimeError, cls.load, path) == f"failed to read {name} artifact: stream did not contain valid UTF-8"
    assert raised(RuntimeError, model.save, tmp_path / "no" / "such" / "dir.json").startswith(
        f"failed to write {name} artifact: ")
    assert raised(TypeError, model.save, 3).startswith("argument 'path': ")


def test_load_refuses_states_no_fit_could_leave(tmp_path):
    model = _native.SeasonalNaiveForecaster(2)
    model.fit(frame(PANEL))
    path = tmp_path / "seasonal.json"
    model.save(path)
    text = path.read_text()

    def refused(edited):
        path.write_text(edited)
        return raised(ValueError, _native.SeasonalNaiveForecaster.load, path)

    prefix = "failed to parse SeasonalNaiveForecaster artifact: "
    assert refused(text.replace('"season_length":2', '"season_length":0')).startswith(
        prefix + "season_length must be positive at line 1 column ")
    assert refused(text.replace('"season_length":2', '"season_length":11')).startswith(
        prefix + "series b has 10 rows; seasonal_naive requires at least 11 rows for one complete requested season")
    assert refused(text.replace('"history_by_series":{"a"', '"history_by_series":{"c"')).startswith(
        prefix + "history_by_series must hold exactly the series of the fitted frame")
    assert refused(text.replace('"anchor_timestamp_by_series":{"a"', '"anchor_timestamp_by_series":{"A"')).startswith(
        prefix + "anchor_timestamp_by_series must hold exactly the series of the fitted frame")
    assert refused('{"fitted":null}') == prefix + "missing field `season_length` at line 1 column 15"
    assert refused("") == prefix + "EOF while parsing a value at line 1 column 0"


def test_load_is_a_class_method_that_builds_the_base_class(tmp_path):
    subclassable = bool(_native.NaiveForecaster.__flags__ & (1 << 10))  # Py_TPFLAGS_BASETYPE
    path = tmp_path / "n.json"
    _native.NaiveForecaster().save(path)
    assert _native.NaiveForecaster.load.__text_signature__ == "($cls, path)"
    assert _native.NaiveForecaster.save.__text_signature__ == "($self, path)"
    assert type(_native.NaiveForecaster.load(pathlib.Path(path))) is _native.NaiveForecaster
    if subclassable:
        Custom = type("Custom", (_native.NaiveForecaster,), {})
        assert type(Custom.load(path)) is _native.NaiveForecaster


# --- Theta ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [_native.ThetaForecaster, _native.OptimizedThetaForecaster])
def test_theta_seasonality_options(cls):
    assert json.loads(cls(season_length=12).metadata_json())["season_length"] is None
    assert raised(ValueError, cls, season_length=12, seasonality="Additive") == (
        "seasonality must be 'additive' or 'multiplicative'")
    assert raised(ValueError, cls, seasonality="additive") == "season_length is required when seasonality is set"
    assert raised(ValueError, cls, seasonality="bogus") == "season_length is required when seasonality is set"
    assert raised(ValueError, cls, season_length=1, seasonality="additive") == invalid(
        "season_length must be greater than 1 for theta seasonality")
    assert raised(TypeError, cls, season_length=12, seasonality=3).startswith("argument 'seasonality': ")
    metadata = json.loads(cls(season_length=12, seasonality="multiplicative").metadata_json())
    assert (metadata["seasonality"], metadata["season_length"]) == ("multiplicative", 12)


def test_theta_parameters_and_worked_forecasts():
    for theta in (0.0, 1e-320, -1.0):
        assert raised(ValueError, _native.ThetaForecaster, theta=theta) == invalid(
            "theta must be a positive finite value with a finite reciprocal")
    assert raised(ValueError, _native.ThetaForecaster, alpha=0.0) == invalid("alpha must be finite and in (0, 1]")
    assert raised(TypeError, _native.ThetaForecaster, theta=None).startswith("argument 'theta': ")
    _native.ThetaForecaster(alpha=1.0)
    model = _native.ThetaForecaster(theta=2.0, alpha=0.5)
    model.fit(frame({"x": [1, 3], "y": [1, 2, 4, 7]}))
    assert [p[4] for p in model.predict(2).predictions()] == [3.5, 4.5, 6.75, 7.75]


def test_optimized_theta_grids_and_selection():
    assert raised(ValueError, _native.OptimizedThetaForecaster, theta_grid=[], alpha_grid=[0.5]) == invalid(
        "theta_grid must not be empty")
    assert raised(ValueError, _native.OptimizedThetaForecaster, alpha_grid=[]) == invalid("alpha_grid must not be empty")
    assert raised(TypeError, _native.OptimizedThetaForecaster, theta_grid="1.0").startswith("argument 'theta_grid': ")
    model = _native.OptimizedThetaForecaster(theta_grid=[2.0, 2.0, 1.0], alpha_grid=[0.3, 0.9])
    model.fit(frame(PANEL))
    metadata = json.loads(model.metadata_json())
    scores = metadata["validation_scores"]
    assert [(row["theta"], row["alpha"]) for row in scores] == [(2.0, 0.3), (2.0, 0.9), (2.0, 0.3), (2.0, 0.9),
                                                                (1.0, 0.3), (1.0, 0.9)]
    assert metadata["validation_window"] == 2
    best = min(scores, key=lambda row: (row["mse"], row["theta"], row["alpha"]))
    assert (metadata["selected_theta"], metadata["selected_alpha"]) == (best["theta"], best["alpha"])
    refit = _native.ThetaForecaster(theta=best["theta"], alpha=best["alpha"])
    refit.fit(frame(PANEL))
    assert [p[4] for p in model.predict(3).predictions()] == [p[4] for p in refit.predict(3).predictions()]
    assert {p[3] for p in model.predict(1).predictions()} == {"optimized_theta"}


# --- ETS -----------------------------------------------------------------------------------------


def test_ets_construction_refusals():
    cases = [
        (dict(alpha=0.0), "alpha must be finite and in (0, 1]"),
        (dict(beta=1.5), "beta must be finite and in [0, 1]"),
        (dict(gamma=1.5, season_length=12), "gamma must be finite and in [0, 1]"),
        (dict(gamma=0.1), "ETS gamma requires season_length"),
        (dict(season_length=12), "ETS season_length requires gamma"),
        (dict(gamma=0.1, season_length=1), "ETS season_length must be greater than 1"),
    ]
    for options, message in cases:
        assert raised(ValueError, _native.ETSForecaster, **options) == invalid(message)
    for options in (dict(alpha=1.0), dict(beta=0.0), dict(beta=1.0), dict(beta=-0.0), dict(gamma=0.1, season_length=12)):
        _native.ETSForecaster(**options)
    assert raised(TypeError, _native.ETSForecaster, alpha=None).startswith("argument 'alpha': ")


def test_ets_components():
    model = _native.ETSForecaster()
    assert raised(ValueError, model.level_values, "a") == (
        "ETS level values are unavailable for series a; fit the model and check the series id")
    model.fit(frame({"a": [1, 2, 4], "b": [5.0, 4.0, 3.0, 2.0, 1.0]}))
    assert model.level_values("a") == [1.0, 2.0, 3.5]
    assert model.trend_values("a") == pytest.approx([1.0, 1.0, 1.05])
    assert model.fitted_values("a") == [1.0, 2.0, 3.0]
    assert model.residuals("a") == [0.0, 0.0, 1.0]
    assert model.seasonal_values("b") == [0.0] * 5
    assert raised(ValueError, model.residuals, "c") == (
        "ETS residuals are unavailable for series c; fit the model and check the series id")
    assert raised(TypeError, model.fitted_values, 1).startswith("argument 'series_id': ")
    values = model.fitted_values("b")
    values.append(9.0)
    assert len(model.fitted_values("b")) == 5
    for name in ("fitted_values", "residuals", "level_values", "trend_values", "seasonal_values"):
        assert getattr(_native.ETSForecaster, name).__text_signature__ == "($self, series_id)"

    single = _native.ForecastFrame([("", "2024-01-01", 1.0), ("", "2024-01-02", 3.0)], "D")
    seasonal = _native.ETSForecaster(gamma=0.2, season_length=2)
    assert raised(ValueError, seasonal.fit, single) == invalid(
        "series __single__ requires at least two full seasonal cycles for ETS seasonality")
    model.fit(single)
    assert len(model.level_values("__single__")) == 2
    assert raised(ValueError, model.level_values, "").startswith("ETS level values are unavailable for series ;")


# --- ARIMA ---------------------------------------------------------------------------------------


def test_arima_construction_refusals():
    assert raised(ValueError, _native.ArimaForecaster, p=9, d=3) == invalid("ARIMA p must be <= 8")
    assert raised(ValueError, _native.ArimaForecaster, d=3) == invalid("ARIMA d must be <= 2")
    assert raised(ValueError, _native.ArimaForecaster, q=9) == invalid("ARIMA q must be <= 8")
    _native.ArimaForecaster(p=8, d=2, q=8)
    assert raised(ValueError, _native.AutoARIMAForecaster, max_p=9, max_q=9) == invalid("max_p must be <= 8 for auto_arima")
    assert raised(ValueError, _native.AutoARIMAForecaster, max_d=3) == invalid("max_d must be <= 2 for auto_arima")
    assert raised(ValueError, _native.AutoARIMAForecaster, max_q=9) == invalid("max_q must be <= 8 for auto_arima")
    for name in ("p", "d", "q"):
        assert raised(TypeError, _native.ArimaForecaster, **{name: None}).startswith(f"argument '{name}': ")
    assert raised(OverflowError, _native.AutoARIMAForecaster, max_p=-1) == "can't convert negative int to unsigned"


def test_arima_worked_forecasts_and_refusals():
    model = _native.ArimaForecaster(p=0, d=2, q=0)
    model.fit(frame({"s": [1, 2, 4, 7]}))
    assert [p[4] for p in model.predict(3).predictions()] == [11.0, 16.0, 22.0]
    short = _native.ArimaForecaster(p=2, d=1, q=0)
    assert raised(ValueError, short.fit, frame({"s": [1, 2, 3]})) == invalid(
        "series s has 3 rows, which cannot support requested ARIMA(2,1,0); maximum supported order is ARIMA(1,1,0)")
    explosive = [1.0, 2.0]
    while len(explosive) < 12:
        explosive.append(2.5 * explosive[-1] - 1.2 * explosive[-2])
    assert raised(ValueError, _native.ArimaForecaster(p=2).fit, frame({"s": explosive})) == invalid(
        "fitted ARIMA(2,0,0) has a non-stationary AR polynomial")


def test_auto_arima_selection_and_scores():
    model = _native.AutoARIMAForecaster(max_p=2, max_d=1, max_q=1)
    assert raised(ValueError, model.fit, frame({"a": [1.0, 2.0, 3.0], "b": [4.0]})) == invalid(
        "auto_arima requires at least two rows per series for a real holdout")
    model.fit(frame(PANEL))
    metadata = json.loads(model.metadata_json())
    scores = metadata["validation_scores"]
    assert [(row["d"], row["p"], row["q"]) for row in scores] == sorted((row["d"], row["p"], row["q"]) for row in scores)
    assert len(scores) == 12
    assert all(row["stable"] == (row["ar_stable"] and row["ma_invertible"]) for row in scores)
    stable = [row for row in scores if row["stable"]]
    best = min(stable, key=lambda row: (row["mse"], row["p"], row["d"], row["q"]))
    assert metadata["selected_order"] == {"d": best["d"], "p": best["p"], "q": best["q"]}
    refit = _native.ArimaForecaster(p=best["p"], d=best["d"], q=best["q"])
    refit.fit(frame(PANEL))
    assert [p[4] for p in model.predict(5).predictions()] == [p[4] for p in refit.predict(5).predictions()]
