"""The deep family's decision selection, choice-set report, graph neural operator and operator
benchmark, against a selection oracle, scipy's softmax, scikit-learn's scores and a reference of
the operator's diffusion and blend."""

import functools
import json
import math
import operator
import random

import numpy as np
import pytest
from scipy.special import softmax
from sklearn.metrics import brier_score_loss, log_loss

from ferrolinde import _native

select = _native.deep_constrained_decision_select_value
report = _native.deep_choice_set_transformer_report_value
operator_predict = _native.deep_graph_neural_operator_predict_value


def ordered_sum(values, start=-0.0):
    """Left to right (Python's own sum() compensates its rounding since 3.12)."""
    return functools.reduce(operator.add, values, start)


# --- Decision selection -------------------------------------------------------------------------


def oracle(candidates, objective, constraints, ra, fallback):
    """The selection rules written out independently."""
    def num(c, key):
        value = c.get(key)
        return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None

    def first(c, *keys):
        return next((num(c, k) for k in keys if num(c, k) is not None), 0.0)

    def objective_value(c):
        r, u = first(c, "risk_score", "tail_risk"), first(c, "expected_utility", "utility")
        p, v = first(c, "response_probability", "calibrated_probability"), first(c, "expected_value", "candidate_value")
        table = {"max_score": (num(c, "score") if num(c, "score") is not None else u) - ra * r,
                 "expected_value": v - ra * r, "max_expected_value": v - ra * r, "min_expected_value": -v - ra * r,
                 "risk_adjusted_utility": u - (ra + 1.0) * r, "max_response_probability": p - ra * r,
                 "probability_weighted_value": p * v - ra * r}
        return table.get(objective, (u + p * v) - ra * r)

    def tail(c):  # both tail-risk bounds read "tail_risk", then "risk_score"
        return num(c, "tail_risk") if num(c, "tail_risk") is not None else num(c, "risk_score")

    metric = {"tail_risk": tail, "risk_score": lambda c: num(c, "risk_score"),
              "candidate_value": lambda c: num(c, "candidate_value"),
              "response_probability": lambda c: num(c, "response_probability")}
    soft = {"soft_max_tail_risk": ("tail_risk", 1), "soft_max_risk_score": ("risk_score", 1),
            "soft_max_candidate_value": ("candidate_value", 1), "soft_min_candidate_value": ("candidate_value", -1),
            "soft_min_response_probability": ("response_probability", -1)}
    hard = {"max_tail_risk": ("tail_risk", 1), "max_risk_score": ("risk_score", 1),
            "min_candidate_value": ("candidate_value", -1), "max_candidate_value": ("candidate_value", 1),
            "min_response_probability": ("response_probability", -1)}

    def penalty(c):
        terms = []
        for key in sorted(constraints):
            if key in soft:
                name, sign = soft[key]
                x = metric[name](c)
                terms.append(0.0 if sign > 0 and x is None else max(0.0, sign * ((x or 0.0) - constraints[key])))
        return 1000.0 * ordered_sum(terms, 0.0)

    def feasible(c):
        return all(metric[hard[k][0]](c) is not None and hard[k][1] * (constraints[k] - metric[hard[k][0]](c)) >= 0
                   for k in constraints if k in hard)

    groups = {}
    for c in candidates:
        groups.setdefault(c["decision_id"], []).append(c)
    out = []
    for decision in sorted(groups, key=str.encode):
        score = {id(c): objective_value(c) - penalty(c) for c in groups[decision]}
        pool = [c for c in groups[decision] if feasible(c)]
        reason = "constraints_satisfied" if pool else "fallback:" + fallback
        # Higher first under the total order: +0.0 before -0.0; ties by candidate id bytes.
        best = min(pool or groups[decision], key=lambda c: (-score[id(c)], math.copysign(1.0, score[id(c)]) < 0,
                                                             c["candidate_id"].encode()))
        out.append({"decision_id": decision, "candidate_id": best["candidate_id"],
                    "candidate_value": num(best, "candidate_value") or 0.0, "score": score[id(best)],
                    "reason_code": reason})
    return out


METRICS = ["candidate_value", "expected_value", "expected_utility", "utility", "score", "risk_score", "tail_risk",
           "response_probability", "calibrated_probability"]
