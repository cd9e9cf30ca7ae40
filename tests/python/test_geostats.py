"""The geostatistics functions and NearestNeighborGPRegressor against numpy references."""

import json
import math
import re

import numpy as np
import pytest

from ferrolinde import _native as native
from error_text import invalid, raised


def transform(points, angle, scaling):
    theta = angle * 0.017453292519943295
    x, y = points[:, 0], points[:, 1]
    return np.column_stack([x * math.cos(theta) + y * math.sin(theta), (y * math.cos(theta) - x * math.sin(theta)) / scaling])


# --- Empirical semivariogram ------------------------------------------------------------------


def reference_bins(coords, values, bin_count, max_distance, angle, scaling):
    """The bins by a direct numpy pass over all pairs."""
    points = transform(coords, angle, scaling)
    i, j = np.triu_indices(len(points), 1)
    h = np.sqrt((points[i, 1] - points[j, 1]) ** 2 + (points[i, 0] - points[j, 0]) ** 2)
    gamma = (values[i] - values[j]) * 0.5 * (values[i] - values[j])
    keep = h <= max_distance if max_distance is not None else np.ones_like(h, bool)
    reach = max_distance if max_distance is not None else h.max()
    width = reach / bin_count
    index = np.minimum(np.floor(h[keep] / width), bin_count - 1).astype(int)
    bins = []
    for b in range(bin_count):
        mask = index == b
        if mask.any():
            bins.append((b * width, width + b * width, mask.sum(), gamma[keep][mask].mean()))
    return bins


def test_semivariogram_bins_of_the_documented_example():
    text = native.geostats_empirical_semivariogram_value(np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0]]),
                                                         np.array([0.0, 2.0, 2.0]), 3)
    assert text == ('[{"lag_start":1.0,"lag_end":2.0,"lag_center":1.5,"semivariance":2.0,"pair_count":1},'
                    '{"lag_start":2.0,"lag_end":3.0,"lag_center":2.5,"semivariance":1.0,"pair_count":2}]')


@pytest.mark.parametrize("max_distance, angle, scaling", [(None, 0.0, 1.0), (2.5, 35.0, 0.4), (None, -120.0, 3.0)])
def test_semivariogram_matches_numpy(max_distance, angle, scaling):
    rng = np.random.default_rng(5)
    coords = rng.uniform(-3, 3, size=(150, 2))
    values = rng.normal(1e4, 3.0, size=150)
    bins = json.loads(native.geostats_empirical_semivariogram_value(coords, values, 9, max_distance, angle, scaling))
    expected = reference_bins(coords, values, 9, max_distance, angle, scaling)
    assert [b["pair_count"] for b in bins] == [e[2] for e in expected]
    for got, (start, end, _, semivariance) in zip(bins, expected):
        assert got["lag_start"] == pytest.approx(start, rel=1e-15)
        assert got["lag_end"] == pytest.approx(end, rel=1e-15)
        assert got["lag_center"] == pytest.approx((start + end) * 0.5, rel=1e-15)
        assert got["semivariance"] == pytest.approx(semivariance, rel=1e-12)


