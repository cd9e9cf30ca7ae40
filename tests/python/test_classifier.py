import json

import numpy as np
import pytest

from ferrolinde import _native
from boosting_data import SHARED_DEFAULTS, SPLITTER_LIST, planted_classification, raised_message

Classifier = _native.FerrolindeClassifier
OBJECTIVE_LIST = "'auto', 'binary_logloss', or 'multiclass_logloss'"


@pytest.fixture(scope="module")
def binary():
    x, y = planted_classification(rows=300, seed=0)
    model = Classifier(n_estimators=30, learning_rate=0.1, min_samples_leaf=5)
    model.fit(x.tolist(), y.tolist())
    return model, x, y


def test_constructor_defaults():
    model = Classifier()
    expected = {
        **SHARED_DEFAULTS,
        "objective": "auto",
        "class_count": 2,
        "class_weights": [],
        "class_values": [],
    }
    assert {name: getattr(model, name) for name in expected} == expected
    for absent in ("n_threads", "leaf_predictor", "fuzzy", "fuzzy_kernel", "l2_regularization"):
        assert not hasattr(model, absent)


REFUSALS = [
    ({"n_threads": 0, "n_estimators": 0}, "n_threads must be positive"),
    ({"n_estimators": 0, "learning_rate": 0.0}, "n_estimators must be positive"),
    ({"learning_rate": float("nan")}, "learning_rate must be positive and finite"),
    ({"min_samples_leaf": 0}, "min_samples_leaf must be positive"),
    ({"fuzzy_bandwidth": float("nan"), "class_count": 1}, "fuzzy_bandwidth must be finite and non-negative"),
    ({"class_count": 1, "objective": "nope"}, "class_count must be at least 2"),
    ({"objective": "Binary"}, f"unknown classification objective \"Binary\"; expected {OBJECTIVE_LIST}"),
    ({"objective": "nope", "class_weights": [1.0]}, f"unknown classification objective \"nope\"; expected {OBJECTIVE_LIST}"),
    ({"class_weights": [1.0]}, "class_weights has length 1, but class_count is 2"),
    ({"class_weights": [1.0, float("nan")]}, "class_weights must be finite and non-negative"),
    ({"class_weights": [-1.0, 1.0], "splitters": ["x"]}, "class_weights must be finite and non-negative"),
    ({"splitters": ["x"]}, f"unknown splitter \"x\"; expected one of {SPLITTER_LIST}"),
    ({"leaf_predictor": "const"}, "unknown leaf_predictor \"const\"; expected 'constant' or 'linear'"),
    ({"graph_indices": [0]}, "graph_indptr, graph_indices, and graph_weights must be provided together"),
]


@pytest.mark.parametrize("kwargs, message", REFUSALS)
def test_constructor_refusals_in_check_order(kwargs, message):
    assert raised_message(ValueError, Classifier, **kwargs) == message


@pytest.mark.parametrize(
    "kwargs, attribute, value",
    [
        ({"class_weights": []}, "class_weights", []),
        ({"class_weights": [1.0, -0.0]}, "class_weights", [1.0, -0.0]),
        ({"splitters": []}, "splitters", []),
        ({"max_depth": 0}, "max_depth", 0),
        ({"objective": "binary", "class_count": 5}, "objective", "binary"),
        ({"backend": "no-such-backend"}, "backend", "no-such-backend"),
    ],
)
def test_constructor_accepts(kwargs, attribute, value):
    assert getattr(Classifier(**kwargs), attribute) == value


# Labels are class ids; the model's class count is max(class_count, largest label + 1).
LABEL_RULES = [
    ({}, [0, 1, 0, 1], [0.0, 1.0]),
    ({"class_count": 3}, [0, 1, 2, 1], [0.0, 1.0, 2.0]),
    ({"objective": "multiclass_logloss"}, [0, 2, 0, 2], [0.0, 1.0, 2.0]),
    ({"objective": "multiclass", "class_count": 4}, [0, 1, 0, 1], [0.0, 1.0, 2.0, 3.0]),
]


@pytest.mark.parametrize("kwargs, labels, class_values", LABEL_RULES)
def test_label_rules(kwargs, labels, class_values):
    rows = 40
    x = [[float(row % 7), float(row % 3)] for row in range(rows)]
    y = [float(labels[row % len(labels)]) for row in range(rows)]
    model = Classifier(n_estimators=3, min_samples_leaf=2, **kwargs)
    model.fit(x, y)
    assert model.class_values == class_values
    probabilities = np.array(model.predict_proba(x))
    assert probabilities.shape == (rows, len(class_values))
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, atol=1e-12)
    assert set(model.predict(x)) <= set(class_values)


