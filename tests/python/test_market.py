"""MarketPanelFrame and MarketStructureForecaster: the Python surface, the errors, and the fitted
state against independent references (numpy, scipy, scikit-learn, pandas)."""

import inspect
import json
import math
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.metrics import mean_pinball_loss
from sklearn.metrics.pairwise import cosine_similarity
from sklearn.preprocessing import StandardScaler

from ferrolinde import _native

Frame = _native.MarketPanelFrame
Market = _native.MarketStructureForecaster
NOT_FIT = "model must be fit before prediction"


def invalid(message):
    return "invalid graph temporal frame: " + message


# --- Panels ----------------------------------------------------------------------------------------


def panel_data(lanes=6, times=35, seed=0, horizon=3, calendar_width=1, mix=False, missing=0.1, first_day=0,
               endpoints=None):
    """Lanes between four cities (or the given endpoints), a weekly swing, a shared market factor and
    some missing primaries, as the keyword arguments of MarketPanelFrame."""
    rng = np.random.default_rng(seed)
    cities = ["A", "B", "C", "D"]
    if endpoints is None:
        endpoints = [(cities[lane % 4], cities[(lane + 1 + lane // 4) % 4]) for lane in range(lanes)]
    lanes = len(endpoints)
    days = np.arange(first_day, first_day + times)
    market = np.cumsum(rng.normal(0, 0.02, times))
    logs = (4.0 + 0.2 * np.arange(lanes)[None, :] + market[:, None] + 0.05 * np.sin(2 * np.pi * days / 7)[:, None]
            + rng.normal(0, 0.03, (times, lanes)))
    primary = np.exp(logs)
    primary[rng.random((times, lanes)) < missing] = np.nan
    primary[-1, :] = np.exp(logs[-1, :])
    secondary = np.abs(10 + 3 * np.sin(days / 3.0)[:, None] + rng.normal(0, 1, (times, lanes)))
    coordinates = [[3.0 * lane, 0.0, 3.0 * lane + 1.0, 0.5] for lane in range(lanes)]
    calendar = [[float(day % 7 >= 5), float(day % 30 == 0)][:calendar_width] for day in days]
    return dict(
        lane_ids=[f"{o}>{d}#{lane}" for lane, (o, d) in enumerate(endpoints)],
        timestamps=[int(day) for day in days],
        target_names=["price", "volume"],
        primary=primary.tolist(),
        secondary=secondary.tolist(),
        origin_ids=[o for o, _ in endpoints],
        destination_ids=[d for _, d in endpoints],
        coordinates=coordinates,
        calendar=calendar,
        hierarchy_groups=[["all"]] * lanes,
        mix=rng.random((times, lanes, 2)).tolist() if mix else None,
        horizon=horizon,
    )


def frame_of(data):
    return Frame(**data)


def fitted(data=None, **options):
    options.setdefault("calibrate_intervals", False)
    options.setdefault("neural_epochs", 3)
    options.setdefault("head_epochs", 5)
    model = Market(**options)
    model.fit(frame_of(data if data is not None else panel_data()))
    return model


def state(model):
    return json.loads(model.to_json())


def future(width, steps):
    return [[0.0] * width for _ in range(steps)]


# --- The class surface -----------------------------------------------------------------------------


def test_signatures_defaults_and_properties():
    assert Frame.__text_signature__ == (
        '(lane_ids, timestamps, target_names, primary, secondary, origin_ids, destination_ids, coordinates, '
        'calendar, hierarchy_groups=None, mix=None, expert_priors_json="[]", expert_labels_json="[]", horizon=1, '
        'frequency="daily")')
    assert Market.__text_signature__ == (
        '(top_k=8, neural_hidden_dim=16, neural_epochs=20, head_epochs=80, head_learning_rate=0.02, '
        'huber_delta=1.0, quantile_levels=None, graph_strength=0.55, local_strength=0.35, correlation_floor=0.10, '
        'shift_zscore=2.0, calibrate_intervals=True, backend="cpu")')
    assert str(inspect.signature(Market.predict_json)) == "(self, /, horizon, future_calendar)"
    assert str(inspect.signature(Market.load)) == "(path)"
    config = state(Market())["config"]
    assert config == {"backend": "cpu", "top_k": 8, "neural_hidden_dim": 16, "neural_epochs": 20, "head_epochs": 80,
                      "head_learning_rate": 0.02, "huber_delta": 1.0, "quantile_levels": [0.1, 0.5, 0.9],
                      "graph_strength": 0.55, "local_strength": 0.35, "correlation_floor": 0.1, "shift_zscore": 2.0,
                      "calibrate_intervals": True}
    assert Market().backend() == "cpu"
    frame = frame_of(panel_data())
    ids = frame.lane_ids
    ids.append("changed")
    assert frame.lane_ids == ids[:-1]
    assert frame.target_names == ["price", "volume"]


@pytest.mark.parametrize("call, error, message", [
    (lambda: Market(backend=None), TypeError, "argument 'backend'"),
    (lambda: Market(quantile_levels="0.5"), TypeError, "argument 'quantile_levels'"),
    (lambda: Market(top_k=-1), OverflowError, None),
    (lambda: Frame(**dict(panel_data(), lane_ids="abc")), TypeError, "argument 'lane_ids'"),
    (lambda: Frame(**dict(panel_data(), horizon=None)), TypeError, "argument 'horizon'"),
    (lambda: Market().fit("frame"), TypeError, None),
])
def test_conversion_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message:
        assert message in str(raised.value)


# --- Frame and configuration errors ------------------------------------------------------------------


def nan_lane(data, lane):
    data["primary"] = [row[:lane] + [math.nan] + row[lane + 1:] for row in data["primary"]]
    return data


FRAME_CASES = {
    "horizon equal to T": (dict(horizon=35), "market frame requires lanes and more rows than a positive horizon"),
    "horizon 0": (dict(horizon=0), "market frame requires lanes and more rows than a positive horizon"),
    "duplicate lane ids": (dict(lane_ids=["a", "b", "c", "d", "e", "a"]), "lane ids must be unique"),
    "equal names": (dict(target_names=["p", "p"]), "market frame requires two distinct nonempty target names"),
    "empty name": (dict(target_names=["p", ""]), "market frame requires two distinct nonempty target names"),
    "three names": (dict(target_names=["p", "q", "r"]), "market frame requires two distinct nonempty target names"),
    "repeated timestamp": (dict(timestamps=[0] + list(range(34))), "market timestamps must be strictly increasing"),
    "primary zero": ("primary 0", "primary observations must be positive or NaN and secondary target nonnegative "
                                  "with shape [time, lane]"),
    "secondary negative": ("secondary -1", "primary observations must be positive or NaN and secondary target "
                                           "nonnegative with shape [time, lane]"),
    "lane without support": ("nan lane", "lane 'A>B#0' has no observed primary values and no hierarchy group for "
                                         "partial pooling"),
    "prior to an unknown lane": (dict(expert_priors_json='[{"version":"v","source_lane_id":"A>B#0",'
                                                         '"target_lane_id":"nowhere","allowed":true,"weight":1}]'),
                                 "expert priors must reference known lanes with a nonnegative finite weight and "
                                 "version"),
    "label between timestamps": (dict(expert_labels_json='[{"lane_id":"A>B#0","timestamp":99,"shift":"market",'
                                                         '"version":"v"}]'),
                                 "expert labels must reference a known lane, observed timestamp, and version"),
}


@pytest.mark.parametrize("case", FRAME_CASES, ids=list(FRAME_CASES))
def test_frame_validation_messages(case):
    change, message = FRAME_CASES[case]
    data = panel_data()
    if change == "primary 0":
        data["primary"][4][2] = 0.0
    elif change == "secondary -1":
        data["secondary"][4][2] = -1.0
    elif change == "nan lane":
        data = nan_lane(data, 0)
        data["hierarchy_groups"] = None
    else:
        data.update(change)
    with pytest.raises(ValueError) as raised:
        frame_of(data)
    assert str(raised.value) == invalid(message)


def test_frame_accepts_what_its_rules_allow():
    data = nan_lane(panel_data(), 2)
    data["primary"][3][1] = math.nan
    data["secondary"][3][1] = -0.0
    data["frequency"] = "weekly"
    frame_of(data)
    frame_of(dict(panel_data(), horizon=34))


def test_frame_conversion_order_and_expert_json():
    # The coordinate rows are converted before the expert texts are read.
    with pytest.raises(ValueError, match="^each coordinate row must contain origin_x, origin_y, destination_x, "
                                         "destination_y$"):
        frame_of(dict(panel_data(), coordinates=[[0, 0, 1]] * 6, expert_priors_json="{"))
    with pytest.raises(ValueError) as raised:
        frame_of(dict(panel_data(), expert_priors_json="{}"))
    assert str(raised.value).startswith("invalid expert priors JSON: invalid type: map, expected a sequence")
    with pytest.raises(ValueError, match="^invalid expert priors JSON: invalid type: integer `1`, expected a boolean"):
        frame_of(dict(panel_data(), expert_priors_json='[{"version":"v","source_lane_id":"A>B#0",'
                                                       '"target_lane_id":"B>C#1","allowed":1,"weight":1}]'))
    with pytest.raises(ValueError, match="^invalid expert labels JSON: missing field `version`"):
        frame_of(dict(panel_data(), expert_labels_json='[{"lane_id":"A>B#0","timestamp":3,"shift":"market"}]'))
    with pytest.raises(ValueError, match="^invalid expert labels JSON: unknown variant `Market`"):
        frame_of(dict(panel_data(), expert_labels_json='[{"lane_id":"A>B#0","timestamp":3,"shift":"Market",'
                                                       '"version":"v"}]'))
    frame_of(dict(panel_data(), expert_labels_json='[["A>B#0", 3, {"no_shift": null}, "v"]]',
                  expert_priors_json='[{"weight":0,"allowed":false,"target_lane_id":"B>C#1","source_lane_id":'
                                     '"A>B#0","version":"v"}]'))


CONFIG_CASES = [
    (dict(top_k=9), "invalid market structure configuration"),
    (dict(top_k=0), "invalid market structure configuration"),
    (dict(graph_strength=0.7, local_strength=0.35), "invalid market structure configuration"),
    (dict(head_learning_rate=0.0), "invalid market structure configuration"),
    (dict(quantile_levels=[0.5, 0.5]), "quantile levels must be strictly increasing values in (0, 1)"),
    (dict(quantile_levels=[0.1, 1.0]), "quantile levels must be strictly increasing values in (0, 1)"),
    (dict(quantile_levels=[0.0, 0.5]), "quantile levels must be strictly increasing values in (0, 1)"),
    (dict(quantile_levels=[]), "quantile levels must be strictly increasing values in (0, 1)"),
    (dict(backend="tpu", top_k=0), "invalid market accelerator backend: unknown compute backend tpu; expected auto, "
                                   "cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
]


@pytest.mark.parametrize("options, message", CONFIG_CASES)
def test_configuration_messages(options, message):
    with pytest.raises(ValueError) as raised:
        Market(**options)
    assert str(raised.value) == invalid(message)


def test_configurations_the_rules_allow():
    assert state(Market(top_k=8, neural_epochs=0, graph_strength=0.65, local_strength=0.35,
                        quantile_levels=[0.5]))["config"]["quantile_levels"] == [0.5]
    assert Market(backend="auto").backend() != "auto"


# --- Views -----------------------------------------------------------------------------------------


def test_unfitted_views_refuse():
    model = Market()
    for call in (lambda: model.predict_json(3, None), lambda: model.weekly_rollups_json(3, None),
                 model.nowcast_json, model.relationships_json, lambda: model.explorer_json(2)):
        with pytest.raises(ValueError, match=f"^{NOT_FIT}$"):
            call()


def test_forecast_rows_and_their_errors():
    model = fitted()
    text = model.predict_json(2, future(1, 3))
    assert " " not in text
    rows = json.loads(text)
    assert len(rows) == 12
    assert list(rows[0]) == ["lane_id", "timestamp", "horizon", "primary", "primary_lower", "primary_upper",
                             "secondary"]
    assert [row["horizon"] for row in rows] == [1] * 6 + [2] * 6
    assert all(row["primary_lower"] <= row["primary"] <= row["primary_upper"] and row["secondary"] >= 0
               for row in rows)
    for call, message in [
        (lambda: model.predict_json(3, None), "future calendar is required because calendar features were fitted"),
        (lambda: model.predict_json(0, future(1, 3)), "forecast horizon must be positive"),
        (lambda: model.predict_json(3, future(1, 2)), "future calendar must provide finite features for every "
                                                      "forecast step"),
        (lambda: model.predict_json(1, [[math.nan]]), "future calendar must provide finite features for every "
                                                      "forecast step"),
        (lambda: model.explorer_json(0), "forecast horizon must be positive"),
        (lambda: model.weekly_rollups_json(2**40, None), "future calendar is required because calendar features "
                                                         "were fitted"),
    ]:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == invalid(message)
    no_calendar = fitted(panel_data(calendar_width=0))
    with pytest.raises(ValueError, match="forecast horizon is too large"):
        no_calendar.predict_json(2**40, None)


def test_nowcast_explorer_and_relationships_json():
    data = panel_data()
    data["expert_labels_json"] = json.dumps([{"lane_id": data["lane_ids"][1], "timestamp": 34, "shift": "market",
                                              "version": "v1"}])
    model = fitted(data)
    nowcast = json.loads(model.nowcast_json())
    assert [row["lane_id"] for row in nowcast] == data["lane_ids"]
    assert list(nowcast[0]) == ["lane_id", "timestamp", "observed_primary", "support", "smoothed_primary",
                                "market_component", "local_or_mix_component", "seasonal_component",
                                "residual_component", "uncertainty", "shift", "top_relationships", "expert_label"]
    assert nowcast[1]["expert_label"] == {"lane_id": data["lane_ids"][1], "timestamp": 34, "shift": "market",
                                          "version": "v1"}
    assert nowcast[0]["expert_label"] is None
    explorer = model.explorer_json(2)
    assert explorer.startswith('{"explanations":[')
    document = json.loads(explorer)
    assert list(document) == ["explanations", "forecasts", "kernels", "lanes", "target_names"]
    assert list(document["forecasts"][0]) == sorted(document["forecasts"][0])
    assert document["forecasts"] == json.loads(model.predict_json(2, [state(model)["last_calendar"]] * 2))
    assert document["kernels"] == json.loads(model.relationships_json())
    assert document["lanes"][0] == {"destination_id": "B", "destination_x": 1.0, "destination_y": 0.5,
                                    "lane_id": "A>B#0", "origin_id": "A", "origin_x": 0.0, "origin_y": 0.0}
    assert document["target_names"] == ["price", "volume"]
    relationships = json.loads(model.relationships_json())
    assert relationships == [rel for lane in state(model)["relationships"] for rel in lane]
    assert list(relationships[0]) == ["source_lane_id", "target_lane_id", "weight", "periodic_weights", "kinds"]
    # Lanes that share nothing: a fitted model without any relationship.
    isolated = fitted(panel_data(endpoints=[("P", "Q"), ("R", "S"), ("T", "U")]))
    assert isolated.relationships_json() == "[]"


def test_unobserved_lane_nowcast_and_forecast_start():
    data = nan_lane(panel_data(), 3)
    model = fitted(data, neural_epochs=0, head_epochs=1)
    row = json.loads(model.nowcast_json())[3]
    assert row["support"] == "hierarchy" and row["observed_primary"] is None and row["timestamp"] == 34
    assert row["shift"] == "no_shift"


def test_weekly_rollups_against_pandas():
    data = panel_data(first_day=-20, times=12, horizon=2)
    model = fitted(data)
    steps = 12
    calendar = [[float(day % 7 >= 5)] for day in range(-8, -8 + steps)]
    forecast = pd.DataFrame(json.loads(model.predict_json(steps, calendar)))
    rollups = pd.DataFrame(json.loads(model.weekly_rollups_json(steps, calendar)))
    forecast["week"] = forecast["timestamp"] // 7 * 7
    expected = forecast.groupby(["lane_id", "week"], sort=True).agg(
        days=("timestamp", "size"), primary=("primary", "mean"), primary_lower=("primary_lower", "mean"),
        primary_upper=("primary_upper", "mean"), secondary=("secondary", "sum")).reset_index()
    assert list(rollups["lane_id"]) == list(expected["lane_id"])
    assert list(rollups["week_start_timestamp"]) == list(expected["week"])
    assert list(rollups["days"]) == list(expected["days"])
    for column in ("primary", "primary_lower", "primary_upper", "secondary"):
        np.testing.assert_allclose(rollups[column], expected[column], rtol=1e-13)


# --- JSON text and files -----------------------------------------------------------------------------


def test_text_round_trip_and_files(tmp_path):
    data = panel_data(mix=True)
    data["expert_labels_json"] = json.dumps([
        {"lane_id": data["lane_ids"][lane], "timestamp": day, "shift": shift, "version": "v"}
        for lane, day, shift in [(0, 30, "market"), (1, 31, "market"), (2, 32, "no_shift"), (3, 33, "no_shift")]])
    model = fitted(data, calibrate_intervals=True)
    text = model.to_json()
    assert text.startswith('{"config":') and " " not in text and "\n" not in text
    again = Market.from_json(text)
    assert again.to_json() == text
    assert again.predict_json(3, future(1, 3)) == model.predict_json(3, future(1, 3))
    path = tmp_path / "market.json"
    model.save(path)
    assert path.read_text() == text
    assert Market.load(str(path)).nowcast_json() == model.nowcast_json()
    unfitted = tmp_path / "unfitted.json"
    Market().save(str(unfitted))
    assert Market.load(unfitted).to_json() == Market().to_json()
    with pytest.raises(ValueError, match="^io error: "):
        model.save(tmp_path / "missing" / "market.json")
    (tmp_path / "latin1.json").write_bytes(b'{"config":"\xe9"}')
    with pytest.raises(ValueError, match="^io error: "):
        Market.load(tmp_path / "latin1.json")
    with pytest.raises(ValueError, match=r"^serialization error: missing field `config` at line 1 column 2$"):
        Market.from_json("{}")
    with pytest.raises(ValueError, match="^serialization error: invalid market structure forecaster state: "
                                         "primary_means must hold one value per lane"):
        Market.from_json(text.replace('"primary_means":[', '"primary_means":[1.0,'))


def set_path(document, path, value):
    for key in path[:-1]:
        document = document[key]
    document[path[-1]] = value


STORED_RANGE_EDITS = [
    # A fitted model holds seven weekday weights in [0.25, 1] per relationship; an empty list would
    # silently weigh every weekday by 1.
    (("relationships", 0, 0, "periodic_weights"), [], "relationship periodic_weights must hold 7 values in [0.25, 1]"),
    (("relationships", 0, 0, "periodic_weights", 6), -1e308,
     "relationship periodic_weights must hold 7 values in [0.25, 1]"),
    (("relationships", 0, 0, "weight"), 2 ** 64, "relationship weights must be finite and in (0, 1]"),
    (("relationships", 0, 0, "weight"), None, "relationship weights must be finite and in (0, 1]"),
    (("primary_scales", 2), 1e-7, "primary_scales must be finite and at least 1e-6"),
    (("primary_interval_radii", 0), None, "primary_interval_radii must be finite and at least 1e-6"),
    (("interval_calibration_multiplier",), 0.5, "interval_calibration_multiplier must be finite and at least 1"),
    (("primary_calendar_weights", 0), 1e300, "calendar weights must be finite and within [-0.25, 0.25]"),
    (("cross_target_couplings", 1), -0.5, "cross_target_couplings must be finite and within [-0.02, 0.02]"),
    (("coordinates", 3, 2), None, "coordinates must be finite"),
]


@pytest.mark.parametrize("path, value, message", STORED_RANGE_EDITS)
def test_stored_values_outside_a_fits_range_are_refused(path, value, message):
    document = state(fitted())
    set_path(document, path, value)
    with pytest.raises(ValueError) as raised:
        Market.from_json(json.dumps(document))
    assert str(raised.value) == "serialization error: invalid market structure forecaster state: " + message


@pytest.mark.parametrize("path, value", [(("primary_means", 0), 1e300), (("secondary_history", -1, 2), 2 ** 63),
                                         (("weekly_primary", 3, 0), 1e308), (("primary_history", -1, 0), 1e308)])
def test_stored_levels_that_overflow_the_views_are_refused_when_used(path, value):
    """Levels have no range of their own, but a forecast or nowcast from one that overflows the
    exponential refuses instead of writing an infinity (null) into its rows."""
    document = state(fitted())
    set_path(document, path, value)
    model = Market.from_json(json.dumps(document))
    views = [lambda: model.predict_json(7, future(1, 7)), lambda: model.weekly_rollups_json(7, future(1, 7)),
             lambda: model.nowcast_json(), lambda: model.explorer_json(7)]
    refused = 0
    for view in views:
        try:
            text = view()
        except ValueError as error:
            assert re.fullmatch(invalid(r"market (forecast|nowcast) produced a non-finite value for lane '[^']+'"),
                                str(error)), error
            refused += 1
            continue
        assert "null" not in text.replace('"expert_label":null', ""), text
    assert refused > 0


def test_a_diverging_fit_is_refused_and_the_model_kept():
    model = fitted()
    before = model.to_json()
    diverging = Market.from_json(before.replace('"head_learning_rate":0.02', '"head_learning_rate":1e308'))
    with pytest.raises(ValueError) as raised:
        diverging.fit(frame_of(panel_data()))
    assert str(raised.value) == invalid("fit produced non-finite coefficients")
    assert diverging.to_json() == before.replace('"head_learning_rate":0.02', '"head_learning_rate":1e+308')


def test_failed_refit_keeps_the_previous_model():
    model = fitted()
    before = model.to_json()
    data = nan_lane(panel_data(), 0)
    data["hierarchy_groups"] = [["nowhere"]] + [["all"]] * 5
    with pytest.raises(ValueError) as raised:
        model.fit(frame_of(data))
    assert str(raised.value) == invalid("lane 'A>B#0' has no observed primary values in any supplied hierarchy group")
    assert model.to_json() == before


# --- References --------------------------------------------------------------------------------------


def model_arrays(data):
    primary = np.array(data["primary"], dtype=float)
    observed = ~np.isnan(primary)
    logs = np.where(observed, np.log(np.where(observed, primary, 1.0)), 0.0)
    secondary = np.log1p(np.array(data["secondary"], dtype=float))
    return logs, observed, secondary


def test_scales_and_calendar_weights_against_numpy_and_scipy():
    data = nan_lane(panel_data(lanes=5, calendar_width=2, missing=0.2), 4)
    model = fitted(data, neural_epochs=0)
    s = state(model)
    logs, observed, secondary = model_arrays(data)
    means = np.array(s["primary_means"])
    np.testing.assert_allclose(s["secondary_scales"], np.maximum(np.std(secondary, axis=0), 1e-6), rtol=1e-12)
    residuals = np.where(observed, logs - means, 0.0)
    for lane in range(4):
        own = residuals[observed[:, lane], lane]
        assert s["primary_scales"][lane] == pytest.approx(math.sqrt(np.mean(own ** 2)), rel=1e-12)
    # The unobserved lane: level and spread of the group "all" (every observed entry of every lane).
    group = logs[observed]
    assert s["primary_means"][4] == pytest.approx(group.mean(), rel=1e-12)
    assert s["primary_scales"][4] == pytest.approx(np.std(group), rel=1e-12)
    assert s["primary_interval_radii"][4] == pytest.approx(1.28155 * np.std(group), rel=1e-12)
    # Calendar weights: the slope of the per-row mean residual of the observed lanes on each column.
    calendar = np.array(data["calendar"])
    usable = observed.any(axis=1)
    row_means = residuals[usable].sum(axis=1) / observed[usable].sum(axis=1)
    deviations = (secondary - np.array(s["secondary_means"])).mean(axis=1)
    for column in range(2):
        slope = stats.linregress(calendar[usable, column], row_means).slope
        assert s["primary_calendar_weights"][column] == pytest.approx(np.clip(slope, -0.25, 0.25), abs=1e-12)
        slope = stats.linregress(calendar[:, column], deviations).slope
        assert s["secondary_calendar_weights"][column] == pytest.approx(np.clip(slope, -0.25, 0.25), abs=1e-12)


def correlation(x, y):
    """The residual correlation with its rules: 0 for n ≤ 2 or a variance of at most 1e-12."""
    if len(x) <= 2:
        return 0.0
    if np.sum((x - x.mean()) ** 2) <= 1e-12 or np.sum((y - y.mean()) ** 2) <= 1e-12:
        return 0.0
    return float(np.corrcoef(x, y)[0, 1])


def test_relationship_weights_against_numpy_corrcoef():
    # Lanes 1 to 3 share lane 0's origin and lie far from it: scores 0.35 + 0.5 ρ (floor -1).
    endpoints = [("A", "B"), ("A", "C"), ("A", "D"), ("A", "E")]
    data = panel_data(endpoints=endpoints, times=42, missing=0.15, seed=3)
    model = fitted(data, neural_epochs=0, correlation_floor=-1.0)
    s = state(model)
    logs, observed, _ = model_arrays(data)
    residuals = np.where(observed, logs - np.array(s["primary_means"]), 0.0)
    days = np.array(data["timestamps"])
    scores, expected_weekly = {}, {}
    for other in (1, 2, 3):
        both = observed[:, 0] & observed[:, other]
        rho = correlation(residuals[both, 0], residuals[both, other])
        scores[data["lane_ids"][other]] = 0.35 + 0.5 * rho
        weekly = []
        for weekday in range(7):
            pick = both & (days % 7 == weekday)
            x, y = residuals[pick, 0], residuals[pick, other]
            rho_w = max(rho, 0.0) if len(x) < 3 else max(correlation(x, y), 0.0)
            weekly.append(min(1.0, max(0.25, 0.5 + 0.5 * (0.3 * rho_w + 0.7 * max(rho, 0.0)))))
        expected_weekly[data["lane_ids"][other]] = weekly
    total = sum(scores.values())
    listed = s["relationships"][0]
    assert [rel["target_lane_id"] for rel in listed] == sorted(scores, key=lambda lane: -scores[lane])
    for rel in listed:
        assert rel["kinds"] == ["shared_origin", "residual_correlation"]
        assert rel["weight"] == pytest.approx(scores[rel["target_lane_id"]] / total, abs=1e-10)
        np.testing.assert_allclose(rel["periodic_weights"], expected_weekly[rel["target_lane_id"]], atol=1e-10)


def test_kernel_embeddings_against_standard_scaler_and_cosine_similarity():
    # No shared endpoints: no edges, so the embeddings are the standardised lane features.
    isolated = panel_data(endpoints=[("P", "Q"), ("R", "S"), ("T", "U"), ("V", "W")])
    s = state(fitted(isolated, neural_epochs=2))
    coordinates = np.array(isolated["coordinates"])
    features = np.column_stack([
        (coordinates[:, 0] + coordinates[:, 2]) * 0.5, (coordinates[:, 1] + coordinates[:, 3]) * 0.5,
        coordinates[:, 2] - coordinates[:, 0], coordinates[:, 3] - coordinates[:, 1],
        s["primary_means"], s["secondary_means"]]).astype(np.float32).astype(np.float64)
    np.testing.assert_allclose(s["neural_embeddings"], StandardScaler().fit_transform(features), atol=1e-6)
    # A trained kernel: lane 0's neighbours score 0.35 plus 0.2 times a positive cosine similarity.
    endpoints = [("A", "B"), ("A", "C"), ("A", "D"), ("A", "E"), ("F", "E")]
    data = panel_data(endpoints=endpoints, seed=5)
    s = state(fitted(data, neural_epochs=10, neural_hidden_dim=6, correlation_floor=0.99))
    embeddings = np.array(s["neural_embeddings"], dtype=np.float32).astype(np.float64)
    assert embeddings.shape == (5, 6)
    similarity = cosine_similarity(embeddings)[0]
    scores = {data["lane_ids"][c]: 0.35 + (0.2 * similarity[c] if similarity[c] > 0 else 0.0) for c in (1, 2, 3)}
    total = sum(scores.values())
    for rel in s["relationships"][0]:
        assert ("neural_kernel" in rel["kinds"]) == (scores[rel["target_lane_id"]] > 0.35)
        assert rel["weight"] == pytest.approx(scores[rel["target_lane_id"]] / total, abs=1e-9)


def head_samples(data, s):
    """The one-step training samples of the joint heads, as the fit builds them (an unobserved
    neighbour sits at its mean in the primary signal)."""
    logs, observed, secondary = model_arrays(data)
    config = s["config"]
    pm, sm = np.array(s["primary_means"]), np.array(s["secondary_means"])
    ids = data["lane_ids"]
    days = data["timestamps"]
    calendar = np.array(data["calendar"], dtype=float).reshape(len(days), -1)
    mix = np.array(data["mix"])[:, :, 0] if data["mix"] is not None else None
    # The embeddings are 32-bit values written in their shortest 32-bit text.
    embeddings = [np.float32(row).astype(np.float64).tolist() for row in s["neural_embeddings"]]

    def signal(lane, values, means, day, seen=None):
        total = 0.0
        for rel in s["relationships"][lane]:
            other = ids.index(rel["target_lane_id"])
            if seen is not None and not seen[other]:
                continue
            weights = rel["periodic_weights"]
            total += (values[other] - means[other]) * ((weights[day % 7] if len(weights) > day % 7 else 1.0)
                                                       * rel["weight"])
        return total

    xs, ys_primary, ys_secondary = [], [], []
    for t in range(1, len(days)):
        for j in range(len(ids)):
            if not (observed[t, j] and observed[t - 1, j]):
                continue
            sp = signal(j, logs[t - 1], pm, days[t], observed[t - 1])
            ss = signal(j, secondary[t - 1], sm, days[t])
            x = [1.0, logs[t - 1, j] - pm[j], sp, secondary[t - 1, j] - sm[j], ss,
                 mix[t, j] if mix is not None else 0.0, *calendar[t], *(embeddings[j] if embeddings else [])]
            d = days[t] % 7
            cp = float(np.dot(s["primary_calendar_weights"], calendar[t])) if calendar.shape[1] else 0.0
            cs = float(np.dot(s["secondary_calendar_weights"], calendar[t])) if calendar.shape[1] else 0.0
            g, lam = config["graph_strength"], config["local_strength"]
            ys_primary.append(logs[t, j] - (g * sp + lam * (logs[t - 1, j] - pm[j]) + s["weekly_primary"][d][j]
                                            + pm[j] + cp))
            ys_secondary.append(secondary[t, j] - (g * ss + s["weekly_secondary"][d][j] + sm[j]
                                                   + lam * (secondary[t - 1, j] - sm[j]) + cs
                                                   + s["cross_target_couplings"][j] * (logs[t - 1, j] - pm[j])))
            xs.append(x)
    return np.array(xs), np.array(ys_primary), np.array(ys_secondary)


def sgd_heads(x, y, levels, epochs, rate, delta):
    def train(gradient):
        w = np.zeros(x.shape[1])
        for _ in range(epochs):
            for row, target in zip(x, y):
                g = gradient(float(w @ row), target)
                w = w - rate * (g * row + 1e-5 * np.copysign(1.0, w))
        return w
    huber = train(lambda p, target: min(max(p - target, -delta), delta))
    quantiles = [train(lambda p, target, q=q: 1.0 - q if target < p else -q) for q in levels]
    return huber, quantiles


def test_joint_heads_against_a_numpy_sgd_reference():
    data = panel_data(lanes=6, times=16, mix=True, missing=0.2, seed=7)
    s = state(fitted(data, neural_epochs=3, neural_hidden_dim=3, head_epochs=2, head_learning_rate=0.05,
                     huber_delta=0.02, quantile_levels=[0.2, 0.7]))
    x, y_primary, y_secondary = head_samples(data, s)
    heads = s["joint_heads"]
    assert len(s["neural_embeddings"][0]) == 3
    assert x.shape[1] == len(heads["primary_huber"]) == 6 + 1 + 3
    for target, huber_key, quantile_key in ((y_primary, "primary_huber", "primary_quantiles"),
                                            (y_secondary, "secondary_huber", "secondary_quantiles")):
        huber, quantiles = sgd_heads(x, target, [0.2, 0.7], 2, 0.05, 0.02)
        np.testing.assert_allclose(heads[huber_key], huber, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(heads[quantile_key], quantiles, rtol=1e-9, atol=1e-12)


def test_each_trained_quantile_head_is_best_at_its_own_level():
    data = panel_data(lanes=5, times=60, seed=11)
    s = state(fitted(data, neural_epochs=0, head_epochs=80, head_learning_rate=0.005))
    x, y_primary, _ = head_samples(data, s)
    levels = s["config"]["quantile_levels"]
    outputs = [x @ np.array(weights) for weights in s["joint_heads"]["primary_quantiles"]]
    for level, own in zip(levels, outputs):
        losses = [mean_pinball_loss(y_primary, output, alpha=level) for output in outputs]
        assert min(losses) == mean_pinball_loss(y_primary, own, alpha=level)
    coverage = [np.mean(y_primary < output) for output in outputs]
    assert coverage == sorted(coverage)


def crafted_model():
    """Two lanes with a relationship, a weekly swing, one calendar column and one intercept head."""
    text = json.loads(Market(quantile_levels=[0.1, 0.9]).to_json())
    text.update(
        lane_ids=["a", "b"], origin_ids=["A", "B"], destination_ids=["B", "A"],
        coordinates=[[0, 0, 1, 1], [1, 1, 0, 0]], hierarchy_groups=[[], []], timestamps=[5, 6, 7],
        frequency="daily", target_names=["p", "s"],
        relationships=[[{"source_lane_id": "a", "target_lane_id": "b", "weight": 1.0,
                         "periodic_weights": [0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 0.75], "kinds": ["reverse_lane"]}],
                       [{"source_lane_id": "b", "target_lane_id": "a", "weight": 1.0, "periodic_weights": [1.0] * 7,
                         "kinds": ["expert"]}]],
        primary_means=[1.0, 2.0], secondary_means=[0.5, 1.5], primary_scales=[0.1, 0.2],
        primary_interval_radii=[0.05, 0.1], interval_calibration_multiplier=2.0, secondary_scales=[0.1, 0.1],
        weekly_primary=[[0.01 * d, -0.02 * d] for d in range(7)],
        weekly_secondary=[[0.005 * d, 0.0] for d in range(7)],
        primary_calendar_weights=[0.1], secondary_calendar_weights=[-0.05],
        primary_history=[[1.1, 2.1], [0.0, 1.9], [0.0, 0.0]], primary_observed=[[True, True], [False, True],
                                                                                [False, False]],
        secondary_history=[[0.4, 1.4], [0.6, 1.6], [0.7, 1.2]], calendar_width=1, last_calendar=[1.0],
        mix_coefficients=[0.0, 0.0], cross_target_couplings=[0.01, -0.02],
        joint_heads={"primary_huber": [0.03, 0.1, 0.2, 0, 0, 0, 0], "secondary_huber": [0.0, 0, 0, 0.1, 0, 0, 0],
                     "primary_quantiles": [[-0.5, 0, 0, 0, 0, 0, 0], [0.5, 0, 0, 0, 0, 0, 0]],
                     "secondary_quantiles": [[0.0] * 7, [0.0] * 7]})
    return Market.from_json(json.dumps(text)), text


def test_closed_form_recursion_of_a_crafted_model():
    model, m = crafted_model()
    calendar = [[1.0], [0.0], [2.0]]
    rows = json.loads(model.predict_json(3, calendar))
    P = np.array([1.1, 1.9])  # a last observed at row 0, b at row 1
    S = np.array(m["secondary_history"][-1])
    pm, sm = np.array(m["primary_means"]), np.array(m["secondary_means"])
    heads = m["joint_heads"]
    for step in range(1, 4):
        t = 7 + step
        d = t % 7
        c = calendar[step - 1][0]
        P_next, S_next = np.zeros(2), np.zeros(2)
        for j in range(2):
            rel = m["relationships"][j][0]
            k = 1 - j
            weights = rel["periodic_weights"]
            w = weights[d]
            sp = (P[k] - pm[k]) * (w * rel["weight"])
            ss = (S[k] - sm[k]) * (w * rel["weight"])
            x = np.array([1.0, P[j] - pm[j], sp, S[j] - sm[j], ss, 0.0, c])
            p = pm[j] + 0.35 * (P[j] - pm[j]) + m["weekly_primary"][d][j] + 0.1 * c + 0.55 * sp + heads[
                "primary_huber"] @ x
            s_level = (sm[j] + 0.35 * (S[j] - sm[j]) + m["weekly_secondary"][d][j] - 0.05 * c + 0.55 * ss
                       + m["cross_target_couplings"][j] * (P[j] - pm[j]) + heads["secondary_huber"] @ x)
            radius = m["primary_interval_radii"][j] * 2.0
            lower = min(p + np.dot(heads["primary_quantiles"][0], x), p - radius)
            upper = max(p + np.dot(heads["primary_quantiles"][1], x), p + radius)
            row = rows[(step - 1) * 2 + j]
            assert (row["lane_id"], row["timestamp"], row["horizon"]) == ("ab"[j], t, step)
            assert row["primary"] == pytest.approx(math.exp(p), rel=1e-13)
            assert row["primary_lower"] == pytest.approx(math.exp(lower), rel=1e-13)
            assert row["primary_upper"] == pytest.approx(math.exp(upper), rel=1e-13)
            assert row["secondary"] == pytest.approx(max(math.exp(s_level) - 1.0, 0.0), rel=1e-13)
            P_next[j], S_next[j] = p, s_level
        P, S = P_next, S_next


def test_diverged_models_fail_instead_of_reporting_zero():
    _, text = crafted_model()
    text["joint_heads"]["secondary_huber"][3] = 1e308
    text["secondary_history"][-1] = [1e10, 1.2]
    model = Market.from_json(json.dumps(text))
    with pytest.raises(ValueError) as raised:
        model.predict_json(1, [[0.0]])
    assert str(raised.value) == invalid("market forecast produced a non-finite value for lane 'a'")
