"""Model manifest, rank-bucket and portfolio functions, categorical encoding and feature-schema
validation: hand-computed fixtures, plain-Python references and the exact refusal messages."""

import json
import math

import pytest

from ferrolinde import _native as native


def invalid_input(message):
    return "invalid input: " + message


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


# --- Model manifest ------------------------------------------------------------------------------

MANIFEST_ROWS = [
    ("models.ferrolinde_regressor", "stable", None, "regression", [], "real_data"),
    ("models.ferrolinde_classifier", "stable", None, "classification", [], "real_data"),
    ("models.ferrolinde_ranker", "stable", None, "ranking", [], "real_data"),
    ("forecasting.auto_forecaster", "stable", None, "forecasting", [], "real_data"),
    ("forecasting.ferrolinde_lag", "stable", None, "forecasting", [], "real_data"),
    ("graph.dcrnn", "experimental", "python_orchestration", "forecasting", ["torch"], "experimental_only"),
    ("geo.nngp", "supported", "python_orchestration", "regression", [], "synthetic"),
    ("geo.residual_nngp", "supported", "python_orchestration", "regression", [], "synthetic"),
    ("geo.spatial_lag", "supported", "python_orchestration", "regression", ["libpysal", "spreg"], "synthetic"),
    ("geo.spatial_error", "supported", "python_orchestration", "regression", ["libpysal", "spreg"], "synthetic"),
    ("geo.spatial_durbin", "supported", "python_orchestration", "regression", ["libpysal", "spreg"], "synthetic"),
    ("causal.synthetic_did", "supported", "python_orchestration", "causal_panel", [], "synthetic"),
    ("causal.geo_lift_design", "supported", "python_orchestration", "causal_panel", [], "synthetic"),
    ("causal.spatial_placebo", "supported", "python_orchestration", "causal_panel", [], "synthetic"),
    ("prob.conformal_interval", "supported", "python_orchestration", "regression", [], "synthetic"),
    ("prob.spatial_conformal", "supported", "python_orchestration", "regression", [], "synthetic"),
]


def test_manifest_content():
    rows = json.loads(native.model_manifest_json())
    assert len(rows) == 16
    native_markers = {row["backend"] for row in rows[:5]}
    assert len(native_markers) == 1
    marker = native_markers.pop()
    assert marker and marker == marker.lower() and " " not in marker and marker != "python_orchestration"
    for row, (key, tier, backend, task, dependencies, evidence) in zip(rows, MANIFEST_ROWS):
        assert list(row) == ["key", "tier", "backend", "task", "artifact_version", "dependencies", "evidence_level"]
        assert row == {"key": key, "tier": tier, "backend": backend or marker, "task": task, "artifact_version": 2,
                       "dependencies": dependencies, "evidence_level": evidence}


def test_manifest_layout():
    text = native.model_manifest_json()
    lines = text.split("\n")
    assert lines[0] == "[" and lines[-1] == "]" and not text.endswith("\n")
    for index, line in enumerate(lines[1:-1]):
        assert line.startswith("  {") and " " not in line[2:]
        assert line.endswith(",") == (index < 15)
    assert native.model_manifest_json() == text
    with pytest.raises(TypeError):
        native.model_manifest_json(1)


# --- Rank buckets and hit rates -----------------------------------------------------------------


@pytest.mark.parametrize(
    "arguments, expected",
    [
        (([3.0, 1.0, 2.0], 2), [1, 0, 0]),
        (([1.0, 1.0, 1.0, 1.0], 2), [0, 0, 1, 1]),
        (([5.0, 4.0, 3.0, 2.0, 1.0],), [4, 3, 2, 1, 0]),
        (([0.5, -0.0, 0.0, -1.0], 3), [2, 0, 1, 0]),
        (([], 5), []),
        (([2.0], 7), [0]),
    ],
)
def test_rank_buckets(arguments, expected):
    assert native.rank_buckets_value(*arguments) == expected


def test_rank_bucket_refusals():
    raises_exactly(ValueError, invalid_input("bucket_count must be positive"), lambda: native.rank_buckets_value([], 0))
    raises_exactly(ValueError, invalid_input("rank bucket values must be finite"),
                   lambda: native.rank_buckets_value([1.0, math.nan]))
    with pytest.raises(TypeError):
        native.rank_buckets_value([1.0], None)
    with pytest.raises(OverflowError):
        native.rank_buckets_value([1.0], -1)
    with pytest.raises(TypeError, match="^argument 'values': "):
        native.rank_buckets_value("123")


