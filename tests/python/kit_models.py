"""Small fitted (or, where the class allows it, unfitted) objects of every family that saves or
reads a model, for the cross-family tables of the kit tests: each builder is cheap and returns the
object or its stored text."""

import json
import math

import numpy as np
from ferrolinde import _native as native

from boosting_data import planted_classification, planted_ranking, planted_regression

CPU = "cpu"
RING = [(node, (node + 1) % 6) for node in range(6)] + [(0, 3), (2, 5)]
TYPED_RING = [(node, (node + 1) % 6, node % 2) for node in range(6)]
SCHEMA = [(0, 0, 1), (1, 1, 0)]
NODE_TYPES = [node % 2 for node in range(6)]
BOOSTER = dict(n_estimators=3, max_depth=2, min_samples_leaf=1, backend=CPU)
ROW_NODES = [0, 1, 2, 3, 4, 5]
ROW_TARGETS = [0.1, 0.5, 0.2, 0.9, 0.3, 0.4]


def node_features():
    return np.random.default_rng(4).uniform(-1.0, 1.5, size=(6, 3)).astype(np.float32)


# --- Boosting ---------------------------------------------------------------------------------------

def regressor():
    x, y = planted_regression(rows=60, seed=1)
    model = native.FerrolindeRegressor(n_estimators=2, min_samples_leaf=5)
    model.fit_arrays(x, y)
    return model


def classifier():
    x, y = planted_classification(rows=60, seed=2)
    model = native.FerrolindeClassifier(n_estimators=2, min_samples_leaf=5)
    model.fit_arrays(x, y)
    return model


def ranker():
    x, y, groups = planted_ranking(groups=6, per_group=10, seed=3)
    model = native.FerrolindeRanker(n_estimators=2, min_samples_leaf=5)
    model.fit_arrays(x, y, groups)
    return model


def quantile_set():
    x, y = planted_regression(rows=60, seed=4)
    model = native.QuantileRegressorSet([0.25, 0.75], n_estimators=2, min_samples_leaf=5)
    model.fit(x, y)
    return model


# --- Spatial and geographic -------------------------------------------------------------------------

def spatial(name):
    """A spatial regression of class `name` on a ring of 12 units."""
    count = 12
    rows = [unit for unit in range(count) for _ in range(2)]
    cols = [neighbour for unit in range(count) for neighbour in ((unit - 1) % count, (unit + 1) % count)]
    weights = native.SpatialWeights(count, count, rows, cols, [1.0] * len(rows))
    rng = np.random.default_rng(0)
    x = rng.normal(size=(count, 2))
    y = x @ [1.0, -0.5] + 0.1 * rng.normal(size=count)
    model = getattr(native, name)()
    model.fit(x, y, weights)
    return model


# --- Forecasting ------------------------------------------------------------------------------------

def daily_frame(length=20):
    rows = [(series, f"2024-01-{day + 1:02d}", float((day % 4) + offset))
            for series, offset in (("a", 0.0), ("b", 3.0)) for day in range(length)]
    return native.ForecastFrame(rows, "D")


def forecast_result_text():
    result = native.ForecastResult([("a", "2024-01-01", 1, "m", 1.5), ("a", "2024-01-02", 2, "m", 2.5)])
    return result.to_json()


def piecewise_text():
    model = native.PiecewiseLinearSeasonalForecaster(changepoints=2)
    model.fit(daily_frame())
    return model.to_json()


def neural_panel_text():
    model = native.NeuralPanelForecaster(epochs=2, backend=CPU)
    model.fit(daily_frame(28))
    return model.to_json()


# --- Graph forecasters ------------------------------------------------------------------------------

def graph_transformer():
    frame = native.GraphTemporalFrame.from_numpy(
        ["n0", "n1", "n2"], list(range(10)),
        10.0 + 3.0 * np.sin(0.7 * np.arange(10)[:, None] + np.arange(3)[None, :]),
        [0, 1, 2, 3], [1, 2, 0], [0.5, 0.75, 1.0], 2, "hourly")
    model = native.PaperGraphTransformerForecaster(
        "gated_graph_temporal", lookback=3, hidden_size=4, attention_heads=2, experts=2, periodicity=4,
        recent_window=2, epochs=2)
    model.fit(frame)
    return model


