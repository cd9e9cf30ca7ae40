"""Candidate choice, guards, vocabulary, validation cutoffs, ensemble weights, the candidate
generators and (through the test hook) validation gating, against the worked examples and, for
the bounded gating weights, against scipy's SLSQP projection onto the capped simplex."""

import inspect
import json
import math

import numpy as np
import pytest
from scipy.optimize import minimize

from ferrolinde import _native as n

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "name, signature",
    [
        ("forecast_candidate_choice_value", "(source, candidate_scores, inner_origin_count=None)"),
        (
            "forecast_stable_magnitude_candidate_choice_value",
            "(selected_candidate, candidate_scores, candidate_forecast_max_abs, training_max_abs, "
            "inner_origin_count=None)",
        ),
        ("forecast_native_auto_raw_candidate_is_confident_value",
         "(selected_candidate=None, inner_raw_relative_rmse_gain=None)"),
        ("forecast_shared_candidate_names_value", "()"),
        ("forecast_candidate_validation_cutoff_indices_value", "(timestamp_count, horizon, validation_profile=None)"),
        ("forecast_calendar_profile_candidate_value",
         "(values, day_of_months, target_day_of_month, mode, elapsed_phase_period=None)"),
        ("ordered_nonnegative_weights_value", "(ids, raw_weights)"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(n, name))) == signature


@pytest.mark.parametrize(
    "source, scores, inner, expected",
    [
        ("rank_portfolio", {"a": 1.0, "b": NAN}, None, "a"),
        ("anything", {"a": 1.0, "b": NAN}, None, "a"),
        ("hierarchical_reconciliation", {"a": 1.0, "b": NAN}, None, "a"),
        ("classical_competition", {"a": NAN, "b": INF}, None, "b"),
        ("classical_competition", {"a": -INF, "b": 1.0}, None, "b"),
        ("classical_competition", {"a": NAN, "b": 2.0, "c": 1.0}, None, "c"),
        ("robust", {"shared_drift": 1.04, "shared_seasonal_base": 1.00, "shared_calendar_dom": 0.99}, None,
         "shared_seasonal_base"),
        # The padded profile is a valid source but not the rank_portfolio profile.
        (" rank_portfolio ", {"shared_drift": 1.0, "shared_calendar_dom": 0.99}, None, "shared_drift"),
        # A negative best score leaves nothing in the tolerance band: the best finite candidate.
        ("robust", {"shared_drift": -1.0, "shared_seasonal_base": -0.99}, None, "shared_drift"),
        ("hierarchical_reconciliation",
         {"ferrolinde_lag": 1.2, "shared_elapsed_phase_total_reconciled_020": 1.0,
          "shared_elapsed_phase_total_reconciled_050": 1.01}, None, "shared_elapsed_phase_total_reconciled_050"),
        ("hierarchical_reconciliation", {"ferrolinde_lag": 1.0, "shared_drift": 0.99}, None, "ferrolinde_lag"),
        ("hierarchical_reconciliation",
         {"shared_reconciled_autostats_blend": 0.5, "shared_point_autostats_elapsed_phase_blend": 0.6,
          "shared_drift": 0.5}, 1, "shared_reconciled_autostats_blend"),
        # Many inner origins skip both blend rules, even for the best-scoring blend.
        ("hierarchical_reconciliation",
         {"shared_reconciled_autostats_blend": 0.5, "shared_point_autostats_elapsed_phase_blend": 0.4,
          "shared_drift": 0.6}, 3, "shared_point_autostats_elapsed_phase_blend"),
        ("hierarchical_reconciliation",
         {"shared_reconciled_autostats_blend": 0.59, "shared_drift": 0.62, "ferrolinde_lag": 0.6}, 3,
         "ferrolinde_lag"),
    ],
)
def test_candidate_choice(source, scores, inner, expected):
    assert n.forecast_candidate_choice_value(source, scores, inner) == expected


