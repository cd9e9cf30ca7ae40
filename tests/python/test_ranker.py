import json
import math

import numpy as np
import pytest

from ferrolinde import _native
from boosting_data import SHARED_DEFAULTS, SPLITTER_LIST, planted_ranking, raised_message

Ranker = _native.FerrolindeRanker


@pytest.fixture(scope="module")
def fitted():
    x, y, groups = planted_ranking()
    model = Ranker(n_estimators=20, min_samples_leaf=5)
    model.fit(x.tolist(), y.tolist(), groups)
    return model, x, y, groups


def reference_metrics(scores, targets, groups):
    """MAP, MRR and NDCG over groups, written as plain loops (stable descending-score order)."""
    maps, mrrs, ndcgs = [], [], []
    start = 0
    for size in groups:
        s = np.asarray(scores[start:start + size])
        t = np.asarray(targets[start:start + size])
        start += size
        order = sorted(range(size), key=lambda row: -s[row])
        relevant = [t[row] > 0 for row in order]
        hits, precision_sum = 0, 0.0
        for position, is_relevant in enumerate(relevant, start=1):
            if is_relevant:
                hits += 1
                precision_sum += hits / position
        maps.append(precision_sum / hits if hits else 0.0)
        mrrs.append(next((1.0 / p for p, r in enumerate(relevant, start=1) if r), 0.0))
        gains = [2.0 ** max(t[row], 0.0) - 1.0 for row in order]
        dcg = sum(g / math.log2(p + 1) for p, g in enumerate(gains, start=1))
        ideal = sum(g / math.log2(p + 1) for p, g in enumerate(sorted(gains, reverse=True), start=1))
        ndcgs.append(dcg / ideal if ideal > 0 else 0.0)
    return {"map": np.mean(maps), "mrr": np.mean(mrrs), "ndcg": np.mean(ndcgs)}


def test_constructor_defaults():
    model = Ranker()
    expected = {**SHARED_DEFAULTS, "objective": "lambdarank"}
    assert {name: getattr(model, name) for name in expected} == expected
    assert not hasattr(model, "is_fitted")


REFUSALS = [
    ({"n_threads": 0, "learning_rate": -1.0}, "n_threads must be positive"),
    ({"n_estimators": 0, "learning_rate": 0.0}, "n_estimators must be positive"),
    ({"learning_rate": float("inf")}, "learning_rate must be positive and finite"),
    ({"objective": "LambdaRank", "splitters": ["x"]},
     "unknown ranking objective \"LambdaRank\"; expected 'pairwise_logit' or 'lambdarank'"),
    ({"splitters": ["Axis"]}, f"unknown splitter \"Axis\"; expected one of {SPLITTER_LIST}"),
    ({"graph_smoothing": -1.0, "graph_indptr": [0]}, "graph_smoothing must be finite and non-negative"),
    ({"graph_indptr": [0, 1, 2], "graph_indices": [1, 0], "graph_weights": [1.0, 1.0],
      "graph_smoothing_iterations": 0}, "graph_smoothing_iterations must be positive when a graph is provided"),
]


