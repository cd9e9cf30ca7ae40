import threading

import numpy as np
import pytest
from sklearn.metrics import mean_absolute_error, mean_squared_error

from ferrolinde import _native
from local_forecast_data import frame, synthetic_panel

Backtester = _native.RollingOriginBacktester
Splitter = _native.RollingOriginSplitter

MODELS = [
    ("run_naive", lambda: _native.NaiveForecaster()),
    ("run_seasonal_naive", lambda: _native.SeasonalNaiveForecaster(7)),
    ("run_theta", lambda: _native.ThetaForecaster()),
    ("run_optimized_theta", lambda: _native.OptimizedThetaForecaster()),
    ("run_ets", lambda: _native.ETSForecaster()),
    ("run_arima", lambda: _native.ArimaForecaster(1, 0, 0)),
    ("run_auto_arima", lambda: _native.AutoARIMAForecaster(1, 1, 1)),
    ("run_ferrolinde_lag", lambda: _native.FerrolindeLagForecaster(
        lags=[1, 2, 7], rolling_windows=[3], rolling_std_windows=[3], rolling_min_windows=[3],
        rolling_max_windows=[3], n_estimators=10)),
]


def panel():
    return frame(synthetic_panel(3, 40, seed=5))


def rows_before(rows, timestamp):
    return [row for row in rows if row[1] < timestamp]


@pytest.mark.parametrize("method, make", MODELS, ids=[m for m, _ in MODELS])
def test_each_fold_is_an_independent_fit_scored_like_scikit_learn(method, make):
    data = panel()
    rows = data.rows()
    backtester = Backtester(Splitter(3, 4, 24, None, 3, "expanding"), mase_seasonality=1)
    model = make()
    result = getattr(backtester, method)(model, data)
    assert [f.fold.fold_id for f in result.folds] == ["fold_0000", "fold_0001", "fold_0002"]
    maes, rmses = [], []
    for fold_result in result.folds:
        fold = fold_result.fold
        training = _native.ForecastFrame([rows[i] for i in fold.train_indices], "D")
        reference = make()
        reference.fit(training)
        got = fold_result.predictions
        assert got == reference.predict(3).predictions()
        actual = {(rows[i][0], rows[i][1][:10]): rows[i][2] for i in fold.validation_indices}
        y_true = [actual[(p[0], p[1][:10])] for p in got]
        y_pred = [p[4] for p in got]
        assert fold_result.metrics.mae == pytest.approx(mean_absolute_error(y_true, y_pred), rel=1e-12)
        assert fold_result.metrics.rmse == pytest.approx(np.sqrt(mean_squared_error(y_true, y_pred)), rel=1e-12)
        assert fold_result.metrics.mase is not None
        maes.append(fold_result.metrics.mae)
        rmses.append(fold_result.metrics.rmse)
    assert result.metrics.mae == pytest.approx(np.mean(maes), rel=1e-12)
    assert result.metrics.rmse == pytest.approx(np.mean(rmses), rel=1e-12)


def test_the_model_is_unchanged_by_a_backtest():
    data = panel()
    backtester = Backtester(Splitter.expanding(2, 30))
    fitted = _native.ThetaForecaster()
    fitted.fit(frame({"z": [1.0, 3.0, 2.0, 5.0, 4.0]}))
    before = fitted.predict(2).to_json()
    backtester.run_theta(fitted, data)
    assert fitted.predict(2).to_json() == before
    unfitted = _native.NaiveForecaster()
    backtester.run_naive(unfitted, data)
    with pytest.raises(ValueError):
        unfitted.predict(1)


def test_constructor_and_attributes():
    splitter = Splitter(2, 3, 10, 20, 4, "sliding")
    backtester = Backtester(splitter=splitter)
    assert backtester.mase_seasonality is None
    copy = backtester.splitter
    assert copy is not splitter and copy is not backtester.splitter
    assert (copy.horizon, copy.step, copy.min_train_size, copy.max_train_size, copy.n_splits, copy.window) == (
        2, 3, 10, 20, 4, "sliding")
    assert Backtester(splitter, 7).mase_seasonality == 7
    with pytest.raises(ValueError, match=r"^invalid input: MASE seasonality must be positive$"):
        Backtester(splitter, 0)
    with pytest.raises(OverflowError):
        Backtester(splitter, -1)
    with pytest.raises(TypeError, match="splitter"):
        Backtester(object())
    with pytest.raises(TypeError, match="mase_seasonality"):
        Backtester(splitter, "7")
    assert Backtester.__text_signature__ == "(splitter, mase_seasonality=None)" or "splitter" in Backtester.__doc__


def test_without_seasonality_mase_is_absent():
    result = Backtester(Splitter.expanding(2, 30)).run_naive(_native.NaiveForecaster(), panel())
    assert result.metrics.mase is None
    assert all(fold.metrics.mase is None for fold in result.folds)


def test_a_model_of_another_class_is_refused_naming_model():
    backtester = Backtester(Splitter.expanding(2, 30))
    data = panel()
    with pytest.raises(TypeError, match="model"):
        backtester.run_ets(_native.ThetaForecaster(), data)
    with pytest.raises(TypeError, match="model"):
        backtester.run_naive(data, data)
    with pytest.raises(TypeError, match="frame"):
        backtester.run_naive(_native.NaiveForecaster(), "frame")


def test_split_and_fold_failures_raise_value_error():
    backtester = Backtester(Splitter(2, 2, 4, None, None, "expanding"))
    with pytest.raises(ValueError, match="rolling-origin split"):
        backtester.run_naive(_native.NaiveForecaster(), frame({"a": [1.0, 2.0]}))
    ragged = _native.ForecastFrame(
        [("a", f"2024-01-{d:02d}", float(d)) for d in range(1, 13)]
        + [("b", f"2024-01-{d:02d}", 2.0 * d) for d in range(1, 9)], "D")
    with pytest.raises(ValueError, match=r"^invalid input: fold fold_0002 produced 4 predictions for 2 validation rows$"):
        backtester.run_naive(_native.NaiveForecaster(), ragged)


def test_runs_from_several_threads_agree():
    data = panel()
    backtester = Backtester(Splitter.expanding(3, 30), 1)
    model = _native.ThetaForecaster()
    expected = backtester.run_theta(model, data).to_json()
    results = [None] * 4

    def run(index):
        results[index] = backtester.run_theta(model, data).to_json()

    threads = [threading.Thread(target=run, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4
