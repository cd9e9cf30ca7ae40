"""Geometric feature functions and the H3 / S2 cell helpers: the worked examples, numpy closed
forms, pyproj.Geod azimuths and h3 ids (committed fixtures), Python-integer references for the
scaffold parents, the exact refusal messages, and the WebGPU paths against the CPU."""

import inspect
import json
import math
from pathlib import Path

import numpy as np
import pytest

from ferrolinde import _native as native
from webgpu_helpers import expect_webgpu_child_ok

FIXTURES = json.loads((Path(__file__).parent / "fixtures" / "geo_fixtures.json").read_text())
UNKNOWN_BACKEND = ("unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, "
                   "or webgpu")


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def points(array):
    return [tuple(map(float, row)) for row in array]


@pytest.mark.parametrize("name, parameters", [
    ("geo_route_feature_vector_value", "(origin_x, origin_y, destination_x, destination_y)"),
    ("geo_route_feature_rows_value", "(origins, destinations, backend='cpu')"),
    ("geo_clockwise_bearing_unit_vector_value", "(origin_x, origin_y, destination_x, destination_y)"),
    ("geo_clockwise_bearing_unit_vector_rows_value", "(origins, destinations, backend='cpu')"),
    ("geo_initial_bearing_unit_vector_latlng_value",
     "(origin_latitude, origin_longitude, destination_latitude, destination_longitude)"),
    ("geo_initial_bearing_unit_vector_rows_latlng_value", "(origins, destinations, backend='cpu')"),
    ("geo_local_frame_features_value", "(point_x, point_y, origin_x, origin_y, axis_east, axis_north)"),
    ("geo_local_frame_feature_rows_value", "(points, origin, axis, backend='cpu')"),
    ("geo_radial_anchor_distances_value", "(point_x, point_y, anchors, backend='cpu')"),
    ("geo_radial_anchor_distance_rows_value", "(points, anchors, backend='cpu')"),
    ("geo_rbf_anchor_features_value", "(point_x, point_y, anchors, length_scale, backend='cpu')"),
    ("geo_rbf_anchor_feature_rows_value", "(points, anchors, length_scale, backend='cpu')"),
    ("geo_normalize_coordinate_value", "(value, field_name)"),
    ("geo_validate_equal_row_count_value", "(name, actual, expected)"),
    ("h3_normalize_id_text", "(value)"),
    ("s2_normalize_id_text", "(value)"),
    ("h3_normalize_resolution_value", "(value, field_name)"),
    ("s2_normalize_level_value", "(value, field_name)"),
    ("h3_validate_parent_resolutions_value", "(resolution, parent_resolutions)"),
    ("s2_validate_parent_levels_value", "(level, parent_levels)"),
    ("h3_scaffold_parent_id_value", "(cell, resolution, parent_resolution)"),
    ("h3_expand_sparse_set_value", "(values, resolution, parent_resolutions)"),
    ("geo_assemble_sparse_row_value", "(child, parents)"),
    ("geo_assemble_sparse_column_value", "(children, parent_columns)"),
    ("geo_assemble_route_sparse_rows_value", "(route_cells)"),
])
def test_signatures(name, parameters):
    assert str(inspect.signature(getattr(native, name))) == parameters


# --- Routes and bearings ------------------------------------------------------------------------


@pytest.mark.parametrize("origin, destination, expected", [
    ((0, 0), (3, 4), (1.5, 2.0, 5.0, 0.6, 0.8)),
    ((2, 2), (2, 2), None),
    ((0, float("nan")), (1, 1), None),
    ((0, 0), (float("inf"), 1), None),
    ((1e200, 0), (-1e200, 0), None),  # the squared length overflows
])
def test_route_feature_vector(origin, destination, expected):
    assert native.geo_route_feature_vector_value(*origin, *destination) == expected
    bearing = native.geo_clockwise_bearing_unit_vector_value(*origin, *destination)
    assert bearing == (None if expected is None else expected[3:])


