import datetime
import json
import threading
import time

import numpy as np
import pytest

from ferrolinde import _native
from local_forecast_data import frame, synthetic_panel

Auto = _native.AutoForecastModel


def quick(**options):
    return Auto(n_estimators=10, lags=[1, 2, 7], rolling_windows=[3], rolling_std_windows=[3],
                rolling_min_windows=[3], rolling_max_windows=[3], **options)


def metadata(model):
    return json.loads(model.metadata_json())


def test_defaults_and_metadata_before_fit():
    data = metadata(Auto())
    assert data["objective"] == "rmse_wape" and data["season_length"] == 7
    assert data["max_direct_horizon"] == 28 and data["series_weight_min_validation_points"] == 4
    assert data["blend_bounds"] == {"max": 0.85, "min": 0.15}
    for key in ("validation_window", "weights", "members", "effective_lag_config", "nonnegative_output"):
        assert data[key] is None
    assert list(data) == sorted(data)
    assert "season_length=7, validation_window=None, validation_origin_count=2, objective=\"rmse_wape\"" in (
        Auto.__text_signature__)


@pytest.mark.parametrize("text, expected", [("rmse", "rmse"), ("wape", "wape"), ("rmse_wape", "rmse_wape"),
                                            ("rmse+wape", "rmse_wape"), ("rmse-wape", "rmse_wape")])
def test_objective_spellings(text, expected):
    assert metadata(Auto(objective=text))["objective"] == expected


@pytest.mark.parametrize("text, quoted", [("RMSE", '"RMSE"'), ("rmse ", '"rmse "'), ('a"b', '"a\\"b"')])
def test_objective_refusals_quote_the_text(text, quoted):
    message = f"invalid input: unknown forecast objective {quoted}; expected 'rmse', 'wape', or 'rmse_wape'"
    with pytest.raises(ValueError) as caught:
        Auto(objective=text)
    assert str(caught.value) == message


GAIN = "auto forecast {} must be between 0 and 1"
BLEND = "invalid input: auto forecast blend weights must satisfy 0 <= min <= max <= 1"


@pytest.mark.parametrize("options, message", [
    (dict(min_blend_weight=0.9, max_blend_weight=0.85), BLEND),
    (dict(min_blend_weight=-0.1), BLEND),
    (dict(max_blend_weight=float("nan")), BLEND),
    (dict(baseline_displacement_gain=1.0000001), "invalid input: " + GAIN.format("baseline_displacement_gain")),
    (dict(baseline_displacement_gain=-0.01), "invalid input: " + GAIN.format("baseline_displacement_gain")),
    (dict(baseline_displacement_gain=float("nan")), "invalid input: " + GAIN.format("baseline_displacement_gain")),
    (dict(hard_winner_relative_gain=2.0), "invalid input: " + GAIN.format("hard_winner_relative_gain")),
    (dict(max_candidate_count=0), "invalid input: auto forecast max_candidate_count must be positive"),
    (dict(validation_window=0), "invalid input: auto forecast validation_window must be positive"),
    (dict(validation_origin_count=0), "invalid input: auto forecast validation_origin_count must be positive"),
    (dict(recursive=False, season_length=0), "AutoForecastModel currently supports recursive=true only"),
    (dict(objective="mse", season_length=0),
     "invalid input: unknown forecast objective \"mse\"; expected 'rmse', 'wape', or 'rmse_wape'"),
    (dict(season_length=0, max_direct_horizon=0), "invalid input: auto forecast season_length must be positive"),
    (dict(max_direct_horizon=0), "invalid input: auto forecast max_direct_horizon must be positive"),
])
def test_constructor_refusals(options, message):
    with pytest.raises(ValueError) as caught:
        Auto(**options)
    assert str(caught.value) == message


@pytest.mark.parametrize("options", [dict(min_blend_weight=0.0, max_blend_weight=1.0),
                                     dict(min_blend_weight=0.5, max_blend_weight=0.5),
                                     dict(baseline_displacement_gain=1.0), dict(baseline_displacement_gain=0.0),
                                     dict(max_candidate_count=None), dict(backend="no-such-backend")])
def test_constructor_accepts(options):
    Auto(**options)


def test_fit_holdout_refusals_and_unfitted_predict():
    model = quick()
    with pytest.raises(ValueError, match=r"^invalid input: auto forecast model must be fitted$"):
        model.predict(1)
    with pytest.raises(ValueError, match=r"minimum history is 4$"):
        model.fit(frame({"a": [1.0, 2.0, 3.0, 4.0]}))
    with pytest.raises(OverflowError):
        model.predict(-1)


def relative_gain(reference, candidate):
    if reference <= 0:
        return 0.0
    return max((reference - candidate) / reference, 0.0)


