"""Writes the seeds of the reader harnesses that read fitted models: each is a file the module itself
writes for a tiny model (fitted through the Python module, on data like the tests'), plus a few
hand-edited variants that reach the readers' refusals. Run with the module installed:

    .venv/bin/python fuzz/make_reader_seeds.py

Model texts are written compact (the readers take any spacing), so most seeds stay below 8 KB. Texts
for the harnesses that take several files at once are joined with NUL bytes."""

import json
import math
import tempfile
from pathlib import Path

import numpy as np

from ferrolinde import _native as native

CORPUS = Path(__file__).resolve().parent / "corpus"


def compact(text):
    return json.dumps(json.loads(text), separators=(",", ":"))


def write(harness, name, text):
    folder = CORPUS / harness
    folder.mkdir(parents=True, exist_ok=True)
    data = text.encode() if isinstance(text, str) else text
    (folder / name).write_bytes(data)


def edited(text, change):
    document = json.loads(text)
    change(document)
    return json.dumps(document, separators=(",", ":"))


def saved_text(save):
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "model.json"
        save(str(path))
        return path.read_text()


# --- Graph forecasters ---------------------------------------------------------------------------


def graph_frame(times=12, nodes=3, horizon=2, frequency="H"):
    t = np.arange(times)[:, None]
    target = 10 + 3 * np.sin(0.7 * t + 0.9 * np.arange(nodes)[None, :]) + 0.05 * t
    indptr, indices, data = [0], [], []
    for node in range(nodes):
        indices += [(node + 1) % nodes]
        data += [1.0 + 0.25 * node]
        indptr.append(len(indices))
    ids = [f"n{node}" for node in range(nodes)]
    return native.GraphTemporalFrame.from_numpy(ids, list(range(times)), target, indptr, indices, data, horizon,
                                                frequency)


def graph_forecasters():
    frame = graph_frame()
    models = {
        "dcrnn": native.DCRNNForecaster(diffusion_steps=1, hidden_size=2, epochs=2),
        "graph_wavenet": native.GraphWaveNetForecaster(lookback=3, dilation_depth=1, hidden_size=2, epochs=2),
        "staeformer": native.STAEformerForecaster(lookback=3, attention_heads=1, hidden_size=2, epochs=2),
        "delay": native.PropagationDelayGraphForecaster(horizon=1),
    }
    for index, (name, model) in enumerate(models.items(), start=1):
        write("graph_forecast", f"{index:02d}_{name}.json", model.to_json())
        model.fit(frame)
        text = model.to_json()
        write("graph_forecast", f"{index + 4:02d}_{name}_fitted.json", text)
    delay = models["delay"].to_json()
    write("graph_forecast", "09_delay_null_coefficient.json",
          edited(delay, lambda d: d["coefficients"].__setitem__(0, None)))
    wavenet = models["graph_wavenet"].to_json()
    write("graph_forecast", "10_wavenet_short_history.json", edited(wavenet, lambda d: d["history"].pop()))


# --- The long-short graph transformer --------------------------------------------------------------


def transformer_frame(frequency="hourly", steps=12):
    # Whole numbers, so the harness builds the same frame to the bit: its own fit then has the
    # fingerprints of the checkpoint seed, which it resumes.
    target = [[10.0 + (3 * time) % 7, 12.0 + (5 * time) % 4] for time in range(steps)]
    return native.GraphTemporalFrame.from_numpy(["a", "b"], list(range(steps)), np.array(target), [0, 1, 2], [1, 0], [0.5, 0.75],
                                                2, frequency)


def identity(shard):
    return json.dumps(dict(backbone_id="backbone-1", equipment_category="pump", target_unit="kW",
                           node_registry_fingerprint=shard, graph_cutoff="2024-01-01",
                           shard_policy_fingerprint="policy-1", epoch=1))


def trimmed(text, key=None):
    """The record with two significant digits per number and zero optimiser moments: the same shapes,
    a quarter of the bytes. Each text is a state a fit could have left; the parameters forecast."""
    def trim(value, key):
        if isinstance(value, float):
            return 0 if key in ("first_moment", "second_moment") else float(f"{value:.2g}")
        if isinstance(value, list):
            return [trim(item, key) for item in value]
        if isinstance(value, dict):
            return {name: trim(item, name) for name, item in value.items()}
        return value
    return json.dumps(trim(json.loads(text), key), separators=(",", ":"))


