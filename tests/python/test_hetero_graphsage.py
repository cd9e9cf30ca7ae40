"""HeteroGraphSageEncoder and HinSageEncoder: construction and its refusals, the forward pass
against a numpy per-relation mean aggregation, two training epochs against a numpy Adam over
reverse-mode gradients of the link loss (autograd, with the same splitmix negatives) for every
relation block, the graph and schema refusals, link_embeddings, and the artifact files of both
classes."""

import json
import math
import pathlib

import autograd
import autograd.numpy as anp
import networkx as nx
import numpy as np
import pytest

from ferrolinde._native import GraphSageEncoder, HeteroGraphSageEncoder, HinSageEncoder
from test_graphsage import STEPS_PER_EPOCH, adam_reference, assert_refusal_keeps_the_encoder, draw_negatives, features

CPU = "cpu"
SCHEMA = [(0, 0, 1), (1, 1, 0)]


def typed_edges(graph, relations):
    """The directed edges of a networkx graph, each with a relation taken from its two ends."""
    return sorted((source, target, (source * 7 + target) % relations) for source, target in graph.edges())


def model_of(encoder):
    return json.loads(encoder.to_artifact_json())["model"]


def hetero_layers_of(model):
    """The layers as float64 matrices (input-major, so x @ self is the self term)."""
    out = []
    for layer in model["layers"]:
        shape = (layer["in_dim"], layer["out_dim"])
        matrix = lambda values: np.array(values, dtype=np.float32).astype(np.float64).reshape(shape)  # noqa: E731
        out.append({
            "self": matrix(layer["self_weight"]),
            "relations": [matrix(block) for block in layer["relation_weights"]],
            "bias": np.array(layer["bias"], dtype=np.float32).astype(np.float64),
        })
    return out


def mean_matrices(node_count, relations, edges):
    """One row-mean matrix per relation: row i averages the distinct targets of i's edges."""
    lists = [[set() for _ in range(node_count)] for _ in range(relations)]
    for source, target, relation in edges:
        lists[relation][source].add(target)
    matrices = np.zeros((relations, node_count, node_count))
    for relation in range(relations):
        for node, targets in enumerate(lists[relation]):
            for target in targets:
                matrices[relation, node, target] = 1.0 / len(targets)
    return matrices


def numpy_forward(rows, layers, means, backend=np, relu_output=False):
    """A ReLU after every layer but the last (after the last too with `relu_output`)."""
    current = backend.asarray(rows, dtype=np.float64) if backend is np else rows
    for index, layer in enumerate(layers):
        total = current @ layer["self"] + layer["bias"]
        for relation, block in enumerate(layer["relations"]):
            total = total + (means[relation] @ current) @ block
        current = backend.maximum(total, 0.0) if relu_output or index + 1 < len(layers) else total
    return current


# ---- Construction ------------------------------------------------------------------------------