def expected_overall_weights(scores, displacement=0.03, hard_winner=0.05, bounds=(0.15, 0.85)):
    """The gating rules of the automatic forecaster over its overall scores, in closed form."""
    overall = sorted(((s["value"], s["expert"]) for s in scores if s["series_id"] is None and s["horizon"] is None))
    best_score, best = overall[0]
    baseline = dict((name, value) for value, name in overall).get("ferrolinde_lag")
    if baseline is not None and (best == "ferrolinde_lag" or relative_gain(baseline, best_score) < displacement):
        return {"ferrolinde_lag": 1.0}
    if len(overall) == 1 or relative_gain(overall[1][0], best_score) >= hard_winner:
        return {best: 1.0}
    inverse = np.array([1.0 / max(value, 1e-9) for value, _ in overall[:2]])
    weights = inverse / inverse.sum()
    first = float(np.clip(weights[0], bounds[0], bounds[1]))
    return {overall[0][1]: first, overall[1][1]: 1.0 - first}


@pytest.mark.parametrize("seed, gains, bounds", [
    (3, (0.03, 0.05), (0.15, 0.85)),   # a clear winner
    (6, (0.03, 0.05), (0.15, 0.85)),   # the baseline keeps all weight
    (3, (0.0, 1.0), (0.15, 0.85)),     # two candidates blended by inverse score
    (8, (0.0, 1.0), (0.45, 0.55)),     # ... and brought within tight bounds
])
def test_fitted_weights_follow_the_gating_closed_form(seed, gains, bounds):
    model = quick(max_candidate_count=6, max_direct_horizon=5, season_length=7, baseline_displacement_gain=gains[0],
                  hard_winner_relative_gain=gains[1], min_blend_weight=bounds[0], max_blend_weight=bounds[1])
    model.fit(frame(synthetic_panel(3, 50, seed=seed)))
    data = metadata(model)
    assert data["validation_window"] == 8 and data["validation_origin_count"] == 2
    weights = data["weights"]
    expected = expected_overall_weights(data["validation_scores"], gains[0], gains[1], bounds)
    assert weights.keys() == expected.keys()
    for name in expected:
        assert weights[name] == pytest.approx(expected[name], rel=1e-12)
    members = set(weights) | {n for w in data["horizon_weights"].values() for n in w} | {
        n for w in data["series_weights"].values() for n in w}
    assert set(data["members"]) == members
    assert sorted(data["horizon_weights"], key=int) == [str(h) for h in range(1, 9)]
    result = model.predict(5).predictions()
    assert len(result) == 15 and all(p[3] == "ferrolinde_auto_forecast" for p in result)


def test_predict_on_another_thread_is_refused_and_the_model_stays_usable():
    model = quick(max_candidate_count=1)
    model.fit(frame(synthetic_panel(2, 30)))
    outcome = {}

    def call():
        try:
            model.predict(2)
        except BaseException as error:  # the binding layer's fault is not an Exception
            outcome["error"] = error

    worker = threading.Thread(target=call)
    worker.start()
    worker.join()
    assert not isinstance(outcome["error"], Exception)
    assert "_native::NativeAutoForecastModel is unsendable, but sent to another thread" in str(outcome["error"])
    assert len(model.predict(2).predictions()) == 4


def test_backtest_folds_fit_unfitted_copies():
    data = frame(synthetic_panel(2, 45, seed=4))
    rows = data.rows()
    splitter = _native.RollingOriginSplitter(3, 3, 36, None, 2, "expanding")
    backtester = _native.RollingOriginBacktester(splitter, 1)
    model = quick(max_candidate_count=3, max_direct_horizon=3)
    model.fit(frame(synthetic_panel(2, 30, seed=9)))
    before = model.predict(3).predictions()
    result = backtester.run_auto_forecast(model, data)
    for fold_result in result.folds:
        reference = quick(max_candidate_count=3, max_direct_horizon=3)
        reference.fit(_native.ForecastFrame([rows[i] for i in fold_result.fold.train_indices], "D"))
        assert fold_result.predictions == reference.predict(3).predictions()
    assert model.predict(3).predictions() == before
    short = _native.RollingOriginBacktester(_native.RollingOriginSplitter(2, 2, 4, None, None, "expanding"))
    with pytest.raises(ValueError, match=r"^invalid input: auto forecast requires more than 4 rows per series for a "
                                         r"real holdout; minimum history is 4$"):
        short.run_auto_forecast(model, data)
    with pytest.raises(TypeError, match="model"):
        backtester.run_auto_forecast(_native.NaiveForecaster(), data)


