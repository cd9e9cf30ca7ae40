"""GraphSageEncoder: construction and its refusals, the forward pass against a numpy mean
aggregation, two training epochs against a numpy Adam over central-difference gradients of the link
loss (with the same splitmix negatives), link ranking on a planted partition and faction separation
on the karate club against references, the encode refusal without the fit's graph, the artifact
files, interrupts and the WebGPU path against the CPU."""

import json
import math
import pathlib
import subprocess
import sys
from collections import defaultdict

import networkx as nx
import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.manifold import SpectralEmbedding
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from ferrolinde._native import GraphSageEncoder, HeteroGraphSageEncoder, HinSageEncoder
from webgpu_helpers import expect_webgpu_child_ok

CPU = "cpu"
MASK = 2**64 - 1


def ring_edges(nodes):
    graph = nx.cycle_graph(nodes).to_directed()
    graph.add_edges_from((node, (node + nodes // 2) % nodes) for node in range(0, nodes, 3))
    return sorted(graph.edges())


def features(nodes, width, seed=0):
    return np.random.default_rng(seed).uniform(-1.0, 2.0, size=(nodes, width)).astype(np.float32)


def model_of(encoder):
    return json.loads(encoder.to_artifact_json())["model"]


def layers_of(encoder):
    """The layers as float64 matrices (input-major, so x @ self_weight is the self term)."""
    out = []
    for layer in model_of(encoder)["layers"]:
        shape = (layer["in_dim"], layer["out_dim"])
        out.append({
            "self": np.array(layer["self_weight"], dtype=np.float32).astype(np.float64).reshape(shape),
            "neigh": np.array(layer["neigh_weight"], dtype=np.float32).astype(np.float64).reshape(shape),
            "bias": np.array(layer["bias"], dtype=np.float32).astype(np.float64),
        })
    return out


def neighbour_lists(node_count, edges, self_loops):
    lists = [set() for _ in range(node_count)]
    for source, target in edges:
        lists[source].add(target)
    if self_loops:
        for node in range(node_count):
            lists[node].add(node)
    return [sorted(entries) for entries in lists]


def numpy_forward(rows, layers, lists, relu_output=False):
    """A ReLU after every layer but the last (after the last too with `relu_output`)."""
    current = np.asarray(rows, dtype=np.float64)
    for index, layer in enumerate(layers):
        means = np.stack([current[list_].mean(axis=0) if list_ else np.zeros(current.shape[1]) for list_ in lists])
        current = current @ layer["self"] + means @ layer["neigh"] + layer["bias"]
        if relu_output or index + 1 < len(layers):
            current = np.maximum(current, 0.0)
    return current


# ---- Construction ------------------------------------------------------------------------------


def test_defaults_and_properties():
    encoder = GraphSageEncoder(8, backend=CPU)
    assert encoder.input_dim == 8 and encoder.output_dim == 16 and encoder.hidden_dims == [16]
    assert encoder.config_epochs == 20 and encoder.config_negative_samples == 4
    assert encoder.config_seed == 6491827049810084062 and encoder.config_add_self_loop is True
    assert encoder.config_learning_rate == 0.05000000074505806
    assert encoder.config_l2_regularization == 9.999999747378752e-06
    assert encoder.is_fitted is False and encoder.loss_curve() == []

    flat = GraphSageEncoder(3, hidden_dims=[], backend=CPU)
    assert flat.output_dim == 3
    rows = [[0.1, 2.0, -3.5], [1e-3, 0.0, 7.0]]
    assert flat.encode(rows) == [[float(np.float32(value)) for value in row] for row in rows]

    odd = GraphSageEncoder(2, hidden_dims=(3, 1), epochs=0, learning_rate=0, negative_samples=0, seed=2**64 - 1,
                           add_self_loop=np.bool_(False), l2_regularization=0, backend="CPU")
    assert (odd.hidden_dims, odd.config_epochs, odd.config_learning_rate, odd.config_seed) == ([3, 1], 0, 0.0,
                                                                                               2**64 - 1)
    assert odd.config_add_self_loop is False


def test_a_negative_learning_rate_is_accepted_and_trains():
    # Any finite rate is taken: a negative one climbs the loss instead of descending it.
    climbing = GraphSageEncoder(2, hidden_dims=[3], epochs=6, learning_rate=-0.5, backend=CPU)
    assert climbing.config_learning_rate == -0.5
    descending = GraphSageEncoder(2, hidden_dims=[3], epochs=6, learning_rate=0.05, backend=CPU)
    rows = features(6, 2)
    for encoder in (climbing, descending):
        embeddings = encoder.fit(6, ring_edges(6), rows)
        assert np.isfinite(embeddings).all() and encoder.is_fitted
    assert climbing.loss_curve()[-1] > 2 * climbing.loss_curve()[0]
    assert descending.loss_curve()[-1] < descending.loss_curve()[0]
    assert json.loads(climbing.to_artifact_json())["model"]["config"]["learning_rate"] == -0.5


def test_text_signatures():
    assert GraphSageEncoder.__text_signature__ == (
        "(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
        "seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, backend=None)")
    expected = {
        "fit": "($self, node_count, edges, node_features)",
        "encode": "($self, node_features)",
        "encode_graph": "($self, node_count, edges, node_features)",
        "loss_curve": "($self)",
        "to_artifact_json": "($self)",
        "save_artifact_json": "($self, path)",
        "load_artifact_json": "($cls, path)",
    }
    for name, signature in expected.items():
        assert getattr(GraphSageEncoder, name).__text_signature__ == signature


@pytest.mark.parametrize("arguments, error, message", [
    (dict(input_dim=0), ValueError, "invalid argument: input feature dimension must be positive"),
    (dict(input_dim=3, hidden_dims=[8, 0]), ValueError, "invalid argument: hidden_dims must contain only positive values"),
    (dict(input_dim=3, backend="vulkan"), ValueError,
     "invalid argument: unknown compute backend vulkan; expected auto, cpu, cuda, directml, rocm (or hip), metal, "
     "or webgpu"),
    (dict(input_dim=3, backend="metal"), ValueError,
     "invalid argument: requested compute backend metal is not available in this build; available backends: "),
    (dict(input_dim=3, learning_rate=float("nan")), ValueError, "invalid argument: learning_rate must be finite"),
    # The encoder trains in single precision: a finite value beyond its range is refused as such,
    # where an infinity is refused, after the refusals that come before that check.
    (dict(input_dim=3, learning_rate=1e308), ValueError,
     "invalid argument: learning_rate 1e+308 exceeds single precision"),
    (dict(input_dim=3, learning_rate=-1e308), ValueError,
     "invalid argument: learning_rate -1e+308 exceeds single precision"),
    (dict(input_dim=3, l2_regularization=1e39), ValueError,
     "invalid argument: l2_regularization 1e+39 exceeds single precision"),
    (dict(input_dim=0, learning_rate=1e308), ValueError,
     "invalid argument: input feature dimension must be positive"),
    (dict(input_dim=3, hidden_dims=[0], l2_regularization=1e308), ValueError,
     "invalid argument: hidden_dims must contain only positive values"),
    (dict(input_dim=3, learning_rate=1e308, backend="vulkan"), ValueError,
     "invalid argument: unknown compute backend vulkan"),
    (dict(input_dim=3, learning_rate=1e308, add_self_loop=1), TypeError, "argument 'add_self_loop'"),
    (dict(input_dim=3, learning_rate=float("inf")), ValueError, "invalid argument: learning_rate must be finite"),
    (dict(input_dim=3, l2_regularization=-1e-5), ValueError,
     "invalid argument: l2_regularization must be finite and non-negative"),
    (dict(input_dim=-1), OverflowError, None),
    (dict(input_dim=3, epochs=-2), OverflowError, None),
    (dict(input_dim=3, epochs=None), TypeError, "argument 'epochs'"),
    (dict(input_dim=3, hidden_dims="16"), TypeError, "argument 'hidden_dims'"),
    (dict(input_dim=3, add_self_loop=1), TypeError, "argument 'add_self_loop'"),
])
def test_constructor_refusals(arguments, error, message):
    with pytest.raises(error) as raised:
        GraphSageEncoder(**arguments)
    if message is not None:
        # Messages that end with the machine's backend list are compared up to it.
        assert str(raised.value).startswith(message)


# ---- Forward pass ------------------------------------------------------------------------------


@pytest.mark.parametrize("self_loops", [True, False])
def test_encode_graph_is_mean_aggregation(self_loops):
    graph = nx.karate_club_graph().to_directed()
    edges = sorted(graph.edges())
    rows = features(34, 5)
    encoder = GraphSageEncoder(5, hidden_dims=[7, 4], add_self_loop=self_loops, backend=CPU)
    embeddings = np.array(encoder.encode_graph(34, edges, rows))
    expected = numpy_forward(rows, layers_of(encoder), neighbour_lists(34, edges, self_loops))
    assert embeddings.shape == (34, 4)
    np.testing.assert_allclose(embeddings, expected, rtol=2e-5, atol=1e-6)
    # The last layer is linear, so the embeddings take either sign.
    assert (embeddings < 0.0).any() and (embeddings > 0.0).any()


# ---- Training ----------------------------------------------------------------------------------


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    value = state
    value = ((value ^ (value >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    value = ((value ^ (value >> 27)) * 0x94D049BB133111EB) & MASK
    return state, value ^ (value >> 31)


def draw_negatives(edges, node_count, per_edge, seed, steps=1):
    """The negatives of every edge, one list per training step: one generator from `seed` runs on
    across the edges and the steps."""
    targets = defaultdict(set)
    for source, target in edges:
        targets[source].add(target)
    state, steps_drawn = seed, []
    for _ in range(steps):
        drawn = []
        for source, _ in edges:
            chosen = []
            if per_edge and len(targets[source]) < node_count:
                for _ in range(per_edge):
                    for _ in range(32):
                        state, value = splitmix64(state)
                        candidate = value % node_count
                        if candidate not in targets[source]:
                            break
                    else:
                        candidate = min(set(range(node_count + 1)) - targets[source])
                    chosen.append(candidate)
            drawn.append(chosen)
        steps_drawn.append(drawn)
    return steps_drawn


def link_loss(embeddings, edges, negatives):
    def sigmoid(score):
        return 1.0 / (1.0 + math.exp(-score))

    total = 0.0
    for (source, target), chosen in zip(edges, negatives):
        total -= math.log(min(0.9999999, max(sigmoid(embeddings[source] @ embeddings[target]), 2.0**-23)))
        for negative in chosen:
            total -= math.log(max(1.0 - sigmoid(embeddings[source] @ embeddings[negative]), 2.0**-23))
    return total


def adam_reference(values, gradients, decays, rate, step, moments):
    """One Adam step (0.9, 0.999, 1e-8, bias-corrected, the decay coupled into the gradient) on a
    list of float64 arrays; `moments` holds the (first, second) pairs and is updated."""
    out = []
    for index, (value, gradient, decay) in enumerate(zip(values, gradients, decays)):
        gradient = gradient + decay * value
        first, second = moments.get(index, (np.zeros_like(value), np.zeros_like(value)))
        first = 0.9 * first + 0.1 * gradient
        second = 0.999 * second + 0.001 * gradient * gradient
        moments[index] = (first, second)
        corrected = first / (1.0 - 0.9**step)
        out.append(value - rate * corrected / (np.sqrt(second / (1.0 - 0.999**step)) + 1e-8))
    return out


# The full-batch Adam steps every epoch takes, each with negatives of its own.
STEPS_PER_EPOCH = 3


# A negative rate is accepted and steps up the gradient: the same Adam steps with -η.
@pytest.mark.parametrize("rate", [0.05, -0.05])
def test_two_epochs_follow_three_adam_steps_each_over_central_difference_gradients(rate):
    graph = nx.gnm_random_graph(9, 16, seed=3, directed=True)
    edges = sorted(graph.edges()) + [(4, 4), (1, 2), (1, 2)]
    node_count, per_edge, seed, decay = 9, 3, 77, 0.01
    rows = features(node_count, 4, seed=1) * np.float32(2.0)
    settings = dict(hidden_dims=[5, 3], negative_samples=per_edge, seed=seed, add_self_loop=True,
                    learning_rate=rate, l2_regularization=decay, backend=CPU)
    fits = []
    for epochs in range(3):
        encoder = GraphSageEncoder(4, epochs=epochs, **settings)
        encoder.fit(node_count, edges, rows)
        fits.append(encoder)

    lists = neighbour_lists(node_count, edges, True)
    negatives = draw_negatives(edges, node_count, per_edge, seed, steps=2 * STEPS_PER_EPOCH)
    scale = 1.0 / (len(edges) * (per_edge + 1))
    keys = ("self", "neigh", "bias")

    def flat(layers):
        return [layer[key] for layer in layers for key in keys]

    def unflat(values):
        return [dict(zip(keys, values[start:start + len(keys)])) for start in range(0, len(values), len(keys))]

    def gradient_at(layers, step_negatives):
        def loss_at(params):
            return link_loss(numpy_forward(rows, params, lists), edges, step_negatives)

        out, step = [], 1e-6
        for index, layer in enumerate(layers):
            for key in keys:
                numeric = np.zeros_like(layer[key])
                for position in np.ndindex(layer[key].shape):
                    shifted = [{name: value.copy() for name, value in entry.items()} for entry in layers]
                    shifted[index][key][position] += step
                    upper = loss_at(shifted)
                    shifted[index][key][position] -= 2 * step
                    numeric[position] = (upper - loss_at(shifted)) / (2 * step) * scale
                out.append(numeric)
        return out, loss_at(layers)

    decays = [decay, decay, 0.0] * 2  # no decay on the biases
    moments = {}
    names = [f"layer {index} {key}" for index in range(2) for key in keys]
    # Each epoch is checked from the encoder's own weights before it, so single-precision
    # differences of earlier epochs do not build up in the reference; its steps chain in float64.
    for epoch in (1, 2):
        values = flat(layers_of(fits[epoch - 1]))
        for within in range(STEPS_PER_EPOCH):
            step = (epoch - 1) * STEPS_PER_EPOCH + within + 1
            gradients, loss = gradient_at(unflat(values), negatives[step - 1])
            if within == 0:
                # The loss curve holds the loss of the weights each epoch starts from.
                assert fits[epoch].loss_curve()[epoch - 1] == pytest.approx(loss, rel=1e-5)
            for name, gradient in zip(names, gradients):
                assert np.abs(gradient).max() > 1e-5, f"the check must see real gradients ({name}, step {step})"
            values = adam_reference(values, gradients, decays, rate, step, moments)
        for name, want, got in zip(names, values, flat(layers_of(fits[epoch]))):
            np.testing.assert_allclose(got, want, rtol=0, atol=abs(rate) * 2e-3, err_msg=f"epoch {epoch} {name}")


def both_directions(graph):
    return sorted(graph.edges()) + sorted((target, source) for source, target in graph.edges())


def link_auc(graph, embeddings):
    """The ROC AUC of the embeddings' dot products over every pair of distinct nodes, the graph's
    edges being the positives."""
    nodes = len(embeddings)
    adjacency = nx.to_numpy_array(graph, nodelist=range(nodes))
    upper = np.triu_indices(nodes, 1)
    return roc_auc_score(adjacency[upper], (embeddings @ embeddings.T)[upper])


def test_a_default_fit_ranks_the_links_of_a_planted_partition():
    # Two groups of 50, edges within a group with probability 0.2 and across with 0.01, every edge
    # in both directions, random 8-wide features: the encoder's one layer sees each node's row and
    # the mean over its neighbourhood. The untrained encoder ranks links at chance (about 0.5), and
    # so did every fit while the last layer ended in a ReLU; the plain neighbourhood mean of the
    # features (what the layer reads, unlearned) is the reference a trained encoder must beat.
    # With one Adam step per epoch the twenty default epochs stopped short of where the objective
    # settles: 0.744 on average over these ten graphs.
    scores = []
    for seed in range(10):
        graph = nx.planted_partition_graph(2, 50, 0.2, 0.01, seed=seed)
        rows = np.random.default_rng(seed).normal(size=(100, 8))
        edges = both_directions(graph)
        embeddings = np.array(GraphSageEncoder(8, backend=CPU).fit(100, edges, rows))
        lists = neighbour_lists(100, edges, True)
        neighbourhood_mean = np.stack([rows[list_].mean(axis=0) for list_ in lists])
        trained, reference = link_auc(graph, embeddings), link_auc(graph, neighbourhood_mean)
        assert trained >= 0.70 and trained >= reference + 0.04, (seed, trained, reference)
        scores.append(trained)
    assert np.mean(scores) >= 0.75, scores


def faction_accuracy(embeddings, factions):
    """Five-fold logistic regression of the karate club's factions on the embeddings, standardised
    first so that the embeddings' scale does not matter."""
    folds = StratifiedKFold(5, shuffle=True, random_state=0)
    model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000))
    return cross_val_score(model, embeddings, factions, cv=folds).mean()


def test_a_default_fit_separates_the_karate_club_factions():
    graph = nx.karate_club_graph()
    factions = np.array([graph.nodes[node]["club"] == "Officer" for node in range(34)], dtype=int)
    edges = both_directions(graph)
    # A spectral embedding of the graph is the reference of what the structure alone gives.
    spectral = SpectralEmbedding(2, affinity="precomputed", random_state=0).fit_transform(nx.to_numpy_array(graph))
    assert faction_accuracy(spectral, factions) >= 0.9
    untrained = np.array(GraphSageEncoder(34, epochs=0, backend=CPU).fit(34, edges, np.eye(34)))
    embeddings = np.array(GraphSageEncoder(34, backend=CPU).fit(34, edges, np.eye(34)))
    assert faction_accuracy(untrained, factions) < 0.7
    assert faction_accuracy(embeddings, factions) >= 0.8
    # The embeddings are signed, and no output unit has died.
    assert (embeddings < 0).any() and (embeddings > 0).any()
    assert (np.abs(embeddings).max(axis=0) > 0).all()


def test_fit_results_and_lifecycle():
    rows = features(3, 4)
    encoder = GraphSageEncoder(4, epochs=5, backend=CPU)
    embeddings = encoder.fit(3, [(0, 1), (1, 2)], rows)
    assert len(embeddings) == 3 and all(len(row) == 16 for row in embeddings)
    assert encoder.is_fitted and len(encoder.loss_curve()) == 5
    assert all(isinstance(value, float) for value in encoder.loss_curve())

    untrained = GraphSageEncoder(4, epochs=0, backend=CPU)
    before = untrained.encode_graph(3, [(0, 1), (1, 2)], rows)
    assert untrained.fit(3, [(0, 1), (1, 2)], rows) == before
    assert untrained.loss_curve() == [] and untrained.is_fitted is False

    # Every fit starts again from the seeded weights, also on a loaded object.
    again = encoder.fit(3, [(0, 1), (1, 2)], rows)
    assert again == embeddings
    fresh = GraphSageEncoder(4, epochs=5, backend=CPU)
    fresh.fit(3, [(0, 1), (1, 2)], rows)
    assert fresh.to_artifact_json() == encoder.to_artifact_json()


def assert_refusal_keeps_the_encoder(encoder, call, error, message):
    """`call(encoder)` raises `error`, its text starting with `message` unless that is None, and the
    fitted encoder stays as it was."""
    saved = encoder.to_artifact_json()
    with pytest.raises(error) as raised:
        call(encoder)
    if message is not None:
        assert str(raised.value).startswith(message)
    assert encoder.to_artifact_json() == saved and encoder.is_fitted


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.fit(0, [], []), ValueError, "invalid argument: node_count must be positive for a homogeneous graph"),
    (lambda e: e.fit(2, [(0, 2)], [[0.0] * 3] * 2), ValueError, "invalid argument: node id 2 exceeds graph size 2"),
    (lambda e: e.fit(3, [(0, 1)], [[0.0] * 3] * 2), ValueError, "invalid argument: expected 3 rows of features, got 2"),
    (lambda e: e.fit(2, [(0, 1)], [[0.0] * 3, [0.0] * 2]), ValueError, "invalid argument: row 1 has width 2, expected 3"),
    (lambda e: e.encode_graph(5, [], [[0.0] * 2] * 4), ValueError,
     "invalid argument: expected 5 rows of features, got 4"),
    (lambda e: e.fit(2, [[0, 1]], [[0.0] * 3] * 2), TypeError, "argument 'edges'"),
    (lambda e: e.fit(2, [(0, 1, 1)], [[0.0] * 3] * 2), TypeError, "argument 'edges'"),
    (lambda e: e.fit(2, np.array([[0, 1]]), [[0.0] * 3] * 2), TypeError, "argument 'edges'"),
    (lambda e: e.fit(2, "01", [[0.0] * 3] * 2), TypeError, "argument 'edges'"),
    (lambda e: e.fit(-1, [], []), OverflowError, None),
    (lambda e: e.fit(2, [(0, -1)], [[0.0] * 3] * 2), OverflowError, None),
    # A node count far beyond the rows is refused by the row count, before the graph is sized by it.
    (lambda e: e.fit(2**40, [(0, 1)], [[0.0] * 3] * 2), ValueError,
     "invalid argument: expected 1099511627776 rows of features, got 2"),
])
def test_fit_refusals_keep_the_encoder(call, error, message):
    encoder = GraphSageEncoder(3, epochs=2, backend=CPU)
    encoder.fit(3, [(0, 1), (1, 2)], features(3, 3))
    assert_refusal_keeps_the_encoder(encoder, call, error, message)


@pytest.mark.parametrize("hidden_dims, learning_rate, message", [
    # The embeddings overflow: the fit refuses its own result.
    ([4], 3e38, "fit produced non-finite weights or embeddings"),
    ([4], -3e38, "fit produced non-finite weights or embeddings"),
    # A hidden layer overflows first, and the next layer's dense step refuses its input.
    ([4, 3], 3e38, "dense layer inputs must be finite and rectangular"),
])
def test_a_fit_whose_model_leaves_the_float_range_keeps_the_old_encoder(hidden_dims, learning_rate, message):
    # Steps of 3e38 (climbing or descending) put the weights at the edge of the float range.
    encoder = GraphSageEncoder(3, hidden_dims=hidden_dims, epochs=3, learning_rate=learning_rate, backend=CPU)
    saved = encoder.to_artifact_json()
    with pytest.raises(ValueError) as raised:
        encoder.fit(6, ring_edges(6), features(6, 3))
    assert str(raised.value) == "invalid argument: " + message
    assert encoder.to_artifact_json() == saved and not encoder.is_fitted


def test_numpy_rows_are_taken_row_by_row():
    rows = features(6, 3)
    encoder = GraphSageEncoder(3, epochs=2, backend=CPU)
    assert encoder.fit(6, ring_edges(6), rows) == encoder.fit(6, ring_edges(6), rows.tolist())


NON_FINITE_CLASSES = {
    "homogeneous": (lambda hidden: GraphSageEncoder(3, hidden_dims=hidden, epochs=2, backend=CPU),
                    lambda: (4, [(0, 1), (1, 2), (2, 3)])),
    "hetero": (lambda hidden: HeteroGraphSageEncoder(3, 2, hidden_dims=hidden, epochs=2, backend=CPU),
               lambda: (4, [(0, 1, 0), (1, 2, 1), (2, 3, 0)])),
    "hinsage": (lambda hidden: HinSageEncoder(3, 1, [(0, 0, 0), (0, 1, 0)], hidden_dims=hidden, epochs=2,
                                              backend=CPU),
                lambda: ([0] * 4, [(0, 1, 0), (1, 2, 1), (2, 3, 0)])),
}


@pytest.mark.parametrize("kind", sorted(NON_FINITE_CLASSES))
@pytest.mark.parametrize("hidden_dims", [[], [4]])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -1e39])
def test_non_finite_node_features_are_refused_with_or_without_layers(kind, hidden_dims, bad):
    make, graph = NON_FINITE_CLASSES[kind]
    encoder = make(hidden_dims)
    rows = features(4, 3)
    encoder.fit(*graph(), rows)
    saved = encoder.to_artifact_json()
    broken = rows.astype(np.float64)
    broken[2, 1] = bad
    for call in (lambda: encoder.fit(*graph(), broken), lambda: encoder.encode(broken),
                 lambda: encoder.encode_graph(*graph(), broken)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "invalid argument: node_features must contain only finite values"
    assert encoder.to_artifact_json() == saved


def test_version_one_artifacts_keep_their_relu_output(tmp_path):
    # Version 1 files were written while the last layer ended in a ReLU: their weights keep giving
    # the embeddings they gave, while a fit (or any new encoder) writes version 2, linear output.
    rows = features(12, 4)
    encoder = GraphSageEncoder(4, hidden_dims=[5], epochs=3, backend=CPU)
    linear = np.array(encoder.fit(12, ring_edges(12), rows))
    text = encoder.to_artifact_json()
    assert json.loads(text)["artifact_version"] == 2
    path = tmp_path / "old.json"
    path.write_text(text.replace('"artifact_version": 2', '"artifact_version": 1'))
    old = GraphSageEncoder.load_artifact_json(str(path))
    relu = np.array(old.encode_graph(12, ring_edges(12), rows))
    expected = numpy_forward(rows, layers_of(old), neighbour_lists(12, ring_edges(12), True), relu_output=True)
    np.testing.assert_allclose(relu, expected, rtol=2e-5, atol=1e-6)
    np.testing.assert_array_equal(relu, np.maximum(linear, 0.0))
    assert (linear < 0).any()
    assert old.to_artifact_json() == path.read_text()
    old.fit(12, ring_edges(12), rows)
    assert old.to_artifact_json() == text


INTERRUPTED_FIT = r"""
import json, os, signal, sys, threading, time
import numpy as np
from ferrolinde._native import GraphSageEncoder, HeteroGraphSageEncoder, HinSageEncoder

kind = sys.argv[1]
nodes, width = 2000, 16
rng = np.random.default_rng(0)
rows = rng.normal(size=(nodes, width))
pairs = [(int(a), int(b)) for a, b in rng.integers(nodes, size=(20000, 2))]
small_rows = rng.normal(size=(6, width))
small_pairs = [(node, (node + 1) % 6) for node in range(6)]

def make(epochs):
    if kind == "homogeneous":
        return GraphSageEncoder(width, hidden_dims=[32], epochs=epochs, backend="cpu")
    if kind == "hetero":
        return HeteroGraphSageEncoder(width, 2, hidden_dims=[32], epochs=epochs, backend="cpu")
    return HinSageEncoder(width, 1, [(0, 0, 0), (0, 1, 0)], hidden_dims=[32], epochs=epochs, backend="cpu")

def graph(count, edges):
    typed = [(a, b, (a + b) % 2) for a, b in edges]
    return {"homogeneous": (count, edges), "hetero": (count, typed), "hinsage": ([0] * count, typed)}[kind]

# Time a few epochs on the large graph, so that the interrupted fit would run for at least 12 s.
probe = make(3)
start = time.perf_counter()
probe.fit(*graph(nodes, pairs), rows)
per_epoch = (time.perf_counter() - start) / 3
encoder = make(max(50, int(12 / per_epoch)))
# Fitted first on a small graph: the interrupted fit must leave that model exactly as it is.
encoder.fit(*graph(6, small_pairs), small_rows)
artifact = encoder.to_artifact_json()
embeddings = encoder.encode(small_rows)
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    encoder.fit(*graph(nodes, pairs), rows)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
elapsed = time.perf_counter() - start
unchanged = encoder.to_artifact_json() == artifact and encoder.encode(small_rows) == embeddings
print(json.dumps({"outcome": outcome, "elapsed": elapsed, "per_epoch": per_epoch, "unchanged": unchanged}))
"""


@pytest.mark.parametrize("kind", ["homogeneous", "hetero", "hinsage"])
def test_ctrl_c_stops_a_fit_and_keeps_the_fitted_encoder(kind):
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_FIT, kind], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted", result
    # The signal comes 1 s into a fit of at least 12 s; it is answered within 2 s.
    assert result["elapsed"] < 3.0, result
    assert result["unchanged"], result


