"""The long_short_fusion profile, checkpoints, conformal intervals and the inventory and edge reports of
PaperGraphTransformerForecaster."""

import json
import math
import os
import pathlib
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
from scipy.stats import kendalltau

from ferrolinde import _native
from webgpu_helpers import expect_webgpu_child_ok

Model = _native.PaperGraphTransformerForecaster
Frame = _native.GraphTemporalFrame
NOT_FIT = "model must be fit before prediction"
# Weekly data with periodicity 4: patches of one step and a seasonal lag of four patches, so a
# lookback of 6 is long enough; 12 steps give five supervised windows.
FUSION = dict(lookback=6, hidden_size=4, attention_heads=2, experts=2, periodicity=4, recent_window=3, epochs=4,
              batch_size=2, learning_rate=0.01, weight_decay=0.0001)


def invalid(message):
    return "invalid graph temporal frame: " + message


def frame(steps=12, nodes=3, horizon=2, frequency="weekly", **extra):
    time = np.arange(steps)[:, None]
    node = np.arange(nodes)[None, :]
    target = 10.0 + 3.0 * np.sin(0.7 * time + node) + 0.5 * node
    indices = [(i + 1) % nodes for i in range(nodes)]
    return Frame.from_numpy([f"n{i}" for i in range(nodes)], list(range(steps)), target, list(range(nodes + 1)),
                            indices, [0.5 + 0.25 * i for i in range(nodes)], horizon, frequency, **extra)


def fusion(**changes):
    return Model("long_short_fusion", **{**FUSION, **changes})


@pytest.fixture(scope="module")
def fitted():
    model = fusion()
    model.fit(frame())
    return model


# --- long_short_fusion --------------------------------------------------------------------------


def test_fit_prints_its_progress(capfd):
    model = fusion()
    model.fit(frame())
    # Other libraries may write to the stream too (the GPU driver's notices).
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("LSTTN")]
    assert lines[:3] == ["LSTTN pretrain epoch 1/1 window 1/2 (1/2)", "LSTTN pretrain epoch 1/1 window 2/2 (2/2)",
                         "LSTTN caching frozen MST patch representations for 5 supervised windows (0.0 MiB)"]
    supervised = lines[3:]
    assert len(supervised) == 12
    for index, line in enumerate(supervised):
        epoch, batch = divmod(index, 3)
        assert re.fullmatch(rf"LSTTN supervised epoch {epoch + 1}/4 batch {batch + 1}/3 \({index + 1}/12\) "
                            r"loss=\d+\.\d{8}", line), line
    memory = json.loads(model.memory_telemetry_json())
    assert memory["frozen_patch_cache_bytes"] == 4 * 5 * 6 * 3 * 4


def test_forecasts_are_values_and_reproducible(fitted):
    forecast = np.array(fitted.predict(5))
    assert forecast.shape == (5, 3) and np.isfinite(forecast).all()
    again = fusion()
    again.fit(frame())
    assert again.to_json() == fitted.to_json()
    np.testing.assert_array_equal(np.array(fitted.predict_median(5)), forecast)
    start, fits = fitted.historical_fits()
    assert start == 6 and np.array(fits).shape == (6, 3)
    # The text round trip forecasts alike.
    assert Model.from_json(fitted.to_json()).predict(5) == fitted.predict(5)
    report = json.loads(fitted.architecture_json())
    assert report["profile"] == "long_short_fusion" and len(report["components"]) == 13


def with_short_lag(model, lag):
    record = json.loads(model.to_json())
    record["trainable_state"]["periodic_short_lag"] = lag
    return json.dumps(record)


@pytest.mark.parametrize("lag", [5, 1000, 2 ** 31, 2 ** 63, 2 ** 64 - 1])
def test_a_stored_short_lag_beyond_the_period_is_refused(fitted, tmp_path, lag):
    text = with_short_lag(fitted, lag)
    (tmp_path / "model.json").write_text(text)
    for load in [lambda: Model.from_json(text), lambda: Model.load(tmp_path / "model.json")]:
        with pytest.raises(ValueError) as error:
            load()
        assert str(error.value) == invalid("invalid LSTTN state: trainable_state periodic_short_lag must not exceed "
                                           "periodicity")


