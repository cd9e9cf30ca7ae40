import inspect
import json
import math
import threading

import numpy as np
import pytest

from ferrolinde import _native
from neural_panel_data import frame, stamp, weekly_panel

Panel = _native.NeuralPanelForecaster


def metadata(model):
    return json.loads(model.metadata_json())


def small(**options):
    settings = dict(n_lags=4, n_forecasts=2, epochs=5, backend="cpu")
    settings.update(options)
    return Panel(**settings)


# --- Construction -------------------------------------------------------------------------------


def test_signatures_and_defaults():
    assert Panel.__text_signature__.startswith('(n_lags=8, n_forecasts=1, quantiles=None, trend="piecewise_linear"')
    assert Panel.__text_signature__.endswith('weight_decay=0.0, newer_sample_weight=False, backend=None)')
    assert len(inspect.signature(Panel).parameters) == 29
    texts = {name: getattr(Panel, name).__text_signature__ for name in (
        "fit", "predict", "components_json", "history_components_json", "predict_with_known_future",
        "quantiles_json", "metadata_json", "to_json", "from_json")}
    assert texts == {
        "fit": "($self, frame)", "predict": "($self, horizon)", "components_json": "($self, horizon, frame=None)",
        "history_components_json": "($self)", "predict_with_known_future": "($self, horizon, frame)",
        "quantiles_json": "($self, horizon)", "metadata_json": "($self)", "to_json": "($self)",
        "from_json": "($cls, value)",
    }
    config = metadata(Panel())["config"]
    assert list(config) == sorted(config) and len(config) == 30
    assert (config["trend"], config["seasonality_mode"], config["event_mode"], config["loss"]) == (
        "PiecewiseLinear", "Additive", "Additive", "SmoothL1")
    assert {config[key] for key in ("trend_mode", "seasonality_global_local", "event_global_local",
                                    "regressor_global_local")} == {"Global"}
    assert config["quantiles"] == [0.5] and config["ar_layers"] == [] and config["events"] == {}
    assert config["backend"]["requested"] == "auto" and config["backend"]["selected"] in config["backend"]["available"]


@pytest.mark.parametrize("option, text, stored", [
    ("trend", "linear", "PiecewiseLinear"), ("trend", "none", "Off"), ("trend", "off", "Off"),
    ("loss", "huber", "SmoothL1"), ("loss", "quantile", "Pinball"), ("loss", "l2", "Mse"), ("loss", "l1", "Mae"),
    ("loss", "mae", "Mae"), ("seasonality_mode", "multiplicative", "Multiplicative"),
    ("trend_mode", "glocal", "Glocal"), ("event_global_local", "local", "Local"),
])
def test_option_texts(option, text, stored):
    assert metadata(Panel(**{option: text}))["config"][option] == stored


@pytest.mark.parametrize("option, text, message", [
    ("trend", "Linear", 'unknown NeuralPanel trend mode "Linear"'),
    ("trend", " linear", 'unknown NeuralPanel trend mode " linear"'),
    ("trend", 'a"b\\\n\x01', 'unknown NeuralPanel trend mode "a\\"b\\\\\\n\\u{1}"'),
    ("loss", "smooth-l1", 'unknown NeuralPanel loss "smooth-l1"'),
    ("event_mode", "Additive", 'unknown NeuralPanel component mode "Additive"'),
    ("regressor_global_local", "GLOBAL", 'unknown NeuralPanel global/local mode "GLOBAL"'),
])
def test_option_texts_match_exactly(option, text, message):
    with pytest.raises(ValueError) as error:
        Panel(**{option: text})
    assert str(error.value) == message


def test_the_first_failing_step_is_reported():
    with pytest.raises(ValueError, match='component mode "bad_b"'):
        Panel(future_regressors={"z": "bad_z", "b": "bad_b"}, trend="bad")
    with pytest.raises(ValueError, match="trend mode"):
        Panel(trend="bad", loss="bad")
    with pytest.raises(ValueError, match="loss"):
        Panel(loss="bad", backend="nope")
    with pytest.raises(ValueError, match="^invalid argument: unknown compute backend nope; expected auto, cpu"):
        Panel(backend="nope", n_forecasts=0)
    with pytest.raises(ValueError, match="^invalid argument: requested compute backend metal is not available"):
        Panel(backend="metal")
    with pytest.raises(ValueError, match="^invalid argument: n_forecasts must be positive$"):
        Panel(n_forecasts=0, epochs=0)


