"""The geo cross-validation split functions: worked examples, references computed with numpy
(lexsort, stable argsort, pairwise distances) and scikit-learn's group splitters, the metadata rules,
the exact refusal messages, and equal folds for every seed and backend."""

import inspect
import textwrap
from pathlib import Path

import numpy as np
import pytest
from sklearn.model_selection import GroupKFold, LeaveOneGroupOut

from ferrolinde import _native as native
from webgpu_helpers import expect_webgpu_child_ok

PROVENANCE = ("sha256:abc", "EPSG:3857", "v1", {"numpy": "2"})
METADATA_MESSAGE = "metadata requires sha256 dataset_fingerprint, CRS note, and model version"


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def coords_of(x, y):
    return native.CoordinateMatrix([float(v) for v in x], [float(v) for v in y])


def spatial_order(x, y):
    """Rows by x, then y, in the IEEE total order (-0.0 before +0.0), ties by row: lexsort is stable."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    return np.lexsort((~np.signbit(y), y, ~np.signbit(x), x))


def block_folds(x, y, n_folds):
    n = len(x)
    order = spatial_order(x, y)
    folds = []
    for fold in range(n_folds):
        start, end = fold * n // n_folds, (fold + 1) * n // n_folds
        test = sorted(order[start:end].tolist())
        train = order[:start].tolist() + order[end:].tolist()
        folds.append((f"block_{fold}", train, test))
    return folds


@pytest.mark.parametrize("function, signature", [
    (native.geo_group_spatial_cv, '(groups, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, '
                                  'dependency_versions, random_seed=None, split_id=\'group_spatial_cv\')'),
    (native.geo_spatial_block_cv, '(coords, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, '
                                  'dependency_versions, random_seed=None, split_id=\'spatial_block_cv\')'),
    (native.geo_buffered_spatial_cv, '(coords, n_folds, buffer_distance, dataset_fingerprint, coordinate_crs_note, '
                                     'model_version, dependency_versions, random_seed=None, '
                                     'split_id=\'buffered_spatial_cv\', backend=\'cpu\')'),
    (native.geo_rolling_origin_panel_split, '(panel, min_train_size, horizon, step, dataset_fingerprint, '
                                            'coordinate_crs_note, model_version, dependency_versions, '
                                            'random_seed=None, split_id=\'rolling_origin_panel_split\')'),
    (native.geo_spatial_temporal_blocked_split, '(coords, time, n_spatial_folds, min_train_time, horizon, '
                                                'dataset_fingerprint, coordinate_crs_note, model_version, '
                                                'dependency_versions, random_seed=None, '
                                                'split_id=\'spatial_temporal_blocked_split\')'),
])
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


# --- Metadata -----------------------------------------------------------------------------------


@pytest.mark.parametrize("fingerprint, note, version, accepted", [
    ("sha256:", "EPSG:4326", "v1", True),
    ("sha256:0123", "n", " 1 ", True),
    ("SHA256:0123", "EPSG:4326", "v1", False),
    ("sha256-0123", "EPSG:4326", "v1", False),
    ("sha256", "EPSG:4326", "v1", False),
    ("sha256:x", " \t ", "v1", False),
    ("sha256:x", "EPSG:4326", "\u3000\u00a0", False),
])
def test_metadata_rules(fingerprint, note, version, accepted):
    call = lambda: native.geo_group_spatial_cv(["a", "b"], 2, fingerprint, note, version, {})  # noqa: E731
    if accepted:
        manifest = call()
        assert manifest.to_json().count(fingerprint) == 1
    else:
        raises_exactly(ValueError, METADATA_MESSAGE, call)


def test_metadata_refusal_comes_before_the_split_rules():
    raises_exactly(ValueError, METADATA_MESSAGE, lambda: native.geo_group_spatial_cv(["a"], 9, "x", "n", "v", {}))


def test_argument_conversion_errors():
    raises_exactly(TypeError, "argument 'groups': Can't extract `str` to `Vec`",
                   lambda: native.geo_group_spatial_cv("ab", 2, *PROVENANCE))
    raises_exactly(TypeError, "argument 'coords': 'list' object cannot be converted to 'CoordinateMatrix'",
                   lambda: native.geo_spatial_block_cv([0.0, 1.0], 2, *PROVENANCE))
    raises_exactly(TypeError, "argument 'dependency_versions': 'int' object cannot be converted to 'str'",
                   lambda: native.geo_group_spatial_cv(["a", "b"], 2, "sha256:", "n", "v", {"numpy": 2}))
    raises_exactly(TypeError, "argument 'dependency_versions': 'list' object cannot be converted to 'PyDict'",
                   lambda: native.geo_group_spatial_cv(["a", "b"], 2, "sha256:", "n", "v", []))
    with pytest.raises(OverflowError):
        native.geo_group_spatial_cv(["a", "b"], -2, *PROVENANCE)
    with pytest.raises(OverflowError):
        native.geo_group_spatial_cv(["a", "b"], 2, *PROVENANCE, random_seed=-1)
    panel = native.PanelIndex(["a"])
    raises_exactly(TypeError, "argument 'time': 'PanelIndex' object cannot be converted to 'TimeIndex'",
                   lambda: native.geo_spatial_temporal_blocked_split(coords_of([0], [0]), panel, 2, 1, 1, *PROVENANCE))


# --- Group split --------------------------------------------------------------------------------


def test_group_split_example_and_seeds():
    groups = ["c", "a", "b", "a", "d", "e"]
    manifest = native.geo_group_spatial_cv(groups, 2, *PROVENANCE, random_seed=1)
    assert manifest.folds() == [("group_0", [2, 4], [0, 1, 3, 5]), ("group_1", [0, 1, 3, 5], [2, 4])]
    other = native.geo_group_spatial_cv(groups, 2, *PROVENANCE, random_seed=99, split_id="mine")
    assert other.folds() == manifest.folds()
    assert '"split_id":"mine","split_kind":"group_spatial_cv"' in other.to_json()
    assert other.to_json().endswith('"random_seed":99}')
    assert native.geo_group_spatial_cv(groups, 2, *PROVENANCE).to_json().endswith('"random_seed":null}')


@pytest.mark.parametrize("n_folds", [1, 4])
def test_group_split_fold_count_refused(n_folds):
    raises_exactly(ValueError, "n_folds must fit the number of groups",
                   lambda: native.geo_group_spatial_cv(["x", "y", "z", "x"], n_folds, *PROVENANCE))


def test_group_split_matches_scikit_learn_when_each_fold_holds_one_group():
    rng = np.random.default_rng(5)
    labels = [f"site{value}" for value in rng.integers(0, 7, size=60)]
    distinct = sorted(set(labels))
    manifest = native.geo_group_spatial_cv(labels, len(distinct), *PROVENANCE)
    ours = {tuple(test) for _, _, test in manifest.folds()}
    x = np.zeros((len(labels), 1))
    for splitter in (LeaveOneGroupOut(), GroupKFold(n_splits=len(distinct))):
        theirs = {tuple(sorted(test.tolist())) for _, test in splitter.split(x, groups=labels)}
        assert ours == theirs
    for fold, (fold_id, train, test) in enumerate(manifest.folds()):
        assert fold_id == f"group_{fold}"
        assert {labels[row] for row in test} == {distinct[fold]}
        assert train == [row for row in range(len(labels)) if labels[row] != distinct[fold]]
    # Byte order: upper case before lower case, a prefix before the longer label.
    cased = native.geo_group_spatial_cv(["ab", "a", "B", "A"], 4, *PROVENANCE)
    assert [test for _, _, test in cased.folds()] == [[3], [2], [1], [0]]


# --- Spatial blocks -----------------------------------------------------------------------------


def test_block_split_against_lexsort():
    rng = np.random.default_rng(11)
    x = rng.integers(-3, 4, size=200).astype(float)
    y = rng.integers(-2, 3, size=200).astype(float)
    x[rng.integers(0, 200, size=20)] = -0.0
    y[rng.integers(0, 200, size=20)] = -0.0
    for n_folds in (2, 3, 7, 200):
        manifest = native.geo_spatial_block_cv(coords_of(x, y), n_folds, *PROVENANCE)
        assert manifest.folds() == block_folds(x, y, n_folds)


def test_block_split_sizes_and_ties():
    manifest = native.geo_spatial_block_cv(coords_of(range(10), [0] * 10), 3, *PROVENANCE)
    assert [len(test) for _, _, test in manifest.folds()] == [3, 3, 4]
    same = native.geo_spatial_block_cv(coords_of([1, 1, 1, 0], [2, 1, 1, 9]), 4, *PROVENANCE)
    assert [test for _, _, test in same.folds()] == [[3], [1], [2], [0]]
    assert same.folds()[1][1] == [3, 2, 0]  # training rows in spatial order, not by index
    for n_folds in (1, 11):
        raises_exactly(ValueError, "n_folds must be between 2 and row count",
                       lambda: native.geo_spatial_block_cv(coords_of(range(10), [0] * 10), n_folds, *PROVENANCE))


# --- Buffered split -----------------------------------------------------------------------------


def buffered_reference(x, y, n_folds, buffer):
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    folds = []
    for fold_id, train, test in block_folds(x, y, n_folds):
        train = np.asarray(train)
        test = np.asarray(test)
        distances = np.sqrt((x[train, None] - x[None, test]) ** 2 + (y[train, None] - y[None, test]) ** 2)
        keep = (distances > buffer).all(axis=1)
        folds.append((fold_id, train[keep].tolist(), test.tolist()))
    return folds


@pytest.mark.parametrize("buffer", [0.0, 0.05, 0.1, 0.25, np.sqrt(0.02)])
def test_buffered_split_against_numpy(buffer):
    rng = np.random.default_rng(17)
    x = 1000.0 + rng.integers(0, 12, size=300) * 0.1
    y = -50.0 + rng.integers(0, 12, size=300) * 0.1
    manifest = native.geo_buffered_spatial_cv(coords_of(x, y), 4, buffer, *PROVENANCE)
    assert manifest.folds() == buffered_reference(x, y, 4, buffer)
    assert native.geo_buffered_spatial_cv(coords_of(x, y), 4, buffer, *PROVENANCE, backend="auto").folds() == \
        manifest.folds()


def test_buffered_split_zero_buffer_drops_only_shared_points():
    manifest = native.geo_buffered_spatial_cv(coords_of([0, 1, 1, 2], [0, 0, 0, 0]), 2, -0.0, *PROVENANCE)
    assert manifest.folds() == [("block_0", [3], [0, 1]), ("block_1", [0], [2, 3])]


@pytest.mark.parametrize("buffer", [-1.0, float("nan"), float("inf")])
def test_buffered_split_refuses_buffer(buffer):
    raises_exactly(ValueError, "buffer_distance must be finite and non-negative",
                   lambda: native.geo_buffered_spatial_cv(coords_of(range(4), [0] * 4), 2, buffer, *PROVENANCE))


def test_buffered_split_failures_in_order():
    coords = coords_of(range(4), [0] * 4)
    raises_exactly(ValueError, "n_folds must be between 2 and row count",
                   lambda: native.geo_buffered_spatial_cv(coords, 5, 0.5, *PROVENANCE, backend="nope"))
    raises_exactly(ValueError, "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), "
                               "metal, or webgpu",
                   lambda: native.geo_buffered_spatial_cv(coords, 2, 0.5, *PROVENANCE, backend="nope"))
    with pytest.raises(ValueError, match="^requested compute backend metal is not available in this build"):
        native.geo_buffered_spatial_cv(coords, 2, 0.5, *PROVENANCE, backend="metal")
    raises_exactly(ValueError, "invalid split fold",
                   lambda: native.geo_buffered_spatial_cv(coords, 2, 100.0, *PROVENANCE))


WEBGPU_CHILD = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from ferrolinde import _native as native
from test_geo_core_splits import PROVENANCE, buffered_reference, coords_of
if "webgpu" not in native.deep_available_backends_value():
    print("no webgpu")
    raise SystemExit(0)
rng = np.random.default_rng(23)
x = 5e5 + rng.integers(0, 30, size=700) * 0.1 + rng.normal(0, 1e-9, size=700)
y = rng.integers(0, 30, size=700) * 0.1
for buffer in (0.1, 0.3, 1.0):
    gpu = native.geo_buffered_spatial_cv(coords_of(x, y), 5, buffer, *PROVENANCE, backend="webgpu")
    cpu = native.geo_buffered_spatial_cv(coords_of(x, y), 5, buffer, *PROVENANCE)
    assert gpu.folds() == cpu.folds() == buffered_reference(x, y, 5, buffer)
    assert gpu.hash() == cpu.hash()
print("ok")
"""


