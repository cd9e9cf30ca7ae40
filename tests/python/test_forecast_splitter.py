import datetime as dt
import inspect
import json

import numpy as np
import pytest

from ferrolinde import _native

Splitter = _native.RollingOriginSplitter
Frame = _native.ForecastFrame

DAY0 = dt.date(2024, 1, 1)


def day(n):
    """The timestamp text of day n (1 = 2024-01-01)."""
    return (DAY0 + dt.timedelta(days=n - 1)).isoformat()


def daily_frame(series_days):
    """A daily frame; `series_days` maps a series id to its (first, last) day."""
    rows = [(sid, day(n), float(n)) for sid, (first, last) in series_days.items() for n in range(first, last + 1)]
    return Frame(rows, "D")


def expected_folds(timestamps, rows, horizon, step, min_train, max_train, n_splits):
    """The folds enumerated by hand: (train positions, validation positions, train days, validation days)."""
    folds = []
    origin = min_train
    while origin + horizon <= len(timestamps):
        start = origin - min(max_train, origin) if max_train is not None else 0
        train, valid = set(timestamps[start:origin]), set(timestamps[origin:origin + horizon])
        folds.append(([i for i, r in enumerate(rows) if r[1] in train], [i for i, r in enumerate(rows) if r[1] in valid],
                      timestamps[start], timestamps[origin - 1], timestamps[origin], timestamps[origin + horizon - 1]))
        origin += step
    return folds[-n_splits:] if n_splits is not None else folds


@pytest.mark.parametrize("seed", range(8))
def test_random_panels_match_a_hand_enumeration(seed):
    rng = np.random.default_rng(seed)
    series = {f"s{k}": tuple(sorted(rng.integers(1, 25, 2))) for k in range(rng.integers(1, 4))}
    frame = daily_frame(series)
    rows = frame.rows()
    timestamps = sorted({r[1] for r in rows})
    horizon, step, min_train = int(rng.integers(1, 4)), int(rng.integers(1, 4)), int(rng.integers(1, 5))
    max_train = None if rng.random() < 0.5 else int(min_train + rng.integers(0, 4))
    n_splits = None if rng.random() < 0.5 else int(rng.integers(1, 5))
    window = "sliding" if max_train is not None and rng.random() < 0.5 else "expanding"
    splitter = Splitter(horizon, step, min_train, max_train, n_splits, window)
    expected = expected_folds(timestamps, rows, horizon, step, min_train, max_train, n_splits)
    if len(timestamps) <= horizon or not expected:
        with pytest.raises(ValueError):
            splitter.split(frame)
        with pytest.raises(ValueError):
            splitter.n_splits_for_frame(frame)
        return
    folds = splitter.split(frame)
    assert splitter.n_splits_for_frame(frame) == len(folds) == len(expected)
    for number, (fold, (train, valid, t0, t1, v0, v1)) in enumerate(zip(folds, expected)):
        assert fold.fold_id == f"fold_{number:04d}"
        assert (fold.train_indices, fold.validation_indices) == (train, valid)
        assert (fold.train_start, fold.train_end, fold.validation_start, fold.validation_end) == (t0, t1, v0, v1)
        assert (fold.horizon, fold.step) == (horizon, step)
        metadata = json.loads(fold.metadata_json())
        assert metadata == {"origin_timestamp": t1, "train_size": len(train), "validation_size": len(valid),
                            "train_timestamp_count": timestamps.index(t1) - timestamps.index(t0) + 1,
                            "validation_timestamp_count": horizon,
                            "series_count": len({rows[i][0] for i in valid})}


def test_ten_days_with_the_defaults():
    folds = Splitter(2).split(daily_frame({"s": (1, 10)}))
    assert [f.fold_id for f in folds] == [f"fold_{n:04d}" for n in range(8)]
    assert (folds[0].train_indices, folds[0].validation_indices) == ([0], [1, 2])
    assert folds[-1].train_indices == list(range(8))
    last_three = Splitter(2, n_splits=3).split(daily_frame({"s": (1, 10)}))
    assert [f.fold_id for f in last_three] == ["fold_0000", "fold_0001", "fold_0002"]
    assert [f.train_end for f in last_three] == [f"{day(n)}T00:00:00" for n in (6, 7, 8)]
    capped = Splitter(2, max_train_size=3).split(daily_frame({"s": (1, 10)}))
    assert [f.to_json() for f in capped] == [
        f.to_json() for f in Splitter(2, max_train_size=3, window="sliding").split(daily_frame({"s": (1, 10)}))]
    assert max(len(f.train_indices) for f in capped) == 3