# ---- encode ------------------------------------------------------------------------------------


def test_encode_needs_the_graph_of_the_last_fit(tmp_path):
    rows = features(5, 2)
    edges = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)]
    encoder = GraphSageEncoder(2, hidden_dims=[3], epochs=2, backend=CPU)
    with pytest.raises(ValueError) as raised:
        encoder.encode(rows)
    assert str(raised.value) == "invalid argument: encode needs the graph of the last fit (0 nodes); use encode_graph"

    fitted = encoder.fit(5, edges, rows)
    assert encoder.encode(rows) == fitted == encoder.encode_graph(5, edges, rows)
    with pytest.raises(ValueError) as raised:
        encoder.encode(features(6, 2))
    assert str(raised.value) == "invalid argument: encode needs the graph of the last fit (5 nodes); use encode_graph"
    with pytest.raises(ValueError, match="^invalid argument: row 0 has width 3, expected 2$"):
        encoder.encode([[1.0, 2.0, 3.0]])

    path = tmp_path / "encoder.json"
    encoder.save_artifact_json(str(path))
    loaded = GraphSageEncoder.load_artifact_json(str(path))
    with pytest.raises(ValueError, match=r"\(0 nodes\); use encode_graph$"):
        loaded.encode(rows)
    assert loaded.encode_graph(5, edges, rows) == fitted