def test_buffered_split_on_webgpu_equals_cpu():
    expect_webgpu_child_ok(WEBGPU_CHILD, str(Path(__file__).parent))


# --- Rolling panel split ------------------------------------------------------------------------


def test_rolling_panel_examples():
    ids = ["a"] * 5 + ["b"] * 7
    manifest = native.geo_rolling_origin_panel_split(native.PanelIndex(ids), 3, 1, 1, *PROVENANCE)
    assert manifest.folds() == [("origin_3", [0, 1, 2, 5, 6, 7], [3, 8]),
                                ("origin_4", [0, 1, 2, 3, 5, 6, 7, 8], [4, 9])]
    ten_and_seven = ["p"] * 10 + ["q"] * 7
    single = native.geo_rolling_origin_panel_split(native.PanelIndex(ten_and_seven), 5, 2, 1, *PROVENANCE)
    assert single.folds() == [("origin_5", [0, 1, 2, 3, 4, 10, 11, 12, 13, 14], [5, 6, 15, 16])]
    three = native.geo_rolling_origin_panel_split(native.PanelIndex(["x", "y", "z"] * 10), 6, 2, 1, *PROVENANCE)
    assert [fold_id for fold_id, _, _ in three.folds()] == ["origin_6", "origin_7", "origin_8"]
    train, test = three.folds()[0][1], three.folds()[0][2]
    assert train == list(range(18)) and test == list(range(18, 24))