@pytest.mark.parametrize("coords, values, kwargs, message", [
    ([[0, 0], [1, 1]], [1.0], dict(bin_count=0, max_distance=-1.0), "coords and values must have the same row count"),
    ([[0, 0]], [1.0], {}, "at least two observations and one bin are required"),
    ([[0, 0], [1, 1]], [1.0, 2.0], dict(bin_count=0), "at least two observations and one bin are required"),
    ([[0, 0], [np.nan, 1]], [1.0, 2.0], dict(max_distance=0.0), "max variogram distance must be finite and positive"),
    ([[0, 0], [np.inf, 1]], [1.0, 2.0], {}, "variogram coordinates must be finite at row 1"),
    ([[0, 0], [1, 1]], [1.0, np.nan], {}, "variogram value must be finite at row 1"),
    ([[0, 0], [1, 1]], [1.0, 2.0], dict(anisotropy_angle_degrees=np.inf), "anisotropy angle must be finite"),
    ([[0, 0], [1, 1]], [1.0, 2.0], dict(anisotropy_scaling=0.0), "anisotropy scaling must be finite and positive"),
    ([[-1e308, 0], [1e308, 0]], [1.0, 2.0], {}, "variogram distance is not finite for rows 0 and 1"),
    ([[0, 0], [1, 0]], [-1e308, 1e308], {}, "variogram semivariance is not finite for rows 0 and 1"),
    ([[0, 0], [1, 0], [3, 0]], [0.0, 1.0, 2.0], dict(max_distance=0.5), "no coordinate pairs are available for variogram bins"),
    ([[2, 2], [2, 2]], [0.0, 1.0], {}, "max variogram distance must be positive"),
    ([[2, 2], [2, 2]], [0.0, 1.0], dict(max_distance=5e-324), "variogram bin width must be finite and positive"),
])
def test_semivariogram_errors(coords, values, kwargs, message):
    assert raised(ValueError, native.geostats_empirical_semivariogram_value, np.array(coords, float),
                  np.array(values, float), **kwargs) == invalid(message)


def test_semivariogram_argument_shapes():
    values = np.zeros(2)
    assert raised(ValueError, native.geostats_empirical_semivariogram_value, np.zeros((2, 3)), values) == \
        "coords must be a two-column array with shape (n, 2)"
    assert raised(TypeError, native.geostats_empirical_semivariogram_value, np.zeros(4), values).startswith(
        "argument 'coords': ")
    assert raised(TypeError, native.geostats_empirical_semivariogram_value, np.zeros((4, 2))[::2], values) == \
        "The given array is not contiguous"
    refused = raised(ValueError, native.geostats_empirical_semivariogram_value, np.zeros((2, 2)), np.zeros(3),
                     backend="nonsense")
    assert refused.startswith("invalid input: ") and "row count" not in refused


# --- Deterministic neighbours -----------------------------------------------------------------


def lexsort_neighbors(coords, targets, k):
    result = []
    for target in targets:
        keys = (coords[:, 1] - target[1]) ** 2 + (coords[:, 0] - target[0]) ** 2
        order = np.lexsort((np.arange(len(coords)), keys))
        result.append(order[:k].tolist())
    return result


@pytest.mark.parametrize("k", [1, 4, 9, 60])
def test_neighbors_match_lexsort_on_a_tie_heavy_lattice(k):
    side = np.arange(7.0)
    coords = np.array([[x, y] for y in side for x in side])[np.random.default_rng(1).permutation(49)]
    grid = np.arange(-1.0, 7.5, 0.5)
    targets = np.array([[x, y] for y in grid for x in grid])
    assert native.geostats_deterministic_neighbors_value(coords, targets, k) == lexsort_neighbors(coords, targets, k)


def test_neighbors_tree_path_matches_lexsort():
    coords = np.round(np.random.default_rng(2).uniform(0, 20, size=(3000, 2)) * 2) / 2
    targets = np.round(np.random.default_rng(3).uniform(0, 20, size=(500, 2)) * 4) / 4
    assert native.geostats_deterministic_neighbors_value(coords, targets, 10) == lexsort_neighbors(coords, targets, 10)


def test_neighbors_edge_cases():
    coords = np.array([[0.0, 0.0], [2.0, 0.0]])
    target = np.array([[1.0, 0.0]])
    assert native.geostats_deterministic_neighbors_value(coords, target, 1) == [[0]]
    assert native.geostats_deterministic_neighbors_value(coords, target, 5) == [[0, 1]]
    assert native.geostats_deterministic_neighbors_value(coords, np.zeros((2, 2)), 0) == [[], []]
    assert native.geostats_deterministic_neighbors_value(coords, np.zeros((0, 2)), 3) == []
    assert native.geostats_deterministic_neighbors_value(np.zeros((0, 2)), target, 3) == [[]]
    assert raised(ValueError, native.geostats_deterministic_neighbors_value, np.zeros((0, 2)),
                  np.array([[np.nan, 0.0]]), 1) == invalid("neighbor coordinates and targets must be finite")
    assert raised(ValueError, native.geostats_deterministic_neighbors_value, coords, np.zeros((1, 3)), 1) == \
        "coords must be a two-column array with shape (n, 2)"


