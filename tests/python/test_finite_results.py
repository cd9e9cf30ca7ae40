"""Kernel functions of the accelerator, probabilistic-score, RMSSE and geometric-feature families on
finite inputs whose results overflow (values near the largest double, or near the largest float for
the single-precision kernels): each refuses with "... produced non-finite values" in its family's
error form instead of returning infinities or NaN as a result. Beside each, the same call on
ordinary inputs still answers, and the single-value geometric features keep answering without
checks (their stated behaviour)."""

import json
import math

import pytest

from ferrolinde import _native as native

BIG = 1e308
F32_BIG = 3e38  # finite in single precision, but its square or double is not
ARGUMENT = "invalid argument: "  # the accelerator's error form
INPUT = "invalid input: "  # the core's and the probabilistic scores' error form

# A three-node graph: row 0 links to 1 and 2, row 1 to 0, row 2 to 0 and 2.
INDPTR, INDICES = [0, 2, 3, 5], [1, 2, 0, 0, 2]
# 0 and 1 are leaves, node 2 multiplies them, node 3 squares node 2 through a copy.
GRAPH = dict(opcodes=[0, 0, 3, 11, 3], left=[0, 0, 0, 2, 2], right=[0, 0, 1, 0, 3])
A4 = [1.0, 2.0, 3.0, 4.0]
LOWER, UPPER = [0.5, 1.5, 2.0, 3.0], [1.5, 2.5, 3.5, 5.0]
CONFORMAL_SPLIT = dict(train_end_exclusive=1, calibration_start=1, calibration_end_exclusive=3, test_start=3)
POINTS, ANCHORS = [(0.0, 0.0), (1.0, 2.0)], [(1.0, 1.0), (3.0, -1.0)]

