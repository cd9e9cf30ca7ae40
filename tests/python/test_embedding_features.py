"""NeuralEmbeddingFeatures: constructor checks and the exact fallback parser, array conversions in
their fixed order, training refusals, lookups and fallbacks, reproducibility, and the checksummed
embedding-table artifact against hashlib over its byte layout, with its load refusals."""

import hashlib
import inspect
import json
import pathlib
import struct

import numpy as np
import pytest

from ferrolinde import _native as native

Features = native.NeuralEmbeddingFeatures
NAN = float("nan")


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def ids_of(*values):
    return np.asarray(values, dtype=np.uint64)


def sample_data(seed=3):
    rng = np.random.default_rng(seed)
    ids = rng.integers(0, 30, size=400).astype(np.uint64) * np.uint64(7) + np.uint64(100)
    target = np.where(ids % 2 == 0, 1.0, -1.0) + rng.normal(0, 0.1, size=400)
    return ids, target


def test_signatures_and_defaults():
    assert str(inspect.signature(Features)) == (
        "(dim, fallback='global_mean_vector', random_state=None, parent_resolution=None, "
        "support_prior_strength=1.0, backend='cpu')")
    for name, parameters in [("fit", "(self, /, ids, target)"), ("transform", "(self, /, ids)"),
                             ("fit_transform", "(self, /, ids, target)"), ("export", "(self, /, path)"),
                             ("artifact_rows", "(self, /)"), ("from_artifact", "(path)")]:
        assert str(inspect.signature(getattr(Features, name))) == parameters
    features = Features(8)
    assert (features.dim, features.fallback, features.random_state, features.parent_resolution,
            features.support_prior_strength, features.is_fitted) == (8, "global_mean_vector", None, None, 1.0, False)
    assert not hasattr(features, "backend")
    kept = Features(4, "global_mean_vector", parent_resolution=7, support_prior_strength=2, random_state=-5)
    assert (kept.parent_resolution, kept.fallback, kept.support_prior_strength, kept.random_state) == (
        7, "global_mean_vector", 2.0, -5)
    assert Features(4, "parent_cell", parent_resolution=0).fallback == "parent_cell"


FALLBACK = "fallback must be one of zero_vector, global_mean_vector, parent_cell"


@pytest.mark.parametrize("arguments, error, message", [
    (dict(dim=0, fallback="x", support_prior_strength=0.0), ValueError, "dim must be positive"),
    (dict(dim=2, support_prior_strength=0.0, fallback="x"), ValueError,
     "support_prior_strength must be positive and finite"),
    (dict(dim=2, support_prior_strength=-1.0), ValueError, "support_prior_strength must be positive and finite"),
    (dict(dim=2, support_prior_strength=NAN), ValueError, "support_prior_strength must be positive and finite"),
    (dict(dim=2, support_prior_strength=float("inf")), ValueError,
     "support_prior_strength must be positive and finite"),
    (dict(dim=2, fallback="Zero_vector"), ValueError, FALLBACK),
    (dict(dim=2, fallback=" zero_vector"), ValueError, FALLBACK),
    (dict(dim=2, fallback="zero-vector"), ValueError, FALLBACK),
    (dict(dim=2, fallback="parent_cell"), ValueError, "parent_resolution is required for parent_cell"),
    (dict(dim=2, fallback=None), TypeError, "argument 'fallback': 'NoneType' object cannot be converted to 'str'"),
    (dict(dim=2, backend=None), TypeError, "argument 'backend': 'NoneType' object cannot be converted to 'str'"),
])
def test_constructor_refusals(arguments, error, message):
    raises_exactly(error, message, lambda: Features(**arguments))


def test_constructor_integer_ranges():
    with pytest.raises(OverflowError):
        Features(-1)
    with pytest.raises(OverflowError):
        Features(2, parent_resolution=256)
    with pytest.raises(OverflowError):
        Features(2, random_state=2**63)
    assert Features(2, support_prior_strength=5e-324).support_prior_strength == 5e-324