def test_defaults_properties_and_signatures():
    hetero = HeteroGraphSageEncoder(8, 3, backend=CPU)
    assert (hetero.input_dim, hetero.output_dim, hetero.relation_count, hetero.is_fitted) == (8, 16, 3, False)
    assert hetero.loss_curve() == []
    config = model_of(hetero)["config"]
    assert list(config) == ["hidden_dims", "epochs", "learning_rate", "negative_samples", "seed", "l2_regularization",
                            "backend"]
    assert (config["hidden_dims"], config["epochs"], config["seed"]) == ([16], 20, 944113506060168831)

    hinsage = HinSageEncoder(4, 2, SCHEMA, hidden_dims=[5, 2], backend=CPU)
    assert (hinsage.input_dim, hinsage.output_dim, hinsage.relation_count, hinsage.node_type_count) == (4, 2, 2, 2)
    assert hinsage.edge_type_triples == SCHEMA and all(type(triple) is tuple for triple in hinsage.edge_type_triples)
    assert hinsage.neighbor_samples == [] and hinsage.is_fitted is False
    assert HinSageEncoder(4, 2, SCHEMA, neighbor_samples=[], backend=CPU).neighbor_samples == []
    assert HinSageEncoder(4, 2, SCHEMA, neighbor_samples=(3, 0), backend=CPU).neighbor_samples == [3, 0]
    assert model_of(HinSageEncoder(4, 2, SCHEMA, backend=CPU))["config"]["seed"] == 11609406442174222900

    flat = HeteroGraphSageEncoder(3, 1, hidden_dims=[], backend=CPU)
    rows = [[0.1, 2.0, -3.5]]
    assert flat.output_dim == 3 and flat.encode(rows) == [[float(np.float32(value)) for value in rows[0]]]
    for absent in ("hidden_dims", "config_seed", "add_self_loop"):
        assert not hasattr(hetero, absent) and not hasattr(hinsage, absent)

    assert HeteroGraphSageEncoder.__text_signature__ == (
        "(input_dim, relation_count, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
        "seed=944113506060168831, l2_regularization=1e-5, backend=None)")
    assert HinSageEncoder.__text_signature__ == (
        "(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, learning_rate=0.05, "
        "negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, neighbor_samples=None, backend=None)")
    methods = {
        HeteroGraphSageEncoder: {"fit": "($self, node_count, edges, node_features)",
                                 "encode_graph": "($self, node_count, edges, node_features)"},
        HinSageEncoder: {"fit": "($self, node_types, edges, node_features)",
                         "encode_graph": "($self, node_types, edges, node_features)",
                         "link_embeddings": "($self, embeddings, pairs)"},
    }
    for cls, own in methods.items():
        expected = dict(own, encode="($self, node_features)", loss_curve="($self)", to_artifact_json="($self)",
                        save_artifact_json="($self, path)", load_artifact_json="($cls, path)")
        for name, signature in expected.items():
            assert getattr(cls, name).__text_signature__ == signature, (cls, name)
    assert not hasattr(HeteroGraphSageEncoder, "link_embeddings")


