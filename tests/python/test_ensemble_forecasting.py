"""AutoStatsBank and WeightedEnsembleForecaster: the default expert bank, objective parsing,
weight normalisation, member copies, the weighted sums and the thread binding."""

import json
import math
import threading

import numpy as np
import pytest

from ferrolinde import _native
from local_forecast_data import frame, synthetic_panel

SMALL = dict(n_estimators=20, learning_rate=0.3, max_depth=3, min_samples_leaf=2)
OBJECTIVE_MESSAGE = "unsupported validation_objective {}; expected mean_squared_error or smape_mase_average"


def means(result):
    return np.array([p[4] for p in result.predictions()])


def keys(result):
    return [(p[0], p[1], p[2]) for p in result.predictions()]


def metadata(model):
    return json.loads(model.metadata_json())


def fitted(model, data):
    model.fit(frame(data))
    return model


# --- AutoStatsBank --------------------------------------------------------------------------------


@pytest.mark.parametrize("season_length, count", [(0, 13), (1, 13), (7, 20), (12, 20)])
def test_autostats_bank_expert_counts(season_length, count):
    bank = metadata(_native.AutoStatsBank(season_length))
    experts = bank["classical_bank"]["experts"]
    assert len(experts) == count
    assert bank["season_length"] == season_length
    assert [e["model"] for e in experts[:13]] == [
        "naive", "window_average", "window_average", "theta", "theta", "optimized_theta", "ets", "ets",
        "auto_arima", "local_level_kalman", "kalman", "auto_local_level_kalman", "auto_kalman"]
    if count == 20:
        assert [e["model"] for e in experts[13:]] == [
            "seasonal_naive", "seasonal_window_average", "optimized_theta", "seasonal_ets", "seasonal_ets",
            "seasonal_ets", "auto_ets"]
        assert all(e["season_length"] == season_length for e in experts[13:])
        assert experts[18] == {"model": "seasonal_ets", "alpha": 0.5, "beta": 0.1, "gamma": 0.3,
                               "season_length": season_length}


@pytest.mark.parametrize("given, canonical", [
    (" MSE ", "mean_squared_error"), ("Mean-Squared-Error", "mean_squared_error"), ("mse", "mean_squared_error"),
    ("OWA-proxy", "smape_mase_average"), ("smape_mase_average", "smape_mase_average"),
])
def test_autostats_bank_objective_aliases(given, canonical):
    bank = metadata(_native.AutoStatsBank(7, validation_objective=given))
    assert bank["classical_bank"]["validation_objective"] == canonical


@pytest.mark.parametrize("given", ["mae", " MAE "])
def test_autostats_bank_refuses_unknown_objectives(given):
    with pytest.raises(ValueError, match="^" + OBJECTIVE_MESSAGE.format("mae") + "$"):
        _native.AutoStatsBank(7, validation_objective=given)


def test_autostats_bank_argument_and_bank_refusals():
    with pytest.raises(TypeError, match="season_length"):
        _native.AutoStatsBank(None)
    with pytest.raises(TypeError, match="validation_objective"):
        _native.AutoStatsBank(3, validation_objective=None)
    with pytest.raises(ValueError, match="^invalid input: validation_window must be positive when provided$"):
        _native.AutoStatsBank(3, validation_window=0)


def test_autostats_bank_lifecycle():
    bank = _native.AutoStatsBank(7, validation_window=7)
    unfitted = metadata(bank)
    assert unfitted["selected_expert"] is None and unfitted["classical_bank"]["selected_expert"] is None
    assert unfitted["classical_bank"]["validation_scores"] == []
    assert unfitted["classical_bank"]["validation_window"] == 7
    assert bank.metadata_json() == json.dumps(unfitted, separators=(",", ":"), sort_keys=True)
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        bank.predict(0)
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        bank.predict(1)

    bank.fit(frame(synthetic_panel(3, 60)))
    result = bank.predict(5)
    assert len(result.predictions()) == 15
    assert {p[3] for p in result.predictions()} == {"autostats_bank"}
    after = metadata(bank)
    scores = after["classical_bank"]["validation_scores"]
    assert after["selected_expert"] == scores[0]["expert"] == after["classical_bank"]["selected_expert"]
    assert all(score["validation_rows"] == 21 for score in scores)
    losses = [score["validation_loss"] for score in scores]
    assert losses == sorted(losses)

    with pytest.raises(ValueError, match="^invalid input: classical expert validation_window must be smaller than "
                                         "every series history; minimum history is 7, got 7$"):
        bank.fit(frame({"a": np.arange(7.0)}))
    assert metadata(bank) == after
    nan_frame = frame({"a": [1.0, 2.0, float("nan"), 4.0] * 5}, allow_missing_targets=True)
    with pytest.raises(ValueError, match="^invalid input: autostats_bank requires observed finite targets"):
        bank.fit(nan_frame)