LABEL_ERRORS = [
    ({}, [0.0, 1.0, 2.0, 0.0], "binary_logloss requires exactly two classes"),
    ({}, [0.0, 0.5, 1.0, 0.0], "classifier targets must be finite non-negative integer class ids"),
    ({}, [0.0, -1.0, 1.0, 0.0], "classifier targets must be finite non-negative integer class ids"),
    ({}, [0.0, float("nan"), 1.0, 0.0], "classifier targets must be finite non-negative integer class ids"),
    ({}, [1.0, 1.0, 1.0, 1.0], "classifier targets must contain at least two classes"),
    ({}, [0.0, 1.0, 0.0], "X row count must match y length"),
    ({"class_weights": [1.0, 1.0], "objective": "multiclass_logloss"}, [0.0, 1.0, 2.0, 0.0],
     "class_weights has length 2, but classifier has 3 classes"),
    # A stray huge label is refused before any per-class storage is sized from it.
    ({"objective": "multiclass_logloss"}, [0.0, 1e15, 2.0, 0.0],
     "classifier class count 1000000000000001 exceeds the supported maximum of 1048576"),
]


@pytest.mark.parametrize("kwargs, y, message", LABEL_ERRORS)
def test_label_errors(kwargs, y, message):
    x = [[1.0], [2.0], [3.0], [4.0]]
    with pytest.raises(ValueError) as raised:
        Classifier(n_estimators=2, min_samples_leaf=1, **kwargs).fit(x, y)
    assert str(raised.value) == f"invalid input: {message}"


def test_binary_prediction_contract(binary):
    model, x, _ = binary
    probabilities = np.array(model.predict_proba(x.tolist()))
    margins = np.array(model.decision_function(x.tolist()))
    labels = np.array(model.predict(x.tolist()))
    assert margins.shape == (len(x), 1)
    np.testing.assert_allclose(probabilities[:, 1], 1.0 / (1.0 + np.exp(-margins[:, 0])), rtol=1e-12)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, atol=1e-12)
    np.testing.assert_array_equal(labels, (probabilities[:, 1] >= 0.5).astype(float))


def test_rows_and_both_array_orders_agree(binary):
    model, x, y = binary
    expected = model.predict_proba(x.tolist())
    assert model.predict_proba_arrays(np.ascontiguousarray(x)) == expected
    assert model.predict_proba_arrays(np.asfortranarray(x)) == expected
    assert model.predict_arrays(np.asfortranarray(x)) == model.predict(x.tolist())
    by_arrays = Classifier(n_estimators=30, learning_rate=0.1, min_samples_leaf=5)
    by_arrays.fit_arrays(np.asfortranarray(x), y)
    assert by_arrays.predict_proba(x.tolist()) == expected


def test_fit_arrays_refuses_strided_and_integer_targets(binary):
    _, x, y = binary
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        Classifier(n_estimators=1).fit_arrays(x, np.repeat(y, 2)[::2])
    with pytest.raises(TypeError, match="argument 'y'"):
        Classifier(n_estimators=1).fit_arrays(x, y.astype(np.int64))


def test_width_mismatch(binary):
    model, _, _ = binary
    with pytest.raises(ValueError) as raised:
        model.predict([[1.0, 2.0]])
    assert str(raised.value) == "invalid input: X has 2 features, but model expects 3"


def test_failed_fit_keeps_the_model(binary):
    model, x, _ = binary
    before = model.predict_proba(x[:5].tolist())
    with pytest.raises(ValueError):
        model.fit(x.tolist(), [0.0, 1.0, 2.0] * 100)
    assert model.predict_proba(x[:5].tolist()) == before
    assert model.class_values == [0.0, 1.0]


@pytest.mark.parametrize(
    "method, args",
    [
        ("predict", ([[1.0]],)),
        ("predict_arrays", (np.ones((1, 1)),)),
        ("predict_proba", ([[1.0]],)),
        ("predict_proba_arrays", (np.ones((1, 1)),)),
        ("decision_function", ([[1.0]],)),
        ("save", ("/nonexistent/x.json",)),
        ("save_weights", ("/nonexistent/x.json",)),
    ],
)
def test_unfitted_methods(method, args):
    assert raised_message(RuntimeError, getattr(Classifier(), method), *args) == "FerrolindeClassifier is not fitted"


def test_save_and_load(binary, tmp_path):
    model, x, _ = binary
    model.save(tmp_path / "model.json")
    model.save_weights(tmp_path / "weights.json")
    assert (tmp_path / "model.json").read_text() == (tmp_path / "weights.json").read_text()
    for loaded in (Classifier.load(tmp_path / "weights.json"), Classifier.load_weights(tmp_path / "model.json")):
        assert loaded.predict_proba(x.tolist()) == model.predict_proba(x.tolist())
        assert loaded.decision_function(x.tolist()) == model.decision_function(x.tolist())
        assert loaded.class_values == model.class_values
        assert loaded.feature_count == 3
        assert loaded.objective == "binary_logloss"
        assert loaded.n_estimators == 30
        assert loaded.training_history_json == model.training_history_json
    document = json.loads((tmp_path / "model.json").read_text())
    document["artifact_version"] = 2
    (tmp_path / "v2.json").write_text(json.dumps(document))
    with pytest.raises(ValueError) as raised:
        Classifier.load(tmp_path / "v2.json")
    assert str(raised.value) == "invalid input: unsupported classifier model artifact version 2"
    del document["training_config"]
    document["artifact_version"] = 1
    (tmp_path / "bare.json").write_text(json.dumps(document))
    bare = Classifier.load(tmp_path / "bare.json")
    assert (bare.max_depth, bare.min_samples_leaf, bare.min_gain, bare.splitters, bare.backend) == (
        1, 1, 0.0, ["axis"], "cpu")
    with pytest.raises(OSError, match="^model IO error: "):
        Classifier.load(tmp_path / "absent.json")


