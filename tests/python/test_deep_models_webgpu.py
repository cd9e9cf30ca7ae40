"""The deep models on the WebGPU backend (the software adapter), in a child process: the f32
accelerated trainer, the accelerated Gram products of the temporal fit, and batched predictions
above the CPU threshold, each against a CPU or f64 reference within single-precision tolerance."""

import math
from pathlib import Path

import pytest

import deep_reference as ref
from webgpu_helpers import webgpu_backends_child

CHILD = r"""
import json, math, sys
from ferrolinde import _native

out = {"available": _native.deep_available_backends_value()}
if "webgpu" in out["available"]:
    rows = [[math.sin(i), math.cos(0.7 * i), (i % 5) * 0.2] for i in range(40)]
    targets = [0.5 * r[0] - r[1] + 0.3 for r in rows]
    # The software adapter stops shader loops after 65535 iterations; 240 epochs over 4 rows stay below.
    service = [{"baseline_value": 1.0, "actual_value": 1.0 + t, "features": r} for r, t in zip(rows[:4], targets)]
    out["service"] = json.loads(_native.deep_service_residual_fit_value(json.dumps(service), "webgpu"))
    panel = [[math.sin(0.3 * t + e) + 0.02 * t for e in range(4)] for t in range(40)]
    out["temporal"] = [json.loads(_native.deep_temporal_entity_predict_value(
        _native.deep_temporal_entity_fit_value(json.dumps(panel), 5, 2, backend), 3)) for backend in ("cpu", "webgpu")]
    event = json.loads(_native.deep_event_outcome_fit_value(json.dumps(rows), [float(t > 0) for t in targets], "cpu"))
    many = [[math.sin(0.01 * i), math.cos(0.03 * i), (i % 7) * 0.1] for i in range(2100)]
    webgpu_backend = out["service"]["backend"]
    out["event"] = [json.loads(_native.deep_event_outcome_predict_value(json.dumps(dict(event, backend=b)),
                                                                        json.dumps(many)))
                    for b in (event["backend"], webgpu_backend)]
    pairs = [{"source_id": f"s{i % 7}", "target_id": f"t{i % 5}", "features": [math.sin(i), math.cos(i)],
              "target": 1.0 + (i % 3)} for i in range(30)]
    options = json.dumps({"architecture": "pair_embedding_mlp", "embedding_dim": 2, "hidden_dim": 3,
                          "pair_bucket_count": 8, "epochs": 5})
    artifact = json.loads(_native.deep_directional_pair_fit_value(json.dumps(pairs), options, "webgpu"))
    out["pair_backend"] = artifact["backend"]["selected"]
    scored = [dict(pairs[i % 30], features=[math.sin(0.1 * i), 0.5]) for i in range(600)]
    out["pair"] = [_native.deep_directional_pair_predict_artifact_value(
        json.dumps(dict(artifact, backend=b)), json.dumps(scored)) for b in (event["backend"], artifact["backend"])]
    out["rows"], out["targets"] = rows, targets
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    return webgpu_backends_child(CHILD, str(Path(__file__).parent), timeout=600)


def accelerated_trainer(rows, targets, means, intercept):
    """The accelerator's per-row squared-error trainer (no weight decay, learning rate 0.02), in f64."""
    width = len(rows[0])
    hidden = min(max(width, 2), 8)
    w1 = [[float(((j + 1) * (i + 3)) % 7 - 3) * 0.03 for i in range(width)] for j in range(hidden)]
    b1 = [0.0] * hidden
    w2 = [0.05 if j % 2 == 0 else -0.05 for j in range(hidden)]
    b2 = intercept
    for _ in range(240):
        for x, t in zip(rows, targets):
            xc = [x[k] - means[k] for k in range(width)]
            act = [math.tanh(sum(w1[j][k] * xc[k] for k in range(width)) + b1[j]) for j in range(hidden)]
            g = 2.0 * (b2 + sum(a * w for a, w in zip(act, w2)) - t)
            b2 -= 0.02 * g
            for j in range(hidden):
                a = math.tanh(sum(w1[j][k] * xc[k] for k in range(width)) + b1[j])
                old = w2[j]
                w2[j] -= 0.02 * g * a
                delta = (1.0 - a * a) * (g * old) * 0.02
                b1[j] -= delta
                for k in range(width):
                    w1[j][k] -= xc[k] * delta
    return w1, b1, w2, b2


def test_service_residual_trains_on_the_accelerator(webgpu_run):
    artifact = webgpu_run["service"]
    assert artifact["backend"]["selected"] == "webgpu"
    rows, targets = webgpu_run["rows"][:4], webgpu_run["targets"][:4]
    w1, b1, w2, b2 = accelerated_trainer(rows, targets, ref.column_means(rows), ref.plain_sum(targets) / len(targets))
    assert artifact["intercept"] == pytest.approx(b2, abs=1e-3)
    for got, expected in zip(artifact["hidden_weights"], w1):
        assert got == pytest.approx(expected, abs=1e-3)
    assert artifact["output_weights"] == pytest.approx(w2, abs=1e-3)


def test_temporal_gram_products_on_the_accelerator(webgpu_run):
    cpu, webgpu = webgpu_run["temporal"]
    for cpu_row, gpu_row in zip(cpu, webgpu):
        assert gpu_row == pytest.approx(cpu_row, rel=1e-3, abs=1e-3)


def test_batched_predictions_above_the_threshold(webgpu_run):
    cpu, webgpu = webgpu_run["event"]
    assert [p["logit"] for p in webgpu] == pytest.approx([p["logit"] for p in cpu], abs=1e-5)
    assert webgpu_run["pair_backend"] == "webgpu"
    cpu_scores, gpu_scores = webgpu_run["pair"]
    assert gpu_scores == pytest.approx(cpu_scores, abs=1e-5)