# ---- Artifact ----------------------------------------------------------------------------------


def test_artifact_round_trip(tmp_path):
    rows = features(12, 4)
    encoder = GraphSageEncoder(4, hidden_dims=[6, 3], epochs=3, seed=11, backend=CPU)
    encoder.fit(12, ring_edges(12), rows)
    text = encoder.to_artifact_json()
    document = json.loads(text)
    assert list(document) == ["artifact_type", "artifact_version", "model"]
    assert list(document["model"]) == ["kind", "input_dim", "output_dim", "config", "layers", "loss_curve"]
    assert document["model"]["config"]["learning_rate"] == 0.05
    assert text.startswith('{\n  "artifact_type": "ferrolinde.neural.graphsage_encoder",\n') and text.endswith("}")

    path = tmp_path / "encoder.json"
    encoder.save_artifact_json(str(path))
    assert path.read_text() == text
    loaded = GraphSageEncoder.load_artifact_json(str(path))
    assert type(loaded) is GraphSageEncoder
    assert loaded.to_artifact_json() == text
    for name in ("input_dim", "output_dim", "is_fitted", "hidden_dims", "config_epochs", "config_learning_rate",
                 "config_negative_samples", "config_seed", "config_add_self_loop", "config_l2_regularization"):
        assert getattr(loaded, name) == getattr(encoder, name), name
    assert loaded.loss_curve() == encoder.loss_curve()
    assert loaded.encode_graph(12, ring_edges(12), rows) == encoder.encode_graph(12, ring_edges(12), rows)

    unfitted = GraphSageEncoder(4, backend=CPU)
    unfitted.save_artifact_json(str(path))
    reloaded = GraphSageEncoder.load_artifact_json(str(path))
    assert reloaded.is_fitted is False and reloaded.to_artifact_json() == unfitted.to_artifact_json()


