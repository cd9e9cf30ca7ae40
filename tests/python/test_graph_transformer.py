import inspect
import json
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

from ferrolinde import _native
from webgpu_helpers import expect_webgpu_child_ok

Model = _native.PaperGraphTransformerForecaster
Frame = _native.GraphTemporalFrame
TAPE_PROFILES = ["heterogeneous_moe", "efficient_high_order", "gated_graph_temporal", "spatial_shift_graphon_moe"]
NOT_FIT = "model must be fit before prediction"
SMALL = dict(lookback=3, hidden_size=4, attention_heads=2, experts=2, periodicity=4, recent_window=2, epochs=2)


def invalid(message):
    return "invalid graph temporal frame: " + message


def frame(steps=10, nodes=3, horizon=2, frequency="hourly", **extra):
    """A ring over `nodes` nodes with a chord, smooth node-dependent targets."""
    time = np.arange(steps)[:, None]
    node = np.arange(nodes)[None, :]
    target = 10.0 + 3.0 * np.sin(0.7 * time + node) + 0.5 * node
    indices = [(i + 1) % nodes for i in range(nodes)]
    return Frame.from_numpy([f"n{i}" for i in range(nodes)], list(range(steps)), target,
                            list(range(nodes + 1)), indices, [0.5 + 0.25 * i for i in range(nodes)], horizon,
                            frequency, **extra)


def small(profile="gated_graph_temporal", **changes):
    return Model(profile, **{**SMALL, **changes})


# --- Construction -------------------------------------------------------------------------------


def test_constructor_signature_and_defaults():
    assert str(inspect.signature(Model)).startswith(
        "(profile, lookback=12, hidden_size=16, attention_heads=4, graph_order=2, experts=4, periodicity=24, "
        "recent_window=12, epochs=80, learning_rate=0.01, weight_decay=")
    model = Model("heterogeneous_moe")
    assert model.backend() == "cpu"
    report = json.loads(model.architecture_json())
    assert report["profile"] == "heterogeneous_mo_e"
    assert report["trainable_forecast_head"] is False
    assert json.loads(model.to_json())["config"]["batch_size"] == 32


@pytest.mark.parametrize("profile", ["heterogeneous_mo_e", "Gated_graph_temporal", " gated_graph_temporal",
                                     "spatial_shift_graphon_mo_e", 'a"b\\c\n'])
def test_unknown_profiles_are_quoted(profile):
    quoted = json.dumps(profile)
    with pytest.raises(ValueError) as error:
        Model(profile, lookback=1)  # the profile is matched before the configuration is checked
    assert str(error.value) == "unknown graph transformer profile " + quoted


@pytest.mark.parametrize("changes", [
    dict(hidden_size=18, attention_heads=4), dict(hidden_size=16, attention_heads=5),
    dict(hidden_size=16, attention_heads=0), dict(hidden_size=16, attention_heads=17), dict(lookback=1),
    dict(batch_size=0), dict(batch_size=33), dict(learning_rate=0.0), dict(learning_rate=-1.0),
    dict(learning_rate=float("nan")), dict(learning_rate=float("inf")), dict(weight_decay=-0.1),
    dict(weight_decay=-1e-9), dict(experts=0), dict(graph_order=0), dict(periodicity=0), dict(epochs=0),
    dict(recent_window=0),
])
def test_invalid_configurations(changes):
    with pytest.raises(ValueError) as error:
        Model("gated_graph_temporal", **changes)
    assert str(error.value) == invalid("invalid paper graph transformer configuration")


def test_accepted_edges_of_the_configuration():
    Model("gated_graph_temporal", batch_size=32, weight_decay=0.0)
    Model("gated_graph_temporal", weight_decay=-0.0, hidden_size=16, attention_heads=16)
    Model("gated_graph_temporal", lookback=6, recent_window=12)
    with pytest.raises(ValueError, match="invalid paper graph transformer configuration"):
        Model("long_short_fusion", lookback=6, recent_window=12)


def test_argument_conversions_and_backends():
    with pytest.raises(OverflowError):
        Model("gated_graph_temporal", lookback=-1)
    with pytest.raises(TypeError, match="argument 'lookback'"):
        Model("gated_graph_temporal", lookback="12")
    assert Model("gated_graph_temporal", backend="CPU").backend() == "cpu"
    with pytest.raises(ValueError, match=r"^invalid compute backend: unknown compute backend"):
        Model("gated_graph_temporal", backend="tpu")


