"""The kriging utilities against numpy ordinary-kriging solves, with their JSON documents and
messages."""

import json
import pathlib

import numpy as np
import pytest

from ferrolinde import _native as native
from error_text import invalid, raised
from kriging_reference import krige, semivariance


def numpy_kriging(observations, targets, range_=1.0, nugget=1e-6, sill=1.0, model="exponential"):
    """(mean, variance, weights) at each target from the numpy kriging reference."""
    obs = np.array(observations, float)
    return [krige(obs[:, :2], obs[:, 2], target, range_=range_, nugget=nugget, sill=sill, model=model)
            for target in targets]


def test_short_prediction_of_the_documented_example():
    ((x, y, mean, weights),) = native.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0), (1.0, 0.0, 3.0)], [(0.5, 0.0)])
    assert (x, y) == (0.5, 0.0)
    assert len(weights) == 2 and sum(weights) == pytest.approx(1.0, abs=1e-12)
    assert mean == pytest.approx(2.0, abs=1e-12)


def test_short_prediction_matches_numpy():
    rng = np.random.default_rng(3)
    observations = [tuple(row) for row in np.column_stack([rng.uniform(0, 5, size=(30, 2)), rng.normal(size=30)])]
    targets = [tuple(row) for row in rng.uniform(-1, 6, size=(12, 2))]
    got = native.utility_ordinary_kriging_predict(observations, targets, 2.0, 0.05)
    for (x, y, mean, weights), target, (ref_mean, _, ref_weights) in zip(
            got, targets, numpy_kriging(observations, targets, 2.0, 0.05)):
        assert (x, y) == target
        assert mean == pytest.approx(ref_mean, abs=1e-9)
        np.testing.assert_allclose(weights, ref_weights, atol=1e-9)


def test_short_prediction_errors():
    fn = native.utility_ordinary_kriging_predict
    assert raised(ValueError, fn, [], []) == invalid("kriging observations must not be empty")
    assert raised(ValueError, fn, [(0.0, 0.0, 1.0)], []) == invalid("kriging targets must not be empty")
    assert raised(ValueError, fn, [(0.0, np.nan, 1.0)], [(0.0, 0.0)]) == invalid(
        "kriging observation 0 coordinates must be finite")
    assert raised(TypeError, fn, "abc", [(0.0, 0.0)]).startswith("argument 'observations': ")
    assert raised(TypeError, fn, [[0.0, 0.0, 1.0]], [(0.0, 0.0)]).startswith("argument 'observations': ")
    assert raised(TypeError, fn, [(0.0, 0.0, 1.0)], [(0.0, 0.0, 1.0)]) == \
        "argument 'targets': expected tuple of length 2, but got tuple of length 3"
    assert raised(ValueError, fn, [(0.0, 0.0, 1.0)], [(0.0, 0.0)], 0.0).startswith("invalid input: ")
    assert raised(ValueError, fn, [(0.0, 0.0, 1.0)], [(0.0, 0.0)], backend="nonsense").startswith("invalid input: ")


def test_empirical_variogram_of_the_documented_example():
    text = native.utility_empirical_variogram([(0.0, 0.0, 0.0), (1.0, 0.0, 1.0), (2.0, 0.0, 3.0)], 2)
    assert text == ('{"bins":[{"lag_center":1.5,"lag_max":2.0,"lag_min":1.0,"mean_distance":1.3333333333333333,'
                    '"pair_count":3,"semivariance":2.3333333333333335}]}')
    assert raised(ValueError, native.utility_empirical_variogram, [(0.0, 0.0, 0.0), (1.0, 0.0, 1.0)],
                  max_distance=0.5) == invalid("empirical variogram has no coordinate pairs within max_distance")