SMALL_TRANSFORMER = dict(lookback=2, hidden_size=1, attention_heads=1, experts=1, graph_order=1, periodicity=2,
                         recent_window=1, epochs=1, backend="cpu")


def graph_transformer():
    model = native.PaperGraphTransformerForecaster("gated_graph_temporal", **SMALL_TRANSFORMER)
    write("graph_transformer", "01_unfitted.json", model.to_json())
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        checkpoint = folder / "a.ck"
        round_text = model.fit_shard_round(transformer_frame(), str(folder / "base.json"), str(checkpoint),
                                           identity("a"), 1.0, normalization_mean=10.0, normalization_scale=2.0)
        fitted = trimmed(model.to_json())
        write("graph_transformer", "02_fitted.json", fitted)
        round_text = trimmed(round_text)
        write("graph_transformer", "03_round.json", round_text)
        resumable = folder / "plain.ck"
        native.PaperGraphTransformerForecaster("gated_graph_temporal", **SMALL_TRANSFORMER).fit(
            transformer_frame(), checkpoint_path=str(resumable))
        write("graph_transformer", "04_checkpoint.json", trimmed(resumable.read_text()))
        write("graph_transformer", "04_round_checkpoint.json", trimmed(checkpoint.read_text()))
        model = native.PaperGraphTransformerForecaster.from_json(fitted)
        paths = [folder / "local.json", folder / "shared.json", folder / "manifest.json"]
        model.save_shard_pair(*map(str, paths))
        local, shared, manifest = (path.read_text() for path in paths)
        write("graph_transformer", "05_shared_state.json", shared)
        write("graph_transformer", "06_manifest.json", manifest)
        write("graph_transformer", "07_local_state.json", local)
        write("graph_transformer", "08_identity.json", identity("b"))
        write("graph_transformer", "09_local_and_shared.bin", local + "\0" + shared)
        write("graph_transformer", "10_shard_pair.bin", local + "\0" + shared + "\0" + manifest)
        write("graph_transformer", "11_model_and_identity.bin", fitted + "\0" + identity("b"))
        other = native.PaperGraphTransformerForecaster("gated_graph_temporal", **SMALL_TRANSFORMER)
        second = other.fit_shard_round(transformer_frame(), str(folder / "base.json"), str(folder / "b.ck"),
                                       identity("b"), 2.0, normalization_mean=10.0, normalization_scale=2.0)
        write("graph_transformer", "12_two_rounds.bin", round_text + "\0" + trimmed(second))
        write("graph_transformer", "12_base_shared_state.bin", "\0" + shared)
    write("graph_transformer", "13_null_parameter.json",
          edited(fitted, lambda d: d["trainable_state"]["parameters"].__setitem__(0, None)))
    profiles = {"heterogeneous_moe": dict(experts=2), "efficient_high_order": dict(graph_order=2),
                "spatial_shift_graphon_moe": dict(experts=2),
                "long_short_fusion": dict(lookback=6, periodicity=4, recent_window=3, batch_size=2)}
    for index, (profile, changes) in enumerate(profiles.items(), start=14):
        model = native.PaperGraphTransformerForecaster(profile, **{**SMALL_TRANSFORMER, **changes})
        model.fit(transformer_frame("weekly" if profile == "long_short_fusion" else "hourly"))
        write("graph_transformer", f"{index}_{profile}.json", trimmed(model.to_json()))


# --- Market structure forecaster ---------------------------------------------------------------------