# --- Neural and embeddings --------------------------------------------------------------------------

def embedding_features():
    features = native.NeuralEmbeddingFeatures(4, "zero_vector", random_state=1)
    features.fit(np.asarray([1, 2, 3, 1, 2, 3], dtype=np.uint64), np.asarray([1.0, 2.0, 3.0, 1.5, 2.5, 3.5]))
    return features


def node2vec():
    encoder = native.Node2VecEncoder(dim=4, walk_length=5, walks_per_node=2, epochs=1)
    encoder.fit(6, RING)
    return encoder


def fitted(make, fit):
    def build():
        model = make()
        fit(model)
        return model
    return build


# Every class with a saved artifact file: name -> builder of a fitted (or savable) object.
ARTIFACT_OWNERS = {
    "GraphSageEncoder": lambda: native.GraphSageEncoder(3, hidden_dims=[2], backend=CPU),
    "HeteroGraphSageEncoder": lambda: native.HeteroGraphSageEncoder(2, 2, hidden_dims=[2], backend=CPU),
    "HinSageEncoder": lambda: native.HinSageEncoder(2, 2, SCHEMA, hidden_dims=[2], backend=CPU),
    "Node2VecEncoder": node2vec,
    "StandaloneNeuralEmbeddingRegressor": fitted(
        lambda: native.StandaloneNeuralEmbeddingRegressor(4, **BOOSTER),
        lambda m: m.fit(np.asarray([3, 7, 3, 11, 7, 3], dtype=np.uint64), [1.0, 2.0, 1.5, -1.0, 2.5, 0.5])),
    "StandaloneNode2VecRegressor": fitted(
        lambda: native.StandaloneNode2VecRegressor(dim=4, walk_length=5, walks_per_node=3, epochs=2, **BOOSTER),
        lambda m: m.fit(6, RING, ROW_NODES, ROW_TARGETS, None, None)),
    "StandaloneGraphSageRegressor": fitted(
        lambda: native.StandaloneGraphSageRegressor(3, hidden_dims=[4], epochs=2, **BOOSTER),
        lambda m: m.fit(node_features(), RING, ROW_NODES, ROW_TARGETS, None, None)),
    "StandaloneHeteroGraphSageRegressor": fitted(
        lambda: native.StandaloneHeteroGraphSageRegressor(3, 2, hidden_dims=[4], epochs=2, **BOOSTER),
        lambda m: m.fit(node_features(), TYPED_RING, ROW_NODES, ROW_TARGETS, None, None)),
    "StandaloneHinSageRegressor": fitted(
        lambda: native.StandaloneHinSageRegressor(3, 2, SCHEMA, hidden_dims=[4], epochs=2, **BOOSTER),
        lambda m: m.fit(node_features(), NODE_TYPES, TYPED_RING, ROW_NODES, ROW_TARGETS, None, None)),
    "StandaloneNode2VecLinkPredictor": fitted(
        lambda: native.StandaloneNode2VecLinkPredictor(dim=4, walk_length=5, walks_per_node=3, epochs=2,
                                                       backend=CPU),
        lambda m: m.fit(6, RING)),
    "StandaloneGraphSageLinkPredictor": fitted(
        lambda: native.StandaloneGraphSageLinkPredictor(3, hidden_dims=[4], epochs=2, backend=CPU),
        lambda m: m.fit(node_features(), RING)),
    "StandaloneHeteroGraphSageLinkPredictor": fitted(
        lambda: native.StandaloneHeteroGraphSageLinkPredictor(3, 2, hidden_dims=[4], epochs=2, backend=CPU),
        lambda m: m.fit(node_features(), TYPED_RING)),
    "StandaloneHinSageLinkPredictor": fitted(
        lambda: native.StandaloneHinSageLinkPredictor(3, 2, SCHEMA, hidden_dims=[4], epochs=2, backend=CPU),
        lambda m: m.fit(node_features(), NODE_TYPES, TYPED_RING)),
}