# --- WeightedEnsembleForecaster: construction -----------------------------------------------------


def naive_on(values):
    return fitted(_native.NaiveForecaster(), {"s": values})


def test_weights_are_normalised():
    two_six = _native.WeightedEnsembleForecaster([("a", naive_on([1.0]), 2.0), ("b", naive_on([3.0]), 6.0)])
    assert two_six.metadata_json() == (
        '{"backend":{"available":' + json.dumps(metadata(two_six)["backend"]["available"], separators=(",", ":"))
        + ',"requested":"cpu","selected":"cpu"},"model":"weighted_ensemble","weights":{"a":0.25,"b":0.75}}')
    assert means(two_six.predict(2)).tolist() == [2.5, 2.5]
    # Weight 0: listed but not used by predict.
    zero_five = _native.WeightedEnsembleForecaster([("z", naive_on([100.0]), 0.0), ("f", naive_on([4.0]), 5.0)])
    assert metadata(zero_five)["weights"] == {"f": 1.0, "z": 0.0}
    assert means(zero_five.predict(1)).tolist() == [4.0]


def test_zero_weight_members_are_still_fitted():
    # A season longer than the frame makes the weight-0 member's fit fail, which shows it is fitted.
    ensemble = _native.WeightedEnsembleForecaster(
        [("seasonal", _native.SeasonalNaiveForecaster(30), 0.0), ("naive", _native.NaiveForecaster(), 1.0)])
    with pytest.raises(ValueError, match="^invalid input: "):
        ensemble.fit(frame({"s": [1.0, 2.0, 3.0]}))
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        ensemble.predict(1)


@pytest.mark.parametrize("members, message", [
    ([], "weighted ensemble requires at least one member"),
    ([("a", 0.0), ("b", 0.0)], "weighted ensemble requires at least one positive weight"),
    ([("a", 1.0), ("b", -1.0)], "weighted ensemble weights must be finite and non-negative"),
    ([("a", 1.0), ("b", float("nan"))], "weighted ensemble weights must be finite and non-negative"),
    ([("a", 1.0), ("a", 1.0)], "duplicate weighted ensemble member name 'a'"),
    ([("a", 1.0), ("   ", 1.0)], "weighted ensemble member names must be non-empty"),
])
def test_construction_refusals(members, message):
    entries = [(name, _native.NaiveForecaster(), weight) for name, weight in members]
    with pytest.raises(ValueError, match="^invalid input: " + message + "$"):
        _native.WeightedEnsembleForecaster(entries)


def test_negative_zero_weight_and_padded_names_are_accepted():
    ensemble = _native.WeightedEnsembleForecaster([("a", naive_on([1.0]), -0.0), ("a ", naive_on([2.0]), 1.0)])
    assert metadata(ensemble)["weights"] == {"a": 0.0, "a ": 1.0}


@pytest.mark.parametrize("member", [
    lambda: _native.CrostonForecaster(), lambda: _native.LocalLevelKalmanForecaster(),
    lambda: _native.AutoKalmanForecaster(), lambda: _native.AutoLocalLevelKalmanForecaster(),
    lambda: _native.TsbForecaster(), lambda: object(), lambda: None,
])
def test_member_conversion_refuses_other_objects_before_weights(member):
    with pytest.raises(ValueError, match="^WeightedEnsembleForecaster members must be native forecasting models$"):
        _native.WeightedEnsembleForecaster([("a", _native.NaiveForecaster(), 1.0), ("b", member(), float("nan"))])


def test_member_conversion_refuses_banks_and_ensembles():
    with pytest.raises(ValueError, match="^AutoStatsBank cannot be cloned into WeightedEnsembleForecaster$"):
        _native.WeightedEnsembleForecaster([("bank", _native.AutoStatsBank(7), 1.0)])
    inner = _native.WeightedEnsembleForecaster([("a", _native.NaiveForecaster(), 1.0)])
    with pytest.raises(ValueError, match="^WeightedEnsembleForecaster members must be native forecasting models$"):
        _native.WeightedEnsembleForecaster([("inner", inner, 1.0)])