# --- Lane distances ---------------------------------------------------------------------------


@pytest.mark.parametrize("bin_count", [12, 2**20, 2**20 + 1, 10**9, 2**63, 2**64 - 1])
def test_semivariogram_takes_any_bin_count(bin_count):
    """Only occupied bins are kept, so a bin count far beyond the pairs is as cheap as a small one."""
    rng = np.random.default_rng(8)
    coords = rng.uniform(-3, 3, size=(40, 2))
    values = rng.normal(size=40)
    bins = json.loads(native.geostats_empirical_semivariogram_value(coords, values, bin_count))
    i, j = np.triu_indices(len(coords), 1)
    h = np.sqrt((coords[i, 1] - coords[j, 1]) ** 2 + (coords[i, 0] - coords[j, 0]) ** 2)
    gamma = (values[i] - values[j]) * 0.5 * (values[i] - values[j])
    width = h.max() / bin_count
    occupied = {}
    for distance, semivariance in zip(h, gamma):  # Python integers: bins beyond 2^63 stay exact
        position = math.floor(distance / width)
        index = bin_count - 1 if position >= float(bin_count - 1) else int(position)
        occupied.setdefault(index, []).append(semivariance)
    assert [b["pair_count"] for b in bins] == [len(occupied[b]) for b in sorted(occupied)]
    for got, index in zip(bins, sorted(occupied)):
        assert got["lag_start"] == float(index) * width
        assert got["lag_end"] == width + float(index) * width
        assert got["semivariance"] == pytest.approx(np.mean(occupied[index]), rel=1e-12)


def lane_reference(lanes, mode, ow, dw):
    o, d = lanes[:, None, :2], lanes[:, None, 2:]
    oj, dj = lanes[None, :, :2], lanes[None, :, 2:]
    forward = np.hypot(*(d - dj).transpose(2, 0, 1)) * dw + np.hypot(*(o - oj).transpose(2, 0, 1)) * ow
    crossed = dw * np.hypot(*(d - oj).transpose(2, 0, 1)) + ow * np.hypot(*(o - dj).transpose(2, 0, 1))
    return {"forward": forward, "crossed": crossed, "minimum": np.where(forward < crossed, forward, crossed)}[mode]


@pytest.mark.parametrize("mode, text", [("forward", "Endpoint"), ("crossed", "REVERSE"), ("minimum", "MIN")])
def test_lane_matrix_matches_numpy(mode, text):
    lanes = np.random.default_rng(4).normal(size=(12, 4)) * 10
    got = native.geostats_directional_lane_distance_matrix_value(lanes, text, 0.7, 1.9)
    np.testing.assert_allclose(np.array(got), lane_reference(lanes, mode, 0.7, 1.9), rtol=1e-15)


def test_lane_matrix_cases():
    lanes = np.array([[0.0, 0.0, 0.0, 1.0], [0.0, 1.0, 0.0, 0.0]])
    fn = native.geostats_directional_lane_distance_matrix_value
    assert fn(lanes) == [[0.0, 2.0], [2.0, 0.0]]
    assert fn(lanes, "crossed") == [[2.0, 0.0], [0.0, 2.0]]
    assert fn(lanes, "min") == [[0.0, 0.0], [0.0, 0.0]]
    assert fn(np.zeros((0, 4)), "forward", -1.0) == []
    assert raised(ValueError, fn, lanes, " forward") == invalid(
        "directional lane distance mode must be forward, crossed, or minimum")
    assert raised(ValueError, fn, lanes, "forward", -1.0) == invalid(
        "lane coordinates and endpoint weights must be finite, with non-negative weights")
    assert raised(ValueError, fn, np.zeros((2, 3))) == \
        "directed lanes must have shape (n, 4): [O_LAT, O_LNG, D_LAT, D_LNG]"


