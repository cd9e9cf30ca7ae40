import inspect
import json
import math
import threading

import numpy as np
import pytest

from ferrolinde import _native

Frame = _native.ForecastFrame


def daily(series, start_day, targets):
    return [(series, f"2024-03-{start_day + offset:02d}", value) for offset, value in enumerate(targets)]


def test_two_days_with_date_only_texts():
    frame = Frame([("A", "2024-03-01", 1.0), ("A", "2024-03-02", 2)], "D")
    assert frame.row_count() == 2
    assert frame.frequency() == "daily"
    assert frame.series_ids() == ["A"]
    assert frame.rows() == [("A", "2024-03-01T00:00:00", 1.0), ("A", "2024-03-02T00:00:00", 2.0)]
    assert frame.row_covariates() == [{}, {}]


def test_rows_come_back_sorted_and_unnamed_series_is_single():
    frame = Frame([("B", "2024-03-01 01:00", 1.0), ("A", "2024-03-01T02:00:00", 2.0), ("A", "2024-03-01 01:00:00", 3.0)], "h")
    assert [row[:2] for row in frame.rows()] == [
        ("A", "2024-03-01T01:00:00"),
        ("A", "2024-03-01T02:00:00"),
        ("B", "2024-03-01T01:00:00"),
    ]
    single = Frame([("", "2024-03-01", 1.0), ("", "2024-03-02", 2.0)], "daily")
    assert single.series_ids() == ["__single__"]
    assert single.rows()[0][0] == "__single__"
    assert json.loads(single.metadata_json())["is_panel"] is False


def test_rows_drop_fractions_of_a_second():
    frame = Frame([("A", "2024-03-01T12:30:00.5+00:00", 1.0)], "H")
    assert frame.rows() == [("A", "2024-03-01T12:30:00", 1.0)]


@pytest.mark.parametrize("text,name", [("H", "hourly"), ("h", "hourly"), ("hour", "hourly"), ("d", "daily"),
                                       ("day", "daily"), ("daily", "daily"), ("w", "weekly"), ("week", "weekly")])
def test_frequency_texts(text, name):
    assert Frame([("A", "2024-03-01", 1.0)], text).frequency() == name


@pytest.mark.parametrize("text", ["Daily", " d", "d ", "M", "hours", "HOUR"])
def test_frequency_refusals(text):
    with pytest.raises(ValueError) as error:
        Frame([("A", "2024-03-01", 1.0)], text)
    assert str(error.value) == f"invalid input: unsupported forecast frequency {text}; expected H, D, or W"


def test_frequency_is_refused_before_anything_else():
    with pytest.raises(ValueError, match="unsupported forecast frequency x"):
        Frame([], "x", sample_weights=[1.0])


def test_metadata_json_lists_keys_in_order():
    frame = Frame(daily("s1", 1, [1.0, 2.0]) + daily("s2", 1, [3.0]), "D", target_col="y",
                  static_covariates=["region"], allow_missing_covariates=True)
    text = frame.metadata_json()
    assert text == json.dumps(json.loads(text), indent=2)
    assert list(json.loads(text)) == sorted(json.loads(text))
    assert json.loads(text) == {
        "allow_irregular": False, "allow_missing_covariates": True, "allow_missing_targets": False,
        "frequency": "daily", "historical_covariates": [], "is_panel": True, "known_future_covariates": [],
        "n_rows": 3, "series_id_col": None, "series_ids": ["s1", "s2"], "static_covariates": ["region"],
        "target_col": "y", "timestamp_col": None,
    }


def test_row_covariates_keep_byte_order():
    frame = Frame(daily("A", 1, [1.0, 2.0]), "D", row_covariates=[{"x": 1.0, "B": 2, "a": 3.5}, {}])
    covariates = frame.row_covariates()
    assert covariates == [{"B": 2.0, "a": 3.5, "x": 1.0}, {}]
    assert list(covariates[0]) == ["B", "a", "x"]


def test_sample_weights_merge_rows():
    rows = [("A", "2024-03-01", 1.0), ("A", "2024-03-01", 4.0), ("A", "2024-03-02", 5.0)]
    frame = Frame(rows, "D", row_covariates=[{"x": 2.0, "w": 7.0}, {"w": 0.0}, {}], sample_weights=[3.0, 1.0, 2.0],
                  sample_weight_col="w")
    assert frame.rows() == [("A", "2024-03-01T00:00:00", 1.75), ("A", "2024-03-02T00:00:00", 5.0)]
    assert frame.row_covariates() == [{"w": 4.0, "x": 1.5}, {}]
    # Without weights the same rows are duplicates; the weight column alone does nothing.
    with pytest.raises(ValueError) as error:
        Frame(rows, "D", sample_weight_col="w")
    assert str(error.value) == "invalid input: duplicate forecast timestamp 2024-03-01 00:00:00 for series A"