def test_candidate_choice_all_non_finite_uses_the_total_order():
    negative_nan = -NAN if math.copysign(1.0, -NAN) < 0 else NAN
    assert n.forecast_candidate_choice_value("robust", {"a": INF, "b": NAN}) == "a"
    assert n.forecast_candidate_choice_value("robust", {"a": -INF, "b": negative_nan}) == "b"


def test_candidate_choice_refusals():
    with pytest.raises(ValueError, match="^invalid input: candidate selection source must be non-empty$"):
        n.forecast_candidate_choice_value(" \t", {})
    with pytest.raises(ValueError, match="^invalid input: candidate selection requires at least one score$"):
        n.forecast_candidate_choice_value("x", {})
    with pytest.raises(TypeError, match="candidate_scores"):
        n.forecast_candidate_choice_value("x", [("a", 1.0)])
    with pytest.raises(OverflowError):
        n.forecast_candidate_choice_value("x", {"a": 1.0}, -1)


def test_stable_magnitude_choice():
    scores = {"ferrolinde_lag": 1.2, "shared_drift": 1.0, "shared_seasonal_base": 1.1}
    choose = n.forecast_stable_magnitude_candidate_choice_value
    assert choose("shared_drift", scores, {"shared_drift": 10.0}, 5.0) == "shared_drift"
    assert choose("shared_drift", scores, {"shared_drift": 1e9, "shared_seasonal_base": 1.0}, 5.0) == \
        "shared_seasonal_base"
    assert choose("shared_drift", scores, {}, 5.0, 2) == "ferrolinde_lag"
    with pytest.raises(ValueError, match="^invalid input: training magnitude must be finite and non-negative$"):
        choose("x", scores, {"shared_drift": 1.0}, -1.0)


@pytest.mark.parametrize(
    "model, profile, candidates, expected",
    [
        ("ferrolinde_auto_forecast", "classical_competition", ["shared_drift", "ferrolinde_lag"], "ferrolinde_lag"),
        ("ferrolinde_auto_forecast", "rank_portfolio", ["shared_drift", "shared_seasonal_base"],
         "shared_seasonal_base"),
        ("m", "p", ("x", "m"), "m"),
        ("m", "p", ["y", "x"], "y"),
    ],
)
def test_validation_unavailable_choice(model, profile, candidates, expected):
    assert n.forecast_validation_unavailable_candidate_choice_value(model, profile, candidates) == expected


@pytest.mark.parametrize(
    "model, profile, candidates, message",
    [
        ("\u3000", "", [], "model name must not be empty"),
        ("m", " ", [], "validation profile must not be empty"),
        ("m", "p", [], "validation fallback requires at least one available candidate"),
    ],
)
def test_validation_unavailable_refusals(model, profile, candidates, message):
    with pytest.raises(ValueError, match=f"^invalid input: {message}$"):
        n.forecast_validation_unavailable_candidate_choice_value(model, profile, candidates)


def test_guards():
    assert n.forecast_magnitude_guard_allows_value(1000.0, 0.0)
    assert not n.forecast_magnitude_guard_allows_value(np.nextafter(1000.0, INF), 0.0)
    assert n.forecast_magnitude_guard_allows_value(5000, 50)
    assert not n.forecast_magnitude_guard_allows_value(np.nextafter(5000.0, INF), 50)
    with pytest.raises(ValueError, match="^invalid input: forecast magnitude must be finite and non-negative$"):
        n.forecast_magnitude_guard_allows_value(NAN, NAN)
    assert n.forecast_relative_loss_displacement_allowed_value(0.0, -1e-13, 0.5) is False
    for args, message in [((INF, 0, 0), "baseline loss must be finite"), ((1, NAN, 0), "candidate loss must be finite"),
                          ((1, 0, -0.1), "displacement relative gain must be finite and between 0 and 1")]:
        with pytest.raises(ValueError, match=f"^invalid input: {message}$"):
            n.forecast_relative_loss_displacement_allowed_value(*args)


