"""The five standalone regressors: predictions equal to those of the boosted regressor fitted on the
same feature rows (built here from the embeddings the saved encoder or table gives), save/load
giving the same predictions, the checksummed embedding table against hashlib, the artifact files
with their kind, version, path and reading refusals, and the fit and predict refusals."""

import json
import pathlib

import numpy as np
import pytest

from ferrolinde._native import (FerrolindeRegressor, GraphSageEncoder, HeteroGraphSageEncoder, HinSageEncoder,
                                Node2VecEncoder, StandaloneGraphSageRegressor, StandaloneHeteroGraphSageRegressor,
                                StandaloneHinSageRegressor, StandaloneNeuralEmbeddingRegressor,
                                StandaloneNode2VecRegressor)
from test_embedding_features import layout_checksum

CPU = "cpu"
SCHEMA = [(0, 0, 1), (1, 1, 0)]
NODES = 8
NODE_TYPES = [node % 2 for node in range(NODES)]
BOOSTER = dict(n_estimators=6, max_depth=3, min_samples_leaf=1, backend=CPU)
KINDS = {
    "embedding": "ferrolinde.neural.standalone_embedding_regressor",
    "node2vec": "ferrolinde.neural.standalone_node2vec_regressor",
    "graphsage": "ferrolinde.neural.standalone_graphsage_regressor",
    "hetero": "ferrolinde.neural.standalone_hetero_graphsage_regressor",
    "hinsage": "ferrolinde.neural.standalone_hinsage_regressor",
}
NOT_FITTED = "invalid argument: model is not fitted"


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def features(nodes=NODES, width=3, seed=4):
    return np.random.default_rng(seed).uniform(-1.0, 1.5, size=(nodes, width)).astype(np.float32)


def ring():
    return [(node, (node + 1) % NODES) for node in range(NODES)] + [(0, 4), (2, 6)]


def typed_ring():
    # Relation 0 runs from type 0 to type 1, relation 1 back: even nodes are type 0.
    return [(node, (node + 1) % NODES, node % 2) for node in range(NODES)]


ROW_NODES = [0, 1, 2, 3, 4, 5, 6, 7, 1, 3, 5, 7]
ROW_TARGETS = [1, 2, 3, 4, 5, 6, 7, 0, 4, 6, 0, 2]
Y = [0.5 * (node % 3) - 0.2 * index for index, node in enumerate(ROW_NODES)]
DENSE = np.random.default_rng(2).normal(size=(len(ROW_NODES), 2)).tolist()


class Graph:
    """One graph regressor class: how it is made, what its fit and predict take besides the rows,
    and the encoder class that reads its nested encoder with the embeddings that encoder gives."""

    def __init__(self, name, make, graph, node_inputs, encoder_class, embed):
        self.name, self.make, self.graph, self.node_inputs = name, make, graph, node_inputs
        self.encoder_class, self.embed = encoder_class, embed

    def fit(self, regressor, pair=False, dense=False, y=Y):
        regressor.fit(*self.graph(), ROW_NODES, y, ROW_TARGETS if pair else None, DENSE if dense else None)

    def predict(self, regressor, pair=False, dense=False, row_nodes=ROW_NODES):
        targets = ROW_TARGETS[:len(row_nodes)] if pair else None
        return regressor.predict(*self.node_inputs(), row_nodes, targets, DENSE[:len(row_nodes)] if dense else None)

    def fitted(self, pair=False, dense=False):
        regressor = self.make()
        self.fit(regressor, pair, dense)
        return regressor


GRAPHS = [
    Graph("node2vec", lambda: StandaloneNode2VecRegressor(dim=4, walk_length=5, walks_per_node=3, epochs=2, **BOOSTER),
          lambda: (NODES, ring()), lambda: (), Node2VecEncoder, lambda encoder: encoder.encode()),
    Graph("graphsage", lambda: StandaloneGraphSageRegressor(3, hidden_dims=[4], epochs=3, **BOOSTER),
          lambda: (features(), ring()), lambda: (features(),), GraphSageEncoder,
          lambda encoder: encoder.encode_graph(NODES, ring(), features())),
    Graph("hetero", lambda: StandaloneHeteroGraphSageRegressor(3, 2, hidden_dims=[4], epochs=3, **BOOSTER),
          lambda: (features(), typed_ring()), lambda: (features(),), HeteroGraphSageEncoder,
          lambda encoder: encoder.encode_graph(NODES, typed_ring(), features())),
    Graph("hinsage", lambda: StandaloneHinSageRegressor(3, 2, SCHEMA, hidden_dims=[4], epochs=3, **BOOSTER),
          lambda: (features(), NODE_TYPES, typed_ring()), lambda: (features(),), HinSageEncoder,
          lambda encoder: encoder.encode_graph(NODE_TYPES, typed_ring(), features())),
]
BY_NAME = {graph.name: graph for graph in GRAPHS}
graph_ids = pytest.mark.parametrize("graph", GRAPHS, ids=lambda graph: graph.name)

