"""Analysis of geographic experiments: every estimate recomputed with numpy, the reports' layouts
and the argument and panel errors."""

import inspect
import json
import math
from pathlib import Path

import numpy as np
import pytest

from ferrolinde import _native as native
from webgpu_helpers import require_webgpu, webgpu_child_json

ASSUMPTIONS = [
    "causal interpretation requires no unmeasured shocks that differentially affect treated geos after intervention",
    "control geos must represent untreated counterfactual behavior for marketing lift, policy rollout, store opening, "
    "or network-change analyses",
    "spatial spillovers from treated to control geos are assumed absent or small enough to diagnose with reported "
    "warnings",
    "reported effects are causal panel estimates, not forecasts or prediction accuracy claims",
]
ADJACENCY = "treated and control units are adjacent under spatial weights; spillover may bias causal estimates"
MASK = (1 << 64) - 1


def row(unit, time, outcome, treated=False, lat=None, lon=None, covariates=None, label=None):
    return (unit, time, float(outcome), treated, covariates or {}, lat, lon, label)


def make_panel(units=9, periods=10, treated=(0, 1), effect=5.0, seed=3, shuffle=True):
    """Rows with unit levels, noise and a jump for the treated units from the middle period on."""
    rng = np.random.default_rng(seed)
    rows = []
    for period in range(periods):
        for unit in range(units):
            post = period >= periods // 2
            is_treated = unit in treated and post
            value = 10.0 + 1.5 * unit + rng.normal() + (effect if is_treated else 0.0)
            rows.append(row(f"g{unit:02d}", f"t{period:02d}", value, is_treated,
                            lat=40.0 + unit, lon=-3.0 + 0.5 * unit))
    if shuffle:
        order = rng.permutation(len(rows))
        rows = [rows[i] for i in order]
    return rows, f"t{periods // 2:02d}"


# --- numpy references ------------------------------------------------------------------------------

def np_estimate(rows, intervention, treated, excluded=()):
    """The estimate as the method states it, with numpy: a dict of the means, effect and weights."""
    rows = [r for r in rows if r[0] not in excluded]
    units = sorted({r[0] for r in rows})
    times = sorted({r[1] for r in rows})
    treated = list(treated)
    controls = [u for u in units if u not in set(treated)]
    unit = np.array([r[0] for r in rows])
    pre = np.array([r[1] < intervention for r in rows])
    y = np.array([r[2] for r in rows])
    in_treated = np.isin(unit, treated)
    pre_treated = y[in_treated & pre].mean()
    raw = np.array([1.0 / (abs(y[(unit == c) & pre].mean() - pre_treated) + 1e-6) for c in controls])
    weights = raw / raw.sum()
    w_of = dict(zip(controls, weights))
    row_weight = np.array([w_of.get(u, 0.0) for u in unit])
    in_control = np.isin(unit, controls)
    pre_synth = np.dot(y[in_control & pre], row_weight[in_control & pre]) / row_weight[in_control & pre].sum()
    post_synth = np.dot(y[in_control & ~pre], row_weight[in_control & ~pre]) / row_weight[in_control & ~pre].sum()
    post_treated = y[in_treated & ~pre].mean()
    pre_times = [t for t in times if t < intervention]
    return {
        "pre_treated_mean": pre_treated,
        "pre_synthetic_mean": pre_synth,
        "treated_post_mean": post_treated,
        "synthetic_post_mean": post_synth,
        "effect": (post_treated - pre_treated) - (post_synth - pre_synth),
        "unit_weights": w_of,
        "time_weights": {t: 1.0 / len(pre_times) for t in pre_times},
    }


