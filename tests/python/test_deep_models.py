"""The deep model functions: fit → artifact JSON → predict for the response-curve, event-outcome,
service-residual and temporal-entity models, compared with independent references."""

import json
import math

import numpy as np
import pytest
import scipy.special
import scipy.stats
from sklearn.linear_model import Ridge

from ferrolinde import _native

import deep_reference as ref


def loads(text):
    return json.loads(text)


# --- Surface ---------------------------------------------------------------------------------------

SIGNATURES = {
    "deep_response_curve_fit_value": "(rows_json, response_type, monotone=None, backend=None)",
    "deep_response_curve_predict_value": "(artifact_json, rows_json)",
    "deep_event_outcome_fit_value": "(features_json, labels, backend=None)",
    "deep_event_outcome_predict_value": "(artifact_json, features_json)",
    "deep_temporal_entity_fit_value": "(y_json, lookback, horizon, backend=None)",
    "deep_temporal_entity_predict_value": "(artifact_json, horizon)",
    "deep_service_residual_fit_value": "(rows_json, backend=None)",
    "deep_service_residual_predict_value": "(artifact_json, rows_json)",
    "deep_directional_pair_fit_value": "(rows_json, options_json=None, backend=None)",
    "deep_directional_pair_predict_artifact_value": "(artifact_json, rows_json)",
    "deep_directional_pair_predict_value": "(rows_json)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    assert getattr(_native, name).__text_signature__ == SIGNATURES[name]
    assert name in _native.__all__


# --- Event outcome ---------------------------------------------------------------------------------

EVENT_ROWS = [[0.2, 1.0, -0.5], [1.5, 0.0, 0.3], [0.7, 2.0, 1.1], [-0.4, 1.0, 0.0], [1.1, -1.0, 0.9],
              [0.0, 0.5, -1.2], [2.0, 1.5, 0.4], [-1.0, 0.0, 0.2]]
EVENT_LABELS = [0, 1, 1, 0, 1, 0, 1, 0]


def test_event_fit_matches_the_logistic_reference_bit_for_bit():
    artifact = loads(_native.deep_event_outcome_fit_value(json.dumps(EVENT_ROWS), EVENT_LABELS, "cpu"))
    means = ref.column_means(EVENT_ROWS)
    rate = ref.plain_sum(float(v) for v in EVENT_LABELS) / len(EVENT_LABELS)
    net = ref.train_tanh_cpu(EVENT_ROWS, [float(v) for v in EVENT_LABELS], means, math.log(rate / (1 - rate)), True)
    assert artifact["model_class"] == "EventOutcomeModel" and artifact["model_version"] == "1"
    assert artifact["feature_means"] == means
    for key in ("hidden_weights", "hidden_biases", "output_weights", "intercept"):
        assert artifact[key] == net[key], key
    assert artifact["feature_weights"] == ref.linearised(net["hidden_weights"], net["output_weights"], 3)
    assert artifact["temperature"] == 1.0
    assert artifact["calibration"] == {"positive_rate": rate}
    assert artifact["schema_hash"] == ref.schema_hash("event", 3)
    assert artifact["backend"] == {"requested": "cpu", "selected": "cpu", "available": ["cpu"]} or \
        artifact["backend"]["selected"] == "cpu"


def test_event_predictions_and_temperature():
    text = _native.deep_event_outcome_fit_value(json.dumps(EVENT_ROWS), np.array(EVENT_LABELS, dtype=float), "cpu")
    artifact = loads(text)
    rows = EVENT_ROWS[:3]
    predictions = loads(_native.deep_event_outcome_predict_value(text, json.dumps(rows)))
    x = np.array(rows) - np.array(artifact["feature_means"])
    hidden = np.tanh(x @ np.array(artifact["hidden_weights"]).T + artifact["hidden_biases"])
    logits = artifact["intercept"] + hidden @ artifact["output_weights"]
    for prediction, logit in zip(predictions, logits):
        assert list(prediction) == ["logit", "probability", "calibrated_probability"]
        assert prediction["logit"] == pytest.approx(logit, abs=1e-5)  # the forward pass runs in f32
        assert prediction["probability"] == prediction["calibrated_probability"]
        assert prediction["probability"] == pytest.approx(scipy.special.expit(prediction["logit"]), rel=1e-15)

    warm = dict(artifact, temperature=2.0)
    for prediction in loads(_native.deep_event_outcome_predict_value(json.dumps(warm), json.dumps(rows))):
        assert prediction["calibrated_probability"] == pytest.approx(scipy.special.expit(prediction["logit"] / 2))
    frozen = dict(artifact, temperature=0.0)
    for prediction in loads(_native.deep_event_outcome_predict_value(json.dumps(frozen), json.dumps(rows))):
        assert prediction["calibrated_probability"] in (0.0, 1.0)

    # Without a hidden layer the linearised weights score the rows.
    linear = {k: v for k, v in artifact.items() if k not in ("hidden_weights", "hidden_biases", "output_weights")}
    expected = artifact["intercept"] + x @ np.array(artifact["feature_weights"])
    got = [p["logit"] for p in loads(_native.deep_event_outcome_predict_value(json.dumps(linear), json.dumps(rows)))]
    assert got == pytest.approx(expected, rel=1e-14)


def test_event_labels_all_zero_and_bounds():
    artifact = loads(_native.deep_event_outcome_fit_value("[[1],[2],[3]]", [0, 0, 0], "cpu"))
    assert artifact["calibration"]["positive_rate"] == 0.0
    assert artifact["intercept"] < -10  # started at ln(1e-6 / 0.999999), not at an infinity
    assert loads(_native.deep_event_outcome_fit_value("[[1],[2]]", [1.0, 0.0], "cpu"))
    with pytest.raises(ValueError, match=r"^invalid argument: event labels must be finite values in \[0, 1\]$"):
        _native.deep_event_outcome_fit_value("[[1],[2]]", [1.0000001, 0.0], "cpu")


@pytest.mark.parametrize(
    "features, labels, message",
    [
        ("[]", [], "feature matrix must be non-empty"),
        ("[[]]", [1], "feature matrix must be non-empty"),
        ("[[1,2],[1]]", [1, 0], "feature matrix rows must be finite and have the same width"),
        ("[[1,null]]", [1], "feature matrix rows must be finite and have the same width"),
        ("[[1],[2]]", [1], "labels must have the same nonzero row count as features"),
        ("[[1]]", [math.nan], "event labels must be finite values in [0, 1]"),
    ],
)
def test_event_fit_refusals(features, labels, message):
    with pytest.raises(ValueError) as caught:
        _native.deep_event_outcome_fit_value(features, labels, "cpu")
    assert str(caught.value) == "invalid argument: " + message


def test_event_argument_conversion():
    with pytest.raises(TypeError, match="^argument 'labels': "):
        _native.deep_event_outcome_fit_value("[[1]]", "1")
    with pytest.raises(TypeError, match="^argument 'backend': "):
        _native.deep_event_outcome_fit_value("[[1]]", [1], 3)
    # Integers are floats in the matrix; white space may follow the text, nothing else.
    assert loads(_native.deep_event_outcome_fit_value("[[3],[4]] \n", [1, 0], "cpu"))["feature_means"] == [3.5]
    with pytest.raises(ValueError, match="^trailing characters at line 1 column 11$"):
        _native.deep_event_outcome_fit_value("[[3],[4]] x", [1, 0], "cpu")
    with pytest.raises(ValueError, match="^invalid argument: unknown compute backend"):
        _native.deep_event_outcome_fit_value("[[3],[4]]", [1, 0], "tpu")


# --- Response curve --------------------------------------------------------------------------------

def response_rows(count=24, binary=False):
    rows = []
    for i in range(count):
        x = [math.sin(i), (i % 4) * 0.5]
        value = float(i % 6)
        response = float((x[0] + 0.3 * value) > 0.8) if binary else 1.0 + 0.8 * x[0] - 0.25 * value
        rows.append({"candidate_id": f"c{i}", "group_id": f"g{i % 3}", "features": x, "candidate_value": value,
                     "response": response})
    return rows


def test_continuous_response_matches_the_reference_and_linregress():
    rows = response_rows()
    artifact = loads(_native.deep_response_curve_fit_value(json.dumps(rows), "regression", None, "cpu"))
    values = [r["candidate_value"] for r in rows]
    responses = [r["response"] for r in rows]
    mean_value = ref.plain_sum(values) / len(values)
    mean_response = ref.plain_sum(responses) / len(responses)
    # cov / (var + 1e-9): linregress's slope up to that guard.
    assert artifact["candidate_slope"] == pytest.approx(scipy.stats.linregress(values, responses).slope, rel=1e-9)
    training = [r["features"] + [r["candidate_value"]] for r in rows]
    means = ref.column_means([r["features"] for r in rows])
    net = ref.train_tanh_cpu(training, responses, means + [mean_value], mean_response, False)
    assert artifact["hidden_weights"] == [row[:2] for row in net["hidden_weights"]]
    assert artifact["output_weights"] == net["output_weights"]
    assert artifact["intercept"] == net["intercept"] - mean_value * artifact["candidate_slope"]
    assert artifact["calibration"] == {} and artifact["monotone"] is None
    assert artifact["schema_hash"] == ref.schema_hash("regression", 2)

    predictions = loads(_native.deep_response_curve_predict_value(json.dumps(artifact), json.dumps(rows[:2])))
    assert predictions[0]["response_probability"] is None and predictions[0]["calibrated_probability"] is None
    assert [p["candidate_id"] for p in predictions] == ["c0", "c1"]


def test_monotone_slope_holds_for_every_row():
    rows = response_rows(binary=True)
    for mode, sign in (("increasing", 1.0), ("decreasing", -1.0)):
        text = _native.deep_response_curve_fit_value(json.dumps(rows), "binary", mode, "cpu")
        artifact = loads(text)
        assert artifact["monotone"] == mode
        assert math.copysign(1.0, artifact["candidate_slope"]) == sign
        assert 0.0 <= artifact["calibration"]["positive_rate"] <= 1.0
        probe = [{"features": [0.3, 1.0], "candidate_value": v} for v in (1.0, 3.0)]
        low, high = loads(_native.deep_response_curve_predict_value(text, json.dumps(probe)))
        assert high["response_score"] - low["response_score"] == pytest.approx(2 * artifact["candidate_slope"])
        assert low["group_id"] is None and low["candidate_id"] is None
        assert low["response_probability"] == low["calibrated_probability"] == pytest.approx(
            scipy.special.expit(low["response_score"]))


def test_constant_candidate_values_force_the_smallest_slope():
    rows = response_rows()
    for row in rows:
        row["candidate_value"] = 2.0
    assert loads(_native.deep_response_curve_fit_value(json.dumps(rows), "x", None, "cpu"))["candidate_slope"] == 0.0
    assert loads(_native.deep_response_curve_fit_value(json.dumps(rows), "x", "increasing", "cpu"))[
        "candidate_slope"] == 1e-9
    assert loads(_native.deep_response_curve_fit_value(json.dumps(rows), "x", "decreasing", "cpu"))[
        "candidate_slope"] == -1e-9


@pytest.mark.parametrize(
    "change, monotone, message",
    [
        (lambda rows: rows.clear(), None, "response rows cannot be empty"),
        (lambda rows: rows[0].update(features=[]), None, "response rows must contain at least one feature"),
        (lambda rows: rows[3].update(features=[1.0]), None,
         "all response feature rows must be finite and have the same width"),
        (lambda rows: rows[2].pop("response"), None, "fit rows must include response values"),
        (lambda rows: None, "Increasing", "unknown monotone mode Increasing"),
    ],
)
def test_response_fit_refusals(change, monotone, message):
    rows = response_rows()
    change(rows)
    with pytest.raises(ValueError) as caught:
        _native.deep_response_curve_fit_value(json.dumps(rows), "binary", monotone, "cpu")
    assert str(caught.value) == "invalid argument: " + message


def test_response_rows_reader():
    artifact = _native.deep_response_curve_fit_value(json.dumps(response_rows()), "x", None, "cpu")
    with pytest.raises(ValueError, match="^missing field `candidate_value` at line 1 column 17$"):
        _native.deep_response_curve_predict_value(artifact, '[{"features":[1]}]')
    # Rows may carry keys of their own (an id column of the caller's table): a key outside the five is
    # skipped, so a misspelled "candidade_id" leaves candidate_id absent, as the guide says.
    rows_text = '[{"features":[1,2],"candidate_value":1,"candidade_id":"c7","note":{"any":[1]},"note":2}]'
    [row] = loads(_native.deep_response_curve_predict_value(artifact, rows_text))
    assert row["candidate_id"] is None and row["group_id"] is None
    [spelled] = loads(_native.deep_response_curve_predict_value(
        artifact, '[{"features":[1,2],"candidate_value":1,"candidate_id":"c7"}]'))
    assert spelled["candidate_id"] == "c7" and spelled["response_score"] == row["response_score"]
    wrong = dict(loads(artifact), model_class="EventOutcomeModel")
    with pytest.raises(ValueError, match="^invalid argument: unexpected model class: EventOutcomeModel$"):
        _native.deep_response_curve_predict_value(json.dumps(wrong), '[{"features":[1,2],"candidate_value":1}]')


# --- Service residual ------------------------------------------------------------------------------

SERVICE_ROWS = [{"baseline_value": 10.0 + i, "actual_value": 10.0 + i + 0.5 * math.cos(i) + 0.1 * i,
                 "features": [math.cos(i), i * 0.1]} for i in range(10)] + [
    {"baseline_value": 4.0, "features": [0.0, 0.5]}]


def test_service_residual_matches_the_reference_and_the_normal_band():
    artifact = loads(_native.deep_service_residual_fit_value(json.dumps(SERVICE_ROWS), "cpu"))
    targets = [r.get("actual_value", r["baseline_value"]) - r["baseline_value"] for r in SERVICE_ROWS]
    features = [r["features"] for r in SERVICE_ROWS]
    mean = ref.plain_sum(targets) / len(targets)
    net = ref.train_tanh_cpu(features, targets, ref.column_means(features), mean, False)
    for key in ("hidden_weights", "hidden_biases", "output_weights", "intercept"):
        assert artifact[key] == net[key], key
    assert artifact["residual_scale"] == pytest.approx(np.std(targets), rel=1e-14)
    assert artifact["baseline_weight"] == 1.0
    assert artifact["schema_hash"] == ref.schema_hash("service_residual", 2)

    z = scipy.stats.norm.ppf(0.9)
    assert z == pytest.approx(1.2815515655446004, rel=1e-15)
    predictions = loads(_native.deep_service_residual_predict_value(json.dumps(artifact), json.dumps(SERVICE_ROWS)))
    for row, prediction in zip(SERVICE_ROWS, predictions):
        assert prediction["prediction"] == row["baseline_value"] + prediction["residual_mean"]
        assert prediction["upper_quantile"] - prediction["prediction"] == pytest.approx(
            z * artifact["residual_scale"], rel=1e-12)
    assert _native.deep_service_residual_predict_value(json.dumps(artifact), "[]") == "[]"


def test_service_residual_band_and_single_row():
    one = loads(_native.deep_service_residual_fit_value('[{"baseline_value":3,"actual_value":5,"features":[1]}]'))
    assert one["residual_scale"] == 0.0
    artifact = dict(one, residual_scale=1.0, hidden_weights=[], feature_weights=[0.0], intercept=0.0,
                    feature_means=[0.0])
    prediction = loads(_native.deep_service_residual_predict_value(json.dumps(artifact),
                                                                   '[{"baseline_value":10,"features":[1]}]'))[0]
    assert (prediction["lower_quantile"], prediction["upper_quantile"]) == (8.7184484344554, 11.2815515655446)


@pytest.mark.parametrize(
    "rows, message",
    [
        ("[]", "service residual rows cannot be empty"),
        ('[{"baseline_value":1,"features":[1]},{"baseline_value":1,"features":[]}]',
         "all service residual feature rows must have the same width"),
        ('[{"baseline_value":1,"features":[]}]', "feature matrix must be non-empty"),
        ('[{"baseline_value":null,"features":[1]}]', "service residual baseline and actual values must be finite"),
    ],
)
def test_service_residual_refusals(rows, message):
    with pytest.raises(ValueError) as caught:
        _native.deep_service_residual_fit_value(rows, "cpu")
    assert str(caught.value) == "invalid argument: " + message


def test_service_residual_artifact_reader_and_checks():
    text = _native.deep_service_residual_fit_value(json.dumps(SERVICE_ROWS), "cpu")
    artifact = loads(text)
    required = {k: artifact[k] for k in ("model_class", "model_version", "feature_means", "feature_weights",
                                         "intercept", "baseline_weight", "residual_scale", "schema_hash")}
    shuffled = dict(reversed(list(required.items())))
    rows = json.dumps(SERVICE_ROWS[:2])
    linear = loads(_native.deep_service_residual_predict_value(json.dumps(shuffled), rows))
    assert len(linear) == 2
    mismatched = dict(artifact, hidden_biases=artifact["hidden_biases"][:1])
    with pytest.raises(ValueError, match="^invalid argument: invalid batched tanh-network shape$"):
        _native.deep_service_residual_predict_value(json.dumps(mismatched), rows)
    with pytest.raises(ValueError, match="^invalid argument: unsupported model version: 2$"):
        _native.deep_service_residual_predict_value(json.dumps(dict(artifact, model_version="2")), rows)
    with pytest.raises(ValueError, match="residual_scale must be finite and non-negative"):
        _native.deep_service_residual_predict_value(json.dumps(dict(artifact, residual_scale=-1)), rows)
    with pytest.raises(ValueError, match="^duplicate field `intercept` at line 1 column"):
        _native.deep_service_residual_predict_value('{"intercept":1,"intercept":1}', rows)


# --- Temporal entity -------------------------------------------------------------------------------

def panel(rows=16, entities=3):
    return [[math.sin(0.5 * t + e) + 0.05 * t * (e + 1) for e in range(entities)] for t in range(rows)]


def attention_pool(series, query, key):
    m = min(len(series), len(query), len(key))
    scores = np.tanh(np.array(query[:m]) * np.array(series[:m]) + np.array(key[:m]))
    return float(scipy.special.softmax(scores) @ np.array(series[:m]))


def temporal_features(window, entity, queries, keys):
    own = [row[entity] for row in window]
    means = [ref.plain_sum(row) / len(row) for row in window]
    features = [window[-1][entity], ref.plain_sum(window[-1]) / len(window[0]), 1.0]
    for q, k in zip(queries, keys):
        features += [attention_pool(own, q, k), attention_pool(means, q, k)]
    return features


def test_temporal_entity_decoders_are_ridge_fits():
    y = panel()
    lookback, horizon = 4, 3
    artifact = loads(_native.deep_temporal_entity_fit_value(json.dumps(y), lookback, horizon, "cpu"))
    heads = artifact["attention_heads"]
    assert heads == 4 and artifact["entity_count"] == 3
    scale = 1 / math.sqrt(lookback)
    assert artifact["attention_queries"] == ref.random_uniform_matrix(heads, lookback, 0x17C9AA7F9E3779B9, scale)
    assert artifact["attention_keys"] == ref.random_uniform_matrix(heads, lookback, 0x6A09E667F3BCC909, scale)
    windows = len(y) - lookback - horizon + 1
    for entity in range(3):
        x = np.array([temporal_features(y[i:i + lookback], entity, artifact["attention_queries"],
                                        artifact["attention_keys"]) for i in range(windows)])
        for step in range(horizon):
            target = np.array([y[i + lookback + step][entity] for i in range(windows)])
            ridge = Ridge(alpha=1e-4, fit_intercept=False, solver="cholesky").fit(x, target)
            assert artifact["decoder_weights"][step][entity] == pytest.approx(ridge.coef_, rel=1e-6, abs=1e-8)
            assert artifact["intercepts"][step][entity] == pytest.approx(target.mean(), rel=1e-14)
        errors = np.array([y[i + lookback][entity] for i in range(windows)]) - x @ artifact["decoder_weights"][0][entity]
        assert artifact["residual_scales"][entity] == pytest.approx(math.sqrt(np.mean(errors ** 2)), rel=1e-12)
    assert artifact["last_window"] == y[-lookback:]
    assert artifact["schema_hash"] == ref.schema_hash("temporal_entity", 3)


def test_temporal_entity_forecast_rolls_forward():
    y = panel()
    text = _native.deep_temporal_entity_fit_value(json.dumps(y), 3, 2, "cpu")
    artifact = loads(text)
    window = [list(row) for row in artifact["last_window"]]
    expected = []
    for step in range(5):
        decoder = artifact["decoder_weights"][min(step, 1)]
        row = [float(np.dot(decoder[e], temporal_features(window[-3:], e, artifact["attention_queries"],
                                                          artifact["attention_keys"]))) for e in range(3)]
        expected.append(row)
        window.append(row)
    forecast = loads(_native.deep_temporal_entity_predict_value(text, 5))
    assert np.allclose(forecast, expected, rtol=1e-12, atol=1e-12)
    assert loads(_native.deep_temporal_entity_predict_value(text, 0)) == forecast[:2]


def test_temporal_entity_refusals():
    y = panel(rows=6)
    with pytest.raises(ValueError, match="^invalid argument: panel history must exceed lookback plus horizon$"):
        _native.deep_temporal_entity_fit_value(json.dumps(y), 4, 2)
    assert loads(_native.deep_temporal_entity_fit_value(json.dumps(panel(rows=7)), 4, 2))["horizon"] == 2
    with pytest.raises(OverflowError):
        _native.deep_temporal_entity_fit_value(json.dumps(y), -1, 2)
    with pytest.raises(TypeError, match="^argument 'lookback': "):
        _native.deep_temporal_entity_fit_value(json.dumps(y), 2.0, 2)
    artifact = loads(_native.deep_temporal_entity_fit_value(json.dumps(panel()), 3, 2, "cpu"))
    artifact["last_window"] = artifact["last_window"][1:]
    with pytest.raises(ValueError,
                       match="^invalid argument: temporal entity artifact last window does not match lookback$"):
        _native.deep_temporal_entity_predict_value(json.dumps(artifact), 1)
    with pytest.raises(ValueError, match="^invalid argument: temporal entity forecast needs an estimated"):
        _native.deep_temporal_entity_predict_value(_native.deep_temporal_entity_fit_value(json.dumps(panel()), 3, 2),
                                                   2**62)