def test_fit_transform_and_fallbacks():
    ids, target = sample_data()
    features = Features(4, "zero_vector", random_state=1)
    rows = features.fit_transform(ids, target)
    assert features.is_fitted and len(rows) == len(ids) and all(len(row) == 4 for row in rows)
    assert rows == features.transform(ids)
    table = dict(features.artifact_rows())
    assert [row_id for row_id, _ in features.artifact_rows()] == sorted(table)
    assert all(-1.0 <= value <= 1.0 for values in table.values() for value in values)
    # Input order and repeats are kept; unknown ids take the fallback.
    order = ids_of(107, 5, 107, 100)
    assert features.transform(order) == [table[107], [0.0] * 4, table[107], table[100]]
    assert features.transform(ids_of()) == []
    mean = Features(4, random_state=1)
    mean.fit(ids, target)
    expected = np.asarray([values for _, values in mean.artifact_rows()], dtype=np.float64).mean(axis=0)
    np.testing.assert_allclose(mean.transform(ids_of(5))[0], expected.astype(np.float32), rtol=1e-6)
    # Rows separate the two groups of targets along some direction.
    design = np.column_stack([np.asarray([table[i] for i in sorted(table)]), np.ones(len(table))])
    means = np.asarray([1.0 if i % 2 == 0 else -1.0 for i in sorted(table)])
    residual = design @ np.linalg.lstsq(design, means, rcond=None)[0] - means
    assert np.linalg.norm(residual) < 0.2 * np.linalg.norm(means)


def test_training_is_reproducible_and_seeded():
    ids, target = sample_data()
    first = Features(3, random_state=0)
    first.fit(ids, target)
    again = Features(3, random_state=0)
    again.fit(ids, target)
    assert first.artifact_rows() == again.artifact_rows()
    default = Features(3)
    default.fit(ids, target)
    assert default.artifact_rows() != first.artifact_rows()
    same_as_default = Features(3, random_state=0x6a09e667f3bcc909)
    same_as_default.fit(ids, target)
    assert same_as_default.artifact_rows() == default.artifact_rows()


def test_empty_training_gives_an_empty_table():
    features = Features(3)
    features.fit(ids_of(), np.zeros(0))
    assert features.is_fitted and features.artifact_rows() == []
    assert features.transform(ids_of(1, 2)) == [[0.0] * 3, [0.0] * 3]


def test_argument_conversion_in_order():
    features = Features(2)
    raises_exactly(RuntimeError, "transform called before fit or load", lambda: features.transform(ids_of(1)))
    strided = np.arange(10, dtype=np.uint64)[::2]
    raises_exactly(RuntimeError, "transform called before fit or load", lambda: features.transform(strided))
    raises_exactly(RuntimeError, "artifact_rows called before fit or load", features.artifact_rows)
    raises_exactly(RuntimeError, "export called before fit or load", lambda: features.export("x.json"))
    raises_exactly(TypeError, "The given array is not contiguous", lambda: features.fit(strided, np.zeros(5)))
    with pytest.raises(TypeError, match=r"^argument 'ids': "):
        features.fit([1, 2], np.zeros(2))
    with pytest.raises(TypeError, match=r"^argument 'ids': "):
        features.fit(np.asarray([1, 2], dtype=np.int64), np.zeros(2))
    with pytest.raises(TypeError, match=r"^argument 'ids': "):
        features.fit(np.zeros((2, 1), dtype=np.uint64), np.zeros(2))
    with pytest.raises(TypeError, match=r"^argument 'target': "):
        features.fit(ids_of(1, 2), np.zeros(2, dtype=np.float32))
    features.fit(ids_of(1, 2), np.asarray([1.0, 2.0]))
    raises_exactly(TypeError, "The given array is not contiguous", lambda: features.transform(strided))
    with pytest.raises(TypeError):
        features.export(pathlib.Path("x.json"))
    with pytest.raises(TypeError):
        Features.from_artifact(b"x.json")