HIT_RATE_KEYS = ["asset_count", "directional_extreme_count", "directional_extreme_rate", "exact_bucket_rate",
                 "within_one_bucket_rate"]


@pytest.mark.parametrize(
    "pairs, expected",
    [
        ([(0, 0), (1, 2), (4, 4), (2, 0), (3, 4)], [5.0, 4.0, 0.5, 0.4, 0.8]),
        ([(1, 1), (2, 3)], [2.0, 0.0, 0.0, 0.5, 1.0]),
        ([], [0.0, 0.0, 0.0, 0.0, 0.0]),
    ],
)
def test_rank_hit_rates(pairs, expected):
    rates = native.rank_hit_rates_value(pairs)
    assert list(rates) == HIT_RATE_KEYS
    assert list(rates.values()) == pytest.approx(expected)
    assert all(isinstance(value, float) for value in rates.values())


def test_rank_hit_rate_refusals():
    raises_exactly(ValueError, invalid_input("observed and predicted buckets must be inside bucket_count"),
                   lambda: native.rank_hit_rates_value([(5, 0)], 5))
    raises_exactly(ValueError, invalid_input("bucket_count must be positive"),
                   lambda: native.rank_hit_rates_value([], 0))
    raises_exactly(TypeError, "argument 'asset_rows': 'list' object cannot be converted to 'PyTuple'",
                   lambda: native.rank_hit_rates_value([[0, 0]]))
    raises_exactly(TypeError, "argument 'asset_rows': expected tuple of length 2, but got tuple of length 1",
                   lambda: native.rank_hit_rates_value([(0,)]))


# --- Calibrated probabilities and calibration ---------------------------------------------------


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ((0, 2, [[1.0, 0.0], [0.5, 0.5]], 0.0), [0.5, 0.5]),
        ((0, 2, [[1.0, 0.0], [0.5, 0.5]], 1.0), [1.0, 0.0]),
        ((1, 4, [[1, 0, 0, 0], [0.1, 0.2, 0.3, 0.4], [], [5]], 0.25),
         [0.75 / 4 + 0.025, 0.75 / 4 + 0.05, 0.75 / 4 + 0.075, 0.75 / 4 + 0.1]),
    ],
)
def test_calibrated_rank_bucket_probabilities(arguments, expected):
    assert native.calibrated_rank_bucket_probabilities_value(*arguments) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((0, 0, [], 0.5), "bucket_count must be positive"),
        ((2, 2, [[0.5, 0.5], [0.5, 0.5]], 0.5), "predicted_bucket must be inside bucket_count"),
        ((0, 2, [[0.5, 0.5], [0.5, 0.5]], 1.5), "shrinkage must be finite and between 0 and 1"),
        ((0, 2, [[0.5, 0.5], [0.5, 0.5]], math.nan), "shrinkage must be finite and between 0 and 1"),
        ((0, 2, [[0.5, 0.5]], 0.5), "calibration probability rows must match bucket_count"),
        ((0, 2, [[1.0], [0.5, 0.5]], 0.5), "calibration probability columns must match bucket_count"),
        ((0, 2, [[1.5, -0.5], [0.5, 0.5]], 0.5), "calibration probabilities must be finite and non-negative"),
        ((0, 2, [[0.49, 0.5], [0.5, 0.5]], 0.5), "calibration probability rows must sum to 1"),
    ],
)
def test_calibrated_rank_bucket_probability_refusals(arguments, message):
    raises_exactly(ValueError, invalid_input(message),
                   lambda: native.calibrated_rank_bucket_probabilities_value(*arguments))


def test_rank_probability_calibration():
    text = native.rank_probability_calibration_value([0], [0], 2, 0)
    assert text == (
        '{"probabilities":[[0.6666666666666666,0.3333333333333333],[0.5,0.5]],"shrinkage":0.0,'
        '"metadata":{"method":"dirichlet_confusion_with_uniform_shrinkage","bucket_count":2,"validation_support":0,'
        '"dirichlet_prior":1.0,"shrinkage_to_confusion":0.0,"fallback":"uniform_when_no_validation_support"}}'
    )
    # Counts start at 1; pairs add at row = predicted, column = actual.
    document = json.loads(native.rank_probability_calibration_value([0, 1, 1], [1, 1, 0], 2, 10))
    assert document["probabilities"] == [[1 / 3, 2 / 3], [2 / 4, 2 / 4]]
    assert document["shrinkage"] == pytest.approx(10 / 50)
    assert document["metadata"]["fallback"] == "none"
    assert document["metadata"]["shrinkage_to_confusion"] == document["shrinkage"]