def market():
    rng = np.random.default_rng(0)
    lanes, times = 2, 10
    endpoints = [("A", "B"), ("B", "C")]
    days = np.arange(times)
    logs = 4.0 + 0.2 * np.arange(lanes)[None, :] + 0.05 * np.sin(2 * np.pi * days / 7)[:, None]
    logs = logs + rng.normal(0, 0.03, (times, lanes))
    primary = np.round(np.exp(logs), 2)
    primary[3, 0] = np.nan
    secondary = np.round(np.abs(10 + 3 * np.sin(days / 3.0)[:, None] + rng.normal(0, 1, (times, lanes))), 2)
    frame = native.MarketPanelFrame(
        lane_ids=[f"{o}>{d}" for o, d in endpoints], timestamps=[int(day) for day in days],
        target_names=["price", "volume"], primary=primary.tolist(), secondary=secondary.tolist(),
        origin_ids=[o for o, _ in endpoints], destination_ids=[d for _, d in endpoints],
        coordinates=[[0.0, 0.0, 1.0, 0.5], [1.0, 0.5, 2.0, 1.0]],
        calendar=[[float(day % 7 >= 5)] for day in days], horizon=1)
    model = native.MarketStructureForecaster(top_k=1, neural_hidden_dim=2, neural_epochs=1, head_epochs=1,
                                            calibrate_intervals=False)
    write("market", "01_unfitted.json", model.to_json())
    model.fit(frame)
    text = model.to_json()
    write("market", "02_fitted.json", text)
    write("market", "03_empty_periodic_weights.json", edited(text, lambda d: d["weekly_primary"].clear()))


# --- Neural panel ----------------------------------------------------------------------------------


def neural_panel():
    rows = []
    for series, shift in (("a", 0.0), ("b", 2.0)):
        for index in range(12):
            stamp = f"2024-01-{index + 1:02d}T00:00:00"
            rows.append((series, stamp, shift + 0.1 * index + math.sin(index)))
    frame = native.ForecastFrame(rows, "D")
    model = native.NeuralPanelForecaster(n_lags=2, n_forecasts=1, n_changepoints=1, epochs=1, ar_layers=[2],
                                         quantiles=[0.1, 0.9], backend="cpu")
    write("neural_panel", "01_unfitted.json", compact(model.to_json()))
    model.fit(frame)
    text = compact(model.to_json())
    write("neural_panel", "02_fitted.json", text)
    write("neural_panel", "03_short_layer.json", text.replace('"biases":[', '"biases":[0.5,', 1))


# --- node2vec, the embedding table and the standalone models ------------------------------------------


NODES = 6
BOOSTER = dict(n_estimators=2, max_depth=2, min_samples_leaf=1, backend="cpu")


def ring():
    return [(node, (node + 1) % NODES) for node in range(NODES)] + [(0, 3)]


def typed_ring():
    return [(node, (node + 1) % NODES, node % 2) for node in range(NODES)]


def node_features(width=2):
    return np.random.default_rng(4).uniform(-1.0, 1.5, size=(NODES, width)).round(3).astype(np.float32)


def artifact_text(model):
    return compact(saved_text(model.save_artifact_json))


def embeddings():
    encoder = native.Node2VecEncoder(dim=2, walk_length=3, walks_per_node=1, epochs=1, backend="cpu")
    write("embedding", "01_node2vec_unfitted.json", compact(encoder.to_artifact_json()))
    encoder.fit(NODES, ring())
    text = compact(encoder.to_artifact_json())
    write("embedding", "02_node2vec.json", text)
    write("embedding", "03_node2vec_null_value.json",
          edited(text, lambda d: d["embeddings"][0].__setitem__(0, None)))
    features = native.NeuralEmbeddingFeatures(2, random_state=3)
    features.fit(np.array([3, 7, 3, 11], dtype=np.uint64), np.array([1.0, 2.0, 1.5, -1.0]))
    table = compact(saved_text(features.export))
    write("embedding", "04_table.json", table)
    write("embedding", "05_table_parent_cell.json",
          edited(table, lambda d: d["metadata"].__setitem__(
              "fallback", {"strategy": "parent_cell", "params": {"parent_resolution": 7}})))
    write("embedding", "06_table_row_count.json",
          edited(table, lambda d: d["metadata"].__setitem__("row_count", 2**40)))