def splitmix64_finaliser(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def placebo_key(text, seed):
    h = seed ^ 0x9E3779B97F4A7C15
    for byte in text.encode():
        h = (h * 0x5851F42D4C957F2D + byte + 0x14057B7EF767814F) & MASK
    return splitmix64_finaliser(h)


def draw(units, k, seed):
    return sorted(units, key=lambda u: placebo_key(u, seed))[:k]  # sorted() is stable


def np_placebos(rows, intervention, treated, seed, n):
    pool = sorted({r[0] for r in rows} - set(treated))
    return [np_estimate(rows, intervention, draw(pool, len(treated), (seed + i) & MASK), excluded=treated)["effect"]
            for i in range(n)]


def close(a, b, tol=1e-12):
    return a == pytest.approx(b, rel=tol, abs=tol)


# --- synthetic difference-in-differences -----------------------------------------------------------

def test_key_vector():
    assert placebo_key("abc", 0) == 0x9093C952BD200189
    # SplitMix64 from state 0 first outputs 0xE220A8397B1DCDAF: the key of the empty id at seed 0.
    assert placebo_key("", 0) == 0xE220A8397B1DCDAF


def test_synthetic_did_summary_matches_numpy():
    rows, intervention = make_panel()
    report = json.loads(native.geo_causal_synthetic_did_summary(rows, [], intervention, 17, 4))
    expected = np_estimate(rows, intervention, ["g00", "g01"])
    for key in ("effect", "pre_treated_mean", "pre_synthetic_mean", "treated_post_mean", "synthetic_post_mean"):
        assert close(report[key], expected[key]), key
    assert report["unit_weights"].keys() == expected["unit_weights"].keys()
    for unit, weight in expected["unit_weights"].items():
        assert close(report["unit_weights"][unit], weight)
    assert report["time_weights"] == pytest.approx(expected["time_weights"], rel=1e-15)
    placebos = np_placebos(rows, intervention, ["g00", "g01"], 17, 4)
    assert report["placebo_estimates"] == pytest.approx(placebos, rel=1e-12, abs=1e-12)
    assert report["assumptions"] == ASSUMPTIONS
    assert report["warnings"] == []
    assert report["backend_requested"] == "cpu" and report["backend_selected"] == "cpu"


def test_synthetic_did_report_layout():
    rows, intervention = make_panel(units=3, periods=2, treated=(0,))
    text = native.geo_causal_synthetic_did_summary(rows, [], intervention, 0, 0)
    keys = list(json.loads(text))
    assert keys == ["assumptions", "backend_requested", "backend_selected", "effect", "placebo_estimates",
                    "pre_synthetic_mean", "pre_treated_mean", "synthetic_post_mean", "time_weights",
                    "treated_post_mean", "unit_weights", "warnings"]
    assert text.startswith('{\n  "assumptions": [\n    "causal interpretation')
    assert '\n  "backend_requested": "cpu",\n' in text
    assert '\n  "placebo_estimates": [],\n' in text
    assert '\n  "warnings": []\n}' in text
    assert not text.endswith("\n")


def test_spatial_placebos_exclude_the_treated_units_and_follow_the_seed():
    rows, intervention = make_panel(units=12, treated=(0, 1, 2), effect=40.0)
    placebos = native.geo_causal_spatial_placebos(rows, [], intervention, 2**64 - 2, 3)
    assert isinstance(placebos, list) and all(isinstance(x, float) for x in placebos)
    expected = np_placebos(rows, intervention, ["g00", "g01", "g02"], 2**64 - 2, 3)
    assert placebos == pytest.approx(expected, rel=1e-12, abs=1e-12)
    # The treated units' jump of 40 would dominate a placebo that kept them as controls.
    assert max(abs(x) for x in placebos) < 5.0
    assert native.geo_causal_spatial_placebos(rows, [], intervention, 0, 1)[0] == placebos[2]
    assert native.geo_causal_spatial_placebos(rows, [], intervention, 0, 0) == []


def store_panel(seed=7):
    """Twelve control stores "store-0".."store-11" whose levels differ by 5, and two treated units."""
    rng = np.random.default_rng(seed)
    rows = []
    for period in range(8):
        for unit in range(12):
            rows.append(row(f"store-{unit}", f"t{period}", 5.0 * unit + rng.normal()))
        for name in ("treated-a", "treated-b"):
            rows.append(row(name, f"t{period}", 30.0 + rng.normal() + (10.0 if period >= 4 else 0.0), period >= 4))
    return rows, "t4"


def test_placebo_draws_are_independent_across_seeds():
    rows, intervention = store_panel()
    stores = [f"store-{unit}" for unit in range(12)]
    pairs = [(a, b) for i, a in enumerate(stores) for b in stores[i + 1:]]
    treated = ["treated-a", "treated-b"]
    effect_of = {pair: np_estimate(rows, intervention, list(pair), excluded=treated)["effect"] for pair in pairs}
    placebos = native.geo_causal_spatial_placebos(rows, [], intervention, 1000, 200)
    assert placebos == pytest.approx(np_placebos(rows, intervention, treated, 1000, 200), rel=1e-12, abs=1e-12)
    drawn = {min(pairs, key=lambda pair: abs(effect_of[pair] - x)) for x in placebos}
    # 200 independent uniform draws of one pair in 45 reach about 44.5 distinct pairs.
    assert len(drawn) >= 40
    # The spread of the placebo effects against the exact permutation distribution of the pairs: the
    # standard deviation of 200 draws must fall inside the range that 200 uniform draws give.
    population = np.array([effect_of[pair] for pair in pairs])
    rng = np.random.default_rng(5)
    reference = np.array([np.std(population[rng.integers(0, len(pairs), 200)]) for _ in range(4000)])
    low, high = np.quantile(reference, [0.0005, 0.9995])
    assert low <= np.std(placebos) <= high, (np.std(placebos), low, high, np.std(population))


@pytest.mark.parametrize("call", [
    lambda rows, n: native.geo_causal_spatial_placebos(rows, [], "t4", 0, n),
    lambda rows, n: native.geo_causal_synthetic_did_summary(rows, [], "t4", 0, n),
    lambda rows, n: native.geo_causal_design_summary(rows, [], "t4", 0, 2, n),
], ids=["spatial_placebos", "synthetic_did_summary", "design_summary"])
@pytest.mark.parametrize("n", [2**63, 2**64 - 1])
def test_placebo_counts_no_list_could_hold_are_refused(call, n):
    rows, _ = store_panel()
    with pytest.raises(ValueError, match=f"^placebo count {n} is too large$"):
        call(rows, n)


def test_text_ordered_time_labels_warn_when_lengths_differ():
    rows = [row("T", "2024-09-30", 1.0, True), row("T", "2024-9-30", 5.0), row("C", "2024-09-30", 2.0),
            row("C", "2024-9-30", 2.0)]
    report = json.loads(native.geo_causal_synthetic_did_summary(rows, [], "2024-10-01", 0, 0))
    assert report["time_weights"] == {"2024-09-30": 1.0}  # 2024-9-30 sorts after 2024-10-01
    assert report["treated_post_mean"] == 5.0
    assert len(report["warnings"]) == 1 and report["warnings"][0].startswith("time labels differ in length")


def test_adjacency_warning_in_the_summary():
    rows, intervention = make_panel(units=4, periods=4)
    report = json.loads(native.geo_causal_synthetic_did_summary(rows, [("g03", "g00", 0.0)], intervention, 0, 0))
    assert report["warnings"] == [ADJACENCY]


# --- design summary --------------------------------------------------------------------------------

def np_design(rows, weights, intervention, seed, candidate_count, placebo_n):
    units = sorted({r[0] for r in rows})
    pre = [r for r in rows if r[1] < intervention]
    overall = sum(r[2] for r in pre) / len(pre)
    scores = []
    for u in units:
        own = [r[2] for r in pre if r[0] == u]
        mean = sum(own) / len(own) if own else 0.0
        exposure = sum(w for f, t, w in weights if u in (f, t))
        scores.append((abs(mean - overall), exposure, u))
    proposed = [u for _, _, u in sorted(scores)][:candidate_count]
    estimate = np_estimate(rows, intervention, proposed)
    pool = [u for u in units if u not in proposed]
    n = placebo_n if len(proposed) < len(pool) else 0
    placebos = [np_estimate(rows, intervention, draw(pool, len(proposed), (seed + i) & MASK), excluded=proposed)["effect"]
                for i in range(n)]
    lift = 1.96 * np.std(placebos) / max(abs(estimate["pre_treated_mean"]), 1e-9) if n >= 2 else 0.0
    return proposed, abs(estimate["pre_treated_mean"] - estimate["pre_synthetic_mean"]), placebos, lift


def test_design_summary_matches_numpy():
    rows, intervention = make_panel(units=10, periods=8, seed=11)
    weights = [("g03", "g04", 0.5), ("g05", "g05", 0.25)]
    text = native.geo_causal_design_summary(rows, weights, intervention, 5, 3, 6)
    report = json.loads(text)
    assert list(report) == ["candidate_test_geos", "balance_score", "estimated_detectable_lift", "placebo_estimates",
                            "assumptions", "warnings", "metadata"]
    proposed, balance, placebos, lift = np_design(rows, weights, intervention, 5, 3, 6)
    assert report["candidate_test_geos"] == proposed
    assert close(report["balance_score"], balance)
    assert report["placebo_estimates"] == pytest.approx(placebos, rel=1e-12, abs=1e-12)
    assert close(report["estimated_detectable_lift"], lift, 1e-10)
    assert report["assumptions"] == ASSUMPTIONS
    assert report["metadata"] == {"accelerated_operation": "affine", "backend_requested": "cpu",
                                  "backend_selected": "cpu"}
    assert text.startswith('{\n  "candidate_test_geos": [\n    "')
    assert text.endswith('"backend_selected": "cpu"\n  }\n}')


def test_design_summary_without_placebos():
    rows = [row("A", "1", 1.0), row("A", "2", 2.0), row("B", "1", 3.0), row("B", "2", 3.0)]
    report = json.loads(native.geo_causal_design_summary(rows, [], "2", 0, 1, 5))
    assert report["placebo_estimates"] == [] and report["estimated_detectable_lift"] == 0.0


# --- spillover diagnostics -------------------------------------------------------------------------

def great_circle_km(a, b):
    def unit(lat, lon):
        phi, lam = math.radians(lat), math.radians(lon)
        return np.array([math.cos(phi) * math.cos(lam), math.cos(phi) * math.sin(lam), math.sin(phi)])
    chord = np.linalg.norm(unit(*a) - unit(*b))
    return 12742.0176 * math.asin(min(chord / 2.0, 1.0))


def test_spillover_report_matches_numpy_and_orients_pairs():
    rows = [row("T1", "1", 1.0, True, 52.5, 13.4), row("T2", "1", 1.0, True), row("T2", "2", 1.0, True, 48.1, 11.6),
            row("C1", "1", 1.0, False, 50.1, 8.7), row("C2", "1", 1.0, False, 53.6, 10.0), row("C3", "1", 1.0)]
    weights = [("C1", "T1", 0.0), ("T1", "C2", 1.5), ("T1", "T2", 2.0), ("C1", "C2", 0.25)]
    text = native.geo_causal_spillover_diagnostics(rows, weights)
    report = json.loads(text)
    assert list(report) == ["adjacent_treated_control_pairs", "min_treated_control_distance",
                            "mean_treated_control_distance", "treated_weight_exposure", "control_weight_exposure",
                            "warnings"]
    assert report["adjacent_treated_control_pairs"] == [["T1", "C1"], ["T1", "C2"]]
    coords = {"T1": (52.5, 13.4), "T2": (48.1, 11.6), "C1": (50.1, 8.7), "C2": (53.6, 10.0)}
    distances = [great_circle_km(coords[t], coords[c]) for t in ("T1", "T2") for c in ("C1", "C2")]
    assert report["min_treated_control_distance"] == pytest.approx(min(distances), rel=1e-12)
    assert report["mean_treated_control_distance"] == pytest.approx(sum(distances) / 4, rel=1e-12)
    assert report["treated_weight_exposure"] == 3.5
    assert report["control_weight_exposure"] == 0.25
    assert report["warnings"] == [ADJACENCY]
    assert '\n  "adjacent_treated_control_pairs": [\n    [\n      "T1",\n      "C1"\n    ],' in text


def test_spillover_without_treated_units_or_coordinates():
    text = native.geo_causal_spillover_diagnostics([row("a", "1", 1.0), row("b", "1", 1.0)], [("a", "b", 1.0)], None)
    assert text == ('{\n  "adjacent_treated_control_pairs": [],\n  "min_treated_control_distance": null,\n'
                    '  "mean_treated_control_distance": null,\n  "treated_weight_exposure": -0.0,\n'
                    '  "control_weight_exposure": 1.0,\n  "warnings": []\n}')


def test_spillover_non_finite_coordinates_count_as_missing():
    rows = [row("T", "1", 1.0, True, float("nan"), 1.0), row("C", "1", 1.0, False, 0.0, 0.0)]
    assert json.loads(native.geo_causal_spillover_diagnostics(rows, []))["min_treated_control_distance"] is None


# --- representation report -------------------------------------------------------------------------

def np_representation(features, outcomes, regions, heldout):
    x = np.array(features)
    y = np.array(outcomes)
    regions = np.array(regions)
    overall = x.mean(axis=0)
    names = sorted(set(regions.tolist()))
    means = {r: x[regions == r].mean(axis=0) for r in names}
    inv = np.array([x[i] - means[regions[i]] + overall for i in range(len(x))])
    train, test = regions != heldout, regions == heldout

    def fit(z):
        d = np.hstack([np.ones((train.sum(), 1)), z[train]])
        a = d.T @ d + np.diag([0.0] + [1e-6] * z.shape[1])
        return np.linalg.solve(a, d.T @ y[train])

    def mse(z, beta, mask):
        return np.mean((beta[0] + z[mask] @ beta[1:] - y[mask]) ** 2)

    raw_beta, inv_beta = fit(x), fit(inv)
    raw, invariant = math.sqrt(mse(x, raw_beta, test)), math.sqrt(mse(inv, inv_beta, test))
    smooth = np.abs(np.diff(inv, axis=0)).sum(axis=1).mean() if len(x) > 1 else 0.0
    return inv, raw, invariant, mse(inv, inv_beta, train), smooth


def test_representation_report_matches_numpy():
    rng = np.random.default_rng(7)
    features = rng.normal(size=(40, 3)) + np.repeat(np.arange(4), 10)[:, None]
    regions = [f"r{i // 10}" for i in range(40)]
    outcomes = features @ np.array([1.0, -2.0, 0.5]) + rng.normal(size=40)
    text = native.geo_causal_representation_report_value(features.tolist(), outcomes, regions, "r2")
    report = json.loads(text)
    assert list(report) == ["transformed_features", "heldout_region", "raw_rmse", "invariant_rmse", "improvement",
                            "losses", "warnings", "metadata"]
    assert " " not in text.split('"warnings"')[0]
    inv, raw, invariant, supervised, smooth = np_representation(features, outcomes, regions, "r2")
    assert np.allclose(report["transformed_features"], inv, rtol=0, atol=1e-12)
    assert close(report["raw_rmse"], raw, 1e-9) and close(report["invariant_rmse"], invariant, 1e-9)
    assert report["improvement"] == report["raw_rmse"] - report["invariant_rmse"]
    losses = report["losses"]
    assert list(losses) == ["domain_adversarial_loss", "invariant_risk_penalty", "representation_smoothness_penalty",
                            "supervised_outcome_loss", "treatment_balance_penalty"]
    assert abs(losses["domain_adversarial_loss"]) < 1e-12
    assert losses["treatment_balance_penalty"] == losses["domain_adversarial_loss"]
    assert losses["invariant_risk_penalty"] == abs(report["improvement"])
    assert close(losses["supervised_outcome_loss"], supervised, 1e-9)
    assert close(losses["representation_smoothness_penalty"], smooth)
    assert report["warnings"] == ["Representation learning does not prove causal identification; use it only as a "
                                  "supplement to an identified design."]
    assert list(report["metadata"]) == ["accelerated_operations", "backend_requested", "backend_selected",
                                        "counterfactual_net", "domain_encoder", "model_class", "supplements",
                                        "treatment_head"]
    assert report["metadata"]["backend_requested"] == "cpu"
    assert report["metadata"]["model_class"] == "InvariantRiskEncoder"


def test_representation_report_docstring_and_signatures():
    assert native.geo_causal_representation_report_value.__text_signature__ == (
        "(features, outcomes, regions, heldout_region, backend=None)")
    assert "always 0" in native.geo_causal_representation_report_value.__doc__
    assert str(inspect.signature(native.geo_causal_design_summary)) == (
        "(rows, spatial_weights, intervention_time, seed, candidate_count, placebo_n, backend=None)")
    assert str(inspect.signature(native.geo_causal_spatial_placebos)) == (
        "(rows, spatial_weights, intervention_time, seed, n, backend=None)")
    assert str(inspect.signature(native.geo_causal_synthetic_did_summary)) == (
        "(rows, spatial_weights, intervention_time, seed, placebo_n, backend=None)")
    assert str(inspect.signature(native.geo_causal_spillover_diagnostics)) == "(rows, spatial_weights, backend=None)"
    for name in ("geo_causal_design_summary", "geo_causal_spatial_placebos", "geo_causal_synthetic_did_summary",
                 "geo_causal_spillover_diagnostics"):
        assert getattr(native, name).__doc__ is None


# --- errors ----------------------------------------------------------------------------------------

PANEL_ERRORS = [
    ([], [], "GeoCausalPanel requires at least one row"),
    ([row("a", "t", 1.0, lat=1.0)], [], "row 0 must provide both latitude and longitude or neither"),
    ([row("a", "t", 1.0), row("", "t", float("nan"))], [], "row 1 has an empty unit_id"),
    ([row("a", "t", 1.0), row("b", "t", float("inf"))], [], "row 1 outcome must be finite"),
    ([row("a", "", 1.0)], [], "row 0 has an empty time"),
    ([row("a", "t", 1.0)], [("a", "b", -1.0)], "spatial weight references unknown units a -> b"),
    ([row("a", "t", 1.0)], [("a", "a", float("nan"))], "spatial weights must be finite and non-negative"),
]


@pytest.mark.parametrize("rows, weights, message", PANEL_ERRORS)
@pytest.mark.parametrize("call", [
    lambda r, w: native.geo_causal_synthetic_did_summary(r, w, "t", 0, 0),
    lambda r, w: native.geo_causal_spatial_placebos(r, w, "t", 0, 0),
    lambda r, w: native.geo_causal_design_summary(r, w, "t", 0, 1, 0),
    lambda r, w: native.geo_causal_spillover_diagnostics(r, w),
], ids=["synthetic_did", "placebos", "design", "spillover"])
def test_panel_errors(rows, weights, message, call):
    with pytest.raises(ValueError) as raised:
        call(rows, weights)
    assert str(raised.value) == message


ANALYSIS_ERRORS = [
    (lambda r: native.geo_causal_synthetic_did_summary(r, [], "", 0, 0), "intervention_time must be provided"),
    (lambda r: native.geo_causal_synthetic_did_summary(r, [], "t00", 0, 0),
     "synthetic DID requires non-empty pre and post periods"),
    (lambda r: native.geo_causal_synthetic_did_summary([x[:3] + (False,) + x[4:] for x in r], [], "t02", 0, 0),
     "at least one treated unit is required"),
    (lambda r: native.geo_causal_spatial_placebos([x for x in r if x[0] in ("g00", "g02")], [], "t02", 0, 1),
     "placebo tests require treated units and more control units than treated units"),
    (lambda r: native.geo_causal_design_summary(r, [], "t02", 0, 0, 0, "no-such"),
     "unknown compute backend no-such; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
    (lambda r: native.geo_causal_design_summary(r, [], "t02", 0, 0, 0), "candidate_count must be positive"),
    (lambda r: native.geo_causal_design_summary(r, [], "a", 0, 1, 0),
     "design requires pre-period rows before intervention_time"),
    (lambda r: native.geo_causal_design_summary(r, [], "t02", 0, 4, 0), "at least one control unit is required"),
    (lambda r: native.geo_causal_representation_report_value([[1.0], [2.0]], [1.0, 2.0], ["a", "a"], "a"),
     "heldout_region must have both held-out and training rows"),
    (lambda r: native.geo_causal_representation_report_value([], [], [], "a"), "features must be a non-empty matrix"),
    (lambda r: native.geo_causal_representation_report_value([[1.0], [2.0]], [1.0], ["a", "b"], "a"),
     "features, outcomes, and regions must have matching row counts"),
]


@pytest.mark.parametrize("call, message", ANALYSIS_ERRORS)
def test_analysis_errors(call, message):
    rows, _ = make_panel(units=4, periods=4)
    with pytest.raises(ValueError) as raised:
        call(rows)
    assert str(raised.value) == message


ARGUMENT_ERRORS = [
    (lambda: native.geo_causal_spillover_diagnostics([row("a", "t", 1.0)[:7]], []), TypeError,
     "argument 'rows': expected tuple of length 8, but got tuple of length 7"),
    (lambda: native.geo_causal_spillover_diagnostics("rows", []), TypeError, "argument 'rows': "),
    (lambda: native.geo_causal_spillover_diagnostics([("a", "t", 1.0, 1, {}, None, None, None)], []), TypeError,
     "argument 'rows': "),
    (lambda: native.geo_causal_spillover_diagnostics([list(row("a", "t", 1.0))], []), TypeError, "argument 'rows': "),
    (lambda: native.geo_causal_spillover_diagnostics([row("a", "t", 1.0)], [("a", "a")]), TypeError,
     "argument 'spatial_weights': expected tuple of length 3, but got tuple of length 2"),
    (lambda: native.geo_causal_spatial_placebos([row("a", "t", 1.0)], [], "t", -1, 0), OverflowError, ""),
    (lambda: native.geo_causal_representation_report_value([[1.0]], "1", ["a"], "a"), TypeError,
     "argument 'outcomes': "),
]


@pytest.mark.parametrize("call, kind, prefix", ARGUMENT_ERRORS)
def test_argument_errors(call, kind, prefix):
    with pytest.raises(kind) as raised:
        call()
    assert str(raised.value).startswith(prefix)


def test_row_conversions_accept_numpy_bools_and_tuple_subclasses():
    class Row(tuple):
        pass

    rows = [Row(row("a", "1", 1.0, np.bool_(True))), row("b", "1", np.float64(2.0), covariates={"k": 1}, label="x")]
    report = json.loads(native.geo_causal_spillover_diagnostics(rows, [("a", "b", 1)]))
    assert report["adjacent_treated_control_pairs"] == [["a", "b"]]


# --- accelerated paths -----------------------------------------------------------------------------

CHILD = r"""
import json, sys
import numpy as np
from ferrolinde import _native as native
sys.path.insert(0, sys.argv[1])
import test_geo_causal as t
out = {"available": native.deep_available_backends_value()}
rng = np.random.default_rng(0)
features = rng.normal(size=(3000, 6))
regions = [f"r{i % 5}" for i in range(3000)]
outcomes = (features @ np.arange(6.0) + rng.normal(size=3000)).tolist()
rows, intervention = t.make_panel(units=400, periods=100, treated=(0, 1, 2, 3))
spill = [t.row(f"u{i}", "1", 1.0, i < 130, lat=float(i % 80), lon=float(i)) for i in range(260)]
for backend in ("cpu", "webgpu"):
    try:
        out[backend] = {
            "report": json.loads(native.geo_causal_representation_report_value(features.tolist(), outcomes, regions, "r4", backend)),
            "did": json.loads(native.geo_causal_synthetic_did_summary(rows, [], intervention, 0, 0, backend)),
            "spill": json.loads(native.geo_causal_spillover_diagnostics(spill, [], backend)),
        }
    except ValueError as error:
        out[backend] = str(error)
# Below the thresholds an automatic choice still computes on the CPU, in double precision.
small_rows, small_intervention = t.make_panel(units=10, periods=6)
small_spill = [t.row(f"u{i}", "1", 1.0, i < 10, lat=float(i), lon=float(2 * i)) for i in range(20)]
out["small"] = {
    backend: [json.loads(native.geo_causal_synthetic_did_summary(small_rows, [], small_intervention, 0, 3, backend)),
              json.loads(native.geo_causal_spillover_diagnostics(small_spill, [], backend))]
    for backend in ("cpu", "auto")
}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_results():
    result = webgpu_child_json(CHILD, str(Path(__file__).parent))
    require_webgpu(isinstance(result["webgpu"], dict), result["webgpu"])
    return result


def test_small_work_stays_on_the_cpu_under_an_automatic_choice(webgpu_results):
    (cpu_did, cpu_spill), (auto_did, auto_spill) = webgpu_results["small"]["cpu"], webgpu_results["small"]["auto"]
    assert auto_did.pop("backend_requested") == "auto" and auto_did.pop("backend_selected") == "webgpu"
    del cpu_did["backend_requested"], cpu_did["backend_selected"]
    assert auto_did == cpu_did
    assert auto_spill == cpu_spill


def test_webgpu_paths_agree_with_cpu_to_single_precision(webgpu_results):
    cpu, gpu = webgpu_results["cpu"], webgpu_results["webgpu"]
    assert gpu["report"]["metadata"]["backend_selected"] == "webgpu"
    assert gpu["report"]["raw_rmse"] == pytest.approx(cpu["report"]["raw_rmse"], rel=1e-3)
    assert gpu["report"]["invariant_rmse"] == pytest.approx(cpu["report"]["invariant_rmse"], rel=1e-3)
    assert gpu["did"]["backend_selected"] == "webgpu"
    assert gpu["did"]["effect"] == pytest.approx(cpu["did"]["effect"], rel=1e-4, abs=1e-3)
    # 130 x 130 pairs run on the GPU from single-precision vectors: about 2 km of noise.
    assert gpu["spill"]["min_treated_control_distance"] == pytest.approx(cpu["spill"]["min_treated_control_distance"], abs=5.0)
    assert gpu["spill"]["mean_treated_control_distance"] == pytest.approx(cpu["spill"]["mean_treated_control_distance"], abs=5.0)
