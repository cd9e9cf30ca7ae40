"""The four standalone link predictors: scores against scipy's expit of the row dot products of the
embeddings their own encoders give, save/load giving the same scores, the artifact files with their
kind, version, path and reading refusals, the unfitted and failed-fit states, and the argument
conversions."""

import json
import math
import pathlib

import numpy as np
import pytest
from scipy.special import expit

from webgpu_helpers import expect_webgpu_child_ok

from ferrolinde._native import (GraphSageEncoder, HeteroGraphSageEncoder, HinSageEncoder, Node2VecEncoder,
                                StandaloneGraphSageLinkPredictor, StandaloneHeteroGraphSageLinkPredictor,
                                StandaloneHinSageLinkPredictor, StandaloneNode2VecLinkPredictor)

CPU = "cpu"
SCHEMA = [(0, 0, 1), (1, 1, 0)]
NODE_TYPES = [0, 1, 0, 1, 0, 1]
PAIRS = [(0, 1), (1, 2), (2, 2), (5, 0), (3, 4)]
KINDS = {
    "node2vec": "ferrolinde.neural.standalone_node2vec_link_predictor",
    "graphsage": "ferrolinde.neural.standalone_graphsage_link_predictor",
    "hetero": "ferrolinde.neural.standalone_hetero_graphsage_link_predictor",
    "hinsage": "ferrolinde.neural.standalone_hinsage_link_predictor",
}


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def features(nodes=6, width=3, seed=4):
    return np.random.default_rng(seed).uniform(-1.0, 1.5, size=(nodes, width)).astype(np.float32)


def ring(nodes=6):
    return [(node, (node + 1) % nodes) for node in range(nodes)] + [(0, 3), (2, 5)]


def typed_ring():
    # Relation 0 runs from type 0 to type 1, relation 1 back: even nodes are type 0.
    return [(node, (node + 1) % 6, node % 2) for node in range(6)]


class Member:
    """One predictor class with a small fit and the encoder class that reads its nested encoder."""

    def __init__(self, name, make, fit, score, encoder_class, embed):
        self.name, self.make, self.fit, self.score = name, make, fit, score
        self.encoder_class, self.embed = encoder_class, embed

    def fitted(self):
        predictor = self.make()
        self.fit(predictor)
        return predictor


MEMBERS = [
    Member("node2vec",
           lambda: StandaloneNode2VecLinkPredictor(dim=4, walk_length=5, walks_per_node=3, epochs=2, backend=CPU),
           lambda p: p.fit(6, ring()),
           lambda p, pairs: p.predict_scores(pairs),
           Node2VecEncoder, lambda encoder: encoder.encode()),
    Member("graphsage",
           lambda: StandaloneGraphSageLinkPredictor(3, hidden_dims=[5, 4], epochs=3, backend=CPU),
           lambda p: p.fit(features(), ring()),
           lambda p, pairs: p.predict_scores(features(), pairs),
           GraphSageEncoder, lambda encoder: encoder.encode_graph(6, ring(), features())),
    Member("hetero",
           lambda: StandaloneHeteroGraphSageLinkPredictor(3, 2, hidden_dims=[4], epochs=3, backend=CPU),
           lambda p: p.fit(features(), typed_ring()),
           lambda p, pairs: p.predict_scores(features(), pairs),
           HeteroGraphSageEncoder, lambda encoder: encoder.encode_graph(6, typed_ring(), features())),
    Member("hinsage",
           lambda: StandaloneHinSageLinkPredictor(3, 2, SCHEMA, hidden_dims=[4], epochs=3, backend=CPU),
           lambda p: p.fit(features(), NODE_TYPES, typed_ring()),
           lambda p, pairs: p.predict_scores(features(), pairs),
           HinSageEncoder, lambda encoder: encoder.encode_graph(NODE_TYPES, typed_ring(), features())),
]
BY_NAME = {member.name: member for member in MEMBERS}
member_ids = pytest.mark.parametrize("member", MEMBERS, ids=lambda member: member.name)


