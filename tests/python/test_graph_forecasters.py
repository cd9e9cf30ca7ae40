import copy
import inspect
import json
import math
import os

import numpy as np
import pytest

from ferrolinde import _native
from webgpu_helpers import webgpu_backends_child

Frame = _native.GraphTemporalFrame
DCRNN = _native.DCRNNForecaster
STAE = _native.STAEformerForecaster
GWN = _native.GraphWaveNetForecaster
DELAY = _native.PropagationDelayGraphForecaster
CLASSES = [DCRNN, STAE, GWN, DELAY]
NOT_FIT = "model must be fit before prediction"


def invalid(message):
    return "invalid graph temporal frame: " + message


def ring_target(times=30, nodes=5, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(times)[:, None]
    target = 10 + 3 * np.sin(0.7 * t + 0.9 * np.arange(nodes)[None, :]) + 0.05 * t
    return target + rng.normal(scale=0.3, size=(times, nodes))


def ring(times=30, nodes=5, horizon=3, seed=0):
    """N nodes on a directed ring with chords two ahead, smooth noisy series, as a frame."""
    target = ring_target(times, nodes, seed)
    indptr, indices, data = [0], [], []
    for node in range(nodes):
        indices += [(node + 1) % nodes, (node + 2) % nodes]
        data += [1.0 + 0.25 * (node % 4), 0.5]
        indptr.append(len(indices))
    ids = [f"n{node}" for node in range(nodes)]
    return Frame.from_numpy(ids, list(range(times)), target, indptr, indices, data, horizon, "H")


def fitted(cls, frame=None, **options):
    model = cls(**options)
    model.fit(frame if frame is not None else ring())
    return model


# --- The class surface ---------------------------------------------------------------------------

SIGNATURES = {
    DCRNN: "(diffusion_steps=2, hidden_size=8, epochs=160, learning_rate=0.03, teacher_forcing_start=1.0, "
    "teacher_forcing_end=0.2, ridge=0.0001, backend=None)",
    STAE: "(lookback=8, attention_heads=4, hidden_size=8, epochs=120, learning_rate=0.02, ridge=0.0001, backend=None)",
    GWN: "(lookback=8, dilation_depth=3, hidden_size=8, epochs=120, learning_rate=0.02, ridge=0.0001, backend=None)",
    DELAY: "(horizon=1, edge_delay_prior=None, ridge=0.000001, backend=None)",
}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_signatures_and_methods(cls):
    assert cls.__text_signature__ == SIGNATURES[cls]
    assert cls.predict.__text_signature__ == "($self, horizon)"
    assert cls.load.__text_signature__ == "($cls, path)"
    assert cls.from_json.__text_signature__ == "($cls, value)"
    expected = {"fit", "predict", "save", "load", "to_json", "from_json", "backend"}
    expected |= {"backtest"} if cls is DCRNN else {"score"}
    expected |= {"edge_delay_sensitivity"} if cls is DELAY else set()
    public = {name for name in dir(cls) if not name.startswith("_")}
    assert public == expected


CONSTRUCTOR_CASES = [
    (DCRNN, dict(epochs=0), "diffusion_steps, hidden_size, and epochs must be positive"),
    (DCRNN, dict(diffusion_steps=0, learning_rate=0.0), "diffusion_steps, hidden_size, and epochs must be positive"),
    (DCRNN, dict(learning_rate=0.0), "learning_rate must be positive"),
    (DCRNN, dict(learning_rate=math.inf), "learning_rate must be positive"),
    (DCRNN, dict(learning_rate=math.nan), "learning_rate must be positive"),
    (DCRNN, dict(ridge=-5.0, teacher_forcing_end=3.0, learning_rate=1e-300), None),
    (STAE, dict(attention_heads=0), "lookback, attention_heads, hidden_size, and epochs must be positive"),
    (STAE, dict(learning_rate=-1), "learning_rate must be positive"),
    (STAE, dict(ridge=math.nan), None),
    (GWN, dict(dilation_depth=0), "lookback, dilation_depth, hidden_size, and epochs must be positive"),
    (GWN, dict(lookback=0, learning_rate=0), "lookback, dilation_depth, hidden_size, and epochs must be positive"),
    (GWN, dict(learning_rate=math.inf), "learning_rate must be positive"),
    (DELAY, dict(ridge=0.0), None),
    (DELAY, dict(ridge=-0.0, edge_delay_prior=[]), None),
    (DELAY, dict(ridge=-1e-9), "ridge must be finite and non-negative"),
    (DELAY, dict(ridge=math.inf), "ridge must be finite and non-negative"),
    (DELAY, dict(edge_delay_prior=[1, 0]), "edge_delay_prior values must be positive"),
    (DELAY, dict(horizon=0, ridge=-1.0), "horizon must be positive"),
    # Sizes that would drive allocations beyond any machine are refused up front.
    (DCRNN, dict(hidden_size=2**40), "diffusion_steps or hidden_size is too large"),
    (STAE, dict(attention_heads=2**40), "attention_heads is too large"),
    (GWN, dict(dilation_depth=2**62), "dilation_depth is too large"),
]


@pytest.mark.parametrize("cls, options, message", CONSTRUCTOR_CASES)
def test_constructor_checks(cls, options, message):
    if message is None:
        assert cls(**options).backend() == "cpu"
    else:
        with pytest.raises(ValueError) as error:
            cls(**options)
        assert str(error.value) == invalid(message)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_constructor_conversions_and_backend(cls):
    assert cls().backend() == "cpu"
    assert cls(backend="CPU").backend() == "cpu"
    assert cls(backend="auto").backend() in _native.graph_st_available_backends_value()
    # The backend is resolved before the other options are checked.
    bad = dict(backend="tpu", epochs=0) if cls is not DELAY else dict(backend="tpu", horizon=0)
    with pytest.raises(ValueError) as error:
        cls(**bad)
    assert str(error.value).startswith("invalid compute backend: unknown compute backend tpu")
    first = list(inspect.signature(cls).parameters)[0]
    with pytest.raises(TypeError, match=f"argument '{first}'"):
        cls(**{first: None})
    with pytest.raises(OverflowError):
        cls(**{first: -1})
    with pytest.raises(TypeError, match="argument 'backend'"):
        cls(backend=3)


def test_edge_delay_prior_conversion():
    assert json.loads(DELAY(edge_delay_prior=(2, 3)).to_json())["config"]["edge_delay_prior"] == [2, 3]
    with pytest.raises(TypeError, match="argument 'edge_delay_prior'"):
        DELAY(edge_delay_prior="12")


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_predict_before_fit_and_horizon_zero(cls):
    model = cls()
    with pytest.raises(ValueError) as error:
        model.predict(0)
    assert str(error.value) == invalid("prediction horizon must be positive")
    with pytest.raises(ValueError) as error:
        model.predict(3)
    assert str(error.value) == NOT_FIT
    model = fitted(cls)
    with pytest.raises(ValueError) as error:
        model.predict(2**62)
    assert str(error.value) == invalid("prediction horizon is too large")
    rows = model.predict(5)
    assert len(rows) == 5 and all(len(row) == 5 for row in rows)
    assert all(isinstance(value, float) for row in rows for value in row)


SCORE_MESSAGES = {
    STAE: ("actual horizon cannot be empty", "prediction and actual rows must have the same width"),
    GWN: ("prediction horizon must be positive", "prediction and actual rows must have the same width"),
    DELAY: ("actual must contain at least one row", "prediction and actual row widths must match"),
}


@pytest.mark.parametrize("cls", [STAE, GWN, DELAY], ids=lambda cls: cls.__name__)
def test_score(cls):
    empty, width = SCORE_MESSAGES[cls]
    model = fitted(cls)
    with pytest.raises(ValueError) as error:
        model.score([])
    assert str(error.value) == invalid(empty)
    with pytest.raises(ValueError) as error:
        model.score([[1.0, 2.0]])
    assert str(error.value) == invalid(width)
    actual = np.arange(10.0).reshape(2, 5)
    predicted = np.array(model.predict(2))
    assert model.score(actual) == pytest.approx(math.sqrt(np.mean((predicted - actual) ** 2)), rel=1e-12)
    with pytest.raises(ValueError) as error:
        cls().score([[1.0] * 5])
    assert str(error.value) == (invalid("prediction horizon must be positive") if False else NOT_FIT)


@pytest.mark.parametrize("cls", [DCRNN, STAE, GWN], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("ridge, same_as", [(math.nan, 0.0), (-math.inf, 0.0), (math.inf, None)])
def test_non_finite_ridges_keep_their_meaning(cls, ridge, same_as):
    """These three constructors never refuse a ridge: NaN and -inf act as the 1e-8 floor (the fit
    of ridge 0), and +inf is an infinite penalty whose read-outs are all zero, so every forecast
    is the target's mean."""
    frame = ring()
    forecast = np.array(fitted(cls, frame, ridge=ridge).predict(3))
    if same_as is not None:
        np.testing.assert_array_equal(forecast, np.array(fitted(cls, frame, ridge=same_as).predict(3)))
    else:
        target = np.array(ring_target())
        np.testing.assert_allclose(forecast, np.full_like(forecast, target.mean()), rtol=1e-12)


@pytest.mark.parametrize("cls", [STAE, GWN, DELAY], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_score_refuses_non_finite_actuals(cls, bad):
    """The fits of these three forecasters read every target cell, so a score does not mask cells:
    a NaN or infinite actual is refused rather than turned into a NaN or infinite error."""
    model = fitted(cls)
    actual = np.array(model.predict(3))
    actual[2, 4] = bad
    with pytest.raises(ValueError) as error:
        model.score(actual)
    assert str(error.value) == invalid("actual must contain only finite values")


@pytest.mark.parametrize("cls", [STAE, GWN, DELAY], ids=lambda cls: cls.__name__)
def test_score_of_errors_whose_squares_overflow(cls):
    model = fitted(cls)
    predicted = np.array(model.predict(2))
    # Only the number of rows sets the forecast length; each row must cover every node.
    assert model.score(predicted[:1]) == 0.0
    assert model.score(predicted + 1e300) == pytest.approx(1e300, rel=1e-12)
    assert model.score(predicted - 3e200) == pytest.approx(3e200, rel=1e-12)


def test_fit_refusals():
    frame = ring(times=11, horizon=3)
    for cls in (STAE, GWN):
        with pytest.raises(ValueError) as error:
            cls().fit(frame)
        assert str(error.value) == invalid("target length must exceed lookback plus horizon")
    assert len(fitted(GWN, ring(times=12, horizon=3)).predict(1)) == 1
    no_edges = Frame.from_numpy(["a", "b"], [0, 1, 2, 3], np.ones((4, 2)), [0, 0, 0], [], [], 1, "H")
    with pytest.raises(ValueError) as error:
        DELAY().fit(no_edges)
    assert str(error.value) == invalid("delay-aware graph transformer requires at least one directed edge")
    with pytest.raises(ValueError) as error:
        DELAY(edge_delay_prior=[1, 2]).fit(ring())
    assert str(error.value) == invalid("edge_delay_prior must match edge count")
    with pytest.raises(TypeError):
        DCRNN().fit("frame")


# --- Backtest and reports --------------------------------------------------------------------------


def test_dcrnn_backtest():
    frame = ring(times=20, horizon=3)
    model = DCRNN()
    report = json.loads(model.backtest(frame, 17))
    assert list(report) == ["by_horizon", "by_node", "graph_distance_residuals"]
    assert [row["horizon"] for row in report["by_horizon"]] == [1, 2, 3]
    assert [row["node_id"] for row in report["by_node"]] == [f"n{node}" for node in range(5)]
    assert list(report["by_horizon"][0]) == ["horizon", "mae", "rmse", "wape"]
    assert list(report["graph_distance_residuals"][0]) == ["distance", "mean_abs_residual", "count"]
    with pytest.raises(ValueError) as error:
        model.predict(1)  # the backtest leaves the object unfitted
    assert str(error.value) == NOT_FIT
    for train_size in (0, 18, 2**64 - 1):
        with pytest.raises(ValueError) as error:
            model.backtest(frame, train_size)
        assert str(error.value) == invalid("train_size must leave a full forecast horizon")
    with pytest.raises(ValueError) as error:
        model.backtest(frame, 3)
    assert str(error.value) == invalid("target length must exceed a positive horizon")


def test_edge_delay_sensitivity():
    assert DELAY().edge_delay_sensitivity() == '{"graph_signal_coefficient":0.0,"delay_counts":[]}'
    frame = ring()
    model = fitted(DELAY, frame, edge_delay_prior=[1, 2, 2, 3, 1, 1, 1, 2, 1, 1])
    report = json.loads(model.edge_delay_sensitivity())
    assert list(report) == ["graph_signal_coefficient", "delay_counts"]
    assert report["delay_counts"] == [[1, 6], [2, 3], [3, 1]]
    assert report["graph_signal_coefficient"] == json.loads(model.to_json())["coefficients"][2]
    assert json.loads(fitted(DELAY, frame).edge_delay_sensitivity())["delay_counts"] == [[1, 10]]


# --- State documents and files ---------------------------------------------------------------------

TOP_KEYS = {
    DCRNN: ["config", "node_ids", "frequency", "horizon", "adjacency", "reverse_adjacency", "weights", "intercepts",
            "encoder_weights", "recurrent_weights", "history", "target_mean", "target_scale"],
    STAE: ["config", "node_ids", "frequency", "horizon", "adjacency", "weights", "intercepts", "temporal_queries",
           "temporal_keys", "spatial_weights", "history", "target_mean", "target_scale"],
    GWN: ["config", "node_ids", "frequency", "horizon", "adjacency", "weights", "intercepts", "history", "target_mean",
          "target_scale"],
    DELAY: ["config", "node_ids", "frequency", "edges", "edge_weights", "coefficients", "history", "target_mean",
            "target_scale"],
}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_unfitted_state_document(cls):
    text = cls().to_json()
    assert " " not in text and "\n" not in text
    state = json.loads(text)
    assert list(state) == TOP_KEYS[cls]
    assert state["config"]["backend"] == {"requested": "cpu", "selected": "cpu", "available": ["cpu"]} or \
        state["config"]["backend"]["selected"] == "cpu"
    assert state["frequency"] == "" and state["target_mean"] == 0.0 and state["target_scale"] == 1.0
    assert '"target_mean":0.0,"target_scale":1.0}' in text
    back = cls.from_json(text)
    assert back.to_json() == text
    with pytest.raises(ValueError) as error:
        back.predict(1)
    assert str(error.value) == NOT_FIT


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_round_trips_forecast_bit_for_bit(cls, tmp_path):
    model = fitted(cls)
    expected = model.predict(7)
    text = model.to_json()
    assert cls.from_json(text).predict(7) == expected
    path = tmp_path / "model.json"
    assert model.save(path) is None  # a path-like object
    saved = path.read_text()
    assert saved.startswith('{\n  "config": {\n    "') and not saved.endswith("\n")
    assert json.loads(saved) == json.loads(text)
    for loaded in (cls.load(path), cls.load(str(path)), cls.from_json(saved)):
        assert type(loaded) is cls
        assert loaded.predict(7) == expected
        assert loaded.to_json() == text
    # Saving again replaces the file whole, leaving nothing beside it.
    fitted(cls, ring(seed=4)).save(path)
    assert sorted(os.listdir(tmp_path)) == ["model.json"]
    assert cls.load(path).predict(7) != expected


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_file_errors(cls, tmp_path):
    with pytest.raises(ValueError, match="^io error: "):
        cls.load(tmp_path / "missing.json")
    with pytest.raises(ValueError, match="^io error: "):
        cls().save(tmp_path / "no" / "such.json")
    with pytest.raises(ValueError, match="^io error: "):
        cls().save(tmp_path)  # a folder is never replaced
    assert os.listdir(tmp_path) == []
    with pytest.raises(ValueError, match="^serialization error: "):
        cls.from_json("{}")
    with pytest.raises(TypeError, match="argument 'path'"):
        cls().save(3)
    (tmp_path / "bad.json").write_bytes(b"\xff\xfe")
    with pytest.raises(ValueError, match="^io error: "):
        cls.load(tmp_path / "bad.json")


def test_reader_rules():
    state = json.loads(fitted(GWN).to_json())
    del state["config"]["backend"]
    state["extra"] = {"anything": [1, None]}
    reordered = dict(reversed(list(state.items())))
    loaded = GWN.from_json(json.dumps(reordered))
    assert json.loads(loaded.to_json())["config"]["backend"]["requested"] == "auto"
    # The delay configuration has no default backend.
    delay = json.loads(DELAY().to_json())
    del delay["config"]["backend"]
    with pytest.raises(ValueError, match=r"^serialization error: missing field `backend` at line 1 column \d+$"):
        DELAY.from_json(json.dumps(delay))
    text = fitted(STAE).to_json()
    with pytest.raises(ValueError, match="trailing characters"):
        STAE.from_json(text + " {}")
    assert STAE.from_json(" \n" + text + "\t\r\n").to_json() == text
    with pytest.raises(ValueError, match="duplicate field `adjacency`"):
        STAE.from_json(text.replace('"adjacency":', '"adjacency":null,"adjacency":', 1))
    # An edge is a pair of integers.
    edges = json.loads(DELAY().to_json())
    edges["edges"] = [[2]]
    with pytest.raises(ValueError, match="expected a tuple of size 2"):
        DELAY.from_json(json.dumps(edges))


def edit(cls, change):
    state = json.loads(fitted(cls).to_json())
    change(state)
    return json.dumps(state)


def drop_last(rows):
    rows.pop()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_stored_values_that_overflow_the_forecast_are_refused(cls):
    """A stored state that reads but whose forecasts would overflow to infinity refuses to forecast."""
    state = json.loads(fitted(cls).to_json())
    state.update(target_mean=1.7e308, target_scale=1.7e308)
    model = cls.from_json(json.dumps(state))
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: forecast produced a non-finite value for "
                                         r"node 'n\d'$"):
        model.predict(4)


HAND_EDITS = [
    (DCRNN, lambda s: s["weights"][1].pop(), "weights rows must hold 14 values"),
    (DCRNN, lambda s: s["config"].update(hidden_size=4), "weights rows must hold 10 values"),
    (DCRNN, lambda s: s["reverse_adjacency"]["indices"].__setitem__(0, 50), "reverse_adjacency: CSR edge index exceeds node count"),
    (DCRNN, lambda s: s["recurrent_weights"].pop(), "recurrent_weights must hold 8 rows of 8 values"),
    (DCRNN, lambda s: s.update(target_scale=0.0), "target_scale must be finite and positive"),
    (STAE, lambda s: s["temporal_keys"][0].pop(), "temporal_keys must hold 4 rows of 8 values"),
    (STAE, lambda s: s["spatial_weights"].pop(), "spatial_weights must hold one value per head"),
    (STAE, lambda s: s["config"].update(lookback=0), "lookback, attention_heads, hidden_size, and epochs must be positive"),
    (STAE, lambda s: s.update(history=s["history"][:10]), "history must hold more than 11 rows"),
    (GWN, lambda s: s["history"][3].append(1.0), "history rows must hold one value per node"),
    (GWN, lambda s: s["adjacency"]["indptr"].pop(), "adjacency: CSR indptr length must equal node_count + 1"),
    (GWN, lambda s: s.update(horizon=5), "weights and intercepts must hold one entry per trained step"),
    (GWN, lambda s: s["intercepts"].__setitem__(0, None), "intercepts must be finite"),
    (GWN, lambda s: s["node_ids"].pop(), "adjacency: CSR indptr length must equal node_count + 1"),
    (DELAY, lambda s: s["edges"].__setitem__(0, [0, 9]), "edge endpoint exceeds node count"),
    (DELAY, lambda s: s["edge_weights"].pop(), "edge_weights must hold one weight per edge"),
    (DELAY, lambda s: s["config"].update(edge_delay_prior=[1, 2]), "edge_delay_prior must match edge count"),
    (DELAY, lambda s: s["config"].update(edge_delay_prior=[0] * 10), "edge_delay_prior values must be positive"),
    (DELAY, lambda s: s["config"].update(edge_delay_prior=[40] * 10), "history must hold more than 41 rows"),
    (DELAY, lambda s: s["coefficients"].append(1.0), "coefficients must hold three values"),
]

MODEL_NAMES = {DCRNN: "DCRNN", STAE: "STAEformer", GWN: "GraphWaveNet", DELAY: "propagation-delay"}


@pytest.mark.parametrize("cls, change, message", HAND_EDITS)
def test_hand_edited_states_are_refused(cls, change, message, tmp_path):
    text = edit(cls, change)
    expected = f"serialization error: invalid {MODEL_NAMES[cls]} state: {message}"
    with pytest.raises(ValueError) as error:
        cls.from_json(text)
    assert str(error.value) == expected
    path = tmp_path / "edited.json"
    path.write_text(text)
    with pytest.raises(ValueError) as error:
        cls.load(path)
    assert str(error.value) == expected


def mutations(state, rng):
    """Random structural edits of a fitted state: truncated or grown lists, changed numbers."""
    for _ in range(200):
        edited = copy.deepcopy(state)
        paths = []

        def walk(node, trail):
            if isinstance(node, dict):
                for key, value in node.items():
                    walk(value, trail + [key])
            elif isinstance(node, list):
                paths.append(trail)
                for index, value in enumerate(node[:3]):
                    walk(value, trail + [index])
            elif isinstance(node, (int, float)) and not isinstance(node, bool):
                paths.append(trail)

        walk(edited, [])
        trail = paths[rng.integers(len(paths))]
        parent = edited
        for key in trail[:-1]:
            parent = parent[key]
        value = parent[trail[-1]]
        if isinstance(value, list):
            choice = rng.integers(3)
            if choice == 0 and value:
                value.pop(int(rng.integers(len(value))))
            elif choice == 1:
                value.append(value[0] if value else 0)
            else:
                parent[trail[-1]] = []
        else:
            parent[trail[-1]] = [0, 1, 7, -1, 1e300, 2**40, 0.5][int(rng.integers(7))]
        yield json.dumps(edited)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_edited_states_never_crash(cls):
    rng = np.random.default_rng(7)
    state = json.loads(fitted(cls, ring(times=16, nodes=3, horizon=2)).to_json())
    outcomes = {"refused": 0, "loaded": 0}
    for text in mutations(state, rng):
        try:
            model = cls.from_json(text)
        except ValueError as error:
            assert str(error).startswith("serialization error: ")
            outcomes["refused"] += 1
            continue
        outcomes["loaded"] += 1
        try:
            rows = model.predict(3)
        except ValueError:
            continue
        # A state that forecasts at all forecasts finite values.
        assert len(rows) == 3 and np.isfinite(np.array(rows, dtype=float)).all(), text
    assert outcomes["refused"] > 0 and outcomes["loaded"] > 0


# --- Determinism and the GPU path ------------------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_two_fits_give_the_same_model(cls):
    frame = ring()
    assert fitted(cls, frame).to_json() == fitted(cls, frame).to_json()


def test_learning_rate_is_read_by_no_computation():
    frame = ring()
    assert fitted(DCRNN, frame, learning_rate=0.5).predict(4) == fitted(DCRNN, frame).predict(4)
    assert fitted(GWN, frame, learning_rate=0.5, epochs=3, hidden_size=1).predict(4) == fitted(GWN, frame).predict(4)


WEBGPU_CHILD = r"""
import json, sys
import numpy as np
from ferrolinde import _native

def frame(nodes, times, horizon, chords):
    rng = np.random.default_rng(3)
    t = np.arange(times)[:, None]
    target = 10 + np.sin(0.5 * t + 0.01 * np.arange(nodes)[None, :]) + rng.normal(scale=0.1, size=(times, nodes))
    indptr, indices, data = [0], [], []
    for node in range(nodes):
        for step in range(1, chords + 1):
            indices.append((node + step) % nodes)
            data.append(1.0 / step)
        indptr.append(len(indices))
    return _native.GraphTemporalFrame.from_numpy([str(i) for i in range(nodes)], list(range(times)), target,
                                                 indptr, indices, data, horizon, "H")

cases = {
    # Each above the thresholds of its accelerated diffusion and read-out.
    "DCRNNForecaster": (dict(), frame(8192, 6, 1, 1)),
    "STAEformerForecaster": (dict(), frame(2048, 12, 1, 2)),
    "GraphWaveNetForecaster": (dict(), frame(4096, 12, 1, 2)),
    "PropagationDelayGraphForecaster": (dict(), frame(8192, 8, 1, 2)),
}
out = {"available": _native.graph_st_available_backends_value(), "auto": _native.DCRNNForecaster(backend="auto").backend()}
if "webgpu" in out["available"]:
    for name, (options, data) in cases.items():
        cls = getattr(_native, name)
        cpu = cls(backend="cpu", **options)
        gpu = cls(backend="webgpu", **options)
        cpu.fit(data)
        gpu.fit(data)
        out[name] = [gpu.backend(), cpu.predict(2), gpu.predict(2)]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    return webgpu_backends_child(WEBGPU_CHILD, timeout=600)


def test_auto_selects_webgpu_when_its_probe_succeeds(webgpu_run):
    assert webgpu_run["auto"] == "webgpu"


@pytest.mark.parametrize("name", ["DCRNNForecaster", "STAEformerForecaster", "GraphWaveNetForecaster",
                                  "PropagationDelayGraphForecaster"])
def test_webgpu_paths_agree_with_the_cpu(webgpu_run, name):
    backend, cpu, gpu = webgpu_run[name]
    assert backend == "webgpu"
    # The accelerated diffusions and read-outs run in 32-bit floats.
    np.testing.assert_allclose(np.array(gpu), np.array(cpu), rtol=1e-5, atol=1e-4)
