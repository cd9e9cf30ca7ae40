import json

import pytest

import kit_models

OPERATIONS = [
    "vector_dispatch", "affine", "dense", "pair_scoring", "pairwise_distance", "csr_diffusion",
    "csr_diffusion_backward", "csr_row_softmax", "csr_row_softmax_backward", "adamw", "layer_norm",
    "scalar_graph", "scalar_graph_training", "tanh_mlp_training",
]


def test_backend_selection_compact_and_indented(testing):
    compact = testing.backend_selection_json("auto", "cpu", ["cpu", "metal"])
    assert compact == '{"requested":"auto","selected":"cpu","available":["cpu","metal"]}'
    indented = testing.backend_selection_json("auto", "cpu", ["cpu", "metal"], indented=True)
    assert indented == (
        '{\n  "requested": "auto",\n  "selected": "cpu",\n  "available": [\n    "cpu",\n    "metal"\n  ]\n}'
    )


@pytest.mark.parametrize("indented", [False, True])
def test_backend_selection_with_no_available_backend(testing, indented):
    text = testing.backend_selection_json("cpu", "cpu", [], indented=indented)
    assert '"available": []' in text or '"available":[]' in text
    assert json.loads(text) == {"requested": "cpu", "selected": "cpu", "available": []}


def test_backend_selection_escapes_strings(testing):
    text = testing.backend_selection_json('a"b', "c\\d", ["\n"])
    assert text == '{"requested":"a\\"b","selected":"c\\\\d","available":["\\n"]}'


@pytest.mark.parametrize(
    "selected, size, threshold, expected",
    [
        ("cpu", 10, 100, {"executed": "cpu", "accelerated": False, "fallback_reason": None}),
        ("metal", 10, 100, {"executed": "cpu", "accelerated": False,
                            "fallback_reason": "workload size 10 is below the accelerated dispatch threshold 100"}),
        ("metal", 100, 100, {"executed": "metal", "accelerated": True, "fallback_reason": None}),
    ],
)
def test_workload_decision(testing, selected, size, threshold, expected):
    text = testing.workload_decision_json(selected, selected, ["cpu", selected], "dense", size, threshold)
    record = json.loads(text)
    assert list(record) == [
        "requested", "selected", "executed", "operation", "workload_size", "minimum_accelerated_size",
        "accelerated", "fallback_reason",
    ]
    assert record == {"requested": selected, "selected": selected, "operation": "dense", "workload_size": size,
                      "minimum_accelerated_size": threshold, **expected}
    assert " " not in text.replace(expected["fallback_reason"] or "", "")


def test_workload_decision_exact_text(testing):
    assert testing.workload_decision_json("cpu", "cpu", ["cpu"], "dense", 10, 100) == (
        '{"requested":"cpu","selected":"cpu","executed":"cpu","operation":"dense","workload_size":10,'
        '"minimum_accelerated_size":100,"accelerated":false,"fallback_reason":null}'
    )


def test_dispatch_report_on_the_cpu(testing):
    text = testing.dispatch_report_json("cpu")
    record = json.loads(text)
    assert list(record) == ["requested", "selected", "operation", "len", "checksum", "expected_checksum",
                            "elapsed_ms", "accelerated"]
    assert '"checksum":16773120.0,"expected_checksum":16773120.0,' in text
    assert record["len"] == 4096 and record["operation"] == "vector_add_f32"
    assert record["accelerated"] is False and record["requested"] == record["selected"] == "cpu"


def test_dispatch_report_of_length_zero_runs_one_element(testing):
    record = json.loads(testing.dispatch_report_json("cpu", 0))
    assert record["len"] == 1 and record["checksum"] == 0.0 and record["expected_checksum"] == 0.0


def test_dispatch_report_refusal_is_an_invalid_argument(testing):
    with pytest.raises(ValueError) as caught:
        testing.dispatch_report_json("no-such-backend")
    assert str(caught.value).startswith("invalid argument: ")