@pytest.mark.parametrize("sizes, message", [
    ((1, 1, 0), "invalid rolling panel split sizes"),
    ((0, 1, 1), "invalid rolling panel split sizes"),
    ((1, 0, 1), "invalid rolling panel split sizes"),
    ((3, 3, 1), "not enough panel rows for requested horizon"),
])
def test_rolling_panel_refusals(sizes, message):
    panel = native.PanelIndex(["a", "b"] * 3)
    raises_exactly(ValueError, message, lambda: native.geo_rolling_origin_panel_split(panel, *sizes, *PROVENANCE))


def test_rolling_panel_refuses_rows_out_of_time_order():
    time = native.TimeIndex(["2024-01-02", "2024-01-01", "2024-01-03", "2024-01-01", "2024-01-04", "2024-01-02"])
    panel = native.PanelIndex(["a", "b", "a", "b", "a", "b"], time)
    assert len(native.geo_rolling_origin_panel_split(panel, 1, 1, 1, *PROVENANCE).folds()) == 2
    shuffled = native.TimeIndex(["2024-01-02", "2024-01-01", "2024-01-03", "2024-01-03", "2024-01-04", "2024-01-02"])
    raises_exactly(ValueError, "panel rows of entity b are not in time order",
                   lambda: native.geo_rolling_origin_panel_split(
                       native.PanelIndex(["a", "b", "a", "b", "a", "b"], shuffled), 1, 1, 1, *PROVENANCE))