OBJECTIVES = ["max_score", "expected_value", "max_expected_value", "min_expected_value", "risk_adjusted_utility",
              "max_response_probability", "probability_weighted_value", "anything_else"]
BOUNDS = ["max_tail_risk", "max_risk_score", "min_candidate_value", "max_candidate_value", "min_response_probability",
          "soft_max_tail_risk", "soft_max_risk_score", "soft_min_candidate_value", "soft_max_candidate_value",
          "soft_min_response_probability", "unrelated"]


@pytest.mark.parametrize("seed", range(12))
def test_selection_matches_the_oracle(seed):
    rng = random.Random(seed)
    candidates = []
    for index in range(rng.randint(1, 40)):
        candidate = {"decision_id": rng.choice(["b", "a", "B", "c10", "c9"]), "candidate_id": f"k{rng.randint(0, 30)}"}
        for key in rng.sample(METRICS, rng.randint(0, len(METRICS))):
            candidate[key] = rng.choice([round(rng.uniform(-2, 5), 3), rng.randint(-3, 9), "text", None, [1]])
        candidates.append(candidate)
    constraints = {key: round(rng.uniform(-1, 4), 2) for key in rng.sample(BOUNDS, rng.randint(0, 4))}
    objective = rng.choice(OBJECTIVES)
    ra = rng.choice([None, 0.0, 0.5, 2.0])
    got = json.loads(select(json.dumps(candidates), objective, json.dumps(constraints), "best", ra))
    assert got == oracle(candidates, objective, constraints, ra or 0.0, "best")


def test_selection_edge_cases():
    assert select("[]", "x", "{}", "raise") == "[]"
    candidates = [{"decision_id": "d", "candidate_id": "a", "candidate_value": 3, "tail_risk": 0.3},
                  {"decision_id": "d", "candidate_id": "b", "candidate_value": 5, "risk_score": 0.9}]
    text = json.dumps(candidates)
    assert select(text, "expected_value", "{}", "raise", None) == select(text, "expected_value", "{}", "raise", 0.0)
    assert select(text, "expected_value", "{}", "raise") == (
        '[{"decision_id":"d","candidate_id":"b","candidate_value":5.0,"score":5.0,'
        '"reason_code":"constraints_satisfied"}]')
    # The tail-risk bound reads "tail_risk" (a): within it; b falls back to its risk_score of 0.9.
    chosen = json.loads(select(text, "expected_value", '{"max_tail_risk": 0.5}', "raise"))
    assert chosen[0]["candidate_id"] == "a" and chosen[0]["reason_code"] == "constraints_satisfied"
    chosen = json.loads(select(text, "expected_value", '{"max_risk_score": 0.1}', "Raise"))
    assert chosen[0]["reason_code"] == "fallback:Raise" and chosen[0]["candidate_id"] == "b"
    with pytest.raises(ValueError, match="^invalid argument: no feasible candidates for decision d$"):
        select(text, "expected_value", '{"max_risk_score": 0.1}', "raise")
    with pytest.raises(ValueError, match="^invalid argument: risk_aversion must be a nonnegative finite value$"):
        select("[]", "x", "{}", "raise", -1.0)
    with pytest.raises(ValueError, match="^invalid argument: risk_aversion must be a nonnegative finite value$"):
        select("[]", "x", "{}", "raise", float("nan"))


@pytest.mark.parametrize("candidates, constraints, error, message", [
    ('{"decision_id": "d"}', "{}", ValueError, "invalid type: map, expected a sequence"),
    ("[1]", "{}", ValueError, "invalid type: integer `1`, expected a map"),
    ("[] x", "{}", ValueError, "trailing characters"),
    ("[]", '{"max_risk_score": "1"}', ValueError, "invalid type: string \"1\", expected f64"),
    ("[]", '{"max_risk_score": null}', ValueError, "invalid type: null, expected f64"),
    ('[{"candidate_id": "c"}]', "{}", ValueError, "^invalid argument: decision_id must be a string$"),
])
def test_selection_refusals(candidates, constraints, error, message):
    with pytest.raises(error, match=message):
        select(candidates, "x", constraints, "raise")


