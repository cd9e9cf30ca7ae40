import json
import math

import numpy as np
import pytest

from ferrolinde import _native
from boosting_data import FUZZY_KERNEL_LIST, SHARED_DEFAULTS, SPLITTER_LIST, planted_regression, raised_message

Regressor = _native.FerrolindeRegressor


@pytest.fixture(scope="module")
def data():
    return planted_regression()


@pytest.fixture(scope="module")
def fitted(data):
    x, y = data
    model = Regressor(n_estimators=40, learning_rate=0.1, min_samples_leaf=5)
    model.fit(x.tolist(), y.tolist())
    return model


def test_constructor_defaults():
    model = Regressor()
    expected = {
        **SHARED_DEFAULTS,
        "loss": "l2",
        "quantile_alpha": 0.5,
        "huber_delta": 1.0,
        "log_offset": 1.0,
        "leaf_predictor": "constant",
        "linear_leaf_features": [],
        "l2_regularization": 1.0,
        "constant_l2_regularization": 0.0,
        "fuzzy": False,
        "fuzzy_bandwidth": 0.0,
        "fuzzy_kernel": "linear",
        "n_threads": None,
        "monotonic_constraints": [],
        "is_fitted": False,
    }
    assert {name: getattr(model, name) for name in expected} == expected


# Each case breaks one or more options; the message is the first check that fails, in check order.
REFUSALS = [
    ({"n_threads": 0, "n_estimators": 0}, "n_threads must be positive"),
    ({"n_estimators": 0, "learning_rate": 0.0}, "n_estimators must be positive"),
    ({"learning_rate": float("nan")}, "learning_rate must be positive and finite"),
    ({"learning_rate": float("inf")}, "learning_rate must be positive and finite"),
    ({"min_samples_leaf": 0}, "min_samples_leaf must be positive"),
    ({"min_gain": float("nan")}, "min_gain must be finite and non-negative"),
    ({"l2_regularization": -1.0}, "l2_regularization must be finite and non-negative"),
    ({"constant_l2_regularization": float("inf")}, "constant_l2_regularization must be finite and non-negative"),
    ({"fuzzy_bandwidth": -0.5}, "fuzzy_bandwidth must be finite and non-negative"),
    ({"quantile_alpha": 1.0}, "quantile_alpha must be finite and in (0, 1)"),
    ({"huber_delta": 0.0}, "huber_delta must be positive and finite"),
    ({"log_offset": float("inf")}, "log_offset must be positive and finite"),
    ({"loss": "L2"}, "unknown loss \"L2\"; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'"),
    ({"loss": " l2"}, "unknown loss \" l2\"; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'"),
    ({"loss": 'a"b\\c\t'}, "unknown loss \"a\\\"b\\\\c\\t\"; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'"),
    ({"loss": "log", "log_offset": 2.0}, "log_l2 currently supports log_offset=1.0"),
    ({"loss": "log", "log_offset": 0.0}, "log_offset must be positive and finite"),
    ({"loss": "huber", "splitters": ["nope"]}, f"unknown splitter \"nope\"; expected one of {SPLITTER_LIST}"),
    ({"splitters": ["axis", "nope", "bogus"]}, f"unknown splitter \"nope\"; expected one of {SPLITTER_LIST}"),
    ({"leaf_predictor": "Linear"}, "unknown leaf_predictor \"Linear\"; expected 'constant' or 'linear'"),
    ({"fuzzy_kernel": "Linear"}, f"unknown fuzzy_kernel \"Linear\"; expected {FUZZY_KERNEL_LIST}"),
    ({"graph_smoothing": -1.0}, "graph_smoothing must be finite and non-negative"),
    ({"graph_indptr": [0, 1]}, "graph_indptr, graph_indices, and graph_weights must be provided together"),
    (
        {"graph_indptr": [], "graph_indices": [], "graph_weights": [], "graph_smoothing_iterations": 0},
        "graph_smoothing_iterations must be positive when a graph is provided",
    ),
    (
        {"graph_indptr": [], "graph_indices": [], "graph_weights": []},
        "graph_indptr must contain at least two offsets",
    ),
    (
        {"graph_indptr": [0], "graph_indices": [], "graph_weights": []},
        "invalid input: graph must contain at least one node",
    ),
]


