"""The probabilistic functions: scores, PIT histogram, conformal quantiles, calibration report,
conditional flow head and diffusion scenarios."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest
from sklearn.metrics import brier_score_loss, mean_pinball_loss

from ferrolinde import _native as native
from webgpu_helpers import webgpu_backends_child


def invalid(message):
    return pytest.raises(ValueError, match="^" + _escape("invalid input: " + message) + "$")


def _escape(text):
    import re

    return re.escape(text)


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(25)


# --- Scores against scikit-learn ------------------------------------------------------------------


@pytest.mark.parametrize("n", [1, 7, 100_000])
@pytest.mark.parametrize("weighted", [False, True])
def test_brier_score_matches_scikit_learn(rng, n, weighted):
    targets = (rng.random(n) < 0.4).astype(float)
    probabilities = rng.random(n)
    weights = rng.random(n) * 3 if weighted else None
    expected = brier_score_loss(targets, probabilities, sample_weight=weights)
    got = native.prob_brier_score_value(targets, probabilities, sample_weight=weights)
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("quantile", [0.05, 0.5, 0.9])
@pytest.mark.parametrize("weighted", [False, True])
def test_pinball_loss_matches_scikit_learn(rng, quantile, weighted):
    actual = rng.normal(size=50_000)
    prediction = rng.normal(size=50_000)
    weights = rng.random(50_000) if weighted else None
    expected = mean_pinball_loss(actual, prediction, alpha=quantile, sample_weight=weights)
    got = native.prob_pinball_loss_value(actual.tolist(), prediction, quantile, sample_weight=weights)
    assert got == pytest.approx(expected, rel=1e-12)


def test_interval_scores_match_numpy(rng):
    actual = rng.normal(size=1000)
    lower = actual - rng.random(1000) * 2 + 0.5
    upper = lower + rng.random(1000) * 3
    weights = rng.random(1000)
    covered = (lower <= actual) & (actual <= upper)
    assert native.prob_interval_coverage_value(actual, lower, upper) == pytest.approx(covered.mean(), rel=1e-12)
    assert native.prob_interval_coverage_value(actual, lower, upper, sample_weight=weights) == pytest.approx(
        np.average(covered, weights=weights), rel=1e-12)
    assert native.prob_mean_interval_width_value(lower, upper) == pytest.approx((upper - lower).mean(), rel=1e-12)
    assert native.prob_mean_interval_width_value(lower, upper, sample_weight=weights) == pytest.approx(
        np.average(upper - lower, weights=weights), rel=1e-12)


def test_crps_approximation_is_twice_the_mean_pinball_loss(rng):
    actual = rng.normal(size=300)
    levels = [0.1, 0.25, 0.5, 0.75, 0.9]
    predictions = np.sort(rng.normal(size=(300, 5)), axis=1)
    expected = 2 * np.mean([mean_pinball_loss(actual, predictions[:, j], alpha=q) for j, q in enumerate(levels)])
    assert native.prob_crps_approximation_value(actual, levels, predictions) == pytest.approx(expected, rel=1e-12)


def test_weighted_interval_score_matches_its_formula(rng):
    n = 400
    actual = rng.normal(size=n)
    median = actual + rng.normal(size=n) * 0.3
    alphas = [0.2, 0.5]
    intervals = []
    for alpha in alphas:
        half = rng.random(n) + 0.1
        intervals.append((alpha, median - half, median + half))
    total = 0.5 * np.abs(actual - median).sum()
    for alpha, lower, upper in intervals:
        score = (upper - lower) + 2 / alpha * np.maximum(lower - actual, 0) + 2 / alpha * np.maximum(actual - upper, 0)
        total += alpha / 2 * score.sum()
    expected = total / ((0.5 + sum(alpha / 2 for alpha in alphas)) * n)
    assert native.prob_weighted_interval_score_value(actual, median, intervals) == pytest.approx(expected, rel=1e-12)


# --- Score vectors and refusals ---------------------------------------------------------------------

SCORE_VALUES = [
    ("prob_brier_score_value", ([0, 1], [0.25, 0.75]), {}, 0.0625),
    ("prob_brier_score_value", ([0, 1], [0.25, 0.75]), {"sample_weight": [1, 3]}, 0.0625),
    ("prob_brier_score_value", ([0.0, -0.0], [-0.0, 0.0]), {}, 0.0),
    ("prob_pinball_loss_value", ([1], [0], 0.9), {}, 0.9),
    ("prob_pinball_loss_value", ([0], [1], 0.9), {}, 0.09999999999999998),
    ("prob_interval_coverage_value", ([1, 5], [0, 0], [2, 2]), {}, 0.5),
    ("prob_interval_coverage_value", ([1, 2], [0, 0], [2, 2]), {}, 1.0),
    ("prob_interval_coverage_value", ([1, 5], [0, 0], [2, 2]), {"sample_weight": [3, 1]}, 0.75),
    ("prob_mean_interval_width_value", ([0, 1], [2, 4]), {}, 2.5),
    ("prob_mean_interval_width_value", ([0.0, 1.0], [1.0, 3.0]), {}, 1.5),
    ("prob_mean_interval_width_value", ([0.0, 1.0], [1.0, 3.0]), {"sample_weight": [1.0, 0.0]}, 1.0),
    ("prob_crps_approximation_value", ([1], [0.5], [[0]]), {}, 1.0),
    ("prob_weighted_interval_score_value", ([1], [1], [(0.5, [0], [2])]), {}, 2 / 3),
]


@pytest.mark.parametrize("name, args, kwargs, expected", SCORE_VALUES)
def test_score_values(name, args, kwargs, expected):
    assert getattr(native, name)(*args, **kwargs) == pytest.approx(expected, rel=1e-15)
    # The backend option: omitted, None and "cpu" agree.
    assert getattr(native, name)(*args, **kwargs, backend=None) == getattr(native, name)(*args, **kwargs, backend="cpu")


def test_crps_without_levels_is_nan():
    assert math.isnan(native.prob_crps_approximation_value([1.0], [], [[]]))


SCORE_REFUSALS = [
    ("prob_brier_score_value", ([0.5], [0.5]), {}, "targets must contain only zero and one"),
    ("prob_brier_score_value", ([1], [1.5]), {}, "probabilities must be between zero and one"),
    ("prob_brier_score_value", ([1, 0], [0.5, 0.5]), {"sample_weight": [0.0, 0.0]},
     "sample_weight must contain at least one positive value"),
    ("prob_brier_score_value", ([1, 0], [0.5, 0.5]), {"sample_weight": [1.0, -1.0]},
     "sample_weight must be nonnegative"),
    ("prob_brier_score_value", ([1, 0], [0.5, 0.5]), {"sample_weight": [1.0]},
     "targets and sample_weight must have the same length"),
    ("prob_pinball_loss_value", ([1], [0], 1.0), {}, "quantile must be finite and strictly between zero and one"),
    ("prob_pinball_loss_value", ([], [], 0.5), {}, "actual and prediction must contain at least one value"),
    ("prob_pinball_loss_value", ([1.0], [], 0.5), {}, "actual and prediction must have the same length"),
    ("prob_pinball_loss_value", ([math.nan], [], 0.5), {}, "actual must contain only finite values"),
    # The backend is resolved before the weights are checked.
    ("prob_pinball_loss_value", ([1], [0], 0.5), {"backend": "gpu", "sample_weight": [-1]},
     "unknown compute backend gpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
    ("prob_interval_coverage_value", ([1], [2], [1]), {}, "lower bounds must be less than or equal to upper bounds"),
    ("prob_mean_interval_width_value", ([math.nan], [1]), {}, "actual must contain only finite values"),
    ("prob_mean_interval_width_value", ([0, 1], [2]), {}, "actual and upper must have the same length"),
    ("prob_mean_interval_width_value", ([0, 1], [2, 2]), {"sample_weight": [1]},
     "actual and sample_weight must have the same length"),
    ("prob_crps_approximation_value", ([], [0.5], []), {}, "actual must contain at least one value"),
    ("prob_crps_approximation_value", ([1], [math.nan], [[]]), {}, "alpha must be finite and in (0, 1)"),
    ("prob_crps_approximation_value", ([1, 2], [0.5], [[1]]), {}, "actual and predictions must have the same row count"),
    ("prob_crps_approximation_value", ([1], [0.5], [[1, 2]]), {}, "each prediction row must match quantiles length"),
    ("prob_crps_approximation_value", ([1], [0.5], [[math.inf]]), {}, "prediction row must contain only finite values"),
    ("prob_weighted_interval_score_value", ([1], [1], []), {}, "intervals must contain at least one central interval"),
    ("prob_weighted_interval_score_value", ([1], [1], [(0.5, [0], [2]), (0.0, [0], [2])]), {},
     "alpha must be finite and in (0, 1)"),
    ("prob_weighted_interval_score_value", ([1], [1], [(0.5, [0], [2]), (0.5, [3], [2])]), {},
     "lower bounds must be less than or equal to upper bounds"),
    ("prob_weighted_interval_score_value", ([1], [1], [(0.5, [0, 1], [2])]), {}, "actual and lower must have the same length"),
]


@pytest.mark.parametrize("name, args, kwargs, message", SCORE_REFUSALS)
def test_score_refusals(name, args, kwargs, message):
    with invalid(message):
        getattr(native, name)(*args, **kwargs)


def test_unavailable_backend_is_refused_with_the_accelerator_text():
    with pytest.raises(ValueError, match=r"^invalid input: requested compute backend cuda is not available in this build"):
        native.prob_brier_score_value([1], [1], backend="cuda")


CONVERSION_REFUSALS = [
    ("prob_brier_score_value", ([1], [1]), {"sample_weight": "1"}, "sample_weight"),
    ("prob_mean_interval_width_value", ("1.0", [1.0]), {}, "lower"),
    ("prob_weighted_interval_score_value", ([1], [1], [[0.5, [0], [2]]]), {}, "intervals"),
    ("prob_weighted_interval_score_value", ([1], [1], [(0.5, [0])]), {}, "intervals"),
    ("prob_crps_approximation_value", ([1], [0.5], ["1"]), {}, "predictions"),
    ("prob_diffusion_scenario_generate_value", ([[1.0]], [[0, 0, 1.0]], 1, 1, 1.0), {}, "edges"),
    ("prob_diffusion_scenario_generate_value", ([[1.0]], [(0, 0)], 1, 1, 1.0), {}, "edges"),
    ("prob_conditional_flow_predict_value", (b"{}", [[1.0]]), {}, "artifact_json"),
]


@pytest.mark.parametrize("name, args, kwargs, parameter", CONVERSION_REFUSALS)
def test_conversion_refusals_name_the_parameter(name, args, kwargs, parameter):
    with pytest.raises(TypeError, match=f"argument '{parameter}'"):
        getattr(native, name)(*args, **kwargs)


@pytest.mark.parametrize("call", [
    lambda: native.prob_pit_bins_value([1], [0.5], [[1]], -1),
    lambda: native.prob_diffusion_scenario_generate_value([[1.0]], [(-1, 0, 1.0)], 1, 1, 1.0),
    lambda: native.prob_split_conformal_residual_quantile_value([1], [1], 0.5, -1, 1, 2, 2),
])
def test_negative_counts_overflow_before_the_library_runs(call):
    with pytest.raises(OverflowError):
        call()


def test_arrays_tuples_and_lists_convert_alike():
    values = [0.25, 1.5, -2.0]
    forms = [values, tuple(values), np.array(values), np.array(values, dtype=np.float32), np.array(values)[::-1][::-1]]
    results = {native.prob_pinball_loss_value(form, [0.0, 0.0, 0.0], 0.3) for form in forms}
    assert len(results) == 1


# --- PIT histogram ---------------------------------------------------------------------------------


def test_pit_bins_step_rule():
    actual = [0.5, 1, 2.5, 3, 100]
    text = native.prob_pit_bins_value(actual, [0.1, 0.5, 0.9], [[1, 2, 3]] * 5, 10)
    assert text.startswith('{"edges":')
    histogram = json.loads(text)
    assert histogram["edges"] == [k / 10 for k in range(11)]
    assert histogram["counts"] == [1, 1, 0, 0, 0, 1, 0, 0, 0, 2]
    # The scan stops at the first value above the observation, even in an unsorted row.
    assert json.loads(native.prob_pit_bins_value([3], [0.2, 0.6, 0.8], [[1, 5, 2]], 5))["counts"] == [0, 1, 0, 0, 0]
    assert json.loads(native.prob_pit_bins_value([1, 2], [], [[], []], 4))["counts"] == [2, 0, 0, 0]
    assert json.loads(native.prob_pit_bins_value([1, 9], [0.5], [[0], [1]], 1, backend="cpu")) == {
        "edges": [0.0, 1.0], "counts": [2]}
    with invalid("bins must be positive"):
        native.prob_pit_bins_value([1], [0.5], [[1]], 0)


# --- Conformal quantiles ----------------------------------------------------------------------------

WINDOW = (1, 1, 2, 2)


def conformal_reference(residuals, alpha):
    # The ceil((1 - alpha)(n + 1))-th smallest residual, the largest when that rank exceeds n. The
    # rank goes to numpy's "higher" quantile as the exact fraction of the sorted positions.
    n = len(residuals)
    position = min(n - 1, max(math.ceil((1 - alpha) * (n + 1)), 1) - 1)
    if n == 1:
        return float(residuals[0])
    return float(np.quantile(np.asarray(residuals, dtype=float), position / (n - 1), method="higher"))


@pytest.mark.parametrize("n, alpha", [(1, 0.3), (9, 0.1), (19, 0.1), (1000, 0.05), (1001, 0.5), (50, 0.9)])
def test_split_conformal_quantile_matches_numpy(rng, n, alpha):
    actual = rng.normal(size=n)
    prediction = rng.normal(size=n)
    got = native.prob_split_conformal_residual_quantile_value(actual, prediction, alpha, *WINDOW)
    assert got == conformal_reference(np.abs(actual - prediction), alpha)


def test_split_conformal_vectors():
    residuals = list(range(1, 10))
    assert native.prob_split_conformal_residual_quantile_value(residuals, [0] * 9, 0.1, *WINDOW) == 9.0
    # The window is validated only: all four rows are used.
    assert native.prob_split_conformal_residual_quantile_value([1, 2, 3, 4], [1, 1, 1, 1], 0.5, 1, 1, 3, 3) == 2.0
    assert "calibration rows only" in native.prob_split_conformal_residual_quantile_value.__doc__


@pytest.mark.parametrize("window, message", [
    ((0, 0, 1, 1), "training split must contain at least one row"),
    ((2, 1, 3, 3), "training rows must end before calibration rows start"),
    ((1, 1, 1, 1), "calibration split must contain at least one row"),
    ((1, 1, 3, 2), "calibration rows must end before test rows start"),
])
def test_conformal_window_refusals(window, message):
    with invalid(message):
        native.prob_split_conformal_residual_quantile_value([1], [1], 0.0, *window)
    with invalid(message):
        native.prob_weighted_conformal_residual_quantile_value([1], [1], [1], 0.5, *window)


def test_weighted_conformal_quantile():
    actual = [1, 2, 3]
    zeros = [0, 0, 0]
    assert native.prob_weighted_conformal_residual_quantile_value(actual, zeros, [1, 1, 8], 0.5, *WINDOW) == 3.0
    assert native.prob_weighted_conformal_residual_quantile_value(actual, zeros, [8, 1, 1], 0.5, *WINDOW) == 1.0
    with invalid("weights must be positive"):
        native.prob_weighted_conformal_residual_quantile_value(actual, zeros, [1, 0, 1], 0.5, *WINDOW)
    with invalid("actual and weights must have the same length"):
        native.prob_weighted_conformal_residual_quantile_value(actual, zeros, [1, 1], 0.5, *WINDOW)
    with invalid("alpha must be finite and in (0, 1)"):
        native.prob_weighted_conformal_residual_quantile_value(actual, zeros, [1, 1, 1], 0.0, *WINDOW)


def test_group_conformal_quantiles_in_byte_order():
    text = native.prob_group_conformal_residual_quantiles_value([1, 5, 3], [0, 0, 0], ["b", "a", "b"], 0.2, *WINDOW)
    assert text == '{"a":5.0,"b":3.0}'
    with invalid("groups length must match actual length"):
        native.prob_group_conformal_residual_quantiles_value([1, 5], [0, 0], ["b"], 0.2, *WINDOW)


def test_rolling_origin_conformal_quantiles():
    actual = [1, 4, 2, 8, 5]
    zeros = [0] * 5
    got = native.prob_rolling_origin_conformal_residual_quantiles_value(actual, zeros, [3, 2, 3], 0.5)
    assert got == [conformal_reference(actual[:3], 0.5), conformal_reference(actual[:2], 0.5),
                   conformal_reference(actual[:3], 0.5)]
    for cutoffs in ([0], [6]):
        with invalid("each cutoff must be inside the calibration history"):
            native.prob_rolling_origin_conformal_residual_quantiles_value(actual, zeros, cutoffs, 0.5)
    with invalid("calibration split must contain at least one row"):
        native.prob_rolling_origin_conformal_residual_quantiles_value(actual, zeros, [1], 0.5)
    with invalid("cutoffs must contain at least one cutoff"):
        native.prob_rolling_origin_conformal_residual_quantiles_value(actual, zeros, [], 0.5)


def test_nearest_conformal_quantiles_match_a_brute_force(rng):
    points, queries, k, alpha = 300, 80, 25, 0.1
    actual, prediction = rng.normal(size=points), rng.normal(size=points)
    cx, cy, qx, qy = (rng.random(points), rng.random(points), rng.random(queries), rng.random(queries))
    residuals = np.abs(actual - prediction)
    expected = []
    for x, y in zip(qx, qy):
        distance = (cy - y) ** 2 + (cx - x) ** 2
        nearest = np.argsort(distance, kind="stable")[:k]
        expected.append(conformal_reference(residuals[nearest], alpha))
    got = native.prob_nearest_conformal_residual_quantiles_value(actual, prediction, cx, cy, qx, qy, k, alpha, *WINDOW)
    assert got == expected


def test_nearest_conformal_ties_and_refusals():
    # Two points at equal distance: the lower row wins.
    got = native.prob_nearest_conformal_residual_quantiles_value([5, 1], [0, 0], [1, -1], [0, 0], [0], [0], 1, 0.5,
                                                                 *WINDOW)
    assert got == [5.0]
    assert native.prob_nearest_conformal_residual_quantiles_value([5, 1], [0, 0], [1, -1], [0, 0], [0], [0], 9, 0.5,
                                                                  *WINDOW) == [5.0]
    with invalid("neighbor_count must be positive"):
        native.prob_nearest_conformal_residual_quantiles_value([1], [0], [0], [0], [0], [0], 0, 0.5, *WINDOW)
    with invalid("calibration_x and actual must have the same length"):
        native.prob_nearest_conformal_residual_quantiles_value([1], [0], [0, 1], [0, 1], [0], [0], 1, 0.5, *WINDOW)
    with invalid("query_x and query_y must contain at least one value"):
        native.prob_nearest_conformal_residual_quantiles_value([1], [0], [0], [0], [], [], 1, 0.5, *WINDOW)
    # The backend is resolved before the window is validated.
    with pytest.raises(ValueError, match="^invalid input: unknown compute backend gpu"):
        native.prob_nearest_conformal_residual_quantiles_value([1], [0], [0], [0], [0], [0], 1, 0.5, 0, 0, 0, 0,
                                                               backend="gpu")


# --- Calibration report -----------------------------------------------------------------------------


def test_calibration_report_fields():
    text = native.prob_benchmark_calibration_report_fields_value([1, 5, 2], [0, 0, 0], [2, 2, 3], [1, 1, 2],
                                                                 ["b", "a", "b"])
    assert text == ('{"coverage_by_horizon":{"1":0.5,"2":1.0},"coverage_by_spatial_block":{"a":0.0,"b":1.0},'
                    '"width_by_horizon":{"1":2.0,"2":3.0},"residual_morans_i_after_calibration":null}')
    text = native.prob_benchmark_calibration_report_fields_value([1, 1, 1], [0, 0, 0], [2, 2, 2], [10, 2, 2],
                                                                 ["10", "2", "2"], -0.3)
    assert text.startswith('{"coverage_by_horizon":{"2":1.0,"10":1.0},"coverage_by_spatial_block":{"10":1.0,"2":1.0}')
    assert json.loads(text)["residual_morans_i_after_calibration"] == -0.3


@pytest.mark.parametrize("horizons, blocks, morans_i, message", [
    ([1], ["a", "b"], None, "horizons length must match actual length"),
    ([1, 2], ["a"], None, "spatial_blocks length must match actual length"),
    ([1, 2], ["a", "b"], math.nan, "residual_morans_i_after_calibration must be finite when provided"),
])
def test_calibration_report_refusals(horizons, blocks, morans_i, message):
    with invalid(message):
        native.prob_benchmark_calibration_report_fields_value([1, 1], [0, 0], [2, 2], horizons, blocks, morans_i)
    with invalid("lower bounds must be less than or equal to upper bounds"):
        native.prob_benchmark_calibration_report_fields_value([1], [3], [2], [1], ["a"])


# --- Conditional flow head -------------------------------------------------------------------------


def ridge_reference(hidden, targets):
    design = np.hstack([np.ones((len(hidden), 1)), hidden])
    gram = design.T @ design + np.diag([0.0] + [1e-6] * hidden.shape[1])
    return np.linalg.solve(gram, design.T @ targets)


def test_flow_fit_solves_the_ridge_normal_equations(rng):
    hidden = rng.normal(size=(200, 4))
    residuals = hidden @ np.array([0.5, -1.0, 0.0, 2.0]) + 0.3 + rng.normal(size=200) * np.exp(hidden[:, 0] * 0.5)
    head = json.loads(native.prob_conditional_flow_fit_value(hidden, residuals, [0.1, 0.5, 0.9], 100))
    location = ridge_reference(hidden, residuals)
    np.testing.assert_allclose(head["location_weights"], location, rtol=1e-9, atol=1e-12)
    fitted = location[0] + hidden @ location[1:]
    np.testing.assert_allclose(head["scale_weights"], ridge_reference(hidden, np.log1p(np.abs(residuals - fitted))),
                               rtol=1e-9, atol=1e-12)
    assert head["residual_scale"] == pytest.approx(math.sqrt(np.mean(residuals ** 2)), rel=1e-14)
    assert list(head) == ["quantiles", "sample_count", "location_weights", "scale_weights", "residual_scale",
                          "metadata", "backend"]
    assert list(head["metadata"].items()) == [
        ("architecture", "conditional_residual_sampler"), ("backend_requested", "auto"), ("backend_selected", "cpu"),
        ("invertible_flow", "false"), ("quantiles", "[0.1,0.5,0.9]"), ("sample_count", "100")]
    assert head["backend"]["requested"] == "auto" and head["backend"]["selected"] == "cpu"


def test_flow_fit_with_zero_residuals():
    head = json.loads(native.prob_conditional_flow_fit_value([[1.0], [2.0]], [0.0, 0.0], [0.5], 1, backend="cpu"))
    assert head["location_weights"] == [0.0, 0.0] and head["scale_weights"] == [0.0, 0.0]
    assert head["residual_scale"] == 1e-9
    assert head["metadata"]["backend_requested"] == "cpu"


@pytest.mark.parametrize("hidden, residuals, quantiles, sample_count, message", [
    ([], [], [0.5], 1, "hidden and residuals must contain at least one row"),
    ([[1.0]], [1.0, 2.0], [0.5], 1, "hidden and residuals must have the same row count"),
    ([[1, 2, 3], [1, 2, 3], [1, 2]], [1, 2, 3], [0.5], 1, "hidden must have a fixed positive width"),
    ([[]], [1.0], [0.5], 1, "hidden must have a fixed positive width"),
    ([[math.nan]], [1.0], [0.5], 1, "hidden must contain only finite values"),
    ([[1.0]], [math.nan], [], 1, "residuals must contain only finite values"),
    ([[1.0]], [1.0], [], 1, "quantiles must contain at least one value"),
    ([[1.0]], [1.0], [0.9, 0.1], 1, "quantiles must be strictly increasing"),
    ([[1.0]], [1.0], [0.0, 0.5], 1, "alpha must be finite and in (0, 1)"),
    ([[1.0]], [1.0], [0.5], 0, "sample_count must be positive"),
])
def test_flow_fit_refusals(hidden, residuals, quantiles, sample_count, message):
    with invalid(message):
        native.prob_conditional_flow_fit_value(hidden, residuals, quantiles, sample_count)


def make_head(**changes):
    head = {"quantiles": [0.1, 0.5, 0.9], "sample_count": 3, "location_weights": [1.0, 2.0],
            "scale_weights": [0.5, 0.0], "residual_scale": 2.0, "metadata": {}}
    head.update(changes)
    return json.dumps(head)


def test_flow_predict_samples_quantiles_and_likelihood():
    result = json.loads(native.prob_conditional_flow_predict_value(make_head(), [[0.0], [1.0]], [1.5, 2.0]))
    assert list(result) == ["samples", "log_likelihood", "marginal_quantiles", "joint_scenario_paths",
                            "tail_risk_metrics", "metrics"]
    scale = math.exp(0.5) * 2.0
    location = [1.0, 3.0]
    # Row 0 draws the lattice values 5110, 7455, 9800; row 1 starts at 355.
    for s, m in enumerate([5110, 7455, 9800]):
        assert result["samples"][0][s] == ((m / 10000 - 0.5) * 2) * scale + location[0]
    assert result["samples"][1][0] == ((355 / 10000 - 0.5) * 2) * scale + location[1]
    assert result["joint_scenario_paths"] == [list(column) for column in zip(*result["samples"])]
    for row in range(2):
        low, mid, high = result["marginal_quantiles"][row]
        assert mid == location[row]
        assert high - mid == pytest.approx(0.5513 * math.log(9) * scale, rel=1e-12)
        assert mid - low == pytest.approx(high - mid, rel=1e-12)
    for row, value in enumerate([1.5, 2.0]):
        expected = -0.5 * (math.log(scale ** 2) + (value - location[row]) ** 2 / scale ** 2 + math.log(2 * math.pi))
        assert result["log_likelihood"][row] == pytest.approx(expected, rel=1e-14)
    metrics = result["metrics"]
    assert list(metrics) == ["crps", "interval_coverage", "interval_width", "joint_path_calibration",
                             "log_likelihood_mean", "pinball_median", "tail_event_calibration"]
    quantiles = np.array(result["marginal_quantiles"])
    assert metrics["crps"] == pytest.approx(native.prob_crps_approximation_value([1.5, 2.0], [0.1, 0.5, 0.9], quantiles))
    assert metrics["pinball_median"] == pytest.approx(mean_pinball_loss([1.5, 2.0], quantiles[:, 1], alpha=0.5))
    assert metrics["interval_coverage"] == 1.0
    tail = result["tail_risk_metrics"]
    assert tail["p05_mean"] == pytest.approx(quantiles[:, 0].mean()) and tail["p95_mean"] == pytest.approx(
        quantiles[:, 2].mean())
    assert tail["expected_shortfall_low"] == pytest.approx(np.min(result["samples"], axis=1).mean())


def test_flow_predict_without_actual_values():
    for actual in ({}, {"actual": None}):
        result = json.loads(native.prob_conditional_flow_predict_value(make_head(), [[0.0], [1.0]], **actual))
        assert result["log_likelihood"] == [0.0, 0.0] and result["metrics"] == {}
        assert set(result["tail_risk_metrics"]) == {"expected_shortfall_low", "p05_mean", "p95_mean"}


def test_flow_predict_edge_heads():
    empty = json.loads(native.prob_conditional_flow_predict_value(make_head(sample_count=0), [[0.0]], [1.0]))
    assert empty["samples"] == [[]] and empty["joint_scenario_paths"] == []
    assert empty["tail_risk_metrics"]["expected_shortfall_low"] is None
    assert empty["metrics"]["joint_path_calibration"] == 0.0
    with invalid("quantile index is out of bounds"):
        native.prob_conditional_flow_predict_value(make_head(quantiles=[]), [[0.0]])
    # Without a level near 0.5 the median metric is taken at index K // 2.
    two = json.loads(native.prob_conditional_flow_predict_value(make_head(quantiles=[0.1, 0.9]), [[0.0]], [1.0]))
    q = two["marginal_quantiles"][0][1]
    assert two["metrics"]["pinball_median"] == pytest.approx(mean_pinball_loss([1.0], [q], alpha=0.9))
    tiny = json.loads(native.prob_conditional_flow_predict_value(make_head(scale_weights=[-1e4, 0.0]), [[0.0]]))
    assert tiny["marginal_quantiles"][0][2] - 1.0 == pytest.approx(0.5513 * math.log(9) * 1e-6 * 2.0)


@pytest.mark.parametrize("artifact, hidden, actual, message", [
    (make_head(), [], None, "hidden must contain at least one row"),
    (make_head(), [[0.0]], [math.nan], "actual must contain only finite values"),
    (make_head(), [[0.0]], [1.0, 2.0], "actual and hidden must have the same length"),
    (make_head(location_weights=[]), [[0.0]], None, "linear weights must be non-empty"),
    (make_head(), [[0.0, 1.0]], None, "feature width must match fitted flow artifact"),
    (make_head(scale_weights=[0.5]), [[0.0]], None, "feature width must match fitted flow artifact"),
    (make_head(), [[math.inf]], None, "affine score feature rows must be finite and match parameter width"),
    (make_head(location_weights=[1e308, 1e308]), [[10.0]], None, "location and raw_scale must be finite"),
    # A stored count is refused before the samples are allocated (the result budget counts every row).
    (make_head(sample_count=2**64 - 1), [[0.0]], None, "sample_count is too large"),
    (make_head(sample_count=2**24 + 1), [[0.0], [1.0]], None, "sample_count is too large"),
])
def test_flow_predict_refusals(artifact, hidden, actual, message):
    with invalid(message):
        native.prob_conditional_flow_predict_value(artifact, hidden, actual)


def test_flow_predict_reports_reader_errors_with_their_position():
    with pytest.raises(ValueError, match=r"^invalid input: missing field `metadata` at line 1 column \d+$"):
        native.prob_conditional_flow_predict_value(make_head().replace('"metadata": {}', '"other": {}'), [[0.0]])


def test_flow_round_trip_and_missing_backend():
    artifact = native.prob_conditional_flow_fit_value([[0.0], [1.0], [2.0]], [0.1, 0.3, 0.2], [0.25, 0.75], 4)
    result = json.loads(native.prob_conditional_flow_predict_value(artifact, [[0.5], [1.5]], [0.2, 0.2]))
    assert len(result["samples"]) == 2 and len(result["samples"][0]) == 4


@pytest.mark.parametrize("rows, width", [(2, 1), (16384, 1)])
def test_flow_head_fitted_on_a_missing_backend_fails_in_order(rows, width):
    # A head stored with an accelerator this process lacks: ValueError, never a crash, whether the
    # work is small (the scores refuse the backend name) or large (the affine kernel refuses it).
    head = json.loads(make_head())
    head["backend"] = {"requested": "webgpu", "selected": "webgpu", "available": ["cpu", "webgpu"]}
    available = native.deep_available_backends_value() if hasattr(native, "deep_available_backends_value") else ["cpu"]
    if "webgpu" in available:
        pytest.skip("WebGPU is available in this process")
    hidden = np.zeros((rows, width))
    with pytest.raises(ValueError, match="^invalid input: "):
        native.prob_conditional_flow_predict_value(json.dumps(head), hidden, np.zeros(rows))


# --- Diffusion scenarios ------------------------------------------------------------------------------


def test_diffusion_single_cell_vector():
    result = json.loads(native.prob_diffusion_scenario_generate_value([[10]], [], 1, 1, 1.0))
    assert result["scenarios"] == [[[10.491]]] and result["scenario_mean"] == [[10.491]]
    assert result["scenario_variance"] == [[0.0]] and result["spatial_correlation"] == 0.0
    assert result["point_forecast_comparison"] == {"mean_absolute_delta": 0.49099999999999966, "mean_variance": 0.0}
    assert list(result["metadata"].items()) == [
        ("architecture", "geo_temporal_diffusion_scenario"), ("auto_geo_enabled", "false"),
        ("backend_requested", "cpu"), ("backend_selected", "cpu"), ("capability_tier", "experimental"),
        ("diffusion_steps", "1"), ("primary_benchmark_evidence", "false"), ("scenario_count", "1"),
        ("scenario_mean_backend", "cpu"), ("scenario_variance_backend", "cpu"), ("shock_scale", "1"),
        ("spatial_correlation_backend", "cpu")]


def test_diffusion_two_scenarios_and_an_edge():
    two = json.loads(native.prob_diffusion_scenario_generate_value([[0]], [], 2, 1, 1.0))
    assert two["scenario_mean"] == [[0.01550000000000007]] and two["scenario_variance"] == [[0.22610025000000003]]
    edge = json.loads(native.prob_diffusion_scenario_generate_value([[0, 0]], [(0, 1, 2.0)], 1, 1, 1.0))
    assert edge["scenarios"][0][0][0] == pytest.approx(0.491) and edge["scenarios"][0][0][1] == pytest.approx(1.2055)
    # The number of diffusion steps enters the shocks: with two steps node 0 starts from 0.96.
    no_edges = json.loads(native.prob_diffusion_scenario_generate_value([[0, 0]], [], 1, 2, 1.0))
    assert no_edges["scenarios"][0][0][0] == pytest.approx(0.96)
    shock = json.loads(native.prob_diffusion_scenario_generate_value([[0]], [], 12, 1, 0.25))["metadata"]
    assert shock["shock_scale"] == "0.25" and shock["scenario_count"] == "12"


def test_diffusion_matches_a_numpy_reference(rng):
    steps, nodes, scenarios, diffusion_steps, scale = 3, 5, 4, 2, 0.7
    forecast = rng.normal(size=(steps, nodes))
    edges = [(0, 1, 0.5), (1, 2, -2.0), (3, 2, 1.5), (4, 4, 0.3), (2, 0, 0.8)]
    state = np.empty((scenarios * steps, nodes))
    for row in range(scenarios * steps):
        for node in range(nodes):
            u = (row * 1103515245 + (node + diffusion_steps) * 12345 + 1103725110) % 2 ** 64
            state[row, node] = ((u % 10000) / 10000 - 0.5) * 2 * scale
    strength = np.zeros(nodes)
    for _, target, weight in edges:
        strength[target] += abs(weight)
    for _ in range(diffusion_steps):
        nxt = state.copy()
        for source, target, weight in edges:
            nxt[:, target] += weight * 0.5 * state[:, source] / max(strength[target], 1.0)
        state = nxt
    scen = state.reshape(scenarios, steps, nodes) + forecast
    result = json.loads(native.prob_diffusion_scenario_generate_value(forecast, edges, scenarios, diffusion_steps, scale))
    np.testing.assert_allclose(result["scenarios"], scen, rtol=1e-13, atol=1e-13)
    mean = scen.mean(axis=0)
    np.testing.assert_allclose(result["scenario_mean"], mean, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(result["scenario_variance"], scen.var(axis=0), rtol=1e-12, atol=1e-13)
    c = mean - mean.mean(axis=1, keepdims=True)
    num = sum(w * c[:, s] @ c[:, t] for s, t, w in edges)
    den = sum(abs(w) for _, _, w in edges) * (c ** 2).sum()
    assert result["spatial_correlation"] == pytest.approx(np.clip(num / den, -1, 1), rel=1e-12)
    assert result["point_forecast_comparison"]["mean_absolute_delta"] == pytest.approx(np.abs(mean - forecast).mean())


@pytest.mark.parametrize("args, backend, message", [
    (([], [], 0, 1, 1.0), None, "scenario_count must be positive"),
    (([[1.0]], [], 1, 0, 1.0), None, "diffusion_steps must be positive"),
    (([[1.0]], [], 1, 1, 0.0), None, "shock_scale must be finite and positive"),
    (([[1.0]], [], 1, 1, -1.0), None, "shock_scale must be finite and positive"),
    (([[1.0]], [], 1, 1, math.inf), None, "shock_scale must be finite and positive"),
    (([[1.0]], [], 1, 1, math.nan), None, "shock_scale must be finite and positive"),
    (([], [], 1, 1, 1.0), None, "point_forecast must contain at least one horizon row"),
    (([[]], [], 1, 1, 1.0), None, "point_forecast must contain at least one node column"),
    (([[1, 2], [3]], [], 1, 1, 1.0), None, "point_forecast must have a fixed node width"),
    (([[1, math.nan]], [], 1, 1, 1.0), None, "point_forecast must contain only finite values"),
    (([[1, 2]], [(0, 2, 1.0)], 1, 1, 1.0), None, "edge source and target must reference point_forecast columns"),
    (([[1, 2]], [(0, 1, math.inf)], 1, 1, 1.0), None, "edge weights must be finite"),
    (([[1, math.nan]], [(0, 1, math.inf)], 1, 1, 1.0), None, "point_forecast must contain only finite values"),
    (([], [], 0, 1, 1.0), "gpu",
     "unknown compute backend gpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
])
def test_diffusion_refusals(args, backend, message):
    with invalid(message):
        native.prob_diffusion_scenario_generate_value(*args, backend=backend)


def test_diffusion_accepts_the_smallest_shock_scale():
    result = json.loads(native.prob_diffusion_scenario_generate_value([[1.0]], [], 1, 1, 5e-324))
    assert result["metadata"]["shock_scale"] == "0." + "0" * 323 + "5"


# --- Size requests, crafted heads and long runs -------------------------------------------------------

HEAD_ROWS = [[0.0], [1.0], [2.0]]


@pytest.mark.parametrize("call, message", [
    (lambda: native.prob_pit_bins_value([1.0], [0.5], [[1.0]], 2**63), "bins is too large"),
    (lambda: native.prob_pit_bins_value([1.0], [0.5], [[1.0]], 2**64 - 1), "bins is too large"),
    (lambda: native.prob_pit_bins_value([1.0], [0.5], [[1.0]], 2**25 + 1), "bins is too large"),
    # 2^63 scenarios of two cells wrapped around to an empty grid and crashed the process.
    (lambda: native.prob_diffusion_scenario_generate_value([[1.0, 2.0]], [(0, 1, 0.5)], 2**63, 1, 1.0),
     "scenario_count is too large"),
    (lambda: native.prob_diffusion_scenario_generate_value([[1.0, 2.0]], [], 2**64 - 1, 1, 1.0),
     "scenario_count is too large"),
    (lambda: native.prob_diffusion_scenario_generate_value([[1.0, 2.0]], [], 2**25 + 1, 1, 1.0),
     "scenario_count is too large"),
    (lambda: native.prob_conditional_flow_fit_value(HEAD_ROWS, [0.1, 0.2, 0.3], [0.5], 2**63),
     "sample_count is too large"),
    (lambda: native.prob_conditional_flow_fit_value(HEAD_ROWS, [0.1, 0.2, 0.3], [0.5], 2**25 + 1),
     "sample_count is too large"),
    # A stored count is trusted only as far as the rows to predict allow.
    (lambda: native.prob_conditional_flow_predict_value(make_head(sample_count=2**63), [[0.0]]),
     "sample_count is too large"),
    (lambda: native.prob_conditional_flow_predict_value(make_head(sample_count=2**24), HEAD_ROWS),
     "sample_count is too large"),
])
def test_sizes_are_refused_before_anything_is_allocated(call, message):
    with invalid(message):
        call()


def test_sizes_within_the_budget_are_accepted():
    histogram = json.loads(native.prob_pit_bins_value([1.0], [0.5], [[1.0]], 2**20))
    assert len(histogram["counts"]) == 2**20 and sum(histogram["counts"]) == 1
    result = json.loads(native.prob_conditional_flow_predict_value(make_head(sample_count=2**16), [[0.0]]))
    assert len(result["samples"][0]) == 2**16 and len(result["joint_scenario_paths"]) == 2**16


@pytest.mark.parametrize("changes, message", [
    (dict(quantiles=[-0.1, 0.5]), "flow artifact quantiles must be within [0, 1]"),
    (dict(quantiles=[0.5, 1.5]), "flow artifact quantiles must be within [0, 1]"),
    (dict(quantiles=[2**64]), "flow artifact quantiles must be within [0, 1]"),
    (dict(quantiles=[-1e308]), "flow artifact quantiles must be within [0, 1]"),
    (dict(residual_scale=0.0), "flow artifact residual_scale must be finite and at least 1e-9"),
    (dict(residual_scale=-1e308), "flow artifact residual_scale must be finite and at least 1e-9"),
    (dict(residual_scale=1e-10), "flow artifact residual_scale must be finite and at least 1e-9"),
    # In range, but overflowing on the way: refused rather than written as null.
    (dict(residual_scale=1e308), "conditional flow prediction produced non-finite values"),
    (dict(scale_weights=[709.0, 0.0]), "conditional flow prediction produced non-finite values"),
    (dict(location_weights=[1e308, 0.0]), "conditional flow prediction produced non-finite values"),
])
def test_a_crafted_head_is_refused_where_prediction_would_use_it(changes, message):
    with invalid(message):
        native.prob_conditional_flow_predict_value(make_head(**changes), HEAD_ROWS)


def test_a_head_refuses_actual_values_that_overflow_its_likelihood():
    with invalid("conditional flow prediction produced non-finite values"):
        native.prob_conditional_flow_predict_value(make_head(), [[0.0]], [1e200])


def test_a_head_keeps_the_levels_zero_and_one_at_the_clamp():
    result = json.loads(native.prob_conditional_flow_predict_value(make_head(quantiles=[0.0, 1.0]), [[0.0]]))
    scale = math.exp(0.5) * 2.0
    assert result["marginal_quantiles"][0] == [-4.0 * scale + 1.0, 4.0 * scale + 1.0]


def test_a_fit_that_overflows_is_refused():
    with invalid("conditional flow fit produced non-finite weights"):
        native.prob_conditional_flow_fit_value(HEAD_ROWS, [1e200, -1e200, 1e200], [0.5], 4)


INTERRUPTED_DIFFUSION = r"""
import json, os, signal, threading, time
from ferrolinde import _native
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    _native.prob_diffusion_scenario_generate_value([[1.0, 2.0]], [(0, 1, 0.5)], 4, 2**62, 1.0)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
print(json.dumps({"outcome": outcome, "elapsed": time.perf_counter() - start}))
"""


def test_a_long_diffusion_stops_at_ctrl_c():
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_DIFFUSION], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted" and result["elapsed"] < 3.0, result


# --- Behaviours the formats fix ---------------------------------------------------------------------------

def test_crps_pairs_each_level_with_its_value_in_any_order(rng):
    """The score is a sum over (level, value) pairs, so their order does not matter: descending levels
    with their values in the same order score as the sorted pairs. Values that decrease while the
    levels increase (crossing quantiles) are scored as given, which is what makes such a forecast
    score worse."""
    actual = rng.normal(size=50)
    levels = np.array([0.1, 0.5, 0.9])
    sorted_values = np.sort(rng.normal(size=(50, 3)), axis=1) + actual[:, None] * 0.5
    reference = 2 * np.mean([mean_pinball_loss(actual, sorted_values[:, j], alpha=q) for j, q in enumerate(levels)])
    ascending = native.prob_crps_approximation_value(actual, levels, sorted_values)
    descending = native.prob_crps_approximation_value(actual, levels[::-1].copy(), sorted_values[:, ::-1].copy())
    assert ascending == pytest.approx(reference, rel=1e-12) and descending == pytest.approx(reference, rel=1e-12)
    crossing = native.prob_crps_approximation_value(actual, levels[::-1].copy(), sorted_values)
    crossing_reference = 2 * np.mean([mean_pinball_loss(actual, sorted_values[:, j], alpha=q)
                                      for j, q in enumerate(levels[::-1])])
    assert crossing == pytest.approx(crossing_reference, rel=1e-12) and crossing > ascending


def test_weighted_interval_score_is_the_published_score_times_a_constant(rng):
    """The normaliser is (1/2 + sum of alpha/2) per row, where the published weighted interval score
    (Bracher et al. 2021) divides by (K + 1/2): the two differ by the factor
    (K + 1/2) / (1/2 + sum of alpha/2) for a given set of intervals."""
    n = 200
    actual = rng.normal(size=n)
    median = actual + 0.3 * rng.normal(size=n)
    alphas = [0.1, 0.5, 0.8]
    intervals = [(alpha, median - (1.0 - alpha), median + (1.0 - alpha)) for alpha in alphas]
    published = 0.5 * np.abs(actual - median)
    for alpha, lower, upper in intervals:
        published = published + alpha / 2 * ((upper - lower) + 2 / alpha * np.maximum(lower - actual, 0)
                                             + 2 / alpha * np.maximum(actual - upper, 0))
    published = np.mean(published / (len(alphas) + 0.5))
    factor = (len(alphas) + 0.5) / (0.5 + sum(alpha / 2 for alpha in alphas))
    assert native.prob_weighted_interval_score_value(actual, median, intervals) == pytest.approx(
        published * factor, rel=1e-12)


# --- Signatures and documentation ---------------------------------------------------------------------

SIGNATURES = {
    "prob_pit_bins_value": "(actual, quantiles, predictions, bins, backend=None)",
    "prob_brier_score_value": "(targets, probabilities, backend=None, sample_weight=None)",
    "prob_pinball_loss_value": "(actual, prediction, quantile, backend=None, sample_weight=None)",
    "prob_interval_coverage_value": "(actual, lower, upper, backend=None, sample_weight=None)",
    "prob_mean_interval_width_value": "(lower, upper, backend=None, sample_weight=None)",
    "prob_crps_approximation_value": "(actual, quantiles, predictions, backend=None)",
    "prob_weighted_interval_score_value": "(actual, median, intervals, backend=None)",
    "prob_conditional_flow_fit_value": "(hidden, residuals, quantiles, sample_count, backend=None)",
    "prob_conditional_flow_predict_value": "(artifact_json, hidden, actual=None)",
    "prob_diffusion_scenario_generate_value":
        "(point_forecast, edges, scenario_count, diffusion_steps, shock_scale, backend=None)",
    "prob_split_conformal_residual_quantile_value":
        "(actual, prediction, alpha, train_end_exclusive, calibration_start, calibration_end_exclusive, test_start)",
    "prob_weighted_conformal_residual_quantile_value":
        "(actual, prediction, weights, alpha, train_end_exclusive, calibration_start, calibration_end_exclusive, "
        "test_start)",
    "prob_group_conformal_residual_quantiles_value":
        "(actual, prediction, groups, alpha, train_end_exclusive, calibration_start, calibration_end_exclusive, "
        "test_start)",
    "prob_rolling_origin_conformal_residual_quantiles_value": "(actual, prediction, cutoffs, alpha)",
    "prob_nearest_conformal_residual_quantiles_value":
        "(actual, prediction, calibration_x, calibration_y, query_x, query_y, neighbor_count, alpha, "
        "train_end_exclusive, calibration_start, calibration_end_exclusive, test_start, backend=None)",
    "prob_benchmark_calibration_report_fields_value":
        "(actual, lower, upper, horizons, spatial_blocks, residual_morans_i_after_calibration=None)",
}

DOCUMENTED = {
    "prob_weighted_interval_score_value": "not by the K + 1/2",
    "prob_split_conformal_residual_quantile_value": "calibration rows only",
    "prob_weighted_conformal_residual_quantile_value": "calibration rows only",
    "prob_group_conformal_residual_quantiles_value": "calibration rows only",
    "prob_nearest_conformal_residual_quantiles_value": "calibration rows only",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures_and_documentation(name):
    function = getattr(native, name)
    assert function.__text_signature__ == SIGNATURES[name]
    assert name in native.__all__
    if name in DOCUMENTED:
        assert DOCUMENTED[name] in function.__doc__
    else:
        assert function.__doc__ is None


# --- The software WebGPU adapter ----------------------------------------------------------------------

CHILD = """
import json, sys
import numpy as np
from ferrolinde import _native as native
available = native.deep_available_backends_value()
out = {"available": available}
if "webgpu" in available:
    rng = np.random.default_rng(3)
    n = 20000
    actual = np.round(rng.normal(size=n) * 8) / 4
    prediction = np.round(rng.normal(size=n) * 8) / 4
    weights = rng.random(n) + 0.5
    rows = np.stack([prediction - 1, prediction, prediction + 1.5], axis=1)
    hidden = rng.normal(size=(4000, 5))
    residuals = hidden @ np.arange(5.0) + rng.normal(size=4000)
    def both(call):
        return [call("cpu"), call("webgpu")]
    out["scores"] = [
        both(lambda b: native.prob_pinball_loss_value(actual, prediction, 0.3, backend=b, sample_weight=weights)),
        both(lambda b: native.prob_brier_score_value((actual > 0) * 1.0, np.abs(prediction) / 10, backend=b)),
        both(lambda b: native.prob_interval_coverage_value(actual, prediction - 1, prediction + 2, backend=b)),
        both(lambda b: native.prob_mean_interval_width_value(prediction - 1, prediction + 2, backend=b)),
        both(lambda b: native.prob_crps_approximation_value(actual, [0.1, 0.5, 0.9], rows, backend=b)),
        both(lambda b: native.prob_weighted_interval_score_value(actual, prediction,
                                                                [(0.2, prediction - 1, prediction + 1.5)], backend=b)),
    ]
    out["pit"] = both(lambda b: native.prob_pit_bins_value(actual, [0.1, 0.5, 0.9], rows, 10, backend=b))
    heads = both(lambda b: native.prob_conditional_flow_fit_value(hidden, residuals, [0.1, 0.5, 0.9], 8, backend=b))
    out["heads"] = heads
    out["predictions"] = [native.prob_conditional_flow_predict_value(head, hidden[:100], residuals[:100])
                          for head in heads]
    forecast = np.sin(np.arange(8 * 64).reshape(8, 64) * 0.1)
    edges = [(i, (i + 1) % 64, 0.8) for i in range(64)]
    out["diffusion"] = both(lambda b: native.prob_diffusion_scenario_generate_value(forecast, edges, 40, 3, 0.5,
                                                                                    backend=b))
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    return webgpu_backends_child(CHILD)


