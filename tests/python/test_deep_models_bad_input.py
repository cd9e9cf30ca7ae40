"""The deep models under bad numbers: an artifact holding a value a prediction cannot use (null,
which the reader takes as NaN, or a number beyond single precision where the dense layers narrow
it) is refused with the field named; a prediction whose scores come out non-finite is refused
rather than written as null; a fit whose parameters overflow is refused; the directional pair
options refuse rates that are not numbers."""
import json
import math

import pytest

from ferrolinde import _native


def response_rows(count=24):
    return [{"candidate_id": f"c{i}", "features": [math.sin(i), (i % 4) * 0.5], "candidate_value": float(i % 6),
             "response": 1.0 + 0.8 * math.sin(i) - 0.25 * (i % 6)} for i in range(count)]


EVENT_FEATURES = [[math.sin(i), (i % 3) * 0.5] for i in range(20)]
EVENT_LABELS = [float(i % 2) for i in range(20)]
SERVICE_ROWS = [{"baseline_value": 10.0 + i, "actual_value": 10.5 + i + 0.3 * math.cos(i), "features": [math.sin(i)]}
                for i in range(16)]
PANEL = [[math.sin(0.5 * t + e) + 0.05 * t for e in range(2)] for t in range(14)]
PAIR_ROWS = [{"source_id": f"s{i % 4}", "target_id": f"t{i % 3}", "features": [0.1 * (i % 5)],
              "target": 0.2 * (i % 7)} for i in range(30)]
NETWORK = {"architecture": "pair_embedding_mlp", "epochs": 5}


def fit(family):
    if family == "response":
        return _native.deep_response_curve_fit_value(json.dumps(response_rows()), "continuous", None, "cpu")
    if family == "event":
        return _native.deep_event_outcome_fit_value(json.dumps(EVENT_FEATURES), EVENT_LABELS, "cpu")
    if family == "service":
        return _native.deep_service_residual_fit_value(json.dumps(SERVICE_ROWS), "cpu")
    if family == "temporal":
        return _native.deep_temporal_entity_fit_value(json.dumps(PANEL), 3, 2, "cpu")
    if family == "pair_network":
        return _native.deep_directional_pair_fit_value(json.dumps(PAIR_ROWS), json.dumps(NETWORK), "cpu")
    return _native.deep_directional_pair_fit_value(json.dumps(PAIR_ROWS), None, "cpu")


def predict(family, artifact, rows=None):
    text = json.dumps(artifact)
    if family == "response":
        return _native.deep_response_curve_predict_value(text, json.dumps(rows or response_rows(3)))
    if family == "event":
        return _native.deep_event_outcome_predict_value(text, json.dumps(rows or EVENT_FEATURES[:3]))
    if family == "service":
        return _native.deep_service_residual_predict_value(text, json.dumps(rows or SERVICE_ROWS[:3]))
    if family == "temporal":
        return _native.deep_temporal_entity_predict_value(text, 3)
    return _native.deep_directional_pair_predict_artifact_value(text, json.dumps(rows or PAIR_ROWS[:3]))


MODELS = {"response": "response curve", "event": "event outcome", "service": "service residual",
          "temporal": "temporal entity", "pair_network": "directional pair", "pair_shrinkage": "directional pair"}


def edited(artifact, path, value):
    copy = json.loads(json.dumps(artifact))
    target = copy
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value
    return copy


# (family, path into the artifact, value). null is read as NaN; 1e308 is finite in double precision
# but infinite where the dense layers narrow it.
UNUSABLE = [
    ("response", ("intercept",), None),
    ("response", ("candidate_slope",), None),
    ("response", ("feature_means", 0), None),
    ("response", ("feature_means", 1), 1e308),
    ("response", ("feature_weights", 1), None),
    ("response", ("hidden_weights", 0, 0), None),
    ("response", ("hidden_weights", 1, 1), 1e308),
    ("response", ("hidden_biases", 0), -1e308),
    ("response", ("output_weights", 2), None),
    ("event", ("intercept",), None),
    ("event", ("temperature",), None),
    ("event", ("hidden_weights", 0, 1), 1e39),
    ("event", ("output_weights", 0), None),
    ("service", ("baseline_weight",), None),
    ("service", ("intercept",), None),
    ("service", ("hidden_biases", 1), 1e308),
    ("temporal", ("intercepts", 0, 0), None),
    ("temporal", ("attention_queries", 0, 0), None),
    ("temporal", ("last_window", 0, 1), None),
    ("pair_shrinkage", ("pair_weights", "s0->t0"), None),
    ("pair_shrinkage", ("intercept",), None),
    ("pair_shrinkage", ("feature_weights", 0), None),
    ("pair_network", ("source_embeddings", 1, 0), 1e308),
    ("pair_network", ("hidden_weights", 0, 0), None),
    ("pair_network", ("intercept",), 1e308),
    ("pair_network", ("output_weights", 0), -1e308),
]