# --- Before a fit -------------------------------------------------------------------------------


def test_unfitted_model():
    model = small()
    with pytest.raises(ValueError) as error:
        model.predict(0)
    assert str(error.value) == invalid("prediction horizon must be positive")
    calls = [lambda: model.predict(3), lambda: model.predict_owned(3), lambda: model.predict_median(3),
             model.historical_fits, lambda: model.score([[1.0, 2.0, 3.0]]), model.memory_telemetry_json,
             model.parameter_inventory_json, model.edge_diagnostics_json,
             lambda: model.predict_conformal_json(2, [[[1.0]]], [[[1.0]]])]
    for call in calls:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == NOT_FIT
    text = model.to_json()
    assert Model.from_json(text).to_json() == text
    assert json.loads(text)["trainable_state"] is None


# --- Fits and forecasts -------------------------------------------------------------------------


@pytest.mark.parametrize("profile", TAPE_PROFILES)
def test_fit_predict_round_trip(profile):
    data = frame()
    first, second = small(profile), small(profile)
    first.fit(data)
    second.fit(data, checkpoint_path=None)
    forecast = first.predict(5)
    assert len(forecast) == 5 and all(len(row) == 3 for row in forecast)
    assert np.isfinite(forecast).all()
    assert second.predict(5) == forecast
    assert first.predict_median(5) == forecast
    assert first.predict(2) == forecast[:2]
    restored = Model.from_json(first.to_json())
    assert restored.predict(5) == forecast
    assert restored.to_json() == first.to_json()
    start, fits = first.historical_fits()
    assert start == 3 and len(fits) == 7
    actual = (np.array(forecast[:3]) + 0.5).tolist()
    assert first.score(actual) == pytest.approx(0.5, rel=1e-12)
    telemetry = json.loads(first.memory_telemetry_json())
    assert telemetry["prediction_buffer_bytes"] == 8 * 2 * 3
    assert telemetry["total_accounted_bytes"] == sum(v for k, v in telemetry.items() if k != "total_accounted_bytes")
    assert json.loads(first.architecture_json())["trainable_forecast_head"] is True


def test_owner_mask_and_score_errors():
    model = small()
    model.fit(frame(owner_mask=[True, False, True]))
    full = np.array(model.predict(4))
    np.testing.assert_array_equal(np.array(model.predict_owned(4)), full[:, [0, 2]])
    with pytest.raises(ValueError) as error:
        model.score([])
    assert str(error.value) == invalid("actual horizon cannot be empty")
    with pytest.raises(ValueError) as error:
        model.score([[1.0, 2.0]])
    assert str(error.value) == invalid("prediction and actual rows must have the same width")
    with pytest.raises(TypeError):
        model.score("rows")


def test_fit_refusals_leave_the_model_whole():
    model = small()
    model.fit(frame())
    before = model.to_json()
    with pytest.raises(ValueError) as error:
        model.fit(frame(steps=5))
    assert str(error.value) == invalid("target length must exceed lookback plus horizon")
    covariates = np.zeros((10, 3, 1))
    with pytest.raises(ValueError) as error:
        model.fit(frame(covariates=covariates, covariate_roles=["Time_of_day"]))
    assert str(error.value) == invalid(
        "LSTTN covariates require a declared 'time_of_day' role; positional channel 0 is no longer supported")
    with pytest.raises(TypeError, match="argument 'frame'"):
        model.fit("frame")
    assert model.to_json() == before


def test_long_short_fusion_geometry_is_checked_first():
    with pytest.raises(ValueError) as error:
        Model("long_short_fusion", lookback=168, recent_window=12).fit(frame(steps=180))
    assert str(error.value) == invalid("LSTTN lookback must contain complete patches and exceed its seasonal lag: "
                                       "lookback=168, patch_width=1, seasonal_lag_patches=168")


