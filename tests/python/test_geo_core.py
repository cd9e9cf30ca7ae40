"""Geographic data-contract classes: TimeIndex, PanelIndex, CoordinateMatrix, GeoSpatialWeights and
SplitManifest. Exact refusal messages, JSON texts, canonical round trips and the manifest hash
against hashlib."""

import hashlib
import inspect
import json
import math
import random

import pytest

from ferrolinde import _native as native

FINGERPRINT = "sha256:0f1e"


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def serialization_failure(call, start):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value).startswith("serialization failed: " + start), str(raised.value)


def block_manifest():
    coords = native.CoordinateMatrix([0.0, 3.0, 1.0, 2.0], [0.0, 0.0, 1.0, 1.0])
    return native.geo_spatial_block_cv(coords, 2, FINGERPRINT, "EPSG:3857", "v1", {"numpy": "2.0", "b": "1"},
                                       random_seed=7)


# --- Signatures ---------------------------------------------------------------------------------


@pytest.mark.parametrize("cls, signature, members", [
    (native.CoordinateMatrix, "(x, y, crs=None, id_col=None)", ["len", "to_json", "from_json"]),
    (native.TimeIndex, "(timestamps, frequency=None, timezone=None)", ["len", "timestamps", "to_json", "from_json"]),
    (native.PanelIndex, "(entity_ids, time=None)", ["len", "to_json", "from_json"]),
    (native.GeoSpatialWeights, "(n_nodes, indptr, indices, data, node_ids=None, row_normalized=False)",
     ["from_edges", "row_normalize", "is_symmetric", "isolated_nodes", "to_json", "from_json"]),
])
def test_class_surface(cls, signature, members):
    assert str(inspect.signature(cls)) == signature
    for member in members:
        assert callable(getattr(cls, member))
    assert not hasattr(cls, "__len__")


def test_split_manifest_cannot_be_called():
    with pytest.raises(TypeError):
        native.SplitManifest()
    assert str(inspect.signature(native.SplitManifest.from_json)) == "(value)"
    assert str(inspect.signature(native.GeoSpatialWeights.from_edges)) == "(n_nodes, edges, symmetric=False)"


# --- TimeIndex ----------------------------------------------------------------------------------


def test_time_index_forms():
    index = native.TimeIndex(["2024-03-01", "2024-03-02 12:30:00"])
    assert index.len() == 2
    assert index.timestamps() == ["2024-03-01T00:00:00+00:00", "2024-03-02T12:30:00+00:00"]
    assert index.to_json() == ('{"timestamps":["2024-03-01T00:00:00Z","2024-03-02T12:30:00Z"],'
                               '"frequency":null,"timezone":"UTC"}')
    offsets = native.TimeIndex(["2024-03-01T12:00:00+02:00", "2024-03-01T10:20:30.5Z", "2024-03-01 10:20:30+01:00",
                                "2024-03-01T10:20:30.000001", "2024-03-01T10:20:30.123456789"], "H", "")
    assert offsets.timestamps() == ["2024-03-01T10:00:00+00:00", "2024-03-01T10:20:30.500+00:00",
                                    "2024-03-01T09:20:30+00:00", "2024-03-01T10:20:30.000001+00:00",
                                    "2024-03-01T10:20:30.123456789+00:00"]
    text = json.loads(offsets.to_json())
    assert text["timestamps"][1] == "2024-03-01T10:20:30.500Z"
    assert text["frequency"] == "H" and text["timezone"] == ""


@pytest.mark.parametrize("timestamps, message", [
    ([], "timestamps must not be empty"),
    (["01/03/2024"], 'invalid timestamp "01/03/2024"'),
    (["2024-03-01", "2024-02-30", "bad"], 'invalid timestamp "2024-02-30"'),
    (["2024-03-01 "], 'invalid timestamp "2024-03-01 "'),
    (['2024-03-01"\t\n'], 'invalid timestamp "2024-03-01\\"\\t\\n"'),
    (["2024-03-01T10:20"], 'invalid timestamp "2024-03-01T10:20"'),
])
def test_time_index_refusals(timestamps, message):
    raises_exactly(ValueError, message, lambda: native.TimeIndex(timestamps))