def test_fold_json_and_timestamps():
    frame = Frame([("s", f"2024-01-{d:02d}", float(d)) for d in range(1, 8)], "D")
    fold = Splitter(1, min_train_size=6).split(frame)[0]
    assert fold.train_end == "2024-01-06T00:00:00"
    assert fold.metadata_json() == (
        '{"origin_timestamp":"2024-01-06T00:00:00","train_size":6,"validation_size":1,"train_timestamp_count":6,'
        '"validation_timestamp_count":1,"series_count":1}')
    assert fold.to_json() == (
        '{"fold_id":"fold_0000","train_indices":[0,1,2,3,4,5],"validation_indices":[6],'
        '"train_start":"2024-01-01T00:00:00","train_end":"2024-01-06T00:00:00",'
        '"validation_start":"2024-01-07T00:00:00","validation_end":"2024-01-07T00:00:00","horizon":1,"step":1,'
        f'"metadata":{fold.metadata_json()}}}')
    # A fraction of a second is kept (RFC 3339 texts carry one); copies are new objects every time.
    fractional = Frame([("s", "2024-01-01T00:00:00.5Z", 1.0), ("s", "2024-01-01T01:00:00.5Z", 2.0)], "H")
    split = Splitter(1).split(fractional)[0]
    assert split.validation_start == "2024-01-01T01:00:00.500"
    assert split.train_indices is not split.train_indices and split.train_indices == split.train_indices


SETTING_REFUSALS = [
    ((0, 0), {}, "invalid input: forecast horizon must be positive"),
    ((1, 0), {}, "invalid input: rolling-origin step must be positive"),
    ((1,), {"min_train_size": 0}, "invalid input: min_train_size must be positive"),
    ((1,), {"min_train_size": 3, "max_train_size": 2},
     "invalid input: max_train_size must be greater than or equal to min_train_size"),
    ((1,), {"window": "sliding"}, "invalid input: sliding forecast windows require max_train_size"),
    ((1,), {"n_splits": 0}, "invalid input: n_splits must be positive when provided"),
    ((1,), {"window": "Expanding"}, "forecast window must be 'expanding' or 'sliding'"),
    ((0,), {"window": " sliding"}, "forecast window must be 'expanding' or 'sliding'"),
]


@pytest.mark.parametrize("args,kwargs,message", SETTING_REFUSALS)
def test_setting_refusals(args, kwargs, message):
    with pytest.raises(ValueError) as error:
        Splitter(*args, **kwargs)
    assert str(error.value) == message


def test_static_constructors_and_attributes():
    with pytest.raises(ValueError) as error:
        Splitter.sliding(3, 5, 4)
    assert str(error.value) == "invalid input: max_train_size must be greater than or equal to min_train_size"
    expanding = Splitter.expanding(3, 5)
    assert (expanding.horizon, expanding.step, expanding.min_train_size, expanding.max_train_size,
            expanding.n_splits, expanding.window) == (3, 1, 5, None, None, "expanding")
    sliding = Splitter.sliding(3, 4, 5)
    assert (sliding.max_train_size, sliding.window) == (5, "sliding")
    full = Splitter(horizon=2, step=3, min_train_size=4, max_train_size=6, n_splits=7, window="sliding")
    assert (full.horizon, full.step, full.min_train_size, full.max_train_size, full.n_splits) == (2, 3, 4, 6, 7)


def test_split_refusals():
    with pytest.raises(ValueError) as error:
        Splitter(3).split(daily_frame({"s": (1, 3)}))
    assert str(error.value) == (
        "invalid input: rolling-origin split requires more than 3 distinct timestamps for horizon 3, got 3")
    with pytest.raises(ValueError) as error:
        Splitter(3, min_train_size=2).n_splits_for_frame(daily_frame({"s": (1, 4)}))
    assert str(error.value) == (
        "invalid input: rolling-origin split produced no folds: 4 timestamps cannot satisfy min_train_size 2 and "
        "horizon 3")
    with pytest.raises(TypeError) as error:
        Splitter(1).split([("s", "2024-01-01", 1.0)])
    assert str(error.value) == "argument 'frame': 'list' object cannot be converted to 'ForecastFrame'"
    with pytest.raises(OverflowError):
        Splitter(-1)
    with pytest.raises(TypeError, match="argument 'n_splits'"):
        Splitter(1, n_splits="2")