def saved(predictor, tmp_path, name="predictor.json"):
    path = tmp_path / name
    predictor.save_artifact_json(str(path))
    return path


# ---- Surface ------------------------------------------------------------------------------------


def test_text_signatures():
    assert StandaloneGraphSageLinkPredictor.__text_signature__ == (
        "(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
        "seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, backend=None)")
    assert StandaloneHeteroGraphSageLinkPredictor.__text_signature__ == (
        "(input_dim, relation_count, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
        "seed=944113506060168831, l2_regularization=1e-5, backend=None)")
    assert StandaloneHinSageLinkPredictor.__text_signature__ == (
        "(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, learning_rate=0.05, "
        "negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, neighbor_samples=None, "
        "backend=None)")
    assert StandaloneNode2VecLinkPredictor.__text_signature__ == (
        "(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, learning_rate=0.025, "
        "min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, seed=11723646991005258292, "
        "l2_regularization=0.0, normalize=True, backend=None)")
    fits = {
        StandaloneNode2VecLinkPredictor: "($self, node_count, edges, edge_weights=None)",
        StandaloneGraphSageLinkPredictor: "($self, node_features, edges)",
        StandaloneHeteroGraphSageLinkPredictor: "($self, node_features, edges)",
        StandaloneHinSageLinkPredictor: "($self, node_features, node_types, edges)",
    }
    for cls, fit in fits.items():
        scores = "($self, pairs)" if cls is StandaloneNode2VecLinkPredictor else "($self, node_features, pairs)"
        assert cls.fit.__text_signature__ == fit
        assert cls.predict_scores.__text_signature__ == scores
        assert cls.save_artifact_json.__text_signature__ == "($self, path)"
        assert cls.load_artifact_json.__text_signature__ == "($cls, path)"


def test_backend_is_the_selection_for_scoring():
    assert StandaloneGraphSageLinkPredictor(3, backend="CPU").backend == "cpu"
    assert StandaloneNode2VecLinkPredictor(backend=CPU).backend == "cpu"
    assert StandaloneGraphSageLinkPredictor(8).backend in ("cpu", "webgpu")


