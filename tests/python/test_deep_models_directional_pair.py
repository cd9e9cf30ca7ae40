"""The directional pair functions: the shrinkage effects against a numpy reference, the network
families against an independent re-implementation of their training (bit for bit on the CPU), the
options reader and the refusals."""

import json
import math

import numpy as np
import pytest

from ferrolinde import _native

import deep_reference as ref

DEFAULTS = {"architecture": "shrinkage_effects", "embedding_dim": 4, "pair_bucket_count": 64, "hidden_dim": 12,
            "epochs": 700, "learning_rate": 0.018, "weight_decay": 0.0001, "gradient_clip": 1.0,
            "early_stopping_rounds": 80, "seed": 0, "loss": "squared_error"}


def lanes(count=14, width=2):
    ids = ["osl", "ber", "ams", "lis", "rom"]
    rows = []
    for i in range(count):
        x = [math.sin(1.3 * i + k) for k in range(width)]
        source, target = ids[i % 5], ids[(2 * i + 1) % 4]
        rows.append({"source_id": source, "target_id": target, "timestamp": 1_700_000_000 + 3600 * i,
                     "features": x, "target": 2.0 + (i % 5) * 0.3 + 0.5 * sum(x)})
    return rows


def fit(rows, options=None, backend="cpu"):
    return json.loads(_native.deep_directional_pair_fit_value(
        json.dumps(rows), None if options is None else json.dumps(options), backend))


def test_shrinkage_effects_match_numpy():
    rows = lanes(9)
    artifact = fit(rows)
    y = np.array([r["target"] for r in rows])
    x = np.array([r["features"] for r in rows])
    mean = y.mean()
    e = y - mean
    keys = [f'{r["source_id"]}->{r["target_id"]}' for r in rows]
    pair = {k: e[[i for i, kk in enumerate(keys) if kk == k]].sum() / (keys.count(k) + 2.0) for k in set(keys)}
    sources = [r["source_id"] for r in rows]
    source = {s: e[[i for i, v in enumerate(sources) if v == s]].sum() / (sources.count(s) + 4.0) for s in set(sources)}
    targets = [r["target_id"] for r in rows]
    target = {t: e[[i for i, v in enumerate(targets) if v == t]].sum() / (targets.count(t) + 4.0) for t in set(targets)}
    assert artifact["pair_weights"] == pytest.approx(pair, rel=1e-13)
    assert artifact["source_weights"] == pytest.approx(source, rel=1e-13)
    assert artifact["target_weights"] == pytest.approx(target, rel=1e-13)
    assert list(artifact["pair_weights"]) == sorted(artifact["pair_weights"])
    r2 = e - np.array([pair[k] for k in keys]) - np.array([source[s] for s in sources]) - \
        np.array([target[t] for t in targets])
    xc = x - x.mean(axis=0)
    weights = (xc * (r2 - r2.mean())[:, None]).sum(axis=0) / ((xc ** 2).sum(axis=0) + 1e-9)
    assert artifact["feature_weights"] == pytest.approx(weights, rel=1e-10)
    assert artifact["intercept"] == artifact["global_mean"] == pytest.approx(mean, rel=1e-15)
    assert artifact["loss"] == "squared_error" and artifact["train_metrics"] == {}
    assert artifact["embedding_dim"] == 0 and artifact["hidden_weights"] == []
    assert artifact["schema_hash"] == ref.schema_hash("directional_pair", 2)

    scores = _native.deep_directional_pair_predict_artifact_value(json.dumps(artifact), json.dumps(rows))
    expected = [mean + pair[k] + source[s] + target[t] + float(xc[i] @ weights)
                for i, (k, s, t) in enumerate(zip(keys, sources, targets))]
    assert scores == pytest.approx(expected, rel=1e-12)
    # The default entry fits exactly these options and scores the same rows.
    assert _native.deep_directional_pair_predict_value(json.dumps(rows)) == scores