def test_lane_matrix_refuses_entries_that_overflow():
    fn = native.geostats_directional_lane_distance_matrix_value
    lanes = np.array([[0.0, 0.0, 0.0, 1.0], [0.0, 0.5, 0.0, 1.0], [0.0, 3.0, 0.0, 1.0]])
    assert raised(ValueError, fn, lanes, "forward", 1e308) == invalid(
        "directional lane distance is not finite for lanes 0 and 2")
    # Large but finite results are kept.
    assert fn(lanes[:2], "forward", 1e308) == [[0.0, 0.5e308], [0.5e308, 0.0]]
    far = np.array([[1e308, 0.0, 0.0, 0.0], [-1e308, 0.0, 0.0, 0.0]])
    assert raised(ValueError, fn, far, "forward") == invalid("directional lane distance is not finite for lanes 0 and 1")


# --- Weighted least-squares variogram fit -----------------------------------------------------

KERNELS = {
    "exponential": lambda d: np.exp(-d),
    "squared_exponential": lambda d: np.exp(-d * d),
    "matern_3_2": lambda d: np.exp(-1.7320508075688772 * d) * (1.7320508075688772 * d + 1),
    "matern_5_2": lambda d: np.exp(-2.23606797749979 * d) * ((2.23606797749979 * d) ** 2 / 3 + 2.23606797749979 * d + 1),
}


def grid_reference(bins, kernels, ranges, sills, nuggets):
    centers = np.array([b["lag_center"] for b in bins])
    gamma = np.array([b["semivariance"] for b in bins])
    counts = np.array([float(int(b["pair_count"])) for b in bins])
    best = None
    for kernel in kernels:
        for r in ranges:
            for s in sills:
                for n in nuggets:
                    model = n + s * (1 - KERNELS[kernel](centers / r))
                    sse = float(np.sum(counts * (gamma - model) ** 2))
                    if best is None or sse < best[-1]:
                        best = (kernel, r, s, n, sse)
    return best


def test_wls_fit_matches_a_numpy_grid_search():
    rng = np.random.default_rng(6)
    centers = np.linspace(0.25, 4.75, 10)
    bins = [dict(lag_start=c - 0.25, lag_end=c + 0.25, lag_center=c,
                 semivariance=0.2 + 1.3 * (1 - np.exp(-c / 1.7)) + rng.normal(0, 0.02), pair_count=10 + i + 0.9)
            for i, c in enumerate(centers)]
    kernels = ["exponential", "squared_exponential", "matern_3_2", "matern_5_2"]
    ranges, sills, nuggets = list(np.linspace(0.5, 3, 6)), list(np.linspace(0.5, 2, 7)), [0.0, 0.1, 0.2, 0.3]
    fit = json.loads(native.geostats_fit_variogram_wls_value(bins, kernels, ranges, sills, nuggets, "cpu"))
    kernel, r, s, n, sse = grid_reference(bins, kernels, ranges, sills, nuggets)
    assert list(fit) == ["kernel", "nugget", "range", "sill", "weighted_sse"]
    assert (fit["kernel"], fit["range"], fit["sill"], fit["nugget"]) == (kernel, r, s, n)
    assert fit["weighted_sse"] == pytest.approx(sse, rel=1e-9)


