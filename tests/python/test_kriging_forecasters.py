"""KrigingForecaster and SpatialPiecewiseKrigingForecaster: the Python surface, the option parsing
they share, and their kriging against a numpy reference."""

import datetime
import inspect
import json
import math

import numpy as np
import pytest

from error_text import invalid, raised
from ferrolinde import _native
from kriging_reference import krige, leave_one_out
from webgpu_helpers import webgpu_child_json, require_webgpu

Kriging = _native.KrigingForecaster
Spatial = _native.SpatialPiecewiseKrigingForecaster
START = datetime.datetime(2024, 1, 1)


def frame(series_values, covariates=None, **options):
    """Daily rows from {series: targets} from 2024-01-01; covariates as {series: {name: column}}."""
    rows, row_covariates = [], []
    for series, values in series_values.items():
        for index, value in enumerate(values):
            rows.append((series, (START + datetime.timedelta(days=index)).isoformat(), float(value)))
            row_covariates.append({name: float(column[index]) for name, column in (covariates or {}).get(series, {}).items()
                                   if column[index] is not None})
    if covariates:
        options["row_covariates"] = row_covariates
    return _native.ForecastFrame(rows, "D", **options)


def means_by_series(result):
    means = {}
    for series, _, horizon, model, mean in result.predictions():
        means.setdefault(series, []).append((horizon, model, mean))
    return means


def scattered_panel(count, seed, offset=0.0):
    rng = np.random.default_rng(seed)
    points = rng.uniform(0.0, 10.0, size=(count, 2))
    ids = [f"s{index:03d}" for index in range(count)]
    last = np.sin(points[:, 0]) + 0.4 * points[:, 1]
    series = {sid: [0.0, 1.0, value] for sid, value in zip(ids, last)}
    coordinates = [(sid, float(x + offset), float(y + offset)) for sid, (x, y) in zip(ids, points)]
    return ids, points + offset, last, series, coordinates


# --- KrigingForecaster ---------------------------------------------------------------------------


def test_signatures():
    assert str(inspect.signature(Kriging)) == (
        "(coordinates, range=1.0, nugget=1e-09, sill=1.0, variogram_model='exponential', drift='ordinary', "
        "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, "
        "max_distance=None, backend='cpu')")
    assert "mode='residual_kriging'" in str(inspect.signature(Spatial))
    assert "piecewise_config_json=None" in str(inspect.signature(Spatial))
    assert Kriging.__doc__ == "" and Spatial.__doc__ == ""


@pytest.mark.parametrize("model", ["exponential", "gaussian", "spherical", "linear"])
@pytest.mark.parametrize("nugget", [0.0, 0.05])
def test_forecasts_equal_the_numpy_leave_one_out(model, nugget):
    ids, points, last, series, coordinates = scattered_panel(14, 3)
    forecaster = Kriging(coordinates, range=3.0, nugget=nugget, sill=1.5, variogram_model=model)
    forecaster.fit(frame(series))
    means = means_by_series(forecaster.predict(2))
    expected = leave_one_out(points, last, range_=3.0, nugget=nugget, sill=1.5, model=model)
    expected_lu = leave_one_out(points, last, range_=3.0, nugget=nugget, sill=1.5, model=model, solver="scipy")
    for sid, (mean, _, _), (mean_lu, _, _) in zip(ids, expected, expected_lu):
        assert [row[:2] for row in means[sid]] == [(1, "kriging"), (2, "kriging")]
        assert means[sid][0][2] == pytest.approx(mean, rel=1e-8, abs=1e-9)
        assert means[sid][1][2] == means[sid][0][2]
        assert mean == pytest.approx(mean_lu, rel=1e-9, abs=1e-10)


def test_linear_drift_and_a_neighbourhood_match_the_reference():
    ids, points, last, series, coordinates = scattered_panel(12, 5)
    forecaster = Kriging(coordinates, range=4.0, nugget=0.01, drift="universal", max_neighbors=11)
    forecaster.fit(frame(series))
    means = means_by_series(forecaster.predict(1))
    expected = leave_one_out(points, last, range_=4.0, nugget=0.01, model="exponential", drift="linear")
    for sid, (mean, _, _) in zip(ids, expected):
        assert means[sid][0][2] == pytest.approx(mean, rel=1e-7, abs=1e-8)


