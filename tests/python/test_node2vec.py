"""Node2VecEncoder: settings and their refusals in order (NaN included), fits and their refusals,
reproducibility, community structure recovered from a stochastic block model, the artifact text,
files and their refusals, Ctrl-C during a fit, and the accelerated route on the software WebGPU
adapter."""

import inspect
import json
import math
import os
import subprocess
import sys

import networkx as nx
import numpy as np
import pytest

from ferrolinde import _native as native

Encoder = native.Node2VecEncoder
NAN = float("nan")


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def sbm_edges(sizes, p_in, p_out, seed):
    graph = nx.stochastic_block_model(sizes, [[p_in if a == b else p_out for b in range(len(sizes))]
                                              for a in range(len(sizes))], seed=seed)
    edges = []
    for source, target in graph.edges():
        edges += [(source, target), (target, source)]
    return edges


def test_signatures_and_defaults():
    assert str(inspect.signature(Encoder)) == (
        "(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, learning_rate=0.025, "
        "min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, seed=11723646991005258292, "
        "l2_regularization=0.0, normalize=True, backend='cpu')")
    assert str(inspect.signature(Encoder.fit)) == "(self, /, node_count, edges, edge_weights=None)"
    assert str(inspect.signature(Encoder.load_artifact_json)) == "(path)"
    encoder = Encoder()
    assert (encoder.output_dim, encoder.node_count, encoder.is_fitted, encoder.backend) == (16, 0, False, "cpu")
    assert encoder.config_seed == 11723646991005258292
    assert (encoder.config_epochs, encoder.config_negative_samples) == (3, 5)
    assert encoder.config_learning_rate == 0.02500000037252903
    assert (encoder.config_p, encoder.config_q) == (1.0, 1.0)
    assert encoder.loss_curve() == []
    raises_exactly(ValueError, "invalid argument: Node2VecEncoder must be fitted before encode", encoder.encode)


WALK = "invalid argument: walk_length, walks_per_node, and window_size must be positive"
RATES = "invalid argument: learning rates must be positive/non-negative"


@pytest.mark.parametrize("arguments, error, message", [
    (dict(dim=0, p=0.0, walk_length=0), ValueError, "invalid argument: dim must be positive"),
    (dict(window_size=0, epochs=0), ValueError, WALK),
    (dict(negative_samples=0), ValueError, "invalid argument: epochs and negative_samples must be positive"),
    (dict(learning_rate=0.0), ValueError, RATES),
    (dict(learning_rate=NAN), ValueError, RATES),
    (dict(min_learning_rate=NAN), ValueError, RATES),
    (dict(min_learning_rate=-1e-6), ValueError, RATES),
    (dict(p=0.0), ValueError, "invalid argument: p and q must be positive"),
    (dict(q=NAN), ValueError, "invalid argument: p and q must be positive"),
    (dict(p=NAN), ValueError, "invalid argument: p and q must be positive"),
    (dict(l2_regularization=-0.1), ValueError, "invalid argument: l2_regularization must be non-negative"),
    (dict(l2_regularization=NAN), ValueError, "invalid argument: l2_regularization must be non-negative"),
    # Rates and decays that can only train NaN embeddings.
    (dict(learning_rate=math.inf), ValueError, "invalid argument: learning rates must be finite"),
    (dict(min_learning_rate=math.inf), ValueError, "invalid argument: learning rates must be finite"),
    (dict(l2_regularization=math.inf), ValueError, "invalid argument: l2_regularization must be finite"),
    # Finite values the encoder cannot hold: it trains in single precision (largest 3.4028234663852886e38).
    (dict(learning_rate=1e308), ValueError, "invalid argument: learning_rate 1e+308 exceeds single precision"),
    (dict(learning_rate=3.4028236e38), ValueError,
     "invalid argument: learning_rate 3.4028236e+38 exceeds single precision"),
    (dict(min_learning_rate=1e39), ValueError, "invalid argument: min_learning_rate 1e+39 exceeds single precision"),
    (dict(l2_regularization=1e308), ValueError,
     "invalid argument: l2_regularization 1e+308 exceeds single precision"),
    # Such a value is refused where an infinite one is: after every check that comes before the
    # finiteness test of that setting, and so not at all when an earlier test refuses it.
    (dict(dim=0, learning_rate=1e308), ValueError, "invalid argument: dim must be positive"),
    (dict(p=0.0, l2_regularization=1e308), ValueError, "invalid argument: p and q must be positive"),
    (dict(learning_rate=1e308, p=0.0), ValueError, "invalid argument: learning_rate 1e+308 exceeds single precision"),
    (dict(learning_rate=0.0, min_learning_rate=1e308), ValueError, RATES),
    (dict(l2_regularization=-1e308), ValueError, "invalid argument: l2_regularization must be non-negative"),
    (dict(min_learning_rate=-1e308), ValueError, RATES),
    (dict(learning_rate=1e308, backend="nope"), ValueError,
     "invalid argument: learning_rate 1e+308 exceeds single precision"),
    (dict(learning_rate=1e308, normalize=1), TypeError,
     "argument 'normalize': 'int' object cannot be converted to 'bool'"),
    (dict(backend="nope"), ValueError, "invalid argument: unknown compute backend nope; expected auto, cpu, cuda, "
                                       "directml, rocm (or hip), metal, or webgpu"),
    (dict(backend=None), TypeError, "argument 'backend': 'NoneType' object cannot be converted to 'str'"),
    (dict(normalize=1), TypeError, "argument 'normalize': 'int' object cannot be converted to 'bool'"),
])
def test_settings_refused_in_order(arguments, error, message):
    raises_exactly(error, message, lambda: Encoder(**arguments))