def test_wls_fit_conversions():
    one_bin = [dict(lag_start=0.0, lag_end=1.0, lag_center=0.0, semivariance=0.5, pair_count=2.9, extra=7.0)]
    fit = json.loads(native.geostats_fit_variogram_wls_value(one_bin, [], [1.0], [1.0, 2.0], [0.25], "cpu"))
    assert fit == dict(kernel="exponential", nugget=0.25, range=1.0, sill=1.0, weighted_sse=2 * 0.25 ** 2)
    fit = json.loads(native.geostats_fit_variogram_wls_value(one_bin, ["Matern-5_2"], [1.0], [1.0], [0.25]))
    assert fit["kernel"] == "matern_5_2"
    huge = [dict(one_bin[0], pair_count=1e30)]
    fit = json.loads(native.geostats_fit_variogram_wls_value(huge, [], [1.0], [1.0], [0.25], "cpu"))
    assert fit["weighted_sse"] == float(2 ** 64 - 1) * 0.25 ** 2
    for count in (-3.0, float("nan")):
        assert raised(ValueError, native.geostats_fit_variogram_wls_value, [dict(one_bin[0], pair_count=count)],
                      [], [1.0], [1.0], [0.25]) == invalid("variogram bin 0 pair_count must be positive")


@pytest.mark.parametrize("bins, kernels, ranges, sills, nuggets, message", [
    ([dict(lag_start=0.0, lag_end=1.0, lag_center=0.5)], [], [1.0], [1.0], [0.0], "variogram bin missing semivariance"),
    ([dict(lag_start=0.0, lag_end=1.0, lag_center=0.5, semivariance=1.0)], [], [1.0], [1.0], [0.0],
     "variogram bin missing pair_count"),
])
def test_wls_fit_bin_dict_errors(bins, kernels, ranges, sills, nuggets, message):
    assert raised(ValueError, native.geostats_fit_variogram_wls_value, bins, kernels, ranges, sills, nuggets) == message


GOOD_BIN = dict(lag_start=0.0, lag_end=1.0, lag_center=0.5, semivariance=1.0, pair_count=3.0)


@pytest.mark.parametrize("bins, kernels, ranges, sills, nuggets, message", [
    ([GOOD_BIN], ["Foo-Bar"], [1.0], [1.0], [0.0], "unknown covariance kernel foobar"),
    ([], [], [1.0], [1.0], [0.0], "variogram fitting requires bins and nonempty candidate grids"),
    ([GOOD_BIN], [], [1.0], [], [0.0], "variogram fitting requires bins and nonempty candidate grids"),
    ([GOOD_BIN, dict(GOOD_BIN, lag_center=1.5)], [], [1.0], [1.0], [0.0],
     "variogram bin 1 lag_center must be finite and within its lag bounds"),
    ([dict(GOOD_BIN, lag_start=-1.0)], [], [1.0], [1.0], [0.0], "variogram bin 0 lag_start must be finite and nonnegative"),
    ([dict(GOOD_BIN, lag_end=0.0)], [], [1.0], [1.0], [0.0],
     "variogram bin 0 lag_end must be finite and greater than lag_start"),
    ([dict(GOOD_BIN, semivariance=-1.0)], [], [1.0], [1.0], [0.0],
     "variogram bin 0 semivariance must be finite and nonnegative"),
    ([GOOD_BIN], [], [0.0], [-1.0], [-1.0], "range candidates must contain only finite positive values"),
    ([GOOD_BIN], [], [1.0], [np.inf], [-1.0], "sill candidates must contain only finite positive values"),
    ([GOOD_BIN], [], [1.0], [1.0], [-1e-300], "nugget candidates must contain only finite nonnegative values"),
    ([GOOD_BIN], [], [1e-3], [1e308], [1e308], "variogram candidate produced an invalid semivariance"),
    ([dict(GOOD_BIN, semivariance=1e200)], [], [1.0], [1.0], [0.0],
     "variogram candidate produced a non-finite weighted error"),
    ([dict(GOOD_BIN, semivariance=1.1e154, pair_count=1.0), dict(GOOD_BIN, semivariance=1.1e154, pair_count=1.0)], [], [1.0], [1.0], [0.0],
     "variogram weighted SSE is not finite"),
    ([GOOD_BIN], ["exp"] * 2**16, [float(i + 1) for i in range(2**16)], [float(i + 1) for i in range(2**16)],
     [float(i) for i in range(2**16)], "variogram candidate grid is too large"),
])
def test_wls_fit_errors(bins, kernels, ranges, sills, nuggets, message):
    assert raised(ValueError, native.geostats_fit_variogram_wls_value, bins, kernels, ranges, sills, nuggets,
                  "cpu") == invalid(message)