def test_selection_conversion_errors():
    with pytest.raises(TypeError, match="objective"):
        select("[]", 3, "{}", "raise")
    with pytest.raises(TypeError):
        select("[]", "x", "{}")


# --- Choice-set report --------------------------------------------------------------------------


def choice_candidates(seed):
    rng = random.Random(seed)
    candidates = []
    for decision in ("b", "a", "C"):
        count = rng.randint(1, 6)
        chosen = rng.randrange(count) if decision != "C" else None
        for index in range(count):
            candidate = {"decision_id": decision, "candidate_id": f"{decision}{index}",
                         "candidate_value": rng.randint(0, 9), "utility": round(rng.uniform(-1, 2), 3),
                         "response_probability": round(rng.uniform(0, 1), 2),
                         "candidate_features": [round(rng.uniform(-1, 1), 2) for _ in range(3)]}
            if index == chosen:
                candidate["chosen"] = True
            if rng.random() < 0.6:
                candidate["nest_id"] = rng.choice(["n1", "n2"])
            candidates.append(candidate)
    return candidates


def base_utility(c):
    harmonic = ordered_sum((0.07 / (i + 1)) * x for i, x in enumerate(c.get("candidate_features", [])))
    return (c["utility"] + c["response_probability"] * c["candidate_value"]) + harmonic


@pytest.mark.parametrize("seed, temperature", [(0, 1.0), (1, 0.5), (2, 3.0)])
def test_choice_set_against_scipy_and_sklearn(seed, temperature):
    candidates = choice_candidates(seed)
    result = json.loads(report(json.dumps(candidates), temperature, "increasing", "cpu"))
    rows = {row["candidate_id"]: row for row in result["predictions"]}
    assert [row["decision_id"] for row in result["predictions"]] == sorted(
        (c["decision_id"] for c in candidates), key=str.encode)
    pairs, chosen_rows = [], []
    for decision in sorted({c["decision_id"] for c in candidates}, key=str.encode):
        group = [c for c in candidates if c["decision_id"] == decision]
        u = [base_utility(c) + 0.05 * c["candidate_value"] for c in group]
        mean = ordered_sum(u) / len(u)
        scored = [(x - mean) * 0.15 + x for x in u]
        assert [rows[c["candidate_id"]]["utility"] for c in group] == scored
        probabilities = [rows[c["candidate_id"]]["choice_probability"] for c in group]
        np.testing.assert_allclose(probabilities, softmax(np.array(scored) / temperature), rtol=0, atol=1e-6)
        for c in group:
            nest = c.get("nest_id")
            members = [base_utility(m) for m in group if m.get("nest_id") == nest]
            expected = math.exp(base_utility(c)) / sum(math.exp(m) for m in members) if nest else None
            if expected is None:
                assert rows[c["candidate_id"]]["nested_probability"] is None
            else:
                assert rows[c["candidate_id"]]["nested_probability"] == pytest.approx(expected, rel=1e-12)
        best = max(range(len(group)), key=lambda i: (scored[i], [-ord(ch) for ch in group[i]["candidate_id"]]))
        assert group[best]["candidate_id"] in {entry["candidate_id"] for entry in result["counterfactual_best"]}
        chosen = [i for i, c in enumerate(group) if c.get("chosen") is True]
        if chosen:
            chosen_rows.append((chosen[0], probabilities))
            pairs += [(p, 1.0 if i == chosen[0] else 0.0) for i, p in enumerate(probabilities)]
    y, p = np.array([pair[1] for pair in pairs]), np.array([pair[0] for pair in pairs])
    assert result["calibration"]["brier"] == pytest.approx(brier_score_loss(y, p), abs=1e-12)
    # The f32 probabilities sum to one within 1e-7; scikit-learn wants them to sum to one exactly.
    choice_loss = sum(log_loss([index], [np.array(probabilities) / sum(probabilities)],
                               labels=range(len(probabilities)), normalize=False)
                      if len(probabilities) > 1 else 0.0 for index, probabilities in chosen_rows)
    independent = sum(math.log(len(probabilities)) for _, probabilities in chosen_rows)
    if independent > 0:
        assert result["benchmark"]["choice_set_log_loss"] == pytest.approx(choice_loss, abs=1e-6)
        assert result["benchmark"]["independent_response_log_loss"] == pytest.approx(independent, rel=1e-15)
        assert result["benchmark"]["log_loss_improvement"] == pytest.approx(independent - choice_loss, abs=1e-6)
    assert result["metadata"]["temperature"] == {1.0: "1", 0.5: "0.5", 3.0: "3"}[temperature]
    text = report(json.dumps(candidates), temperature, "increasing", "cpu")
    assert text == report(json.dumps(candidates), temperature, "increasing", "cpu")
    assert json.loads(text) == result