@pytest.mark.parametrize("make, error, message", [
    (lambda: StandaloneGraphSageLinkPredictor(3, backend="vulkan"), ValueError,
     "invalid argument: unknown compute backend vulkan"),
    (lambda: StandaloneHeteroGraphSageLinkPredictor(3, 2, backend="vulkan"), ValueError,
     "invalid argument: unknown compute backend vulkan"),
    (lambda: StandaloneHinSageLinkPredictor(3, 2, SCHEMA, backend="vulkan"), ValueError,
     "invalid argument: unknown compute backend vulkan"),
    (lambda: StandaloneNode2VecLinkPredictor(backend="vulkan"), ValueError,
     "invalid argument: unknown compute backend vulkan"),
    (lambda: StandaloneGraphSageLinkPredictor(3, hidden_dims=[4, 0], backend=CPU), ValueError,
     "invalid argument: hidden_dims must contain only positive values"),
    (lambda: StandaloneHinSageLinkPredictor(3, 2, [(0, 1, 1)], backend=CPU), ValueError,
     "invalid argument: edge_type_triples relation ids must be zero-based and ordered"),
    # The encoders under the predictors hold their rates in single precision.
    (lambda: StandaloneNode2VecLinkPredictor(learning_rate=1e308, backend=CPU), ValueError,
     "invalid argument: learning_rate 1e+308 exceeds single precision"),
    (lambda: StandaloneGraphSageLinkPredictor(3, l2_regularization=1e39, backend=CPU), ValueError,
     "invalid argument: l2_regularization 1e+39 exceeds single precision"),
    # ... refused where an infinite rate is, after the refusals before that check.
    (lambda: StandaloneNode2VecLinkPredictor(dim=0, learning_rate=1e308, backend=CPU), ValueError,
     "invalid argument: dim must be positive"),
    (lambda: StandaloneGraphSageLinkPredictor(0, learning_rate=1e308, backend=CPU), ValueError,
     "invalid argument: input feature dimension must be positive"),
    (lambda: StandaloneHeteroGraphSageLinkPredictor(3, 0, learning_rate=1e308, backend=CPU), ValueError,
     "invalid argument: relation_count must be positive for a hetero model"),
    (lambda: StandaloneGraphSageLinkPredictor(3, learning_rate=math.inf, backend=CPU), ValueError,
     "invalid argument: learning_rate must be finite"),
    (lambda: StandaloneGraphSageLinkPredictor(3, hidden_dims="16"), TypeError, "argument 'hidden_dims'"),
    (lambda: StandaloneHinSageLinkPredictor(3, 2, [[0, 0, 1]]), TypeError, "argument 'edge_type_triples'"),
    (lambda: StandaloneGraphSageLinkPredictor(-1), OverflowError, None),
])
def test_constructor_refusals(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert message in str(raised.value)


def test_a_negative_encoder_learning_rate_is_accepted():
    predictor = StandaloneGraphSageLinkPredictor(3, hidden_dims=[4], epochs=2, learning_rate=-1.0, backend=CPU)
    predictor.fit(features(), ring())
    assert all(0.0 <= score <= 1.0 for score in predictor.predict_scores(features(), PAIRS))


# ---- Scores -------------------------------------------------------------------------------------


@member_ids
def test_scores_are_the_sigmoid_of_the_embedding_dot_products(member, tmp_path):
    predictor = member.fitted()
    document = json.loads(saved(predictor, tmp_path).read_text())
    encoder_path = tmp_path / "encoder.json"
    encoder_path.write_text(json.dumps(document["encoder"]))
    embeddings = np.asarray(member.embed(member.encoder_class.load_artifact_json(str(encoder_path))), np.float64)
    expected = expit([embeddings[source] @ embeddings[target] for source, target in PAIRS])
    scores = member.score(predictor, PAIRS)
    assert all(type(score) is float and 0.0 <= score <= 1.0 for score in scores)
    np.testing.assert_allclose(scores, expected, rtol=1e-13, atol=0)
    assert member.score(predictor, []) == []


@member_ids
def test_a_pair_beyond_the_nodes_is_refused(member):
    predictor = member.fitted()
    raises_exactly(ValueError, "invalid argument: source or target node id exceeds node count",
                   lambda: member.score(predictor, [(0, 1), (2, 6)]))


def test_unfitted_predictors_refuse_to_score():
    raises_exactly(ValueError, "invalid argument: Node2VecEncoder must be fitted before encode",
                   lambda: StandaloneNode2VecLinkPredictor(backend=CPU).predict_scores([]))
    raises_exactly(ValueError, "invalid argument: GraphSageEncoder must be fitted before encode",
                   lambda: StandaloneGraphSageLinkPredictor(3, backend=CPU).predict_scores(features(), [(0, 1)]))
    raises_exactly(ValueError, "invalid argument: HeteroGraphSageEncoder must be fitted before encode",
                   lambda: StandaloneHeteroGraphSageLinkPredictor(3, 2, backend=CPU).predict_scores(features(), []))
    raises_exactly(ValueError, "invalid argument: HinSageEncoder must be fitted before encode",
                   lambda: StandaloneHinSageLinkPredictor(3, 2, SCHEMA, backend=CPU).predict_scores(features(), []))


def test_graphsage_scores_inductively():
    predictor = BY_NAME["graphsage"].fitted()
    more = np.vstack([features(), features(2, 3, seed=9)])
    assert len(predictor.predict_scores(more, [(6, 7), (0, 7)])) == 2
    raises_exactly(ValueError, "invalid argument: node id 4 exceeds graph size 4",
                   lambda: predictor.predict_scores(features()[:4], [(0, 1)]))


@member_ids
def test_a_failed_fit_keeps_the_previous_predictor(member):
    predictor = member.fitted()
    before = member.score(predictor, PAIRS)
    bad = {
        "node2vec": lambda: predictor.fit(3, [(0, 5)]),
        "graphsage": lambda: predictor.fit(features(), [(0, 9)]),
        "hetero": lambda: predictor.fit(features(), [(0, 1, 7)]),
        "hinsage": lambda: predictor.fit(features(), NODE_TYPES, [(0, 2, 0)]),
    }[member.name]
    with pytest.raises(ValueError):
        bad()
    assert member.score(predictor, PAIRS) == before


def test_argument_conversions():
    predictor = StandaloneGraphSageLinkPredictor(3, epochs=1, backend=CPU)
    with pytest.raises(TypeError, match="argument 'edges'"):
        predictor.fit(features(), [[0, 1]])
    with pytest.raises(TypeError, match="argument 'edges'"):
        StandaloneHeteroGraphSageLinkPredictor(3, 2, backend=CPU).fit(features(), [(0, 1)])
    with pytest.raises(TypeError, match="argument 'pairs'"):
        StandaloneNode2VecLinkPredictor(backend=CPU).predict_scores("01")
    with pytest.raises(TypeError):
        predictor.save_artifact_json(pathlib.Path("x.json"))
    with pytest.raises(TypeError):
        StandaloneGraphSageLinkPredictor.load_artifact_json(b"x.json")


# ---- Artifact files -----------------------------------------------------------------------------


@member_ids
def test_save_and_load_give_the_same_scores(member, tmp_path):
    predictor = member.fitted()
    path = saved(predictor, tmp_path)
    text = path.read_text()
    lines = text.split("\n")
    assert lines[0] == "{" and lines[1] == f'  "artifact_type": "{KINDS[member.name]}",' and text.endswith("}")
    loaded = type(predictor).load_artifact_json(str(path))
    assert type(loaded) is type(predictor)
    assert member.score(loaded, PAIRS) == member.score(predictor, PAIRS)
    assert loaded.backend == predictor.backend
    # Written again, the loaded predictor gives the same text.
    assert saved(loaded, tmp_path, "again.json").read_text() == text


def test_written_keys_in_order(tmp_path):
    expected = {
        "node2vec": ["artifact_type", "artifact_version", "encoder", "backend"],
        "graphsage": ["artifact_type", "artifact_version", "input_dim", "encoder", "edges"],
        "hetero": ["artifact_type", "artifact_version", "input_dim", "relation_count", "encoder", "edges"],
        "hinsage": ["artifact_type", "artifact_version", "input_dim", "node_type_count", "edge_type_triples",
                    "node_types", "encoder", "edges"],
    }
    for member in MEMBERS:
        document = json.loads(saved(member.fitted(), tmp_path).read_text())
        assert list(document) == expected[member.name]
        assert document["artifact_version"] == 1
    document = json.loads(saved(BY_NAME["hinsage"].fitted(), tmp_path).read_text())
    assert document["edges"] == [list(edge) for edge in typed_ring()]
    assert document["node_types"] == NODE_TYPES and document["edge_type_triples"] == [list(t) for t in SCHEMA]


@member_ids
def test_kind_and_version_refusals(member, tmp_path):
    predictor = member.fitted()
    path = saved(predictor, tmp_path)
    document = json.loads(path.read_text())
    other = next(kind for name, kind in KINDS.items() if name != member.name)
    for changes, message in [({"artifact_type": other}, f"invalid argument: unexpected artifact type: {other}"),
                             ({"artifact_version": 2}, "invalid argument: unsupported artifact version: 2"),
                             ({"artifact_type": other, "artifact_version": 2},
                              f"invalid argument: unexpected artifact type: {other}")]:
        path.write_text(json.dumps(dict(document, **changes)))
        raises_exactly(ValueError, message, lambda: type(predictor).load_artifact_json(str(path)))


@member_ids
def test_path_refusals(member, tmp_path):
    predictor = member.fitted()
    cls = type(predictor)
    nul = str(tmp_path / "a\x00b.json")
    raises_exactly(ValueError, "io error: file name contained an unexpected NUL byte",
                   lambda: predictor.save_artifact_json(nul))
    raises_exactly(ValueError, "io error: file name contained an unexpected NUL byte",
                   lambda: cls.load_artifact_json(nul))
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match="^io error: "):
        cls.load_artifact_json(str(tmp_path / "missing.json"))
    with pytest.raises(ValueError, match="^io error: "):
        predictor.save_artifact_json(str(tmp_path / "missing" / "p.json"))
    # A folder at the path is refused and left alone; a failed save leaves no temporary file.
    (tmp_path / "folder").mkdir()
    with pytest.raises(ValueError, match="^io error: "):
        predictor.save_artifact_json(str(tmp_path / "folder"))
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["folder"]
    (tmp_path / "bad.json").write_bytes(b"\xff\xfe{}")
    with pytest.raises(ValueError, match="^io error: "):
        cls.load_artifact_json(str(tmp_path / "bad.json"))


