"""Graph utility functions: directional features against a numpy reference of every column, the
column selection rules and every refusal in order, the metapath check and the pair nodes with
their exact messages, the backend list, and the WebGPU diffusion against the CPU."""

import inspect

import numpy as np
import pytest

from ferrolinde import _native as native
from webgpu_helpers import expect_webgpu_child_ok

BASE_NAMES = [
    "source_target_embedding", "target_source_embedding", "forward_reverse_similarity_delta",
    "source_outbound_strength", "target_inbound_strength", "flow_imbalance_ratio", "directed_temporal_drift",
    "source_target_affinity", "target_source_affinity", "forward_flow_weight", "reverse_flow_weight",
    "flow_asymmetry", "source_out_degree_weighted", "target_in_degree_weighted", "od_forward_similarity",
    "od_reverse_similarity", "origin_outbound_strength", "destination_inbound_strength",
    "forward_flow_volume_30d", "reverse_flow_volume_30d", "directional_market_drift",
    "directional_acceptance_rate", "directional_price_pressure",
]


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


@pytest.mark.parametrize("name, parameters", [
    ("graph_compute_directional_features",
     "(node_count, edges, embeddings, edge_weights=None, edge_timestamps=None, feature_prefix='graph', "
     "requested_features=None, backend=None)"),
    ("graph_validate_directed_metapath", "(steps, edge_types)"),
    ("graph_materialize_source_target_pair_nodes",
     "(edges, source_to_pair_relation='source_to_pair', pair_to_target_relation='pair_to_target', "
     "pair_node_prefix='od_pair', include_original_edges=True)"),
    ("graph_st_available_backends_value", "()"),
])
def test_signatures(name, parameters):
    assert str(inspect.signature(getattr(native, name))) == parameters


def reference_features(node_count, edges, embeddings, weights, timestamps):
    """Every column in float64, straight from the definitions."""
    e = np.asarray(embeddings, dtype=np.float32).astype(float)
    w = np.asarray(weights, dtype=np.float32).astype(float)
    t = np.asarray(timestamps, dtype=np.float32).astype(float)
    src, dst = np.asarray(edges).T if edges else (np.zeros(0, int), np.zeros(0, int))
    forward = np.bincount(src, weights=w, minlength=node_count)
    reverse = np.bincount(dst, weights=w, minlength=node_count)
    t_out = np.bincount(src, weights=w * t, minlength=node_count)
    t_in = np.bincount(dst, weights=w * t, minlength=node_count)

    def means(rows, neighbours):
        total = np.zeros_like(e)
        np.add.at(total, rows, e[neighbours])
        counts = np.bincount(rows, minlength=node_count)[:, None]
        return np.divide(total, counts, out=np.zeros_like(total), where=counts > 0)

    def cosine(a, b):
        norms = np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1)
        return np.divide((a * b).sum(axis=1), norms, out=np.zeros(len(a)), where=norms > 0)

    cos_out, cos_in = cosine(e, means(src, dst)), cosine(e, means(dst, src))
    total = forward + reverse

    def share(part):
        return np.divide(part, total, out=np.zeros(node_count), where=total != 0)

    both = (forward != 0) & (reverse != 0)
    drift = np.where(both, np.divide(t_out, forward, out=np.zeros(node_count), where=both)
                     - np.divide(t_in, reverse, out=np.zeros(node_count), where=both), 0.0)
    columns = {
        "source_target_embedding": cos_out, "target_source_embedding": cos_in,
        "forward_reverse_similarity_delta": cos_out - cos_in, "flow_imbalance_ratio": share(forward - reverse),
        "directed_temporal_drift": drift, "source_target_affinity": share(forward),
        "target_source_affinity": share(reverse), "flow_asymmetry": share(np.abs(forward - reverse)),
        "od_forward_similarity": cos_out, "od_reverse_similarity": cos_in, "directional_market_drift": drift,
        "directional_acceptance_rate": share(forward), "directional_price_pressure": share(forward - reverse),
    }
    for name in BASE_NAMES:
        if name not in columns:
            columns[name] = forward if ("source" in name or "forward" in name or "origin" in name) else reverse
    return np.column_stack([columns[name] for name in BASE_NAMES])