# --- Nearest-neighbour Gaussian process -------------------------------------------------------


def gp_reference(train, y, queries, kernel, range_, sill, nugget, k, angle=0.0, scaling=1.0):
    """Means, variances and neighbours by numpy: lexsort neighbours, dense solve."""
    rho = KERNELS[kernel]
    t_train, t_query = transform(train, angle, scaling), transform(queries, angle, scaling)
    mean = y.mean()
    neighbors = lexsort_neighbors(t_train, t_query, k)
    means, variances = [], []
    for q, chosen in zip(t_query, neighbors):
        p = t_train[chosen]
        d = np.sqrt(((p[:, None, :] - p[None, :, :]) ** 2).sum(-1))
        big_k = sill * rho(d / range_) + nugget * np.eye(len(chosen))
        small_k = sill * rho(np.sqrt(((p - q) ** 2).sum(-1)) / range_)
        w = np.linalg.solve(big_k, small_k)
        means.append(mean + w @ (y[chosen] - mean))
        variances.append(max(sill + nugget - max(small_k @ w, 0.0), 0.0))
    return np.array(means), np.array(variances), neighbors


@pytest.mark.parametrize("kernel, threshold, angle, scaling", [
    ("exponential", 2048, 0.0, 1.0), ("squared_exponential", 0, 25.0, 0.6), ("matern_3_2", 2048, -70.0, 2.0),
    ("matern_5_2", 0, 0.0, 1.0)])
def test_gp_matches_numpy(kernel, threshold, angle, scaling):
    rng = np.random.default_rng(8)
    train = rng.uniform(0, 10, size=(300, 2))
    y = np.sin(train[:, 0]) + 0.3 * train[:, 1]
    queries = rng.uniform(-1, 11, size=(80, 2))
    model = native.NearestNeighborGPRegressor(kernel=kernel, range=2.5, sill=1.3, nugget=0.05, n_neighbors=12,
                                              anisotropy_angle_degrees=angle, anisotropy_scaling=scaling,
                                              brute_force_threshold=threshold)
    model.fit(train, y)
    means, variances, neighbors = model.predict(queries)
    ref_means, ref_variances, ref_neighbors = gp_reference(train, y, queries, kernel, 2.5, 1.3, 0.05, 12, angle, scaling)
    assert neighbors == ref_neighbors
    np.testing.assert_allclose(means, ref_means, rtol=0, atol=1e-9)
    np.testing.assert_allclose(variances, ref_variances, rtol=0, atol=1e-9)


def test_gp_distance_matrix_matches_numpy():
    rng = np.random.default_rng(9)
    train = rng.uniform(0, 5, size=(40, 2))
    queries = rng.uniform(0, 5, size=(15, 2))
    y = rng.normal(size=40)
    distances = np.sqrt(((train[:, None] - train[None]) ** 2).sum(-1))
    query_distances = np.sqrt(((queries[:, None] - train[None]) ** 2).sum(-1))
    model = native.NearestNeighborGPRegressor(kernel="matern32", range=1.5, nugget=0.01, n_neighbors=7)
    model.fit_from_distance_matrix(distances, y)
    assert model.uses_precomputed_distances()
    means, variances, neighbors = model.predict_from_distance_matrix(query_distances)
    ref_means, ref_variances, ref_neighbors = gp_reference(train, y, queries, "matern_3_2", 1.5, 1.0, 0.01, 7)
    assert neighbors == ref_neighbors
    np.testing.assert_allclose(means, ref_means, atol=1e-9)
    np.testing.assert_allclose(variances, ref_variances, atol=1e-9)