def test_reading_rules(tmp_path):
    predictor = BY_NAME["graphsage"].fitted()
    path = saved(predictor, tmp_path)
    document = json.loads(path.read_text())
    load = lambda: StandaloneGraphSageLinkPredictor.load_artifact_json(str(path))  # noqa: E731

    path.write_text(json.dumps(dict(reversed(list(document.items())), comment=[1, 2])) + " \n\t")
    assert load().predict_scores(features(), PAIRS) == predictor.predict_scores(features(), PAIRS)
    path.write_text(json.dumps(list(document.values())))
    assert load().predict_scores(features(), PAIRS) == predictor.predict_scores(features(), PAIRS)

    cases = [
        (json.dumps(document) + " x", "json error: trailing characters at line 1 column"),
        (json.dumps(list(document.values())[:4]),
         "json error: invalid length 4, expected struct GraphSageLinkPredictorArtifact with 5 elements"),
        (json.dumps(dict(document, edges=[[1, 2, 3]])), "json error: trailing characters"),
        (json.dumps({key: value for key, value in document.items() if key != "edges"}),
         "json error: missing field `edges`"),
        (json.dumps(dict(document, input_dim=-1)), "json error: invalid value: integer `-1`"),
    ]
    for text, start in cases:
        path.write_text(text)
        with pytest.raises(ValueError) as raised:
            load()
        assert str(raised.value).startswith(start), str(raised.value)

    hetero = saved(BY_NAME["hetero"].fitted(), tmp_path, "hetero.json")
    hetero_document = json.loads(hetero.read_text())
    hetero.write_text(json.dumps(dict(hetero_document, edges=[[1, 2]])))
    with pytest.raises(ValueError, match="^json error: invalid length 2, expected a tuple of size 3"):
        StandaloneHeteroGraphSageLinkPredictor.load_artifact_json(str(hetero))
    # An encoder of another family passes the kind check and fails in the encoder's own.
    path.write_text(json.dumps(dict(document, encoder=hetero_document["encoder"])))
    raises_exactly(ValueError, "invalid argument: artifact model kind is not homogeneous", load)