IDS = [3, 7, 3, 11, 7, 3, 11, 20, 20, 7]
ID_Y = [1.0, 2.0, 1.5, -1.0, 2.5, 0.5, -0.5, 4.0, 3.0, 2.0]


def embedding_regressor(**changes):
    return StandaloneNeuralEmbeddingRegressor(**dict(dict(dim=3, random_state=5, **BOOSTER), **changes))


def saved(model, tmp_path, name="model.json"):
    path = tmp_path / name
    model.save_artifact_json(str(path))
    return path


def reference_booster(rows, y, predict_rows):
    """The boosted regressor on the same rows with the standalone models' fixed training settings."""
    booster = FerrolindeRegressor(n_estimators=6, learning_rate=0.07, max_depth=3, min_samples_leaf=1, min_gain=0.0,
                                  splitters=["axis_histogram:256"], backend=CPU)
    booster.fit(np.asarray(rows, np.float64).tolist(), list(y))
    return booster.predict(np.asarray(predict_rows, np.float64).tolist())


def graph_rows(embeddings, row_nodes, row_targets, dense):
    source = embeddings[row_nodes]
    blocks = [source] if row_targets is None else [
        source, embeddings[row_targets], np.abs(source - embeddings[row_targets]), source * embeddings[row_targets]]
    if dense is not None:
        blocks.insert(0, np.asarray(dense))
    return np.hstack([block.astype(np.float64) for block in blocks])


# ---- Surface ------------------------------------------------------------------------------------

BOOSTER_TAIL = ("n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, "
                "backend=None")


def test_text_signatures():
    assert StandaloneNeuralEmbeddingRegressor.__text_signature__ == (
        '(dim, fallback="global_mean_vector", random_state=None, support_prior_strength=1.0, n_estimators=80, '
        "learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)")
    assert StandaloneGraphSageRegressor.__text_signature__ == (
        "(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
        f"seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, {BOOSTER_TAIL})")
    assert StandaloneHinSageRegressor.__text_signature__.endswith(f"neighbor_samples=None, {BOOSTER_TAIL})")
    assert StandaloneNode2VecRegressor.__text_signature__.endswith(f"normalize=True, {BOOSTER_TAIL})")
    methods = {
        StandaloneNode2VecRegressor: ("($self, node_count, edges, row_nodes, y, row_targets=None, dense=None, "
                                      "edge_weights=None)", "($self, row_nodes, row_targets=None, dense=None)"),
        StandaloneGraphSageRegressor: ("($self, node_features, edges, row_nodes, y, row_targets=None, dense=None)",
                                       "($self, node_features, row_nodes, row_targets=None, dense=None)"),
        StandaloneHeteroGraphSageRegressor: (
            "($self, node_features, edges, row_nodes, y, row_targets=None, dense=None)",
            "($self, node_features, row_nodes, row_targets=None, dense=None)"),
        StandaloneHinSageRegressor: (
            "($self, node_features, node_types, edges, row_nodes, y, row_targets=None, dense=None)",
            "($self, node_features, row_nodes, row_targets=None, dense=None)"),
        StandaloneNeuralEmbeddingRegressor: ("($self, ids, y, dense=None)", "($self, ids, dense=None)"),
    }
    for cls, (fit, predict) in methods.items():
        assert (cls.fit.__text_signature__, cls.predict.__text_signature__) == (fit, predict)
        assert cls.save_artifact_json.__text_signature__ == "($self, path)"
        assert cls.load_artifact_json.__text_signature__ == "($cls, path)"


def test_backend_is_the_booster_text():
    assert StandaloneGraphSageRegressor(3).backend == "cpu"
    assert StandaloneGraphSageRegressor(3, backend="CPU").backend == "CPU"
    assert StandaloneNode2VecRegressor().backend == "cpu"
    assert StandaloneNeuralEmbeddingRegressor(2).backend == "cpu"