# --- Spatial-temporal split ---------------------------------------------------------------------


def test_spatial_temporal_split_against_numpy():
    rng = np.random.default_rng(29)
    n = 120
    x = rng.normal(size=n)
    y = rng.normal(size=n)
    days = rng.integers(1, 20, size=n)
    texts = [f"2024-01-{day:02d}T06:00:00" for day in days]
    manifest = native.geo_spatial_temporal_blocked_split(coords_of(x, y), native.TimeIndex(texts), 3, 80, 30,
                                                         *PROVENANCE)
    order = np.argsort(days, kind="stable")
    train_rows, test_rows = set(order[:80].tolist()), set(order[80:110].tolist())
    expected = []
    for fold_id, _, block in block_folds(x, y, 3):
        block = set(block)
        expected.append((fold_id, sorted(train_rows - block), sorted(test_rows & block)))
    assert manifest.folds() == expected


def test_spatial_temporal_failures():
    coords = coords_of(range(6), [0] * 6)
    time = native.TimeIndex(["2024-01-0%d" % day for day in (4, 2, 2, 3, 2, 1)])
    assert native.geo_spatial_temporal_blocked_split(coords, time, 2, 2, 3, *PROVENANCE).folds() == \
        [("block_0", [5], [2]), ("block_1", [1], [3, 4])]
    sizes = "coordinate, time, and temporal split sizes are inconsistent"
    raises_exactly(ValueError, sizes, lambda: native.geo_spatial_temporal_blocked_split(
        coords, native.TimeIndex(["2024-01-01"]), 2, 0, 1, *PROVENANCE))
    raises_exactly(ValueError, sizes, lambda: native.geo_spatial_temporal_blocked_split(
        coords, time, 2, 4, 3, *PROVENANCE))
    raises_exactly(ValueError, "n_folds must be between 2 and row count",
                   lambda: native.geo_spatial_temporal_blocked_split(coords, time, 1, 2, 3, *PROVENANCE))
    raises_exactly(ValueError, "invalid split fold",
                   lambda: native.geo_spatial_temporal_blocked_split(coords, time, 2, 1, 2, *PROVENANCE))


# --- Manifests of every split -------------------------------------------------------------------


def test_every_split_round_trips_and_ignores_the_seed():
    coords = coords_of(range(8), [1, 0] * 4)
    time = native.TimeIndex([f"2024-01-0{day}" for day in (1, 2, 5, 6, 3, 4, 7, 8)])
    calls = [
        lambda seed: native.geo_group_spatial_cv(list("abcdabcd"), 2, *PROVENANCE, random_seed=seed),
        lambda seed: native.geo_spatial_block_cv(coords, 2, *PROVENANCE, random_seed=seed),
        lambda seed: native.geo_buffered_spatial_cv(coords, 2, 0.5, *PROVENANCE, random_seed=seed),
        lambda seed: native.geo_rolling_origin_panel_split(native.PanelIndex(list("ab") * 4), 2, 1, 1, *PROVENANCE,
                                                           random_seed=seed),
        lambda seed: native.geo_spatial_temporal_blocked_split(coords, time, 2, 4, 4, *PROVENANCE, random_seed=seed),
    ]
    for call in calls:
        first, second = call(1), call(2 ** 64 - 1)
        assert first.folds() == second.folds()
        assert first.hash() != second.hash()
        assert native.SplitManifest.from_json(second.to_json()).hash() == second.hash()
        assert second.to_json().endswith('"random_seed":18446744073709551615}')