def test_two_series_forecast_each_other_and_later_coordinates_win():
    forecaster = Kriging([("A", 0.0, 0.0), ("B", 1.0, 0.0)])
    assert raised(ValueError, forecaster.predict, 0) == invalid("forecast horizon must be positive")
    assert raised(ValueError, forecaster.predict, 3) == invalid("forecaster must be fitted before predict")
    forecaster.fit(frame({"A": [3.0, 10.0], "B": [1.0, 20.0]}))
    means = means_by_series(forecaster.predict(3))
    assert [round(mean, 6) for _, _, mean in means["A"]] == [20.0] * 3
    assert [round(mean, 6) for _, _, mean in means["B"]] == [10.0] * 3

    repeated = Kriging([("a", 0.0, 0.0), ("a", 5.0, 5.0), ("b", 1.0, 1.0), ("c", 0.0, 1.0)], nugget=0.0)
    assert json.loads(repeated.metadata_json())["series_count"] == 3
    repeated.fit(frame({"a": [1.0], "b": [2.0], "c": [4.0]}))
    kriged = means_by_series(repeated.predict(1))["b"][0][2]
    expected = krige([(5.0, 5.0), (0.0, 1.0)], [1.0, 4.0], (1.0, 1.0))[0]
    assert kriged == pytest.approx(expected, rel=1e-9)


def test_metadata_defaults():
    metadata = json.loads(Kriging([("a", 0.0, 0.0)]).metadata_json())
    assert list(metadata) == sorted(metadata)
    assert metadata["max_distance"] is None and metadata["max_neighbors"] is None
    assert (metadata["min_neighbors"], metadata["nugget"], metadata["drift"]) == (1, 1e-9, "ordinary")
    assert (metadata["variogram_model"], metadata["model"]) == ("exponential", "kriging")
    assert metadata["backend"] == {"available": metadata["backend"]["available"], "requested": "cpu", "selected": "cpu"}


KRIGING_REFUSALS = [
    (dict(coordinates=[]), ValueError, invalid("kriging coordinates must not be empty")),
    (dict(coordinates=[], range=0.0), ValueError, invalid("range must be positive and finite")),
    (dict(coordinates=[("a", 0.0, 0.0), ("b", math.nan, 0.0), ("c", math.inf, 0.0)]), ValueError,
     invalid("kriging coordinate for series b must be finite")),
    (dict(variogram_model="Matern-3"), ValueError,
     'unsupported kriging variogram_model matern_3; expected exponential, gaussian, spherical, or linear'),
    (dict(drift="quadratic"), ValueError, 'unsupported kriging drift quadratic; expected ordinary or linear'),
    (dict(drift="Universal-Linear", max_neighbors=2), ValueError,
     invalid("max_neighbors must be at least 3 for Linear kriging drift")),
    (dict(max_neighbors=0), ValueError, invalid("max_neighbors must be positive when provided")),
    (dict(min_neighbors=0), ValueError, invalid("min_neighbors must be positive")),
    (dict(min_neighbors=5, max_neighbors=3), ValueError, invalid("min_neighbors must be <= max_neighbors")),
    (dict(max_distance=-1.0), ValueError, invalid("max_distance must be positive and finite")),
    (dict(anisotropy_scaling=0.0), ValueError, invalid("anisotropy_scaling must be positive and finite")),
    (dict(coordinates="abc"), TypeError, None),
    (dict(coordinates=[["a", 0.0, 0.0]]), TypeError, None),
    (dict(coordinates=[("a", 0.0)]), TypeError, None),
    (dict(min_neighbors=-1), OverflowError, None),
]