def test_route_rows_match_numpy_and_leave_zero_length_rows_empty():
    rng = np.random.default_rng(5)
    origins = rng.normal(size=(300, 2)) * 100
    destinations = rng.normal(size=(300, 2)) * 100
    destinations[7] = origins[7]
    rows = native.geo_route_feature_rows_value(points(origins), points(destinations))
    delta = destinations - origins
    length = np.hypot(delta[:, 0], delta[:, 1])
    for row, (o, d, dd, dist) in enumerate(zip(origins, destinations, delta, length)):
        if row == 7:
            assert rows[row] is None
            continue
        np.testing.assert_allclose(rows[row], [*((o + d) * 0.5), dist, *(dd / dist)], rtol=1e-14, atol=1e-12)
    bearings = native.geo_clockwise_bearing_unit_vector_rows_value(points(origins), points(destinations))
    assert bearings == [None if row is None else row[3:] for row in rows]
    assert native.geo_clockwise_bearing_unit_vector_value(0, 0, 1, 0) == (1.0, 0.0)


@pytest.mark.parametrize("function", [
    native.geo_route_feature_rows_value,
    native.geo_clockwise_bearing_unit_vector_rows_value,
    native.geo_initial_bearing_unit_vector_rows_latlng_value,
])
def test_route_rows_refusals(function):
    nan = float("nan")
    raises_exactly(ValueError, "origins and destinations must have the same number of rows",
                   lambda: function([(nan, 0.0)], []))
    raises_exactly(ValueError, "origins and destinations must be finite",
                   lambda: function([(0.0, 0.0)], [(0.0, float("inf"))]))
    raises_exactly(ValueError, UNKNOWN_BACKEND, lambda: function([], [], backend="nope"))
    assert function([], [], backend="CPU") == []
    raises_exactly(TypeError, "argument 'origins': 'list' object cannot be converted to 'PyTuple'",
                   lambda: function([[0.0, 0.0]], [(1.0, 1.0)]))
    raises_exactly(TypeError, "argument 'destinations': expected tuple of length 2, but got tuple of length 3",
                   lambda: function([(0.0, 0.0)], [(1.0, 1.0, 1.0)]))
    raises_exactly(TypeError, "argument 'origins': Can't extract `str` to `Vec`", lambda: function("ab", []))
    raises_exactly(TypeError, "argument 'backend': 'NoneType' object cannot be converted to 'str'",
                   lambda: function([], [], backend=None))


@pytest.mark.parametrize("origin, destination, expected", [
    ((0, 0), (0, 10), (1.0, 0.0)),
    ((0, 0), (10, 0), (0.0, 1.0)),
    ((12.5, 40.0), (12.5, 40.0), None),
    ((0, float("nan")), (1, 1), None),
])
def test_initial_bearing_examples(origin, destination, expected):
    value = native.geo_initial_bearing_unit_vector_latlng_value(*origin, *destination)
    if expected is None:
        assert value is None
    else:
        np.testing.assert_allclose(value, expected, atol=1e-16)
        assert native.geo_initial_bearing_unit_vector_rows_latlng_value([origin], [destination]) == [value]


def test_initial_bearing_matches_pyproj_azimuths():
    rows = FIXTURES["geodesics"]
    origins = [tuple(row["origin"]) for row in rows]
    destinations = [tuple(row["destination"]) for row in rows]
    bearings = native.geo_initial_bearing_unit_vector_rows_latlng_value(origins, destinations)
    azimuths = np.radians([row["azimuth_degrees"] for row in rows])
    np.testing.assert_allclose(bearings, np.column_stack([np.sin(azimuths), np.cos(azimuths)]), atol=1e-9)


# --- Local frames -------------------------------------------------------------------------------