@pytest.mark.parametrize("options_json", [None, "{}", "[]"])
def test_absent_options_are_the_defaults(options_json):
    rows = lanes(6)
    text = _native.deep_directional_pair_fit_value(json.dumps(rows), options_json, "cpu")
    assert text == _native.deep_directional_pair_fit_value(json.dumps(rows), json.dumps(DEFAULTS), "cpu")


NETWORK = {"architecture": "pair_embedding_mlp", "embedding_dim": 2, "pair_bucket_count": 5, "hidden_dim": 3,
           "epochs": 6, "learning_rate": 0.05, "weight_decay": 0.01, "gradient_clip": 0.8,
           "early_stopping_rounds": 2, "seed": 11}


def expected_network(rows, options):
    options = dict(DEFAULTS, **options)
    return ref.train_pair_network(rows, options)


@pytest.mark.parametrize("count", [14, 9])
def test_network_training_matches_the_reference_bit_for_bit(count):
    rows = lanes(count)
    artifact = fit(rows, NETWORK)
    network = expected_network(rows, NETWORK)
    assert artifact["architecture"] == "pair_embedding_mlp"
    assert artifact["source_id_map"] == network.source_map
    assert artifact["target_id_map"] == network.target_map
    assert artifact["source_embeddings"] == network.tables["source"]
    assert artifact["target_embeddings"] == network.tables["target"]
    assert artifact["pair_bucket_embeddings"] == network.tables["bucket"]
    assert artifact["dense_projection"] == network.tables["projection"]
    assert artifact["hidden_weights"] == network.tables["hidden"]
    assert artifact["hidden_biases"] == network.tables["biases"][0]
    assert artifact["output_weights"] == network.tables["output"][0]
    assert artifact["intercept"] == network.tables["intercept"][0][0]
    assert artifact["train_metrics"] == {"rmse": network.rmse, "rows": float(count)}
    assert artifact["feature_weights"] == [0.0, 0.0] and artifact["seed"] == 11
    assert artifact["pair_bucket_count"] == 5 and artifact["pair_global_bucket"] == 0

    # Prediction runs the two layers in f32; it follows the f64 forward pass of training closely.
    scores = _native.deep_directional_pair_predict_artifact_value(json.dumps(artifact), json.dumps(rows))
    forward = [network.forward(r["features"], network.source_map[r["source_id"]],
                               network.target_map[r["target_id"]],
                               ref.pair_bucket(r["source_id"], r["target_id"], 5))[2] for r in rows]
    assert scores == pytest.approx(forward, abs=1e-5)


def test_extended_families_train_on_extended_rows():
    rows = lanes(12)
    for architecture, extra in (("pair_regime_moe", 5), ("pair_temporal_ssm", 4)):
        artifact = fit(rows, dict(NETWORK, architecture=architecture))
        extended = []
        for r in rows:
            x = list(r["features"])
            if architecture == "pair_regime_moe":
                key = f'{r["source_id"]}->{r["target_id"]}'
                x += [ref.unit_hash(r["source_id"]), ref.unit_hash(r["target_id"]), ref.unit_hash(key),
                      sum(abs(v) for v in r["features"]) / len(r["features"]),
                      1.0 if r["source_id"] == r["target_id"] else 0.0]
            else:
                g = r["timestamp"] / 86400
                x += [g, math.sin(g / 7), math.cos(g / 7), math.sin(g / 30)]
            extended.append(dict(r, features=x))
        network = expected_network(extended, NETWORK)
        assert artifact["architecture"] == architecture
        assert artifact["hidden_weights"] == network.tables["hidden"]
        assert artifact["dense_projection"] == network.tables["projection"]
        assert artifact["train_metrics"]["expanded_feature_count"] == 2 + extra
        assert artifact["schema_hash"] == ref.schema_hash(architecture, 2 + extra)
        scores = _native.deep_directional_pair_predict_artifact_value(json.dumps(artifact), json.dumps(rows))
        assert len(scores) == len(rows)