def test_artifact_refusals(tmp_path):
    encoder = GraphSageEncoder(2, hidden_dims=[2], epochs=1, backend=CPU)
    text = encoder.to_artifact_json()
    path = tmp_path / "encoder.json"

    def load(document):
        path.write_text(document)
        with pytest.raises(ValueError) as raised:
            GraphSageEncoder.load_artifact_json(str(path))
        return str(raised.value)

    assert load(text.replace('"kind": "homogeneous"', '"kind": "hetero"')) == (
        "invalid argument: artifact model kind is not homogeneous")
    assert load(text.replace('"artifact_version": 2', '"artifact_version": 3')) == (
        "invalid argument: unsupported artifact version 3")
    assert load(text.replace('"in_dim": 2', '"in_dim": 3')) == (
        "invalid argument: invalid GraphSAGE encoder state: layer 0 maps 3 to 2 values, expected 2 to 2")
    assert load(text.replace('"add_self_loop": true,', '')).startswith(
        "json error: missing field `add_self_loop` at line ")
    assert load("{").startswith("json error: EOF while parsing an object at line 1 column 1")

    with pytest.raises(ValueError, match="^io error: No such file or directory"):
        GraphSageEncoder.load_artifact_json(str(tmp_path / "missing.json"))
    with pytest.raises(TypeError, match="argument 'path'"):
        GraphSageEncoder.load_artifact_json(pathlib.Path(path))
    with pytest.raises(TypeError, match="argument 'path'"):
        encoder.save_artifact_json(pathlib.Path(path))

    # A folder in the way is refused, and a failed save leaves the old file and nothing else.
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(ValueError, match="^io error: .* is not a regular file$"):
        encoder.save_artifact_json(str(folder))
    path.write_text(text)
    with pytest.raises(ValueError, match="^io error: No such file or directory"):
        encoder.save_artifact_json(str(tmp_path / "absent" / "encoder.json"))
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["encoder.json", "folder"]
    assert path.read_text() == text