@pytest.mark.parametrize("kwargs, message", REFUSALS)
def test_constructor_refusals_in_check_order(kwargs, message):
    with pytest.raises(ValueError) as raised:
        Ranker(**kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("objective", ["pairwise", "pairwise_logit", "lambda_rank", "lambdarank"])
def test_objective_aliases_are_kept_as_given(objective):
    assert Ranker(objective=objective).objective == objective


def test_metrics_dict_matches_a_reference(fitted):
    model, x, y, groups = fitted
    values = model.metrics(x.tolist(), y.tolist(), groups)
    assert list(values) == ["map", "mrr", "ndcg"]
    expected = reference_metrics(model.predict(x.tolist()), y, groups)
    for key in values:
        assert values[key] == pytest.approx(expected[key], abs=1e-12)
    assert model.metrics_arrays(np.asfortranarray(x), y, groups) == values
    assert values["ndcg"] > 0.9


def test_predictions_are_lists_in_both_forms(fitted):
    model, x, _, _ = fitted
    scores = model.predict(x.tolist())
    assert isinstance(scores, list) and len(scores) == len(x)
    assert model.predict_arrays(np.ascontiguousarray(x)) == scores
    assert model.predict_arrays(np.asfortranarray(x)) == scores


def test_training_history_records_three_metrics_per_round(fitted):
    model = fitted[0]
    history = json.loads(model.training_history_json)
    assert len(history) == 3 * model.n_estimators
    assert [entry["name"] for entry in history[:3]] == ["train/ndcg", "train/map", "train/mrr"]


FIT_ERRORS = [
    ({"groups": [2, 2]}, "ranking group sizes sum to 4, but there are 5 rows"),
    ({"groups": []}, "ranking groups must not be empty"),
    ({"groups": [0, 5]}, "ranking group sizes must be positive"),
    ({"y": [1.0, 0.0, 1.0, 0.0]}, "X row count must match y length"),
    ({"y": [1.0, 0.0, float("nan"), 0.0, 1.0]}, "ranking targets must be finite"),
    ({"sample_weight": [1.0] * 4}, "sample_weight length must match y"),
]


@pytest.mark.parametrize("kwargs, message", FIT_ERRORS)
def test_fit_errors(kwargs, message):
    arguments = {"x": [[float(row)] for row in range(5)], "y": [1.0, 0.0, 2.0, 0.0, 1.0], "groups": [2, 3]}
    arguments.update(kwargs)
    with pytest.raises(ValueError) as raised:
        Ranker(n_estimators=2, min_samples_leaf=1).fit(**arguments)
    assert str(raised.value) == f"invalid input: {message}"


def test_graph_node_count_must_match_the_rows():
    model = Ranker(n_estimators=2, min_samples_leaf=1, graph_indptr=[0, 1, 2, 2], graph_indices=[1, 0],
                   graph_weights=[1.0, 1.0])
    with pytest.raises(ValueError) as raised:
        model.fit([[float(row)] for row in range(5)], [1.0, 0.0, 2.0, 0.0, 1.0], [5])
    assert str(raised.value) == "invalid input: graph leaf smoothing node_count 3 must match training row count 5"


def test_metrics_errors(fitted):
    model, x, y, groups = fitted
    with pytest.raises(ValueError) as raised:
        model.metrics(x.tolist(), y[:-1].tolist(), groups)
    assert str(raised.value) == "invalid input: ranking scores length must match target length"
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        model.metrics_arrays(x, np.repeat(y, 2)[::2], groups)


@pytest.mark.parametrize(
    "method, args",
    [
        ("predict", ([[1.0]],)),
        ("predict_arrays", (np.ones((1, 1)),)),
        ("metrics", ([[1.0]], [1.0], [1])),
        ("metrics_arrays", (np.ones((1, 1)), np.ones(1), [1])),
        ("save", ("/nonexistent/x.json",)),
    ],
)
def test_unfitted_methods(method, args):
    assert raised_message(RuntimeError, getattr(Ranker(), method), *args) == "FerrolindeRanker is not fitted"


def test_failed_fit_keeps_the_model(fitted):
    model, x, y, groups = fitted
    before = model.predict(x.tolist())
    with pytest.raises(ValueError):
        model.fit(x.tolist(), y.tolist(), [1])
    assert model.predict(x.tolist()) == before


def test_save_and_load(tmp_path):
    x, y, groups = planted_ranking(groups=6)
    model = Ranker(n_estimators=5, min_samples_leaf=3, objective="pairwise", splitters=["axis_hist:32"],
                   graph_indptr=[0] * (len(x) + 1), graph_indices=[], graph_weights=[], graph_smoothing=0.5,
                   graph_smoothing_iterations=3)
    model.fit_arrays(x, y, groups)
    model.save(tmp_path / "ranker.json")
    model.save_weights(tmp_path / "weights.json")
    assert (tmp_path / "ranker.json").read_text() == (tmp_path / "weights.json").read_text()
    loaded = Ranker.load_weights(tmp_path / "ranker.json")
    assert loaded.predict(x.tolist()) == model.predict(x.tolist())
    assert loaded.objective == "pairwise_logit"
    assert loaded.splitters == ["axis_histogram:32"]
    assert loaded.n_estimators == 5
    assert loaded.graph_indptr == [0] * (len(x) + 1)
    assert (loaded.graph_smoothing, loaded.graph_smoothing_iterations) == (0.5, 3)
    with pytest.raises(ValueError, match="^serialization error: "):
        _native.FerrolindeRegressor.load(tmp_path / "ranker.json")


def test_refit_and_load_predict_like_a_fresh_model_at_every_batch_size(tmp_path):
    # The estimator keeps a flat prediction form next to its model; a refit or a load must
    # replace both, and small and large batches (walked differently) must agree row by row.
    first_x, first_y, first_groups = planted_ranking(groups=10, seed=1)
    x, y, groups = planted_ranking(groups=10, seed=2)
    options = dict(n_estimators=8, learning_rate=0.3, min_samples_leaf=3)
    model = Ranker(**options)
    model.fit_arrays(first_x, first_y, first_groups)
    model.fit_arrays(x, y, groups)
    fresh = Ranker(**options)
    fresh.fit_arrays(x, y, groups)
    fresh.save(tmp_path / "ranker.json")
    loaded = Ranker.load(tmp_path / "ranker.json")
    large = np.tile(x, (40, 1))
    expected = fresh.predict_arrays(large)
    for estimator in (model, loaded):
        assert estimator.predict_arrays(large) == expected
        assert estimator.predict(large[:5].tolist()) == expected[:5]
    assert [model.predict_arrays(large[row:row + 1])[0] for row in range(0, len(large), 97)] == expected[::97]