def test_stored_short_lags_within_the_period_load(fitted):
    # The weekly fit stores the short lag 1; 0 stands for the period itself (4), so 0 and 4 forecast
    # alike, and every lag up to the period is one the model reads.
    assert json.loads(fitted.to_json())["trainable_state"]["periodic_short_lag"] == 1
    forecasts = {lag: Model.from_json(with_short_lag(fitted, lag)).predict(3) for lag in range(5)}
    assert forecasts[1] == fitted.predict(3)
    assert forecasts[0] == forecasts[4]
    assert forecasts[0] != forecasts[1]


THREADS_CHILD = """
import sys
import numpy as np
from ferrolinde import _native
steps, nodes = 16, 4
time = np.arange(steps)[:, None]
node = np.arange(nodes)[None, :]
target = 10.0 + 3.0 * np.sin(0.7 * time + node) + 0.5 * node
weights = np.ones((steps, nodes))
weights[11, 2] = 3.0
data = _native.GraphTemporalFrame.from_numpy([f"n{i}" for i in range(nodes)], list(range(steps)), target,
                                             list(range(nodes + 1)), [(i + 1) % nodes for i in range(nodes)],
                                             [0.5 + 0.25 * i for i in range(nodes)], 2, "weekly",
                                             target_weights=weights)
model = _native.PaperGraphTransformerForecaster("long_short_fusion", lookback=6, hidden_size=4, attention_heads=2,
                                                experts=2, periodicity=4, recent_window=3, epochs=4, batch_size=7)
model.fit(data)
print(model.to_json())
"""


@pytest.mark.parametrize("threads", ["2", "8"])
def test_fit_does_not_depend_on_the_thread_count(threads):
    """Batches of seven windows (and a last one of two) on a pool of 1, 2 and 8 threads: the windows of a
    batch run at once on reused workspaces and their gradients are summed in window order."""
    def fitted_text(count):
        env = dict(os.environ, FERROLINDE_NUM_THREADS=count)
        completed = subprocess.run([sys.executable, "-c", THREADS_CHILD], env=env, capture_output=True, text=True,
                                   timeout=120)
        assert completed.returncode == 0, completed.stderr
        return completed.stdout

    assert fitted_text(threads) == fitted_text("1")


def test_time_of_day_channel_and_masks():
    steps, nodes = 12, 3
    covariates = np.zeros((steps, nodes, 1))
    covariates[:, :, 0] = (np.arange(steps)[:, None] % 4) / 4.0
    mask = np.ones((steps, nodes), dtype=bool)
    mask[8, 1] = False
    model = fusion()
    model.fit(frame(covariates=covariates, covariate_roles=["time_of_day"], target_mask=mask,
                    target_weights=np.full((steps, nodes), 2.0)))
    assert np.isfinite(np.array(model.predict(3))).all()
    assert json.loads(model.to_json())["history_time_features"] is not None


# --- Checkpoints --------------------------------------------------------------------------------


def test_checkpoints_are_written_and_resumed(tmp_path, fitted):
    path = tmp_path / "nested" / "run.json"
    model = fusion()
    model.fit(frame(), checkpoint_path=path)
    assert model.to_json() == fitted.to_json()
    checkpoint = json.loads(path.read_text())
    assert list(checkpoint) == ["version", "architecture_fingerprint", "backbone_fingerprint",
                                "shard_data_fingerprint", "epoch_fingerprint", "config_json", "state",
                                "pretraining_completed", "supervised_batches_completed", "complete"]
    assert (checkpoint["version"], checkpoint["pretraining_completed"],
            checkpoint["supervised_batches_completed"], checkpoint["complete"]) == (3, 2, 12, True)
    assert json.loads(checkpoint["config_json"])["config"]["profile"] == "long_short_fusion"
    assert [entry.name for entry in path.parent.iterdir()] == ["run.json"]
    # A complete checkpoint leaves nothing to train: no progress line but the cache's.
    again = fusion()
    again.fit_checkpointed(frame(), str(path))
    assert again.to_json() == fitted.to_json()
    with pytest.raises(ValueError) as error:
        fusion(learning_rate=0.02).fit_checkpointed(frame(), path)
    assert str(error.value) == invalid(f"LSTTN checkpoint {path} has an incompatible architecture, backbone, "
                                       "shard data, or epoch identity")
    with pytest.raises(ValueError, match="^io error: "):
        fusion().fit(frame(), checkpoint_path=tmp_path / "nested")
    with pytest.raises(TypeError):
        fusion().fit_checkpointed(frame(), None)