def test_every_listed_class_is_accepted():
    members = [
        ("naive", _native.NaiveForecaster()), ("seasonal", _native.SeasonalNaiveForecaster(7)),
        ("theta", _native.ThetaForecaster()), ("otheta", _native.OptimizedThetaForecaster()),
        ("piecewise", _native.PiecewiseLinearSeasonalForecaster()), ("ets", _native.ETSForecaster()),
        ("arima", _native.ArimaForecaster()), ("autoarima", _native.AutoARIMAForecaster()),
        ("kalman", _native.KalmanForecaster()), ("lag", _native.FerrolindeLagForecaster(**SMALL)),
        ("direct", _native.FerrolindeDirectForecaster(fit_horizon=3, **SMALL)),
        ("rectified", _native.RectifiedRecursiveForecaster(fit_horizon=3, **SMALL)),
    ]
    ensemble = _native.WeightedEnsembleForecaster([(name, model, 1.0) for name, model in members])
    assert list(metadata(ensemble)["weights"]) == sorted(name for name, _ in members)


@pytest.mark.parametrize("members, fragment", [
    ("abc", "argument 'members'"),
    ([("a", _native.NaiveForecaster())], "argument 'members'"),
    ([["a", _native.NaiveForecaster(), 1.0]], "argument 'members'"),
    ([(1, _native.NaiveForecaster(), 1.0)], "argument 'members'"),
])
def test_member_argument_shapes(members, fragment):
    with pytest.raises(TypeError, match=fragment):
        _native.WeightedEnsembleForecaster(members)


# --- WeightedEnsembleForecaster: fit and predict --------------------------------------------------


def test_closed_form_weighted_sum_of_fitted_members():
    low, high = naive_on([3.0, 10.0]), naive_on([5.0, 20.0])
    ensemble = _native.WeightedEnsembleForecaster([("low", low, 1.0), ("high", high, 3.0)])
    result = ensemble.predict(3)
    assert means(result).tolist() == [17.5, 17.5, 17.5]
    assert {p[3] for p in result.predictions()} == {"weighted_ensemble"}
    assert keys(result) == keys(low.predict(3))


def test_unfitted_members_need_fit_and_objects_stay_independent():
    caller = _native.NaiveForecaster()
    ensemble = _native.WeightedEnsembleForecaster([("a", caller, 1.0), ("b", _native.NaiveForecaster(), 1.0)])
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        ensemble.predict(0)
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        ensemble.predict(1)
    ensemble.fit(frame({"s": [1.0, 8.0]}))
    assert means(ensemble.predict(2)).tolist() == [8.0, 8.0]
    # The caller's object was not fitted by the ensemble, and fitting it later leaves the ensemble.
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        caller.predict(1)
    caller.fit(frame({"s": [1.0, 2.0]}))
    assert means(ensemble.predict(1)).tolist() == [8.0]
    assert means(caller.predict(1)).tolist() == [2.0]


def test_failed_fit_leaves_every_member_unchanged():
    data = {"a": np.arange(1.0, 15.0), "b": np.arange(20.0, 34.0)}
    ensemble = _native.WeightedEnsembleForecaster([
        ("naive", fitted(_native.NaiveForecaster(), data), 1.0),
        ("seasonal", fitted(_native.SeasonalNaiveForecaster(7), data), 1.0),
        ("ets", fitted(_native.ETSForecaster(), data), 2.0),
    ])
    before = ensemble.predict(4)
    # Naive and ETS can fit three rows per series; the seasonal member cannot.
    with pytest.raises(ValueError, match="^invalid input: "):
        ensemble.fit(frame({"a": [50.0, 60.0, 70.0], "b": [5.0, 6.0, 7.0]}))
    after = ensemble.predict(4)
    assert after.predictions() == before.predictions()


@pytest.mark.parametrize("twin", [_native.FerrolindeDirectForecaster, _native.RectifiedRecursiveForecaster])
def test_direct_and_rectified_members_predict_at_their_fit_horizon(twin):
    panel = {name: values for name, values in synthetic_panel(3, 60).items()}
    first = fitted(twin(fit_horizon=4, **SMALL), panel)
    second = fitted(twin(fit_horizon=4, lags=[1, 2], **SMALL), panel)
    ensemble = _native.WeightedEnsembleForecaster([("first", first, 1.0), ("second", second, 3.0)])
    result = ensemble.predict(4)
    expected = 0.25 * means(first.predict(4)) + 0.75 * means(second.predict(4))
    np.testing.assert_allclose(means(result), expected, rtol=0, atol=1e-9)
    assert keys(result) == keys(first.predict(4))
    with pytest.raises(ValueError, match="were requested$"):
        ensemble.predict(5)