def test_settings_accepted_at_their_bounds():
    assert Encoder(min_learning_rate=0.0, normalize=np.bool_(False)).config_learning_rate > 0
    largest = float(np.finfo(np.float32).max)
    assert Encoder(learning_rate=largest, l2_regularization=largest).config_learning_rate == largest
    # Infinite p and q are the limits "never return" and "never move outward"; counts with no
    # upper bound stay accepted (a long fit can be interrupted).
    assert Encoder(p=math.inf, q=math.inf).config_p == math.inf
    assert Encoder(epochs=10**9, negative_samples=10**9, walks_per_node=10**9).config_epochs == 10**9
    with pytest.raises(OverflowError):
        Encoder(dim=-1)
    with pytest.raises(OverflowError):
        Encoder(seed=2**64)


def test_fit_encode_and_loss_curve():
    encoder = Encoder(epochs=4)
    rows = encoder.fit(3, [(0, 1), (1, 2)])
    assert len(rows) == 3 and all(len(row) == 16 for row in rows)
    np.testing.assert_allclose(np.linalg.norm(np.asarray(rows), axis=1), 1.0, atol=1e-6)
    assert encoder.node_count == 3 and encoder.is_fitted
    assert len(encoder.loss_curve()) == 4 and all(loss > 0 for loss in encoder.loss_curve())
    assert encoder.encode() == rows
    # The same settings give the same table, also in another object.
    assert Encoder(epochs=4).fit(3, [(0, 1), (1, 2)]) == rows
    assert Encoder(epochs=4, seed=1).fit(3, [(0, 1), (1, 2)]) != rows


@pytest.mark.parametrize("key", ["dim", "walk_length", "walks_per_node", "negative_samples", "epochs"])
def test_huge_counts_are_refused_before_allocating(key):
    # 2**63 epochs once reached the loss curve's allocation as the internal-fault exception.
    encoder = Encoder(backend="cpu", **{key: 2**63})
    with pytest.raises(ValueError, match=r"^invalid argument: node2vec fit needs an estimated more than 2\^64 bytes"):
        encoder.fit(8, [(node, (node + 1) % 8) for node in range(8)])


def test_a_fit_that_overflows_is_refused_and_installs_nothing():
    # A finite rate of 1e30 overflows the first updates: every value would be NaN.
    overflowing = Encoder(dim=8, learning_rate=1e30)
    raises_exactly(ValueError, "invalid argument: node2vec fit produced non-finite embeddings",
                   lambda: overflowing.fit(30, [(node, (node + 1) % 30) for node in range(30)]))
    assert not overflowing.is_fitted and overflowing.node_count == 0


@pytest.mark.parametrize("arguments, message", [
    ((0, [(0, 1)], [1.0, 2.0]), "node_count must be positive"),
    ((3, [(0, 1), (1, 2)], [1.0]), "edge_weights length must match edge count"),
    ((3, [(0, 1), (1, 2)], [1.0, -1.0]), "edge_weights must be finite and non-negative"),
    ((3, [(0, 1), (1, 2)], [1.0, NAN]), "edge_weights must be finite and non-negative"),
    ((3, [(0, 1), (1, 2)], [1.0, 1e39]), "edge_weights must be finite and non-negative"),
    ((3, [(0, 1), (0, 3)], None), "edge endpoint must be in [0, node_count)"),
])
def test_fit_refusals_keep_the_encoder(arguments, message):
    encoder = Encoder(dim=4)
    rows = encoder.fit(2, [(0, 1)])
    raises_exactly(ValueError, f"invalid argument: {message}", lambda: encoder.fit(*arguments))
    assert encoder.encode() == rows and encoder.node_count == 2


def test_fit_argument_types():
    encoder = Encoder(dim=4)
    assert len(encoder.fit(3, [(0, 1), (1, 2)], [1.0, -0.0])) == 3
    raises_exactly(TypeError, "argument 'edges': 'list' object cannot be converted to 'PyTuple'",
                   lambda: encoder.fit(3, [[0, 1]]))
    with pytest.raises(TypeError):
        encoder.fit(3, [(0, 1)], "1")
    with pytest.raises(OverflowError):
        encoder.fit(3, [(0, -1)])