def test_gp_fresh_model_and_configuration():
    model = native.NearestNeighborGPRegressor()
    assert raised(ValueError, model.predict, np.zeros((1, 2))) == "model is not fitted"
    assert not model.uses_precomputed_distances()
    assert model.backend() == "cpu"
    assert json.loads(model.config_json()) == dict(anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0,
                                                   brute_force_threshold=2048, duplicate_tolerance=0.0,
                                                   kernel="exponential", n_neighbors=16, nugget=1e-6, range=1.0,
                                                   sill=1.0)
    assert json.loads(native.NearestNeighborGPRegressor("rbf").config_json())["kernel"] == "squared_exponential"
    assert json.loads(native.NearestNeighborGPRegressor("Matern-3/2").config_json())["kernel"] == "matern_3_2"
    assert raised(ValueError, native.NearestNeighborGPRegressor, " exponential") == invalid(
        "unknown covariance kernel  exponential")


@pytest.mark.parametrize("kwargs, message", [
    (dict(range=0.0, sill=-1.0), "range must be finite and positive"),
    (dict(sill=np.inf), "sill must be finite and positive"),
    (dict(nugget=-1e-300), "nugget must be finite and nonnegative"),
    (dict(anisotropy_angle_degrees=np.nan), "anisotropy angle must be finite"),
    (dict(anisotropy_scaling=0.0), "anisotropy scaling must be finite and positive"),
    (dict(duplicate_tolerance=-1.0, n_neighbors=0), "duplicate_tolerance must be finite and nonnegative"),
    (dict(n_neighbors=0), "n_neighbors must be positive"),
])
def test_gp_configuration_errors(kwargs, message):
    assert raised(ValueError, native.NearestNeighborGPRegressor, **kwargs) == invalid(message)


def test_gp_fit_and_predict_errors():
    model = native.NearestNeighborGPRegressor(duplicate_tolerance=0.5)
    duplicate = "duplicate coordinates at rows {} and {}; jitter or aggregate duplicates before fitting"
    assert raised(ValueError, model.fit, np.zeros((2, 2)), np.zeros(3)) == invalid(
        "coords and y must have the same row count")
    assert raised(ValueError, model.fit, np.zeros((0, 2)), np.zeros(0)) == invalid("at least one observation is required")
    assert raised(ValueError, model.fit, np.array([[0.0, 0.0], [1.0, np.nan]]), np.zeros(2)) == invalid(
        "non-finite coordinate or target at row 1")
    assert raised(ValueError, model.fit, np.array([[0.0, 0.0], [0.4, 0.0]]), np.zeros(2)) == invalid(
        duplicate.format(0, 1))
    model.fit(np.array([[0.0, 0.0], [0.6, 0.0]]), np.zeros(2))
    exact = native.NearestNeighborGPRegressor()
    assert raised(ValueError, exact.fit, np.array([[1.0, 2.0], [3.0, 4.0], [1.0, 2.0]]), np.zeros(3)) == invalid(
        duplicate.format(0, 2))
    assert raised(ValueError, exact.fit, np.array([[0.0, 1.0], [-0.0, 1.0]]), np.zeros(2)) == invalid(
        duplicate.format(0, 1))
    assert raised(ValueError, model.predict, np.array([[np.inf, 0.0]])) == invalid("prediction coordinates must be finite")
    assert raised(ValueError, model.predict_from_distance_matrix, np.zeros((1, 2))) == invalid(
        "model was fit with coordinates; use predict for coordinate queries")
    assert raised(ValueError, model.fit, np.zeros((2, 3)), np.zeros(2)) == \
        "coords must be a two-column array with shape (n, 2)"
    assert raised(TypeError, model.fit, np.zeros((2, 2), np.float32), np.zeros(2)).startswith("argument 'coords': ")
    assert model.predict(np.zeros((0, 2))) == ([], [], [])