@pytest.mark.parametrize(
    "arguments, message",
    [
        (([0], [0], 0, 1), "bucket_count must be positive"),
        (([0, 1], [0], 2, 1), "actual and predicted bucket lists must have the same length"),
        (([0], [2], 2, 1), "actual and predicted buckets must be inside bucket_count"),
    ],
)
def test_rank_probability_calibration_refusals(arguments, message):
    raises_exactly(ValueError, invalid_input(message), lambda: native.rank_probability_calibration_value(*arguments))


# --- Scored assets, decisions and portfolios ------------------------------------------------------

ASSETS = [
    ("gamma", 0.04, 0.10),
    ("alpha", -0.02, 0.30),
    ("delta", 0.07, -0.05),
    ("beta", 0.01, 0.02),
    ("eps", -0.06, -0.20),
    ("zeta", 0.03, 0.15),
    ("eta", 0.00, 0.05),
    ("theta", -0.01, -0.10),
    ("iota", 0.05, 0.25),
    ("kappa", 0.02, 0.00),
]
BUCKETS = 5
CALIBRATION = [
    [0.6, 0.2, 0.1, 0.1, 0.0],
    [0.2, 0.4, 0.2, 0.1, 0.1],
    [0.1, 0.2, 0.4, 0.2, 0.1],
    [0.1, 0.1, 0.2, 0.4, 0.2],
    [0.0, 0.1, 0.1, 0.2, 0.6],
]
SHRINKAGE = 0.8