@pytest.mark.parametrize("fit", [lambda model, data, path: model.fit(data, checkpoint_path=path),
                                 lambda model, data, path: model.fit_checkpointed(data, path)],
                         ids=["fit", "fit_checkpointed"])
def test_a_checkpoint_path_the_save_would_refuse_is_refused_before_training(tmp_path, capfd, fit):
    (tmp_path / "folder").mkdir()
    (tmp_path / "plain").write_text("not a folder")
    before = sorted(tmp_path.rglob("*"))
    cases = [(tmp_path / "folder", f"io error: {tmp_path / 'folder'} is not a regular file"),
             (tmp_path / "plain" / "deeper" / "run.json", f"io error: {tmp_path / 'plain'}: Not a directory")]
    for path, message in cases:
        model = fusion()
        with pytest.raises(ValueError) as error:
            fit(model, frame(), path)
        assert str(error.value) == message
        with pytest.raises(ValueError, match=NOT_FIT):
            model.predict(1)
    assert capfd.readouterr().err == ""  # not one pretraining step ran
    assert sorted(tmp_path.rglob("*")) == before


def test_checkpoint_resume_of_a_window_profile(tmp_path, capfd):
    small = dict(lookback=3, hidden_size=4, attention_heads=2, experts=2, periodicity=4, recent_window=2, epochs=2)
    path = tmp_path / "gated.json"
    reference = Model("gated_graph_temporal", **small)
    reference.fit(frame(steps=10, frequency="hourly"))
    model = Model("gated_graph_temporal", **small)
    model.fit(frame(steps=10, frequency="hourly"), checkpoint_path=path)
    assert model.to_json() == reference.to_json()
    checkpoint = json.loads(path.read_text())
    assert checkpoint["supervised_batches_completed"] == 12 and checkpoint["complete"] is True
    model.fit(frame(steps=10, frequency="hourly"), checkpoint_path=path)
    assert model.to_json() == reference.to_json()
    assert "LSTTN" not in capfd.readouterr().err


# --- Conformal intervals ------------------------------------------------------------------------


def conformal_reference(actual, median, forecast, alpha):
    residuals = np.abs(np.asarray(actual) - np.asarray(median))  # [origin][step][node]
    radii, coverage, counts = [], [], []
    for step in range(residuals.shape[1]):
        values = np.sort(residuals[:, step, :].ravel())
        count = values.size
        k = math.ceil((count + 1) * (1.0 - alpha))
        radius = values[min(count - 1, max(k, 1) - 1)]
        radii.append(radius)
        coverage.append(np.count_nonzero(values <= radius) / count)
        counts.append(count)
    radii = np.array(radii)
    forecast = np.asarray(forecast)
    return dict(lower=forecast - radii[:, None], median=forecast, upper=forecast + radii[:, None],
                radius_by_horizon=radii, calibration_coverage_by_horizon=coverage, calibration_count_by_horizon=counts)


@pytest.mark.parametrize("alpha", [0.1, 0.25, 0.7])
def test_conformal_intervals_match_numpy(fitted, alpha):
    rng = np.random.default_rng(7)
    actual = rng.normal(size=(3, 4, 3))
    median = rng.normal(size=(3, 4, 3))
    text = fitted.predict_conformal_json(4, actual.tolist(), median.tolist(), alpha)
    result = json.loads(text)
    assert list(result) == ["lower", "median", "upper", "radius_by_horizon", "calibration_coverage_by_horizon",
                            "calibration_count_by_horizon"]
    expected = conformal_reference(actual, median, fitted.predict(4), alpha)
    for key, value in expected.items():
        np.testing.assert_array_equal(np.array(result[key]), np.array(value), err_msg=key)


