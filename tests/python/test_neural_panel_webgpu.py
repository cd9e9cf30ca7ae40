"""The neural panel forecaster on the WebGPU backend (the software adapter), in a child process."""

from pathlib import Path

import pytest

from webgpu_helpers import webgpu_backends_child

CHILD = r"""
import json, math, sys
sys.path.insert(0, sys.argv[1])
from ferrolinde import _native
from neural_panel_data import frame, weekly_panel

out = {"available": _native.deep_available_backends_value()}
if "webgpu" in out["available"]:
    def fitted(backend, **options):
        model = _native.NeuralPanelForecaster(backend=backend, **options)
        model.fit(weekly_panel())
        return model
    small = dict(n_lags=4, n_forecasts=2, quantiles=[0.1, 0.9], weekly_fourier_order=2, ar_layers=[8], epochs=5,
                 trend_mode="glocal")
    out["small"] = [json.loads(fitted(backend, **small).to_json()) for backend in ("cpu", "webgpu")]
    big = dict(n_lags=8, ar_layers=[2048], epochs=2)
    models = [fitted(backend, **big) for backend in ("cpu", "webgpu")]
    out["big"] = [[row[4] for row in model.predict(3).predictions()] for model in models]
    out["big_backend"] = json.loads(models[1].metadata_json())["config"]["backend"]
    # The CPU-trained network forecasting on the accelerator.
    state = json.loads(models[0].to_json())
    state["config"]["backend"] = json.loads(models[1].metadata_json())["config"]["backend"]
    moved = _native.NeuralPanelForecaster.from_json(json.dumps(state))
    out["moved"] = [row[4] for row in moved.predict(3).predictions()]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    return webgpu_backends_child(CHILD, str(Path(__file__).parent), timeout=600)


def test_small_work_stays_on_the_cpu_in_double_precision(webgpu_run):
    # The trend's ridge is always solved on the CPU in f64 and networks below 16384 weights train
    # and forecast on the CPU, so a WebGPU selection changes nothing but the stored selection.
    cpu, webgpu = webgpu_run["small"]
    assert webgpu["config"]["backend"]["selected"] == "webgpu"
    for state in (cpu, webgpu):
        del state["config"]["backend"]
    assert webgpu == cpu


def test_large_networks_run_on_the_accelerator_within_f32_tolerance(webgpu_run):
    cpu, webgpu = webgpu_run["big"]
    assert webgpu_run["big_backend"]["selected"] == "webgpu"
    # The same network forecasts alike: both dense passes compute in f32.
    assert webgpu_run["moved"] == pytest.approx(cpu, rel=1e-5, abs=1e-5)
    # Trained with f32 forward passes the network drifts further: Adam normalises every gradient,
    # so rounding that flips a tiny gradient (or a ReLU near 0) moves a weight by a full step.
    assert webgpu != cpu
    assert webgpu == pytest.approx(cpu, rel=2e-2, abs=2e-2)