def test_local_frame_examples_and_refusals():
    assert native.geo_local_frame_features_value(1, 1, 0, 0, 0, 2) == (1.0, -1.0)
    assert native.geo_local_frame_features_value(1, 1, 0, 0, 0, 0) is None
    assert native.geo_local_frame_features_value(1, 1, 0, 0, 1e-200, 0) is None  # squared length underflows
    assert native.geo_local_frame_features_value(1, 1, 0, 0, float("inf"), 0) is None
    assert native.geo_local_frame_feature_rows_value([(2.0, 3.0)], (1.0, 1.0), (0.0, 2.0)) == [(2.0, -1.0)]
    nan = float("nan")
    for axis in [(0.0, 0.0), (1e-200, 0.0), (nan, 1.0), (1e200, 1e200)]:
        raises_exactly(ValueError, "axis must have finite nonzero length",
                       lambda: native.geo_local_frame_feature_rows_value([(nan, 0.0)], (0.0, 0.0), axis))
    for pts, origin in [([(nan, 0.0)], (0.0, 0.0)), ([(0.0, 0.0)], (0.0, float("-inf")))]:
        raises_exactly(ValueError, "points, origin, and axis must be finite",
                       lambda: native.geo_local_frame_feature_rows_value(pts, origin, (1.0, 0.0)))
    raises_exactly(ValueError, UNKNOWN_BACKEND,
                   lambda: native.geo_local_frame_feature_rows_value([], (0.0, 0.0), (1.0, 0.0), backend="nope"))
    raises_exactly(TypeError, "argument 'axis': expected tuple of length 2, but got tuple of length 1",
                   lambda: native.geo_local_frame_feature_rows_value([], (0.0, 0.0), (1.0,)))


def test_local_frame_rows_match_numpy():
    rng = np.random.default_rng(9)
    pts = rng.normal(size=(500, 2)) * 50
    origin, axis = np.array([3.0, -2.0]), np.array([2.0, 5.0])
    unit = axis / np.hypot(*axis)
    delta = pts - origin
    expected = np.column_stack([delta @ unit, delta[:, 1] * unit[0] - delta[:, 0] * unit[1]])
    rows = native.geo_local_frame_feature_rows_value(points(pts), tuple(origin), tuple(axis))
    np.testing.assert_allclose(rows, expected, rtol=1e-13, atol=1e-12)


# --- Anchors ------------------------------------------------------------------------------------


def test_anchor_features_match_numpy():
    rng = np.random.default_rng(11)
    pts, anchors = rng.normal(size=(40, 2)) * 3, rng.normal(size=(7, 2)) * 3
    distances = np.sqrt(((pts[:, None, :] - anchors[None, :, :]) ** 2).sum(axis=2))
    rbf = np.exp(-0.5 * distances ** 2 / 1.7 ** 2)
    np.testing.assert_allclose(native.geo_radial_anchor_distance_rows_value(points(pts), points(anchors)),
                               distances, rtol=1e-14)
    np.testing.assert_allclose(native.geo_rbf_anchor_feature_rows_value(points(pts), points(anchors), 1.7),
                               rbf, rtol=1e-13)
    np.testing.assert_allclose(native.geo_radial_anchor_distances_value(*pts[3], points(anchors)), distances[3],
                               rtol=1e-14)
    np.testing.assert_allclose(native.geo_rbf_anchor_features_value(*pts[3], points(anchors), 1.7), rbf[3],
                               rtol=1e-13)


def test_anchor_edge_cases():
    assert native.geo_rbf_anchor_features_value(0, 0, [(0.0, 0.0), (0.0, 1.0)], 1) == [1.0, math.exp(-0.5)]
    assert native.geo_radial_anchor_distances_value(0, 0, [], backend="nope") == []
    assert native.geo_radial_anchor_distance_rows_value([(0.0, 0.0), (1.0, 1.0)], [], backend="nope") == [[], []]
    assert native.geo_radial_anchor_distance_rows_value([], [(float("nan"), 0.0)], backend="nope") == []
    assert native.geo_rbf_anchor_feature_rows_value([(0.0, 0.0)] * 3, [], 1.0) == [[], [], []]
    # The single-point forms do not check finiteness.
    assert math.isnan(native.geo_radial_anchor_distances_value(float("nan"), 0, [(0.0, 0.0)])[0])
    raises_exactly(ValueError, "points and anchors must be finite",
                   lambda: native.geo_radial_anchor_distance_rows_value([(0.0, 0.0)], [(float("nan"), 0.0)]))
    raises_exactly(ValueError, UNKNOWN_BACKEND,
                   lambda: native.geo_radial_anchor_distances_value(0, 0, [(0.0, 0.0)], backend="nope"))
    raises_exactly(ValueError, UNKNOWN_BACKEND,
                   lambda: native.geo_radial_anchor_distance_rows_value([(0.0, 0.0)], [(1.0, 0.0)], backend="nope"))


