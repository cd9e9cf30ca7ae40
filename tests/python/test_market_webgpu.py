"""The market forecaster's joint heads on the WebGPU backend (the software adapter), in a child
process: one dense layer per step evaluates every lane's heads once the workload reaches 16384."""

from pathlib import Path

import numpy as np
import pytest

from webgpu_helpers import webgpu_backends_child

CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from ferrolinde import _native
from test_market import panel_data, frame_of

out = {"available": _native.deep_available_backends_value()}
if "webgpu" in out["available"]:
    def fitted(lanes, backend):
        model = _native.MarketStructureForecaster(backend=backend, neural_epochs=2, head_epochs=2,
                                                  calibrate_intervals=False)
        model.fit(frame_of(panel_data(lanes=lanes, times=21, seed=4)))
        return model
    calendar = [[0.0]] * 3
    for lanes in (5, 150):
        cpu = fitted(lanes, "cpu")
        state = json.loads(cpu.to_json())
        state["config"]["backend"] = "webgpu"
        moved = _native.MarketStructureForecaster.from_json(json.dumps(state))
        out[str(lanes)] = [json.loads(model.predict_json(3, calendar)) for model in (cpu, moved)]
    trained = fitted(150, "webgpu")
    out["trained_backend"] = trained.backend()
    out["trained_rows"] = len(json.loads(trained.predict_json(3, calendar)))
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    return webgpu_backends_child(CHILD, str(Path(__file__).parent), timeout=600)


def values(rows):
    return np.array([[row[key] for key in ("primary", "primary_lower", "primary_upper", "secondary")] for row in rows])


def test_small_workloads_stay_on_the_cpu(webgpu_run):
    # 5 lanes × 23 features × 5 outputs is below 16384: the same 64-bit dot products.
    cpu, moved = webgpu_run["5"]
    assert moved == cpu


def test_large_workloads_run_the_heads_as_one_dense_layer(webgpu_run):
    cpu, moved = webgpu_run["150"]
    assert [(row["lane_id"], row["timestamp"], row["horizon"]) for row in moved] == \
        [(row["lane_id"], row["timestamp"], row["horizon"]) for row in cpu]
    assert moved != cpu  # single precision shows
    np.testing.assert_allclose(values(moved), values(cpu), rtol=1e-5)
    assert webgpu_run["trained_backend"] == "webgpu"
    assert webgpu_run["trained_rows"] == 450