@pytest.mark.parametrize("kwargs, message", REFUSALS)
def test_constructor_refusals_in_check_order(kwargs, message):
    assert raised_message(ValueError, Regressor, **kwargs) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"min_gain": -0.0},
        {"max_depth": 0},
        {"backend": "gpu"},
        {"loss": "quantile", "quantile_alpha": 1e-300},
        {"loss": "squared_error"},
        {"splitters": []},
        {"fuzzy_kernel": "triangular"},
        {"loss": "log_l2", "log_offset": 1.0 + 1e-13},
    ],
)
def test_constructor_accepts(kwargs):
    # Accepted options are kept as given (texts unparsed, -0.0 with its sign).
    model = Regressor(**kwargs)
    for name, value in kwargs.items():
        kept = getattr(model, name)
        assert kept == value and type(kept) is type(value), name
        if isinstance(value, float):
            assert math.copysign(1.0, kept) == math.copysign(1.0, value), name


@pytest.mark.parametrize(
    "name, value",
    [("splitters", "axis"), ("linear_leaf_features", "12"), ("n_estimators", "100"), ("fuzzy", 1)],
)
def test_constructor_conversion_errors_name_the_argument(name, value):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        Regressor(**{name: value})


# Splitter texts and what a fit records for them (the configuration's JSON form).
SPLITTER_FORMS = [
    ("axis_hist:2", {"AxisHistogram": {"bins": 2}}),
    ("axis_histogram:+16", {"AxisHistogram": {"bins": 16}}),
    ("axis_histogram:0016", {"AxisHistogram": {"bins": 16}}),
    ("histogram", {"AxisHistogram": {"bins": 64}}),
    ("axis_histogram:65536", {"AxisHistogram": {"bins": 65536}}),
    ("periodic:7.5", {"Periodic": {"period": 7.5}}),
    ("periodic:24", {"Periodic": {"period": 24.0}}),
    ("periodic_time", {"Periodic": {"period": 24.0}}),
    ("diagonal2d", "Diagonal2D"),
    ("radial", "Gaussian2D"),
    ("axis", "Axis"),
]


@pytest.mark.parametrize("text, recorded", SPLITTER_FORMS)
def test_splitter_texts_reach_the_training_configuration(data, text, recorded):
    x, y = data
    model = Regressor(n_estimators=2, splitters=[text])
    model.fit_arrays(x[:60], y[:60])
    assert json.loads(model.training_config_json)["splitters"] == [recorded]
    assert model.splitters == [text]


@pytest.mark.parametrize(
    "text",
    [
        "axis_hist:1",
        "axis_hist:-4",
        "axis_hist:",
        "axis_histogram:",
        "axis_histogram:1" + "0" * 20,
        "axis_histogram: 4",
        "periodic:0",
        "periodic:-3",
        "periodic:inf",
        "periodic:nan",
        "periodic:1e400",
        "periodic: 7",
        "Axis",
    ],
)
def test_unrecognised_splitter_texts(text):
    with pytest.raises(ValueError) as raised:
        Regressor(splitters=[text])
    assert str(raised.value) == f"unknown splitter {json.dumps(text)}; expected one of {SPLITTER_LIST}"


def test_histogram_bin_count_above_the_code_range_is_refused():
    with pytest.raises(ValueError) as raised:
        Regressor(splitters=["axis_histogram:65537"])
    assert str(raised.value) == (
        'splitter "axis_histogram:65537" asks for 65537 histogram bins; at most 65536 are supported'
    )


ROW_ERRORS = [
    ([], "X must not be empty"),
    ([[]], "X rows must contain at least one feature"),
    ([[1.0], []], "invalid input: all rows must have the same number of columns"),
    ([[1.0, float("nan")]], "X must contain only finite values"),
    ([[1.0, 2.0], [float("nan")]], "X must contain only finite values"),
]