def test_directional_features_match_numpy():
    rng = np.random.default_rng(4)
    nodes, width = 60, 5
    edges = [tuple(map(int, pair)) for pair in rng.integers(0, nodes, size=(400, 2))] + [(3, 4), (3, 4)]
    embeddings = rng.normal(size=(nodes, width)).tolist()
    embeddings[7] = [0.0] * width
    weights = rng.uniform(-1, 3, size=len(edges)).tolist()
    timestamps = rng.uniform(0, 100, size=len(edges)).tolist()
    rows, names = native.graph_compute_directional_features(nodes, edges, embeddings, weights, timestamps)
    assert names == [f"graph_{name}" for name in BASE_NAMES]
    # Every sum runs in single precision, so the double-precision definitions agree to a few float32
    # ulps of the sums; the single-precision definitions agree exactly.
    expected = reference_features(nodes, edges, embeddings, weights, timestamps)
    np.testing.assert_allclose(np.asarray(rows), expected.astype(np.float32), rtol=1e-5, atol=2e-6)
    assert np.array_equal(np.asarray(rows, dtype=np.float32),
                          float32_features(nodes, edges, embeddings, weights, timestamps))
    unweighted, _ = native.graph_compute_directional_features(nodes, edges, embeddings)
    np.testing.assert_allclose(np.asarray(unweighted),
                               reference_features(nodes, edges, embeddings, [1.0] * len(edges), [0.0] * len(edges)),
                               rtol=1e-5, atol=2e-6)
    assert np.array_equal(np.asarray(unweighted, dtype=np.float32),
                          float32_features(nodes, edges, embeddings, [1.0] * len(edges), [0.0] * len(edges)))


def float32_features(node_count, edges, embeddings, weights, timestamps):
    """Every column in single precision with the documented order of additions: strengths in edge
    order, neighbour means as (1/d) x row summed in edge order, cosines summed in index order."""
    f32 = np.float32
    e = np.asarray(embeddings, dtype=f32)
    w = np.asarray(weights, dtype=f32)
    t = np.asarray(timestamps, dtype=f32)
    src, dst = np.asarray(edges).T
    forward, reverse, t_out, t_in = (np.zeros(node_count, f32) for _ in range(4))
    np.add.at(forward, src, w)
    np.add.at(reverse, dst, w)
    np.add.at(t_out, src, w * t)
    np.add.at(t_in, dst, w * t)

    def means(rows, neighbours):
        counts = np.bincount(rows, minlength=node_count)
        total = np.zeros_like(e)
        share = (f32(1.0) / counts[rows].astype(f32))[:, None]
        np.add.at(total, rows, share * e[neighbours])
        return total

    def cosine(a, b):
        dot, aa, bb = (np.full(node_count, -0.0, f32) for _ in range(3))
        for k in range(a.shape[1]):
            dot, aa, bb = dot + a[:, k] * b[:, k], aa + a[:, k] * a[:, k], bb + b[:, k] * b[:, k]
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where((aa == 0) | (bb == 0), f32(0), dot / (np.sqrt(aa) * np.sqrt(bb))).astype(f32)

    f, r = cosine(e, means(src, dst)), cosine(e, means(dst, src))
    total = forward + reverse
    with np.errstate(invalid="ignore", divide="ignore"):
        def share(part):
            return np.where(total == 0, f32(0), part / total).astype(f32)

        both = (forward != 0) & (reverse != 0)
        drift = np.where(both, t_out / forward - t_in / reverse, f32(0)).astype(f32)
    columns = [f, r, f - r, forward, reverse, share(forward - reverse), drift, share(forward), share(reverse),
               forward, reverse, share(np.abs(forward - reverse)), forward, reverse, f, r, forward, reverse, forward,
               reverse, drift, share(forward), share(forward - reverse)]
    return np.column_stack(columns).astype(f32)


