"""The sequence module functions: their JSON readers and messages, and their numbers against
independent references: brute-force path enumeration (scipy's logsumexp) for the reference-path
decoders, a numpy linear Kalman filter and RTS smoother for the filters on a linear reference
curve, and numpy replicas of the validation-derived and constrained blend weights."""

import inspect
import itertools
import json
import re

import numpy as np
import pytest
from scipy.special import logsumexp

from ferrolinde import _native as n


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


def series_json(targets, suffix, series_id="s", positions=None, **first_row):
    count = len(targets) + suffix
    positions = list(range(count)) if positions is None else positions
    rows = []
    for index in range(count):
        row = {"row_id": f"r{index}", "position": positions[index]}
        if index < len(targets):
            row["target"] = targets[index]
        rows.append(row)
    rows[0].update(first_row)
    return {"series_id": series_id, "rows": rows}


def test_signatures():
    assert str(inspect.signature(n.sequence_blend_value)) == \
        "(candidates_json, weights_json=None, actuals_json=None, mode='fixed')"
    assert str(inspect.signature(n.sequence_state_space_value)) == \
        "(series_json, reference_json, config_json=None, method='ekf')"
    assert str(inspect.signature(n.sequence_reference_path_viterbi_value)) == \
        "(series_json, reference_json, config_json=None)"


# ---- Sequence frame validation ------------------------------------------------------------------

def test_validate_reports_prefix_and_prediction_rows():
    frame = {"series": [series_json([1.0, 2.0], 2, "b"), series_json([3.0], 1, "a")]}
    assert n.sequence_validate_value(dumps(frame)) == (
        '{"series":[{"known_prefix_rows":2,"prediction_row_ids":["r2","r3"],"series_id":"b"},'
        '{"known_prefix_rows":1,"prediction_row_ids":["r1"],"series_id":"a"}]}')


@pytest.mark.parametrize(
    "frame, message",
    [
        ({"series": []}, "sequence frame requires at least one series"),
        ({"series": [series_json([1.0, 2.0], 0)]}, "prediction suffix must be nonempty"),
        ({"series": [series_json([], 2)]}, "known prefix must be nonempty"),
        ({"series": [{"series_id": "s", "rows": [{"row_id": "a", "position": 0, "target": 1},
                                                  {"row_id": "b", "position": 1},
                                                  {"row_id": "c", "position": 2, "target": 1}]}]},
         "target leakage: prediction rows must not contain targets after the known prefix"),
        ({"series": [series_json([1.0], 1), series_json([1.0], 1)]}, "duplicate sequence series_id 's'"),
    ],
)
def test_validate_refusals(frame, message):
    with pytest.raises(ValueError, match=f"^invalid input: {message}$"):
        n.sequence_validate_value(dumps(frame))


# ---- Readers and their messages -------------------------------------------------------------------