def test_capabilities_listing(testing):
    text = testing.capabilities_json(["cpu", "metal"])
    assert " " not in text
    document = json.loads(text)
    assert list(document) == ["backends"]
    backends = document["backends"]
    assert [entry["backend"] for entry in backends] == ["cpu", "cuda", "rocm", "metal", "directml", "webgpu"]
    assert [entry["available"] for entry in backends] == [True, False, False, True, False, False]
    for entry in backends:
        assert list(entry) == ["available", "backend", "operations"]
        assert entry["operations"] == OPERATIONS


def test_capabilities_of_this_process(testing):
    backends = json.loads(testing.capabilities_json())["backends"]
    available = {entry["backend"]: entry["available"] for entry in backends}
    assert available["cpu"] is True
    assert not available["cuda"] and not available["rocm"] and not available["directml"]


@pytest.mark.parametrize(
    "kind, text",
    [("json", "expected value at line 3 column 14"), ("json_without_position", "expected value")],
)
def test_json_errors_are_value_errors_with_their_position(testing, kind, text):
    with pytest.raises(ValueError) as caught:
        testing.raise_error(kind, "expected value")
    assert str(caught.value) == text


# --- One rule for repeated keys in every reader ---------------------------------------------------

READERS = kit_models.reader_cases()


def with_first_key_repeated(text):
    """The text with its top-level object's first key written twice, the same value both times."""
    document = json.loads(text)
    key = next(iter(document))
    body = text.lstrip()
    assert body.startswith("{")
    return key, "{" + json.dumps(key) + ":" + json.dumps(document[key]) + "," + body[1:]


@pytest.mark.parametrize("reader", READERS)
def test_every_reader_refuses_a_repeated_key(reader, tmp_path):
    make, read = READERS[reader]
    text = make(tmp_path)
    read(tmp_path, text)  # the document as written reads
    key, repeated = with_first_key_repeated(text)
    with pytest.raises(ValueError) as caught:
        read(tmp_path, repeated)
    assert f"duplicate field `{key}` at line " in str(caught.value)


def repeat_inner_key(text, path, key, value):
    """The text with `key` given once more, holding `value`, first in the object found at `path`."""
    document = json.loads(text)
    target = document
    for step in path:
        target = target[step]
    marker = "\u0000repeated\u0000"
    items = [(marker, None)] + list(target.items())
    target.clear()
    target.update(items)
    return json.dumps(document).replace(json.dumps(marker) + ": null", json.dumps(key) + ": " + json.dumps(value), 1)


# Readers that used to parse the whole document into a generic value first, where the later of two
# keys won; nested records refuse a repeated key like top-level ones.
@pytest.mark.parametrize("reader, path, key, value, message", [
    ("FerrolindeRegressor.load_weights", ("model",), "init_prediction", 1e6,
     "serialization error: duplicate field `init_prediction` at line 1 column "),
    ("FerrolindeClassifier.load_weights", (), "learning_rate", 0.5,
     "serialization error: duplicate field `learning_rate` at line 1 column "),
    ("ForecastResult.from_json", ("records", 0), "prediction", 99.0,
     "serialization error: duplicate field `prediction` at line 1 column "),
])
def test_readers_of_whole_documents_refuse_nested_repeated_keys(reader, path, key, value, message, tmp_path):
    make, read = READERS[reader]
    text = make(tmp_path)
    with pytest.raises(ValueError) as caught:
        read(tmp_path, repeat_inner_key(text, path, key, value))
    assert str(caught.value).startswith(message)


# Maps keyed by data (series ids, metadata names, component names) keep the later of two entries
# under one key, as their formats have always read them.
@pytest.mark.parametrize("reader, path", [
    ("prob_conditional_flow_predict_value", ("metadata",)),
    ("SplitManifest.from_json", ("dependency_versions",)),
    ("PiecewiseLinearSeasonalForecaster.from_json", ("model", "fitted", "series")),
])
def test_maps_keyed_by_data_keep_the_later_entry(reader, path, tmp_path):
    make, read = READERS[reader]
    text = make(tmp_path)
    target = json.loads(text)
    for step in path:
        target = target[step]
    key = next(iter(target))
    read(tmp_path, repeat_inner_key(text, path, key, target[key]))