def test_strengths_match_networkx():
    import networkx as nx

    rng = np.random.default_rng(8)
    nodes = 40
    edges = [tuple(map(int, pair)) for pair in rng.integers(0, nodes, size=(150, 2))]
    weights = rng.uniform(0.5, 2.0, size=len(edges)).astype(np.float32).tolist()
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(range(nodes))
    for (source, target), weight in zip(edges, weights):
        graph.add_edge(source, target, weight=weight)
    rows, names = native.graph_compute_directional_features(
        nodes, edges, rng.normal(size=(nodes, 3)).tolist(), weights,
        requested_features=["graph_source_outbound_strength", "graph_target_inbound_strength"])
    out_strength = dict(graph.out_degree(weight="weight"))
    in_strength = dict(graph.in_degree(weight="weight"))
    np.testing.assert_allclose(np.asarray(rows), [[out_strength[n], in_strength[n]] for n in range(nodes)],
                               rtol=1e-6)


def test_directional_features_two_node_example():
    rows, names = native.graph_compute_directional_features(2, [(0, 1)], [[1.0, 0.0], [0.5, 0.5]],
                                                            edge_weights=[2.0])
    column = {name.removeprefix("graph_"): index for index, name in enumerate(names)}
    node0, node1 = rows
    assert node0[column["source_outbound_strength"]] == 2.0 and node0[column["target_inbound_strength"]] == 0.0
    assert node0[column["flow_imbalance_ratio"]] == 1.0 and node0[column["flow_asymmetry"]] == 1.0
    assert node0[column["source_target_affinity"]] == 1.0 and node0[column["target_source_affinity"]] == 0.0
    assert node0[column["directed_temporal_drift"]] == 0.0
    assert node0[column["target_source_embedding"]] == 0.0
    assert node1[column["source_outbound_strength"]] == 0.0 and node1[column["target_inbound_strength"]] == 2.0
    assert node1[column["flow_imbalance_ratio"]] == -1.0


def test_directional_features_drift():
    rows, names = native.graph_compute_directional_features(
        2, [(0, 1), (1, 0), (0, 1)], [[1.0], [1.0]], edge_weights=[1.0, 2.0, 3.0],
        edge_timestamps=[10.0, 4.0, 2.0], requested_features=["graph_directed_temporal_drift"])
    # Node 0: out (1*10 + 3*2) / 4 = 4, in 2*4 / 2 = 4; node 1: out 4, in 4.
    assert names == ["graph_directed_temporal_drift"] and rows == [[0.0], [0.0]]
    rows, _ = native.graph_compute_directional_features(
        2, [(0, 1), (1, 0)], [[1.0], [1.0]], edge_timestamps=[10.0, 4.0],
        requested_features=["graph_directional_market_drift"])
    assert rows == [[6.0], [-6.0]]


def test_column_selection():
    args = (2, [(0, 1)], [[1.0], [2.0]])
    raises_exactly(ValueError, "invalid argument: directional_features contains no recognized feature names",
                   lambda: native.graph_compute_directional_features(*args, requested_features=BASE_NAMES[:3]))
    rows, names = native.graph_compute_directional_features(
        *args, requested_features=["graph_flow_asymmetry", "nothing", "graph_forward_flow_weight",
                                   "graph_flow_asymmetry"])
    assert names == ["graph_flow_asymmetry", "graph_forward_flow_weight", "graph_flow_asymmetry"]
    assert rows == [[1.0, 1.0, 1.0], [1.0, 0.0, 1.0]]
    rows, names = native.graph_compute_directional_features(*args, feature_prefix="od",
                                                            requested_features=["od_reverse_flow_weight"])
    assert names == ["od_reverse_flow_weight"] and rows == [[0.0], [1.0]]
    rows, names = native.graph_compute_directional_features(1, [], [[1.0, 2.0]], requested_features=[])
    assert len(names) == 23 and rows == [[0.0] * 23]


NAN = float("nan")