def test_conformal_order_statistic_and_refusals(fitted):
    # 27 residuals: 18 zeros, then 1 ... 9. At alpha 0.7, k = ceil(28 × 0.30000000000000004) = 9 picks
    # the last zero; at alpha 0.3, k = ceil(28 × 0.7) = 20 picks 2.
    actual = [[[float(value), 0.0, 0.0]] for value in range(1, 10)]
    median = [[[0.0, 0.0, 0.0]] for _ in range(9)]
    assert json.loads(fitted.predict_conformal_json(1, actual, median, 0.7))["radius_by_horizon"] == [0.0]
    result = json.loads(fitted.predict_conformal_json(1, actual, median, 0.3))
    assert result["radius_by_horizon"] == [2.0]
    assert result["calibration_coverage_by_horizon"] == [20 / 27]
    assert result["calibration_count_by_horizon"] == [27]
    default = json.loads(fitted.predict_conformal_json(1, actual, median))
    assert default == json.loads(fitted.predict_conformal_json(1, actual, median, 0.1))
    arguments = invalid("conformal calibration requires matching non-empty held-out actual and median arrays with "
                        "alpha in (0, 1)")
    for args, message in [
        ((1, actual, median, 0.0), arguments), ((1, actual, median, 1.0), arguments),
        ((1, actual, median[:3], 0.1), arguments), ((1, [], [], 0.1), arguments),
        ((2, actual, median, 0.1), invalid("calibration arrays must have shape [origins, forecast_horizon, nodes]")),
        ((1, actual, [[[float("nan")] * 3]] * 9, 0.1), invalid("calibration actual and median values must be finite")),
        ((0, actual, median, 0.1), invalid("prediction horizon must be positive")),
    ]:
        with pytest.raises(ValueError) as error:
            fitted.predict_conformal_json(*args)
        assert str(error.value) == message
    with pytest.raises(TypeError):
        fitted.predict_conformal_json(1, actual, median, alpha=None)
    with pytest.raises(TypeError):
        fitted.predict_conformal_json(1, "rows", median)


# --- Parameter inventory and edge diagnostics ---------------------------------------------------

HASH_CHILD = """
import json, struct, sys
for values in json.loads(sys.stdin.read()):
    print(hash(struct.pack("<%dd" % len(values), *values)) % 2**64)
"""


def layout_of(testing, state):
    keys = ["nodes", "hidden", "attention_heads", "periodicity", "recent_window", "context_window", "horizons",
            "experts", "graph_order"]
    return testing.graph_transformer_layout(**{key: state[key] for key in keys})


def test_parameter_inventory(testing, fitted):
    rows = json.loads(fitted.parameter_inventory_json())
    state = json.loads(fitted.to_json())["trainable_state"]
    offsets = layout_of(testing, state)
    parameters = state["parameters"]
    spans = [(0, 3), (5, 11), (12, 20), (26, 28), (29, 45), (3, 5), (11, 12), (20, 26), (28, 29)]
    names = ["input_time", "attention", "routing_temporal", "periodic_fusion", "decoder",
             "local_0", "local_1", "local_2", "local_3"]
    slices = [parameters[offsets[a]:offsets[b]] for a, b in spans]
    # The interpreter hashes bytes with zero-key SipHash-1-3 when hash randomisation is off.
    completed = subprocess.run([sys.executable, "-c", HASH_CHILD], input=json.dumps(slices), capture_output=True,
                               text=True, check=True, env=dict(os.environ, PYTHONHASHSEED="0"))
    hashes = [f"{int(line):016x}" for line in completed.stdout.split()]
    assert [row["name"] for row in rows] == names
    for row, values, digest, index in zip(rows, slices, hashes, range(9)):
        shared = index < 5
        assert list(row) == ["name", "shape", "byte_size", "ownership", "optimizer_ownership", "hash",
                             "node_count_dependent"]
        assert row["shape"] == [len(values)] and row["byte_size"] == 8 * len(values)
        assert row["ownership"] == row["optimizer_ownership"] == ("shared" if shared else "local")
        assert row["node_count_dependent"] is (not shared)
        assert row["hash"] == digest
    n, h, e = 3, 4, 2
    assert [row["shape"][0] for row in rows[5:]] == [2 * h * (n + 1), n + 1, 60 * n, n * e]