@pytest.mark.parametrize("options,exception,message", KRIGING_REFUSALS)
def test_kriging_refusals(options, exception, message):
    options = {"coordinates": [("a", 0.0, 0.0)], **options}
    text = raised(exception, Kriging, **options)
    if message is not None:
        assert text == message
    elif exception is TypeError:
        assert text.startswith("argument 'coordinates': ")


def test_option_names_are_normalised():
    metadata = json.loads(Kriging([("a", 0.0, 0.0)], variogram_model="  GAUSS ", drift="Universal-Linear").metadata_json())
    assert (metadata["variogram_model"], metadata["drift"]) == ("gaussian", "linear")
    assert json.loads(Kriging([("a", 0, 0)], max_neighbors=1).metadata_json())["max_neighbors"] == 1


def test_fit_refusals_keep_the_model_unfitted():
    forecaster = Kriging([("A", 0.0, 0.0)])
    assert raised(ValueError, forecaster.fit, frame({"A": [1.0], "B": [2.0]})) == invalid(
        "missing kriging coordinate for series B")
    missing = frame({"A": [1.0, math.nan, 2.0]}, allow_missing_targets=True)
    assert raised(ValueError, forecaster.fit, missing) == invalid(
        "kriging requires observed finite targets; drop missing target rows or use a model that supports "
        "allow_missing_targets")
    assert raised(ValueError, forecaster.predict, 1) == invalid("forecaster must be fitted before predict")


def test_webgpu_agrees_with_cpu_on_projected_coordinates():
    # 150 series: the leave-one-out matrix (150 x 150 pairs) passes the accelerator's threshold, and
    # coordinates near 1e6 would lose everything to f32 without centring.
    code = """
import json, sys
sys.path[:0] = [p for p in sys.argv[1:]]
import numpy as np
from ferrolinde import _native
from test_kriging_forecasters import scattered_panel, frame, means_by_series
ids, points, last, series, coordinates = scattered_panel(150, 7, offset=1.0e6)
out = {}
for backend in ("cpu", "webgpu"):
    try:
        model = _native.KrigingForecaster(coordinates, range=3.0, nugget=0.01, backend=backend)
    except ValueError as error:
        out[backend] = str(error)
        continue
    model.fit(frame(series))
    out[backend] = {sid: rows[0][2] for sid, rows in means_by_series(model.predict(1)).items()}
print(json.dumps(out))
"""
    import os
    result = webgpu_child_json(code, os.path.dirname(__file__))
    require_webgpu(isinstance(result["webgpu"], dict), result["webgpu"])
    for sid, cpu in result["cpu"].items():
        assert result["webgpu"][sid] == pytest.approx(cpu, rel=1e-4, abs=1e-4)


# --- SpatialPiecewiseKrigingForecaster -----------------------------------------------------------


PANEL = {sid: [5.0 * index + 0.3 * day + math.sin(1.7 * day + index) for day in range(20)]
         for index, sid in enumerate(["a", "b", "c", "d"])}
PANEL_COORDINATES = [("a", 0.0, 0.0), ("b", 1.0, 0.0), ("c", 0.0, 1.5), ("d", 2.0, 2.0)]


def records(result):
    return json.loads(result.to_json())["records"]


def test_residual_correction_is_the_numpy_kriging_of_the_other_residuals():
    model = Spatial(PANEL_COORDINATES, range=2.0, nugget=0.01, residual_shrinkage=0.5)
    model.fit(frame(PANEL))
    # The base model's own fit gives the residual levels the correction kriges.
    base = _native.PiecewiseLinearSeasonalForecaster(uncertainty_seed=14172834030107287843)
    base.fit(frame(PANEL))
    levels = {}
    for record in json.loads(base.history_components_json())["records"]:
        levels[record["series_id"]] = record["residual"]  # rows in time order: the last one stays
    ids = sorted(levels)
    points = {sid: (x, y) for sid, x, y in PANEL_COORDINATES}
    rows = records(model.predict(3))
    for held_out in ids:
        others = [sid for sid in ids if sid != held_out]
        mean, variance, _ = krige([points[sid] for sid in others], [levels[sid] for sid in others], points[held_out],
                                  range_=2.0, nugget=0.01)
        steps = [row for row in rows if row["series_id"] == held_out]
        assert [row["horizon"] for row in steps] == [1, 2, 3]
        for row, shrink in zip(steps, [1.0, 0.5, 0.25]):
            assert row["spatial_correction"] == pytest.approx(shrink * mean, rel=1e-7, abs=1e-9)
            assert row["kriging_variance"] == pytest.approx(variance, rel=1e-7, abs=1e-12)
            assert row["prediction"] == pytest.approx(row["base_mean"] + row["spatial_correction"], abs=1e-12)
            assert row["selected_neighbors"] == others
            assert row["metadata"]["mode"] == "residual_kriging"