def test_kriging_variogram_fit_documents():
    rng = np.random.default_rng(5)
    observations = [tuple(row) for row in np.column_stack([rng.uniform(0, 10, size=(40, 2)), rng.normal(size=40)])]
    default = json.loads(native.utility_fit_ordinary_kriging_variogram(observations))
    assert json.loads(native.utility_fit_ordinary_kriging_variogram(observations, [])) == default
    assert list(default) == ["bins", "config", "weighted_sse"]
    assert list(default["config"]) == ["anisotropy_angle_degrees", "anisotropy_scaling", "drift", "max_distance",
                                       "max_neighbors", "min_neighbors", "nugget", "range", "sill", "variogram_model"]
    assert (default["config"]["drift"], default["config"]["max_distance"], default["config"]["min_neighbors"]) == \
        ("Ordinary", None, 1)
    sphere = json.loads(native.utility_fit_ordinary_kriging_variogram(observations, ["sphere"]))
    assert sphere["config"]["variogram_model"] == "Spherical"
    assert raised(ValueError, native.utility_fit_ordinary_kriging_variogram, observations, ["exp", "cubic"]) == \
        'unsupported kriging variogram_model cubic; expected exponential, gaussian, spherical, or linear'
    # The chosen candidate has the smallest weighted error of the grid, by a numpy evaluation.
    bins = default["bins"]
    config = default["config"]
    model = semivariance(np.array([b["mean_distance"] for b in bins]), config["range"], config["nugget"],
                         config["sill"], config["variogram_model"].lower())
    sse = sum(b["pair_count"] * (b["semivariance"] - m) ** 2 for b, m in zip(bins, model))
    assert default["weighted_sse"] == pytest.approx(sse, rel=1e-12)


def random_observations(seed, n):
    rng = np.random.default_rng(seed)
    values = np.column_stack([rng.uniform(0, 6, size=(n, 2)), rng.normal(size=n)])
    return [tuple(row) for row in values]


@pytest.mark.parametrize("model, text", [("exponential", "exp"), ("gaussian", " GAUSS "), ("spherical", "Sphere"),
                                         ("linear", "linear")])
def test_detailed_prediction_matches_numpy(model, text):
    observations = random_observations(7, 25)
    targets = [(0.5, 0.5), (3.0, 4.0), (5.5, 1.0)]
    got = native.utility_ordinary_kriging_predict_detailed(observations, targets, range=3.0, nugget=0.1, sill=1.5,
                                                           variogram_model=text)
    for (x, y, mean, variance, weights, indices), (ref_mean, ref_variance, ref_weights) in zip(
            got, numpy_kriging(observations, targets, 3.0, 0.1, 1.5, model)):
        assert indices == list(range(25))
        assert mean == pytest.approx(ref_mean, abs=1e-9)
        assert variance == pytest.approx(max(ref_variance, 0.0), abs=1e-9)
        np.testing.assert_allclose(weights, ref_weights, atol=1e-9)


PYKRIGE = json.loads((pathlib.Path(__file__).parent / "fixtures" / "kriging_pykrige.json").read_text())


@pytest.mark.parametrize("case", PYKRIGE["cases"], ids=[case["model"] for case in PYKRIGE["cases"]])
def test_pykrige_with_the_documented_parameters_krige_alike(case):
    """PyKrige given the mapped parameters of docs/kriging.md (its practical range, partial sill,
    exact_values=False) kriges the five-point fixture as we do, the observed target included."""
    rows = native.utility_ordinary_kriging_predict_detailed(
        [tuple(row) for row in PYKRIGE["observations"]], [tuple(row) for row in PYKRIGE["targets"]],
        range=PYKRIGE["range"], nugget=PYKRIGE["nugget"], sill=PYKRIGE["sill"], variogram_model=case["model"])
    np.testing.assert_allclose([row[2] for row in rows], case["mean"], rtol=0, atol=1e-12)
    np.testing.assert_allclose([row[3] for row in rows], case["variance"], rtol=1e-11, atol=1e-13)

@pytest.mark.parametrize("collector_on", [True, False])
def test_detailed_lists_are_independent_and_the_collector_is_left_as_found(collector_on):
    import gc

    observations = random_observations(9, 300)
    targets = [(1.0, 2.0), (4.5, 4.5), (2.0, 5.0)]
    was = gc.isenabled()
    try:
        (gc.enable if collector_on else gc.disable)()
        got = native.utility_ordinary_kriging_predict_detailed(observations, targets, range=2.0, nugget=0.05)
        assert gc.isenabled() is collector_on
    finally:
        (gc.enable if was else gc.disable)()
    first, second = got[0][5], got[1][5]
    assert first == second == list(range(300))
    first[299] = -1
    first.append(7)
    assert second == list(range(300))
    assert got[0][4] is not got[1][4]