@pytest.mark.parametrize("ids, target, message", [
    (ids_of(1, 2, 3), [1.0, 2.0], "ids and target must have the same length"),
    (ids_of(1, 2), [1.0, NAN], "target values must be finite"),
    (ids_of(1, 2), [1.0, 1e39], "target values must be finite"),
])
def test_training_refusals_keep_the_table(ids, target, message):
    features = Features(2)
    features.fit(ids_of(4), np.asarray([1.0]))
    before = features.artifact_rows()
    raises_exactly(ValueError, f"invalid argument: {message}", lambda: features.fit(ids, np.asarray(target)))
    raises_exactly(ValueError, f"invalid argument: {message}", lambda: features.fit_transform(ids, np.asarray(target)))
    assert features.artifact_rows() == before


def test_a_training_that_overflows_is_refused_and_keeps_the_table():
    # A prior strength near the largest double overflows the closed-form step (inf / inf): the
    # table would answer every id with NaN.
    ids = ids_of(*([7] * 32 + [8] * 32))
    target = np.asarray([3.0] * 32 + [-1.0] * 32)
    for strength in (1e308, 5e-324):
        features = Features(16, support_prior_strength=strength)
        raises_exactly(ValueError, "invalid argument: embedding fit produced non-finite embeddings",
                       lambda: features.fit_transform(ids, target))
        assert not features.is_fitted
    assert np.isfinite(Features(16, support_prior_strength=1e300).fit_transform(ids, target)).all()


def test_unknown_backend_constructs_and_fails_in_fit():
    features = Features(2, backend="nope")
    raises_exactly(ValueError, "invalid argument: unknown compute backend nope; expected auto, cpu, cuda, directml, "
                               "rocm (or hip), metal, or webgpu",
                   lambda: features.fit(ids_of(1, 2, 3), np.zeros(2)))
    assert not features.is_fitted


def layout_checksum(metadata, rows):
    """SHA-256 over the documented byte layout, computed here with hashlib and struct."""
    tags = {"zero_vector": 0, "global_mean_vector": 1, "parent_cell": 2}
    data = metadata["artifact_type"].encode() + struct.pack("<IB", metadata["artifact_version"], 0)
    data += struct.pack("<QQ", metadata["dim"], metadata["row_count"])
    data += bytes([tags[metadata["fallback"]["strategy"]]])
    if metadata["fallback"]["strategy"] == "parent_cell":
        data += bytes([metadata["fallback"]["params"]["parent_resolution"]])
    for row in sorted(rows, key=lambda row: row["id"]):
        data += struct.pack("<Q", row["id"])
        for value in row["values"]:
            data += struct.pack("<I", 0x7FC00000) if value is None else struct.pack("<f", value)
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("fallback, resolution", [("zero_vector", None), ("global_mean_vector", 3),
                                                  ("parent_cell", 7)])
def test_export_is_the_checksummed_artifact(tmp_path, fallback, resolution):
    ids, target = sample_data()
    features = Features(3, fallback, random_state=9, parent_resolution=resolution)
    features.fit(ids, target)
    path = tmp_path / "table.json"
    features.export(str(path))
    text = path.read_text()
    assert text.startswith('{\n  "metadata": {\n    "artifact_type": "ferrolinde.neural.embedding_table",\n')
    document = json.loads(text)
    metadata = document["metadata"]
    assert list(metadata) == ["artifact_type", "artifact_version", "dim", "id_type", "row_count", "checksum",
                              "fallback"]
    assert (metadata["artifact_version"], metadata["dim"], metadata["id_type"], metadata["row_count"]) == (
        1, 3, "u64", 30)
    assert metadata["checksum"] == layout_checksum(metadata, document["rows"])
    assert [row["id"] for row in document["rows"]] == sorted(row["id"] for row in document["rows"])
    loaded = Features.from_artifact(str(path))
    assert type(loaded) is Features and loaded.is_fitted
    assert (loaded.dim, loaded.fallback, loaded.random_state, loaded.support_prior_strength) == (3, fallback, None, 1.0)
    assert loaded.parent_resolution == (7 if fallback == "parent_cell" else None)
    assert loaded.artifact_rows() == features.artifact_rows()
    assert loaded.transform(ids) == features.transform(ids)