def buckets_of(values, count):
    order = sorted(range(len(values)), key=lambda index: (values[index], index))
    out = [0] * len(values)
    for position, index in enumerate(order):
        out[index] = min(count - 1, position * count // len(values))
    return out


def rps(probabilities, observed):
    total, cumulative = 0.0, 0.0
    for bucket in range(len(probabilities) - 1):
        cumulative += probabilities[bucket]
        total += (cumulative - (1.0 if bucket >= observed else 0.0)) ** 2
    return total / (len(probabilities) - 1)


def scored_reference(assets):
    observed = buckets_of([row[1] for row in assets], BUCKETS)
    predicted = buckets_of([row[2] for row in assets], BUCKETS)
    out = []
    for (series_id, actual, forecast), seen, bucket in zip(assets, observed, predicted):
        probabilities = [SHRINKAGE * p + (1 - SHRINKAGE) / BUCKETS for p in CALIBRATION[bucket]]
        out.append({"actual_return": actual, "observed_rank_bucket": seen, "predicted_rank_bucket": bucket,
                    "predicted_return": forecast, "rank_probabilities": probabilities,
                    "rps": rps(probabilities, seen), "series_id": series_id})
    return out


def decisions_reference(assets):
    ordered = sorted(assets, key=lambda row: (row[2], row[0]))
    k = max(1, len(assets) // 5)
    shorts = [(row[0], "short", -0.5 / k, row[1], row[2]) for row in ordered[:k]]
    longs = [(row[0], "long", 0.5 / k, row[1], row[2]) for row in ordered[-k:]]
    return sorted(longs) + sorted(shorts)


def assert_json_close(actual, expected):
    if isinstance(expected, dict):
        assert list(actual) == sorted(expected)
        for key in expected:
            assert_json_close(actual[key], expected[key])
    elif isinstance(expected, list):
        assert len(actual) == len(expected)
        for got, want in zip(actual, expected):
            assert_json_close(got, want)
    elif isinstance(expected, float):
        assert actual == pytest.approx(expected, rel=1e-12, abs=1e-15)
    else:
        assert actual == expected and type(actual) is type(expected)


def test_scored_assets():
    text = native.rank_scored_assets_value(ASSETS, BUCKETS, CALIBRATION, SHRINKAGE)
    assert " " not in text
    assert_json_close(json.loads(text), scored_reference(ASSETS))


def test_many_scored_assets_keep_input_order():
    # More rows than one chunk of the parallel row conversion.
    assets = [(f"s{index:04d}", math.sin(index), math.cos(index * 0.37)) for index in range(1500)]
    scored = json.loads(native.rank_scored_assets_value(assets, BUCKETS, CALIBRATION, SHRINKAGE))
    assert [asset["series_id"] for asset in scored] == [row[0] for row in assets]
    assert [asset["observed_rank_bucket"] for asset in scored] == buckets_of([row[1] for row in assets], BUCKETS)
    summary = json.loads(native.rank_portfolio_summary_value(assets, BUCKETS, CALIBRATION, SHRINKAGE))
    assert [d["series_id"] for d in summary["decisions"]] == [d[0] for d in decisions_reference(assets)]


def test_scored_assets_shrinkage_extremes():
    uniform = json.loads(native.rank_scored_assets_value(ASSETS[:3], BUCKETS, CALIBRATION, 0.0))
    assert all(asset["rank_probabilities"] == [0.2] * 5 for asset in uniform)
    kept = json.loads(native.rank_scored_assets_value(ASSETS[:3], BUCKETS, CALIBRATION, 1.0))
    assert [asset["rank_probabilities"] for asset in kept] == [CALIBRATION[a["predicted_rank_bucket"]] for a in kept]


def test_extreme_portfolio_decisions():
    assert native.extreme_portfolio_decisions_value([]) == []
    assert native.extreme_portfolio_decisions_value([("id", 0.1, 0.2)]) == [
        ("id", "long", 0.5, 0.1, 0.2), ("id", "short", -0.5, 0.1, 0.2)]
    decisions = native.extreme_portfolio_decisions_value(ASSETS)
    assert decisions == decisions_reference(ASSETS)
    assert [d[:3] for d in decisions] == [("alpha", "long", 0.25), ("iota", "long", 0.25),
                                          ("eps", "short", -0.25), ("theta", "short", -0.25)]
    # Equal predictions are ordered by series id: "a" is shorted, "b" held long.
    assert [d[:2] for d in native.extreme_portfolio_decisions_value([("b", 0.0, 1.0), ("a", 0.0, 1.0)])] == [
        ("b", "long"), ("a", "short")]


def test_rank_portfolio_summary():
    document = json.loads(native.rank_portfolio_summary_value(ASSETS, BUCKETS, CALIBRATION, SHRINKAGE))
    assets = scored_reference(ASSETS)
    decisions = decisions_reference(ASSETS)
    long_return = sum(d[2] * d[3] for d in decisions if d[1] == "long")
    short_return = sum(d[2] * d[3] for d in decisions if d[1] == "short")
    pairs = [(a["observed_rank_bucket"], a["predicted_rank_bucket"]) for a in assets]
    extremes = [p for p in pairs if p[1] in (0, BUCKETS - 1)]
    expected = {
        "asset_count": 10,
        "assets": assets,
        "decision_return": long_return + short_return,
        "decisions": [{"actual_return": d[3], "predicted_return": d[4], "series_id": d[0], "side": d[1],
                       "weight": d[2]} for d in decisions],
        "mean_rps": sum(a["rps"] for a in assets) / 10,
        "portfolio": {"gross_exposure": 1.0, "long_count": 2, "long_return": long_return, "net_exposure": 0.0,
                      "net_return": long_return + short_return, "short_count": 2, "short_return": short_return},
        "rank_hit_rates": {
            "asset_count": 10,
            "directional_extreme_count": len(extremes),
            "directional_extreme_rate": sum(o == p for o, p in extremes) / len(extremes),
            "exact_bucket_rate": sum(o == p for o, p in pairs) / 10,
            "within_one_bucket_rate": sum(abs(o - p) <= 1 for o, p in pairs) / 10,
        },
    }
    assert_json_close(document, expected)
    loss = native.rank_portfolio_decision_loss_value(ASSETS, BUCKETS, CALIBRATION, SHRINKAGE, 0.3)
    assert loss == pytest.approx(0.3 * expected["mean_rps"] - expected["decision_return"], rel=1e-12)


def test_empty_rank_portfolio_summary():
    assert native.rank_scored_assets_value([], 0, [], 2.0) == "[]"
    assert native.rank_portfolio_summary_value([], 5, CALIBRATION, 0.5) == (
        '{"asset_count":0,"assets":[],"decision_return":0.0,"decisions":[],"mean_rps":null,'
        '"portfolio":{"gross_exposure":0.0,"long_count":0,"long_return":0.0,"net_exposure":0.0,"net_return":0.0,'
        '"short_count":0,"short_return":0.0},"rank_hit_rates":{"asset_count":0,"directional_extreme_count":0,'
        '"directional_extreme_rate":0.0,"exact_bucket_rate":0.0,"within_one_bucket_rate":0.0}}'
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native.rank_portfolio_summary_value([], 0, [], 0.5), "bucket_count must be positive"),
        (lambda: native.rank_scored_assets_value([(" \t", 0.1, 0.2)], 5, CALIBRATION, 0.5),
         "rank portfolio rank-scored asset ids must be non-empty"),
        (lambda: native.rank_scored_assets_value([("a", math.inf, 0.2)], 5, CALIBRATION, 0.5),
         "rank portfolio rank-scored asset returns must be finite"),
        (lambda: native.rank_scored_assets_value([("a", 0.1, 0.2)], 5, CALIBRATION[:4], 0.5),
         "calibration probability rows must match bucket_count"),
        (lambda: native.extreme_portfolio_decisions_value([("", 0.1, 0.2)]),
         "rank portfolio portfolio asset ids must be non-empty"),
        (lambda: native.extreme_portfolio_decisions_value([("a", 0.1, math.nan)]),
         "rank portfolio portfolio asset returns must be finite"),
        (lambda: native.rank_portfolio_decision_loss_value([], 5, CALIBRATION, 0.5, 1.0),
         "rank portfolio rank probability score must be finite"),
        (lambda: native.rank_portfolio_decision_loss_value([("", math.nan, 0.0)], 0, [], 9.0, -1.0),
         "rank portfolio RPS tie-break weight must be finite and non-negative"),
        (lambda: native.portfolio_summary_value([("long", math.nan, 0.1, 0.2)]),
         "rank portfolio decision weights and returns must be finite"),
    ],
)
def test_rank_portfolio_refusals(call, message):
    raises_exactly(ValueError, invalid_input(message), call)


