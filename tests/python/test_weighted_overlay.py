"""weighted_overlay: the documented examples and refusals, containment against shapely `covers` on
closed rings (an unclosed ring answers as its closed form), half-even rounding against `decimal`,
the adaptive bandwidth against a numpy pairwise reference, and great-circle distances against
scikit-learn's haversine_distances."""

import decimal
import inspect
import json
import math
from pathlib import Path

import numpy as np
import pytest
from sklearn.metrics.pairwise import haversine_distances

from ferrolinde import _native as native

FIXTURES = json.loads((Path(__file__).parent / "fixtures" / "geo_fixtures.json").read_text())
SQUARE = [[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]]


def raises_exactly(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def point(id_, x, y, **properties):
    return {"type": "Feature", "id": id_, "ferrometry": {"type": "Point", "coordinates": [x, y]},
            "properties": properties}


def zone(id_, ring, **properties):
    return {"id": id_, "ferrometry": {"type": "Polygon", "coordinates": [ring]}, "properties": properties}


def layer(features, **extra):
    return {"type": "FeatureCollection", "features": features, **extra}


def overlay(points, zones=None, weights=None, **options):
    zones = layer([zone("z", SQUARE)]) if zones is None else zones
    return native.weighted_overlay(layer(points), zones, {"v": 1} if weights is None else weights, **options)


def test_signature():
    assert str(inspect.signature(native.weighted_overlay)) == (
        "(points, zones, weights, origin=None, zone_priority_multiplier=True, kernel='none', "
        "bandwidth_meters=None, distance_alpha=0.0, precision=6, include_debug=False)")


def test_document_shape():
    result = native.weighted_overlay(layer([point("p", 5, 5, a=3, b="x")]),
                                     layer([zone("z", [[0, 0], [10, 0], [5, 10], [0, 0]], priority=2)]),
                                     {"b": 1, "a": 2}, include_debug=True)
    assert list(result) == ["config", "features", "scenario", "schema_version"]
    assert result == {
        "config": {"algorithm": "weighted_overlay", "rounding": {"mode": "half_even", "places": 6},
                   "weights": {"a": 2, "b": 1}, "zone_priority_multiplier": True},
        "features": [{"boost_score": 12.0, "debug": {"linear": 6.0, "priority": 2.0, "spatial_term": 0.0},
                      "id": "p", "rank": 1, "zone_id": "z"}],
        "scenario": "FeatureCollection_x_FeatureCollection",
        "schema_version": 1,
    }
    assert isinstance(result["features"][0]["boost_score"], float) and isinstance(result["schema_version"], int)
    named = native.weighted_overlay({"name": "shops", "features": []}, {"type": 5, "features": []}, {})
    assert named["scenario"] == "shops_x_zones" and named["features"] == []


def test_layer_and_feature_refusals():
    good_zone = layer([zone("z", SQUARE)])
    cases = [
        ('{"features": []}', good_zone, {}, "points must contain a features array"),
        ({"features": [{"id": 1}]}, good_zone, {}, "point features must provide an id"),
        ({"features": [7]}, good_zone, {}, "point features must provide an id"),
        ({"features": [{"id": "p"}]}, good_zone, {}, "point feature p is missing ferrometry"),
        ({"features": [{"id": "p", "ferrometry": {}}]}, good_zone, {}, "point feature p ferrometry is missing type"),
        ({"features": [{"id": "p", "ferrometry": {"type": "point"}}]}, good_zone, {},
         "point feature p must use Point ferrometry"),
        ({"features": [{"id": "p", "ferrometry": {"type": "Point", "coordinates": {}}}]}, good_zone, {},
         "point feature p is missing coordinates"),
        ({"features": [{"id": "p", "ferrometry": {"type": "Point", "coordinates": [1]}}]}, good_zone, {},
         "point feature p must provide [x, y] coordinates"),
        ({"features": [{"id": "p", "ferrometry": {"type": "Point", "coordinates": ["1", 2]}}]}, good_zone, {},
         "point feature p x coordinate must be numeric"),
        ({"features": [{"id": "p", "ferrometry": {"type": "Point", "coordinates": [1, None]}}]}, good_zone, {},
         "point feature p y coordinate must be numeric"),
        (layer([]), {"features": {}}, {}, "zones must contain a features array"),
        (layer([]), layer([{"id": None}]), {}, "zone features must provide an id"),
        (layer([]), layer([{"id": "z"}]), {}, "zone feature z is missing ferrometry"),
        (layer([]), layer([{"id": "z", "ferrometry": {"type": 1}}]), {}, "zone feature z ferrometry is missing type"),
        (layer([]), layer([{"id": "z", "ferrometry": {"type": "polygon", "coordinates": [SQUARE]}}]), {},
         "zone feature z must use Polygon ferrometry"),
        (layer([]), layer([{"id": "z", "ferrometry": {"type": "Polygon"}}]), {},
         "zone feature z is missing polygon coordinates"),
        (layer([]), layer([{"id": "z", "ferrometry": {"type": "Polygon", "coordinates": []}}]), {},
         "zone feature z is missing an outer ring"),
        (layer([]), layer([{"id": "z", "ferrometry": {"type": "Polygon", "coordinates": [5]}}]), {},
         "zone feature z is missing an outer ring"),
        (layer([]), layer([zone("z", [[0, 0], 5])]), {}, "zone feature z ring coordinates must be arrays"),
        (layer([]), layer([zone("z", [[0]])]), {}, "zone feature z ring coordinates must have two values"),
        (layer([]), layer([zone("z", [[True, 0]])]), {}, "zone feature z x coordinate must be numeric"),
        (layer([]), layer([zone("z", [[0, "1"]])]), {}, "zone feature z y coordinate must be numeric"),
        (layer([]), layer([zone("z", [])]), {}, "polygon ring must not be empty"),
        (layer([]), good_zone, [], "weights must be a JSON object"),
        (layer([point("p", 50, 5)]), good_zone, {}, "point (50, 5) does not belong to any zone"),
        (layer([point("p", 0.5, -2.25)]), good_zone, {}, "point (0.5, -2.25) does not belong to any zone"),
        (layer([point("p", 1e21, 1e-7)]), good_zone, {},
         "point (1000000000000000000000, 0.0000001) does not belong to any zone"),
        (layer([point("p", 5, 5)]), good_zone, {"a": 1, "b": "2"}, "weight b must be numeric"),
        # json.dumps writes NaN, which the reader refuses at its first byte (column 151 of that text).
        (layer([point("p", 5, 5, v=float("nan"))]), good_zone, {},
         "invalid points payload: expected value at line 1 column 151"),
    ]
    for points, zones, weights, message in cases:
        raises_exactly(ValueError, message, lambda: native.weighted_overlay(points, zones, weights))


def test_payload_errors_name_their_input():
    with pytest.raises(ValueError, match=r"^invalid zones payload: "):
        native.weighted_overlay(layer([]), {"features": [], "x": float("inf")}, {})
    with pytest.raises(ValueError, match=r"^invalid weights payload: "):
        native.weighted_overlay(layer([]), layer([]), {"a": float("-inf")})
    with pytest.raises(TypeError, match="not JSON serializable"):
        native.weighted_overlay(layer([]), layer([]), {"a": object()})


def test_argument_errors():
    raises_exactly(TypeError, "argument 'origin': 'list' object cannot be converted to 'PyTuple'",
                   lambda: native.weighted_overlay(layer([]), layer([]), {}, origin=[1, 2]))
    raises_exactly(TypeError, "argument 'origin': expected tuple of length 2, but got tuple of length 3",
                   lambda: native.weighted_overlay(layer([]), layer([]), {}, origin=(1, 2, 3)))
    raises_exactly(TypeError, "argument 'kernel': 'NoneType' object cannot be converted to 'str'",
                   lambda: native.weighted_overlay(layer([]), layer([]), {}, kernel=None))
    raises_exactly(TypeError, "argument 'include_debug': 'int' object cannot be converted to 'bool'",
                   lambda: native.weighted_overlay(layer([]), layer([]), {}, include_debug=1))
    with pytest.raises(OverflowError):
        native.weighted_overlay(layer([]), layer([]), {}, precision=-1)
    assert native.weighted_overlay(layer([]), layer([]), {}, zone_priority_multiplier=np.bool_(False))


def test_feature_details():
    three = point("p", 5, 5, v=2)
    three["ferrometry"]["coordinates"] = [5, 5, 99]
    listed = point("q", 5, 5)
    listed["properties"] = [1, 2]
    holed = zone("z", SQUARE, priority="3")
    holed["ferrometry"]["coordinates"].append([[4, 4], [6, 4], [6, 6], [4, 4]])
    rows = overlay([three, listed], layer([holed]))["features"]
    assert [(row["id"], row["boost_score"], row["zone_id"]) for row in rows] == [("p", 2.0, "z"), ("q", 0.0, "z")]


def test_containment_and_zone_order():
    overlapping = layer([zone("dot", [[5, 5]]), zone("triangle", [[0, 0], [10, 0], [0, 10], [0, 0]]),
                         zone("first", [[0, 0], [6, 0], [6, 6], [0, 6], [0, 0]]), zone("second", SQUARE)])
    rows = overlay([point("in", 3, 3), point("edge", 10, 5), point("corner", 0, 0), point("vertex", 6, 6),
                    point("near", 5 + 5e-11, 5), point("beyond", 5 + 1e-8, 5), point("only_second", 8, 8),
                    point("hypotenuse", 5, 5)], overlapping)["features"]
    # Within 1e-9 of an edge counts as on it; the bounding box itself has no tolerance.
    assert {row["id"]: row["zone_id"] for row in rows} == {
        "in": "triangle", "edge": "second", "corner": "triangle", "vertex": "first", "near": "triangle",
        "beyond": "first", "only_second": "second", "hypotenuse": "triangle"}
    with pytest.raises(ValueError, match=r"^point \(10.0000000001, 5\) does not belong to any zone$"):
        overlay([point("p", 10 + 1e-10, 5)])
    with pytest.raises(ValueError, match="does not belong to any zone"):
        overlay([point("p", 5, 5)], layer([zone("dot", [[5, 5]])]))


def test_containment_matches_shapely_on_closed_and_unclosed_rings():
    data = FIXTURES["containment"]
    zones = [zone(f"z{index}", ring) for index, ring in enumerate(data["zones"])]
    unclosed = [zone(f"z{index}", ring[:-1]) for index, ring in enumerate(data["zones"])]
    covered = [(index, xy) for index, (xy, first) in enumerate(zip(data["points"], data["first_covering_zone"]))
               if first is not None]
    points = [point(f"p{index:03d}", *xy) for index, xy in covered]
    expected = {f"p{index:03d}": f"z{data['first_covering_zone'][index]}" for index, _ in covered}
    for layer_zones in (zones, unclosed):
        rows = native.weighted_overlay(layer(points), layer(layer_zones), {})["features"]
        assert {row["id"]: row["zone_id"] for row in rows} == expected
    outside = [xy for xy, first in zip(data["points"], data["first_covering_zone"]) if first is None]
    for xy in outside[:25]:
        for layer_zones in (zones, unclosed):
            with pytest.raises(ValueError, match="does not belong to any zone"):
                native.weighted_overlay(layer([point("p", *xy)]), layer(layer_zones), {})


def test_linear_score_weights():
    rows = overlay([point("p", 5, 5, a=3, b="text", c=None, d=True, e=[1], f={"x": 1})],
                   weights={"a": 2, "b": 1, "c": 5, "d": 5, "e": 5, "f": 5, "g": 5})["features"]
    assert rows[0]["boost_score"] == 6.0
    assert overlay([], weights={"bad": "x"})["features"] == []


def test_priority_and_multiplier_switch():
    zones = layer([zone("z", SQUARE, priority=2.5)])
    rows = overlay([point("p", 5, 5, v=2)], zones, include_debug=True)["features"]
    assert rows[0]["boost_score"] == 5.0 and rows[0]["debug"]["priority"] == 2.5
    rows = overlay([point("p", 5, 5, v=2)], zones, include_debug=True, zone_priority_multiplier=False)["features"]
    assert rows[0]["boost_score"] == 2.0 and rows[0]["debug"]["priority"] == 1.0


def test_distance_term_echo_and_activation():
    result = overlay([point("p", 5, 5, v=1)], kernel="Gaussian")
    assert result["config"]["distance_term"] == {"bandwidth_meters": None, "distance_alpha": 0.0, "enabled": False,
                                                  "kernel": "Gaussian", "source": None}
    raises_exactly(ValueError, "unknown kernel Gaussian",
                   lambda: overlay([point("p", 5, 5)], kernel="Gaussian", origin=(0, 0), distance_alpha=0.5))
    assert overlay([], kernel="Gaussian", origin=(0, 0), distance_alpha=0.5)["features"] == []
    result = overlay([point("p", 5, 5, v=1)], kernel="gaussian", origin=(0.0, 0.0), include_debug=True)
    assert result["config"]["distance_term"]["enabled"] is False
    assert result["config"]["distance_term"]["source"] == "origin"
    assert result["features"][0]["debug"]["spatial_term"] == 0.0
    for bandwidth in (0.0, -1.0, float("inf"), float("nan")):
        raises_exactly(ValueError, "bandwidth_meters must be positive and finite",
                       lambda: overlay([point("p", 5, 5)], kernel="gaussian", origin=(0, 0), distance_alpha=1,
                                       bandwidth_meters=bandwidth))
    assert overlay([point("p", 5, 5)], bandwidth_meters=-1.0)["config"].get("distance_term") is None
    nan_alpha = overlay([point("p", 5, 5, v=1)], kernel="exponential", origin=(5, 5), distance_alpha=float("nan"),
                        bandwidth_meters=1.0)
    assert nan_alpha["config"]["distance_term"]["enabled"] is True
    assert nan_alpha["config"]["distance_term"]["distance_alpha"] is None
    assert nan_alpha["features"][0]["boost_score"] is None


def earth_meters(lat_lng_a, lat_lng_b):
    """scikit-learn's haversine on the 12742 km-diameter sphere."""
    return haversine_distances(np.radians(lat_lng_a), np.radians(lat_lng_b)) * 6371000.0


@pytest.mark.parametrize("kernel", ["exponential", "gaussian", "bisquare"])
def test_kernels_with_fixed_bandwidth(kernel):
    rng = np.random.default_rng(17)
    xy = rng.uniform(0, 10, size=(30, 2))
    origin = (1.0, 2.0)
    bandwidth = 800000.0
    result = overlay([point(f"p{i:02d}", *map(float, p), v=1) for i, p in enumerate(xy)], kernel=kernel,
                     origin=origin, distance_alpha=0.75, bandwidth_meters=bandwidth, precision=12,
                     include_debug=True)
    distances = earth_meters([[origin[1], origin[0]]], xy[:, ::-1])[0]
    u = distances / bandwidth
    value = {"exponential": np.exp(-u), "gaussian": np.exp(-0.5 * u * u),
             "bisquare": np.where(u < 1, (1 - u * u) ** 2, 0.0)}[kernel]
    by_id = {row["id"]: row for row in result["features"]}
    terms = [by_id[f"p{i:02d}"]["debug"]["spatial_term"] for i in range(len(xy))]
    np.testing.assert_allclose(terms, value * 0.75, rtol=1e-9, atol=2e-12)
    np.testing.assert_allclose([by_id[f"p{i:02d}"]["boost_score"] for i in range(len(xy))], 1 + value * 0.75,
                               rtol=1e-9, atol=2e-12)
    assert result["config"]["distance_term"] == {"bandwidth_meters": bandwidth, "distance_alpha": 0.75,
                                                 "enabled": True, "kernel": kernel, "source": "origin"}


def test_great_circle_distance_matches_pyproj_and_sklearn():
    # exponential kernel with alpha 1: spatial term exp(-r / b), so r = -b ln(term).
    for row in FIXTURES["geodesics"]:
        lat1, lng1 = row["origin"]
        lat2, lng2 = row["destination"]
        zones = layer([zone("world", [[-180, -90], [180, -90], [180, 90], [-180, 90]])])
        result = overlay([point("p", lng2, lat2, v=1)], zones, kernel="exponential", origin=(lng1, lat1),
                         distance_alpha=1.0, bandwidth_meters=1e8, precision=17, include_debug=True)
        meters = -1e8 * math.log(result["features"][0]["debug"]["spatial_term"])
        assert meters == pytest.approx(row["meters"], rel=1e-9, abs=1e-3)
        assert meters == pytest.approx(earth_meters([[lat1, lng1]], [[lat2, lng2]])[0, 0], rel=1e-9, abs=1e-3)


def pairwise_bandwidths(xy):
    lat, lng = np.radians(xy[:, 1]), np.radians(xy[:, 0])
    h = (np.sin((lng[None, :] - lng[:, None]) * 0.5) ** 2 * (np.cos(lat[None, :]) * np.cos(lat[:, None]))
         + np.sin((lat[None, :] - lat[:, None]) * 0.5) ** 2)
    meters = np.arcsin(np.sqrt(np.clip(h, 0, 1))) * 12742000.0
    result = []
    for row in range(len(xy)):
        other = (xy[:, 0] != xy[row, 0]) | (xy[:, 1] != xy[row, 1])
        distances = np.sort(meters[row, other])
        result.append(max(distances[min(3, len(distances)) - 1], 1.0) if len(distances) else 1.0)
    return np.array(result)


def test_adaptive_bandwidth_matches_pairwise_rule():
    rng = np.random.default_rng(21)
    xy = np.round(rng.uniform(0, 0.01, size=(120, 2)), 6)
    xy[10:14] = xy[9]            # a crowded place: its points are not each other's neighbours
    xy[20] = [-0.0, xy[21, 1]]   # -0.0 and 0.0 are the same place
    xy[21, 0] = 0.0
    zones = layer([zone("z", [[-1, -1], [1, -1], [1, 1], [-1, 1]])])
    result = overlay([point(f"p{i:03d}", *map(float, p), v=1) for i, p in enumerate(xy)], zones,
                     kernel="exponential", origin=(0.005, 0.005), distance_alpha=1.0, precision=15,
                     include_debug=True)
    by_id = {row["id"]: row["debug"]["spatial_term"] for row in result["features"]}
    origin = np.array([[0.005, 0.005]])
    distances = earth_meters(origin, xy[:, ::-1])[0]
    expected = np.exp(-distances / pairwise_bandwidths(xy))
    np.testing.assert_allclose([by_id[f"p{i:03d}"] for i in range(len(xy))], expected, rtol=1e-10, atol=1e-14)


def test_adaptive_bandwidth_corner_cases():
    zones = layer([zone("z", SQUARE)])
    single = overlay([point("p", 5, 5, v=1)], zones, kernel="exponential", origin=(5.0, 5.0 + 1e-5),
                     distance_alpha=1.0, include_debug=True, precision=12)
    meters = earth_meters([[5.0 + 1e-5, 5.0]], [[5.0, 5.0]])[0, 0]
    assert single["features"][0]["debug"]["spatial_term"] == pytest.approx(math.exp(-meters / 1.0), rel=1e-9)
    twins = overlay([point("a", 5, 5, v=1), point("b", 5, 5, v=1)], zones, kernel="exponential",
                    origin=(5.0, 5.0 + 1e-5), distance_alpha=1.0, include_debug=True, precision=12)
    assert [row["debug"]["spatial_term"] for row in twins["features"]] == [single["features"][0]["debug"]
                                                                            ["spatial_term"]] * 2


def decimal_half_even(value, places):
    return float(decimal.Decimal(repr(value)).quantize(decimal.Decimal(1).scaleb(-places),
                                                       rounding=decimal.ROUND_HALF_EVEN))


def test_half_even_rounding_matches_decimal():
    rng = np.random.default_rng(13)
    cases = [(0.5, 0), (1.5, 0), (2.5, 0), (-2.5, 0), (-0.5, 0), (1.0000015, 6), (2.675, 2), (2.665, 2),
             (0.125, 2), (-0.125, 2), (1e-9, 6)]
    # The tie window (1e-12 in scaled units) absorbs the representation error of a decimal tie only
    # while |value| * 10**places stays below a few thousand; beyond that a binary value just under
    # a tie rounds down, as the rule says, where decimal rounding of its shortest text goes to even.
    for places in range(0, 9):
        ties = (rng.integers(-2000, 2000, size=30) + 0.5) / 10**places
        plain = np.round(rng.uniform(-2000, 2000, size=30) / 10**places, places + 3)
        cases += [(float(value), places) for value in np.concatenate([ties, plain])]
    for places in sorted({p for _, p in cases}):
        values = [value for value, p in cases if p == places]
        rows = overlay([point(f"{i:04d}", 5, 5, v=value) for i, value in enumerate(values)], precision=places)
        by_id = {row["id"]: row["boost_score"] for row in rows["features"]}
        got = [by_id[f"{i:04d}"] for i in range(len(values))]
        assert got == [decimal_half_even(value, places) for value in values], places
    beyond_window = overlay([point("p", 5, 5, v=4746.855)], precision=2)["features"][0]["boost_score"]
    assert beyond_window == 4746.85  # 474685.49999999994 is below the tie window
    negative_zero = overlay([point("p", 5, 5, v=-1e-9)], precision=2)["features"][0]["boost_score"]
    assert negative_zero == 0.0 and math.copysign(1.0, negative_zero) == -1.0


@pytest.mark.parametrize("precision", [308, 309, 400, 2**31, 2**32 + 3, 2**64 - 1])
def test_huge_precision(precision):
    rows = overlay([point("p", 5, 5, v=1.5)], precision=precision, include_debug=True)["features"]
    if precision == 308:
        assert rows[0]["boost_score"] == 1.5
    else:
        assert rows[0]["boost_score"] is None
        assert rows[0]["debug"] == {"linear": None, "priority": None, "spatial_term": None}


def test_ordering_and_ranks():
    rows = overlay([point("b", 5, 5, v=1), point("a", 5, 5, v=1), point("c", 5, 5, v=2), point("a", 6, 6, v=1),
                    point("n", 5, 5, v=1e308), point("m", 5, 5, v=-3)],
                   layer([zone("z", SQUARE, priority=10)]))["features"]
    assert [(row["id"], row["rank"]) for row in rows] == [("c", 1), ("a", 2), ("a", 3), ("b", 4), ("m", 5),
                                                          ("n", 6)]
    assert rows[1]["boost_score"] == rows[2]["boost_score"] == 10.0 and rows[-1]["boost_score"] is None