@pytest.mark.parametrize("make, error, message", [
    (lambda: StandaloneGraphSageRegressor(3, hidden_dims=[0], n_estimators=0), ValueError,
     "invalid argument: n_estimators must be positive"),
    (lambda: StandaloneGraphSageRegressor(3, booster_learning_rate=float("nan")), ValueError,
     "invalid argument: learning_rate must be positive and finite"),
    (lambda: StandaloneHeteroGraphSageRegressor(3, 2, max_depth=0), ValueError,
     "invalid argument: max_depth must be positive"),
    (lambda: StandaloneNode2VecRegressor(min_samples_leaf=0), ValueError,
     "invalid argument: min_samples_leaf must be positive"),
    (lambda: StandaloneGraphSageRegressor(3, hidden_dims=[4, 0], backend=CPU), ValueError,
     "invalid argument: hidden_dims must contain only positive values"),
    (lambda: StandaloneHinSageRegressor(3, 2, SCHEMA, backend="vulkan"), ValueError,
     "invalid argument: unknown compute backend vulkan"),
    (lambda: StandaloneNeuralEmbeddingRegressor(0, n_estimators=0), ValueError,
     "invalid argument: dim must be positive"),
    (lambda: StandaloneNeuralEmbeddingRegressor(2, learning_rate=-0.1), ValueError,
     "invalid argument: learning_rate must be positive and finite"),
    (lambda: StandaloneNeuralEmbeddingRegressor(2, fallback="parent_cell"), ValueError,
     "parent_resolution is required for parent_cell"),
    (lambda: StandaloneNeuralEmbeddingRegressor(2, fallback="Zero_vector"), ValueError,
     "fallback must be one of zero_vector, global_mean_vector, parent_cell"),
    (lambda: StandaloneNeuralEmbeddingRegressor(2, fallback=None), TypeError, "argument 'fallback'"),
    (lambda: StandaloneNeuralEmbeddingRegressor(2, random_state=-1), OverflowError, None),
])
def test_constructor_refusals(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert str(raised.value).startswith(message), str(raised.value)


# ---- Predictions against the boosted regressor ---------------------------------------------------


@graph_ids
@pytest.mark.parametrize("pair, dense", [(False, False), (True, True)], ids=["node", "pair_dense"])
def test_graph_predictions_equal_the_booster_on_the_same_rows(graph, pair, dense, tmp_path):
    regressor = graph.fitted(pair, dense)
    document = json.loads(saved(regressor, tmp_path).read_text())
    assert document["mode"] == ("pair" if pair else "node") and document["dense_width"] == (2 if dense else 0)
    encoder_path = tmp_path / "encoder.json"
    encoder_path.write_text(json.dumps(document["encoder"]))
    embeddings = np.asarray(graph.embed(graph.encoder_class.load_artifact_json(str(encoder_path))), np.float32)
    rows = graph_rows(embeddings, ROW_NODES, ROW_TARGETS if pair else None, DENSE if dense else None)
    predictions = graph.predict(regressor, pair, dense)
    assert predictions == reference_booster(rows, Y, rows)


def test_embedding_predictions_equal_the_booster_on_the_same_rows(tmp_path):
    regressor = embedding_regressor()
    dense = np.random.default_rng(3).normal(size=(len(IDS), 2)).tolist()
    regressor.fit(IDS, ID_Y, dense)
    document = json.loads(saved(regressor, tmp_path).read_text())
    table = {row["id"]: row["values"] for row in document["table"]["rows"]}
    assert sorted(table) == [3, 7, 11, 20]
    rows = [dense[index] + table[identifier] for index, identifier in enumerate(IDS)]
    assert regressor.predict(IDS, dense) == reference_booster(rows, ID_Y, rows)
    # An unseen id is embedded by the fallback: the mean of the table's rows.
    mean = np.mean([np.asarray(values, np.float32) for values in table.values()], axis=0, dtype=np.float32)
    unseen = dense[0] + [float(value) for value in mean]
    np.testing.assert_allclose(regressor.predict([999], [dense[0]]), reference_booster(rows, ID_Y, [unseen]),
                               rtol=0, atol=1e-12)


def test_embedding_table_checksum_and_tampering(tmp_path):
    regressor = embedding_regressor(fallback="zero_vector")
    regressor.fit(IDS, ID_Y)
    path = saved(regressor, tmp_path)
    document = json.loads(path.read_text())
    assert list(document) == ["artifact_type", "artifact_version", "dim", "booster_config", "dense_width", "table",
                              "model"]
    metadata = document["table"]["metadata"]
    assert metadata["checksum"] == layout_checksum(metadata, document["table"]["rows"])
    document["table"]["rows"][1]["values"][0] += 0.25
    path.write_text(json.dumps(document))
    with pytest.raises(ValueError, match=f"^checksum mismatch: expected {metadata['checksum']}, got "):
        StandaloneNeuralEmbeddingRegressor.load_artifact_json(str(path))


# ---- Save and load ------------------------------------------------------------------------------


@graph_ids
@pytest.mark.parametrize("pair", [False, True], ids=["node", "pair"])
def test_graph_save_and_load_give_the_same_predictions(graph, pair, tmp_path):
    regressor = graph.fitted(pair, dense=True)
    path = saved(regressor, tmp_path)
    text = path.read_text()
    assert text.split("\n")[:2] == ["{", f'  "artifact_type": "{KINDS[graph.name]}",'] and text.endswith("}")
    loaded = type(regressor).load_artifact_json(str(path))
    assert type(loaded) is type(regressor) and loaded.backend == "cpu"
    assert graph.predict(loaded, pair, True) == graph.predict(regressor, pair, True)
    assert saved(loaded, tmp_path, "again.json").read_text() == text


def test_embedding_save_and_load_give_the_same_predictions(tmp_path):
    regressor = embedding_regressor(support_prior_strength=3.0)
    regressor.fit(IDS, ID_Y)
    path = saved(regressor, tmp_path)
    loaded = StandaloneNeuralEmbeddingRegressor.load_artifact_json(str(path))
    probe = IDS + [999, 0]
    assert loaded.predict(probe) == regressor.predict(probe)
    assert saved(loaded, tmp_path, "again.json").read_text() == path.read_text()
    # A refit of the loaded regressor trains with a prior strength of 1.0 and no random state: it equals
    # a regressor built so.
    loaded.fit(IDS, ID_Y)
    fresh = StandaloneNeuralEmbeddingRegressor(3, **BOOSTER)
    fresh.fit(IDS, ID_Y)
    assert loaded.predict(probe) == fresh.predict(probe)


def all_fitted():
    models = {graph.name: graph.fitted() for graph in GRAPHS}
    models["embedding"] = embedding_regressor()
    models["embedding"].fit(IDS, ID_Y)
    return models


def test_kind_and_version_refusals(tmp_path):
    models = all_fitted()
    names = list(KINDS)
    for index, (name, model) in enumerate(models.items()):
        path = saved(model, tmp_path, f"{name}.json")
        document = json.loads(path.read_text())
        other = KINDS[names[(names.index(name) + 1) % len(names)]]
        for changes, message in [({"artifact_type": other}, f"invalid argument: unexpected artifact type: {other}"),
                                 ({"artifact_version": 2}, "invalid argument: unsupported artifact version: 2"),
                                 ({"artifact_type": other, "artifact_version": 7},
                                  f"invalid argument: unexpected artifact type: {other}")]:
            path.write_text(json.dumps(dict(document, **changes)))
            raises_exactly(ValueError, message, lambda: type(model).load_artifact_json(str(path)))
    # A file of another regressor kind fails while it is read (its edges are pairs, not triples).
    graphsage = saved(models["graphsage"], tmp_path, "gs.json")
    with pytest.raises(ValueError, match="^json error: invalid length 2, expected a tuple of size 3 at line"):
        StandaloneHinSageRegressor.load_artifact_json(str(graphsage))


def test_path_refusals(tmp_path):
    for name, model in all_fitted().items():
        cls = type(model)
        nul = str(tmp_path / "a\x00b.json")
        raises_exactly(ValueError, "io error: file name contained an unexpected NUL byte",
                       lambda: model.save_artifact_json(nul))
        raises_exactly(ValueError, "io error: file name contained an unexpected NUL byte",
                       lambda: cls.load_artifact_json(nul))
        assert list(tmp_path.iterdir()) == []
        with pytest.raises(ValueError, match="^io error: "):
            cls.load_artifact_json(str(tmp_path / "missing.json"))
        with pytest.raises(ValueError, match="^io error: "):
            model.save_artifact_json(str(tmp_path / "missing" / "m.json"))
        with pytest.raises(TypeError):
            model.save_artifact_json(pathlib.Path(tmp_path / "m.json"))
        with pytest.raises(TypeError):
            cls.load_artifact_json(pathlib.Path(tmp_path / "m.json"))
    (tmp_path / "bad.json").write_bytes(b"{\xff}")
    raises_exactly(ValueError, "io error: stream did not contain valid UTF-8",
                   lambda: StandaloneGraphSageRegressor.load_artifact_json(str(tmp_path / "bad.json")))


@pytest.mark.parametrize("model", [
    lambda: BY_NAME["node2vec"].make(),
    lambda: BY_NAME["hinsage"].make(),
    lambda: embedding_regressor(),
], ids=["node2vec", "hinsage", "embedding"])
def test_unfitted_save_writes_nothing(model, tmp_path):
    path = tmp_path / "kept.json"
    path.write_text("old")
    raises_exactly(ValueError, NOT_FITTED, lambda: model().save_artifact_json(str(path)))
    assert path.read_text() == "old" and [entry.name for entry in tmp_path.iterdir()] == ["kept.json"]


def test_reading_rules(tmp_path):
    regressor = BY_NAME["graphsage"].fitted()
    path = saved(regressor, tmp_path)
    document = json.loads(path.read_text())
    load = lambda: StandaloneGraphSageRegressor.load_artifact_json(str(path))  # noqa: E731
    expected = BY_NAME["graphsage"].predict(regressor)

    without_backend = dict(document, booster_config={k: v for k, v in document["booster_config"].items()
                                                     if k != "backend"})
    for variant in [dict(reversed(list(document.items())), comment="x"), list(document.values()),
                    dict(document, mode={"node": None}), without_backend]:
        path.write_text(json.dumps(variant) + "\n ")
        assert BY_NAME["graphsage"].predict(load()) == expected

    cases = [
        (json.dumps(document) + " x", "json error: trailing characters at line"),
        (json.dumps(list(document.values())[:8]),
         "json error: invalid length 8, expected struct GraphSageRegressorArtifact with 9 elements"),
        (json.dumps(dict(document, mode="Pair")), "json error: unknown variant `Pair`, expected `node` or `pair`"),
        (json.dumps(dict(document, mode=None)), "json error: expected value"),
        (json.dumps(dict(document, model=None)), "json error: invalid type: null"),
        (json.dumps({k: v for k, v in document.items() if k != "model"}), "json error: missing field `model`"),
        (json.dumps(dict(document, artifact_version=4294967296)), "json error: invalid value: integer `4294967296`"),
        (json.dumps(dict(document, edges=[[0]])), "json error: invalid length 1, expected a tuple of size 2"),
    ]
    for text, start in cases:
        path.write_text(text)
        with pytest.raises(ValueError) as raised:
            load()
        assert str(raised.value).startswith(start), str(raised.value)


# ---- Fit and predict refusals ------------------------------------------------------------------


@graph_ids
def test_fit_refusals_keep_the_previous_model(graph):
    regressor = graph.fitted()
    before = graph.predict(regressor)
    for y, message in [([], "target must not be empty"), (Y[:-1] + [float("inf")], "target values must be finite"),
                       (Y + [1.0], f"row_nodes length {len(ROW_NODES)} does not match target length {len(Y) + 1}")]:
        raises_exactly(ValueError, f"invalid argument: {message}", lambda: graph.fit(regressor, y=y))
    with pytest.raises(ValueError, match="row_targets length"):
        regressor.fit(*graph.graph(), ROW_NODES, Y, ROW_TARGETS[:-1])
    # A failure after the encoder trained (here a row node beyond the graph) keeps the previous model too.
    raises_exactly(ValueError, "invalid argument: row node id exceeds fitted node count",
                   lambda: regressor.fit(*graph.graph(), [NODES] + ROW_NODES[1:], Y))
    assert graph.predict(regressor) == before


@graph_ids
def test_predict_refusals(graph):
    raises_exactly(ValueError, NOT_FITTED, lambda: graph.predict(graph.make()))
    node_model, pair_model = graph.fitted(), graph.fitted(pair=True, dense=True)
    raises_exactly(ValueError, "invalid argument: model was fitted for pair regression but row_targets were not "
                   "provided", lambda: graph.predict(pair_model, pair=False, dense=True))
    raises_exactly(ValueError, "invalid argument: model was fitted for node regression but pair targets were "
                   "provided", lambda: graph.predict(node_model, pair=True))
    raises_exactly(ValueError, "invalid argument: dense feature width does not match fitted model",
                   lambda: graph.predict(pair_model, pair=True, dense=False))
    raises_exactly(ValueError, "invalid argument: dense rows must have a consistent width",
                   lambda: node_model.predict(*graph.node_inputs(), [0, 1], None, [[1.0], [1.0, 2.0]]))
    raises_exactly(ValueError, "invalid argument: row node id exceeds fitted node count",
                   lambda: graph.predict(node_model, row_nodes=[0, NODES]))
    raises_exactly(ValueError, "invalid argument: invalid input: dataset must contain at least one row",
                   lambda: graph.predict(node_model, row_nodes=[]))
    assert len(graph.predict(node_model, row_nodes=[1, 2])) == 2


def test_graphsage_predict_with_fewer_feature_rows_than_the_stored_edges():
    regressor = BY_NAME["graphsage"].fitted()
    raises_exactly(ValueError, "invalid argument: node id 6 exceeds graph size 6",
                   lambda: regressor.predict(features()[:6], [0]))


def test_embedding_fit_and_predict_refusals():
    regressor = embedding_regressor()
    raises_exactly(ValueError, NOT_FITTED, lambda: regressor.predict([1]))
    regressor.fit(IDS, ID_Y)
    before = regressor.predict(IDS)
    for ids, y, message in [(IDS, [], "target must not be empty"),
                            (IDS, ID_Y[:-1] + [float("nan")], "target values must be finite"),
                            (IDS[:3], ID_Y[:2], "ids and target must have the same length")]:
        raises_exactly(ValueError, f"invalid argument: {message}", lambda: regressor.fit(ids, y))
    raises_exactly(ValueError, f"invalid argument: dense length 1 does not match ids length {len(IDS)}",
                   lambda: regressor.fit(IDS, ID_Y, [[1.0]]))
    assert regressor.predict(IDS) == before
    raises_exactly(ValueError, "invalid argument: dense feature width does not match fitted model",
                   lambda: regressor.predict([1, 2], [[0.0, 1.0], [1.0, 0.0]]))
    raises_exactly(ValueError, "invalid argument: invalid input: dataset must contain at least one row",
                   lambda: regressor.predict([]))
    with pytest.raises(TypeError, match="argument 'ids'"):
        regressor.predict("12")
    with pytest.raises(TypeError, match="argument 'ids'"):
        regressor.predict([1.0])
    with pytest.raises(OverflowError):
        regressor.predict([-1])


def test_a_new_fit_replaces_the_mode():
    graph = BY_NAME["graphsage"]
    regressor = graph.fitted(pair=True)
    graph.fit(regressor)
    assert len(graph.predict(regressor)) == len(ROW_NODES)


def test_a_nan_min_gain_is_written_as_null_and_loads(tmp_path):
    regressor = embedding_regressor(min_gain=float("nan"))
    regressor.fit(IDS, ID_Y)
    path = saved(regressor, tmp_path)
    assert json.loads(path.read_text())["booster_config"]["min_gain"] is None
    loaded = StandaloneNeuralEmbeddingRegressor.load_artifact_json(str(path))
    assert loaded.predict(IDS) == regressor.predict(IDS)


@pytest.mark.parametrize("name", ["embedding", "node2vec", "graphsage"])
def test_a_stored_model_whose_sums_overflow_is_refused_when_read(name, tmp_path):
    # A learning rate of 1e308 is a finite number, but every prediction of such a model is infinite:
    # the booster reader refuses it rather than load a model that answers inf.
    if name == "embedding":
        model = embedding_regressor()
        model.fit(IDS, ID_Y)
    else:
        model = BY_NAME[name].fitted()
    path = saved(model, tmp_path)
    document = json.loads(path.read_text())
    document["model"]["learning_rate"] = 1e308
    path.write_text(json.dumps(document))
    raises_exactly(ValueError, "invalid argument: invalid standalone regressor state: invalid model: the prediction "
                   "can leave the float range: its start value plus learning_rate times the largest leaf of every "
                   "tree is not finite", lambda: type(model).load_artifact_json(str(path)))