def test_empty_graph_keeps_the_initial_unit_rows():
    encoder = Encoder(dim=5, epochs=2)
    rows = np.asarray(encoder.fit(4, []))
    assert encoder.loss_curve() == [0.0, 0.0]
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, atol=1e-6)
    raw = np.asarray(Encoder(dim=5, normalize=False).fit(4, [(0, 1)], [0.0]))
    assert np.all(np.abs(raw) <= 0.1) and np.all(raw != 0)


def test_communities_of_a_block_model_separate():
    sizes = [30, 30]
    edges = sbm_edges(sizes, 0.3, 0.01, seed=5)
    rows = np.asarray(Encoder(dim=16, walks_per_node=10, walk_length=20, epochs=3).fit(60, edges))
    labels = np.repeat([0, 1], 30)
    similarity = rows @ rows.T
    np.fill_diagonal(similarity, -np.inf)
    # Each node's five most similar nodes vote for its community.
    nearest = np.argsort(-similarity, axis=1)[:, :5]
    accuracy = np.mean((labels[nearest].mean(axis=1) > 0.5) == labels)
    assert accuracy >= 0.95
    within = similarity[:30, :30][np.isfinite(similarity[:30, :30])].mean()
    across = similarity[:30, 30:].mean()
    assert within > across + 0.3


def artifact_keys(text):
    pairs = json.loads(text, object_pairs_hook=lambda items: items)
    return [key for key, _ in pairs]


def test_artifact_text_and_files(tmp_path):
    encoder = Encoder(dim=4, epochs=2, p=0.5, q=2.0)
    rows = encoder.fit(5, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)], [1.0, 2.0, 1.0, 0.5, 1.0])
    text = encoder.to_artifact_json()
    assert artifact_keys(text) == ["artifact_type", "artifact_version", "node_count", "output_dim", "config",
                                   "embeddings", "loss_curve", "backend"]
    document = json.loads(text)
    assert list(document["config"]) == ["dim", "walk_length", "walks_per_node", "window_size", "epochs",
                                        "learning_rate", "min_learning_rate", "negative_samples", "p", "q", "seed",
                                        "l2_regularization", "normalize"]
    assert document["config"]["seed"] == 11723646991005258292 and document["config"]["q"] == 2.0
    assert document["backend"]["selected"] == "cpu"
    assert text.startswith('{\n  "artifact_type": "ferrolinde.neural.node2vec_encoder",\n') and not text.endswith("\n")
    assert Encoder().to_artifact_json().count('"node_count": 0') == 1

    path = tmp_path / "encoder.json"
    encoder.save_artifact_json(str(path))
    assert path.read_text() == text
    loaded = Encoder.load_artifact_json(str(path))
    assert type(loaded) is Encoder
    assert loaded.encode() == rows and loaded.loss_curve() == encoder.loss_curve()
    assert (loaded.node_count, loaded.output_dim, loaded.backend, loaded.config_p, loaded.config_q) == (5, 4, "cpu", 0.5, 2.0)
    # A loaded encoder retrains from its stored settings.
    assert loaded.fit(5, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)], [1.0, 2.0, 1.0, 0.5, 1.0]) == rows