@pytest.mark.parametrize("options, message", [
    (dict(changepoints_range=0.0), "changepoints_range must be in (0, 1]"),
    (dict(local_l2=-1e-12), "local_l2 must be finite and non-negative"),
    (dict(epochs=0), "epochs must be positive"),
    (dict(learning_rate=float("nan")), "learning_rate must be finite and positive"),
    (dict(ar_layers=[4, 0]), "network layer sizes must be positive"),
    (dict(custom_seasonalities=[("month", 30.5, 0, None)]), "custom seasonality 'month' must have positive period and order"),
    (dict(custom_seasonalities=[("month", 30.5, 5, "")]), "custom seasonality 'month' condition name must not be empty"),
    (dict(lagged_regressors={"price": 0}), "lagged regressors require non-empty names and positive lags"),
    (dict(lagged_regressors={"price": 9}), "lagged regressor 'price' lag count 9 exceeds n_lags 8"),
    (dict(quantiles=[0.1, 1.0]), "quantiles must be finite values in (0, 1)"),
    (dict(quantiles=[0.9999999999996]), "quantiles must be finite values in (0, 1)"),
])
def test_validation_messages(options, message):
    with pytest.raises(ValueError) as error:
        Panel(**options)
    assert str(error.value) == "invalid argument: " + message


@pytest.mark.parametrize("options, error, message", [
    (dict(n_lags=-1), OverflowError, None),
    (dict(trend=None), TypeError, "argument 'trend': 'NoneType' object cannot be converted to 'str'"),
    (dict(quantiles="0.5"), TypeError, "argument 'quantiles'"),
    (dict(custom_seasonalities=[["m", 1.0, 2, None]]), TypeError, "argument 'custom_seasonalities'"),
    (dict(custom_seasonalities=[("m", 1.0, 2)]), ValueError, "expected tuple of length 4, but got tuple of length 3"),
    (dict(events={"promo": [2 ** 31]}), OverflowError, None),
    (dict(future_regressors=[("price", "additive")]), TypeError, "argument 'future_regressors'"),
    (dict(newer_sample_weight=1), TypeError, "argument 'newer_sample_weight'"),
])
def test_conversion_errors(options, error, message):
    with pytest.raises(error) as raised:
        Panel(**options)
    if message:
        assert str(raised.value).startswith(message)


def test_converted_options_reach_the_configuration():
    model = Panel(quantiles=[0.9, 0.1, 0.1000000000001], custom_seasonalities=[("m", 30.5, 5, None), ("w", 12.0, 1, "open"),
                                                                           ("m", 24.0, 2, "x")],
                  events={"promo": [-1, 0, 1]}, future_regressors={"price": "multiplicative"},
                  lagged_regressors={"price": 2}, newer_sample_weight=np.bool_(True), seed=2 ** 64 - 1)
    config = metadata(model)["config"]
    assert config["quantiles"] == [0.1, 0.5, 0.9]
    assert config["custom_seasonalities"] == {"m": [24.0, 2], "w": [12.0, 1]}
    assert config["custom_seasonality_conditions"] == {"m": "x", "w": "open"}
    assert config["events"] == {"promo": [-1, 0, 1]}
    assert config["future_regressors"] == {"price": "Multiplicative"}
    assert config["newer_sample_weight"] is True and config["seed"] == 2 ** 64 - 1


# --- Unfitted use ------------------------------------------------------------------------------


def test_unfitted_forecaster():
    model = Panel()
    for call in (lambda: model.predict(0), lambda: model.components_json(0),
                 lambda: model.predict_with_known_future(0, weekly_panel())):
        with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
            call()
    for call in (lambda: model.predict(1), lambda: model.quantiles_json(1), lambda: model.history_components_json(),
                 lambda: model.components_json(2, frame=None)):
        with pytest.raises(ValueError, match="^invalid input: NeuralPanelForecaster must be fit before predict$"):
            call()
    report = metadata(model)
    assert list(report) == ["changepoints", "component_params", "config", "feature_schema", "lag_config", "model",
                            "normalization", "quantiles", "seed", "series_id_map", "static_future_covariates",
                            "train_cutoff"]
    assert report["normalization"] is None and report["train_cutoff"] is None
    assert report["component_params"]["ar_net"] is None and report["component_params"]["global_level"] == 0.0
    assert report["lag_config"] == {"lagged_regressors": {}, "n_lags": 8} and report["changepoints"] == 10
    text = model.to_json()
    assert list(json.loads(text))[0] == "config" and list(json.loads(text))[-1] == "train_cutoff"
    assert Panel.from_json(text).to_json() == text