# A row tuple of another length is a conversion failure of its parameter, like a list in its place.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native.rank_scored_assets_value([("a", 0.1)], 5, CALIBRATION, 0.5),
         "argument 'asset_rows': expected tuple of length 3, but got tuple of length 2"),
        (lambda: native.rank_portfolio_summary_value([("a", 0.1, 0.2, 0.3)], 5, CALIBRATION, 0.5),
         "argument 'asset_rows': expected tuple of length 3, but got tuple of length 4"),
        (lambda: native.rank_portfolio_decision_loss_value([("a", 0.1, 0.2), ()], 5, CALIBRATION, 0.5, 1.0),
         "argument 'asset_rows': expected tuple of length 3, but got tuple of length 0"),
        (lambda: native.extreme_portfolio_decisions_value([["a", 0.1, 0.2]]),
         "argument 'asset_rows': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: native.extreme_portfolio_decisions_value([("a",)]),
         "argument 'asset_rows': expected tuple of length 3, but got tuple of length 1"),
    ],
)
def test_rank_row_conversion_refusals(call, message):
    raises_exactly(TypeError, message, call)


def test_portfolio_summary():
    summary = native.portfolio_summary_value(
        [("long", 0.25, 0.04, 0.3), ("long", 0.25, -0.02, 0.2), ("short", -0.5, 0.01, -0.1)])
    assert list(summary) == ["gross_exposure", "long_count", "long_return", "net_exposure", "net_return",
                             "short_count", "short_return"]
    assert summary == pytest.approx({"gross_exposure": 1.0, "long_count": 2.0, "long_return": 0.005,
                                     "net_exposure": 0.0, "net_return": 0.0, "short_count": 1.0,
                                     "short_return": -0.005})
    assert native.portfolio_summary_value([]) == {
        "gross_exposure": 0.0, "long_count": 0.0, "long_return": 0.0, "net_exposure": 0.0, "net_return": 0.0,
        "short_count": 0.0, "short_return": 0.0}


@pytest.mark.parametrize(
    "decisions, error, message",
    [
        ([("Long", 0.5, 0.1, 0.2)], ValueError, "side must be 'long' or 'short'"),
        ([("long", 0.5, 0.1, 0.2), (" short", -0.5, 0.1, 0.2)], ValueError, "side must be 'long' or 'short'"),
        ([["long", 0.5, 0.1, 0.2]], TypeError, "argument 'decisions': 'list' object cannot be converted to 'PyTuple'"),
        ([("long", 0.5, 0.1)], TypeError,
         "argument 'decisions': expected tuple of length 4, but got tuple of length 3"),
        ("long", TypeError, "argument 'decisions': Can't extract `str` to `Vec`"),
    ],
)
def test_portfolio_summary_refusals(decisions, error, message):
    raises_exactly(error, message, lambda: native.portfolio_summary_value(decisions))