def hourly_frame(series_count, length, seed=3, zero_share=0.0):
    """Hourly series with a daily cycle; `zero_share` of each series' targets set to 0 at seeded hours."""
    rng = np.random.default_rng(seed)
    start = datetime.datetime(2024, 1, 1)
    rows = []
    for series in range(series_count):
        values = 50 + 10 * np.sin(2 * np.pi * np.arange(length) / 24) + rng.normal(0, 1, length)
        values[rng.choice(length, round(zero_share * length), replace=False)] = 0.0
        rows += [(f"s{series}", (start + datetime.timedelta(hours=hour)).isoformat(), float(value))
                 for hour, value in enumerate(values)]
    return _native.ForecastFrame(rows, "H")


TOO_FAR = "invalid input: direct forecaster was fitted for {} horizons but {} were requested"


def fit_fold_by_hand(model, data, fold_result, horizon):
    rows = data.rows()
    model.fit(_native.ForecastFrame([rows[i] for i in fold_result.fold.train_indices], data.frequency()))
    return model.predict(horizon).predictions()


# Two days ahead on hourly panels of 2 series, folds training on 192 and 240 hours. On smooth data a
# default model keeps its direct and rectified candidates eligible (fitting its 13 candidates at two
# origins per fold takes seconds), so the refusal comes first; at 35 % zero targets the data rules
# both out and every fold is fitted as by hand.
@pytest.mark.parametrize("zero_share, options, refused", [
    (0.0, dict(season_length=24), True),
    (0.0, dict(season_length=24, max_candidate_count=8), False),
    (0.35, dict(season_length=24), False),
])
def test_backtest_beyond_max_direct_horizon_is_judged_on_each_folds_data(zero_share, options, refused):
    data = hourly_frame(2, 288, zero_share=zero_share)
    backtester = _native.RollingOriginBacktester(_native.RollingOriginSplitter(48, 48, 192, None, 2, "expanding"))
    if refused:
        started = time.perf_counter()
        with pytest.raises(ValueError) as refusal:
            backtester.run_auto_forecast(Auto(**options), data)
        assert time.perf_counter() - started < 1.0
        assert str(refusal.value) == TOO_FAR.format(28, 48)
        return
    result = backtester.run_auto_forecast(Auto(**options), data)
    assert [len(one.fold.train_indices) for one in result.folds] == [2 * 192, 2 * 240]
    for fold_result in result.folds:
        assert len(fold_result.predictions) == 2 * 48
        assert fold_result.predictions == fit_fold_by_hand(Auto(**options), data, fold_result, 48)


# 45 training days: both multi-horizon candidates stay eligible unless left out of the list.
@pytest.mark.parametrize("options, refusal", [
    (dict(max_candidate_count=9), TOO_FAR.format(28, 30)),    # the direct candidate alone
    (dict(max_candidate_count=13), TOO_FAR.format(28, 30)),   # direct and rectified: direct's message
    (dict(max_direct_horizon=29), TOO_FAR.format(29, 30)),
    (dict(max_candidate_count=8), None),                      # no multi-horizon candidate configured
    (dict(max_direct_horizon=30), None),                      # every candidate, within reach
])
def test_backtest_horizon_against_the_eligible_candidates(options, refusal):
    data = frame(synthetic_panel(2, 75, seed=4))
    backtester = _native.RollingOriginBacktester(_native.RollingOriginSplitter(30, 30, 45, None, 1, "expanding"))
    if refusal is None:
        result = backtester.run_auto_forecast(quick(**options), data)
        assert len(result.folds) == 1 and len(result.folds[0].predictions) == 60
    else:
        with pytest.raises(ValueError) as refused:
            backtester.run_auto_forecast(quick(**options), data)
        assert str(refused.value) == refusal


# 15 training days, no more than max_direct_horizon: the data rules both candidates out, so a fold
# is forecast 30 days ahead as a fit by hand forecasts it.
@pytest.mark.parametrize("options", [dict(max_candidate_count=9), dict(), dict(max_direct_horizon=15)])
def test_training_no_longer_than_max_direct_horizon_backtests_beyond_it(options):
    data = frame(synthetic_panel(2, 45, seed=4))
    backtester = _native.RollingOriginBacktester(_native.RollingOriginSplitter(30, 30, 15, None, 1, "expanding"))
    result = backtester.run_auto_forecast(quick(**options), data)
    assert result.folds[0].predictions == fit_fold_by_hand(quick(**options), data, result.folds[0], 30)


def test_a_too_short_frame_still_reports_the_split_first():
    backtester = _native.RollingOriginBacktester(_native.RollingOriginSplitter(48, 1, 1, None, None, "expanding"))
    with pytest.raises(ValueError, match=r"^invalid input: rolling-origin split requires more than 48 distinct "
                                         r"timestamps for horizon 48, got 40$"):
        backtester.run_auto_forecast(Auto(), frame(synthetic_panel(2, 40)))