def test_late_series_in_a_panel():
    folds = Splitter(2, min_train_size=5).split(daily_frame({"A": (1, 10), "B": (3, 10)}))
    first = folds[0]
    assert first.train_indices == [0, 1, 2, 3, 4, 10, 11, 12]
    assert first.validation_indices == [5, 6, 13, 14]
    assert json.loads(first.metadata_json())["series_count"] == 2
    early = Splitter(1, min_train_size=1).split(daily_frame({"A": (1, 4), "B": (4, 4)}))
    assert [json.loads(f.metadata_json())["series_count"] for f in early] == [1, 1, 2]


def test_fold_classes_cannot_be_instantiated():
    for cls in (_native.ForecastFold, _native.BacktestFoldResult, _native.BacktestResult):
        with pytest.raises(TypeError):
            cls()


def test_signatures():
    assert str(inspect.signature(Splitter)) == (
        "(horizon, step=1, min_train_size=1, max_train_size=None, n_splits=None, window='expanding')")
    assert Splitter.sliding.__text_signature__ == "(horizon, min_train_size, max_train_size)"
    assert Splitter.expanding.__text_signature__ == "(horizon, min_train_size)"
    assert Splitter.split.__text_signature__ == "($self, frame)"
    assert Splitter.n_splits_for_frame.__text_signature__ == "($self, frame)"
    for name in ("metadata_json", "to_json"):
        assert getattr(_native.ForecastFold, name).__text_signature__ == "($self)"
    assert _native.BacktestFoldResult.to_json.__text_signature__ == "($self)"
    assert _native.BacktestResult.to_json.__text_signature__ == "($self)"


# --- Backtest results, from the test-only last-value backtest ---------------------------------------


def test_backtest_result_classes(testing):
    frame = daily_frame({"A": (1, 12), "B": (4, 12)})
    splitter = Splitter(3, step=2, min_train_size=6)
    result = testing.last_value_backtest(splitter, frame, mase_seasonality=1)
    folds = result.folds
    assert folds is not result.folds and [f.to_json() for f in folds] == [f.to_json() for f in result.folds]
    assert [f.fold.fold_id for f in folds] == [f.fold_id for f in splitter.split(frame)]
    first = folds[0]
    # Training ends on day 6 (A = 6, B = 6); the forecast of days 7 to 9 is 6 for both series.
    assert first.predictions == [(sid, f"{day(n)}T00:00:00", n - 6, "last_value", 6.0)
                                 for sid in ("A", "B") for n in (7, 8, 9)]
    assert first.metrics.mae == pytest.approx(2.0) and first.metrics.mase == pytest.approx(2.0)
    means = {name: np.mean([getattr(f.metrics, name) for f in folds])
             for name in ("mae", "rmse", "normalized_rmse", "wape", "smape", "bias", "mase")}
    for name, value in means.items():
        assert getattr(result.metrics, name) == pytest.approx(value, rel=1e-15)
    document = json.loads(result.to_json())
    assert list(document) == ["folds", "metrics"]
    assert document["folds"][0] == json.loads(first.to_json())
    assert list(document["folds"][0]) == ["fold", "metrics", "predictions"]
    assert document["folds"][0]["predictions"][0] == {
        "series_id": "A", "timestamp": f"{day(7)}T00:00:00", "horizon": 1, "model": "last_value", "mean": 6.0}
    assert json.loads(first.fold.to_json()) == document["folds"][0]["fold"]


def test_backtest_without_mase_or_folds(testing):
    frame = daily_frame({"A": (1, 9)})
    result = testing.last_value_backtest(Splitter(2, min_train_size=4), frame)
    assert result.metrics.mase is None and result.metrics.mae > 0
    empty = testing.last_value_backtest(Splitter(2, min_train_size=4), frame, keep_folds=0)
    assert empty.folds == [] and empty.metrics is None
    assert empty.to_json() == '{"folds":[],"metrics":null}'