def test_model_files(tmp_path):
    model = small()
    model.fit(frame(covariates=np.full((10, 3, 1), 0.25), covariate_roles=["time_of_day"]))
    model.save(str(tmp_path / "model.json"))
    text = (tmp_path / "model.json").read_text()
    assert text.startswith('{\n  "config": {\n') and text.endswith("}")
    restored = Model.load(tmp_path / "model.json")
    assert type(restored) is Model
    assert restored.to_json() == model.to_json()
    assert restored.predict(3) == model.predict(3)
    small().save(tmp_path / "unfitted.json")
    assert Model.load(str(tmp_path / "unfitted.json")).to_json() == small().to_json()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.json", "unfitted.json"]
    with pytest.raises(ValueError, match=r"^io error: "):
        model.save(tmp_path / "missing" / "model.json")
    with pytest.raises(ValueError, match=r"^io error: "):
        Model.load(tmp_path / "absent.json")
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save(12)
    with pytest.raises(TypeError):
        model.predict_conformal_json(2, [[[1.0]]], [[[1.0]]], alpha=None)


def test_activation_tape_budget_refuses_before_recording():
    # Three-stage attention over 120 nodes and 16 steps: billions of tape nodes.
    model = Model("heterogeneous_moe", lookback=16, epochs=1)
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: LSTTN activation tape would hold \d+ nodes, "
                                         r"above the budget of \d+ nodes$"):
        model.fit(frame(steps=40, nodes=120, horizon=4))
    assert model.to_json() == Model("heterogeneous_moe", lookback=16, epochs=1).to_json()


def test_stored_models_are_checked():
    model = small()
    model.fit(frame())
    record = json.loads(model.to_json())
    record["trainable_state"]["parameters"].append(0.0)
    with pytest.raises(ValueError) as error:
        Model.from_json(json.dumps(record))
    assert str(error.value) == invalid(
        "paper graph-transformer artifact is incompatible with the current native architecture; refit and save the "
        "model with this Ferrolinde version")
    record = json.loads(model.to_json())
    record["history"] = record["history"][:2]
    with pytest.raises(ValueError, match="invalid LSTTN state: history must hold more than 2 rows"):
        Model.from_json(json.dumps(record))
    with pytest.raises(ValueError, match=r"^serialization error: "):
        Model.from_json("{")


@pytest.mark.parametrize("key", ["parameters", "first_moment", "second_moment"])
def test_stored_states_hold_finite_parameters_and_moments(key):
    """A null (the writer's form of a NaN) anywhere in the three vectors is refused on reading, not
    turned into NaN forecasts or a training that diverges from its first step."""
    model = small()
    model.fit(frame())
    record = json.loads(model.to_json())
    record["trainable_state"][key][-1] = None
    with pytest.raises(ValueError) as error:
        Model.from_json(json.dumps(record))
    assert str(error.value) == invalid(f"invalid LSTTN state: trainable_state {key} must be finite")
    record["trainable_state"][key][-1] = -1.0
    if key == "second_moment":
        with pytest.raises(ValueError, match="trainable_state second_moment must not be negative"):
            Model.from_json(json.dumps(record))
    else:
        Model.from_json(json.dumps(record))


def test_a_diverging_fit_is_refused_and_the_model_kept():
    model = small(learning_rate=1e308)
    with pytest.raises(ValueError) as error:
        model.fit(frame())
    assert str(error.value) == invalid("LSTTN fit produced non-finite parameters")
    with pytest.raises(ValueError, match=NOT_FIT):
        model.predict(1)


@pytest.mark.parametrize("fit", [lambda model, data: model.fit(data, checkpoint_path=""),
                                 lambda model, data: model.fit_checkpointed(data, "")], ids=["fit", "fit_checkpointed"])
def test_an_empty_checkpoint_path_is_refused_before_training(fit, capfd):
    model = Model("long_short_fusion", lookback=6, hidden_size=4, attention_heads=2, experts=2, periodicity=4,
                  recent_window=3, epochs=4, batch_size=2)
    with pytest.raises(ValueError) as error:
        fit(model, frame(steps=12, frequency="weekly"))
    assert str(error.value) == invalid("LSTTN fit requires a non-empty checkpoint_path")
    assert capfd.readouterr().err == ""  # not one pretraining step ran


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_scores_refuse_non_finite_actuals(bad):
    model = small()
    model.fit(frame())
    actual = np.array(model.predict(2))
    assert model.score(actual) == 0.0
    actual[1, 2] = bad
    with pytest.raises(ValueError) as error:
        model.score(actual)
    assert str(error.value) == invalid("actual must contain only finite values")


