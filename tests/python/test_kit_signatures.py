import inspect

import pytest

from test_module import CLASSES

WITHOUT_CONSTRUCTOR = {"SplitManifest", "ForecastFold", "BacktestFoldResult", "BacktestResult", "GraphTemporalFrame"}


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_every_class_has_a_valid_text_signature(testing, name):
    cls = testing.documented_class(name)
    assert cls.__name__ == name and cls.__module__ == "builtins"
    if name in WITHOUT_CONSTRUCTOR:
        assert cls.__doc__ is None
        assert cls.__text_signature__ is None
    else:
        assert cls.__doc__ == ""
        signature = inspect.signature(cls)
        text_names = [part.split("=")[0] for part in cls.__text_signature__[1:-1].split(", ")]
        assert list(signature.parameters) == text_names
        kinds = {parameter.kind for parameter in signature.parameters.values()}
        assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def parameters(testing, name):
    return inspect.signature(testing.documented_class(name)).parameters


def test_time_index_signature(testing):
    assert str(inspect.signature(testing.documented_class("TimeIndex"))) == "(timestamps, frequency=None, timezone=None)"


def test_regressor_signature_and_defaults(testing):
    cls = testing.documented_class("FerrolindeRegressor")
    assert cls.__text_signature__ == (
        '(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, loss="l2", '
        'quantile_alpha=0.5, huber_delta=1.0, log_offset=1.0, splitters=None, leaf_predictor="constant", '
        'linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, '
        'fuzzy_bandwidth=0.0, fuzzy_kernel="linear", n_threads=None, monotonic_constraints=None, '
        'graph_indptr=None, graph_indices=None, graph_weights=None, graph_smoothing=0.0, '
        'graph_smoothing_iterations=4, backend="cpu")'
    )
    defaults = {name: parameter.default for name, parameter in parameters(testing, "FerrolindeRegressor").items()}
    assert defaults["min_gain"] == 1e-8 and defaults["backend"] == "cpu" and defaults["n_threads"] is None


@pytest.mark.parametrize(
    "name, seed",
    [
        ("HinSageEncoder", 11609406442174222900),
        ("StandaloneHinSageRegressor", 11609406442174222900),
        ("StandaloneHinSageLinkPredictor", 11609406442174222900),
        ("GraphSageEncoder", 6491827049810084062),
        ("Node2VecEncoder", 11723646991005258292),
        ("HeteroGraphSageEncoder", 944113506060168831),
    ],
)
def test_large_seed_defaults_keep_every_digit(testing, name, seed):
    assert parameters(testing, name)["seed"].default == seed


def test_required_parameters_come_first(testing):
    params = parameters(testing, "StandaloneHinSageRegressor")
    required = [name for name, parameter in params.items() if parameter.default is inspect.Parameter.empty]
    assert required == ["input_dim", "node_type_count", "edge_type_triples"]
    assert len(parameters(testing, "PiecewiseLinearSeasonalForecaster")) == 49
    assert parameters(testing, "PiecewiseLinearSeasonalForecaster")["uncertainty_seed"].default == 14172296343723622691


def test_string_defaults_with_brackets(testing):
    params = parameters(testing, "MarketPanelFrame")
    assert params["expert_priors_json"].default == "[]"
    assert params["frequency"].default == "daily"


@pytest.mark.parametrize(
    "splitters, labels",
    [
        ([("periodic", 24.0), ("periodic", 168.0), ("axis_histogram", 512)],
         ["periodic_time", "periodic:168", "axis_histogram:512"]),
        ([("periodic", 12.5), ("periodic", 24.0 + 1e-13), ("periodic", 1e16), ("periodic", 1e-7)],
         ["periodic:12.5", "periodic_time", "periodic:10000000000000000", "periodic:0.0000001"]),
        ([("auto", 0), ("axis", 0), ("diagonal_2d", 0), ("gaussian_2d", 0), ("sparse_set", 0)],
         ["auto", "axis", "diagonal_2d", "gaussian_2d", "sparse_set"]),
    ],
)
def test_splitter_option_labels(testing, splitters, labels):
    assert testing.splitter_labels(splitters) == labels
