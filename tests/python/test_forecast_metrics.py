import inspect
import json
import math
import threading

import numpy as np
import pytest
from sklearn.metrics import mean_absolute_error, mean_squared_error

from ferrolinde import _native

MetricSet = _native.ForecastMetricSet
Result = _native.ForecastResult

FIGURES = ["mae", "rmse", "normalized_rmse", "wape", "smape", "bias"]


def random_panel(rng, series=4, steps=6):
    """Predictions and matching actuals of a small panel, in shuffled orders."""
    predictions, actuals = [], []
    for s in range(series):
        for h in range(1, steps + 1):
            stamp = f"2024-02-{h:02d}T00:00:00"
            forecast = float(rng.normal(10.0, 4.0))
            actual = 0.0 if (s, h) == (0, 1) else float(rng.normal(10.0, 4.0))
            if (s, h) == (1, 2):
                forecast = actual = 0.0  # a pair left out of sMAPE
            predictions.append((f"s{s}", stamp, h, "m", forecast))
            actuals.append((f"s{s}", stamp, h, actual))
    rng.shuffle(actuals)
    return predictions, actuals


@pytest.mark.parametrize("seed", range(5))
def test_figures_match_independent_references(seed):
    rng = np.random.default_rng(seed)
    predictions, actuals = random_panel(rng)
    metrics = MetricSet.evaluate(Result(predictions), actuals)
    by_key = {(s, t[:10], h): mean for s, t, h, _, mean in predictions}
    f = np.array([by_key[(s, t[:10], h)] for s, t, h, _ in actuals])
    a = np.array([value for *_, value in actuals])
    rmse = math.sqrt(mean_squared_error(a, f))
    assert metrics.mae == pytest.approx(mean_absolute_error(a, f), rel=1e-12, abs=0)
    assert metrics.rmse == pytest.approx(rmse, rel=1e-12, abs=0)
    assert metrics.normalized_rmse == pytest.approx(rmse / np.mean(np.abs(a)), rel=1e-12, abs=0)
    assert metrics.wape == pytest.approx(np.sum(np.abs(f - a)) / np.sum(np.abs(a)), rel=1e-12, abs=0)
    both = (np.abs(f) + np.abs(a)) > 0
    smape = np.mean(2 * np.abs(f - a)[both] / (np.abs(f) + np.abs(a))[both])
    assert metrics.smape == pytest.approx(smape, rel=1e-12, abs=0)
    assert metrics.bias == pytest.approx(np.mean(f - a), rel=1e-12, abs=0)
    assert metrics.mase is None


def test_pooled_mase_matches_numpy():
    rng = np.random.default_rng(3)
    predictions, actuals = random_panel(rng, series=3, steps=4)
    training, histories = [], []
    for s, length in [(0, 9), (1, 3), (2, 14)]:
        values = rng.normal(20.0, 5.0, length)
        histories.append(values)
        training += [(f"s{s}", f"2024-01-{d + 1:02d}", 1, float(v)) for d, v in enumerate(values)]
    rng.shuffle(training)
    m = 3
    metrics = _native.forecast_evaluate_metrics(Result(predictions), actuals, training, m)
    differences = np.concatenate([np.abs(h[m:] - h[:-m]) for h in histories if len(h) > m])
    assert metrics.mase == pytest.approx(metrics.mae / differences.mean(), rel=1e-12, abs=0)
    # The figures agree with the static method's.
    assert MetricSet.evaluate(Result(predictions), actuals, training, m).to_json() == metrics.to_json()
    # Without a seasonality there is no MASE, even with training actuals.
    assert MetricSet.evaluate(Result(predictions), actuals, training).mase is None


def test_worked_example_and_json():
    metrics = MetricSet.evaluate(Result([("a", "2024-01-01", 1, "m", 3.0)]), [("a", "2024-01-01 00:00", 1, 1)])
    assert [getattr(metrics, name) for name in FIGURES] == [2.0, 2.0, 2.0, 2.0, 1.0, 2.0]
    assert metrics.to_json() == (
        '{"mae":2.0,"rmse":2.0,"normalized_rmse":2.0,"wape":2.0,"smape":1.0,"bias":2.0,"mase":null}')


