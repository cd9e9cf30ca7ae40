"""The statistical forecasters against independent references (statsmodels fits with fixed
parameters, the series statsmodels ships), and their reproducibility."""

import json
import threading
import time
import warnings

import numpy as np
import pytest

from ferrolinde import _native
from local_forecast_data import frame, synthetic_panel

sm = pytest.importorskip("statsmodels.api")
from statsmodels.tsa.ar_model import AutoReg  # noqa: E402
from statsmodels.tsa.holtwinters import Holt  # noqa: E402


def nile():
    return sm.datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float)


def elnino():
    # Twelve monthly columns per year, read year by year into one monthly series.
    data = sm.datasets.elnino.load_pandas().data
    return data.drop(columns="YEAR").to_numpy(dtype=float).ravel()


def co2():
    # Weekly readings with gaps filled by linear interpolation.
    return sm.datasets.co2.load_pandas().data["co2"].interpolate().to_numpy(dtype=float)


def means(model, horizon):
    return np.array([p[4] for p in model.predict(horizon).predictions()])


@pytest.mark.parametrize("series, lags", [(nile, 1), (nile, 3), (elnino, 2), (co2, 4)])
def test_pure_autoregression_matches_autoreg(series, lags):
    y = series()
    model = _native.ArimaForecaster(p=lags, d=0, q=0)
    model.fit(frame({"s": y}))
    reference = AutoReg(y, lags=lags, trend="c").fit()
    expected = reference.predict(start=len(y), end=len(y) + 11)
    # Our normal equations carry a 1e-8 ridge; on these scales it moves nothing beyond 1e-7.
    np.testing.assert_allclose(means(model, 12), expected, rtol=1e-7)


def test_differenced_autoregression_matches_autoreg_on_the_differences():
    y = co2()[:600]
    model = _native.ArimaForecaster(p=2, d=1, q=0)
    model.fit(frame({"s": y}))
    differences = AutoReg(np.diff(y), lags=2, trend="c").fit()
    expected = y[-1] + np.cumsum(differences.predict(start=len(y) - 1, end=len(y) + 8))
    np.testing.assert_allclose(means(model, 10), expected, rtol=1e-9)


@pytest.mark.parametrize("alpha, beta", [(0.5, 0.1), (0.2, 0.0), (0.9, 0.6), (1.0, 1.0)])
def test_holt_matches_statsmodels_with_fixed_parameters(alpha, beta):
    y = nile()
    model = _native.ETSForecaster(alpha=alpha, beta=beta)
    model.fit(frame({"s": y}))
    # Our first row sets level y0 and trend y1 - y0; statsmodels starts from those as known values
    # one row later, so its fit of y[1:] is ours.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = Holt(y[1:], initialization_method="known", initial_level=y[0],
                         initial_trend=y[1] - y[0]).fit(smoothing_level=alpha, smoothing_trend=beta, optimized=False)
    np.testing.assert_allclose(model.fitted_values("s")[1:], reference.fittedvalues, rtol=1e-10)
    np.testing.assert_allclose(model.level_values("s")[1:], reference.level, rtol=1e-10)
    np.testing.assert_allclose(means(model, 6), reference.forecast(6), rtol=1e-10)


def test_real_series_panel_fits_every_model():
    # Three real series of different lengths and scales in one panel.
    panel = frame({"co2": co2()[:400], "elnino": elnino(), "nile": nile()})
    models = [_native.NaiveForecaster(), _native.SeasonalNaiveForecaster(12), _native.ThetaForecaster(),
              _native.OptimizedThetaForecaster(season_length=12, seasonality="additive"),
              _native.ETSForecaster(alpha=0.3, beta=0.05, gamma=0.1, season_length=12),
              _native.ArimaForecaster(p=2, d=1, q=1), _native.AutoARIMAForecaster()]
    for model in models:
        model.fit(panel)
        predictions = model.predict(24).predictions()
        assert len(predictions) == 72
        assert all(np.isfinite(p[4]) for p in predictions)
    selected = json.loads(models[-1].metadata_json())["selected_order"]
    assert set(selected) == {"p", "d", "q"}


def test_a_panel_of_200_series_predicts_bit_identically_on_repeated_runs():
    panel = frame(synthetic_panel(200, 90))
    for make in (lambda: _native.OptimizedThetaForecaster(season_length=7, seasonality="additive"),
                 lambda: _native.ETSForecaster(gamma=0.1, season_length=7),
                 lambda: _native.AutoARIMAForecaster(max_p=2, max_d=1, max_q=1)):
        first, second = make(), make()
        first.fit(panel)
        second.fit(panel)
        assert first.predict(28).predictions() == second.predict(28).predictions()
        assert first.metadata_json() == second.metadata_json()


def test_fit_holds_the_object_exclusively_while_other_threads_call_in():
    panel = frame(synthetic_panel(300, 120))
    model = _native.AutoARIMAForecaster(max_p=5, max_d=2, max_q=4)
    errors = []
    worker = threading.Thread(target=lambda: model.fit(panel))
    worker.start()
    deadline = time.monotonic() + 30
    while worker.is_alive() and time.monotonic() < deadline:
        try:
            model.metadata_json()
        except RuntimeError as error:
            errors.append(str(error))
            break
    worker.join()
    assert errors == ["Already mutably borrowed"]
    assert json.loads(model.metadata_json())["selected_order"] is not None