def test_node2vec_backend_in_the_file(tmp_path):
    predictor = BY_NAME["node2vec"].fitted()
    path = saved(predictor, tmp_path)
    document = json.loads(path.read_text())
    assert document["backend"]["selected"] == "cpu"
    path.write_text(json.dumps({key: value for key, value in document.items() if key != "backend"}))
    loaded = StandaloneNode2VecLinkPredictor.load_artifact_json(str(path))
    assert loaded.backend in ("cpu", "webgpu")
    assert loaded.predict_scores(PAIRS) == predictor.predict_scores(PAIRS)
    document["backend"]["selected"] = "quantum"
    path.write_text(json.dumps(document))
    raises_exactly(ValueError,
                   'invalid argument: backend "quantum" does not implement link-prediction pair scoring',
                   lambda: StandaloneNode2VecLinkPredictor.load_artifact_json(str(path)))


# ---- The GraphSAGE-family encoder files --------------------------------------------------------

ENCODERS = {
    "homogeneous": (lambda: GraphSageEncoder(3, hidden_dims=[4], epochs=2, backend=CPU),
                    lambda encoder: encoder.fit(6, ring(), features()), "homogeneous"),
    "hetero": (lambda: HeteroGraphSageEncoder(3, 2, hidden_dims=[4], epochs=2, backend=CPU),
               lambda encoder: encoder.fit(6, typed_ring(), features()), "heterogeneous"),
    "hin_sage": (lambda: HinSageEncoder(3, 2, SCHEMA, hidden_dims=[4], epochs=2, backend=CPU),
                 lambda encoder: encoder.fit(NODE_TYPES, typed_ring(), features()), "hinsage"),
}