def test_edge_diagnostics_match_numpy(testing):
    model = fusion()
    owners = np.array([True, False, True])
    model.fit(frame(owner_mask=owners))
    rows = json.loads(model.edge_diagnostics_json())
    record = json.loads(model.to_json())
    state = record["trainable_state"]
    offsets = layout_of(testing, state)
    p = np.array(state["parameters"])
    graph = record["adjacency"]
    indptr, indices, data = graph["indptr"], graph["indices"], np.array(graph["data"])
    h, z = state["hidden"], state["horizons"]
    head = p[offsets[30]:offsets[30] + z * (h + 1)].reshape(z, h + 1)
    sensitivity = np.abs(head).sum(axis=1)
    column = np.zeros(3)
    np.add.at(column, indices, np.abs(data))
    expected = []
    for target in range(3):
        if not owners[target]:
            continue
        entries = range(indptr[target], indptr[target + 1])
        scores = np.array([max(0.0, float(np.dot(p[offsets[20] + 10 * target:offsets[20] + 10 * target + 10],
                                                 p[offsets[21] + 10 * indices[e]:offsets[21] + 10 * indices[e] + 10])))
                           for e in entries])
        weights = np.exp(scores - scores.max())
        row_sum = max(np.abs(data[list(entries)]).sum(), 1e-12)
        for position, e in enumerate(entries):
            expected.append((indices[e], target, data[e], data[e] / row_sum, data[e] / max(column[indices[e]], 1e-12),
                             scores[position], weights[position] / max(weights.sum(), 1e-12)))
    assert len(rows) == len(expected) == 2
    for row, values in zip(rows, expected):
        assert (row["source"], row["target"]) == values[:2]
        np.testing.assert_allclose([row["structural_prior"], row["forward_diffusion"], row["backward_diffusion"],
                                    row["learned_adaptive_contribution"], row["normalized_attention"]],
                                   values[2:], rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(row["horizon_sensitivity"], sensitivity, rtol=1e-12)


def test_attention_follows_the_learned_scores():
    # A denser graph: every node gathers from every other node.
    nodes = 5
    indices = [j for i in range(nodes) for j in range(nodes) if j != i]
    indptr = list(range(0, len(indices) + 1, nodes - 1))
    target = 10.0 + np.sin(0.5 * np.arange(12)[:, None] + np.arange(nodes)[None, :])
    data = Frame.from_numpy([f"n{i}" for i in range(nodes)], list(range(12)), target, indptr, indices,
                            [1.0] * len(indices), 2, "weekly")
    model = fusion()
    model.fit(data)
    rows = json.loads(model.edge_diagnostics_json())
    assert len(rows) == len(indices)
    for node in range(nodes):
        scores = [row["learned_adaptive_contribution"] for row in rows if row["target"] == node]
        attention = [row["normalized_attention"] for row in rows if row["target"] == node]
        assert math.isclose(sum(attention), 1.0, rel_tol=1e-12)
        if len(set(scores)) == len(scores):
            assert kendalltau(scores, attention).statistic == pytest.approx(1.0)


def test_reports_before_a_fit():
    model = fusion()
    for call in [model.parameter_inventory_json, model.edge_diagnostics_json,
                 lambda: model.predict_conformal_json(1, [[[1.0]]], [[[1.0]]])]:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == NOT_FIT


# --- The accelerated forecast -------------------------------------------------------------------

WEBGPU_CHILD = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from ferrolinde import _native as native
from test_graph_transformer_long_short import FUSION, frame
if "webgpu" not in native.deep_available_backends_value():
    print("no webgpu")
    raise SystemExit(0)
# One node and two hidden units keep the forward pass under the software adapter's loop limit.
sizes = dict(FUSION, hidden_size=2, attention_heads=1)
cpu = native.PaperGraphTransformerForecaster("long_short_fusion", **sizes, backend="cpu")
cpu.fit(frame(nodes=1))
record = cpu.to_json().replace('"selected":"cpu"', '"selected":"webgpu"').replace('"requested":"cpu"', '"requested":"webgpu"')
gpu = native.PaperGraphTransformerForecaster.from_json(record)
assert gpu.backend() == "webgpu"
np.testing.assert_allclose(gpu.predict(4), cpu.predict(4), rtol=1e-4, atol=1e-4)
print("ok")
"""


def test_webgpu_forecast_matches_cpu_within_float_rounding():
    expect_webgpu_child_ok(WEBGPU_CHILD, str(pathlib.Path(__file__).parent))
