import datetime as dt
import inspect
import json
import random

import pytest

from ferrolinde import _native

Result = _native.ForecastResult


def test_predictions_come_back_in_canonical_order():
    result = Result([
        ("ab", "2024-01-01", 1, "m", 1.0), ("a", "2024-01-10", 1, "m", 1.0), ("a", "2024-01-02", 10, "m", 1.0),
        ("a", "2024-01-02", 2, "z", 1.0), ("a", "2024-01-02", 2, "b", 1), ("B", "2024-01-01 00:00", 1, "m", 1.0),
    ])
    assert [p[:4] for p in result.predictions()] == [
        ("B", "2024-01-01T00:00:00", 1, "m"), ("a", "2024-01-02T00:00:00", 2, "b"), ("a", "2024-01-02T00:00:00", 2, "z"),
        ("a", "2024-01-02T00:00:00", 10, "m"), ("a", "2024-01-10T00:00:00", 1, "m"), ("ab", "2024-01-01T00:00:00", 1, "m"),
    ]
    assert result.columns() == ["series_id", "timestamp", "horizon", "model", "prediction"]
    assert isinstance(result.predictions()[1][4], float)


REFUSALS = [
    ([], "invalid input: forecast result must contain at least one prediction"),
    ([("a", "2024-01-01", 0, "m", 1.0)], "invalid input: forecast horizon values must be positive"),
    ([("a", "2024-01-01", 1, "m", float("nan"))], "invalid input: forecast means must be finite"),
    ([("a", "2024-01-01", 1, "m", float("inf"))], "invalid input: forecast means must be finite"),
    ([("a", "2024-01-01", 1, "m", 1.0), ("a", "2024-01-01T00:00", 1, "m", 2.0)],
     "invalid input: duplicate forecast prediction for series a, timestamp 2024-01-01 00:00:00, horizon 1, model m"),
    ([("a", "soon", 1, "m", 1.0), ("a", "", 1, "m", 1.0)], "invalid input: forecast timestamp soon is not parseable"),
    ([("a", " ", 1, "m", 1.0)], "invalid input: forecast timestamp must not be empty"),
    ([("a", "2024-01-01", 1)], "expected tuple of length 5, but got tuple of length 3"),
]


@pytest.mark.parametrize("predictions,message", REFUSALS)
def test_construction_refusals(predictions, message):
    with pytest.raises(ValueError) as error:
        Result(predictions)
    assert str(error.value) == message


def test_conversion_errors():
    with pytest.raises(OverflowError):
        Result([("a", "2024-01-01", -1, "m", 1.0)])
    with pytest.raises(TypeError) as error:
        Result([["a", "2024-01-01", 1, "m", 1.0]])
    assert str(error.value) == "argument 'predictions': 'list' object cannot be converted to 'PyTuple'"
    with pytest.raises(TypeError) as error:
        Result("abc")
    assert str(error.value) == "argument 'predictions': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as error:
        Result.from_json(5)
    assert str(error.value) == "argument 'value': 'int' object cannot be converted to 'str'"


def test_signatures():
    assert str(inspect.signature(Result)) == "(predictions)"
    assert Result.from_json.__text_signature__ == "(value)"
    for name in ["to_json", "columns", "predictions"]:
        assert getattr(Result, name).__text_signature__ == "($self)"


def random_result(rng):
    rows, seen = [], set()
    for _ in range(rng.randint(1, 25)):
        key = (rng.choice(["a", "B", "ab", "s\u00e9", "x\"y"]),
               dt.datetime(2000 + rng.randint(0, 40), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                           rng.randint(0, 59), rng.randint(0, 59)).isoformat(),
               rng.randint(1, 500), rng.choice(["naive", "ets", "theta"]))
        if key in seen:
            continue
        seen.add(key)
        mean = rng.choice([rng.uniform(-1e6, 1e6), float(rng.randint(-5, 5)), rng.uniform(-1, 1) * 1e-9, 1e16 * rng.random()])
        rows.append(key + (mean,))
    return Result(rows)


def test_json_round_trip_of_random_results():
    rng = random.Random(7)
    for _ in range(200):
        result = random_result(rng)
        back = Result.from_json(result.to_json())
        assert back.predictions() == result.predictions()
        assert back.columns() == result.columns()
        assert back.to_json() == result.to_json()


def test_to_json_is_the_indented_records_table():
    text = Result([("a", "2024-01-01", 1, "m", 12.0)]).to_json()
    assert text == json.dumps(json.loads(text), indent=2)
    assert json.loads(text) == {
        "columns": ["series_id", "timestamp", "horizon", "model", "prediction"],
        "records": [{"horizon": 1, "model": "m", "prediction": 12.0, "series_id": "a", "timestamp": "2024-01-01T00:00:00"}],
    }
    assert '"prediction": 12.0' in text