def test_intervals_are_widened_in_quadrature():
    base = _native.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.9])
    model = Spatial(PANEL_COORDINATES, range=2.0, nugget=0.01, piecewise_config_json=base.to_json())
    model.fit(frame(PANEL))
    rows = records(model.predict(2))
    base.fit(frame(PANEL))
    base_rows = {(row["series_id"], row["horizon"]): row for row in records(base.predict(2))}
    z = 1.6448536269514722
    for row in rows:
        plain = base_rows[(row["series_id"], row["horizon"])]
        spread = math.sqrt(row["kriging_variance"]) * z
        lower_half = math.hypot(plain["prediction"] - plain["prediction_lower_p90"], spread)
        upper_half = math.hypot(plain["prediction_upper_p90"] - plain["prediction"], spread)
        assert row["prediction_lower_p90"] == pytest.approx(row["prediction"] - lower_half, rel=1e-9)
        assert row["prediction_upper_p90"] == pytest.approx(row["prediction"] + upper_half, rel=1e-9)


def test_kriged_regressors_keep_the_base_forecast():
    temperature = {sid: [10.0 + index + 0.1 * day if (index, day % 3) != (1, 0) else None for day in range(20)]
                   for index, sid in enumerate(PANEL)}
    covariates = {sid: {"temp": column} for sid, column in temperature.items()}
    model = Spatial(PANEL_COORDINATES, mode="Kriged-Regressors", spatial_regressors=["temp"], range=2.0)
    model.fit(frame(PANEL, covariates, allow_missing_covariates=True))
    metadata = json.loads(model.metadata_json())
    assert metadata["mode"] == "kriged_regressors"
    assert metadata["piecewise"]["extra_regressors"] == ["temp"]
    for row in records(model.predict(2)):
        assert row["prediction"] == row["base_mean"]
        assert row.get("spatial_correction") is None and row.get("kriging_variance") is None
        assert row["metadata"]["neighbor_count"] == 0 and row["metadata"]["correction_magnitude"] is None


def test_hybrid_kriges_regressors_and_residuals():
    covariates = {sid: {"temp": [10.0 + index + 0.1 * day for day in range(20)]} for index, sid in enumerate(PANEL)}
    model = Spatial(PANEL_COORDINATES, mode="hybrid", spatial_regressors=["temp"], range=2.0, residual_shrinkage=0.0)
    model.fit(frame(PANEL, covariates))
    rows = records(model.predict(2))
    assert all(row["metadata"]["mode"] == "hybrid" and row["metadata"]["neighbor_count"] == 3 for row in rows)
    # A shrinkage of 0 corrects step 1 only (0 ** 0 is 1).
    assert all(row["spatial_correction"] != 0.0 for row in rows if row["horizon"] == 1)
    assert all(row["spatial_correction"] == 0.0 for row in rows if row["horizon"] == 2)


def test_neighbour_fallback():
    strict = Spatial(PANEL_COORDINATES, min_neighbors=4)
    strict.fit(frame(PANEL))
    assert raised(ValueError, strict.predict, 1) == invalid("kriging found 3 neighbors, but min_neighbors is 4")
    lenient = Spatial(PANEL_COORDINATES, min_neighbors=4, allow_neighbor_fallback=True)
    lenient.fit(frame(PANEL))
    for row in records(lenient.predict(1)):
        assert row["spatial_correction"] == 0.0 and row["metadata"]["neighbor_fallback"] is True