@pytest.mark.parametrize("call, message", [
    (dict(node_count=1, edges=[], embeddings=[[1.0]], feature_prefix=""),
     "invalid argument: directional feature prefix must be non-empty"),
    (dict(node_count=3, edges=[], embeddings=[[1.0], [2.0]], feature_prefix=""),
     "invalid argument: directional feature prefix must be non-empty"),
    (dict(node_count=3, edges=[(0, 3)], embeddings=[[1.0], [2.0]]), "row count mismatch: expected 3, got 2"),
    (dict(node_count=0, edges=[], embeddings=[]),
     "invalid argument: embedding rows must be finite with a consistent positive width"),
    (dict(node_count=2, edges=[], embeddings=[[], []]),
     "invalid argument: embedding rows must be finite with a consistent positive width"),
    (dict(node_count=2, edges=[], embeddings=[[1.0], [1.0, 2.0]]),
     "invalid argument: embedding rows must be finite with a consistent positive width"),
    (dict(node_count=2, edges=[], embeddings=[[1.0], [NAN]]),
     "invalid argument: embedding rows must be finite with a consistent positive width"),
    (dict(node_count=1, edges=[], embeddings=[[1e39]]),
     "invalid argument: embedding rows must be finite with a consistent positive width"),
    (dict(node_count=2, edges=[(0, 1)], embeddings=[[1.0], [1.0]], edge_weights=[], edge_timestamps=[1.0, 2.0]),
     "invalid argument: edge_weights length must match edge count"),
    (dict(node_count=2, edges=[(0, 5)], embeddings=[[1.0], [1.0]], edge_timestamps=[1.0, 2.0]),
     "invalid argument: edge_timestamps length must match edge count"),
    (dict(node_count=2, edges=[(0, 5)], embeddings=[[1.0], [1.0]], edge_weights=[NAN]),
     "invalid argument: edge weights and timestamps must be finite"),
    (dict(node_count=2, edges=[(0, 5)], embeddings=[[1.0], [1.0]], edge_timestamps=[float("inf")]),
     "invalid argument: edge weights and timestamps must be finite"),
    (dict(node_count=3, edges=[(0, 1), (0, 3)], embeddings=[[1.0] * 4] * 3),
     "invalid argument: edge endpoint must be in [0, node_count)"),
    (dict(node_count=2, edges=[(0, 1)], embeddings=[[1.0], [1.0]], backend="nope"),
     "invalid argument: unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, "
     "or webgpu"),
    (dict(node_count=2, edges=[(0, 1)], embeddings=[[1.0], [1.0]], backend="nope", requested_features=["x"]),
     "invalid argument: unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, "
     "or webgpu"),
])
def test_directional_feature_refusals(call, message):
    raises_exactly(ValueError, message, lambda: native.graph_compute_directional_features(**call))


def test_directional_feature_argument_errors():
    raises_exactly(TypeError, "argument 'edges': 'list' object cannot be converted to 'PyTuple'",
                   lambda: native.graph_compute_directional_features(2, [[0, 1]], [[1.0], [1.0]]))
    raises_exactly(TypeError, "argument 'edges': expected tuple of length 2, but got tuple of length 3",
                   lambda: native.graph_compute_directional_features(2, [(0, 1, 2)], [[1.0], [1.0]]))
    raises_exactly(TypeError, "argument 'embeddings': Can't extract `str` to `Vec`",
                   lambda: native.graph_compute_directional_features(1, [], "a"))
    with pytest.raises(OverflowError):
        native.graph_compute_directional_features(-1, [], [[1.0]])
    with pytest.raises(OverflowError):
        native.graph_compute_directional_features(2, [(0, -1)], [[1.0], [1.0]])


def test_metapath():
    schema = [("user", "buys", "item"), ("item", "in", "shop")]
    assert native.graph_validate_directed_metapath(["user", "buys", "item"], schema) is None
    assert native.graph_validate_directed_metapath(["user", "buys", "item", "in", "shop"], schema) is None
    cases = [
        (["user", "buys"], "directed metapath must contain node, relation, node"),
        (["user", "buys", "item", "rated"], "directed metapath must alternate node/relation/node"),
        (["user", "", "item"], "directed metapath steps must be non-empty"),
        (["user", "buys", "item", "in", "Shop"], 'metapath edge ("item", "in", "Shop") is not in schema'),
        (["us\"er", "b\\uys", "it\nem"], 'metapath edge ("us\\"er", "b\\\\uys", "it\\nem") is not in schema'),
        (["user", " ", "item"], 'metapath edge ("user", " ", "item") is not in schema'),
        (["user", "buys", "", "in"], "directed metapath must alternate node/relation/node"),
        (["", "buys"], "directed metapath must contain node, relation, node"),
        (["user", "buys", "item", "in", "shop", "x", "y"], 'metapath edge ("shop", "x", "y") is not in schema'),
    ]
    for steps, message in cases:
        raises_exactly(ValueError, f"invalid argument: {message}",
                       lambda: native.graph_validate_directed_metapath(steps, schema))
    raises_exactly(ValueError, "invalid argument: directed metapath steps must be non-empty",
                   lambda: native.graph_validate_directed_metapath(["a", "", "c"], []))
    raises_exactly(ValueError, 'invalid argument: metapath edge ("a", "b", "c") is not in schema',
                   lambda: native.graph_validate_directed_metapath(["a", "b", "c"], []))
    assert native.graph_validate_directed_metapath(["a", "b", "c"], [("a", "b", "c"), ("a", "b", "c")]) is None
    raises_exactly(TypeError, "argument 'edge_types': expected tuple of length 3, but got tuple of length 2",
                   lambda: native.graph_validate_directed_metapath(["a", "b", "c"], [("a", "b")]))