def test_time_index_reader():
    read = native.TimeIndex.from_json('{"other":1,"timezone":"UTC","timestamps":["2024-03-01T12:00:00+02:00",'
                                      '"2024-03-01T10:00:00","2024-03-01 10:00:00 utc"]}')
    assert read.timestamps() == ["2024-03-01T10:00:00+00:00"] * 3
    assert json.loads(read.to_json())["frequency"] is None
    serialization_failure(lambda: native.TimeIndex.from_json('{"timestamps":["2024-03-01T00:00:00Z"]}'),
                          "missing field `timezone`")
    serialization_failure(lambda: native.TimeIndex.from_json('{"timestamps":["2024-03-01"],"timezone":"UTC"}'),
                          'invalid timestamp "2024-03-01"')
    raises_exactly(ValueError, "timestamps must not be empty",
                   lambda: native.TimeIndex.from_json('{"timestamps":[],"timezone":"UTC"}'))


def test_time_index_argument_types():
    raises_exactly(TypeError, "argument 'timestamps': Can't extract `str` to `Vec`",
                   lambda: native.TimeIndex("2024-03-01"))
    raises_exactly(TypeError, "argument 'frequency': 'int' object cannot be converted to 'str'",
                   lambda: native.TimeIndex(["2024-03-01"], 1))


# --- PanelIndex and CoordinateMatrix ------------------------------------------------------------


def test_panel_index():
    time = native.TimeIndex(["2024-03-01", "2024-03-02"])
    panel = native.PanelIndex(["a", "b"], time=time)
    assert panel.len() == 2
    assert panel.to_json() == ('{"entity_ids":["a","b"],"time":{"timestamps":["2024-03-01T00:00:00Z",'
                               '"2024-03-02T00:00:00Z"],"frequency":null,"timezone":"UTC"}}')
    assert native.PanelIndex(["a", "a", " "]).to_json() == '{"entity_ids":["a","a"," "],"time":null}'
    raises_exactly(ValueError, "entity ids must be non-empty", lambda: native.PanelIndex(["a", ""]))
    raises_exactly(ValueError, "entity ids must be non-empty", lambda: native.PanelIndex([]))
    raises_exactly(ValueError, "time length must match entity ids",
                   lambda: native.PanelIndex(["a", "b", "c"], time))
    raises_exactly(ValueError, "time length must match entity ids",
                   lambda: native.PanelIndex.from_json('{"entity_ids":["a"],"time":{"timestamps":[],"timezone":"Z"}}'))
    raises_exactly(TypeError, "argument 'time': 'CoordinateMatrix' object cannot be converted to 'TimeIndex'",
                   lambda: native.PanelIndex(["a"], native.CoordinateMatrix([0.0], [0.0])))


def test_coordinate_matrix():
    coords = native.CoordinateMatrix([1, -2.5e-7, 1e300], (3.0, 0.1, -0.0), crs="EPSG:4326")
    assert coords.len() == 3
    assert coords.to_json() == '{"x":[1.0,-2.5e-7,1e+300],"y":[3.0,0.1,-0.0],"crs":"EPSG:4326","id_col":null}'
    assert native.CoordinateMatrix.from_json('{"y":[2],"x":[1]}').to_json() == \
        '{"x":[1.0],"y":[2.0],"crs":null,"id_col":null}'
    raises_exactly(ValueError, "x and y must have the same positive length",
                   lambda: native.CoordinateMatrix([0.0, 1.0], [0.0]))
    raises_exactly(ValueError, "x and y must have the same positive length", lambda: native.CoordinateMatrix([], []))
    raises_exactly(ValueError, "coordinates must be finite",
                   lambda: native.CoordinateMatrix([math.inf, 0.0], [0.0, math.nan]))
    raises_exactly(TypeError, "argument 'y': must be real number, not str",
                   lambda: native.CoordinateMatrix([0.0], ["a"]))


# --- GeoSpatialWeights --------------------------------------------------------------------------


def test_weights_from_edges():
    directed = native.GeoSpatialWeights.from_edges(3, [(0, 1, 2.0), (0, 1, 1.0)])
    assert json.loads(directed.to_json()) == {"n_nodes": 3, "indptr": [0, 1, 1, 1], "indices": [1], "data": [3.0],
                                              "node_ids": None, "row_normalized": False}
    assert directed.isolated_nodes() == [1, 2]
    symmetric = native.GeoSpatialWeights.from_edges(3, [(0, 1, 2.0), (0, 1, 1.0)], symmetric=True)
    assert json.loads(symmetric.to_json())["data"] == [3.0, 3.0]
    assert symmetric.is_symmetric(0.0) is True
    assert symmetric.isolated_nodes() == [2]
    zero = native.GeoSpatialWeights.from_edges(2, [(0, 1, 0.0)])
    assert zero.isolated_nodes() == [1]