def test_lag_origin_consistency_guard():
    text = n.forecast_lag_origin_consistency_guard_value("shared_drift", "other", [1, 1, 0], [0.5, 1.5, 0.1])
    assert text == ('{"candidate":"shared_drift","losing_origin_count":1,"mean_relative_gain_vs_lag":0.0,'
                    '"min_relative_gain_vs_lag":-0.5,"origin_count":2,'
                    '"reason":"candidate_lost_at_least_one_inner_origin_to_lag"}')
    for candidate, source in [("shared_drift", "hierarchical_reconciliation"), ("ferrolinde_lag", "other")]:
        assert n.forecast_lag_origin_consistency_guard_value(candidate, source, [1, 1], [2, 2]) is None


@pytest.mark.parametrize(
    "function, source, season, horizon, expected",
    [
        ("include", "classical_competition", 12, 24, True),
        ("include", "classical_competition", 12, 25, False),
        ("include", "classical_competition", 7, 1, False),
        ("include", "hierarchical_reconciliation", 7, 100, True),
        ("include", "classical_competition_full", 0, 0, True),
        ("include", "other", 1, 1, False),
        ("spine", "low_frequency_competition", 1, 6, False),
        ("spine", "low_frequency_competition", 1, 7, True),
        ("spine", "low_frequency_competition", 12, 0, True),
        ("spine", "low_frequency_competition ", 12, 0, False),
    ],
)
def test_profile_rules(function, source, season, horizon, expected):
    rule = (n.forecast_include_autostats_candidate_value if function == "include"
            else n.forecast_requires_lag_spine_value)
    assert rule(source, season, horizon) is expected


@pytest.mark.parametrize(
    "args, expected",
    [(("ferrolinde_raw", 0.5), True), (("ferrolinde_raw", 0.4999), False), (("ferrolinde_raw",), False),
     (("ferrolinde_raw", NAN), False), (("ferrolinde_lag", 0.9), False), ((), False)],
)
def test_native_raw_confidence(args, expected):
    assert n.forecast_native_auto_raw_candidate_is_confident_value(*args) is expected


def test_vocabulary():
    shared = n.forecast_shared_candidate_names_value()
    assert shared == ["shared_seasonal_base", "shared_calendar_dom", "shared_calendar_elapsed_phase", "shared_drift",
                      "shared_half_drift", "shared_seasonal_drift", "shared_seasonal_cycle_drift_050",
                      "shared_seasonal_cycle_drift_075"]
    assert n.forecast_selectable_candidate_names_value("ferrolinde_lag", "rank_portfolio") == shared
    assert n.forecast_selectable_candidate_names_value("ferrolinde_auto_forecast", "rank_portfolio") == [
        "ferrolinde_lag", *shared, "shared_market_neutral_zero", "shared_elapsed_phase_rank_blend",
        "ferrolinde_point_auto"]
    ranks = [n.forecast_candidate_complexity_rank_value(name)
             for name in n.forecast_selectable_candidate_names_value("ferrolinde_auto_forecast",
                                                                     "hierarchical_reconciliation")]
    assert ranks == [0, 2, 10, 11, 4, 3, 5, 6, 7, 1, 14, 15, 16, 17, 19, 20, 20]


@pytest.mark.parametrize(
    "count, horizon, profile, expected",
    [(100, 7, None, [79, 86, 93]), (100, 7, "hierarchical_reconciliation", [86, 93]), (30, 7, None, [16, 23]),
     (9, 7, None, []), (60, 20, "rank_portfolio", [20, 40]), (100, 7, "Classical_Competition", [86, 93]),
     (50, 10, None, [20, 30, 40]), (30, 10, None, [20]), (12, 10, None, []),
     (50, 10, "hierarchical_reconciliation", [30, 40])],
)
def test_validation_cutoffs(count, horizon, profile, expected):
    assert n.forecast_candidate_validation_cutoff_indices_value(count, horizon, profile) == expected


def test_validation_cutoffs_refuse_a_zero_horizon():
    with pytest.raises(ValueError, match="^invalid input: candidate validation horizon must be positive$"):
        n.forecast_candidate_validation_cutoff_indices_value(0, 0)