@pytest.mark.parametrize("length_scale", [0.0, -0.0, -1.0, float("inf"), float("nan")])
def test_rbf_length_scale_is_checked_first(length_scale):
    message = "length_scale must be finite and positive"
    raises_exactly(ValueError, message, lambda: native.geo_rbf_anchor_features_value(0, 0, [], length_scale))
    raises_exactly(ValueError, message,
                   lambda: native.geo_rbf_anchor_feature_rows_value([], [], length_scale, backend="nope"))


# --- Validators ---------------------------------------------------------------------------------


def test_coordinate_validators():
    assert native.geo_normalize_coordinate_value(-12.5, "lat") == -12.5
    assert native.geo_normalize_coordinate_value(3, "lat") == 3.0
    for value in (float("nan"), float("inf")):
        raises_exactly(ValueError, "invalid input: lat must be a finite coordinate",
                       lambda: native.geo_normalize_coordinate_value(value, "lat"))
    assert native.geo_validate_equal_row_count_value("x", 4, 4) is None
    raises_exactly(ValueError, "invalid input: coordinate feature 'x' has 3 rows, expected 4",
                   lambda: native.geo_validate_equal_row_count_value("x", 3, 4))
    with pytest.raises(OverflowError):
        native.geo_validate_equal_row_count_value("x", -1, 4)
    raises_exactly(TypeError, "argument 'value': must be real number, not str",
                   lambda: native.geo_normalize_coordinate_value("1", "lat"))


# --- H3 and S2 ids ------------------------------------------------------------------------------


@pytest.mark.parametrize("cell", FIXTURES["h3_cells"], ids=lambda cell: cell["text"])
def test_h3_texts_of_the_h3_package(cell):
    text, value = cell["text"], cell["value"]
    for form in (text, text.upper(), f"0x{text}", f"  0X{text.upper()}\n", str(value), f"\u3000{value}\u00a0"):
        assert native.h3_normalize_id_text(form) == value
    assert native.s2_normalize_id_text(f"0x{text}") == value


@pytest.mark.parametrize("text, h3, s2", [
    ("123", 123, 123),
    ("12a", 0x12A, None),
    ("+10", 16, 10),
    ("0x10", 16, 16),
    ("0X+ff", 255, 255),
    ("1f", 0x1F, None),
    ("18446744073709551615", 2**64 - 1, 2**64 - 1),
    ("0xffffffffffffffff", 2**64 - 1, 2**64 - 1),
    ("ffffffffffffffff", 2**64 - 1, None),
])
def test_id_text_radix(text, h3, s2):
    assert native.h3_normalize_id_text(text) == h3
    if s2 is None:
        raises_exactly(ValueError, "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings",
                       lambda: native.s2_normalize_id_text(text))
    else:
        assert native.s2_normalize_id_text(text) == s2


@pytest.mark.parametrize("text, kind", [
    ("", "empty"), (" \t\u2003", "empty"), ("-5", "negative"), (" -0x5", "negative"),
    ("0x", "malformed"), ("1_000", "malformed"), ("18446744073709551616", "malformed"), ("+", "malformed"),
    ("0x-5", "malformed"), ("12 34", "malformed"), ("++1", "malformed"), ("0x1g", "malformed"),
])
def test_id_text_refusals(text, kind):
    for grid, function, malformed in [("H3", native.h3_normalize_id_text, "decimal or hexadecimal integer strings"),
                                      ("S2", native.s2_normalize_id_text, "decimal or 0x-prefixed integer strings")]:
        message = {"empty": f"{grid} IDs must not be empty", "negative": f"{grid} IDs must be non-negative",
                   "malformed": f"{grid} IDs must be {malformed}"}[kind]
        raises_exactly(ValueError, f"invalid input: {message}", lambda: function(text))


