"""LaneNeuralPanelForecaster: the lane layer around the neural panel forecaster (lane ids, fallback
lanes, biases, the generated covariates and the lane documents) and its Python surface."""

import inspect
import json
import math

import pytest

from ferrolinde import _native
from neural_panel_data import frame, stamp

Lane = _native.LaneNeuralPanelForecaster


def small(**options):
    settings = dict(n_lags=3, epochs=3, ar_layers=[3], quantiles=[0.2, 0.8], embedding_dim=2, backend="cpu")
    settings.update(options)
    return Lane(**settings)


def lanes_frame(levels, length=16, covariates=None):
    return frame({lane: ([level + math.sin(t / 2.0) for t in range(length)], covariates)
                  for lane, level in levels.items()})


def lane_config(model):
    return json.loads(model.metadata_json())["lane_config"]


@pytest.fixture(scope="module")
def two_lanes():
    model = small()
    model.fit(lanes_frame({"A:B": 1.0, "A:C": 4.0}))
    return model


# --- Construction and the Python surface --------------------------------------------------------


def test_signatures():
    parameters = inspect.signature(Lane).parameters
    assert len(parameters) == 30 and list(parameters)[-2:] == ["backend", "embedding_dim"]
    assert Lane.__text_signature__.endswith("newer_sample_weight=False, backend=None, embedding_dim=8)")
    assert Lane.predict_for_lanes.__text_signature__ == "($self, horizon, series_ids)"
    assert Lane.quantiles_json_for_lanes.__text_signature__ == "($self, horizon, series_ids)"
    assert not hasattr(Lane, "to_json") and not hasattr(Lane, "from_json")


def test_construction_refusals():
    with pytest.raises(ValueError, match="^invalid argument: embedding_dim must be positive$"):
        Lane(embedding_dim=0)
    with pytest.raises(ValueError, match="unknown NeuralPanel loss"):
        Lane(embedding_dim=0, loss="hinge")
    with pytest.raises(OverflowError):
        Lane(embedding_dim=-1)


def test_unfitted_forecaster():
    model = small(quantiles=[0.9, 0.1])
    with pytest.raises(ValueError, match="^invalid input: LaneNeuralPanelForecaster must be fit before predict_for_lanes$"):
        model.predict_for_lanes(0, [])
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        model.quantiles_json_for_lanes(0, [])
    with pytest.raises(ValueError, match="^invalid input: series_ids must contain at least one lane$"):
        model.quantiles_json_for_lanes(1, [])
    with pytest.raises(ValueError, match="^invalid input: NeuralPanelForecaster must be fit before predict$"):
        model.quantiles_json_for_lanes(1, ["A:B"])
    with pytest.raises(ValueError, match="^invalid input: NeuralPanelForecaster must be fit before predict$"):
        model.predict(1)
    with pytest.raises(ValueError, match="^invalid input: LaneNeuralPanelForecaster must be fit before predict$"):
        model.predict_with_known_future(1, lanes_frame({"A:B": 1.0}))
    report = json.loads(model.metadata_json())
    assert report["lane_config"] == {
        "destination_embeddings": {}, "embedding_dim": 2, "fallback_index": {}, "generated_lane_feature_names": [],
        "graph_directional_features": {}, "graph_features": ["origin_hash", "destination_hash",
                                                             "direction_hash_delta", "observed_lane_mean"],
        "lane_biases": {}, "lane_embeddings": {}, "origin_embeddings": {}, "static_covariates": []}
    assert report["model"] == "neural_panel" and report["quantiles"] == [0.1, 0.5, 0.9]


def test_series_ids_conversion(two_lanes):
    with pytest.raises(TypeError, match="series_ids"):
        two_lanes.predict_for_lanes(1, "A:B")
    with pytest.raises(TypeError, match="series_ids"):
        two_lanes.quantiles_json_for_lanes(1, ["A:B", 3])
    with pytest.raises(ValueError, match="^invalid input: series_ids must contain at least one lane$"):
        two_lanes.predict_for_lanes(1, [])


# --- The lane tables ----------------------------------------------------------------------------


def inner_medians(model, horizon):
    """The inner forecaster's median per lane and step (no lane bias)."""
    document = json.loads(model.quantiles_json(horizon))
    middle = document["quantile_levels"].index(0.5)
    return {lane: [step[middle] for step in steps] for lane, steps in document["series"].items()}