def test_pair_nodes():
    edges = [("a", "b", "flows"), ("a", "b", "flows"), ("b", "c", "other")]
    out, pairs = native.graph_materialize_source_target_pair_nodes(edges)
    assert pairs == ["od_pair:a:b", "od_pair:b:c"]
    assert out == edges + [("a", "od_pair:a:b", "source_to_pair"), ("od_pair:a:b", "b", "pair_to_target")] * 2 + [
        ("b", "od_pair:b:c", "source_to_pair"), ("od_pair:b:c", "c", "pair_to_target")]
    out, pairs = native.graph_materialize_source_target_pair_nodes(edges[:1], "s", "t", "p", np.bool_(False))
    assert out == [("a", "p:a:b", "s"), ("p:a:b", "b", "t")] and pairs == ["p:a:b"]
    assert native.graph_materialize_source_target_pair_nodes([]) == ([], [])
    # Names containing ":" are joined as they are, so two pairs can share one node.
    out, pairs = native.graph_materialize_source_target_pair_nodes([("a:b", "c", "r"), ("a", "b:c", "r")],
                                                                   include_original_edges=False)
    assert pairs == ["od_pair:a:b:c"] and len(out) == 4
    out, pairs = native.graph_materialize_source_target_pair_nodes([("", "", "")])
    assert pairs == ["od_pair::"] and len(out) == 3
    for position, message in [(1, "source_to_pair_relation"), (2, "pair_to_target_relation"),
                              (3, "pair_node_prefix")]:
        arguments = ["x", "y", "z"]
        arguments[position - 1] = ""
        raises_exactly(ValueError, f"invalid argument: {message} must be non-empty",
                       lambda: native.graph_materialize_source_target_pair_nodes([], *arguments))
    raises_exactly(TypeError, "argument 'include_original_edges': 'int' object cannot be converted to 'bool'",
                   lambda: native.graph_materialize_source_target_pair_nodes([], include_original_edges=1))


def test_available_backends():
    backends = native.graph_st_available_backends_value()
    assert backends[0] == "cpu" and "metal" not in backends
    assert set(backends) <= {"cpu", "webgpu"}
    assert backends == native.deep_available_backends_value()


WEBGPU_CHILD = """
import numpy as np
from ferrolinde import _native as native
if "webgpu" not in native.graph_st_available_backends_value():
    print("no webgpu")
    raise SystemExit(0)
rng = np.random.default_rng(2)
nodes, width = 400, 32
edges = [tuple(map(int, pair)) for pair in rng.integers(0, nodes, size=(1000, 2))]
embeddings = rng.normal(size=(nodes, width)).tolist()
weights = rng.uniform(0, 2, size=len(edges)).tolist()
gpu, names = native.graph_compute_directional_features(nodes, edges, embeddings, weights, backend="webgpu")
cpu, _ = native.graph_compute_directional_features(nodes, edges, embeddings, weights, backend="cpu")
auto, _ = native.graph_compute_directional_features(nodes, edges, embeddings, weights)
np.testing.assert_allclose(gpu, cpu, rtol=1e-4, atol=1e-5)
np.testing.assert_allclose(auto, gpu, rtol=0, atol=0)
print("ok")
"""


def test_webgpu_diffusion_agrees_with_cpu():
    expect_webgpu_child_ok(WEBGPU_CHILD)