def test_artifact_refusals(tmp_path):
    encoder = Encoder(dim=2, epochs=1)
    encoder.fit(3, [(0, 1), (1, 2)])
    document = json.loads(encoder.to_artifact_json())
    path = tmp_path / "artifact.json"

    def load(changes, delete=()):
        edited = json.loads(json.dumps(document))
        edited.update(changes)
        for key in delete:
            del edited[key]
        path.write_text(json.dumps(edited))
        return Encoder.load_artifact_json(str(path))

    raises_exactly(ValueError, "invalid argument: unexpected node2vec artifact type: other",
                   lambda: load({"artifact_type": "other", "artifact_version": 2}))
    raises_exactly(ValueError, "invalid argument: unsupported node2vec artifact version: 2",
                   lambda: load({"artifact_version": 2}))
    raises_exactly(ValueError, "invalid argument: p and q must be positive",
                   lambda: load({"config": dict(document["config"], p=None), "output_dim": 9}))
    raises_exactly(ValueError, "invalid argument: node2vec artifact output_dim must match config.dim",
                   lambda: load({"output_dim": 9, "node_count": 1}))
    raises_exactly(ValueError, "invalid argument: node2vec artifact node_count must match embeddings length",
                   lambda: load({"node_count": 1}))
    raises_exactly(ValueError, "invalid argument: node2vec artifact embedding row width mismatch",
                   lambda: load({"embeddings": [[1.0], [1.0, 2.0], [0.0, 1.0]]}))
    with pytest.raises(ValueError, match=r"^json error: missing field `normalize`"):
        load({"config": {key: value for key, value in document["config"].items() if key != "normalize"}})
    restored = load({}, delete=["backend"])
    assert restored.backend == "cpu" and "backend" in restored.to_artifact_json()
    assert load({"backend": {"requested": "metal", "selected": "metal", "available": ["metal"]}}).backend == "metal"
    # The reader takes null as NaN and narrows 1e308 to an infinity: rows the encoder would serve
    # as embeddings, so they are refused.
    for bad in (None, 1e308, -1e308, 1e39):
        raises_exactly(ValueError, "invalid argument: node2vec artifact embeddings must be finite",
                       lambda: load({"embeddings": [[1.0, 1.0], [1.0, 2.0], [0.0, bad]]}))
    empty = load({"node_count": 0, "embeddings": []})
    assert empty.is_fitted and empty.node_count == 0
    raises_exactly(ValueError, "invalid argument: Node2VecEncoder must be fitted before encode", empty.encode)
    with pytest.raises(ValueError, match=r"^io error: "):
        Encoder.load_artifact_json(str(tmp_path / "missing.json"))
    with pytest.raises(ValueError, match=r"^io error: "):
        encoder.save_artifact_json(str(tmp_path / "no" / "such.json"))
    path.write_text("not json")
    with pytest.raises(ValueError, match=r"^json error: "):
        Encoder.load_artifact_json(str(path))
    with pytest.raises(TypeError):
        Encoder.load_artifact_json(path)


WEBGPU_CHILD = """
import numpy as np
from ferrolinde import _native as native
if "webgpu" not in native.graph_st_available_backends_value():
    print("no webgpu")
    raise SystemExit(0)
edges = [(node, (node + step) % 30) for node in range(30) for step in (1, 2, 7)]
settings = dict(dim=4, walk_length=6, walks_per_node=2, window_size=2, epochs=3)
# 1080 pairs x 6 samples x 3 epochs pass the 16383 gate: minibatch AdamW steps on the accelerator.
gpu = native.Node2VecEncoder(backend="webgpu", **settings)
assert gpu.backend == "webgpu"
gpu_rows = np.asarray(gpu.fit(30, edges))
cpu = native.Node2VecEncoder(**settings)
cpu_rows = np.asarray(cpu.fit(30, edges))
np.testing.assert_allclose(np.linalg.norm(gpu_rows, axis=1), 1.0, atol=1e-5)
assert len(gpu.loss_curve()) == 3
# The routes optimise different losses: squared sigmoid error (at most 1) against logistic loss.
assert all(0.0 < loss < 1.0 for loss in gpu.loss_curve())
assert gpu.loss_curve()[0] > 0.2 and cpu.loss_curve()[0] > 2.0
# A small fit stays on the CPU whatever the backend, and then matches the CPU bit for bit.
small = dict(settings, epochs=1, walks_per_node=1)
assert native.Node2VecEncoder(backend="webgpu", **small).fit(30, edges) == native.Node2VecEncoder(**small).fit(30, edges)
print("ok")
"""


def test_accelerated_route_on_webgpu():
    env = dict(os.environ, FERROLINDE_WEBGPU_ALLOW_SOFTWARE="1")
    completed = subprocess.run([sys.executable, "-c", WEBGPU_CHILD], env=env, capture_output=True, text=True,
                               timeout=300)
    assert completed.returncode == 0, completed.stderr
    if completed.stdout.strip() == "no webgpu":
        pytest.skip("no WebGPU adapter")
    assert completed.stdout.strip() == "ok"


INTERRUPTED_FIT = r"""
import json, os, signal, threading, time
from ferrolinde import _native as native

def ring(nodes):
    return [(node, (node + step) % nodes) for node in range(nodes) for step in (1, 7, 31)]

encoder = native.Node2VecEncoder(dim=32, epochs=40, backend="cpu")
start = time.perf_counter()
encoder.fit(60, ring(60))
per_node = (time.perf_counter() - start) / 60
before = encoder.encode()
# Nodes enough for an estimated 60 s of training, so the fit surely outlasts the signal.
nodes = max(2000, min(200000, int(60 / per_node)))
signalled = []
def interrupt():
    signalled.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(1.0, interrupt).start()
try:
    encoder.fit(nodes, ring(nodes))
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
latency = time.perf_counter() - signalled[0] if signalled else None
print(json.dumps({"outcome": outcome, "latency": latency, "same": encoder.encode() == before,
                  "node_count": encoder.node_count, "nodes": nodes}))
"""


def test_ctrl_c_stops_a_fit_and_keeps_the_previous_table():
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_FIT], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted", result
    assert result["latency"] < 2.0, result
    assert result["same"] and result["node_count"] == 60, result