def test_argument_errors():
    model = small()
    with pytest.raises(TypeError, match="ForecastFrame"):
        model.fit({"rows": []})
    with pytest.raises(TypeError, match="NeuralPanelForecaster"):
        Panel.fit(object(), weekly_panel())
    with pytest.raises(TypeError):
        model.predict_with_known_future(3)
    with pytest.raises(OverflowError):
        model.predict(-1)
    with pytest.raises(ValueError, match="^serialization error: missing field `config` at line 1 column 2$"):
        Panel.from_json("{}")
    with pytest.raises(TypeError):
        Panel.from_json(b"{}")


# --- Fitting and forecasting -------------------------------------------------------------------


@pytest.fixture(scope="module")
def fitted():
    model = small(quantiles=[0.1, 0.9], weekly_fourier_order=2, lagged_regressors={"price": 3}, ar_layers=[4],
                  future_regressors={"size": "additive"}, trend_mode="glocal")
    model.fit(weekly_panel())
    return model


def test_predict_rows(fitted):
    rows = fitted.predict(3).predictions()
    assert [(row[0], row[1], row[2], row[3]) for row in rows] == [
        (series, stamp(42 + step - 1), step, "neural_panel") for series in ("a", "b") for step in (1, 2, 3)]
    quantiles = json.loads(fitted.quantiles_json(3))
    assert quantiles["quantile_levels"] == [0.1, 0.5, 0.9]
    medians = [step[1] for series in ("a", "b") for step in quantiles["series"][series]]
    assert [row[4] for row in rows] == medians
    assert all(low <= mid <= high for series in quantiles["series"].values() for low, mid, high in series)


def test_round_trip_predicts_identically(fitted):
    text = fitted.to_json()
    again = Panel.from_json(text + "\n \t")
    assert again.to_json() == text
    assert again.predict(5).predictions() == fitted.predict(5).predictions()
    assert again.components_json(3) == fitted.components_json(3)
    assert again.history_components_json() == fitted.history_components_json()
    assert again.metadata_json() == fitted.metadata_json()


def test_metadata_of_a_fitted_forecaster(fitted):
    report = metadata(fitted)
    params = report["component_params"]
    assert report["series_id_map"] == ["a", "b"] and report["train_cutoff"] == "2024-02-11 00:00:00"
    assert report["feature_schema"] == ["seasonality:weekly:sin:1", "seasonality:weekly:cos:1", "seasonality:weekly:sin:2",
                                        "seasonality:weekly:cos:2", "size"]
    assert params["global_level"] == params["global_trend_coefficients"][0]
    assert len(params["global_trend_coefficients"]) == 12 and len(params["trend_changepoints"]) == 10
    assert params["quantile_output_order"] == [0.5, 0.1, 0.9]
    assert params["quantile_residual_diffs"][1] <= 0.0 <= params["quantile_residual_diffs"][2]
    assert params["series_lengths"] == {"a": 42, "b": 42}
    assert params["ar_net"]["input_width"] == 4 and params["ar_net"]["output_width"] == 6
    assert params["covar_net"]["input_width"] == 3 and params["covar_net"]["hidden_layers"] == []
    # The constant weights derived from the seed are stored but never used by the forecasts.
    assert params["ar_weights"] == [math.sin((k + 1) * 1.0 * 0.013) * 0.01 / 4 for k in range(4)]
    assert params["lagged_regressor_weights"] == {"price": math.sin(1.0 * 1.0 * 0.019) * 0.01}
    assert params["future_regressor_weights"] == {"size": math.sin(1.0 * 1.0 * 0.023) * 0.01}
    assert report["static_future_covariates"] == {"a": {"size": 1.0}, "b": {"size": 3.0}}
    assert set(params["local_levels"]) == {"a", "b"}


def test_history_components(fitted):
    history = json.loads(fitted.history_components_json())
    rows = history["series"]["a"]
    assert len(rows) == 42 and list(rows[0]) == sorted(rows[0])
    for row in rows:
        assert row["prediction"] == row["fitted"]
        assert row["residual"] == row["actual"] - row["fitted"]
    assert all(row["ar_component"] == 0.0 and row["lagged_regressor_component"] == 0.0 for row in rows[:4])
    assert any(row["ar_component"] != 0.0 for row in rows[4:])