# --- Deep models and the flow head --------------------------------------------------------------------

def event_artifact():
    rows = [[0.2, 1.0], [1.5, 0.0], [0.7, 2.0], [-0.4, 1.0], [1.1, -1.0], [0.0, 0.5]]
    return native.deep_event_outcome_fit_value(json.dumps(rows), [0, 1, 1, 0, 1, 0], CPU)


def response_artifact():
    rows = [{"candidate_id": f"c{i}", "group_id": f"g{i % 3}", "features": [math.sin(i), (i % 4) * 0.5],
             "candidate_value": float(i % 6), "response": 1.0 + 0.8 * math.sin(i) - 0.25 * (i % 6)}
            for i in range(12)]
    return native.deep_response_curve_fit_value(json.dumps(rows), "regression", None, CPU), json.dumps(rows)


def service_artifact():
    rows = [{"baseline_value": 10.0 + i, "actual_value": 10.5 + i + 0.1 * i, "features": [math.cos(i), i * 0.1]}
            for i in range(10)]
    return native.deep_service_residual_fit_value(json.dumps(rows), CPU), json.dumps(rows)


def flow_artifact():
    return native.prob_conditional_flow_fit_value([[1.0], [2.0], [3.0]], [0.1, -0.2, 0.3], [0.1, 0.5, 0.9], 4, CPU)


# --- Readers of stored texts ------------------------------------------------------------------------

def write_to(folder, name, text):
    path = folder / name
    path.write_text(text)
    return path


def saved_text(save, folder, name="model.json"):
    path = folder / name
    save(path)
    return path.read_text()


def text_reader(read):
    """A reader of a text, as (folder, text) -> result."""
    return lambda folder, text: read(text)


def file_reader(read, name="model.json"):
    """A reader of a file, as (folder, text) -> result, the text written first."""
    return lambda folder, text: read(write_to(folder, name, text))


def split_manifest():
    coords = native.CoordinateMatrix([0.0, 3.0, 1.0, 2.0], [0.0, 0.0, 1.0, 1.0])
    return native.geo_spatial_block_cv(coords, 2, "sha256:" + "0" * 64, "EPSG:3857", "v1", {"numpy": "2.0"},
                                       random_seed=7)


def categorical_encoder_text():
    schema = json.dumps({"names": ["c"], "kinds": ["Categorical"]})
    return native.categorical_fit_transform([["a"], ["b"], ["a"]], [1.0, 2.0, 3.0], schema)[1]