def test_validation_ensemble_weights():
    assert n.forecast_validation_ensemble_weights_value({"a": 0.0, "b": 0.0, "c": 1.0}) == {"a": 0.5, "b": 0.5}
    weights = n.forecast_validation_ensemble_weights_value({"b": 2.0, "a": 1.0})
    assert list(weights) == ["a", "b"]
    assert weights == pytest.approx({"a": 0.8, "b": 0.2}, abs=1e-15)
    scores = {name: score for name, score in zip("abcdef", [6.0, 5.0, 4.0, 3.0, 2.0, 1.0])}
    weights = n.forecast_validation_ensemble_weights_value(scores)
    kept = np.array([1.0, 2.0, 3.0, 4.0])
    expected = (1.0 / kept) ** 2 / np.sum((1.0 / kept) ** 2)
    assert list(weights) == ["c", "d", "e", "f"]
    np.testing.assert_allclose([weights[k] for k in "fedc"], expected, rtol=1e-15)
    for scores, message in [({}, "validation ensemble requires at least one candidate score"),
                            ({" ": 1.0}, "validation ensemble candidate names must be non-empty"),
                            ({"a": 1.0, "b": -1.0}, "validation ensemble score for 'b' must be finite and non-negative")]:
        with pytest.raises(ValueError, match=f"^invalid input: {message}$"):
            n.forecast_validation_ensemble_weights_value(scores)


def test_candidate_generators():
    assert n.forecast_trend_candidate_value([5.0], 3, 7, "no such mode") == 5.0
    assert n.forecast_trend_candidate_value([1.0, 2.0, 3.0], 2, 1, "drift") == 5.0
    assert n.forecast_trend_candidate_value([1.0, 2.0, 3.0], 2, 1, "half_drift") == 4.0
    assert n.forecast_trend_candidate_value([1.0, 2.0, 3.0, 4.0], 1, 1, "seasonal_cycle_drift_abc") == 4.0
    with pytest.raises(ValueError, match="^invalid input: unsupported trend candidate mode 'seasonal_cycle_drift_abc'$"):
        n.forecast_trend_candidate_value([1.0, 2.0, 3.0, 4.0], 1, 2, "seasonal_cycle_drift_abc")
    assert n.forecast_seasonal_naive_candidate_value([1.0, 2.0], 5) == 2.0
    assert n.forecast_seasonal_naive_candidate_value([1.0, 2.0, 3.0, 4.0], 3) == 2.0
    with pytest.raises(ValueError, match="^invalid input: seasonal naive candidate season_length must be positive$"):
        n.forecast_seasonal_naive_candidate_value([1.0], 0)
    with pytest.raises(ValueError, match="^invalid input: seasonal naive candidate requires non-empty history$"):
        n.forecast_seasonal_naive_candidate_value([], 0)
    assert n.forecast_weighted_blend_candidate_value([1.0], [3.0], 0.25) == [2.5]
    with pytest.raises(ValueError, match="^invalid input: weighted blend forecast weight must be finite and between 0 and 1$"):
        n.forecast_weighted_blend_candidate_value([1.0], [3.0], 1.5)
    values = [float(v) for v in range(1, 11)]
    assert n.forecast_calendar_profile_candidate_value(values, [1] * 10, 2, "day_of_month") == values[-7]
    assert n.forecast_calendar_profile_candidate_value([4.0, 5.0], [1, 2], 3, "day_of_month") == 5.0
    assert n.forecast_calendar_profile_candidate_value(values, list(range(1, 11)), 3, "day_of_month") == 3.0
    with pytest.raises(ValueError, match="^invalid input: calendar profile candidate history values and day indexes must align$"):
        n.forecast_calendar_profile_candidate_value(values, [1], 3, "day_of_month")
    with pytest.raises(OverflowError):
        n.forecast_calendar_profile_candidate_value(values, [1] * 10, 2**32, "day_of_month")
    with pytest.raises(TypeError, match="values"):
        n.forecast_trend_candidate_value("123", 1, 1, "drift")