def test_unseen_lanes_are_served_by_their_fallback_lanes(two_lanes):
    biases = lane_config(two_lanes)["lane_biases"]
    # Lane means 1 and 4 around the panel mean 2.5 (the sines add the same to both), shrunk by 0.05.
    assert biases["A:B"] == pytest.approx(-1.5 * 0.05) and biases["A:C"] == pytest.approx(1.5 * 0.05)
    inner = inner_medians(two_lanes, 2)
    both = [(b + c) / 2 for b, c in zip(inner["A:B"], inner["A:C"])]
    mean_bias = (biases["A:B"] + biases["A:C"]) / 2
    expected = {
        "A:D": [v + mean_bias for v in both],                        # origin_parent:A
        "E:B": [v + biases["A:B"] for v in inner["A:B"]],             # destination_parent:B
        "E:F": [v + mean_bias for v in both],                        # global
        "EF": [v + mean_bias for v in both],                         # not a lane: global
        "A:B": [v + biases["A:B"] for v in inner["A:B"]],             # itself
    }
    rows = two_lanes.predict_for_lanes(2, list(expected))
    got = {}
    for series_id, timestamp, horizon, model, mean in rows.predictions():
        assert model == "lane_neural_panel" and timestamp == stamp(15 + horizon)
        got.setdefault(series_id, []).append(mean)
    # The same operations in the same order: equal to the last bit.
    assert got == expected
    # A fitted lane gives the same means through predict and predict_for_lanes.
    fitted = [row for row in two_lanes.predict(2).predictions() if row[0] == "A:B"]
    assert [row[4] for row in fitted] == got["A:B"]
    assert {row[3] for row in two_lanes.predict(2).predictions()} == {"lane_neural_panel"}


def test_quantile_document_adds_the_bias_and_keeps_one_entry_per_lane(two_lanes):
    text = two_lanes.quantiles_json_for_lanes(2, ["E:B", "A:D", "E:B"])
    assert text.startswith('{\n  "quantile_levels": [\n    0.2,\n    0.5,\n    0.8\n  ],\n  "series": {\n')
    document = json.loads(text)
    assert list(document["series"]) == ["A:D", "E:B"]
    inner = json.loads(two_lanes.quantiles_json(2))["series"]
    bias = lane_config(two_lanes)["lane_biases"]["A:B"]
    assert document["series"]["E:B"] == [[v + bias for v in step] for step in inner["A:B"]]
    assert all(len(step) == 3 for steps in document["series"].values() for step in steps)
    with pytest.raises(ValueError, match="duplicate forecast prediction for series E:B"):
        two_lanes.predict_for_lanes(1, ["E:B", "E:B"])


def test_generated_covariates_and_tables():
    model = small(embedding_dim=1)
    model.fit(lanes_frame({":X": 0.0, "A->B:C": 1.0, "A:B->C": 2.0},
                          covariates=[{"lane_graph_origin_hash": 99.0}] * 16))
    config = lane_config(model)
    assert config["generated_lane_feature_names"] == [
        "lane_origin_embedding_0", "lane_destination_embedding_0", "lane_embedding_0", "lane_graph_origin_hash",
        "lane_graph_destination_hash", "lane_graph_direction_hash_delta", "lane_graph_observed_lane_mean"]
    assert config["static_covariates"] == config["generated_lane_feature_names"]
    # ':' wins over "->" wherever it stands; a lone colon splits into two empty texts.
    assert config["fallback_index"]["A->B:C"][:3] == ["pair:A->B:C", "origin_parent:A->B", "destination_parent:C"]
    assert config["fallback_index"]["A:B->C"][:3] == ["pair:A:B->C", "origin_parent:A", "destination_parent:B->C"]
    assert config["fallback_index"][":X"][0] == "pair::X"
    assert sorted(config["origin_embeddings"]) == ["", "A", "A->B"]
    features = config["graph_directional_features"]
    assert features[":X"]["origin_hash"] == 0.5603
    assert features[":X"]["direction_hash_delta"] == pytest.approx(0.5603 - features[":X"]["destination_hash"])
    # The generated value replaced the row's own covariate of that name: the inner forecaster holds it
    # as the lane's constant future regressor.
    inner = json.loads(model.metadata_json())
    assert inner["static_future_covariates"][":X"]["lane_graph_origin_hash"] == 0.5603
    assert inner["config"]["future_regressors"]["lane_embedding_0"] == "Additive"
    assert "lane_embedding_0" not in json.loads(small(embedding_dim=1).metadata_json())["config"]["future_regressors"]


MASK = 2**64 - 1