# --- Categorical encoding ----------------------------------------------------------------------


def schema(*kinds, names=None):
    names = names or ["c", "x", "y"][: len(kinds)]
    return json.dumps({"names": names, "kinds": list(kinds)})


def encoder_of(text):
    document = json.loads(text)
    assert list(document) == ["artifact_type", "artifact_version", "original_feature_count",
                              "encoded_feature_names", "columns"]
    return document


def test_numeric_features_pass_through_without_schema():
    rows, text = native.categorical_fit_transform([["1", "2.5"]], [0.0])
    assert rows == [[1.0, 2.5]]
    assert encoder_of(text) == {"artifact_type": "ferrolinde.categorical_encoder", "artifact_version": 1,
                                "original_feature_count": 2, "encoded_feature_names": ["feature_0", "feature_1"],
                                "columns": []}
    assert " " not in text


def labels(count):
    return [f"l{index:02d}" for index in range(count)]


@pytest.mark.parametrize(
    "count, names",
    [
        (2, ["c=l00", "c=l01"]),
        (3, ["c in {l00}", "c in {l01}", "c in {l02}"]),
        (4, ["c in {l00}", "c in {l01}", "c in {l00|l01}", "c in {l02}", "c in {l00|l02}", "c in {l03}",
             "c in {l00|l03}"]),
        (5, [f"c=l{index:02d}" for index in range(5)]),
        (16, [f"c=l{index:02d}" for index in range(16)]),
        (17, ["c_target_mean"]),
    ],
)
def test_strategy_follows_label_count(count, names):
    values = labels(count)
    rows = [[value] for value in reversed(values)]
    encoded, text = native.categorical_fit_transform(rows, [float(i) for i in range(count)], schema("Categorical"))
    document = encoder_of(text)
    assert document["encoded_feature_names"] == names
    column = document["columns"][0]
    assert column["categories"] == values
    if count == 17:
        assert column["strategy"] == "TargetMean"
        return
    # Set-membership columns: 1.0 exactly where the row's label is in the column's set.
    sets = [set(name[len("c in {"):-1].split("|")) if " in {" in name else {name[2:]} for name in names]
    assert encoded == [[1.0 if row[0] in members else 0.0 for members in sets] for row in rows]
    if count in (3, 4):
        assert column["strategy"] == "Partition" and column["partitions"] == [sorted(s) for s in sets]
    else:
        assert column["strategy"] == "OneHot" and "partitions" not in column


def test_ordinal_columns_and_unseen_labels():
    rows = [["b", "1"], ["a", "2"], ["c", "3"]]
    encoded, text = native.categorical_fit_transform(rows, [0.0, 0.0, 0.0], schema("Ordinal", "Numeric"))
    assert encoded == [[1.0, 1.0], [0.0, 2.0], [2.0, 3.0]]
    column = encoder_of(text)["columns"][0]
    assert list(column) == ["index", "name", "kind", "strategy", "categories", "mapping", "unknown_value"]
    assert column["mapping"] == {"a": 0.0, "b": 1.0, "c": 2.0} and column["unknown_value"] == -1.0
    assert native.categorical_transform([["zz", "4"], ["c", "5"]], text) == [[-1.0, 4.0], [2.0, 5.0]]


def test_target_mean_leave_one_out():
    rows = [["a"], ["a"], ["b"], ["c"]]
    targets = [1.0, 3.0, 5.0, 7.0]
    # prior 4; label a: mapping (2*4 + 4) / (2 + 2) = 3, rows (8 + 4 - y) / (2 - 1 + 2).
    encoded, text = native.categorical_fit_transform(rows, targets, schema("Categorical"),
                                                     low_cardinality_threshold=2, smoothing=2.0)
    assert [row[0] for row in encoded] == pytest.approx([11 / 3, 3.0, 4.0, 4.0])
    column = encoder_of(text)["columns"][0]
    assert column["strategy"] == "TargetMean" and column["smoothing"] == 2.0 and column["unknown_value"] == 4.0
    assert column["mapping"] == pytest.approx({"a": 3.0, "b": 13 / 3, "c": 5.0})
    assert [row[0] for row in native.categorical_transform([["a"], ["unseen"]], text)] == pytest.approx([3.0, 4.0])
    # Without smoothing a label seen once has nothing left to average: the row gets the prior.
    encoded, _ = native.categorical_fit_transform(rows, targets, schema("Categorical"), None, 2, 0.0)
    assert [row[0] for row in encoded] == pytest.approx([3.0, 1.0, 4.0, 4.0])