# (function, arguments that overflow, the message, the same call with ordinary values)
CASES = [
    ("accelerator_dense_layer_value", dict(features=[[F32_BIG, F32_BIG]], weights=[1.0, 1.0], biases=[0.0]),
     ARGUMENT + "dense layer produced non-finite values", dict(features=[[1.0, 2.0]])),
    # 1e20 against 1e19: |l|^2 leaves single precision while |r|^2 does not, and inf - inf is no distance.
    ("accelerator_pairwise_squared_distances_value", dict(left=[[1e20]], right=[[1e19]]),
     ARGUMENT + "pairwise squared distances produced non-finite values", dict(left=[[2.0]], right=[[5.0]])),
    ("accelerator_pairwise_squared_distances_value", dict(left=[[1.0]], right=[[1e20]]),
     ARGUMENT + "pairwise squared distances produced non-finite values", dict(right=[[5.0]])),
    ("accelerator_affine_scores_value",
     dict(features=[[BIG, BIG]], means=[-BIG, -BIG], weights=[1.0, 1.0], intercepts=[0.0]),
     ARGUMENT + "affine scores produced non-finite values", dict(means=[0.0, 0.0], features=[[1.0, 2.0]])),
    ("accelerator_csr_diffusion_value",
     dict(indptr=INDPTR, indices=INDICES, weights=[F32_BIG] * 5, values=[F32_BIG] * 3, channels=1),
     ARGUMENT + "CSR diffusion produced non-finite values", dict(weights=[1.0] * 5, values=[1.0] * 3)),
    ("accelerator_csr_diffusion_backward_value",
     dict(indptr=INDPTR, indices=INDICES, weights=[F32_BIG] * 5, values=[1.0] * 3, output_grad=[F32_BIG] * 3,
          channels=1),
     ARGUMENT + "CSR diffusion backward produced non-finite values", dict(weights=[1.0] * 5, output_grad=[1.0] * 3)),
    ("accelerator_csr_row_softmax_backward_value",
     dict(indptr=[0, 2], weights=[F32_BIG, F32_BIG], output_grad=[F32_BIG, -F32_BIG]),
     ARGUMENT + "CSR row-softmax backward produced non-finite values", dict(weights=[0.5, 0.5])),
    ("accelerator_layer_norm_value", dict(values=[1.0, 2.0], gamma=[F32_BIG, F32_BIG], beta=[F32_BIG, F32_BIG],
                                          rows=1, width=2),
     ARGUMENT + "layer normalization produced non-finite values", dict(gamma=[1.0, 1.0])),
    # An initial value of 2^63: its product with 2 is finite, the square of that is not in f32.
    ("accelerator_scalar_graph_value", dict(initial_values=[2.0**63, 2.0, 0.0, 0.0, 0.0], **GRAPH),
     ARGUMENT + "scalar-graph evaluation produced non-finite values",
     dict(initial_values=[3.0, 2.0, 0.0, 0.0, 0.0])),
    ("accelerator_graph_smooth_value",
     dict(indptr=[0, 1, 3, 3], indices=[1, 0, 2], weights=[BIG, 0.5, 2.0], values=[1.0, -2.0, 4.0],
          smoothing=0.7, iterations=4),
     INPUT + "graph smoothing produced non-finite values", dict(weights=[1.0, 0.5, 2.0])),
    ("accelerator_graph_smooth_value",
     dict(indptr=[0, 1, 3, 3], indices=[1, 0, 2], weights=[1.0, 0.5, 2.0], values=[1.0, -2.0, 4.0],
          smoothing=BIG, iterations=4),
     INPUT + "graph smoothing produced non-finite values", dict(smoothing=0.7)),
    ("rmsse_scale_value", dict(train=[BIG, 3.0, 2.0, 5.0], seasonal_period=1),
     INPUT + "RMSSE scale produced non-finite values", dict(train=[1.0, 3.0, 2.0, 5.0])),
    ("prob_pinball_loss_value", dict(actual=[1.0, -BIG], prediction=[0.0, BIG], quantile=0.3),
     INPUT + "pinball loss produced non-finite values", dict(prediction=[0.0, -BIG])),
    # Weights whose total overflows would divide every weighted mean by infinity.
    ("prob_pinball_loss_value", dict(actual=[1.0, 2.0], prediction=[0.0, 0.0], quantile=0.3,
                                     sample_weight=[BIG, BIG]),
     INPUT + "sample_weight total produced non-finite values", dict(sample_weight=[BIG, 1.0])),
    ("prob_brier_score_value", dict(targets=[0.0, 1.0], probabilities=[0.5, 0.5], sample_weight=[BIG, BIG]),
     INPUT + "sample_weight total produced non-finite values", dict(sample_weight=[1.0, BIG])),
    ("prob_interval_coverage_value", dict(actual=A4, lower=LOWER, upper=UPPER, sample_weight=[BIG] * 4),
     INPUT + "sample_weight total produced non-finite values", dict(sample_weight=[1.0] * 4)),
    ("prob_mean_interval_width_value", dict(lower=[-BIG, 1.0], upper=[BIG, 2.0]),
     INPUT + "mean interval width produced non-finite values", dict(lower=[BIG, 1.0])),
    ("prob_mean_interval_width_value", dict(lower=LOWER, upper=UPPER, sample_weight=[BIG, BIG, 1.0, 1.0]),
     INPUT + "sample_weight total produced non-finite values", dict(sample_weight=[BIG, 1.0, 1.0, 1.0])),
    ("prob_crps_approximation_value", dict(actual=[BIG, 2.0], quantiles=[0.1, 0.9], predictions=[[-BIG, 0.0]] * 2),
     INPUT + "CRPS approximation produced non-finite values", dict(actual=[1.0, 2.0])),
    ("prob_weighted_interval_score_value",
     dict(actual=[BIG, 2.0], median=[-BIG, 2.0], intervals=[(0.2, [0.0, 1.0], [BIG, 3.0])]),
     INPUT + "weighted interval score produced non-finite values", dict(median=[BIG, 2.0])),
    ("prob_weighted_interval_score_value",
     dict(actual=[1.0, 2.0], median=[1.0, 2.0], intervals=[(0.2, [-BIG, 1.0], [BIG, 3.0])]),
     INPUT + "weighted interval score produced non-finite values",
     dict(intervals=[(0.2, [-1.0, 1.0], [BIG, 3.0])])),
    ("prob_split_conformal_residual_quantile_value",
     dict(actual=[BIG, 0.0, 1.0], prediction=[-BIG, 0.5, 0.5], alpha=0.01, **CONFORMAL_SPLIT),
     INPUT + "conformal residual quantile produced non-finite values", dict(prediction=[BIG, 0.5, 0.5])),
    ("prob_weighted_conformal_residual_quantile_value",
     dict(actual=[BIG, 0.0, 1.0], prediction=[-BIG, 0.5, 0.5], weights=[1.0] * 3, alpha=0.01, **CONFORMAL_SPLIT),
     INPUT + "conformal residual quantile produced non-finite values", dict(prediction=[BIG, 0.5, 0.5])),
    ("prob_group_conformal_residual_quantiles_value",
     dict(actual=[BIG, 0.0, 1.0], prediction=[-BIG, 0.5, 0.5], groups=["a"] * 3, alpha=0.01, **CONFORMAL_SPLIT),
     INPUT + "conformal residual quantile produced non-finite values", dict(prediction=[BIG, 0.5, 0.5])),
    ("prob_rolling_origin_conformal_residual_quantiles_value",
     dict(actual=[BIG, 0.0, 1.0], prediction=[-BIG, 0.5, 0.5], cutoffs=[2, 3], alpha=0.2),
     INPUT + "conformal residual quantile produced non-finite values", dict(prediction=[BIG, 0.5, 0.5])),
    ("prob_benchmark_calibration_report_fields_value",
     dict(actual=[0.0, 1.0], lower=[-BIG, 0.0], upper=[BIG, 2.0], horizons=[1, 1], spatial_blocks=["a", "b"]),
     INPUT + "calibration report interval width produced non-finite values", dict(lower=[-1.0, 0.0])),
    ("geo_radial_anchor_distance_rows_value", dict(points=[(BIG, 0.0), (1.0, 2.0)], anchors=ANCHORS),
     "radial anchor distances produced non-finite values", dict(points=POINTS)),
    ("geo_rbf_anchor_feature_rows_value", dict(points=[(-BIG, 0.0)], anchors=[(BIG, 0.0)], length_scale=BIG),
     "RBF anchor features produced non-finite values", dict(length_scale=2.0)),
    ("geo_local_frame_feature_rows_value", dict(points=[(BIG, 0.0)], origin=(-BIG, 0.0), axis=(1.0, 0.0)),
     "local frame features produced non-finite values", dict(origin=(0.0, 0.0))),
    ("geo_route_feature_rows_value", dict(origins=[(0.0, -BIG)], destinations=[(3.0, -BIG)]),
     "route features produced non-finite values", dict(origins=[(0.0, 0.0)], destinations=[(3.0, 4.0)])),
]