def test_fit_holds_the_model_exclusively():
    model = Model("heterogeneous_moe", lookback=6, hidden_size=8, attention_heads=2, epochs=6)
    data = frame(steps=30, nodes=4, horizon=3)
    errors = []
    worker = threading.Thread(target=model.fit, args=(data,))
    worker.start()
    while worker.is_alive() and not errors:
        try:
            model.predict(1)
        except RuntimeError as error:
            errors.append(str(error))
        except ValueError:
            pass
    worker.join()
    assert "Already mutably borrowed" in errors
    assert len(model.predict(1)) == 1


# --- Independent references ---------------------------------------------------------------------


def xorshift_parameters(count):
    x = np.uint64(91621438607173)
    out = np.empty(count)
    with np.errstate(over="ignore"):
        for index in range(count):
            x ^= x << np.uint64(13)
            x ^= x >> np.uint64(7)
            x ^= x << np.uint64(17)
            out[index] = (float(x) * 2.0**-64 - 0.5) * 0.08
    return out


def test_layout_and_initial_parameters(testing):
    dims = dict(nodes=1, hidden=1, attention_heads=1, periodicity=24, recent_window=1, context_window=2, horizons=1,
                experts=1, graph_order=1)
    offsets = testing.graph_transformer_layout(**dims)
    assert offsets[-1] == 447 and offsets[3] == 10 and offsets[18] == 95
    defaults = dict(dims, nodes=3, hidden=16, attention_heads=4, context_window=12, horizons=12, experts=4,
                    graph_order=2)
    offsets = testing.graph_transformer_layout(**defaults)
    assert (offsets[3], offsets[5], offsets[-1]) == (160, 288, 57657)
    parameters = np.array(testing.graph_transformer_initial_parameters(**dims))
    reference = xorshift_parameters(447)
    gains = parameters == 1.0
    np.testing.assert_array_equal(parameters[~gains], reference[~gains])
    assert gains.sum() == 8 + 8 + 2


HASH_CHILD = """
import struct, sys
for text in sys.argv[1:]:
    data = text.encode()
    print(hash(struct.pack("<Q", len(data)) + data) % 2**64)
"""


def test_fingerprint_hash_is_zero_key_siphash13(testing):
    texts = ["abc", "", "héllo", '{"a":1,"b":[1.0,null]}', "x" * 100]
    # The interpreter hashes bytes with SipHash-1-3, keyed with zeros when hash randomisation is off.
    env = dict(os.environ, PYTHONHASHSEED="0")
    completed = subprocess.run([sys.executable, "-c", HASH_CHILD, *texts], env=env, capture_output=True, text=True,
                               check=True)
    expected = [int(line) for line in completed.stdout.split()]
    ours = [testing.graph_transformer_hash(text) for text in texts]
    # The interpreter maps a hash of -1 to -2; no text here hits it.
    assert ours == expected
    assert testing.graph_transformer_hash("abc") == 5378393838603134665


WEBGPU_CHILD = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from ferrolinde import _native as native
from test_graph_transformer import frame
if "webgpu" not in native.deep_available_backends_value():
    print("no webgpu")
    raise SystemExit(0)
data = frame(steps=18, nodes=3, horizon=2)
# Default sizes: 57657 parameters, so the AdamW steps run on the device in 32-bit floats.
cpu = native.PaperGraphTransformerForecaster("gated_graph_temporal", lookback=6, epochs=3, backend="cpu")
gpu = native.PaperGraphTransformerForecaster("gated_graph_temporal", lookback=6, epochs=3, backend="webgpu")
assert gpu.backend() == "webgpu"
cpu.fit(data)
gpu.fit(data)
assert gpu.to_json() != cpu.to_json()
np.testing.assert_allclose(gpu.predict(4), cpu.predict(4), rtol=1e-4, atol=1e-4)
print("ok")
"""


def test_webgpu_adamw_matches_cpu_within_float_rounding():
    expect_webgpu_child_ok(WEBGPU_CHILD, str(pathlib.Path(__file__).parent))