def test_components_beyond_the_network_horizon_match_the_forecast(fitted):
    # Steps past n_forecasts reuse the last network block, in the decomposition as in the forecast.
    components = json.loads(fitted.components_json(5))
    medians = {(row[0], row[2]): row[4] for row in fitted.predict(5).predictions()}
    for series, steps in components["series"].items():
        assert [step["horizon"] for step in steps] == [1, 2, 3, 4, 5]
        for step in steps:
            assert step["prediction"] == pytest.approx(medians[(series, step["horizon"])], rel=1e-12, abs=1e-12)
            assert step["median_scaled"] * (step["prediction"] - step["trend"]) is not None
        assert steps[4]["ar_component"] == steps[1]["ar_component"] != 0.0
        assert steps[4]["lagged_regressor_component"] == steps[1]["lagged_regressor_component"]
    assert fitted.components_json(2) == fitted.components_json(2, None) == fitted.components_json(2, frame=None)


def test_known_future_covariates():
    model = small(future_regressors={"price": "additive"})
    model.fit(weekly_panel())
    with pytest.raises(ValueError, match="^invalid input: future regressor 'price' requires known future covariates"):
        model.predict(1)
    known = _native.ForecastFrame([(series, stamp(42 + step), 0.0) for series in "ab" for step in range(3)], "D",
                                  row_covariates=[{"price": 10.0 * step} for series in "ab" for step in range(3)])
    rows = model.predict_with_known_future(3, known).predictions()
    assert [row[:3] for row in rows] == [(series, stamp(42 + step), step + 1) for series in "ab" for step in range(3)]
    components = json.loads(model.components_json(3, known))
    weights = metadata(model)["component_params"]["nonstationary_feature_weights"]
    scale = metadata(model)["normalization"]["scale"]
    for step in range(3):
        assert components["series"]["a"][step]["feature_contributions"]["additive"]["price"] == pytest.approx(
            10.0 * step * weights["price"] * scale, rel=1e-12, abs=1e-15)
        assert components["series"]["a"][step]["prediction"] == pytest.approx(rows[step][4], rel=1e-12)
    # A row one nanosecond off the stepped timestamp is not a match.
    irregular = _native.ForecastFrame([("a", stamp(42) + ".000000001+00:00", 0.0), ("b", stamp(42), 0.0)], "D",
                                      row_covariates=[{"price": 1.0}, {"price": 1.0}], allow_irregular=True)
    with pytest.raises(ValueError, match="future regressor 'price'"):
        model.predict_with_known_future(1, irregular)


def test_fit_errors_carry_both_prefixes():
    model = small(future_regressors={"price": "additive"})
    panel = frame({"a": (list(range(8)), [{"price": 1.0}] * 3 + [{}] + [{"price": 1.0}] * 4)})
    with pytest.raises(ValueError) as error:
        model.fit(panel)
    assert str(error.value) == ("invalid input: invalid argument: invalid input: invalid argument: missing required "
                                "covariate 'price' for series a at 2024-01-04 00:00:00")
    with pytest.raises(ValueError, match="^invalid input: invalid argument: series 'a' needs at least 6 rows"):
        small().fit(frame({"a": ([1.0] * 5, None)}))


def test_a_failed_fit_keeps_the_previous_model(fitted):
    model = Panel.from_json(fitted.to_json())
    before = model.to_json()
    with pytest.raises(ValueError, match="needs at least"):
        model.fit(frame({"a": ([1.0] * 3, None)}))
    assert model.to_json() == before
    assert model.predict(2).predictions() == fitted.predict(2).predictions()


def test_a_running_fit_holds_its_object():
    model = Panel(n_lags=2, epochs=300, ar_layers=[16], backend="cpu")
    panel = frame({"a": ([math.sin(t) for t in range(100)], None)})
    errors, seen = [], []
    thread = threading.Thread(target=lambda: errors.append(None) if model.fit(panel) else None)
    thread.start()
    while thread.is_alive() and not seen:
        try:
            model.metadata_json()
        except RuntimeError as error:
            seen.append(str(error))
    thread.join()
    assert seen == ["Already mutably borrowed"]
    assert model.predict(1).predictions()