def test_ordered_nonnegative_weights():
    assert n.ordered_nonnegative_weights_value(["b", "a"], [("a", -1.0)]) == {"a": 1.0, "b": 1.0}
    weights = n.ordered_nonnegative_weights_value(["b", "a", "b"], [("a", 2.0), ("a", 3.0)])
    assert list(weights.items()) == [("a", 3.0), ("b", 0.0)]
    with pytest.raises(ValueError, match="^invalid input: ordered weights require at least one id$"):
        n.ordered_nonnegative_weights_value([], [])
    with pytest.raises(TypeError, match="raw_weights"):
        n.ordered_nonnegative_weights_value(["a"], [["a", 1.0]])


# Validation gating through the test hook: scores are (expert, series_id, horizon, metric, value).

def overall(scores):
    return [(expert, None, None, "rmse", value) for expert, value in scores.items()]


def capped_simplex_projection(weights, low, high):
    """The Euclidean projection onto {low <= x <= high, sum x = 1}, by SLSQP."""
    result = minimize(lambda x: 0.5 * np.sum((x - weights) ** 2), np.clip(weights, low, high), jac=lambda x: x - weights,
                      bounds=[(low, high)] * len(weights), method="SLSQP",
                      constraints=[{"type": "eq", "fun": lambda x: np.sum(x) - 1.0, "jac": lambda x: np.ones_like(x)}],
                      options={"ftol": 1e-15, "maxiter": 500})
    assert result.success
    return result.x


@pytest.mark.parametrize("seed", range(8))
def test_gating_bounds_match_the_capped_simplex_projection(testing, seed):
    rng = np.random.default_rng(seed)
    count = int(rng.integers(3, 9))
    scores = {f"e{index}": float(value) for index, value in enumerate(rng.gamma(1.5, 1.0, count))}
    low = float(rng.uniform(0.0, 0.8 / count))
    high = float(rng.uniform(1.2 / count, 1.0))
    names = sorted(scores)
    inverse = np.array([1.0 / max(scores[name], 1e-9) for name in names])
    expected = capped_simplex_projection(inverse / inverse.sum(), low, high)
    weights = testing.gating_weights(overall(scores), "rmse", weight_bounds=(low, high))
    assert list(weights) == names
    got = np.array([weights[name] for name in names])
    np.testing.assert_allclose(got, expected, atol=1e-7)
    assert abs(got.sum() - 1.0) <= 1e-12
    assert np.all(got >= low - 1e-15) and np.all(got <= high + 1e-15)


def test_gating_rules(testing):
    gate = testing.gating_weights
    assert gate(overall({"a": 2.0}), "rmse") == {"a": 1.0}
    with pytest.raises(ValueError, match="^invalid input: gating weight bounds cannot satisfy the number of selected experts$"):
        gate(overall({"a": 2.0}), "rmse", weight_bounds=(0.2, 0.5))
    assert gate(overall({"base": 1.0, "x": 0.95}), "rmse", baseline="base", baseline_displacement_gain=0.1) == \
        {"base": 1.0}
    assert gate(overall({"a": 0.5, "b": 1.0}), "rmse", hard_winner_relative_gain=0.2) == {"a": 1.0}
    assert gate(overall({"b": 1.0, "a": 1.0}), "rmse", top_k=1) == {"a": 1.0}
    scores = [("overall", None, None, "rmse", 1.0), ("step", None, 2, "rmse", 1.0), ("series", "s", None, "rmse", 1.0)]
    assert gate(scores, "rmse", series_id="t", horizon=2) == {"step": 1.0}
    assert gate(scores, "rmse", series_id="s", horizon=3) == {"series": 1.0}
    with pytest.raises(ValueError, match="^invalid input: no validation scores found for gating metric 'mae'$"):
        gate(scores, "mae")
    with pytest.raises(ValueError, match="^invalid input: duplicate validation score entry$"):
        gate(scores + [("step", None, 2, "rmse", 5.0)], "rmse")