def test_constructor_stores_values_unchanged():
    empty = MetricSet()
    assert [getattr(empty, name) for name in FIGURES] == [0.0] * 6 and empty.mase is None
    assert json.loads(empty.to_json())["mase"] is None and empty.to_json().endswith('"mase":null}')
    given = MetricSet(1, 2.5, -3.0, float("nan"), 0.25, bias=7, mase=1.5)
    assert math.isnan(given.wape) and given.bias == 7.0 and isinstance(given.bias, float) and given.mase == 1.5
    assert given.to_json() == (
        '{"mae":1.0,"rmse":2.5,"normalized_rmse":-3.0,"wape":null,"smape":0.25,"bias":7.0,"mase":1.5}')
    with pytest.raises(TypeError, match="argument 'rmse'"):
        MetricSet(rmse=None)
    with pytest.raises(AttributeError):
        empty.mae = 1.0


KEY = "series a, timestamp 2024-01-01 00:00:00, horizon 1"

EVALUATION_REFUSALS = [
    ([], None, None, "invalid input: forecast metrics require at least one actual value"),
    ([("a", "2024-01-01", 1, float("nan"))], None, None, "invalid input: actual forecast values must be finite"),
    ([("a", "2024-01-01", 1, 1.0), ("a", "2024-01-01T00:00:00", 1, 1.0)], None, None,
     f"invalid input: duplicate actual for {KEY}"),
    ([("a", "2024-01-01", 1, 1.0), ("b", "2024-01-01", 1, 1.0)], None, None,
     "invalid input: missing forecast for series b, timestamp 2024-01-01 00:00:00, horizon 1"),
    ([("a", "2024-01-01", 1, 1.0)], [], 0, "invalid input: MASE seasonality must be positive"),
    ([("a", "2024-01-01", 1, 1.0)], None, 1, "invalid input: MASE requires training actuals"),
    ([("a", "2024-01-01", 1, 1.0)], [("a", "2023-12-31", 1, float("inf"))], 1,
     "invalid input: training actual values must be finite"),
    ([("a", "2024-01-01", 1, 1.0)], [("a", "2023-12-31", 1, 1.0)], 1,
     "invalid input: MASE requires more training rows than the seasonality"),
    ([("a", "2024-01-01", 1, 1.0)], [("a", "2023-12-30", 1, 2.0), ("a", "2023-12-31", 1, 2.0)], 1,
     "invalid input: MASE scale must be non-zero"),
    ([("a", "later", 1, 1.0)], [("a", "never", 1, 1.0)], None,
     "invalid input: forecast timestamp later is not parseable"),
    ([("a", "2024-01-01", 1, 1.0)], [("a", " ", 1, 1.0)], None, "invalid input: forecast timestamp must not be empty"),
    ([("a", "2024-01-01", 1)], None, None, "expected tuple of length 4, but got tuple of length 3"),
]


@pytest.mark.parametrize("actuals,training,seasonality,message", EVALUATION_REFUSALS)
@pytest.mark.parametrize("entry", [MetricSet.evaluate, _native.forecast_evaluate_metrics])
def test_evaluation_refusals(entry, actuals, training, seasonality, message):
    with pytest.raises(ValueError) as error:
        entry(Result([("a", "2024-01-01", 1, "m", 1.0)]), actuals, training, seasonality)
    assert str(error.value) == message