@pytest.mark.parametrize("make, error, message", [
    (lambda: HeteroGraphSageEncoder(0, 0), ValueError, "invalid argument: input feature dimension must be positive"),
    (lambda: HeteroGraphSageEncoder(3, 0), ValueError,
     "invalid argument: relation_count must be positive for a hetero model"),
    (lambda: HeteroGraphSageEncoder(3, 2, hidden_dims=[8, 0]), ValueError,
     "invalid argument: hidden_dims must contain only positive values"),
    (lambda: HeteroGraphSageEncoder(3, 2, backend="vulkan"), ValueError,
     "invalid argument: unknown compute backend vulkan; expected auto, cpu, cuda, directml, rocm (or hip), metal, "
     "or webgpu"),
    (lambda: HeteroGraphSageEncoder(3, -1), OverflowError, None),
    (lambda: HeteroGraphSageEncoder(3, 2, seed=None), TypeError, "argument 'seed'"),
    (lambda: HeteroGraphSageEncoder(3, 2, add_self_loop=True), TypeError, None),
    (lambda: HinSageEncoder(3, 0, []), ValueError,
     "invalid argument: node_type_count must be positive for a HinSAGE encoder"),
    (lambda: HinSageEncoder(3, 2, []), ValueError,
     "invalid argument: edge_type_triples must be non-empty for a HinSAGE encoder"),
    (lambda: HinSageEncoder(3, 2, [(0, 1, 1)]), ValueError,
     "invalid argument: edge_type_triples relation ids must be zero-based and ordered"),
    (lambda: HinSageEncoder(3, 2, [(0, 0, 2)]), ValueError,
     "invalid argument: edge_type_triples contain out-of-range node type ids"),
    (lambda: HinSageEncoder(3, 2, SCHEMA, hidden_dims=[0], neighbor_samples=[5]), ValueError,
     "invalid argument: hidden_dims must contain only positive values"),
    (lambda: HinSageEncoder(3, 2, SCHEMA, neighbor_samples=[5]), ValueError,
     "invalid argument: neighbor_samples must be empty or have one entry per relation"),
    (lambda: HinSageEncoder(0, 2, SCHEMA), ValueError, "invalid argument: input feature dimension must be positive"),
    (lambda: HinSageEncoder(3, 2, [[0, 0, 1]]), TypeError, "argument 'edge_type_triples'"),
    (lambda: HinSageEncoder(3, 2, [(0, 0)]), TypeError, "argument 'edge_type_triples'"),
    (lambda: HinSageEncoder(3, 2, SCHEMA, neighbor_samples="12"), TypeError, "argument 'neighbor_samples'"),
    (lambda: HinSageEncoder(3, 2, SCHEMA, neighbor_samples=[-1, 0]), OverflowError, None),
])
def test_constructor_refusals(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert str(raised.value).startswith(message)


RATE_MESSAGES = {"learning_rate": "invalid argument: learning_rate must be finite",
                 "l2_regularization": "invalid argument: l2_regularization must be finite and non-negative"}


@pytest.mark.parametrize("cls", [HeteroGraphSageEncoder, HinSageEncoder])
@pytest.mark.parametrize("name, value", [
    ("learning_rate", float("nan")), ("learning_rate", float("inf")), ("learning_rate", -float("inf")),
    ("learning_rate", 1e308), ("l2_regularization", -1e-5), ("l2_regularization", float("-inf")),
    ("l2_regularization", 1e39),
])
def test_a_finite_learning_rate_and_a_finite_non_negative_decay_are_required(cls, name, value):
    leading = (2, 1) if cls is HeteroGraphSageEncoder else (2, 1, [(0, 0, 0)])
    with pytest.raises(ValueError) as raised:
        cls(*leading, backend=CPU, **{name: value})
    # The encoders hold their rates in single precision: a finite value beyond it says so.
    beyond = math.isfinite(value) and abs(value) > float(np.finfo(np.float32).max)
    assert str(raised.value) == (f"invalid argument: {name} {value!r} exceeds single precision" if beyond
                                 else RATE_MESSAGES[name])


def test_zero_rates_and_counts_are_accepted():
    encoder = HeteroGraphSageEncoder(2, 1, epochs=0, learning_rate=0, negative_samples=0, l2_regularization=0,
                                     backend=CPU)
    config = model_of(encoder)["config"]
    assert (config["epochs"], config["learning_rate"], config["l2_regularization"]) == (0, 0.0, 0.0)


@pytest.mark.parametrize("make", [
    lambda: HeteroGraphSageEncoder(2, 1, learning_rate=-0.5, backend=CPU),
    lambda: HinSageEncoder(2, 1, [(0, 0, 0)], learning_rate=-0.5, backend=CPU),
])
def test_a_negative_learning_rate_is_accepted(make):
    assert model_of(make())["config"]["learning_rate"] == -0.5


@pytest.mark.parametrize("make, message", [
    # A rate beyond single precision is refused where an infinite one is, after the earlier refusals.
    (lambda: HeteroGraphSageEncoder(0, 2, learning_rate=1e308, backend=CPU),
     "invalid argument: input feature dimension must be positive"),
    (lambda: HeteroGraphSageEncoder(3, 0, l2_regularization=1e308, backend=CPU),
     "invalid argument: relation_count must be positive for a hetero model"),
    (lambda: HinSageEncoder(3, 0, [], learning_rate=1e308, backend=CPU),
     "invalid argument: node_type_count must be positive for a HinSAGE encoder"),
    (lambda: HinSageEncoder(3, 1, [(0, 0, 0)], hidden_dims=[0], learning_rate=1e308, backend=CPU),
     "invalid argument: hidden_dims must contain only positive values"),
    (lambda: HinSageEncoder(3, 1, [(0, 0, 0)], learning_rate=1e308, l2_regularization=-1.0, backend=CPU),
     "invalid argument: learning_rate 1e+308 exceeds single precision"),
])
def test_a_rate_beyond_single_precision_is_refused_in_the_order_of_the_checks(make, message):
    with pytest.raises(ValueError) as raised:
        make()
    assert str(raised.value) == message


# ---- Forward pass ------------------------------------------------------------------------------


def test_encode_graph_is_per_relation_mean_aggregation():
    relations = 3
    edges = typed_edges(nx.karate_club_graph().to_directed(), relations)
    rows = features(34, 5)
    encoder = HeteroGraphSageEncoder(5, relations, hidden_dims=[7, 4], backend=CPU)
    embeddings = np.array(encoder.encode_graph(34, edges, rows))
    expected = numpy_forward(rows, hetero_layers_of(model_of(encoder)), mean_matrices(34, relations, edges))
    assert embeddings.shape == (34, 4)
    np.testing.assert_allclose(embeddings, expected, rtol=2e-5, atol=1e-6)
    # The last layer is linear, so the embeddings take either sign.
    assert (embeddings < 0.0).any() and (embeddings > 0.0).any()

    # The HinSAGE encoder embeds through its inner relation-typed model: with one node type and
    # one triple per relation it equals a relation-typed encoder of the same seed.
    schema = [(0, relation, 0) for relation in range(relations)]
    hinsage = HinSageEncoder(5, 1, schema, hidden_dims=[7, 4], seed=944113506060168831, backend=CPU)
    np.testing.assert_array_equal(hinsage.encode_graph([0] * 34, edges, rows), embeddings)


def test_encode_uses_the_fit_graph_only_for_a_matching_row_count():
    rows = features(6, 3)
    edges = [(0, 1, 0), (1, 2, 1), (2, 3, 0), (3, 4, 1), (4, 5, 0), (5, 0, 1)]
    encoder = HeteroGraphSageEncoder(3, 2, hidden_dims=[4], epochs=2, backend=CPU)
    layers = hetero_layers_of(model_of(encoder))
    no_neighbours = np.zeros((2, 6, 6))
    np.testing.assert_allclose(encoder.encode(rows), numpy_forward(rows, layers, no_neighbours), rtol=2e-5, atol=1e-6)

    fitted = encoder.fit(6, edges, rows)
    assert encoder.encode(rows) == fitted == encoder.encode_graph(6, edges, rows)
    seven = features(7, 3, seed=4)
    np.testing.assert_allclose(encoder.encode(seven),
                               numpy_forward(seven, hetero_layers_of(model_of(encoder)), np.zeros((2, 7, 7))),
                               rtol=2e-5, atol=1e-6)


# ---- Training ----------------------------------------------------------------------------------


def test_two_epochs_follow_three_adam_steps_each_over_reverse_mode_gradients_per_relation():
    node_count, relations, per_edge, seed, rate, decay = 10, 3, 2, 91, 0.05, 0.01
    graph = nx.gnm_random_graph(node_count, 22, seed=5, directed=True)
    edges = typed_edges(graph, relations) + [(4, 4, 2), (1, 2, 0), (1, 2, 0)]
    rows = features(node_count, 4, seed=2) * np.float32(2.0)
    settings = dict(hidden_dims=[5, 3], negative_samples=per_edge, seed=seed, learning_rate=rate,
                    l2_regularization=decay, backend=CPU)
    fits = []
    for epochs in range(3):
        encoder = HeteroGraphSageEncoder(4, relations, epochs=epochs, **settings)
        encoder.fit(node_count, edges, rows)
        fits.append(encoder)

    pairs = [(source, target) for source, target, _ in edges]
    negatives = draw_negatives(pairs, node_count, per_edge, seed, steps=2 * STEPS_PER_EPOCH)
    means = mean_matrices(node_count, relations, edges)
    scale = 1.0 / (len(edges) * (per_edge + 1))
    layer_count = 2

    def flat(params):
        return [entry for layer in params for entry in (layer["self"], *layer["relations"], layer["bias"])]

    def unflat(values):
        out, values = [], list(values)
        for _ in range(layer_count):
            out.append({"self": values.pop(0), "relations": [values.pop(0) for _ in range(relations)],
                        "bias": values.pop(0)})
        return out

    def loss_with(step_negatives):
        def loss(values):
            embeddings = numpy_forward(anp.asarray(rows, dtype=np.float64), unflat(values), means, backend=anp)
            total = 0.0
            for (source, target), chosen in zip(pairs, step_negatives):
                total = total - anp.log(1.0 / (1.0 + anp.exp(-anp.dot(embeddings[source], embeddings[target]))))
                for negative in chosen:
                    total = total - anp.log(
                        1.0 - 1.0 / (1.0 + anp.exp(-anp.dot(embeddings[source], embeddings[negative]))))
            return total
        return loss

    names = [f"layer {index} {name}" for index in range(layer_count)
             for name in ["self", *(f"relation {relation}" for relation in range(relations)), "bias"]]
    decays = ([decay] * (relations + 1) + [0.0]) * layer_count  # no decay on the biases
    moments = {}
    # Each epoch is checked from the encoder's own weights before it, its steps chained in float64
    # (see the homogeneous test).
    for epoch in (1, 2):
        values = flat(hetero_layers_of(model_of(fits[epoch - 1])))
        for within in range(STEPS_PER_EPOCH):
            step = (epoch - 1) * STEPS_PER_EPOCH + within + 1
            loss = loss_with(negatives[step - 1])
            # No probability reaches the clamps, so the clamped loss of the encoder has these gradients.
            embeddings = numpy_forward(rows, unflat(values), means)
            scores = [embeddings[source] @ embeddings[other]
                      for (source, target), chosen in zip(pairs, negatives[step - 1]) for other in [target, *chosen]]
            assert all(abs(score) < 15.0 for score in scores)
            if within == 0:
                assert fits[epoch].loss_curve()[epoch - 1] == pytest.approx(loss(values), rel=1e-5)
            gradients = [gradient * scale for gradient in autograd.grad(loss)(values)]
            for name, gradient in zip(names, gradients):
                assert np.abs(gradient).max() > 1e-5, f"the check must see real gradients ({name}, step {step})"
            values = adam_reference(values, gradients, decays, rate, step, moments)
        trained = flat(hetero_layers_of(model_of(fits[epoch])))
        for name, want, got in zip(names, values, trained):
            np.testing.assert_allclose(got, want, rtol=0, atol=rate * 2e-3, err_msg=f"epoch {epoch} {name}")


def test_fit_results_and_lifecycle(tmp_path):
    rows = features(4, 3)
    edges = [(0, 1, 0), (1, 2, 1), (2, 3, 1)]
    encoder = HeteroGraphSageEncoder(3, 2, epochs=5, backend=CPU)
    embeddings = encoder.fit(4, edges, rows)
    assert len(embeddings) == 4 and all(len(row) == 16 for row in embeddings)
    assert encoder.is_fitted and len(encoder.loss_curve()) == 5
    # Every fit starts again from the seeded weights, also on a loaded object.
    assert encoder.fit(4, edges, rows) == embeddings
    path = tmp_path / "hetero.json"
    encoder.save_artifact_json(str(path))
    loaded = HeteroGraphSageEncoder.load_artifact_json(str(path))
    assert loaded.fit(4, edges, rows) == embeddings

    untrained = HeteroGraphSageEncoder(3, 2, epochs=0, backend=CPU)
    assert untrained.fit(4, edges, rows) == untrained.encode_graph(4, edges, rows)
    assert untrained.loss_curve() == [] and untrained.is_fitted is False

    hinsage = HinSageEncoder(3, 2, SCHEMA, epochs=4, backend=CPU)
    node_types = [0, 1, 0, 1]
    typed = [(0, 1, 0), (1, 2, 1), (2, 3, 0), (3, 0, 1)]
    fitted = hinsage.fit(node_types, typed, rows)
    assert hinsage.is_fitted and len(hinsage.loss_curve()) == 4 and len(fitted) == 4
    assert hinsage.encode(rows) == fitted == hinsage.encode_graph(node_types, typed, rows)


BAD_ROWS = [[0.0] * 3] * 2


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.fit(0, [], []), ValueError, "invalid argument: node_count must be positive for a heterogeneous graph"),
    (lambda e: e.fit(2, [(0, 1, 2)], BAD_ROWS), ValueError, "invalid argument: relation id 2 exceeds relation count 2"),
    (lambda e: e.fit(2, [(0, 2, 1)], BAD_ROWS), ValueError, "invalid argument: node id 2 exceeds graph size 2"),
    (lambda e: e.fit(3, [(0, 1, 1)], BAD_ROWS), ValueError, "invalid argument: expected 3 rows of features, got 2"),
    (lambda e: e.fit(2, [(0, 1, 1)], [[0.0] * 3, [0.0] * 2]), ValueError,
     "invalid argument: row 1 has width 2, expected 3"),
    (lambda e: e.encode_graph(5, [], [[0.0] * 3] * 4), ValueError,
     "invalid argument: expected 5 rows of features, got 4"),
    (lambda e: e.fit(2, [(0, 1)], BAD_ROWS), TypeError, "argument 'edges'"),
    (lambda e: e.fit(2, [[0, 1, 1]], BAD_ROWS), TypeError, "argument 'edges'"),
    (lambda e: e.fit(2, "011", BAD_ROWS), TypeError, "argument 'edges'"),
    (lambda e: e.fit(2, [(0, 1, -1)], BAD_ROWS), OverflowError, None),
    (lambda e: e.fit(-1, [], []), OverflowError, None),
    # A node count far beyond the rows is refused by the row count, before the graph is sized by it.
    (lambda e: e.fit(2**40, [(0, 1, 1)], BAD_ROWS), ValueError,
     "invalid argument: expected 1099511627776 rows of features, got 2"),
])
def test_hetero_fit_refusals_keep_the_encoder(call, error, message):
    encoder = HeteroGraphSageEncoder(3, 2, epochs=2, backend=CPU)
    encoder.fit(3, [(0, 1, 0), (1, 2, 1)], features(3, 3))
    assert_refusal_keeps_the_encoder(encoder, call, error, message)