def test_gp_distance_matrix_errors():
    model = native.NearestNeighborGPRegressor()
    subject = "training distance matrix "
    y = np.zeros(3)
    base = np.array([[0.0, 1.0, 2.0], [1.0, 0.0, 1.0], [2.0, 1.0, 0.0]])
    assert raised(ValueError, model.fit_from_distance_matrix, np.zeros((2, 3)), y) == invalid(
        subject + "must be square with one row per target")
    bad = base.copy()
    bad[1, 2] = -1.0
    assert raised(ValueError, model.fit_from_distance_matrix, bad, y) == invalid(
        subject + "must contain finite non-negative distances")
    bad = base.copy()
    bad[1, 0] += 1e-9
    assert raised(ValueError, model.fit_from_distance_matrix, bad, y) == invalid(subject + "must be symmetric")
    bad = base.copy()
    bad[2, 2] = 1e-9
    assert raised(ValueError, model.fit_from_distance_matrix, bad, y) == invalid(subject + "diagonal must be zero")
    assert raised(ValueError, model.fit_from_distance_matrix, base, np.array([0.0, np.nan, 0.0])) == invalid(
        "training targets must be finite")
    nearly = base.copy()
    nearly[1, 0] += 1e-11
    model.fit_from_distance_matrix(nearly, y)
    assert raised(ValueError, model.predict, np.zeros((1, 2))) == invalid(
        "model was fit with a distance matrix; use predict_from_distance_matrix")
    assert raised(ValueError, model.predict_from_distance_matrix, np.array([[1.0, -1.0, 0.0]])) == invalid(
        "prediction distance matrix must be finite query-by-training distances")
    assert raised(ValueError, model.predict_from_distance_matrix, np.zeros((1, 0))).startswith("distances")
    model.fit(np.ascontiguousarray(np.eye(3)[:, :2]), y)
    assert not model.uses_precomputed_distances()
    _, _, neighbors = model.predict(np.array([[5.0, 5.0]]))
    assert len(neighbors[0]) == 3


def test_gp_single_neighbour_at_a_training_point():
    train = np.array([[0.0, 0.0], [3.0, 0.0], [0.0, 4.0]])
    y = np.array([1.0, 5.0, 9.0])
    model = native.NearestNeighborGPRegressor(n_neighbors=1, sill=2.0, nugget=0.5)
    model.fit(train, y)
    means, variances, neighbors = model.predict(train[1:2])
    m = y.mean()
    assert means[0] == pytest.approx(m + 2.0 / 2.5 * (5.0 - m), abs=1e-12)
    assert variances[0] == pytest.approx(2.5 - 4.0 / 2.5, abs=1e-12)
    assert neighbors == [[1]]


def test_gp_refuses_a_materially_negative_variance():
    # Distances that no plane holds: the query sits on two training points that are far apart, so the
    # explained variance exceeds the prior.
    model = native.NearestNeighborGPRegressor(nugget=0.0)
    model.fit_from_distance_matrix(np.array([[0.0, 10.0], [10.0, 0.0]]), np.array([1.0, 2.0]))
    message = raised(ValueError, model.predict_from_distance_matrix, np.array([[0.0, 0.0]]))
    match = re.fullmatch(r"linear solve failed: GP prediction variance is materially negative "
                         r"\((-0\.\d+), tolerance (0\.0000000001\d+)\)", message)
    assert match is not None, message
    rho = math.exp(-10.0)
    explained = 2.0 / (1.0 + rho)
    assert float(match.group(1)) == pytest.approx(1.0 - explained, rel=1e-12)
    assert float(match.group(2)) == pytest.approx(explained * 1e-10, rel=1e-12)