def test_unmatched_and_duplicate_predictions():
    two = Result([("a", "2024-01-01", 1, "m", 1.0), ("a", "2024-01-01", 2, "m", 1.0)])
    with pytest.raises(ValueError) as error:
        MetricSet.evaluate(two, [("a", "2024-01-01", 1, 1.0)])
    assert str(error.value) == (
        "invalid input: forecast has no matching actual for series a, timestamp 2024-01-01 00:00:00, horizon 2")
    models = Result([("a", "2024-01-01", 1, "m", 1.0), ("a", "2024-01-01", 1, "n", 1.0)])
    with pytest.raises(ValueError) as error:
        MetricSet.evaluate(models, [("a", "2024-01-01", 1, 1.0)])
    assert str(error.value) == f"invalid input: duplicate forecast for {KEY}"


def test_the_first_bad_timestamp_is_reported_whatever_the_chunking():
    rows = [("a", f"2024-01-01T{h:02d}:00", h + 1, 1.0) for h in range(24)] * 200
    rows[1500] = ("a", "first", 1, 1.0)
    rows[3000] = ("a", "second", 1, 1.0)
    with pytest.raises(ValueError, match="forecast timestamp first is not parseable"):
        MetricSet.evaluate(Result([("a", "2024-01-01", 1, "m", 1.0)]), rows)


def test_conversion_errors():
    result = Result([("a", "2024-01-01", 1, "m", 1.0)])
    frame = _native.ForecastFrame([("a", "2024-01-01", 1.0)], "D")
    with pytest.raises(TypeError) as error:
        MetricSet.evaluate(frame, [])
    assert str(error.value) == "argument 'forecast': 'ForecastFrame' object cannot be converted to 'ForecastResult'"
    with pytest.raises(TypeError) as error:
        _native.forecast_evaluate_metrics(result, "abc")
    assert str(error.value) == "argument 'actuals': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError, match="argument 'actuals'"):
        MetricSet.evaluate(result, [["a", "2024-01-01", 1, 1.0]])
    with pytest.raises(OverflowError):
        MetricSet.evaluate(result, [("a", "2024-01-01", -1, 1.0)])
    with pytest.raises(OverflowError):
        MetricSet.evaluate(result, [("a", "2024-01-01", 1, 1.0)], None, -1)


def test_signatures():
    assert str(inspect.signature(MetricSet)) == (
        "(mae=0.0, rmse=0.0, normalized_rmse=0.0, wape=0.0, smape=0.0, bias=0.0, mase=None)")
    assert MetricSet.evaluate.__text_signature__ == "(forecast, actuals, training_actuals=None, mase_seasonality=None)"
    assert MetricSet.to_json.__text_signature__ == "($self)"
    assert _native.forecast_evaluate_metrics.__text_signature__ == (
        "(forecast, actuals, training_actuals=None, mase_seasonality=None)")