ROWS2 = [[0.0] * 3] * 2


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.fit([], [], []), ValueError, "invalid argument: node_types must be non-empty for a HinSAGE graph"),
    (lambda e: e.fit([0, 2], [], ROWS2), ValueError, "invalid argument: node type id 2 exceeds node_type_count 2"),
    (lambda e: e.fit([0, 1], [(0, 2, 0)], ROWS2), ValueError, "invalid argument: node id 2 exceeds graph size 2"),
    (lambda e: e.fit([0, 1], [(0, 1, 2)], ROWS2), ValueError,
     "invalid argument: relation id 2 exceeds relation count 2"),
    (lambda e: e.fit([0, 1], [(0, 1, 0), (1, 0, 0)], ROWS2), ValueError,
     "invalid argument: edge HeteroTypedEdge { source: 1, target: 0, relation: 0 } does not match relation type "
     "triple (0, 0, 1)"),
    (lambda e: e.encode_graph([0, 1], [(0, 1, 1)], ROWS2), ValueError,
     "invalid argument: edge HeteroTypedEdge { source: 0, target: 1, relation: 1 } does not match relation type "
     "triple (1, 1, 0)"),
    (lambda e: e.fit([0, 1], [(0, 1, 0)], [[0.0] * 3]), ValueError,
     "invalid argument: expected 2 rows of features, got 1"),
    (lambda e: e.fit([0, 1], [(0, 1)], ROWS2), TypeError, "argument 'edges'"),
    (lambda e: e.fit("01", [], ROWS2), TypeError, "argument 'node_types'"),
    (lambda e: e.fit([0, -1], [], ROWS2), OverflowError, None),
    (lambda e: e.link_embeddings([], []), ValueError,
     "invalid argument: embeddings must be non-empty with positive width"),
    (lambda e: e.link_embeddings([[1.0], [1.0, 2.0]], []), ValueError,
     "invalid argument: embedding rows must have consistent width"),
    (lambda e: e.link_embeddings([[1.0, 2.0], [3.0, 5.0]], [(0, 2)]), ValueError,
     "invalid argument: node id 2 exceeds graph size 2"),
    (lambda e: e.link_embeddings([[1.0, 2.0], [3.0, float("nan")]], [(0, 1)]), ValueError,
     "invalid argument: embeddings must contain only finite values"),
    (lambda e: e.link_embeddings([[1.0, 2.0], [float("inf"), 5.0]], []), ValueError,
     "invalid argument: embeddings must contain only finite values"),
    (lambda e: e.link_embeddings([[1e39, 2.0]], [(0, 0)]), ValueError,
     "invalid argument: embeddings must contain only finite values"),
    (lambda e: e.link_embeddings([[1.0, 2.0]], [(0, 0, 0)]), TypeError, "argument 'pairs'"),
    (lambda e: e.link_embeddings([[1.0, 2.0]], [[0, 0]]), TypeError, "argument 'pairs'"),
])
def test_hinsage_refusals_keep_the_encoder(call, error, message):
    encoder = HinSageEncoder(3, 2, SCHEMA, epochs=2, backend=CPU)
    encoder.fit([0, 1, 0], [(0, 1, 0), (1, 2, 1)], features(3, 3))
    assert_refusal_keeps_the_encoder(encoder, call, error, message)


