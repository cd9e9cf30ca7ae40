"""Ctrl-C during long forecasting fits: the fit stops with KeyboardInterrupt soon after the signal and
the object keeps the model it had before the call (a subprocess per family, so the signal reaches
only the process under test)."""
import json
import subprocess
import sys

import pytest

# Each family fits a small frame first, then a large one that takes far longer than the signal's
# delay even on a fast machine (the lag model: 600,000 rows and 400 trees; AutoARIMA: 2,000 series
# searched over the whole order grid), so the signal always lands inside the second fit. The run
# ends as soon as the interrupt arrives. "last_stretch" fits one long series with ARIMA(8, 0, 8),
# whose fit of a single series looks for the signal only when it starts: the signal comes while
# the fit runs on, the fit completes, and the pending signal must still keep its result out of
# the object. The "reconcile_" kinds call a module function: on a star of 2,000,000 leaves, whose
# hierarchy takes seconds to build; on a caterpillar (a spine of 3,000 nodes with a leaf each) with
# 3,100 residual columns, whose 3,000 x 3,000 aggregate system takes seconds to form and factor; and
# on 100,001 nodes with a float64 array of 400 residual columns.
INTERRUPTED_FIT = r"""
import datetime, json, os, signal, sys, threading, time
import numpy as np
from ferrolinde import _native

kind = sys.argv[1]


def frame(series_count, length, seed, frequency="D"):
    step = datetime.timedelta(hours=1) if frequency == "H" else datetime.timedelta(days=1)
    dates = [(datetime.datetime(2000, 1, 1) + step * index).isoformat() for index in range(length)]
    rng = np.random.default_rng(seed)
    season = 10.0 * np.sin(np.arange(length) * 2.0 * np.pi / 7.0)
    values = (50.0 + season[None, :] + rng.normal(0.0, 2.0, (series_count, length))).tolist()
    rows = [(f"s{series:05d}", date, value) for series in range(series_count) for date, value in zip(dates, values[series])]
    return _native.ForecastFrame(rows, frequency)


delay = 1.0
if kind.startswith("reconcile_"):
    # A module function keeps no state: the "model" is a stand-in whose fit is the long call.
    rng = np.random.default_rng(0)
    if kind == "reconcile_hierarchy_build":
        nodes = [("total", None)] + [(f"leaf{k:08d}", "total") for k in range(2_000_000)]
        arguments = {"method": "bottom_up"}
    elif kind == "reconcile_caterpillar":
        spine = 3000
        nodes = [("c0", None)] + [(f"c{k}", f"c{k - 1}") for k in range(1, spine)]
        nodes += [(f"l{k}", f"c{k}") for k in range(spine - 1)]
        arguments = {"method": "min_trace", "residuals": rng.normal(0.0, 1.0, (len(nodes), 3100)), "shrinkage": 0.5}
    else:
        regions = 20000
        nodes = [("total", None)] + [(f"r{r}", "total") for r in range(regions)]
        nodes += [(f"r{r}l{k}", f"r{r}") for r in range(regions) for k in range(4)]
        arguments = {"method": "min_trace", "residuals": rng.normal(0.0, 1.0, (len(nodes), 400))}
    forecasts = rng.normal(100.0, 10.0, (len(nodes), 4))

    class Reconciliation:
        def fit(self, _frame):
            _native.forecast_hierarchy_reconcile_value(nodes, forecasts, backend="cpu", **arguments)

        def predict(self, _horizon):
            return self

        def predictions(self):
            return None

        def metadata_json(self):
            return None

    model, small, large = Reconciliation(), None, None
elif kind == "lag":
    model = _native.FerrolindeLagForecaster(n_estimators=400)
    small, large = frame(3, 60, 1), frame(1500, 400, 2)
elif kind == "auto_arima":
    model = _native.AutoARIMAForecaster(max_p=8, max_d=2, max_q=8)
    small, large = frame(3, 60, 1), frame(2000, 100, 2)
else:
    model = _native.ArimaForecaster(p=8, d=0, q=8)
    small, large = frame(1, 60, 1, "H"), frame(1, 400000, 2, "H")
    delay = 0.2

if small is not None:
    model.fit(small)
before = model.predict(5).predictions()
before_metadata = model.metadata_json()
threading.Timer(delay, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    model.fit(large)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
elapsed = time.perf_counter() - start
after = model.predict(5).predictions()
print(json.dumps({"outcome": outcome, "elapsed": elapsed, "same_predictions": after == before,
                  "same_metadata": model.metadata_json() == before_metadata}))
"""


@pytest.mark.parametrize("kind", ["lag", "auto_arima", "last_stretch", "reconcile_hierarchy_build",
                                  "reconcile_caterpillar", "reconcile_large_array"])
def test_ctrl_c_stops_a_long_forecasting_fit_and_keeps_the_previous_model(kind):
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_FIT, kind], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted", result
    if kind != "last_stretch":
        # The signal comes 1 s into the fit; KeyboardInterrupt must follow within 2 s of it (the
        # last-stretch fit runs to its end by design: only what it leaves behind is tested).
        assert result["elapsed"] < 3.0, result
    assert result["same_predictions"], result
    assert result["same_metadata"], result