def test_the_seed_derived_weights_do_not_reach_the_forecasts(fitted):
    state = json.loads(fitted.to_json())
    state["ar_weights"] = [5.0] * len(state["ar_weights"])
    state["covariate_weights"] = {name: -3.0 for name in state["covariate_weights"]}
    state["future_regressor_weights"] = {name: 7.0 for name in state["future_regressor_weights"]}
    edited = Panel.from_json(json.dumps(state))
    assert edited.quantiles_json(4) == fitted.quantiles_json(4)
    assert edited.components_json(4) == fitted.components_json(4)


# --- The mended behaviours ----------------------------------------------------------------------


@pytest.mark.parametrize("n_lags", [0, 3])
def test_a_linear_trend_is_continued_from_the_last_row(n_lags):
    # Forecast step h sits at position N - 1 + h of the series, where the trend was fitted.
    values = [5.0 + 2.0 * t for t in range(30)]
    model = Panel(n_lags=n_lags, n_changepoints=0, epochs=40, backend="cpu")
    model.fit(frame({"a": (values, None)}))
    predicted = [row[4] for row in model.predict(4).predictions()]
    assert predicted == pytest.approx([5.0 + 2.0 * (29 + step) for step in (1, 2, 3, 4)], abs=1e-3)


def test_the_recency_ramp_weighs_the_newest_rows_most():
    values = [0.0] * 15 + [10.0] * 15
    model = Panel(n_lags=0, n_changepoints=0, newer_sample_weight=True, backend="cpu")
    model.fit(frame({"a": (values, None)}))
    report = metadata(model)
    center, scale = report["normalization"]["center"], report["normalization"]["scale"]
    t = np.arange(30) / 29.0
    design = np.column_stack([np.ones(30), t])
    weights = 0.5 - 0.5 * np.cos(np.pi * np.arange(30) / 29.0)
    target = (np.array(values) - center) / scale
    expected = np.linalg.solve(design.T @ (weights[:, None] * design) + 1e-6 * np.eye(2), design.T @ (weights * target))
    assert report["component_params"]["global_trend_coefficients"] == pytest.approx(expected, rel=1e-10, abs=1e-12)
    assert weights[0] == 0.0 and weights[-1] == 1.0


def test_a_seasonality_the_features_carry_is_not_learnt_twice():
    # Targets of the autoregressive network have the fitted features removed; otherwise a network
    # that forecasts a week at once relearns the weekly cycle from its lags and the forecast doubles
    # its amplitude (5.85 instead of 3).
    values = [10.0 + 3.0 * math.sin(2 * math.pi * t / 7) for t in range(140)]
    model = Panel(n_lags=7, n_forecasts=7, n_changepoints=0, weekly_fourier_order=1, epochs=60, backend="cpu")
    model.fit(frame({"a": (values, None)}))
    predicted = np.array([row[4] for row in model.predict(7).predictions()])
    truth = np.array([10.0 + 3.0 * math.sin(2 * math.pi * t / 7) for t in range(140, 147)])
    assert np.max(np.abs(predicted - truth)) < 0.1
    assert (predicted.max() - predicted.min()) / 2 == pytest.approx(3.0, rel=0.05)


def test_a_read_text_is_checked(fitted):
    state = json.loads(fitted.to_json())
    state["ar_net"]["layers"][0]["weights"][0].pop()
    with pytest.raises(ValueError, match="^serialization error: invalid neural panel state: ar_net layer 0 is not a 4 x 4"):
        Panel.from_json(json.dumps(state))
    state = json.loads(fitted.to_json())
    state["config"]["custom_seasonalities"] = {"m": [0.0, 2]}
    with pytest.raises(ValueError, match="custom seasonality 'm' must have positive period and order$"):
        Panel.from_json(json.dumps(state))


@pytest.fixture(scope="module")
def seasonal():
    model = small(daily_fourier_order=1, weekly_fourier_order=2, custom_seasonalities=[("m", 30.5, 3, None)])
    model.fit(weekly_panel())
    return model


def with_harmonic(model, name, harmonic):
    state = json.loads(model.to_json())
    [spec] = [spec["Seasonality"] for spec in state["future_feature_specs"] if spec["Seasonality"]["name"] == name]
    spec["harmonic"] = harmonic
    return json.dumps(state)


@pytest.mark.parametrize("name, order", [("seasonality:daily:sin:1", 1), ("seasonality:weekly:cos:2", 2),
                                         ("seasonality:m:sin:3", 3)])