def test_sample_weights_enter_the_prior():
    rows = [["a"], ["b"], ["c"]]
    _, text = native.categorical_fit_transform(rows, [0.0, 0.0, 6.0], schema("Categorical"),
                                               sample_weight=[1.0, 1.0, 4.0], low_cardinality_threshold=1)
    assert encoder_of(text)["columns"][0]["unknown_value"] == 4.0


def test_unseen_labels_in_set_columns():
    _, text = native.categorical_fit_transform([["a"], ["b"], ["c"]], [0.0] * 3, schema("Categorical"))
    assert native.categorical_transform([["zz"]], text) == [[0.0, 0.0, 0.0]]
    _, text = native.categorical_fit_transform([["a"], ["b"]], [0.0] * 2, schema("Categorical"))
    assert native.categorical_transform([["zz"], ["b"]], text) == [[0.0, 0.0], [0.0, 1.0]]


@pytest.mark.parametrize(
    "arguments, message",
    [
        (([], []), "categorical rows must not be empty"),
        (([[]], [0.0]), "categorical rows must contain at least one feature"),
        (([["1"], ["1", "2"]], [0.0, 0.0]), "categorical rows must be rectangular"),
        (([["1"]], [0.0], None, None, 0), "low_cardinality_threshold must be positive"),
        (([["1"]], [0.0], None, None, 16, -1.0), "categorical smoothing must be finite and non-negative"),
        (([["1"]], [0.0, 1.0]), "target length must match categorical rows"),
        (([["1"]], [math.inf]), "categorical targets must be finite"),
        (([["1"]], [0.0], None, [1.0, 1.0]), "sample_weight length must match y"),
        (([["1"]], [0.0], None, [-1.0]), "sample weights must be finite and non-negative"),
        (([[" 1"]], [0.0]), "feature 'feature_0' must be numeric or marked categorical"),
        (([["nan"]], [0.0]), "feature 'feature_0' must contain finite numeric values"),
        (([["a"]], [0.0], schema("SparseSet")), "categorical encoder cannot encode sparse-set feature 'c'"),
        (([["a", "1"]], [0.0], schema("Categorical")), "feature schema length 1 does not match categorical feature count 2"),
        (([["a", "1"]], [0.0], schema("Categorical", "Numeric", names=["c", "c"])),
         "feature schema contains duplicate feature name 'c'"),
    ],
)
def test_fit_transform_refusals(arguments, message):
    raises_exactly(ValueError, invalid_input(message), lambda: native.categorical_fit_transform(*arguments))


def test_fit_transform_argument_refusals():
    with pytest.raises(TypeError, match="^argument 'low_cardinality_threshold': "):
        native.categorical_fit_transform([["1"]], [0.0], low_cardinality_threshold=None)
    with pytest.raises(TypeError, match="^argument 'sample_weight': "):
        native.categorical_fit_transform([["1"]], [0.0], sample_weight="1")
    with pytest.raises(TypeError, match="^argument 'rows': "):
        native.categorical_fit_transform(["1"], [0.0])
    with pytest.raises(ValueError, match="^invalid feature_schema: .* at line 1 column "):
        native.categorical_fit_transform([["1"]], [0.0], '{"names":["x"],"kinds":["Bogus"]}')


def test_transform_refusals():
    _, text = native.categorical_fit_transform([["a", "1"], ["b", "2"]], [0.0, 1.0], schema("Categorical", "Numeric"))
    raises_exactly(ValueError, invalid_input("categorical encoder expected 2 features but received 1"),
                   lambda: native.categorical_transform([["a"]], text))
    raises_exactly(ValueError, invalid_input("feature 'x' must be numeric or marked categorical"),
                   lambda: native.categorical_transform([["a", "one"]], text))
    with pytest.raises(ValueError, match="^invalid categorical encoder: "):
        native.categorical_transform([["a", "1"]], text + "x")
    without_unknown = text.replace(',"unknown_value":0.0', "")
    with pytest.raises(ValueError, match="^invalid categorical encoder: missing field `unknown_value`"):
        native.categorical_transform([["a", "1"]], without_unknown)