def test_neighbor_samples_cap_aggregation_and_training_pairs():
    # Node 0 (type 0) has relation-0 neighbours 8 and 3; a cap of 1 keeps node 3 only.
    node_types = [0] + [1] * 8
    rows = features(9, 3)
    schema = [(0, 0, 1)]
    capped = HinSageEncoder(3, 2, schema, hidden_dims=[4], epochs=3, neighbor_samples=[1], backend=CPU)
    plain = HinSageEncoder(3, 2, schema, hidden_dims=[4], epochs=3, backend=CPU)
    assert capped.fit(node_types, [(0, 8, 0), (0, 3, 0)], rows) == plain.fit(node_types, [(0, 3, 0)], rows)
    assert capped.loss_curve() == plain.loss_curve()


def test_link_embeddings():
    encoder = HinSageEncoder(2, 2, SCHEMA, backend=CPU)
    assert encoder.link_embeddings([[1, 2], [3, 5]], [(0, 1)]) == [[1, 2, 3, 5, 2, 3, 3, 10]]
    assert encoder.link_embeddings(np.array([[1.0, 2.0]]), []) == []
    rows = features(20, 3)
    pairs = [(index % 20, (index * 7) % 20) for index in range(100)]
    got = np.array(encoder.link_embeddings(rows, pairs))
    left, right = rows[[s for s, _ in pairs]], rows[[t for _, t in pairs]]
    np.testing.assert_array_equal(got, np.hstack([left, right, np.abs(left - right), left * right]))