@pytest.mark.parametrize("harmonic", [0, "order + 1", 1000, 2 ** 31, 2 ** 63, 2 ** 64 - 1])
def test_a_stored_harmonic_outside_the_fourier_order_is_refused(seasonal, name, order, harmonic):
    harmonic = order + 1 if harmonic == "order + 1" else harmonic
    with pytest.raises(ValueError) as raised:
        Panel.from_json(with_harmonic(seasonal, name, harmonic))
    assert str(raised.value) == ("serialization error: invalid neural panel state: "
                                 f"future feature '{name}' has harmonic {harmonic}, outside 1 to {order} "
                                 "(its configured Fourier order)")


def test_stored_harmonics_within_the_fourier_order_load(seasonal):
    names = [spec["Seasonality"]["name"] for spec in json.loads(seasonal.to_json())["future_feature_specs"]]
    assert names == [f"seasonality:{basis}:{kind}:{h}" for basis, order in [("daily", 1), ("weekly", 2), ("m", 3)]
                     for h in range(1, order + 1) for kind in ("sin", "cos")]
    assert Panel.from_json(seasonal.to_json()).predict(2).predictions() == seasonal.predict(2).predictions()
    # Another harmonic the configuration asks for loads, and it is the one the forecast then uses.
    moved = Panel.from_json(with_harmonic(seasonal, "seasonality:weekly:sin:2", 1))
    assert moved.predict(2).predictions() != seasonal.predict(2).predictions()


@pytest.mark.parametrize("path, value", [
    (("global_level",), None),
    (("feature_weights", "price"), None),
    (("global_trend_coefficients", 0), None),
    (("target_tails", "a", 0), None),
    (("ar_net", "layers", 0, "biases", 0), None),
    (("last_rows", "a", "target"), None),
])
def test_a_non_finite_value_a_forecast_uses_is_refused(fitted, path, value):
    # The reader takes null as NaN (the writer's form of a non-finite number); forecasts from such
    # a state would be NaN.
    state = json.loads(fitted.to_json())
    target = state
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value
    with pytest.raises(ValueError) as raised:
        Panel.from_json(json.dumps(state))
    assert str(raised.value) == ("serialization error: invalid neural panel state: "
                                 f"{path[0]} must hold finite values")


def test_unused_and_fallback_values_may_be_null(fitted):
    state = json.loads(fitted.to_json())
    state["ar_weights"] = [None] * len(state["ar_weights"])
    state["quantile_residual_diffs"] = [None] * len(state["quantile_residual_diffs"])
    assert Panel.from_json(json.dumps(state)).predict(2).predictions() == fitted.predict(2).predictions()


def test_a_fit_whose_networks_overflow_is_refused():
    model = Panel(n_lags=3, epochs=5, learning_rate=1e308, backend="cpu")
    with pytest.raises(ValueError) as raised:
        model.fit(weekly_panel())
    assert str(raised.value) == "invalid input: invalid argument: neural panel fit produced non-finite network weights"
    with pytest.raises(ValueError, match="must be fit before predict"):
        model.predict(1)


def test_quantiles_fall_back_to_the_spread_without_offsets(fitted):
    state = json.loads(fitted.to_json())
    state["quantile_residual_diffs"] = []
    model = Panel.from_json(json.dumps(state))
    for low, median, high in json.loads(model.quantiles_json(2))["series"]["a"]:
        # In exactly this operation order: the bands of a rebuilt model are bit-identical.
        spread = max(abs(median), 1.0)
        assert low == ((spread * (0.5 - 0.1)) * -0.1) + median
        assert high == (((0.9 - 0.5) * spread) * 0.1) + median


def test_an_absurd_horizon_is_refused_before_allocating(fitted):
    for horizon in (2 ** 31, 2 ** 30):
        with pytest.raises(ValueError, match="^invalid input: forecast horizon is too large$"):
            fitted.predict(horizon)
    with pytest.raises(ValueError, match="^invalid input: invalid argument: .* exceed the memory budget$"):
        Panel(n_lags=2, daily_fourier_order=2 ** 40, backend="cpu").fit(frame({"a": ([1.0] * 6, None)}))


def test_changepoints_are_spread_over_the_range():
    model = Panel(n_lags=0, n_changepoints=3, changepoints_range=0.5, backend="cpu")
    model.fit(frame({"a": ([float(t % 4) for t in range(12)], None)}))
    params = metadata(model)["component_params"]
    assert params["trend_changepoints"] == [0.125, 0.25, 0.375]
    assert len(params["global_trend_coefficients"]) == 5 and params["local_trend_coefficients"] == {}