SERIES = dumps(series_json([1.0], 1))
REFERENCE = dumps({"axis": [0.0, 1.0], "signal": [0.0, 1.0]})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: n.sequence_validate_value("{}"), "invalid sequence frame: missing field `series`"),
        (lambda: n.sequence_state_space_value('{"series_id":"s"}', REFERENCE),
         "invalid sequence series: missing field `rows`"),
        (lambda: n.sequence_state_space_value(SERIES, '{"axis":[0,null],"signal":[0,1]}'),
         "invalid reference signal: invalid type: null, expected f64"),
        (lambda: n.sequence_state_space_value(SERIES, REFERENCE, '{"initial_axis_variance":1}'),
         "invalid state-space config: missing field `initial_rate_variance`"),
        (lambda: n.sequence_reference_path_viterbi_value(SERIES, REFERENCE, "{}"),
         "invalid reference path config: missing field `emission_scale`"),
        (lambda: n.sequence_reference_path_posterior_mean_value(SERIES, "[[0,1]]"),
         "invalid reference signal: invalid length 1, expected struct ReferenceSignal with 2 elements"),
        (lambda: n.sequence_blend_value('[{"name":"a"}]'), "invalid sequence candidates: missing field `predictions`"),
        (lambda: n.sequence_blend_value("[]", '{"a":"1"}'), 'invalid blend weights: invalid type: string "1", expected f64'),
        (lambda: n.sequence_blend_value("[]", None, "[1]", "validation"),
         "invalid sequence actuals: invalid type: integer `1`, expected struct SequenceCandidatePrediction"),
        (lambda: n.sequence_group_error_summary_value("{}"),
         "invalid group prediction rows: invalid type: map, expected a sequence"),
        (lambda: n.sequence_validate_oof_meta_training_value('[{"group_id":"g"}] x'), "invalid OOF rows: "),
        (lambda: n.sequence_generate_group_oof_candidate_rows_value('{"validation_group_id":"g","validation_group_id":"h"}'),
         "invalid OOF fold: duplicate field `validation_group_id`"),
        (lambda: n.sequence_validate_value('{"series":[{"series_id":"s","rows":[["r",1]]}]}'),
         "invalid sequence frame: invalid length 2, expected struct SequenceRow with 6 elements"),
        (lambda: n.sequence_validate_value('{"series":[]} {}'), "invalid sequence frame: trailing characters"),
        (lambda: n.sequence_validate_value('{"series":[{"series_id":"s","rows":[{"row_id":"r","position":"1"}]}]}'),
         'invalid sequence frame: invalid type: string "1", expected f64'),
    ],
)
def test_reader_messages_carry_their_prefix_and_position(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    text = str(raised.value)
    assert text.startswith(message)
    assert " at line 1 column " in text


def test_readers_skip_unknown_keys_and_take_the_array_form():
    frame = {"series": [{"series_id": "s", "comment": [1, {"x": None}],
                         "rows": [["r0", 0.5, 1.2, None, None, None], {"row_id": "r1", "position": 1, "Target": 2}]}]}
    assert json.loads(n.sequence_validate_value(dumps(frame)))["series"][0]["prediction_row_ids"] == ["r1"]


def test_json_arguments_must_be_text():
    with pytest.raises(TypeError, match="frame_json"):
        n.sequence_validate_value(b"{}")
    with pytest.raises(TypeError, match="method"):
        n.sequence_state_space_value(SERIES, REFERENCE, None, None)


# ---- State-space filters against a numpy linear Kalman filter ------------------------------------

INTERCEPT, SLOPE = 2.0, 1.5
LINE = {"axis": [-1000.0, 1000.0], "signal": [INTERCEPT - 1000.0 * SLOPE, INTERCEPT + 1000.0 * SLOPE]}
CONFIG = {"initial_axis_variance": 0.7, "initial_rate_variance": 0.4, "axis_process_variance": 0.02,
          "rate_process_variance": 0.01, "signal_observation_variance": 0.3, "rate_observation_variance": None,
          "sigma_point_alpha": 0.5, "sigma_point_beta": 2.0, "sigma_point_kappa": 1.0}


def numpy_kalman(positions, targets, start, config):
    """Linear Kalman filter with F = [[1, dt], [0, 1]], H = [slope, 0], then the RTS smoother."""
    h = np.array([[SLOPE, 0.0]])
    q = np.diag([config["axis_process_variance"], config["rate_process_variance"]])
    r = config["signal_observation_variance"]
    x = np.array([start, 0.0])
    p = np.diag([config["initial_axis_variance"], config["initial_rate_variance"]])
    filtered, predicted, transitions, innovations = [], [], [], []
    log_likelihood = 0.0
    for index, position in enumerate(positions):
        f = np.eye(2)
        if index > 0:
            f = np.array([[1.0, position - positions[index - 1]], [0.0, 1.0]])
            x = f @ x
            p = f @ p @ f.T + q
        predicted.append((x.copy(), p.copy()))
        transitions.append(f)
        if index < len(targets):
            s = (h @ p @ h.T).item() + r
            gain = (p @ h.T / s).ravel()
            y = targets[index] - (INTERCEPT + SLOPE * x[0])
            x = x + gain * y
            p = p - np.outer(gain, h @ p)
            log_likelihood -= 0.5 * (y * y / s + np.log(2 * np.pi * s))
            innovations.append((y, s))
        else:
            innovations.append((None, None))
        filtered.append((x.copy(), p.copy()))
    smoothed = [filtered[-1]]
    for index in range(len(positions) - 2, -1, -1):
        x_f, p_f = filtered[index]
        x_p, p_p = predicted[index + 1]
        gain = p_f @ transitions[index + 1].T @ np.linalg.inv(p_p)
        x_s, p_s = smoothed[0]
        smoothed.insert(0, (x_f + gain @ (x_s - x_p), p_f + gain @ (p_s - p_p) @ gain.T))
    return filtered, smoothed, innovations, log_likelihood


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("method", ["ekf", "rts", "continuation"])
def test_linear_reference_filters_equal_the_numpy_kalman_filter(seed, method):
    rng = np.random.default_rng(seed)
    known, suffix = 12, 5
    positions = np.cumsum(rng.uniform(0.3, 2.0, known + suffix)).tolist()
    targets = (INTERCEPT + SLOPE * (3.0 + 0.8 * np.array(positions[:known])) + rng.normal(0, 0.5, known)).tolist()
    start = 3.0
    series = series_json(targets, suffix, positions=positions, reference_axis=start)
    result = json.loads(n.sequence_state_space_value(dumps(series), dumps(LINE), dumps(CONFIG), method))
    filtered, smoothed, innovations, log_likelihood = numpy_kalman(positions, targets, start, CONFIG)
    states = smoothed if method == "rts" else filtered
    rows = range(known, known + suffix) if method == "continuation" else range(known + suffix)
    assert [point["row_id"] for point in result["points"]] == [f"r{row}" for row in rows]
    for point, row in zip(result["points"], rows):
        x, p = states[row]
        assert point["predicted_axis"] == pytest.approx(x[0], rel=1e-9, abs=1e-9)
        assert point["predicted_rate"] == pytest.approx(x[1], rel=1e-9, abs=1e-9)
        assert point["predicted_signal"] == pytest.approx(INTERCEPT + SLOPE * x[0], rel=1e-9)
        np.testing.assert_allclose(point["covariance"], p, rtol=1e-8, atol=1e-12)
        y, s = innovations[row]
        assert point["innovation"] == (None if y is None else pytest.approx(y, rel=1e-9, abs=1e-9))
        assert point["innovation_variance"] == (None if s is None else pytest.approx(s, rel=1e-9))
    expected_likelihood = 0.0 if method == "continuation" else log_likelihood
    assert result["log_likelihood"] == pytest.approx(expected_likelihood, rel=1e-9)


def test_unscented_filter_agrees_on_a_line():
    positions = [0.0, 1.0, 2.5, 3.0, 4.5]
    series = series_json([5.0, 6.1, 7.4], 2, positions=positions, reference_axis=2.0)
    ekf = json.loads(n.sequence_state_space_value(dumps(series), dumps(LINE), dumps(CONFIG), "ekf"))
    ukf = json.loads(n.sequence_state_space_value(dumps(series), dumps(LINE), dumps(CONFIG), "ukf_reference"))
    for a, b in zip(ekf["points"], ukf["points"]):
        assert a["predicted_axis"] == pytest.approx(b["predicted_axis"], rel=1e-12)
        np.testing.assert_allclose(a["covariance"], b["covariance"], rtol=1e-10)
    assert ekf["log_likelihood"] == pytest.approx(ukf["log_likelihood"], rel=1e-12)


def test_state_space_method_names():
    series = dumps(series_json([1.0, 1.2], 2))
    reference = dumps({"axis": [0.0, 1.0, 2.0], "signal": [0.0, 1.0, 1.5]})
    ekf = n.sequence_state_space_value(series, reference)
    assert n.sequence_state_space_value(series, reference, None, " EKF\t") == ekf
    assert n.sequence_state_space_value(series, reference, method="forward_ekf") == ekf
    assert n.sequence_state_space_value(series, reference, method="RTS_Smoother") == \
        n.sequence_state_space_value(series, reference, method="rts")
    with pytest.raises(ValueError, match="^invalid input: unknown sequence state-space method forward-ekf$"):
        n.sequence_state_space_value(series, reference, method="Forward-EKF")
    config = dict(CONFIG)
    del config["rate_observation_variance"]
    json.loads(n.sequence_state_space_value(series, reference, dumps(config)))


def test_state_space_non_finite_innovation_is_null():
    # The target lies further from the flat curve than a double reaches: the innovation overflows.
    series = series_json([1.7e308], 1, reference_axis=0.0)
    reference = {"axis": [0.0, 1.0], "signal": [-1e308, -1e308]}
    point = json.loads(n.sequence_state_space_value(dumps(series), dumps(reference)))["points"][0]
    assert point["innovation"] is None
    assert point["innovation_variance"] == 0.01


@pytest.mark.parametrize(
    "config, message",
    [
        ({**CONFIG, "initial_axis_variance": 0}, "initial_axis_variance must be finite and positive"),
        ({**CONFIG, "sigma_point_kappa": -2}, "sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive"),
    ],
)
def test_state_space_configuration_refusals(config, message):
    with pytest.raises(ValueError, match="^" + re.escape(f"invalid input: {message}") + "$"):
        n.sequence_state_space_value(SERIES, REFERENCE, dumps(config))


# ---- Reference paths against brute-force enumeration ----------------------------------------------

def path_costs(targets, row_count, axis, signal, config):
    """Every knot path with its cost (emission, start prior and squared steps, no curvature)."""
    axis, signal = np.asarray(axis), np.asarray(signal)
    df, scale = config["student_t_df"], config["emission_scale"]
    emission = np.zeros((row_count, len(axis)))
    for row, target in enumerate(targets):
        z = (target - signal) / scale
        emission[row] = (df + 1) / 2 * np.log1p(z * z / df)
    start = np.zeros(len(axis)) if config["start_axis"] is None else \
        config["start_penalty"] * (axis - config["start_axis"]) ** 2
    paths = np.array(list(itertools.product(range(len(axis)), repeat=row_count)))
    costs = start[paths[:, 0]] + emission[np.arange(row_count), paths].sum(axis=1)
    costs += config["transition_penalty"] * (np.diff(axis[paths], axis=1) ** 2).sum(axis=1)
    return paths, costs


PATH_CASES = [
    ([1.0, 2.5, 2.2], 2, [0.0, 0.5, 1.5, 3.0], [1.0, 2.0, 4.0, 3.0],
     {"emission_scale": 0.7, "student_t_df": 3.0, "transition_penalty": 0.2, "smoothness_penalty": 0.0,
      "start_axis": 1.0, "start_penalty": 0.5}),
    ([0.3, -0.4, 0.9, 1.6], 2, [-1.0, 0.0, 1.0, 2.0, 2.5], [-0.5, 0.0, 1.0, 1.5, 1.0],
     {"emission_scale": 0.4, "student_t_df": 4.0, "transition_penalty": 1.3, "smoothness_penalty": 0.0,
      "start_axis": None, "start_penalty": 0.0}),
    ([2.0, 2.1], 3, [0.0, 1.0, 2.0], [2.0, 2.05, 1.0],
     {"emission_scale": 1.0, "student_t_df": 4.0, "transition_penalty": 0.01, "smoothness_penalty": 0.0,
      "start_axis": None, "start_penalty": 0.0}),
]


@pytest.mark.parametrize("targets, suffix, axis, signal, config", PATH_CASES)
def test_viterbi_is_the_cheapest_path(targets, suffix, axis, signal, config):
    series = dumps(series_json(targets, suffix))
    result = json.loads(n.sequence_reference_path_viterbi_value(series, dumps({"axis": axis, "signal": signal}),
                                                                dumps(config)))
    paths, costs = path_costs(targets, len(targets) + suffix, axis, signal, config)
    best = int(np.argmin(costs))
    assert result["score"] == pytest.approx(costs[best], rel=1e-12, abs=1e-12)
    assert [point["axis"] for point in result["points"]] == [axis[knot] for knot in paths[best]]
    assert [point["signal"] for point in result["points"]] == [signal[knot] for knot in paths[best]]


@pytest.mark.parametrize("targets, suffix, axis, signal, config", PATH_CASES)
def test_posterior_mean_is_the_marginal_mean(targets, suffix, axis, signal, config):
    series = dumps(series_json(targets, suffix))
    reference = dumps({"axis": axis, "signal": signal})
    with_bend = dict(config, smoothness_penalty=7.0)
    result = json.loads(n.sequence_reference_path_posterior_mean_value(series, reference, dumps(with_bend)))
    paths, costs = path_costs(targets, len(targets) + suffix, axis, signal, config)
    weights = np.exp(-costs - logsumexp(-costs))
    means = weights @ np.asarray(axis)[paths]
    assert result["score"] == 0.0
    for point, mean in zip(result["points"], means):
        assert point["axis"] == pytest.approx(mean, rel=1e-9, abs=1e-12)
        assert point["signal"] == pytest.approx(np.interp(mean, axis, signal), rel=1e-9, abs=1e-12)


def test_reference_path_defaults_and_refusals():
    series = dumps(series_json([1.0, 1.1], 1))
    reference = dumps({"axis": [0.0, 1.0, 2.0], "signal": [0.0, 1.0, 2.0]})
    default = n.sequence_reference_path_viterbi_value(series, reference)
    assert n.sequence_reference_path_viterbi_value(series, reference, None) == default
    explicit = {"emission_scale": 1.0, "student_t_df": 4.0, "transition_penalty": 0.01, "smoothness_penalty": 0.0,
                "start_axis": None, "start_penalty": 0.0}
    assert n.sequence_reference_path_viterbi_value(series, reference, dumps(explicit)) == default
    with pytest.raises(ValueError, match="^invalid input: student_t_df must be finite and positive$"):
        n.sequence_reference_path_posterior_mean_value(series, reference, dumps(dict(explicit, student_t_df=0)))
    with pytest.raises(ValueError, match="^invalid input: reference axis must be strictly monotonic and deduplicated$"):
        n.sequence_reference_path_viterbi_value(series, dumps({"axis": [0.0, 0.0], "signal": [0.0, 1.0]}))


# ---- Blending ---------------------------------------------------------------------------------------

def candidate(name, values, series_id="s"):
    return {"name": name, "predictions": [{"series_id": series_id, "row_id": f"r{index}", "value": value}
                                          for index, value in enumerate(values)]}


def actuals(values, series_id="s"):
    return [{"series_id": series_id, "row_id": f"r{index}", "value": value} for index, value in enumerate(values)]


def test_fixed_blend_sums_without_rescaling():
    candidates = dumps([candidate("a", [1.0, 2.0]), candidate("b", [3.0, 6.0])])
    result = json.loads(n.sequence_blend_value(candidates, '{"a":1,"b":1}', mode=" Fixed\n"))
    assert result == {"predictions": [{"row_id": "r0", "series_id": "s", "value": 4.0},
                                      {"row_id": "r1", "series_id": "s", "value": 8.0}],
                      "weights": {"a": 1.0, "b": 1.0}}
    single = n.sequence_blend_value(dumps([{"name": "c", "predictions": [{"series_id": "s", "row_id": "r",
                                                                          "value": 2}]}]), '{"c":1}')
    assert single == '{"predictions":[{"row_id":"r","series_id":"s","value":2.0}],"weights":{"c":1.0}}'


def test_blend_rows_come_out_sorted():
    rows = [{"series_id": s, "row_id": r, "value": 1.0} for s, r in [("b", "1"), ("a", "9"), ("a", "10")]]
    result = json.loads(n.sequence_blend_value(dumps([{"name": "a", "predictions": rows}]), '{"a":2}'))
    assert [(row["series_id"], row["row_id"]) for row in result["predictions"]] == [("a", "10"), ("a", "9"), ("b", "1")]


@pytest.mark.parametrize(
    "args, exception, message",
    [
        (("not json", None, None, "bogus"), ValueError, "invalid sequence candidates: "),
        (("[]", None, None, "validation-derived"), ValueError, "unknown sequence blend mode validation-derived"),
        (("[]", None, None, "fixed"), ValueError, "fixed sequence blending requires weights_json"),
        (("[]", '{"a":1}', None, "constrained"), ValueError, "validation-derived sequence blending requires actuals_json"),
        ((dumps([candidate("a", [1.0])]), '{"a":1,"c":1}'), ValueError,
         "invalid input: blend weight references unknown candidate 'c'"),
        ((dumps([candidate("a", [1.0]), candidate("b", [1.0])]), '{"a":1}'), ValueError,
         "invalid input: missing blend weight for candidate 'b'"),
        ((dumps([candidate("a", [1.0])]), '{"a":0,"b":-0.0}'), ValueError,
         "invalid input: sequence blend requires at least one positive weight"),
        ((dumps([candidate("a", [1.0]), candidate("b", [1.0, 2.0])]), '{"a":1,"b":1}'), ValueError,
         "invalid input: candidate 'b' is not aligned to ensemble rows"),
        ((dumps([candidate("a", [1.0])]), None, dumps(actuals([1.0, 2.0])), "validation"), ValueError,
         "invalid input: candidate 'a' is not aligned to validation actual rows"),
    ],
)
def test_blend_refusals_in_order(args, exception, message):
    with pytest.raises(exception) as raised:
        n.sequence_blend_value(*args)
    assert str(raised.value).startswith(message)


def numpy_validation_weights(predictions, actual):
    mse = {name: np.mean((np.asarray(values) - actual) ** 2) for name, values in predictions.items()}
    raw = {name: 1.0 / max(value, 1e-12) for name, value in mse.items()}
    total = sum(raw[name] for name in sorted(raw))
    return {name: raw[name] / total for name in sorted(raw)}


def numpy_constrained_weights(predictions, actual):
    """The fixed-step projected descent, stopping where a step would zero every weight."""
    names = sorted(predictions)
    matrix = np.array([predictions[name] for name in names])
    weights = np.array([numpy_validation_weights(predictions, actual)[name] for name in names])
    for _ in range(200):
        residual = weights @ matrix - actual
        gradient = np.array([np.sum(2.0 * residual * row) for row in matrix]) / len(actual)
        stepped = np.maximum(weights - 0.05 * gradient, 0.0)
        if np.all(stepped == 0.0):
            break
        weights = stepped / stepped.sum()
    return dict(zip(names, weights))


BLEND_DATA = [
    # Ordinary values near 10: both candidates overshoot and the first step would zero every weight.
    ({"high": [11.5, 12.6, 11.1, 12.0], "low": [11.2, 12.1, 10.8, 11.4]}, [10.0, 11.0, 9.5, 10.4]),
    # Candidates on both sides of the actuals.
    ({"high": [10.5, 11.6, 10.1, 11.0], "low": [9.4, 10.3, 9.0, 9.9], "mid": [10.1, 10.9, 9.6, 10.3]},
     [10.0, 11.0, 9.5, 10.4]),
    # Small values: a long descent.
    ({"a": [0.1, 0.3, 0.2], "b": [0.3, 0.1, 0.25], "c": [0.0, 0.5, 0.1]}, [0.12, 0.28, 0.2]),
]


@pytest.mark.parametrize("predictions, actual", BLEND_DATA)
@pytest.mark.parametrize("mode", ["validation_derived", "constrained_nonnegative_linear_blend"])
def test_derived_weights_equal_the_numpy_replicas(predictions, actual, mode):
    candidates = dumps([candidate(name, values) for name, values in predictions.items()])
    result = json.loads(n.sequence_blend_value(candidates, None, dumps(actuals(actual)), mode))
    replica = numpy_validation_weights if mode == "validation_derived" else numpy_constrained_weights
    expected = replica(predictions, np.asarray(actual))
    assert list(result["weights"]) == sorted(predictions)
    for name, weight in expected.items():
        assert result["weights"][name] == pytest.approx(weight, rel=1e-9, abs=1e-12)
    blended = sum(expected[name] * np.asarray(values) for name, values in predictions.items())
    np.testing.assert_allclose([row["value"] for row in result["predictions"]], blended, rtol=1e-9)
    assert sum(result["weights"].values()) == pytest.approx(1.0, abs=1e-15)


def test_a_perfect_candidate_takes_almost_all_weight():
    result = json.loads(n.sequence_blend_value(dumps([candidate("exact", [1.0, 2.0]), candidate("off", [1.5, 2.5])]),
                                               None, dumps(actuals([1.0, 2.0])), "VALIDATION"))
    assert result["weights"]["exact"] == pytest.approx(1.0, abs=1e-10)


# ---- Group errors and out-of-fold rows ----------------------------------------------------------------

def test_group_error_summary():
    rows = [{"group_id": "g", "row_id": "a", "actual": 1.0, "prediction": 0.0},
            {"group_id": "g", "row_id": "a", "actual": 0.0, "prediction": 3.0},
            {"group_id": "b", "row_id": "x", "actual": 0.0, "prediction": 2.0}]
    assert n.sequence_group_error_summary_value(dumps(rows)) == \
        '{"b":{"count":1,"rmse":2.0,"mae":2.0},"g":{"count":2,"rmse":2.23606797749979,"mae":2.0}}'
    with pytest.raises(ValueError, match="^invalid input: group predictions must be nonempty$"):
        n.sequence_group_error_summary_value("[]")
    with pytest.raises(ValueError, match="^invalid input: group prediction ids must be non-empty$"):
        n.sequence_group_error_summary_value(dumps([dict(rows[0], group_id=" ")]))


def oof_fold():
    return {"validation_group_id": "g", "train_group_ids": ["h", " g "],
            "actuals": [{"series_id": "g", "row_id": "9", "value": 1.0}, {"series_id": "g", "row_id": "10", "value": 2.0}],
            "candidates": [{"name": "m1", "predictions": [{"series_id": "g", "row_id": "10", "value": 2.5},
                                                          {"series_id": "g", "row_id": "9", "value": 0.5}]},
                           {"name": "m0", "predictions": [{"series_id": "g", "row_id": "9", "value": 1.5},
                                                          {"series_id": "g", "row_id": "10", "value": 1.0}]}]}


def test_generated_oof_rows_round_trip_through_the_leakage_check():
    text = n.sequence_generate_group_oof_candidate_rows_value(dumps(oof_fold()))
    assert text == ('[{"group_id":"g","row_id":"10","actual":2.0,"candidate_predictions":{"m0":1.0,"m1":2.5},'
                    '"train_group_ids":["h"," g "]},{"group_id":"g","row_id":"9","actual":1.0,'
                    '"candidate_predictions":{"m0":1.5,"m1":0.5},"train_group_ids":["h"," g "]}]')
    assert n.sequence_validate_oof_meta_training_value(text) is None
    leaking = json.loads(text)
    leaking[1]["train_group_ids"].append("g")
    with pytest.raises(ValueError, match="^invalid input: leakage check failed: validation group 'g' appears in its "
                                         "training groups$"):
        n.sequence_validate_oof_meta_training_value(dumps(leaking))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda fold: fold["train_group_ids"].append("g"),
         "leakage check failed: validation group 'g' appears in its training groups"),
        (lambda fold: fold.update(train_group_ids=[]), "OOF train_group_ids must be nonempty"),
        (lambda fold: fold.update(train_group_ids=[""]), "OOF train_group_ids must be non-empty"),
        (lambda fold: fold["candidates"][1].update(name="m1"), "duplicate OOF candidate name 'm1'"),
        (lambda fold: fold["candidates"][1]["predictions"].pop(), "OOF candidate 'm0' is not aligned to validation actual rows"),
        (lambda fold: fold["actuals"][0].update(series_id="h"), "OOF actual series_id 'h' does not match validation group 'g'"),
    ],
)
def test_oof_fold_refusals(change, message):
    fold = oof_fold()
    change(fold)
    with pytest.raises(ValueError, match=f"^invalid input: {message}$"):
        n.sequence_generate_group_oof_candidate_rows_value(dumps(fold))


@pytest.mark.parametrize("target", [1e308, -1e308, 1.7e308])
def test_reference_path_costs_stay_finite_for_targets_near_the_float_range(target):
    # (target − signal)² leaves the float range, the Student-t cost does not: with df 4 and scale 1
    # it is 2.5·ln(1 + z²/4), computed here in 60-digit decimals.
    from decimal import Decimal, getcontext
    getcontext().prec = 60
    series = dumps({"series_id": "s", "rows": [{"row_id": "r0", "position": 0, "target": target},
                                               {"row_id": "r1", "position": 1}]})
    reference = dumps({"axis": [0.0, 1.0], "signal": [0.0, 1.0]})
    viterbi = json.loads(n.sequence_reference_path_viterbi_value(series, reference))
    z = Decimal(target)
    expected = Decimal("2.5") * (1 + z * z / 4).ln()
    assert viterbi["score"] == pytest.approx(float(expected), rel=1e-12)
    assert [point["axis"] for point in viterbi["points"]] == [0.0, 0.0]
    posterior = json.loads(n.sequence_reference_path_posterior_mean_value(series, reference))
    # Both knots are equally far from such a target: the posterior weighs them alike.
    assert [point["axis"] for point in posterior["points"]] == pytest.approx([0.5, 0.5])