def standalone():
    row_nodes, row_targets = [0, 1, 2, 3, 4, 5], [1, 2, 3, 4, 5, 0]
    y = [0.5 * (node % 3) - 0.2 * index for index, node in enumerate(row_nodes)]
    dense = [[0.1 * index, -0.2 * index] for index in range(len(row_nodes))]
    schema = [(0, 0, 1), (1, 1, 0)]
    node_types = [node % 2 for node in range(NODES)]
    encoder = dict(hidden_dims=[2], epochs=1)
    seeds = []

    model = native.StandaloneGraphSageRegressor(2, **encoder, **BOOSTER)
    model.fit(node_features(), ring(), row_nodes, y)
    seeds.append(("graphsage_regressor", artifact_text(model)))
    model = native.StandaloneHeteroGraphSageRegressor(2, 2, **encoder, **BOOSTER)
    model.fit(node_features(), typed_ring(), row_nodes, y, row_targets)
    seeds.append(("hetero_regressor_pairs", artifact_text(model)))
    model = native.StandaloneHinSageRegressor(2, 2, schema, **encoder, **BOOSTER)
    model.fit(node_features(), node_types, typed_ring(), row_nodes, y, None, dense)
    seeds.append(("hinsage_regressor_dense", artifact_text(model)))

    model = native.StandaloneGraphSageLinkPredictor(2, **encoder, backend="cpu")
    model.fit(node_features(), ring())
    seeds.append(("graphsage_link", artifact_text(model)))
    model = native.StandaloneHeteroGraphSageLinkPredictor(2, 2, **encoder, backend="cpu")
    model.fit(node_features(), typed_ring())
    seeds.append(("hetero_link", artifact_text(model)))
    model = native.StandaloneHinSageLinkPredictor(2, 2, schema, **encoder, backend="cpu")
    model.fit(node_features(), node_types, typed_ring())
    seeds.append(("hinsage_link", artifact_text(model)))

    walks = dict(dim=2, walk_length=3, walks_per_node=1, epochs=1)
    model = native.StandaloneNode2VecRegressor(**walks, **BOOSTER)
    model.fit(NODES, ring(), row_nodes, y)
    seeds.append(("node2vec_regressor", artifact_text(model)))
    model = native.StandaloneNode2VecLinkPredictor(**walks, backend="cpu")
    model.fit(NODES, ring())
    seeds.append(("node2vec_link", artifact_text(model)))

    model = native.StandaloneNeuralEmbeddingRegressor(2, random_state=5, **BOOSTER)
    model.fit(np.array([3, 7, 3, 11], dtype=np.uint64), [1.0, 2.0, 1.5, -1.0], [[0.5], [1.0], [0.0], [2.0]])
    seeds.append(("embedding_regressor_dense", artifact_text(model)))

    for index, (name, text) in enumerate(seeds, start=1):
        write("standalone", f"{index:02d}_{name}.json", text)
    hinsage = dict(seeds)["hinsage_regressor_dense"]
    write("standalone", f"{len(seeds) + 1:02d}_hinsage_foreign_type.json",
          edited(hinsage, lambda d: d["node_types"].__setitem__(0, 9)))


# --- Deep artifacts and the flow head ---------------------------------------------------------------


def deep():
    rows = [{"candidate_id": f"c{i}", "group_id": f"g{i % 2}", "features": [round(math.sin(i), 3), (i % 4) * 0.5],
             "candidate_value": float(i % 3), "response": float(i % 2)} for i in range(6)]
    write("deep", "01_response_curve.json",
          native.deep_response_curve_fit_value(json.dumps(rows), "binary", "increasing", "cpu"))
    features = [[float(i), float(i % 3)] for i in range(6)]
    event = native.deep_event_outcome_fit_value(json.dumps(features), [0, 1, 0, 1, 1, 0], "cpu")
    write("deep", "02_event_outcome.json", event)
    service = [{"baseline_value": 10.0 + i, "actual_value": 10.5 + i, "features": [float(i % 2), i * 0.1]}
               for i in range(5)]
    write("deep", "03_service_residual.json", native.deep_service_residual_fit_value(json.dumps(service), "cpu"))
    panel = [[round(math.sin(0.5 * t + e), 3) for e in range(2)] for t in range(8)]
    write("deep", "04_temporal_entity.json", native.deep_temporal_entity_fit_value(json.dumps(panel), 3, 2, "cpu"))
    pairs = [{"source_id": ["osl", "ber", "ams"][i % 3], "target_id": ["ber", "ams"][i % 2],
              "timestamp": 1_700_000_000 + 3600 * i, "features": [round(math.sin(1.3 * i), 3)],
              "target": 2.0 + (i % 3) * 0.3} for i in range(6)]
    write("deep", "05_directional_pair.json", native.deep_directional_pair_fit_value(json.dumps(pairs), None, "cpu"))
    network = {"architecture": "pair_temporal_ssm", "embedding_dim": 1, "pair_bucket_count": 2, "hidden_dim": 1,
               "epochs": 1, "early_stopping_rounds": 1, "seed": 1}
    write("deep", "06_directional_pair_network.json",
          native.deep_directional_pair_fit_value(json.dumps(pairs), json.dumps(network), "cpu"))
    write("deep", "07_event_null_weight.json", edited(event, lambda d: d["feature_weights"].__setitem__(0, None)))
    write("deep", "08_response_rows.json", json.dumps(rows))
    write("deep", "09_pair_options.json", json.dumps(network))