@pytest.mark.parametrize("name, arguments, message, ordinary", CASES,
                         ids=[f"{case[0]}-{index}" for index, case in enumerate(CASES)])
def test_an_overflowing_result_is_refused(name, arguments, message, ordinary):
    function = getattr(native, name)
    with pytest.raises(ValueError) as raised:
        function(**arguments)
    assert str(raised.value) == message
    answered = function(**{**arguments, **ordinary})
    assert all(math.isfinite(value) for value in flat(answered)), answered


def flat(value):
    if isinstance(value, (list, tuple)):
        for item in value:
            yield from flat(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from flat(item)
    elif isinstance(value, str):
        yield from flat(json.loads(value))
    elif value is not None:
        yield float(value)


def test_the_single_value_geometric_features_stay_unchecked():
    assert native.geo_radial_anchor_distances_value(BIG, 0.0, ANCHORS) == [math.inf, math.inf]
    assert native.geo_local_frame_features_value(BIG, 0.0, -BIG, 0.0, 1.0, 0.0)[0] == math.inf
    # A route row whose length overflows has no route (None), as before; an RBF feature at an
    # infinite distance is its limit 0.
    assert native.geo_route_feature_rows_value([(-BIG, 0.0)], [(BIG, 0.0)]) == [None]
    assert native.geo_rbf_anchor_feature_rows_value([(-BIG, 0.0)], [(BIG, 0.0)], 1.0) == [[0.0]]