def test_multiclass_log_loss_close_to_histogram_gradient_boosting():
    sklearn_ensemble = pytest.importorskip("sklearn.ensemble")
    sklearn_metrics = pytest.importorskip("sklearn.metrics")
    x, y = planted_classification(rows=1500, seed=1, classes=3)
    x_test, y_test = planted_classification(rows=800, seed=2, classes=3)
    ours = Classifier(n_estimators=100, learning_rate=0.05, class_count=3, min_samples_leaf=20)
    ours.fit_arrays(x, y)
    peer = sklearn_ensemble.HistGradientBoostingClassifier(max_iter=100, learning_rate=0.05, random_state=0)
    peer.fit(x, y)
    loss = sklearn_metrics.log_loss(y_test, ours.predict_proba_arrays(x_test), labels=[0, 1, 2])
    peer_loss = sklearn_metrics.log_loss(y_test, peer.predict_proba(x_test), labels=[0, 1, 2])
    assert loss <= 1.10 * peer_loss


def test_binary_log_loss_close_to_histogram_gradient_boosting():
    sklearn_ensemble = pytest.importorskip("sklearn.ensemble")
    sklearn_metrics = pytest.importorskip("sklearn.metrics")
    x, y = planted_classification(rows=1500, seed=3)
    x_test, y_test = planted_classification(rows=800, seed=4)
    ours = Classifier(n_estimators=100, learning_rate=0.05)
    ours.fit_arrays(x, y)
    peer = sklearn_ensemble.HistGradientBoostingClassifier(max_iter=100, learning_rate=0.05, random_state=0)
    peer.fit(x, y)
    loss = sklearn_metrics.log_loss(y_test, ours.predict_proba_arrays(x_test))
    peer_loss = sklearn_metrics.log_loss(y_test, peer.predict_proba(x_test))
    assert loss <= 1.10 * peer_loss


@pytest.mark.parametrize(
    "objective, class_count, recorded",
    [("auto", 2, "BinaryLogLoss"), ("auto", 3, "MulticlassLogLoss"), ("multi_logloss", 2, "MulticlassLogLoss"),
     ("logloss", 2, "BinaryLogLoss")],
)
def test_objective_resolution_is_recorded(objective, class_count, recorded):
    x = [[float(row % 5)] for row in range(30)]
    y = [float(row % 2) for row in range(30)]
    model = Classifier(n_estimators=2, min_samples_leaf=2, objective=objective, class_count=class_count)
    model.fit(x, y)
    config = json.loads(model.training_config_json)
    assert config["objective"] == recorded and config["class_count"] == class_count
    assert model.objective == objective


def test_class_weights_shift_probabilities_towards_the_heavier_class():
    x, y = planted_classification(rows=400, seed=12)
    plain = Classifier(n_estimators=20)
    plain.fit_arrays(x, y)
    weighted = Classifier(n_estimators=20, class_weights=[1.0, 5.0])
    weighted.fit_arrays(x, y)
    assert json.loads(weighted.training_config_json)["class_weights"] == [1.0, 5.0]
    assert np.mean(np.array(weighted.predict_proba_arrays(x))[:, 1]) > np.mean(
        np.array(plain.predict_proba_arrays(x))[:, 1])


@pytest.mark.parametrize("classes", [2, 3])
def test_refit_and_load_predict_like_a_fresh_model_at_every_batch_size(classes, tmp_path):
    # The estimator keeps a flat prediction form next to its model; a refit or a load must
    # replace both, and small and large batches (walked differently) must agree row by row.
    first_x, first_y = planted_classification(rows=300, seed=1, classes=classes)
    x, y = planted_classification(rows=300, seed=2, classes=classes)
    options = dict(n_estimators=8, learning_rate=0.3, min_samples_leaf=5, class_count=classes)
    model = Classifier(**options)
    model.fit_arrays(first_x, first_y)
    model.fit_arrays(x, y)
    fresh = Classifier(**options)
    fresh.fit_arrays(x, y)
    fresh.save(tmp_path / "classifier.json")
    loaded = Classifier.load(tmp_path / "classifier.json")
    large = np.tile(x, (10, 1))
    expected = fresh.predict_proba_arrays(large)
    for estimator in (model, loaded):
        assert estimator.predict_proba_arrays(large) == expected
        assert estimator.predict_arrays(large) == fresh.predict_arrays(large)
        assert estimator.decision_function(large[:5].tolist()) == fresh.decision_function(large[:5].tolist())
    assert [model.predict_proba_arrays(large[row:row + 1])[0] for row in range(0, len(large), 97)] == expected[::97]