def reference_embedding(key, start, length):
    """The hashed embedding written out with Python integers: the 32-bit FNV prime on a 64-bit
    state, the SplitMix64 finaliser, then the sines."""
    h = start
    for byte in key.encode():
        h = ((h * 16777619) & MASK) ^ byte
    h = ((h ^ (h >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    h = ((h ^ (h >> 27)) * 0x94D049BB133111EB) & MASK
    h ^= h >> 31
    x = float(h) + 1.0
    return [math.sin(((i + 1) * x) * 0.037) * 0.01 * 100.0 for i in range(length)]


def test_lanes_differing_in_their_last_character_get_their_own_embeddings():
    # Before the hash was finalised ahead of its narrowing to a double, "STORE7" and "STORE8" (and
    # the lanes "DC1:STORE7" and "DC1:STORE8") had one vector, so such lanes could not be told apart.
    lanes = ["DC1:STORE7", "DC1:STORE8", "STORE7:DC1", "STORE8:DC1"]
    model = small(embedding_dim=8, seed=5)
    model.fit(lanes_frame({lane: float(index) for index, lane in enumerate(lanes)}))
    config = lane_config(model)
    for table, start in (("origin_embeddings", 5), ("destination_embeddings", 5 ^ 0xD057),
                         ("lane_embeddings", 5 ^ 0x1A9E)):
        for key, values in config[table].items():
            assert values == reference_embedding(key, start, 8), (table, key)
    assert config["origin_embeddings"]["STORE7"] != config["origin_embeddings"]["STORE8"]
    assert config["destination_embeddings"]["STORE7"] != config["destination_embeddings"]["STORE8"]
    assert config["lane_embeddings"]["DC1:STORE7"] != config["lane_embeddings"]["DC1:STORE8"]
    # Over 10,000 ids that differ from one base id in one character each, no two vectors agree.
    base = "STORE-" + "0" * 94
    ids = [base[:position] + chr(0xA0 + shift) + base[position + 1:] for position in range(100) for shift in range(100)]
    assert len(set(ids)) == 10000
    assert len({tuple(reference_embedding(key, 0, 8)) for key in ids}) == 10000


def test_a_failed_fit_keeps_the_previous_model(two_lanes):
    model = small()
    model.fit(lanes_frame({"A:B": 1.0, "A:C": 4.0}))
    before = (model.metadata_json(), model.predict_for_lanes(2, ["A:D"]).predictions())
    with pytest.raises(ValueError, match=r"^invalid input: lane neural panel expects series_id='origin:destination', "
                                         r"got 'AB'$"):
        model.fit(lanes_frame({"A:B": 1.0, "AB": 2.0}))
    with pytest.raises(ValueError, match="series 'A:B' needs at least 4 rows"):
        model.fit(lanes_frame({"A:B": 1.0, "A:Z": 2.0}, length=2))
    assert (model.metadata_json(), model.predict_for_lanes(2, ["A:D"]).predictions()) == before


def test_quantile_levels_are_normalised_and_the_median_is_the_point_forecast():
    model = small(quantiles=[0.9, 0.1])
    model.fit(lanes_frame({"A:B": 1.0, "C:D": 3.0}))
    document = json.loads(model.quantiles_json_for_lanes(2, ["X:D"]))
    assert document["quantile_levels"] == [0.1, 0.5, 0.9]
    medians = [step[1] for step in document["series"]["X:D"]]
    assert [row[4] for row in model.predict_for_lanes(2, ["X:D"]).predictions()] == medians


def test_known_future_forwarders_carry_no_bias(two_lanes):
    future = lanes_frame({"A:B": 0.0, "A:C": 0.0}, length=2)
    rows = two_lanes.predict_with_known_future(1, future).predictions()
    inner = inner_medians(two_lanes, 1)
    assert [(row[0], row[3], row[4]) for row in rows] == [
        ("A:B", "lane_neural_panel", inner["A:B"][0]), ("A:C", "lane_neural_panel", inner["A:C"][0])]
    components = json.loads(two_lanes.components_json(1))
    assert json.loads(two_lanes.components_json(1, future)) == components
    assert json.loads(two_lanes.history_components_json())


def test_an_embedding_beyond_memory_is_refused_before_allocating():
    model = small(embedding_dim=1 << 40)
    with pytest.raises(ValueError, match="^invalid input: embedding_dim 1099511627776 over 32 rows exceeds the memory "
                                         "budget$"):
        model.fit(lanes_frame({"A:B": 1.0, "A:C": 2.0}))
    assert lane_config(model)["embedding_dim"] == 1 << 40