# --- Feature-schema validation -----------------------------------------------------------------


@pytest.mark.parametrize(
    "payload",
    [
        '{"names":[],"kinds":[]}',
        '{"kinds":["Numeric",{"Periodic":{"period":7}}],"names":["a","b"]}',
        '  {"names":["a"],"kinds":["SparseSet"],"extra":1}  ',
    ],
)
def test_valid_feature_schemas(payload):
    assert native.validate_feature_schema_json(payload) is None


@pytest.mark.parametrize(
    "payload, message",
    [
        ('{"names":["a","b"],"kinds":["Numeric"]}', "feature schema names length 2 does not match kinds length 1"),
        ('{"names":[" \\t"],"kinds":["Numeric"]}', "feature schema name at index 0 must not be empty"),
        ('{"names":["a","b","a"],"kinds":["Numeric","Numeric","Numeric"]}',
         "feature schema contains duplicate feature name 'a'"),
        ('{"names":["a","p"],"kinds":["Numeric",{"Periodic":{"period":0}}]}',
         "periodic feature 'p' at index 1 must have a positive period"),
    ],
)
def test_feature_schema_rules(payload, message):
    raises_exactly(ValueError, invalid_input(message), lambda: native.validate_feature_schema_json(payload))


@pytest.mark.parametrize(
    "payload",
    [
        '{"names":["a"],"kinds":["Bogus"]}',
        '{"names":["a"],"names":["b"],"kinds":["Numeric"]}',
        '{"names":["a"],"kinds":["Numeric"]} x',
        "not json",
    ],
)
def test_feature_schema_reader_refusals(payload):
    with pytest.raises(ValueError) as raised:
        native.validate_feature_schema_json(payload)
    assert str(raised.value).startswith("invalid feature_schema JSON: ")
    assert " at line 1 column " in str(raised.value)
    with pytest.raises(TypeError):
        native.validate_feature_schema_json(None)


def test_validate_feature_schema_documentation():
    paragraphs = native.validate_feature_schema_json.__doc__.split("\n\n")
    assert len(paragraphs) == 3
    assert "duplicate-name" in paragraphs[2]


@pytest.mark.parametrize(
    "name, signature",
    [
        ("model_manifest_json", "()"),
        ("categorical_fit_transform",
         "(rows, targets, feature_schema_json=None, sample_weight=None, low_cardinality_threshold=16, smoothing=10.0)"),
        ("categorical_transform", "(rows, encoder_json)"),
        ("portfolio_summary_value", "(decisions)"),
        ("extreme_portfolio_decisions_value", "(asset_rows)"),
        ("rank_hit_rates_value", "(asset_rows, bucket_count=5)"),
        ("rank_buckets_value", "(values, bucket_count=5)"),
        ("rank_scored_assets_value", "(asset_rows, bucket_count, calibration_probabilities, shrinkage)"),
        ("rank_portfolio_summary_value", "(asset_rows, bucket_count, calibration_probabilities, shrinkage)"),
        ("rank_portfolio_decision_loss_value",
         "(asset_rows, bucket_count, calibration_probabilities, shrinkage, rps_tiebreak_weight)"),
        ("rank_probability_calibration_value", "(actual_buckets, predicted_buckets, bucket_count, validation_support)"),
        ("calibrated_rank_bucket_probabilities_value",
         "(predicted_bucket, bucket_count, calibration_probabilities, shrinkage)"),
    ],
)
def test_other_functions_document_only_their_signature(name, signature):
    # Only validate_feature_schema_json carries a documentation body after its signature.
    function = getattr(native, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None


@pytest.mark.parametrize(
    "old, new, message",
    [
        ('"ferrolinde.categorical_encoder"', '"something.else"',
         "invalid categorical encoder: unsupported categorical encoder artifact type something.else; expected "
         "ferrolinde.categorical_encoder"),
        ('"artifact_version":1', '"artifact_version":7',
         "invalid categorical encoder: unsupported categorical encoder artifact version 7; expected 1"),
    ],
)
def test_encoder_of_another_kind_is_refused(old, new, message):
    _, text = native.categorical_fit_transform([["a"], ["b"]], [0.0, 1.0], schema("Categorical"))
    raises_exactly(ValueError, message, lambda: native.categorical_transform([["b"]], text.replace(old, new)))