def test_mismatched_member_indexes():
    one = naive_on([1.0, 2.0])
    two = fitted(_native.NaiveForecaster(), {"s": [1.0, 2.0], "t": [3.0, 4.0]})
    ensemble = _native.WeightedEnsembleForecaster([("one", one, 1.0), ("two", two, 1.0)])
    with pytest.raises(ValueError, match="^invalid input: ensemble member 'two' produced a mismatched forecast index$"):
        ensemble.predict(1)


# --- thread binding and borrows -------------------------------------------------------------------


def run_in_thread(call):
    outcome = {}

    def body():
        try:
            call()
        except BaseException as error:  # the fault exception is not an Exception
            outcome["error"] = error

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return outcome.get("error")


@pytest.mark.parametrize("method", ["fit", "predict", "metadata_json"])
def test_calls_from_another_thread_raise_the_fault(testing, method):
    ensemble = _native.WeightedEnsembleForecaster([("a", naive_on([1.0, 2.0]), 1.0)])
    data = frame({"s": [5.0, 6.0]})
    calls = {"fit": lambda: ensemble.fit(data), "predict": lambda: ensemble.predict(1),
             "metadata_json": ensemble.metadata_json}
    error = run_in_thread(calls[method])
    assert isinstance(error, testing.fault_type())
    assert str(error) == "_native::NativeWeightedEnsembleForecaster is unsendable, but sent to another thread"
    # The object was not touched.
    assert means(ensemble.predict(1)).tolist() == [2.0]


def test_member_being_fitted_elsewhere_raises_the_borrow_error():
    # A member object under an exclusive borrow (a fit running without the interpreter lock on
    # another thread) raises RuntimeError rather than passing as "not a native model".
    model = _native.AutoARIMAForecaster(max_p=3, max_d=1, max_q=2)
    data = frame(synthetic_panel(40, 200))
    worker = threading.Thread(target=lambda: model.fit(data))
    worker.start()
    seen = None
    while worker.is_alive() and seen is None:
        try:
            _native.WeightedEnsembleForecaster([("arima", model, 1.0)])
        except RuntimeError as error:
            seen = error
    worker.join()
    if seen is None:
        pytest.skip("the fit finished before an overlapping construction")
    assert str(seen) == "Already mutably borrowed"


# --- forecaster boxes -----------------------------------------------------------------------------


@pytest.mark.parametrize("model, key", [
    (lambda: _native.NaiveForecaster(), "naive"), (lambda: _native.SeasonalNaiveForecaster(7), "seasonal_naive"),
    (lambda: _native.ThetaForecaster(), "theta"), (lambda: _native.OptimizedThetaForecaster(), "optimized_theta"),
    (lambda: _native.PiecewiseLinearSeasonalForecaster(), "piecewise_linear_seasonal"),
    (lambda: _native.ETSForecaster(), "ets"), (lambda: _native.ArimaForecaster(), "arima"),
    (lambda: _native.AutoARIMAForecaster(), "auto_arima"), (lambda: _native.KalmanForecaster(), "kalman"),
    (lambda: _native.FerrolindeLagForecaster(**SMALL), "ferrolinde_lag"),
    (lambda: _native.FerrolindeDirectForecaster(**SMALL), "ferrolinde_direct"),
    (lambda: _native.RectifiedRecursiveForecaster(**SMALL), "ferrolinde_rectified_recursive"),
])
def test_box_names(testing, model, key):
    assert testing.forecaster_box_name(model()) == key


def test_boxes_copy_options_and_fitted_state(testing):
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        testing.forecaster_box_forecast(_native.ETSForecaster(alpha=0.3), 2)
    data = {"a": np.arange(1.0, 31.0), "b": np.sin(np.arange(30.0)) + 5.0}
    ets = fitted(_native.ETSForecaster(alpha=0.3, beta=0.2), data)
    assert testing.forecaster_box_forecast(ets, 3).predictions() == ets.predict(3).predictions()
    naive = naive_on([1.0, 2.0, 3.0])
    before = naive.predict(2).predictions()
    # The box fitted on another frame leaves the object as it was.
    assert means(testing.forecaster_box_forecast(naive, 2, frame({"s": [9.0, 7.0]}))).tolist() == [7.0, 7.0]
    assert naive.predict(2).predictions() == before
    lag = fitted(_native.FerrolindeLagForecaster(**SMALL), synthetic_panel(2, 60))
    np.testing.assert_array_equal(means(testing.forecaster_box_forecast(lag, 5)), means(lag.predict(5)))