def test_from_json_reads_intervals_and_the_list_form():
    table = {"records": [{"series_id": "a", "timestamp": "2024-01-01", "horizon": 1, "model": "m", "prediction": 2,
                          "prediction_lower_p95": 0, "prediction_upper_p95": 4, "prediction_lower_0_5": 1,
                          "prediction_upper_0_5": 3}]}
    result = Result.from_json(json.dumps(table))
    assert result.columns() == ["series_id", "timestamp", "horizon", "model", "prediction", "prediction_lower_p50",
                                "prediction_upper_p50", "prediction_lower_p95", "prediction_upper_p95"]
    listed = Result.from_json(json.dumps({"predictions": [["a", "2024-01-01T00:00:00", 1, "m", 2.5]],
                                          "details": [["a", "2024-01-01T00:00:00", 1, "m"]]}))
    assert listed.predictions() == [("a", "2024-01-01T00:00:00", 1, "m", 2.5)]
    assert listed.columns()[-6:] == ["base_mean", "spatial_correction", "kriging_variance", "selected_neighbors",
                                     "component_decomposition", "metadata"]


@pytest.mark.parametrize("text,message", [
    ("not json", "serialization error: expected ident at line 1 column 2"),
    ("{}", "serialization error: missing field `predictions`"),
    ('{"records": [{"series_id": "a"}]}', "invalid input: forecast JSON missing timestamp"),
    ('{"records": [{"series_id": "a", "timestamp": "2024-01-01", "horizon": 1, "model": "m", "prediction": 1,'
     ' "prediction_lower_p8x": 0, "prediction_upper_p8x": 2}]}', "invalid input: forecast JSON interval suffix p8x is invalid"),
    ("[" * 128 + "]" * 128, "serialization error: recursion limit exceeded at line 1 column 128"),
])
def test_from_json_refusals(text, message):
    with pytest.raises(ValueError) as error:
        Result.from_json(text)
    assert str(error.value) == message


def random_timestamp_text(rng):
    moment = dt.datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                         rng.randint(0, 59), rng.randint(0, 59))
    if moment.year < 1000:
        moment = moment.replace(year=moment.year + 1000)
    pad = rng.choice(["", " ", "\t", "  \n"])
    form = rng.randrange(6)
    if form == 0:
        return pad + moment.strftime("%Y-%m-%d %H:%M:%S") + pad, moment
    if form == 1:
        return moment.strftime("%Y-%m-%dT%H:%M:%S") + pad, moment
    if form == 2:
        return pad + moment.strftime("%Y-%m-%d %H:%M"), moment.replace(second=0)
    if form == 3:
        return moment.strftime("%Y-%m-%dT%H:%M"), moment.replace(second=0)
    if form == 4:
        return moment.strftime("%Y-%m-%d"), moment.replace(hour=0, minute=0, second=0)
    # RFC 3339 with a fraction and an offset, converted to UTC and kept without it.
    micro = rng.randrange(1_000_000)
    minutes = rng.randint(-23 * 60 - 59, 23 * 60 + 59)
    zone = dt.timezone(dt.timedelta(minutes=minutes))
    aware = moment.replace(microsecond=micro, tzinfo=zone)
    separator = rng.choice(["T", "t", " "])
    text = aware.isoformat(sep=separator)
    if minutes == 0 and rng.random() < 0.5:
        text = text[:-6] + rng.choice(["Z", "z"])
    return text, aware.astimezone(dt.timezone.utc).replace(tzinfo=None)


def test_timestamp_parsing_agrees_with_datetime():
    rng = random.Random(11)
    cases = [random_timestamp_text(rng) for _ in range(3000)]
    cases = [(text, expected) for text, expected in cases if 1 <= expected.year <= 9999]
    # Each text becomes one prediction; the series id finds it again after sorting.
    result = Result([(f"{index:05d}", text, 1, "m", 0.0) for index, (text, _) in enumerate(cases)])
    records = json.loads(result.to_json())["records"]
    assert len(records) == len(cases)
    for record in records:
        expected = cases[int(record["series_id"])][1]
        assert dt.datetime.fromisoformat(record["timestamp"]) == expected, cases[int(record["series_id"])][0]


@pytest.mark.parametrize("text", ["2024-03-01T12:30:00.5", "2024-02-30", "2024-03-01T24:00", "2024-03-01T12:30:00+0100",
                                  "03/01/2024", "2024-03-01T12:30:60", "2024-03-01 12:30:00 Z"])
def test_timestamp_refusals(text):
    with pytest.raises(ValueError) as error:
        Result([("a", text, 1, "m", 1.0)])
    assert str(error.value) == f"invalid input: forecast timestamp {text} is not parseable"