# ---- Artifact ----------------------------------------------------------------------------------


def test_artifact_round_trips(tmp_path):
    rows = features(6, 3)
    hetero = HeteroGraphSageEncoder(3, 2, hidden_dims=[4, 2], epochs=2, backend=CPU)
    hetero.fit(6, [(0, 1, 0), (1, 2, 1), (3, 4, 1), (5, 0, 0)], rows)
    text = hetero.to_artifact_json()
    document = json.loads(text)
    assert list(document["model"]) == ["kind", "input_dim", "output_dim", "relation_count", "config", "layers",
                                       "loss_curve"]
    assert list(document["model"]["layers"][0]) == ["in_dim", "out_dim", "self_weight", "relation_weights", "bias"]
    path = tmp_path / "hetero.json"
    hetero.save_artifact_json(str(path))
    assert path.read_text() == text
    loaded = HeteroGraphSageEncoder.load_artifact_json(str(path))
    assert type(loaded) is HeteroGraphSageEncoder and loaded.to_artifact_json() == text
    for name in ("input_dim", "output_dim", "is_fitted", "relation_count"):
        assert getattr(loaded, name) == getattr(hetero, name)
    edges = [(0, 1, 0), (2, 3, 1)]
    assert loaded.encode_graph(6, edges, rows) == hetero.encode_graph(6, edges, rows)

    hinsage = HinSageEncoder(3, 2, SCHEMA, hidden_dims=[4], epochs=2, neighbor_samples=[2, 0], backend=CPU)
    node_types = [0, 1, 0, 1, 0, 1]
    typed = [(0, 1, 0), (1, 2, 1), (2, 3, 0), (3, 4, 1), (4, 5, 0)]
    hinsage.fit(node_types, typed, rows)
    text = hinsage.to_artifact_json()
    model = json.loads(text)["model"]
    assert list(model) == ["kind", "input_dim", "output_dim", "node_type_count", "relation_count",
                           "edge_type_triples", "neighbor_samples", "config", "inner"]
    assert model["edge_type_triples"] == [[0, 0, 1], [1, 1, 0]] and model["neighbor_samples"] == [2, 0]
    assert "kind" not in model["inner"] and model["inner"]["relation_count"] == 2
    path = tmp_path / "hinsage.json"
    hinsage.save_artifact_json(str(path))
    loaded = HinSageEncoder.load_artifact_json(str(path))
    assert type(loaded) is HinSageEncoder and loaded.to_artifact_json() == text
    for name in ("input_dim", "output_dim", "is_fitted", "relation_count", "node_type_count", "edge_type_triples",
                 "neighbor_samples"):
        assert getattr(loaded, name) == getattr(hinsage, name), name
    assert loaded.loss_curve() == hinsage.loss_curve()
    assert loaded.encode_graph(node_types, typed, rows) == hinsage.encode_graph(node_types, typed, rows)