def flow_head():
    hidden = [[0.1 * i, math.cos(i)] for i in range(6)]
    residuals = [0.2 * math.sin(i) for i in range(6)]
    head = native.prob_conditional_flow_fit_value(hidden, residuals, [0.1, 0.5, 0.9], 4, backend="cpu")
    write("flow_head", "01_head.json", head)
    write("flow_head", "02_head_sample_count.json", edited(head, lambda d: d.__setitem__("sample_count", 2**40)))
    write("flow_head", "03_head_array_form.json", json.dumps(list(json.loads(head).values())))


# --- Spatial regressions and the geographic contracts ------------------------------------------------


def spatial_regression():
    n = 8
    rows = [node for node in range(n) for _ in range(2)]
    cols = [(node + step) % n for node in range(n) for step in (-1, 1)]
    weights = native.SpatialWeights(n, n, rows, cols, [1.0] * len(rows))
    rng = np.random.default_rng(1)
    x = rng.normal(size=(n, 2)).round(3)
    y = (1.0 + x @ np.array([0.5, -0.25]) + rng.normal(scale=0.1, size=n)).round(3)
    classes = [native.SpatialLagRegressor, native.SpatialErrorRegressor, native.SpatialDurbinRegressor,
               native.SpatialTwoStageLeastSquares]
    for index, cls in enumerate(classes, start=1):
        model = cls(backend="cpu")
        model.fit(x.tolist(), y.tolist(), weights)
        write("spatial_regression", f"{index:02d}_{cls.__name__}.json", compact(saved_text(model.save)))
    lag = json.loads((CORPUS / "spatial_regression" / "01_SpatialLagRegressor.json").read_text())
    lag["rho"] = 1e308
    write("spatial_regression", "05_lag_huge_rho.json", json.dumps(lag))
    lag["kind"] = "Ols"
    write("spatial_regression", "06_ols_kind.json", json.dumps(lag))


def geo_contracts():
    write("geo_contract", "01_coordinates.json", native.CoordinateMatrix([0.0, 1.5], [2.0, -1.0], crs="EPSG:4326",
                                                                          id_col="id").to_json())
    time = native.TimeIndex(["2024-01-01T00:00:00Z", "2024-01-01T01:00:00+02:00"], frequency="H")
    write("geo_contract", "02_time_index.json", time.to_json())
    write("geo_contract", "03_panel_index.json", native.PanelIndex(["a", "b"], time).to_json())
    write("geo_contract", "04_weights.json",
          native.GeoSpatialWeights(3, [0, 1, 3, 3], [1, 0, 2], [1.0, 0.5, 0.5], ["x", "y", "z"]).to_json())
    coords = native.CoordinateMatrix([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, 1.0])
    manifest = native.geo_spatial_block_cv(coords, 2, "sha256:abc", "EPSG:3857", "v1", {"numpy": "2"}, random_seed=1)
    write("geo_contract", "05_split_manifest.json", manifest.to_json())
    points = json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "id": "p1", "geometry": {"type": "Point", "coordinates": [0.5, 0.5]},
         "properties": {"a": 2.0, "b": 1.0}}]})
    zones = json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "id": "z1", "properties": {"priority": 2.0},
         "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]}}]})
    write("geo_contract", "06_overlay.bin", "\0".join([points, zones, json.dumps({"a": 1.0, "b": -0.5})]))


def main():
    graph_forecasters()
    graph_transformer()
    market()
    neural_panel()
    embeddings()
    standalone()
    deep()
    flow_head()
    spatial_regression()
    geo_contracts()
    for harness in sorted(CORPUS.iterdir()):
        for seed in sorted(harness.iterdir()):
            if seed.stat().st_size > 8192:
                print(f"{seed.relative_to(CORPUS)}: {seed.stat().st_size} bytes")


if __name__ == "__main__":
    main()