def test_evaluation_shares_the_result_with_other_readers():
    result = Result([("a", f"2024-01-{d:02d}", d, "m", float(d)) for d in range(1, 29)])
    actuals = [("a", f"2024-01-{d:02d}", d, float(d) + 1) for d in range(1, 29)]
    outcomes = []

    def evaluate():
        for _ in range(50):
            outcomes.append(MetricSet.evaluate(result, actuals).mae)

    threads = [threading.Thread(target=evaluate) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcomes == [1.0] * 200


# --- WRMSSE, RMSSE scale, level aggregate, competition metrics, frequency names ---------------------


def test_wrmsse_matches_numpy():
    rng = np.random.default_rng(5)
    items = []
    for s in range(4):
        train, actual = rng.normal(5, 2, 30), rng.normal(5, 2, 7)
        items.append((f"s{s}", list(train), list(actual), list(actual + rng.normal(0, 1, 7)), float(s + 1)))
    document = json.loads(_native.wrmsse_value(items, 7))
    total_weight = sum(item[4] for item in items)
    expected_total = 0.0
    for item, row in zip(items, document["series"]):
        train, actual, forecast = (np.array(v) for v in item[1:4])
        scale = np.mean((train[7:] - train[:-7]) ** 2)
        rmsse = math.sqrt(np.mean((actual - forecast) ** 2) / scale)
        assert list(row) == ["contribution", "normalized_weight", "rmsse", "scale", "series_id", "weight"]
        assert row["series_id"] == item[0] and row["weight"] == item[4]
        assert row["scale"] == pytest.approx(scale, rel=1e-12)
        assert row["rmsse"] == pytest.approx(rmsse, rel=1e-12)
        assert row["normalized_weight"] == pytest.approx(item[4] / total_weight, rel=1e-15)
        expected_total += item[4] / total_weight * rmsse
    assert document["wrmsse"] == pytest.approx(expected_total, rel=1e-12)


def test_wrmsse_examples():
    one = json.loads(_native.wrmsse_value([("a", [1.0, 2.0, 4.0], [3.0], [3.0], 2.0)]))
    assert one == {"series": [{"contribution": 0.0, "normalized_weight": 1.0, "rmsse": 0.0, "scale": 2.5,
                               "series_id": "a", "weight": 2.0}], "wrmsse": 0.0}
    two = json.loads(_native.wrmsse_value([("a", [0, 1, 2], [1], [3], 1), ("b", [0, 1, 2], [1], [5], 3)]))
    assert [row["normalized_weight"] for row in two["series"]] == [0.25, 0.75]
    assert [row["contribution"] for row in two["series"]] == [0.5, 3.0] and two["wrmsse"] == 3.5


@pytest.mark.parametrize("items,period,message", [
    ([], 1, "WRMSSE requires at least one series"),
    ([("a", [0, 1, 2], [1], [1], 1.0)], 0, "WRMSSE seasonal_period must be positive"),
    ([("   ", [0, 1, 2], [1], [1], 1.0)], 1, "WRMSSE series ids must be non-empty"),
    ([("a", [0, 1, 2], [1], [1], 0.0), ("b", [0, 1, 2], [1], [1], 0.0)], 1, "WRMSSE weights must sum to a positive value"),
    ([("a", [0, 1, 2], [1], [1, 2], 1.0)], 1, "WRMSSE actual and forecast lengths differ for series 'a'"),
    ([("a", [1, 1, 1], [1], [1], 1.0)], 1, "RMSSE scale is zero"),
])
def test_wrmsse_refusals(items, period, message):
    with pytest.raises(ValueError) as error:
        _native.wrmsse_value(items, period)
    assert str(error.value) == "invalid input: " + message


def test_wrmsse_conversions():
    with pytest.raises(TypeError, match="argument 'series'"):
        _native.wrmsse_value([("a", [0, 1, 2], [1], [1])])
    with pytest.raises(TypeError, match="argument 'series'"):
        _native.wrmsse_value("abc")
    assert _native.wrmsse_value.__text_signature__ == "(series, seasonal_period=1)"


@pytest.mark.parametrize("train,period,result", [
    ([1.0, 2.0, 4.0], 1, 2.5),
    ([1.0, 2.0, 4.0], 3, "RMSSE training history must be longer than seasonal_period"),
    ([1.0, 2.0, 4.0], 0, "RMSSE seasonal_period must be positive"),
    ([3.0, 3.0, 3.0], 1, "RMSSE scale is zero"),
    ([3.0, float("nan"), 3.0], 1, "RMSSE training values must be finite"),
])
def test_rmsse_scale_value(train, period, result):
    if isinstance(result, float):
        assert _native.rmsse_scale_value(train, period) == result
    else:
        with pytest.raises(ValueError) as error:
            _native.rmsse_scale_value(train, period)
        assert str(error.value) == "invalid input: " + result
    assert _native.rmsse_scale_value([1.0, 2.0, 4.0]) == 2.5


def test_aggregate_equal_level_wrmsse():
    text = _native.aggregate_equal_level_wrmsse_value([("total", 1.0), ("store", 0.5)])
    assert text == ('{"levels":[{"contribution":0.5,"level":"total","level_weight":0.5,"wrmsse":1.0},'
                    '{"contribution":0.25,"level":"store","level_weight":0.5,"wrmsse":0.5}],"wrmsse":0.75}')
    for pairs, message in [([], "aggregate WRMSSE requires at least one hierarchy level"),
                           ([("", 1.0)], "hierarchy level names must be non-empty"),
                           ([("a", -1.0)], "hierarchy level WRMSSE values must be finite and non-negative")]:
        with pytest.raises(ValueError) as error:
            _native.aggregate_equal_level_wrmsse_value(pairs)
        assert str(error.value) == "invalid input: " + message
    with pytest.raises(TypeError, match="argument 'level_scores'"):
        _native.aggregate_equal_level_wrmsse_value([("a", 1.0, 2.0)])


def test_competition_metrics():
    training = [[1.0, 3.0, 2.0, 5.0], [2.0, 2.5]]
    text = _native.competition_forecast_metrics_value(training, [1.0, 0.0, 4.0], [2.0, 0.0, 3.0], 1)
    document = json.loads(text)
    assert list(document) == ["smape", "mase", "smape_ratio_to_baseline", "mase_ratio_to_baseline", "owa"]
    assert document["smape"] == pytest.approx(np.mean([2 * 1 / 3, 2 * 1 / 7]), rel=1e-12)
    scale = np.mean([2.0, 1.0, 3.0, 0.5])
    assert document["mase"] == pytest.approx((2 / 3) / scale, rel=1e-12)
    assert document["owa"] is None and text.endswith('"mase_ratio_to_baseline":null,"owa":null}')
    with_baselines = json.loads(_native.competition_forecast_metrics_value(
        training, [1.0, 0.0, 4.0], [2.0, 0.0, 3.0], 1, baseline_smape=0.5, baseline_mase=2.0))
    assert with_baselines["owa"] == pytest.approx(
        0.5 * (with_baselines["smape"] / 0.5 + with_baselines["mase"] / 2.0), rel=1e-12)


@pytest.mark.parametrize("kwargs,message", [
    ({"baseline_smape": 0.5}, "baseline_smape and baseline_mase must be provided together"),
    ({"baseline_mase": 0.5}, "baseline_smape and baseline_mase must be provided together"),
    ({"seasonality": 0}, "invalid input: competition seasonality must be positive"),
    ({"forecasts": [1.0]}, "invalid input: competition actual and forecast lengths must match"),
    ({"training_series": [[1.0]]},
     "invalid input: M-competition MASE requires more training rows than the seasonality"),
    ({"baseline_smape": -1.0, "baseline_mase": 1.0},
     "invalid input: competition baseline metrics must be finite and non-negative"),
])
def test_competition_refusals(kwargs, message):
    arguments = {"training_series": [[1.0, 2.0, 4.0]], "actuals": [1.0, 2.0], "forecasts": [1.0, 3.0],
                 "seasonality": 1}
    arguments.update(kwargs)
    with pytest.raises(ValueError) as error:
        _native.competition_forecast_metrics_value(**arguments)
    assert str(error.value) == message


def test_baselines_are_checked_before_anything_else():
    with pytest.raises(ValueError) as error:
        _native.competition_forecast_metrics_value([], [], [1.0], 0, baseline_smape=1.0)
    assert str(error.value) == "baseline_smape and baseline_mase must be provided together"


@pytest.mark.parametrize("text,name", [("H", "hourly"), ("h", "hourly"), ("hour", "hourly"), ("hourly", "hourly"),
                                       ("D", "daily"), ("d", "daily"), ("day", "daily"), ("daily", "daily"),
                                       ("W", "weekly"), ("w", "weekly"), ("week", "weekly"), ("weekly", "weekly")])
def test_parse_frequency(text, name):
    assert _native.forecast_parse_frequency(text) == name


@pytest.mark.parametrize("text", [" D", "Daily", "M", ""])
def test_parse_frequency_refusals(text):
    with pytest.raises(ValueError) as error:
        _native.forecast_parse_frequency(text)
    assert str(error.value) == f"invalid input: unsupported forecast frequency {text}; expected H, D, or W"