def test_choice_set_report_layout_and_refusals():
    text = report('[{"decision_id": "a", "candidate_id": "x", "candidate_value": 1, "nest_id": "n"},'
                  ' {"decision_id": "a", "candidate_id": "y", "candidate_value": 2}]')
    assert text.startswith('{"predictions":[{"decision_id":"a","candidate_id":"x","candidate_value":1.0,')
    assert '"nested_probability":1.0}' in text and '"nested_probability":null}' in text
    assert ',"calibration":{},"benchmark":{},"metadata":{"architecture":"choice_set_utility_softmax",' in text
    metadata = json.loads(text)["metadata"]
    assert metadata["backend_requested"] == "auto" and metadata["temperature"] == "1"
    with pytest.raises(ValueError, match="^invalid argument: choice-set candidates cannot be empty$"):
        report("[]")
    with pytest.raises(TypeError):
        report("[]", None)
    with pytest.raises(ValueError, match="^invalid argument: temperature must be finite and positive$"):
        report('[{"decision_id": "a"}]', 0.0)
    with pytest.raises(ValueError, match="^invalid argument: unsupported monotone mode Increasing$"):
        report('[{"decision_id": "a", "candidate_id": "x", "candidate_value": 1}]', 1.0, "Increasing")
    with pytest.raises(ValueError, match="^invalid argument: candidate_value is required$"):
        report('[{"decision_id": "a", "candidate_id": "x", "candidate_value": null}]')
    with pytest.raises(ValueError, match="unknown compute backend"):
        report('[{"decision_id": "a", "candidate_id": "x", "candidate_value": 1}]', backend="tpu")


# --- Graph neural operator ----------------------------------------------------------------------


def reference_operator(field, coordinates, edges, exogenous, smoothing, scale):
    """Diffusion with an implicit self-loop and the blend, in the library's order of operations."""
    n = len(field[0])
    future = []
    for t, x in enumerate(field):
        r, q = list(x), [1.0] * n
        for u, v, w in edges:
            r[v] += x[u] * w
            q[v] += abs(w)
        diffused = [r[v] / max(q[v], 1.0) for v in range(n)]
        previous = field[max(t - 1, 0)]
        row = []
        for v in range(n):
            e = 0.05 * exogenous[t][v] if t < len(exogenous) else 0.0
            positional = math.sin(2 * math.pi * coordinates[v][0]) + 0.25 * math.cos(2 * math.pi * coordinates[v][1])
            row.append(e + (((x[v] + (x[v] - previous[v])) * (1 - smoothing) + diffused[v] * smoothing)
                            + positional * scale))
        future.append(row)
    return future


def test_operator_matches_the_reference():
    rng = random.Random(5)
    field = [[rng.uniform(-2, 2) for _ in range(6)] for _ in range(5)]
    coordinates = [[rng.uniform(0, 1), rng.uniform(0, 1), 9.0] for _ in range(6)]
    edges = [(rng.randrange(6), rng.randrange(6), rng.uniform(-1.5, 1.5)) for _ in range(9)]
    exogenous = [[rng.uniform(0, 3) for _ in range(6)] for _ in range(2)]
    result = json.loads(operator_predict(json.dumps(field), json.dumps(coordinates), edges, json.dumps(exogenous),
                                         0.35, 0.2))
    expected = reference_operator(field, coordinates, edges, exogenous, 0.35, 0.2)
    assert result["future_field"] == expected
    assert result["residual_field"] == [[f - x for f, x in zip(fr, xr)] for fr, xr in zip(expected, field)]
    assert list(result) == ["future_field", "residual_field", "uncertainty_field", "metadata"]
    assert result["metadata"] == {
        "architecture": "spatiotemporal_operator", "backend_requested": "cpu", "backend_selected": "cpu",
        "capability_tier": "advanced_experimental", "model_class": "GraphNeuralOperator",
        "outputs": "future_field,residual_field,uncertainty_field"}