def test_unknown_ids_score_with_the_unknown_rows_and_global_bucket():
    rows = lanes(10)
    artifact = fit(rows, NETWORK)
    network = expected_network(rows, NETWORK)
    probe = [dict(rows[0], source_id="never seen")]
    score = _native.deep_directional_pair_predict_artifact_value(json.dumps(artifact), json.dumps(probe))[0]
    expected = network.forward(probe[0]["features"], 0, network.target_map[rows[0]["target_id"]], 0)[2]
    assert score == pytest.approx(expected, abs=1e-5)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"architecture": "shrinkage"}, "unknown directional pair architecture shrinkage"),
        ({"loss": "huber"}, "unknown directional pair loss huber; expected squared_error"),
        ({"pair_bucket_count": 1}, "embedding_dim, hidden_dim, and pair_bucket_count must be positive"),
        ({"embedding_dim": 0}, "embedding_dim, hidden_dim, and pair_bucket_count must be positive"),
        ({"gradient_clip": -0.5}, "gradient_clip must be finite and non-negative"),
    ],
)
def test_fit_refusals(change, message):
    with pytest.raises(ValueError) as caught:
        fit(lanes(6), dict(NETWORK, **change))
    assert str(caught.value) == "invalid argument: " + message


def test_rows_and_options_readers():
    rows = lanes(4)
    del rows[2]["target"]
    with pytest.raises(ValueError, match="^invalid argument: directional pair fit rows must include target values$"):
        _native.deep_directional_pair_predict_value(json.dumps(rows))
    # The rows are read before the options.
    with pytest.raises(ValueError, match="^missing field `features`"):
        _native.deep_directional_pair_fit_value('[{"source_id":"a","target_id":"b"}]', "{oops")
    with pytest.raises(ValueError, match="^invalid type: floating point `50.0`, expected usize"):
        _native.deep_directional_pair_fit_value(json.dumps(lanes(3)), '{"epochs": 50.0}')
    with pytest.raises(ValueError, match="^invalid type: floating point `1700000000.0`, expected i64"):
        _native.deep_directional_pair_predict_value('[{"source_id":"a","target_id":"b","timestamp":1.7e9,'
                                                    '"features":[]}]')
    with pytest.raises(ValueError, match="^invalid argument: directional pair rows cannot be empty$"):
        _native.deep_directional_pair_predict_artifact_value(
            _native.deep_directional_pair_fit_value(json.dumps(lanes(3))), "[]")


def test_artifact_reader_defaults_and_identity_checks():
    rows = lanes(5)
    artifact = fit(rows)
    required = {k: artifact[k] for k in ("model_class", "model_version", "pair_weights", "source_weights",
                                         "target_weights", "feature_means", "feature_weights", "intercept",
                                         "global_mean", "schema_hash")}
    scores = _native.deep_directional_pair_predict_artifact_value(json.dumps(required), json.dumps(rows))
    assert scores == _native.deep_directional_pair_predict_artifact_value(json.dumps(artifact), json.dumps(rows))
    with pytest.raises(ValueError, match="^invalid argument: unexpected model class: DirectionalPair$"):
        _native.deep_directional_pair_predict_artifact_value(json.dumps(dict(artifact, model_class="DirectionalPair")),
                                                             json.dumps(rows))
    network = fit(lanes(8), NETWORK)
    network["hidden_weights"][0] = network["hidden_weights"][0][:-1]
    with pytest.raises(ValueError, match="^invalid argument: invalid directional pair artifact state: hidden_weights"):
        _native.deep_directional_pair_predict_artifact_value(json.dumps(network), json.dumps(rows))


def test_reruns_are_bit_identical():
    rows = lanes(20)
    options = json.dumps(dict(NETWORK, epochs=40, early_stopping_rounds=80))
    first = _native.deep_directional_pair_fit_value(json.dumps(rows), options, "cpu")
    assert first == _native.deep_directional_pair_fit_value(json.dumps(rows), options, "cpu")