def test_resolution_and_level_ranges():
    assert native.h3_normalize_resolution_value(15, "res") == 15
    assert native.s2_normalize_level_value(30, "lvl") == 30
    for value in (16, -1, 2**63 - 1):
        raises_exactly(ValueError, "invalid input: res must be between 0 and 15",
                       lambda: native.h3_normalize_resolution_value(value, "res"))
    for value in (31, -1):
        raises_exactly(ValueError, "invalid input: lvl must be between 0 and 30",
                       lambda: native.s2_normalize_level_value(value, "lvl"))
    with pytest.raises(OverflowError):
        native.h3_normalize_resolution_value(2**63, "res")


def test_parent_checks():
    h3_message = "invalid input: parent_resolutions must be less than resolution"
    raises_exactly(ValueError, h3_message, lambda: native.h3_validate_parent_resolutions_value(5, [0, 5]))
    assert native.h3_validate_parent_resolutions_value(5, [4, 4, 0]) is None
    assert native.h3_validate_parent_resolutions_value(0, []) is None
    raises_exactly(ValueError, "invalid input: parent_levels must be less than level",
                   lambda: native.s2_validate_parent_levels_value(3, [1, 7]))
    assert native.s2_validate_parent_levels_value(30, [29, 0]) is None
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        native.h3_validate_parent_resolutions_value(256, [])
    with pytest.raises(OverflowError):
        native.s2_validate_parent_levels_value(3, [-1])


def scaffold(cell, resolution, parent):
    """The scaffold parent in Python integers, the shift taken mod 64."""
    return (1 << 63) | (parent << 56) | (cell >> ((3 * (resolution - parent)) % 64))


@pytest.mark.parametrize("cell, resolution, parent", [
    (0, 9, 7), (2**64 - 1, 10, 9), (0x8928308280FFFFF, 15, 0), (0x8928308280FFFFF, 9, 3),
    (2**64 - 1, 200, 0), (12345678901234567890, 255, 254), (2**63 + 5, 37, 16),
])
def test_scaffold_parent_in_python_integers(cell, resolution, parent):
    assert native.h3_scaffold_parent_id_value(cell, resolution, parent) == scaffold(cell, resolution, parent)
    if (cell, resolution, parent) == (0, 9, 7):
        assert scaffold(cell, resolution, parent) == 2**63 + 7 * 2**56


def test_scaffold_refusals():
    raises_exactly(ValueError, "invalid input: parent_resolutions must be less than resolution",
                   lambda: native.h3_scaffold_parent_id_value(5, 9, 9))
    with pytest.raises(OverflowError):
        native.h3_scaffold_parent_id_value(2**64, 9, 3)
    with pytest.raises(OverflowError):
        native.h3_scaffold_parent_id_value(-1, 9, 3)


def test_expand_sparse_set_matches_python():
    rng = np.random.default_rng(3)
    values = [int(v) for v in rng.integers(0, 2**63, size=3000, dtype=np.int64)] + [5, 5, 2**64 - 1]
    parents = [7, 3, 7, 0]
    expected = sorted({v for value in values for v in [value] + [scaffold(value, 9, p) for p in parents]})
    assert native.h3_expand_sparse_set_value(values, 9, parents) == expected
    assert native.h3_expand_sparse_set_value(values[::-1], 9, parents) == expected
    assert native.h3_expand_sparse_set_value([5, 5], 10, []) == [5]
    raises_exactly(ValueError, "invalid input: parent_resolutions must be less than resolution",
                   lambda: native.h3_expand_sparse_set_value([1], 10, [3, 10]))