def test_artifact_load_refusals(tmp_path):
    features = Features(2, random_state=4)
    features.fit(ids_of(5, 9, 2), np.asarray([1.0, -1.0, 0.5]))
    source = tmp_path / "table.json"
    features.export(str(source))
    document = json.loads(source.read_text())
    path = tmp_path / "edited.json"

    def load(edit):
        edited = json.loads(json.dumps(document))
        edit(edited)
        path.write_text(json.dumps(edited))
        return Features.from_artifact(str(path))

    def with_checksum(edited):
        edited["metadata"]["checksum"] = layout_checksum(edited["metadata"], edited["rows"])

    checksum = document["metadata"]["checksum"]
    raises_exactly(ValueError, f"checksum mismatch: expected {checksum.upper()}, got {checksum}",
                   lambda: load(lambda d: d["metadata"].update(checksum=checksum.upper())))
    raises_exactly(ValueError, "row count mismatch: expected 3, got 2", lambda: load(lambda d: d["rows"].pop()))
    raises_exactly(ValueError, "duplicate embedding id: 5",
                   lambda: load(lambda d: d["rows"].__setitem__(0, dict(d["rows"][0], id=5))))
    raises_exactly(ValueError, "invalid argument: row 2 has 1 values but embedding dimension is 2",
                   lambda: load(lambda d: d["rows"][0]["values"].pop()))
    raises_exactly(ValueError, "invalid argument: unsupported artifact version 2",
                   lambda: load(lambda d: d["metadata"].update(artifact_version=2, dim=0)))
    raises_exactly(ValueError, "invalid argument: unsupported artifact type other",
                   lambda: load(lambda d: d["metadata"].update(artifact_type="other")))
    raises_exactly(ValueError, "invalid argument: embedding dimension must be greater than zero",
                   lambda: load(lambda d: d["metadata"].update(dim=0)))
    with pytest.raises(ValueError, match=r"^json error: unknown variant `nearest`"):
        load(lambda d: d["metadata"].update(fallback={"strategy": "nearest"}))
    with pytest.raises(ValueError, match=r"^json error: missing field `params`"):
        load(lambda d: d["metadata"].update(fallback={"strategy": "parent_cell"}))
    with pytest.raises(ValueError, match=r"^json error: "):
        load(lambda d: d["metadata"].update(fallback={"strategy": "parent_cell", "params": {"parent_resolution": 256}}))
    with pytest.raises(ValueError, match=r"^io error: "):
        Features.from_artifact(str(tmp_path / "missing.json"))
    with pytest.raises(ValueError, match=r"^io error: "):
        features.export(str(tmp_path / "no" / "such.json"))

    # Rows in descending order, params before strategy, and a missing fallback all load.
    def reorder(edited):
        edited["rows"].reverse()
        edited["metadata"]["fallback"] = {"params": {"parent_resolution": 4}, "strategy": "parent_cell"}
        with_checksum(edited)

    assert load(reorder).parent_resolution == 4

    def drop_fallback(edited):
        del edited["metadata"]["fallback"]
        edited["metadata"]["checksum"] = document["metadata"]["checksum"]

    assert load(drop_fallback).fallback == "global_mean_vector"

    # A null value (read as NaN) or a number beyond single precision (an infinity once narrowed)
    # is refused even under a matching checksum: transform would hand it out as a feature.
    for bad in (None, 1e39, -1e308):
        def bad_value(edited, bad=bad):
            # The checksum hashes every non-finite value as the quiet NaN, which the helper
            # writes for None.
            edited["rows"][0]["values"][0] = None
            with_checksum(edited)
            edited["rows"][0]["values"][0] = bad

        raises_exactly(ValueError, f"invalid argument: row {document['rows'][0]['id']} has a non-finite value",
                       lambda: load(bad_value))