@pytest.mark.parametrize("family, path, value", UNUSABLE, ids=lambda item: str(item))
def test_an_unusable_stored_value_is_refused_with_its_field(family, path, value):
    artifact = json.loads(fit(family))
    predict(family, artifact)  # the fitted artifact predicts
    bad = edited(artifact, path, value)
    field = path[0]
    if family == "temporal" and field in ("attention_queries", "last_window"):
        # These two had a shape-and-finiteness check of their own already.
        with pytest.raises(ValueError, match=r"^invalid argument: invalid temporal entity artifact state: "):
            predict(family, bad)
        return
    with pytest.raises(ValueError) as raised:
        predict(family, bad)
    assert str(raised.value) == (f"invalid argument: invalid {MODELS[family]} artifact state: "
                                 f"{field} must hold finite values")


# Finite stored values and rows whose scores overflow: refused, not written as null.
OVERFLOWING = [
    ("response", {"candidate_slope": 1e308}, [dict(response_rows(6)[5], candidate_value=5.0)]),
    ("event", {"intercept": 1.7e308, "output_weights": 1e308}, [[1.0, 1.0]]),
    ("event", {"hidden_weights": [], "feature_weights": [1e308, 1e308]}, [[1e308, 1e308]]),
    ("service", {"baseline_weight": 1e308}, [dict(SERVICE_ROWS[0], baseline_value=1e308)]),
    ("pair_shrinkage", {"feature_weights": [1e308]}, [dict(PAIR_ROWS[0], features=[1e308])]),
]


@pytest.mark.parametrize("family, changes, rows", OVERFLOWING, ids=lambda item: str(item)[:30])
def test_a_prediction_that_overflows_is_refused(family, changes, rows):
    artifact = json.loads(fit(family))
    artifact.update(changes)
    if "output_weights" in changes:
        artifact["output_weights"] = [changes["output_weights"]] * len(artifact["hidden_biases"])
    with pytest.raises(ValueError) as raised:
        predict(family, artifact, rows)
    assert str(raised.value) == f"invalid argument: {MODELS[family]} prediction produced non-finite values"


def test_a_fit_whose_parameters_overflow_is_refused():
    rows = response_rows()
    rows[3]["response"] = 1e308
    cases = [
        ("response curve", lambda: _native.deep_response_curve_fit_value(json.dumps(rows), "continuous", None, "cpu")),
        ("event outcome", lambda: _native.deep_event_outcome_fit_value("[[1e308],[1.0],[2.0]]", [0, 1, 0], "cpu")),
        ("temporal entity", lambda: _native.deep_temporal_entity_fit_value(
            json.dumps([[1e308, 1.0]] + PANEL[1:]), 2, 2, "cpu")),
        ("directional pair", lambda: _native.deep_directional_pair_fit_value(
            json.dumps(PAIR_ROWS), json.dumps(dict(NETWORK, learning_rate=1e308)), "cpu")),
        ("directional pair", lambda: _native.deep_directional_pair_fit_value(
            json.dumps([dict(PAIR_ROWS[0], target=1e308)] + PAIR_ROWS[1:]), json.dumps(NETWORK), "cpu")),
    ]
    for model, call in cases:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == f"invalid argument: {model} fit produced non-finite parameters"


@pytest.mark.parametrize("key", ["learning_rate", "weight_decay"])
def test_directional_pair_rates_must_be_numbers(key):
    with pytest.raises(ValueError) as raised:
        _native.deep_directional_pair_fit_value(json.dumps(PAIR_ROWS), json.dumps(dict(NETWORK, **{key: None})), "cpu")
    assert str(raised.value) == "invalid argument: learning_rate and weight_decay must be finite"