@pytest.mark.parametrize("call, message", [
    (lambda: native.GeoSpatialWeights.from_edges(0, []), "n_nodes must be positive"),
    (lambda: native.GeoSpatialWeights.from_edges(3, [(0, 1, -1.0)]),
     "edges must reference valid nodes with non-negative finite weights"),
    (lambda: native.GeoSpatialWeights.from_edges(3, [(0, 3, 1.0)]),
     "edges must reference valid nodes with non-negative finite weights"),
    (lambda: native.GeoSpatialWeights.from_edges(3, [(0, 1, math.nan)]),
     "edges must reference valid nodes with non-negative finite weights"),
    (lambda: native.GeoSpatialWeights(2, [0, 1], [0], [1.0]), "invalid CSR indptr for n_nodes/nnz"),
    (lambda: native.GeoSpatialWeights(0, [0], [], []), "invalid CSR indptr for n_nodes/nnz"),
    (lambda: native.GeoSpatialWeights(2, [0, 2, 1], [0], [1.0]), "invalid CSR shape"),
    (lambda: native.GeoSpatialWeights(2, [0, 1, 2], [0, 1], [1.0]), "invalid CSR shape"),
    (lambda: native.GeoSpatialWeights(2, [0, 1, 2], [0, 2], [1.0, 1.0]), "CSR indices and data must be valid"),
    (lambda: native.GeoSpatialWeights(2, [0, 1, 2], [0, 1], [1.0, -1.0]), "CSR indices and data must be valid"),
    (lambda: native.GeoSpatialWeights(2, [0, 1, 2], [0, 1], [1.0, math.inf]), "CSR indices and data must be valid"),
    (lambda: native.GeoSpatialWeights(2, [0, 1, 2], [0, 1], [1.0, 1.0], ["a"]), "node_ids length must match n_nodes"),
])
def test_weights_refusals(call, message):
    raises_exactly(ValueError, message, call)


def test_weights_argument_types():
    raises_exactly(TypeError, "argument 'edges': 'list' object cannot be converted to 'PyTuple'",
                   lambda: native.GeoSpatialWeights.from_edges(3, [[0, 1, 1.0]]))
    raises_exactly(TypeError, "argument 'edges': expected tuple of length 3, but got tuple of length 2",
                   lambda: native.GeoSpatialWeights.from_edges(3, [(0, 1)]))
    with pytest.raises(OverflowError):
        native.GeoSpatialWeights(-1, [0], [], [])
    raises_exactly(TypeError, "argument 'row_normalized': 'int' object cannot be converted to 'bool'",
                   lambda: native.GeoSpatialWeights(1, [0, 0], [], [], None, 1))


def test_weights_operations():
    weights = native.GeoSpatialWeights(3, [0, 2, 2, 3], [1, 2, 0], [1.0, 3.0, -0.0], node_ids=["a", "b", "a"])
    normalized = weights.row_normalize()
    assert json.loads(normalized.to_json())["data"] == [0.25, 0.75, 0.0]
    assert json.loads(normalized.to_json())["row_normalized"] is True
    assert json.loads(weights.to_json())["row_normalized"] is False
    assert weights.isolated_nodes() == [1]
    single = native.GeoSpatialWeights(2, [0, 1, 1], [1], [0.3])
    assert single.is_symmetric(0.3) and not single.is_symmetric(0.2)
    mirrored = native.GeoSpatialWeights(2, [0, 1, 2], [1, 0], [1.0, 1.0])
    assert mirrored.is_symmetric(0) is True
    for tolerance in (math.nan, -1.0, math.inf):
        assert mirrored.is_symmetric(tolerance) is False
    serialization_failure(lambda: native.GeoSpatialWeights.from_json(
        '{"n_nodes":1,"indptr":[0,0],"indices":[],"data":[]}'), "missing field `row_normalized`")
    assert json.loads(native.GeoSpatialWeights.from_json(
        '{"row_normalized":true,"n_nodes":1,"indptr":[0,0],"indices":[],"data":[]}').to_json())["node_ids"] is None


# --- SplitManifest ------------------------------------------------------------------------------


def test_manifest_hash_is_sha256_of_its_text():
    manifest = block_manifest()
    text = manifest.to_json()
    assert manifest.hash() == "sha256:" + hashlib.sha256(text.encode()).hexdigest()
    assert len(manifest.hash()) == 71
    assert manifest.folds() == [("block_0", [3, 1], [0, 2]), ("block_1", [0, 2], [1, 3])]