def test_neighbourhood_prediction_matches_numpy_on_the_nearest_observations():
    observations = random_observations(8, 60)
    targets = [(1.0, 2.0), (4.5, 4.5)]
    got = native.utility_ordinary_kriging_predict_detailed(observations, targets, range=2.0, nugget=0.05,
                                                           max_neighbors=8)
    obs = np.array(observations)
    for (x, y, mean, variance, weights, indices), target in zip(got, targets):
        distances = np.hypot(obs[:, 0] - target[0], obs[:, 1] - target[1])
        nearest = np.lexsort((np.arange(60), distances))[:8]
        assert indices == nearest.tolist()
        ((ref_mean, ref_variance, ref_weights),) = numpy_kriging([observations[i] for i in nearest], [target], 2.0, 0.05)
        assert mean == pytest.approx(ref_mean, abs=1e-9)
        np.testing.assert_allclose(weights, ref_weights, atol=1e-9)


def test_leave_one_out_matches_numpy_and_its_diagnostics():
    observations = random_observations(9, 12)
    got = native.utility_ordinary_kriging_leave_one_out(observations, range=2.0, nugget=0.1)
    errors, standardized = [], []
    for held_out, (x, y, mean, variance, weights, indices) in enumerate(got):
        others = [o for i, o in enumerate(observations) if i != held_out]
        ((ref_mean, ref_variance, _),) = numpy_kriging(others, [observations[held_out][:2]], 2.0, 0.1)
        assert (x, y) == observations[held_out][:2]
        assert held_out not in indices
        assert mean == pytest.approx(ref_mean, abs=1e-9)
        assert variance == pytest.approx(ref_variance, abs=1e-9)
        errors.append(observations[held_out][2] - mean)
        standardized.append(errors[-1] / np.sqrt(max(variance, 2.0 ** -52)))
    text = native.utility_ordinary_kriging_leave_one_out_diagnostics(observations, range=2.0, nugget=0.1)
    document = json.loads(text)
    assert text.startswith('{"diagnostics":{"average_variance":')
    assert list(document["predictions"][0]) == ["mean", "neighbor_indices", "variance", "weights", "x", "y"]
    summary = document["diagnostics"]
    assert summary["observation_count"] == 12
    assert summary["rmse"] == pytest.approx(np.sqrt(np.mean(np.square(errors))), rel=1e-12)
    assert summary["mean_standardized_error"] == pytest.approx(np.mean(standardized), rel=1e-9, abs=1e-12)
    assert summary["interval_coverage_95"] == np.mean(np.abs(standardized) <= 1.959963984540054)


def test_option_parsing_and_configuration_errors():
    observations = random_observations(10, 6)
    detailed = native.utility_ordinary_kriging_predict_detailed
    targets = [(1.0, 1.0)]
    assert len(detailed(observations, targets, drift="Universal-Linear")) == 1
    assert len(detailed(observations, targets, max_neighbors=1)) == 1
    assert raised(ValueError, detailed, observations, targets, drift="quadratic") == \
        'unsupported kriging drift quadratic; expected ordinary or linear'
    assert raised(ValueError, detailed, observations, targets, drift="linear", max_neighbors=2) == invalid(
        "max_neighbors must be at least 3 for Linear kriging drift")
    assert raised(ValueError, detailed, observations, targets, min_neighbors=0) == invalid(
        "min_neighbors must be positive")
    assert raised(ValueError, detailed, observations, targets, max_neighbors=0) == invalid(
        "max_neighbors must be positive when provided")
    assert raised(ValueError, detailed, observations, targets, min_neighbors=5, max_neighbors=3) == invalid(
        "min_neighbors must be <= max_neighbors")
    assert raised(ValueError, native.utility_ordinary_kriging_leave_one_out, observations[:1]) == invalid(
        "kriging leave-one-out requires at least two observations")
    assert raised(ValueError, native.utility_ordinary_kriging_leave_one_out_diagnostics, observations,
                  backend="nonsense").startswith("invalid input: ")