def test_operator_backends_and_exogenous_fields():
    field, coordinates = "[[1.0, 2.0], [2.0, 2.5]]", "[[0, 0], [0.5, 0.5]]"
    auto = json.loads(operator_predict(field, coordinates, [(0, 1, 1.0)], "[]", 0.5, 0.0, "auto"))
    assert auto["metadata"]["backend_requested"] == "auto"
    with_exogenous = json.loads(operator_predict(field, coordinates, (), "[[10, 10]]", 0.0, 0.0))
    assert with_exogenous["future_field"] == [[1.5, 2.5], [3.0, 3.0]]


@pytest.mark.parametrize("arguments, error, message", [
    (("[[1, 2]]", "[[0, 0], [1, 1]]", [(0, 2, 1.0)], "[]", 0.5, 0.0), ValueError,
     "^invalid argument: edge source and target must reference field nodes$"),
    (("[[1, 2]]", "[[0, 0], [1, 1]]", [], "[[1, 2, 3]]", 0.5, 0.0), ValueError,
     "^invalid argument: exogenous_fields node width must match field_values$"),
    (("[[1, 2]]", "[[0], [1, 1]]", [], "[]", 0.5, 0.0), ValueError,
     "^invalid argument: coordinates must be finite with at least two columns$"),
    (("[[1, 2, 3, 4]]", "[[0, 0], [1, 1], [2, 2]]", [], "[]", 0.5, 0.0), ValueError,
     "^invalid argument: coordinates row count must match field node width$"),
    (("[]", "[]", [], "[]", 1.0000001, 0.0), ValueError,
     "^invalid argument: smoothing must be finite and between 0 and 1$"),
    (("[]", "[]", [], "[]", 0.5, float("inf"), "tpu"), ValueError, "^invalid argument: coordinate_scale must be finite$"),
    (("[]", "[]", [], "[]", 0.5, -3.0, "tpu"), ValueError, "^invalid argument: unknown compute backend tpu"),
    (("[]", "[]", [], "[]", 0.5, -3.0), ValueError, "^invalid argument: field_values must contain at least one row$"),
    (("[[1, null]]", "[]", [], "[]", 0.5, 0.0), ValueError, "invalid type: null, expected f64"),
    (("[[1, 2]]", "[[0, 0], [1, 1]]", [[0, 1, 1.0]], "[]", 0.5, 0.0), TypeError, "edges"),
    (("[[1, 2]]", "[[0, 0], [1, 1]]", [(0, 1)], "[]", 0.5, 0.0), TypeError, "edges"),
    (("[[1, 2]]", "[[0, 0], [1, 1]]", "01", "[]", 0.5, 0.0), TypeError, "edges"),
    (("[[1, 2]]", "[[0, 0], [1, 1]]", [(-1, 1, 1.0)], "[]", 0.5, 0.0), OverflowError, None),
    (("[[1, 2]]", "[[0, 0], [1, 1]]", [], "[]", 0.5, 0.0, 7), TypeError, "backend"),
])
def test_operator_refusals(arguments, error, message):
    with pytest.raises(error, match=message):
        operator_predict(*arguments)


def test_operator_benchmark():
    text = _native.deep_neural_operator_synthetic_benchmark_value()
    assert text == _native.deep_neural_operator_synthetic_benchmark_value()
    result = json.loads(text)
    assert list(result) == ["operator_rmse", "pointwise_mlp_rmse", "improvement", "metadata"]
    assert result["operator_rmse"] < 1e-12
    assert result["pointwise_mlp_rmse"] == 0.1237592607828301
    assert result["improvement"] == result["pointwise_mlp_rmse"] - result["operator_rmse"]
    assert result["metadata"] == {"baseline": "pointwise_mlp_proxy", "benchmark": "smooth_field_transfer",
                                  "capability_tier": "advanced_experimental"}
    with pytest.raises(TypeError):
        _native.deep_neural_operator_synthetic_benchmark_value(1)