def reader_cases():
    """Every reader of a stored model or record, by family: name -> (document maker taking a
    folder, reader taking the folder and a text). The document is the text the library writes."""
    cases = {}
    for name, make in [("FerrolindeRegressor", regressor), ("FerrolindeClassifier", classifier),
                       ("FerrolindeRanker", ranker)]:
        cls = getattr(native, name)
        cases[f"{name}.load"] = (lambda folder, make=make: saved_text(make().save, folder), file_reader(cls.load))
        cases[f"{name}.load_weights"] = (lambda folder, make=make: saved_text(make().save_weights, folder),
                                         file_reader(cls.load_weights))
    cases["QuantileRegressorSet.loads"] = (lambda folder: quantile_set().dumps(),
                                           text_reader(native.QuantileRegressorSet.loads))
    for name in ["SpatialLagRegressor", "SpatialErrorRegressor", "SpatialDurbinRegressor",
                 "SpatialTwoStageLeastSquares"]:
        cases[f"{name}.load"] = (lambda folder, name=name: saved_text(spatial(name).save, folder),
                                 file_reader(getattr(native, name).load))
    cases["CoordinateMatrix.from_json"] = (lambda folder: native.CoordinateMatrix([1.0, 2.0], [3.0, 4.0]).to_json(),
                                           text_reader(native.CoordinateMatrix.from_json))
    cases["TimeIndex.from_json"] = (lambda folder: native.TimeIndex(["2024-01-01T00:00:00Z"]).to_json(),
                                    text_reader(native.TimeIndex.from_json))
    cases["PanelIndex.from_json"] = (lambda folder: native.PanelIndex(["a", "b"]).to_json(),
                                     text_reader(native.PanelIndex.from_json))
    cases["GeoSpatialWeights.from_json"] = (
        lambda folder: native.GeoSpatialWeights.from_edges(3, [(0, 1, 1.0), (1, 2, 2.0)]).to_json(),
        text_reader(native.GeoSpatialWeights.from_json))
    cases["SplitManifest.from_json"] = (lambda folder: split_manifest().to_json(),
                                        text_reader(native.SplitManifest.from_json))
    cases["ForecastResult.from_json"] = (lambda folder: forecast_result_text(),
                                         text_reader(native.ForecastResult.from_json))
    cases["NaiveForecaster.load"] = (lambda folder: saved_text(native.NaiveForecaster().save, folder),
                                     file_reader(native.NaiveForecaster.load))
    cases["SeasonalNaiveForecaster.load"] = (
        lambda folder: saved_text(native.SeasonalNaiveForecaster(2).save, folder),
        file_reader(native.SeasonalNaiveForecaster.load))
    cases["PiecewiseLinearSeasonalForecaster.from_json"] = (
        lambda folder: piecewise_text(), text_reader(native.PiecewiseLinearSeasonalForecaster.from_json))
    cases["NeuralPanelForecaster.from_json"] = (lambda folder: neural_panel_text(),
                                                text_reader(native.NeuralPanelForecaster.from_json))
    cases["validate_feature_schema_json"] = (lambda folder: json.dumps({"names": ["a"], "kinds": ["Numeric"]}),
                                             text_reader(native.validate_feature_schema_json))
    cases["categorical_transform"] = (lambda folder: categorical_encoder_text(),
                                      text_reader(lambda text: native.categorical_transform([["a"]], text)))
    for name in ["DCRNNForecaster", "STAEformerForecaster", "GraphWaveNetForecaster",
                 "PropagationDelayGraphForecaster"]:
        cls = getattr(native, name)
        cases[f"{name}.from_json"] = (lambda folder, cls=cls: cls().to_json(), text_reader(cls.from_json))
        cases[f"{name}.load"] = (lambda folder, cls=cls: saved_text(cls().save, folder), file_reader(cls.load))
    cases["PaperGraphTransformerForecaster.from_json"] = (
        lambda folder: graph_transformer().to_json(), text_reader(native.PaperGraphTransformerForecaster.from_json))
    cases["MarketStructureForecaster.from_json"] = (
        lambda folder: native.MarketStructureForecaster().to_json(),
        text_reader(native.MarketStructureForecaster.from_json))
    for name, make in ARTIFACT_OWNERS.items():
        cls = getattr(native, name)
        cases[f"{name}.load_artifact_json"] = (
            lambda folder, make=make: saved_text(lambda path: make().save_artifact_json(str(path)), folder),
            file_reader(lambda path, cls=cls: cls.load_artifact_json(str(path))))
    cases["NeuralEmbeddingFeatures.from_artifact"] = (
        lambda folder: saved_text(lambda path: embedding_features().export(str(path)), folder),
        file_reader(lambda path: native.NeuralEmbeddingFeatures.from_artifact(str(path))))
    cases["deep_event_outcome_predict_value"] = (
        lambda folder: event_artifact(),
        text_reader(lambda text: native.deep_event_outcome_predict_value(text, "[[0.5, 1.0]]")))
    cases["deep_response_curve_predict_value"] = (
        lambda folder: response_artifact()[0],
        text_reader(lambda text: native.deep_response_curve_predict_value(text, response_artifact()[1])))
    cases["deep_service_residual_predict_value"] = (
        lambda folder: service_artifact()[0],
        text_reader(lambda text: native.deep_service_residual_predict_value(text, service_artifact()[1])))
    cases["prob_conditional_flow_predict_value"] = (
        lambda folder: flow_artifact(),
        text_reader(lambda text: native.prob_conditional_flow_predict_value(text, [[1.0]])))
    return cases
