"""Ctrl-C during a neural forecaster fit: KeyboardInterrupt within two seconds of the signal, and
the forecaster predicts exactly as it did before the interrupted call (nothing of it installed)."""
import json
import subprocess
import sys

import pytest

INTERRUPTED_FIT = r"""
import json, math, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[2])
from neural_panel_data import frame
from ferrolinde import _native as native

kind = sys.argv[1]

def panel(series, length):
    ids = [f"o{k % 7}:d{k}" for k in range(series)]
    return frame({series_id: ([math.sin(0.3 * t + k) + 0.01 * t for t in range(length)], None)
                  for k, series_id in enumerate(ids)})

def make():
    if kind == "nbeats":
        return native.NBeatsForecaster(input_size=8, hidden_size=64, epochs=400, backend="cpu")
    options = dict(n_lags=8, epochs=400, ar_layers=[32, 32], n_changepoints=2, backend="cpu")
    if kind == "lane":
        return native.LaneNeuralPanelForecaster(embedding_dim=2, **options)
    return native.NeuralPanelForecaster(**options)

model = make()
small = panel(2, 20)
start = time.perf_counter()
model.fit(small)
per_window = (time.perf_counter() - start) / (2 * 12)
before = model.predict(3).to_json()
# Enough series that the fit surely outlasts the signal on a slow machine (estimated 40 s or more).
length = 60
series = max(4, min(400, int(40 / (per_window * (length - 8)))))
big = panel(series, length)
signalled = []
def interrupt():
    signalled.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(1.0, interrupt).start()
try:
    model.fit(big)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
latency = time.perf_counter() - signalled[0] if signalled else None
print(json.dumps({"outcome": outcome, "latency": latency, "same": model.predict(3).to_json() == before,
                  "series": series}))
"""


@pytest.mark.parametrize("kind", ["panel", "lane", "nbeats"])
def test_ctrl_c_stops_a_fit_and_keeps_the_previous_model(kind):
    tests = str(__import__("pathlib").Path(__file__).parent)
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_FIT, kind, tests], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted", result
    assert result["latency"] < 2.0, result
    assert result["same"], result