def test_manifest_canonical_reading():
    manifest = block_manifest()
    document = json.loads(manifest.to_json())
    assert list(document) == ["split_id", "split_kind", "row_count", "folds", "dataset_fingerprint",
                              "coordinate_crs_note", "model_version", "dependency_versions", "random_seed"]
    assert list(document["dependency_versions"]) == ["b", "numpy"]
    rng = random.Random(3)
    for _ in range(5):
        items = list(document.items()) + [("unknown", {"x": [1, 2]})]
        rng.shuffle(items)
        shuffled = json.dumps(dict(items), indent=rng.choice([None, 2]))
        read = native.SplitManifest.from_json(shuffled)
        assert read.to_json() == manifest.to_json()
        assert read.hash() == manifest.hash()
    del document["random_seed"]
    assert json.loads(native.SplitManifest.from_json(json.dumps(document)).to_json())["random_seed"] is None
    del document["dependency_versions"]
    serialization_failure(lambda: native.SplitManifest.from_json(json.dumps(document)),
                          "missing field `dependency_versions`")


@pytest.mark.parametrize("change, message", [
    ({"split_id": " "}, "split manifests require ids and at least one fold"),
    ({"folds": []}, "split manifests require ids and at least one fold"),
    ({"dataset_fingerprint": "SHA256:x"}, "metadata requires sha256 dataset_fingerprint, CRS note, and model version"),
    ({"coordinate_crs_note": " \t"}, "metadata requires sha256 dataset_fingerprint, CRS note, and model version"),
    ({"folds": [{"fold_id": "", "train_indices": [0], "test_indices": [1]}]}, "invalid split fold"),
    ({"folds": [{"fold_id": "f", "train_indices": [0, 1, 1], "test_indices": [2]}]}, "invalid split fold"),
    ({"folds": [{"fold_id": "f", "train_indices": [0, 1], "test_indices": [1, 2]}]}, "invalid split fold"),
    ({"folds": [{"fold_id": "f", "train_indices": [0], "test_indices": [4]}]}, "fold index outside row_count"),
    ({"row_count": 0}, "fold index outside row_count"),
    # More rows than any sequence can hold: no data set the split could be applied to.
    ({"row_count": 2**63}, "row_count is too large"),
    ({"row_count": 2**64 - 1}, "row_count is too large"),
    ({"row_count": 2**64 - 1, "folds": [{"fold_id": "", "train_indices": [0], "test_indices": [1]}]},
     "invalid split fold"),
])
def test_manifest_validation_on_reading(change, message):
    document = json.loads(block_manifest().to_json())
    document.update(change)
    raises_exactly(ValueError, message, lambda: native.SplitManifest.from_json(json.dumps(document)))


def test_manifest_row_count_may_exceed_the_listed_rows():
    # Folds need not cover every row (a panel split leaves the rows after its last window out).
    document = json.loads(block_manifest().to_json())
    document["row_count"] = 2**63 - 1
    assert json.loads(native.SplitManifest.from_json(json.dumps(document)).to_json())["row_count"] == 2**63 - 1


def test_manifest_keeps_fold_order_and_blank_fold_names():
    document = json.loads(block_manifest().to_json())
    document["folds"] = [{"fold_id": " ", "train_indices": [2, 0], "test_indices": [1]}]
    manifest = native.SplitManifest.from_json(json.dumps(document))
    assert manifest.folds() == [(" ", [2, 0], [1])]


# --- Round trips of all five classes ------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: native.TimeIndex(["2024-03-01", "2016-12-31T23:59:60.25Z", "2024-03-01 00:00:00.000000001"], "D", "Ä"),
    lambda: native.PanelIndex(["a\"b", "ü"], native.TimeIndex(["2024-03-01", "2024-03-02"])),
    lambda: native.PanelIndex(["x"]),
    lambda: native.CoordinateMatrix([0.1, 1e-7, 5e-324], [1e21, -0.0, 2.0], None, "id\n"),
    lambda: native.GeoSpatialWeights(2, [0, 1, 2], [1, 0], [0.1, 3.0], ["a", "a"], True),
    block_manifest,
], ids=["time", "panel", "panel-no-time", "coordinates", "weights", "manifest"])
def test_round_trip_is_identical(make):
    record = make()
    text = record.to_json()
    again = type(record).from_json(text)
    assert again.to_json() == text
    assert type(record).from_json(" \n" + text + "\t").to_json() == text