def test_webgpu_scores_agree_with_the_cpu(webgpu_run):
    for cpu, gpu in webgpu_run["scores"]:
        assert gpu == pytest.approx(cpu, rel=1e-5)
    cpu, gpu = webgpu_run["pit"]
    assert cpu == gpu


def test_webgpu_flow_head_agrees_with_the_cpu(webgpu_run):
    cpu, gpu = (json.loads(head) for head in webgpu_run["heads"])
    assert gpu["backend"]["selected"] == "webgpu" and cpu["backend"]["selected"] == "cpu"
    np.testing.assert_allclose(gpu["location_weights"], cpu["location_weights"], rtol=1e-3, atol=1e-3)
    cpu_prediction, gpu_prediction = (json.loads(text) for text in webgpu_run["predictions"])
    np.testing.assert_allclose(gpu_prediction["marginal_quantiles"], cpu_prediction["marginal_quantiles"],
                               rtol=1e-2, atol=1e-2)


def test_webgpu_diffusion_agrees_with_the_cpu(webgpu_run):
    cpu, gpu = (json.loads(text) for text in webgpu_run["diffusion"])
    assert gpu["metadata"]["scenario_mean_backend"] == "webgpu"
    np.testing.assert_allclose(gpu["scenario_mean"], cpu["scenario_mean"], atol=1e-5)
    np.testing.assert_allclose(gpu["scenario_variance"], cpu["scenario_variance"], atol=1e-5)