@pytest.mark.parametrize("x, message", ROW_ERRORS)
def test_fit_row_conversion_errors(x, message):
    with pytest.raises(ValueError) as raised:
        Regressor(n_estimators=1).fit(x, [0.0] * len(x))
    assert str(raised.value) == message


ARRAY_ERRORS = [
    (np.zeros((0, 3)), None, None, "invalid input: dataset must contain at least one row"),
    (np.zeros((3, 0)), None, None, "invalid input: dataset must contain at least one column"),
    (np.array([[1.0, np.inf]]), None, None, "invalid input: dataset values must be finite"),
    (np.ones((2, 1)), [[0, 1, 1]], None, "sparse_offsets and sparse_ids must contain the same number of columns"),
    (np.ones((2, 1)), [[0, 1]], [[1]], "sparse_offsets column 0 must have rows + 1 entries"),
    (np.ones((2, 1)), [[1, 2, 3]], [[1, 2, 3]], "sparse_offsets column 0 must start at 0"),
    (np.ones((2, 1)), [[0, 1, 3]], [[1, 2, 3, 4]], "sparse_offsets column 0 final offset must match sparse_ids length"),
    (np.ones((2, 1)), [[0, 2, 1]], [[1, 2, 3]], "sparse_offsets column 0 final offset must match sparse_ids length"),
    (np.ones((3, 1)), [[0, 2, 1, 3]], [[1, 2, 3]], "sparse_offsets column 0 must be non-decreasing"),
    (np.ones((2, 1)), [[0, 1, 2], [0, 0]], [[1, 2], []], "sparse_offsets column 1 must have rows + 1 entries"),
]


@pytest.mark.parametrize("x, offsets, ids, message", ARRAY_ERRORS)
def test_fit_array_conversion_errors(x, offsets, ids, message):
    with pytest.raises(ValueError) as raised:
        Regressor(n_estimators=1).fit_arrays(x, np.zeros(len(x)), sparse_offsets=offsets, sparse_ids=ids)
    assert str(raised.value) == message


def test_fit_array_layout_errors():
    x = np.ones((4, 4))
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        Regressor(n_estimators=1).fit_arrays(x[:, ::2], np.zeros(4))
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        Regressor(n_estimators=1).fit_arrays(x, np.zeros(8)[::2])
    with pytest.raises(TypeError, match="argument 'x'"):
        Regressor(n_estimators=1).fit_arrays(np.ones(4), np.zeros(4))
    with pytest.raises(TypeError, match="argument 'y'"):
        Regressor(n_estimators=1).fit_arrays(x, np.zeros(4, dtype=np.int64))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"y": [1.0]}, "invalid input: X row count must match y length"),
        ({"sample_weight": [1.0, -1.0, 1.0, 1.0]}, "invalid input: sample weights must be finite and non-negative"),
        ({"feature_schema_json": "not json"}, "invalid feature_schema: "),
        ({"feature_schema_json": ""}, "invalid feature_schema: "),
    ],
)
def test_fit_data_errors(kwargs, message):
    arguments = {"x": [[1.0], [2.0], [3.0], [4.0]], "y": [1.0, 2.0, 3.0, 4.0]}
    arguments.update(kwargs)
    with pytest.raises(ValueError) as raised:
        Regressor(n_estimators=1).fit(**arguments)
    assert str(raised.value).startswith(message)


def test_unknown_backend_fails_at_fit_and_keeps_the_previous_model(data):
    x, y = data
    model = Regressor(n_estimators=3, backend="gpu")
    with pytest.raises(ValueError, match="^invalid input: "):
        model.fit(x.tolist(), y.tolist())
    assert not model.is_fitted


def test_failed_fit_keeps_the_model(fitted, data):
    x, _ = data
    before = fitted.predict(x[:5].tolist())
    with pytest.raises(ValueError):
        fitted.fit(x.tolist(), [1.0])
    assert fitted.predict(x[:5].tolist()) == before