# ---- WebGPU ------------------------------------------------------------------------------------

WEBGPU_CHILD = """
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_graphsage import GraphSageEncoder, features, ring_edges
from ferrolinde._native import deep_available_backends_value
if "webgpu" not in deep_available_backends_value():
    print("skip")
    raise SystemExit(0)
automatic = GraphSageEncoder(16, hidden_dims=[16, 8], epochs=2)
assert json.loads(automatic.to_artifact_json())["model"]["config"]["backend"]["selected"] == "webgpu"
rows, edges = features(1100, 16), ring_edges(1100)
cpu = GraphSageEncoder(16, hidden_dims=[16, 8], epochs=2, backend="cpu")
gpu = GraphSageEncoder(16, hidden_dims=[16, 8], epochs=2, backend="webgpu")
np.testing.assert_allclose(gpu.encode_graph(1100, edges, rows), cpu.encode_graph(1100, edges, rows), rtol=1e-5, atol=1e-6)
np.testing.assert_allclose(gpu.fit(1100, edges, rows), cpu.fit(1100, edges, rows), rtol=1e-4, atol=1e-5)
np.testing.assert_allclose(gpu.loss_curve(), cpu.loss_curve(), rtol=1e-5)
print("ok")
"""


def test_webgpu_agrees_with_the_cpu():
    expect_webgpu_child_ok(WEBGPU_CHILD, str(pathlib.Path(__file__).parent), unavailable="skip",
                           reason="no WebGPU adapter, not even the software one")