def test_defaults_and_unfitted_states():
    model = Spatial([("a", 0.0, 0.0)])
    metadata = json.loads(model.metadata_json())
    assert (metadata["mode"], metadata["spatial_regressors"], metadata["fit"]) == ("residual_kriging", [], {})
    assert metadata["variogram"]["nugget"] == 1e-6
    assert raised(ValueError, model.predict, 0) == invalid("forecast horizon must be positive")
    assert raised(ValueError, model.predict, 1) == invalid("forecaster must be fitted before predict")
    model.fit(frame({"a": PANEL["a"]}))
    assert raised(ValueError, model.predict, 1) == invalid(
        "residual kriging requires at least two spatial series so each target can be held out")
    fitted = _native.PiecewiseLinearSeasonalForecaster()
    fitted.fit(frame(PANEL))
    from_fitted = Spatial(PANEL_COORDINATES, piecewise_config_json=fitted.to_json())
    assert raised(ValueError, from_fitted.predict, 1) == invalid("forecaster must be fitted before predict")


def artifact_of_kind(kind=None, version=None):
    document = json.loads(_native.PiecewiseLinearSeasonalForecaster().to_json())
    if kind is not None:
        document["kind"] = kind
    if version is not None:
        document["schema_version"] = version
    return json.dumps(document)


SPATIAL_REFUSALS = [
    (dict(mode="regressors"), invalid("kriged_regressors and hybrid modes require at least one spatial_regressor")),
    (dict(mode="blend"),
     'unsupported spatial piecewise kriging mode blend; expected kriged_regressors, residual_kriging, or hybrid'),
    (dict(mode="blend", piecewise_config_json="{"), None),
    (dict(nugget=-1.0, piecewise_config_json="{"), invalid("nugget must be finite and non-negative")),
    (dict(residual_shrinkage=1.5), invalid("residual_shrinkage must be finite and in [0, 1]")),
    (dict(residual_shrinkage=math.nan), invalid("residual_shrinkage must be finite and in [0, 1]")),
    (dict(mode="hybrid", spatial_regressors=["t", "t"]), invalid("spatial_regressors must not contain duplicates")),
    (dict(spatial_regressors=[""]), invalid("spatial_regressors must not contain empty names")),
    (dict(coordinates=[]), invalid("spatial piecewise kriging coordinates must not be empty")),
    (dict(coordinates=[("", 0.0, 0.0)]), invalid("spatial piecewise kriging series ids must not be empty")),
    (dict(piecewise_config_json=artifact_of_kind(kind="other")), "kind"),
    (dict(piecewise_config_json=artifact_of_kind(version=2)), "schema_version"),
]


@pytest.mark.parametrize("options,message", SPATIAL_REFUSALS)
def test_spatial_refusals(options, message):
    options = {"coordinates": PANEL_COORDINATES, **options}
    text = raised(ValueError, Spatial, **options)
    if message is None:
        assert text.startswith(invalid("failed to parse piecewise linear seasonal artifact"))
    elif message in ("kind", "schema_version"):
        assert text.startswith(invalid(f"unsupported piecewise linear seasonal artifact {message}"))
    else:
        assert text == message


def test_spatial_accepts_the_shrinkage_bounds_and_refuses_text_for_lists():
    for shrinkage in (0.0, 1.0):
        Spatial(PANEL_COORDINATES, residual_shrinkage=shrinkage)
    assert "spatial_regressors" in raised(TypeError, Spatial, PANEL_COORDINATES, spatial_regressors="temp")
    leaking = _native.PiecewiseLinearSeasonalForecaster(extra_regressors=["temp"], future_regressors={"temp": [1.0]})
    assert raised(ValueError, Spatial, PANEL_COORDINATES, mode="hybrid", spatial_regressors=["temp"],
                  piecewise_config_json=leaking.to_json()) == invalid(
        "future spatial regressor temp would leak future observations")