def test_encoder_files(tmp_path):
    paths = {}
    for kind, (make, fit, _) in ENCODERS.items():
        encoder = make()
        fit(encoder)
        paths[kind] = saved(encoder, tmp_path, f"{kind}.json")
        document = json.loads(paths[kind].read_text())
        assert list(document) == ["artifact_type", "artifact_version", "model"]
        assert document["model"]["kind"] == kind and paths[kind].read_text().endswith("}")
        loaded = type(encoder).load_artifact_json(str(paths[kind]))
        assert loaded.to_artifact_json() == encoder.to_artifact_json()
        nul = str(tmp_path / "e\x00.json")
        raises_exactly(ValueError, "io error: file name contained an unexpected NUL byte",
                       lambda: encoder.save_artifact_json(nul))
        raises_exactly(ValueError, "io error: file name contained an unexpected NUL byte",
                       lambda: type(encoder).load_artifact_json(nul))
    for kind, (make, _, name) in ENCODERS.items():
        cls = type(make())
        for other, path in paths.items():
            if other != kind:
                raises_exactly(ValueError, f"invalid argument: artifact model kind is not {name}",
                               lambda: cls.load_artifact_json(str(path)))
        document = json.loads(paths[kind].read_text())
        changed = tmp_path / "changed.json"
        for changes, message in [({"artifact_type": "x.encoder"},
                                  "invalid argument: unsupported artifact type x.encoder"),
                                 ({"artifact_version": 3}, "invalid argument: unsupported artifact version 3")]:
            changed.write_text(json.dumps(dict(document, **changes)))
            raises_exactly(ValueError, message, lambda: cls.load_artifact_json(str(changed)))


# ---- Pair scoring on WebGPU ---------------------------------------------------------------------

WEBGPU_SCORING_CHILD = """
import json, pathlib, sys, tempfile
import numpy as np
from scipy.special import expit
from ferrolinde import _native as native
if "webgpu" not in native.graph_st_available_backends_value():
    print("no webgpu")
    raise SystemExit(0)
edges = [(node, (node + step) % 30) for node in range(30) for step in (1, 2, 7)]
predictor = native.StandaloneNode2VecLinkPredictor(dim=16, walk_length=6, walks_per_node=1, window_size=2,
                                                    epochs=1, backend="webgpu")
assert predictor.backend == "webgpu"
predictor.fit(30, edges)
folder = pathlib.Path(tempfile.mkdtemp())
predictor.save_artifact_json(str(folder / "p.json"))
(folder / "e.json").write_text(json.dumps(json.loads((folder / "p.json").read_text())["encoder"]))
rows = np.asarray(native.Node2VecEncoder.load_artifact_json(str(folder / "e.json")).encode(), np.float64)
# 16 x 1100 multiply-adds reach the accelerator; 16 x 10 stay on the CPU.
pairs = [(index % 30, (index * 7 + 3) % 30) for index in range(1100)]
expected = expit(np.einsum("ij,ij->i", rows[[p[0] for p in pairs]], rows[[p[1] for p in pairs]]))
np.testing.assert_allclose(predictor.predict_scores(pairs), expected, rtol=0, atol=1e-5)
np.testing.assert_allclose(predictor.predict_scores(pairs[:10]), expected[:10], rtol=1e-13, atol=0)
try:
    predictor.predict_scores(pairs + [(0, 30)])
    raise AssertionError("no refusal")
except ValueError as error:
    assert str(error) == "invalid argument: source or target node id exceeds node count", str(error)
print("ok")
"""


def test_pair_scoring_on_webgpu():
    expect_webgpu_child_ok(WEBGPU_SCORING_CHILD)