def test_rows_and_both_array_orders_train_and_predict_the_same(data):
    x, y = data
    by_rows = Regressor(n_estimators=15)
    by_rows.fit(x.tolist(), y.tolist())
    by_c = Regressor(n_estimators=15)
    by_c.fit_arrays(np.ascontiguousarray(x), y)
    by_f = Regressor(n_estimators=15)
    by_f.fit_arrays(np.asfortranarray(x), y)
    expected = by_rows.predict(x.tolist())
    assert by_c.predict(x.tolist()) == expected
    assert by_f.predict(x.tolist()) == expected
    from_c = by_rows.predict_arrays(np.ascontiguousarray(x))
    np.testing.assert_array_equal(by_rows.predict_arrays(np.asfortranarray(x)), from_c)
    # The array path runs the flat form of the trees, which may round the sum differently.
    np.testing.assert_allclose(from_c, expected, rtol=0, atol=1e-12)
    assert by_rows.feature_count == 3


def test_prediction_is_the_sum_of_its_additive_parts(fitted, data):
    x, _ = data
    predictions = np.array(fitted.predict(x[:20].tolist()))
    parts = np.array(fitted.predict_additive(x[:20].tolist()))
    assert parts.shape == (20, fitted.n_estimators + 1)
    assert np.all(parts[:, 0] == parts[0, 0])
    np.testing.assert_allclose(parts.sum(axis=1), predictions, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(np.array(fitted.predict_additive_arrays(x[:20])), parts)


def test_tree_shap_contributions_sum_to_the_prediction(fitted, data):
    x, _ = data
    contributions = np.array(fitted.predict_feature_contributions_arrays(x[:30]))
    assert contributions.shape == (30, 4)
    np.testing.assert_allclose(contributions[:, -1], fitted.feature_contribution_base_value())
    np.testing.assert_allclose(contributions.sum(axis=1), fitted.predict(x[:30].tolist()), atol=1e-9)
    # The irrelevant feature explains far less than the planted ones.
    mean_abs = np.abs(contributions[:, :3]).mean(axis=0)
    assert mean_abs[2] < 0.2 * mean_abs[0]


def test_tree_shap_export_layout(fitted):
    export = json.loads(fitted.tree_shap_ensemble_json())
    assert list(export) == ["base_offset", "tree_output", "trees"]
    assert export["tree_output"] == "raw_value"
    assert len(export["trees"]) == fitted.n_estimators
    tree = export["trees"][0]
    assert sorted(tree) == list(tree)
    assert tree["children_left"][0] == 1


def test_prediction_width_must_match_the_model(fitted):
    with pytest.raises(ValueError) as raised:
        fitted.predict_arrays(np.ones((2, 4)))
    assert str(raised.value) == "invalid input: X has 4 features, but model expects 3"
    # Row input narrower than the training rows would make the trees read another row's values.
    with pytest.raises(ValueError) as raised:
        fitted.predict([[1.0, 2.0]])
    assert str(raised.value) == "invalid input: X has 2 features, but model expects 3"


@pytest.mark.parametrize(
    "method, args",
    [
        ("predict", ([[1.0]],)),
        ("predict_mixed", ([[1.0]], [])),
        ("predict_arrays", (np.ones((1, 1)),)),
        ("predict_additive", ([[1.0]],)),
        ("predict_additive_arrays", (np.ones((1, 1)),)),
        ("predict_feature_contributions_arrays", (np.ones((1, 1)),)),
        ("feature_contribution_base_value", ()),
        ("tree_shap_ensemble_json", ()),
        ("save", ("/nonexistent/never-created.json",)),
        ("save_weights", ("/nonexistent/never-created.json",)),
    ],
)
def test_unfitted_methods(method, args):
    assert raised_message(RuntimeError, getattr(Regressor(), method), *args) == "FerrolindeRegressor is not fitted"


def test_conversion_error_comes_before_the_fitted_check():
    with pytest.raises(TypeError):
        Regressor().predict("not rows")


# The mixed entries take sparse_sets as a required argument: None is refused at conversion (before the
# fitted check), where fit and predict read it as "no sparse-set columns".
@pytest.mark.parametrize(
    "method, args",
    [("fit_mixed", ([[1.0]], [1.0], None)), ("predict_mixed", ([[1.0]], None))],
)
def test_mixed_entries_require_sparse_sets(method, args):
    assert raised_message(TypeError, getattr(Regressor(), method), *args).startswith("argument 'sparse_sets': ")


def test_save_load_and_weights_give_identical_predictions(fitted, data, tmp_path):
    x, _ = data
    expected = fitted.predict(x.tolist())
    expected_arrays = fitted.predict_arrays(x)
    fitted.save(tmp_path / "model.json")
    fitted.save_weights(str(tmp_path / "weights.json"))
    loaded = [
        Regressor.load(tmp_path / "model.json"),
        Regressor.load_weights(tmp_path / "weights.json"),
        Regressor.load_weights(tmp_path / "model.json"),
    ]
    for model in loaded:
        assert model.predict(x.tolist()) == expected
        np.testing.assert_array_equal(model.predict_arrays(x), expected_arrays)
        assert model.is_fitted and model.n_threads is None
        assert model.n_estimators == 40
        assert model.training_history_json == fitted.training_history_json
    assert json.loads((tmp_path / "weights.json").read_text())["artifact_type"] == "ferrolinde.weights"
    with pytest.raises(ValueError, match="^serialization error: "):
        Regressor.load(tmp_path / "weights.json")


def test_loaded_options_are_canonical(data, tmp_path):
    x, y = data
    model = Regressor(n_estimators=5, loss="huber", huber_delta=2.5, splitters=["axis_hist:32", "periodic:12"])
    model.fit_arrays(x, y)
    model.save(tmp_path / "huber.json")
    loaded = Regressor.load(tmp_path / "huber.json")
    assert (loaded.loss, loaded.huber_delta, loaded.quantile_alpha, loaded.log_offset) == ("huber", 2.5, 0.5, 1.0)
    assert loaded.splitters == ["axis_histogram:32", "periodic:12"]
    squared = Regressor(n_estimators=3, loss="squared_error")
    squared.fit_arrays(x, y)
    squared.save(tmp_path / "squared.json")
    assert Regressor.load(tmp_path / "squared.json").loss == "l2"


def test_model_without_training_configuration_loads_with_fixed_options(fitted, tmp_path):
    fitted.save(tmp_path / "model.json")
    document = json.loads((tmp_path / "model.json").read_text())
    del document["training_config"]
    (tmp_path / "bare.json").write_text(json.dumps(document))
    loaded = Regressor.load(tmp_path / "bare.json")
    assert (loaded.max_depth, loaded.min_samples_leaf, loaded.min_gain) == (1, 1, 0.0)
    assert (loaded.splitters, loaded.backend, loaded.loss) == (["axis"], "cpu", "l2")
    assert loaded.n_estimators == len(document["trees"])


def test_file_errors(fitted, tmp_path):
    with pytest.raises(OSError, match="^model IO error: "):
        fitted.save(tmp_path / "missing" / "model.json")
    with pytest.raises(OSError, match="^model IO error: "):
        Regressor.load(tmp_path / "absent.json")
    (tmp_path / "bad.json").write_text("{ not json")
    with pytest.raises(ValueError, match="^serialization error: "):
        Regressor.load(tmp_path / "bad.json")
    fitted.save(tmp_path / "model.json")
    document = json.loads((tmp_path / "model.json").read_text())
    document["artifact_version"] = 2
    (tmp_path / "v2.json").write_text(json.dumps(document))
    with pytest.raises(ValueError) as raised:
        Regressor.load(tmp_path / "v2.json")
    assert str(raised.value) == "invalid input: unsupported model artifact version 2"
    with pytest.raises(TypeError, match="argument 'path'"):
        fitted.save(42)


def test_log_loss_model_predicts_expm1_and_refuses_shap(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 1, size=(120, 2))
    y = np.expm1(1.0 + x[:, 0])
    model = Regressor(n_estimators=10, loss="log", min_samples_leaf=5)
    model.fit_arrays(x, y)
    raw = np.array(model.predict_additive(x.tolist())).sum(axis=1)
    np.testing.assert_allclose(model.predict(x.tolist()), np.expm1(raw), rtol=1e-12)
    with pytest.raises(ValueError, match="identity prediction transform"):
        model.feature_contribution_base_value()
    with pytest.raises(ValueError, match="identity prediction transform"):
        model.tree_shap_ensemble_json()


def test_sparse_set_input_paths():
    x = [[float(row % 3)] for row in range(60)]
    sparse = [[[row % 2, 7] if row % 2 else [5, 5, 2] for row in range(60)]]
    y = [float(row % 2) * 3.0 for row in range(60)]
    model = Regressor(n_estimators=5, min_samples_leaf=5, splitters=["sparse_set"])
    model.fit_mixed(x, y, sparse)
    assert model.requires_sparse_sets
    assert model.training_history_json.startswith("[{")
    offsets, ids = [0], []
    for row in sparse[0]:
        ids.extend(row)
        offsets.append(len(ids))
    by_rows = model.predict_mixed(x, sparse)
    np.testing.assert_allclose(model.predict_arrays(np.array(x), [offsets], [ids]), by_rows, rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match="requires sparse_sets"):
        model.predict(x)


def test_rmse_close_to_histogram_gradient_boosting():
    sklearn_ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = planted_regression(rows=1200, seed=1)
    x_test, y_test = planted_regression(rows=600, seed=2)
    ours = Regressor(n_estimators=200, learning_rate=0.1, max_depth=4, min_samples_leaf=20)
    ours.fit_arrays(x, y)
    peer = sklearn_ensemble.HistGradientBoostingRegressor(max_iter=200, learning_rate=0.1, random_state=0)
    peer.fit(x, y)
    rmse = math.sqrt(np.mean((ours.predict_arrays(x_test) - y_test) ** 2))
    peer_rmse = math.sqrt(np.mean((peer.predict(x_test) - y_test) ** 2))
    assert rmse <= 1.10 * peer_rmse


def test_graph_options_reach_the_configuration_and_come_back_after_loading(tmp_path):
    rows = 40
    x = np.linspace(0.0, 1.0, rows).reshape(rows, 1)
    y = np.sin(6.0 * x[:, 0])
    # A chain graph over the training rows.
    indptr, indices, weights = [0], [], []
    for row in range(rows):
        for neighbour in (row - 1, row + 1):
            if 0 <= neighbour < rows:
                indices.append(neighbour)
                weights.append(1.0)
        indptr.append(len(indices))
    model = Regressor(n_estimators=5, min_samples_leaf=4, graph_indptr=indptr, graph_indices=indices,
                      graph_weights=weights, graph_smoothing=0.0, graph_smoothing_iterations=2)
    model.fit_arrays(x, y)
    config = json.loads(model.training_config_json)
    # A strength of 0.0 still records the smoothing part.
    assert config["graph_leaf_smoothing"]["lambda"] == 0.0
    assert config["graph_leaf_smoothing"]["iterations"] == 2
    assert config.get("interaction_constraints", []) == [] and config.get("graph_split_regularization") is None
    model.save(tmp_path / "graph.json")
    loaded = Regressor.load(tmp_path / "graph.json")
    assert (loaded.graph_indptr, loaded.graph_indices, loaded.graph_weights) == (indptr, indices, weights)
    assert (loaded.graph_smoothing, loaded.graph_smoothing_iterations) == (0.0, 2)
    short = Regressor(n_estimators=2, graph_indptr=[0] * 11, graph_indices=[], graph_weights=[])
    with pytest.raises(ValueError) as raised:
        short.fit_arrays(x, y)
    assert str(raised.value) == "invalid input: graph leaf smoothing node_count 10 must match training row count 40"


@pytest.mark.parametrize(
    "sparse_sets, schema, message",
    [
        ([[[1], [2]]], None, "invalid input: sparse set column 0 has 2 rows but dense matrix has 3 rows"),
        # A malformed schema text is reported before a sparse column of the wrong length.
        ([[[1], [2]]], "{", "invalid feature_schema: "),
        (None, json.dumps({"names": ["a", "b"], "kinds": ["Numeric"]}),
         "invalid input: feature schema names length 2 does not match kinds length 1"),
        ([[[1], [2], [3]]], json.dumps({"names": ["a", "b", "c"], "kinds": ["Numeric", "Numeric", "Numeric"]}),
         "invalid input: feature schema entry 'c' at sparse-set index 0 must be sparse_set"),
    ],
)
def test_sparse_and_schema_checks_of_the_row_form(sparse_sets, schema, message):
    x = [[1.0, 2.0], [2.0, 1.0], [3.0, 0.0]]
    with pytest.raises(ValueError) as raised:
        Regressor(n_estimators=1).fit(x, [1.0, 2.0, 3.0], sparse_sets=sparse_sets, feature_schema_json=schema)
    assert str(raised.value).startswith(message)


def test_schema_is_kept_with_the_model():
    x = [[1.0, 2.0], [2.0, 1.0], [3.0, 0.0]] * 10
    schema = {"names": ["distance", "hour"], "kinds": ["Numeric", {"Periodic": {"period": 24}}]}
    model = Regressor(n_estimators=2, min_samples_leaf=2)
    model.fit(x, [1.0, 2.0, 3.0] * 10, feature_schema_json=json.dumps(schema))
    assert json.loads(model.feature_schema_json)["names"] == ["distance", "hour"]
    assert json.loads(model.metadata_json)["library_name"]


def weighted_quantile(values, weights, level):
    """The first value, in ascending order, at which the running weight reaches level × total."""
    return float(np.quantile(values, level, weights=weights, method="inverted_cdf"))


@pytest.mark.parametrize("alpha", [0.1, 0.5, 0.75, 0.9])
def test_one_quantile_tree_has_the_residual_quantile_of_each_leaf(alpha):
    rng = np.random.default_rng(11)
    x = rng.uniform(-1.0, 1.0, size=(300, 2))
    # Units far from 1, so a leaf taken from the two-valued gradient would be obviously off.
    y = 500.0 * (x[:, 0] > 0.2) + 120.0 * rng.standard_exponential(300)
    weights = rng.uniform(0.2, 3.0, size=300)
    model = Regressor(loss="quantile", quantile_alpha=alpha, n_estimators=1, learning_rate=1.0, max_depth=1,
                      min_samples_leaf=10)
    model.fit_arrays(x, y, sample_weight=weights)
    init = weighted_quantile(y, weights, alpha)
    prediction = np.asarray(model.predict_arrays(x))
    leaves = np.unique(prediction)
    assert len(leaves) == 2
    for leaf in leaves:
        rows = prediction == leaf
        expected = weighted_quantile(y[rows] - init, weights[rows], alpha)
        np.testing.assert_allclose(leaf - init, expected, rtol=1e-12, atol=1e-9)


def test_quantile_median_of_a_step_moves_like_l1():
    # 200 rows over [-1, 1] with a step of 1000 at 0: quantile 0.5 minimises the loss of l1, so
    # each round moves the right side by lr times its residual median (1000 - F), as l1 does.
    x = np.linspace(-1.0, 1.0, 200).reshape(-1, 1)
    y = 1000.0 * (x[:, 0] > 0)
    settings = {"n_estimators": 10, "learning_rate": 0.1, "max_depth": 1, "min_samples_leaf": 5}
    probe = np.array([[-0.5], [0.5]])
    l1 = Regressor(loss="l1", **settings)
    l1.fit_arrays(x, y)
    median = Regressor(loss="quantile", quantile_alpha=0.5, **settings)
    median.fit_arrays(x, y)
    expected = [0.0, 1000.0 * (1.0 - 0.9**10)]
    np.testing.assert_allclose(l1.predict_arrays(probe), expected, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(median.predict_arrays(probe), expected, rtol=1e-12, atol=1e-9)