def test_artifact_refusals(tmp_path):
    hetero_path, hinsage_path = tmp_path / "hetero.json", tmp_path / "hinsage.json"
    HeteroGraphSageEncoder(2, 2, hidden_dims=[2], backend=CPU).save_artifact_json(str(hetero_path))
    HinSageEncoder(2, 2, SCHEMA, hidden_dims=[2], backend=CPU).save_artifact_json(str(hinsage_path))

    def refusal(cls, path):
        with pytest.raises(ValueError) as raised:
            cls.load_artifact_json(str(path))
        return str(raised.value)

    assert refusal(HeteroGraphSageEncoder, hinsage_path) == "invalid argument: artifact model kind is not heterogeneous"
    assert refusal(HinSageEncoder, hetero_path) == "invalid argument: artifact model kind is not hinsage"
    assert refusal(GraphSageEncoder, hetero_path) == "invalid argument: artifact model kind is not homogeneous"

    text = hinsage_path.read_text()
    edited = tmp_path / "edited.json"

    def load_edited(old, new):
        assert old in text
        edited.write_text(text.replace(old, new, 1))
        return refusal(HinSageEncoder, edited)

    assert load_edited('"node_type_count": 2', '"node_type_count": 1') == (
        "invalid argument: invalid HinSAGE encoder state: edge_type_triples contain out-of-range node type ids")
    assert load_edited('"relation_count": 2', '"relation_count": 3') == (
        "invalid argument: invalid HinSAGE encoder state: relation_count is 3 for 2 edge_type_triples")
    assert load_edited('"kind": "hin_sage"', '"kind": "hinsage"').startswith(
        "json error: unknown variant `hinsage`, expected one of `homogeneous`, `hetero`, `hin_sage` at line ")
    assert load_edited('"seed": 11609406442174222900,', '').startswith("json error: missing field `seed` at line ")

    with pytest.raises(ValueError, match="^io error: No such file or directory"):
        HinSageEncoder.load_artifact_json(str(tmp_path / "missing.json"))
    # Saves replace the file whole or not at all: a folder in the way is refused and nothing is left.
    folder = tmp_path / "folder"
    folder.mkdir()
    before = sorted(entry.name for entry in tmp_path.iterdir())
    with pytest.raises(ValueError, match="^io error: .* is not a regular file$"):
        HinSageEncoder(2, 2, SCHEMA, backend=CPU).save_artifact_json(str(folder))
    assert sorted(entry.name for entry in tmp_path.iterdir()) == before
    with pytest.raises(TypeError, match="argument 'path'"):
        HeteroGraphSageEncoder.load_artifact_json(pathlib.Path(hetero_path))
