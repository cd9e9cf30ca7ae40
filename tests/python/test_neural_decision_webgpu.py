"""The single-precision WebGPU paths of N-BEATS / N-HiTS, the graph neural operator's diffusion and
the choice-set softmax (the software adapter, in a child process), against the CPU paths."""

from pathlib import Path

import pytest

from webgpu_helpers import webgpu_backends_child

CHILD = r"""
import json, math, sys
sys.path.insert(0, sys.argv[1])
from ferrolinde import _native
from neural_panel_data import frame

out = {"available": _native.deep_available_backends_value()}
if "webgpu" in out["available"]:
    # One window per series, so that training stays within the software adapter's loop limit, and
    # enough series that every forecast step (series x network inputs x 64 hidden units) passes the
    # accelerator's gate of 16384.
    def panel(rows):
        return frame({f"s{k:02d}": ([math.sin(t / 4.0 + k) + 0.01 * k * t for t in range(rows)], None)
                      for k in range(16)})
    for name, rows, make in (
            ("nbeats", 17, lambda b: _native.NBeatsForecaster(input_size=16, hidden_size=64, epochs=1, backend=b)),
            ("nhits", 33, lambda b: _native.NHiTSForecaster(input_size=32, hidden_size=64, epochs=1, backend=b))):
        forecasts = []
        for backend in ("cpu", "webgpu"):
            model = make(backend)
            model.fit(panel(rows))
            forecasts.append([row[4] for row in model.predict(3).predictions()])
        out[name] = forecasts
        out[name + "_backend"] = json.loads(make("webgpu").metadata_json())["backend"]
    nodes = 64
    field = [[math.sin(0.1 * t + 0.2 * v) for v in range(nodes)] for t in range(300)]
    coordinates = [[v / nodes, (v % 7) / 7.0] for v in range(nodes)]
    edges = [(v, (v + 1) % nodes, 0.5) for v in range(nodes)]
    out["operator"] = [json.loads(_native.deep_graph_neural_operator_predict_value(
        json.dumps(field), json.dumps(coordinates), edges, "[]", 0.6, 0.1, backend)) for backend in ("cpu", "webgpu")]
    candidates = [{"decision_id": f"d{k % 5}", "candidate_id": f"c{k}", "candidate_value": k % 7, "utility": k % 3}
                  for k in range(40)]
    out["choice"] = [json.loads(_native.deep_choice_set_transformer_report_value(json.dumps(candidates), 0.7, None,
                                                                                 backend))
                     for backend in ("cpu", "webgpu")]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    return webgpu_backends_child(CHILD, str(Path(__file__).parent), timeout=600)


@pytest.mark.parametrize("name", ["nbeats", "nhits"])
def test_block_forecasters_train_and_forecast_in_single_precision(webgpu_run, name):
    cpu, webgpu = webgpu_run[name]
    assert webgpu_run[name + "_backend"]["selected"] == "webgpu"
    assert len(cpu) == len(webgpu) == 48
    assert max(abs(a - b) for a, b in zip(cpu, webgpu)) < 1e-3
    assert cpu != webgpu


def test_operator_diffusion_in_single_precision(webgpu_run):
    cpu, webgpu = webgpu_run["operator"]
    assert webgpu["metadata"]["backend_selected"] == "webgpu"
    for key in ("future_field", "residual_field"):
        assert max(abs(a - b) for ra, rb in zip(cpu[key], webgpu[key]) for a, b in zip(ra, rb)) < 1e-5


def test_choice_set_softmax_in_single_precision(webgpu_run):
    cpu, webgpu = webgpu_run["choice"]
    assert webgpu["metadata"]["backend_selected"] == "webgpu"
    probabilities = [[row["choice_probability"] for row in report["predictions"]] for report in (cpu, webgpu)]
    assert max(abs(a - b) for a, b in zip(*probabilities)) < 1e-6