def test_sparse_rows():
    assert native.geo_assemble_sparse_row_value(7, [3, 7, 9, 3]) == [3, 7, 9]
    assert native.geo_assemble_sparse_row_value(5, [3, 5, 3]) == [3, 5]
    assert native.geo_assemble_sparse_column_value([1, 2], [[10, 20], [1, 30]]) == [[1, 10], [2, 20, 30]]
    assert native.geo_assemble_sparse_column_value([4, 1], []) == [[4], [1]]
    raises_exactly(ValueError, "invalid input: parent cell column has 3 rows, expected 2",
                   lambda: native.geo_assemble_sparse_column_value([1, 2], [[1, 2], [1, 2, 3], [1]]))
    assert native.geo_assemble_route_sparse_rows_value([[4, 2, 4]]) == [[2, 4]]
    raises_exactly(ValueError, "invalid input: route cell row 1 must contain at least one cell",
                   lambda: native.geo_assemble_route_sparse_rows_value([[4, 2, 4], [], []]))
    rng = np.random.default_rng(8)
    routes = [[int(v) for v in rng.integers(0, 50, size=int(n))] for n in rng.integers(1, 9, size=5000)]
    assert native.geo_assemble_route_sparse_rows_value(routes) == [sorted(set(route)) for route in routes]
    raises_exactly(TypeError, "argument 'route_cells': Can't extract `str` to `Vec`",
                   lambda: native.geo_assemble_route_sparse_rows_value(["ab"]))


# --- Accelerator paths --------------------------------------------------------------------------

WEBGPU_CHILD = """
import sys
import numpy as np
from ferrolinde import _native as native
if "webgpu" not in native.deep_available_backends_value():
    print("no webgpu")
    raise SystemExit(0)

def close(gpu, cpu, scale):
    gpu = np.array([np.nan if row is None else row for row in gpu], dtype=object)
    for g, c in zip(gpu, cpu):
        if c is None:
            continue
        assert g is not None
        np.testing.assert_allclose(np.asarray(g, dtype=float), np.asarray(c, dtype=float), rtol=1e-4, atol=1e-4 * scale)

rng = np.random.default_rng(1)
origins = [tuple(map(float, p)) for p in rng.uniform(-100, 100, size=(3000, 2))]
destinations = [tuple(map(float, p)) for p in rng.uniform(-100, 100, size=(3000, 2))]
for function in (native.geo_route_feature_rows_value, native.geo_clockwise_bearing_unit_vector_rows_value):
    close(function(origins, destinations, backend="webgpu"), function(origins, destinations), 100)
pts = [tuple(map(float, p)) for p in rng.uniform(-100, 100, size=(5000, 2))]
close(native.geo_local_frame_feature_rows_value(pts, (3.0, 4.0), (1.0, 2.0), backend="webgpu"),
      native.geo_local_frame_feature_rows_value(pts, (3.0, 4.0), (1.0, 2.0)), 100)
anchors = [tuple(map(float, p)) for p in rng.uniform(-100, 100, size=(40, 2))]
close(native.geo_radial_anchor_distance_rows_value(pts[:500], anchors, backend="webgpu"),
      native.geo_radial_anchor_distance_rows_value(pts[:500], anchors), 100)
close(native.geo_rbf_anchor_feature_rows_value(pts[:500], anchors, 30.0, backend="webgpu"),
      native.geo_rbf_anchor_feature_rows_value(pts[:500], anchors, 30.0), 1)
many = [tuple(map(float, p)) for p in rng.uniform(-100, 100, size=(16384, 2))]
close([native.geo_radial_anchor_distances_value(1.0, 2.0, many, backend="webgpu")],
      [native.geo_radial_anchor_distances_value(1.0, 2.0, many)], 100)
# A route that is zero-length only in single precision becomes None on the accelerator.
same = [(1.0, 1.0)] * 1024
nearly = [(1.0 + 1e-12, 1.0)] * 1024
assert native.geo_route_feature_rows_value(same, nearly, backend="webgpu")[0] is None
assert native.geo_route_feature_rows_value(same, nearly)[0] is not None
print("ok")
"""


def test_webgpu_paths_agree_with_cpu():
    expect_webgpu_child_ok(WEBGPU_CHILD)