REFUSALS = [
    ({"rows": []}, "forecast frame must contain at least one row"),
    ({"sample_weights": [1.0]}, "sample_weights require row_covariates"),
    ({"row_covariates": []}, "row_covariates length must match rows length"),
    ({"rows": [("A", "2024-03-01", 1.0)], "row_covariates": [{}], "sample_weights": [0.0]},
     "forecast sample weights must be positive finite values"),
    ({"rows": [("A", "2024-03-01", 1.0)], "row_covariates": [{}], "sample_weights": [float("nan")]},
     "forecast sample weights must be positive finite values"),
    ({"rows": [("A", "2024-03-01", 1.0)], "row_covariates": [{}], "sample_weights": [-1.0]},
     "forecast sample weights must be positive finite values"),
    ({"rows": [("A", "2024-03-01", 1.0)], "row_covariates": [{}], "sample_weights": [1.0, 2.0]},
     "forecast sample weights length must match rows length"),
    ({"rows": [("A", "  ", 1.0)]}, "forecast timestamp must not be empty"),
    ({"rows": [("A", "2024-13-01 ", 1.0)]}, "forecast timestamp 2024-13-01  is not parseable"),
    ({"rows": [("A", "2024-03-01", float("nan"))]},
     "forecast targets must be finite unless allow_missing_targets is enabled"),
    ({"rows": [("A", "2024-03-01", float("inf"))], "allow_missing_targets": True}, "forecast targets must not be infinite"),
    ({"static_covariates": ["a", "a"]}, "static_covariates must not contain duplicate column names"),
    ({"known_future_covariates": [""]}, "known_future_covariates must not contain empty column names"),
    ({"static_covariates": ["a"], "historical_covariates": ["a"]},
     "forecast covariate columns must belong to only one role"),
    ({"rows": [("A", "2024-03-01", 1.0)], "row_covariates": [{"x": float("inf")}]},
     "forecast covariate x for series A at 2024-03-01 00:00:00 must not be infinite"),
    ({"rows": [("A", "2024-03-01 00:00", 1.0), ("A", "2024-03-01 03:00", 1.0)], "frequency": "H"},
     "irregular forecast frequency for series A between 2024-03-01 00:00:00 and 2024-03-01 03:00:00; "
     "expected 3600 seconds and 0 nanoseconds, observed 10800 seconds and 0 nanoseconds"),
]


@pytest.mark.parametrize("changes,message", REFUSALS)
def test_construction_refusals(changes, message):
    arguments = {"rows": daily("A", 1, [1.0, 2.0]), "frequency": "D", **changes}
    with pytest.raises(ValueError) as error:
        Frame(**arguments)
    assert str(error.value) == "invalid input: " + message


def test_flags_relax_validation():
    frame = Frame([("A", "2024-03-01", float("nan")), ("A", "2024-03-05", 1.0)], "D", allow_missing_targets=True,
                  allow_irregular=np.bool_(True), row_covariates=[{"x": float("nan")}, {"x": 1.0}],
                  allow_missing_covariates=True)
    assert math.isnan(frame.rows()[0][2])
    assert math.isnan(frame.row_covariates()[0]["x"])


TYPE_ERRORS = [
    ({"rows": "abc"}, "argument 'rows': Can't extract `str` to `Vec`"),
    ({"rows": [["A", "2024-03-01", 1.0]]}, "argument 'rows': 'list' object cannot be converted to 'PyTuple'"),
    ({"rows": [("A", 5, 1.0)]}, "argument 'rows': 'int' object cannot be converted to 'str'"),
    ({"static_covariates": "abc"}, "argument 'static_covariates': Can't extract `str` to `Vec`"),
    ({"row_covariates": [{1: 2.0}, {}]}, "argument 'row_covariates': 'int' object cannot be converted to 'str'"),
    ({"allow_irregular": 1}, "argument 'allow_irregular': 'int' object cannot be converted to 'bool'"),
]


@pytest.mark.parametrize("changes,message", TYPE_ERRORS)
def test_argument_type_errors(changes, message):
    arguments = {"rows": daily("A", 1, [1.0, 2.0]), "frequency": "D", **changes}
    with pytest.raises(TypeError) as error:
        Frame(**arguments)
    assert str(error.value) == message


def test_wrong_tuple_length_is_a_value_error():
    with pytest.raises(ValueError) as error:
        Frame([("A", "2024-03-01")], "D")
    assert str(error.value) == "expected tuple of length 3, but got tuple of length 2"


def test_signatures():
    assert str(inspect.signature(Frame)) == (
        "(rows, frequency, timestamp_col=None, target_col=None, series_id_col=None, static_covariates=None, "
        "known_future_covariates=None, historical_covariates=None, row_covariates=None, sample_weights=None, "
        "sample_weight_col=None, allow_irregular=False, allow_missing_targets=False, allow_missing_covariates=False)")
    for name in ["row_count", "frequency", "series_ids", "metadata_json", "rows", "row_covariates"]:
        assert getattr(Frame, name).__text_signature__ == "($self)"


def test_frames_build_on_several_threads():
    errors = []

    def build(index):
        try:
            rows = [(f"s{index}", f"2024-01-01T{hour:02d}:00:00", float(hour)) for hour in range(24)]
            assert Frame(rows, "H").row_count() == 24
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=build, args=(index,)) for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
