"""NBeatsForecaster and NHiTSForecaster: the Python surface, and training and recursive forecasts
compared bit for bit with a per-sample SGD reference written out in numpy."""

import functools
import json
import math
import operator

import numpy as np
import pytest

from ferrolinde import _native
from neural_panel_data import frame, stamp

NBeats = _native.NBeatsForecaster
NHiTS = _native.NHiTSForecaster


SERIES = {
    "a": [math.sin(t / 2.0) + 0.05 * t for t in range(14)],
    "b": [3.0 + math.cos(t / 3.0) for t in range(12)],
}


def panel():
    return frame({series_id: (values, None) for series_id, values in SERIES.items()})


# --- The reference ------------------------------------------------------------------------------


def ordered_sum(values):
    """Left to right from -0.0 (Python's own sum() compensates its rounding since 3.12)."""
    return functools.reduce(operator.add, values, -0.0)


def average_pool(values, pooling):
    """Means of consecutive chunks; a short last chunk is averaged over its own values."""
    chunks = [values[start:start + pooling] for start in range(0, len(values), pooling)]
    return np.array([ordered_sum(chunk) / len(chunk) for chunk in chunks])


class Reference:
    """One hidden tanh layer, per-sample SGD in sample order; every sum runs left to right from -0.0
    (libm's tanh, sin and cos through `math`, as the library calls them)."""

    def __init__(self, input_size, hidden, x):
        self.w1 = np.array([math.sin((f + 1) * x) / input_size for f in range(hidden * input_size)]).reshape(
            hidden, input_size)
        self.b1 = np.zeros(hidden)
        self.w2 = np.array([math.cos((j + 3) * x) / hidden for j in range(hidden)])
        self.b2 = 0.0

    def hidden(self, window):
        return np.array([math.tanh(self.b1[i] + ordered_sum(float(v) * float(w) for v, w in zip(window, self.w1[i])))
                         for i in range(len(self.b1))])

    def forecast(self, window):
        h = self.hidden(window)
        return self.b2 + ordered_sum(float(a) * float(b) for a, b in zip(h, self.w2))

    def train(self, samples, epochs, lr):
        for _ in range(epochs):
            for x, y in samples:
                h = self.hidden(x)
                d = ordered_sum(float(a) * float(b) for a, b in zip(h, self.w2))
                w2_old, b_old = self.w2.copy(), self.b2
                e = (b_old + d - y) * 2.0
                v = lr * e
                self.w2 = self.w2 - h * v
                self.b2 = self.b2 - v
                for i in range(len(h)):
                    g = e * float(w2_old[i]) * (1.0 - float(h[i]) * float(h[i])) * lr
                    self.b1[i] -= g
                    self.w1[i] = self.w1[i] - np.asarray(x) * g


def reference_forecast(series, input_size, hidden, epochs, lr, horizon, x, pooling=None):
    targets = [v for values in series.values() for v in values]
    mean = ordered_sum(targets) / len(targets)
    scale = math.sqrt(ordered_sum((v - mean) * (v - mean) for v in targets) / len(targets))
    scale = scale if scale > 1e-12 else 1e-12

    def network_input(window):
        standard = np.array([(v - mean) / scale for v in window])
        return standard if pooling is None else average_pool(list(standard), pooling)

    samples = [(network_input(values[j - input_size:j]), (values[j] - mean) / scale)
               for values in series.values() for j in range(input_size, len(values))]
    width = input_size if pooling is None else len(average_pool([0.0] * input_size, pooling))
    net = Reference(width, hidden, x)
    net.train(samples, epochs, lr)
    out = {}
    for series_id, values in sorted(series.items()):
        window = list(values[-input_size:])
        out[series_id] = []
        for _ in range(horizon):
            value = net.forecast(network_input(window)) * scale + mean
            out[series_id].append(value)
            window = window[1:] + [value]
    return out


@pytest.mark.parametrize("make, x, pooling", [
    (lambda: NBeats(input_size=4, hidden_size=5, epochs=7, learning_rate=0.05, backend="cpu"), 0.017, None),
    (lambda: NHiTS(input_size=5, hidden_size=3, epochs=6, learning_rate=0.05, pooling_size=2, backend="cpu"), 0.031, 2),
])
def test_training_and_forecasts_match_the_reference_bit_for_bit(make, x, pooling):
    model = make()
    model.fit(panel())
    settings = json.loads(model.metadata_json())
    expected = reference_forecast(SERIES, settings["input_size"], settings["hidden_size"], settings["epochs"],
                                  settings["learning_rate"], 3, x, pooling)
    rows = model.predict(3).predictions()
    assert [(row[0], row[2]) for row in rows] == [(s, h) for s in ("a", "b") for h in (1, 2, 3)]
    assert [row[4] for row in rows] == expected["a"] + expected["b"]
    assert [row[1] for row in rows] == [stamp(13 + h) for h in (1, 2, 3)] + [stamp(11 + h) for h in (1, 2, 3)]
    assert {row[3] for row in rows} == {settings["model"]}


def test_numpy_average_pool_agrees_with_the_pooled_network():
    # pooling_size equal to input_size: the network sees one input, the window mean.
    model = NHiTS(input_size=4, hidden_size=2, epochs=3, pooling_size=4, backend="cpu")
    model.fit(panel())
    expected = reference_forecast(SERIES, 4, 2, 3, 0.01, 2, 0.031, 4)
    assert [row[4] for row in model.predict(2).predictions()] == expected["a"] + expected["b"]
    assert list(average_pool([1.0, 2.0, 3.0, 4.0, 5.0], 2)) == [1.5, 3.5, 5.0]


# --- The Python surface -------------------------------------------------------------------------


def test_signatures_and_metadata():
    assert NBeats.__text_signature__ == "(input_size=8, hidden_size=16, epochs=80, learning_rate=0.01, backend=None)"
    assert NHiTS.__text_signature__ == (
        "(input_size=12, hidden_size=16, epochs=80, learning_rate=0.01, pooling_size=2, backend=None)")
    for cls in (NBeats, NHiTS):
        assert {name: getattr(cls, name).__text_signature__ for name in ("fit", "predict", "metadata_json")} == {
            "fit": "($self, frame)", "predict": "($self, horizon)", "metadata_json": "($self)"}
        assert not hasattr(cls, "to_json")
    text = NBeats(backend="cpu").metadata_json()
    assert text == ('{"backend":{"available":' + json.dumps(json.loads(text)["backend"]["available"],
                                                            separators=(",", ":"))
                    + ',"requested":"cpu","selected":"cpu"},"epochs":80,"hidden_size":16,"input_size":8,'
                    '"learning_rate":0.01,"model":"nbeats"}')
    assert list(json.loads(NHiTS().metadata_json())) == [
        "backend", "epochs", "hidden_size", "input_size", "learning_rate", "model", "pooling_size"]
    assert json.loads(NHiTS(input_size=9).metadata_json())["input_size"] == 9


@pytest.mark.parametrize("cls, options, message", [
    (NBeats, dict(input_size=0, epochs=0), "invalid argument: input_size must be positive"),
    (NBeats, dict(hidden_size=0), "invalid argument: hidden_size must be positive"),
    (NBeats, dict(epochs=0), "invalid argument: epochs must be positive"),
    (NBeats, dict(learning_rate=0.0), "invalid argument: learning_rate must be finite and positive"),
    (NHiTS, dict(learning_rate=float("nan")), "invalid argument: learning_rate must be finite and positive"),
    (NHiTS, dict(pooling_size=0), "invalid argument: pooling_size must be between 1 and input_size"),
    (NHiTS, dict(input_size=4, pooling_size=5), "invalid argument: pooling_size must be between 1 and input_size"),
    (NBeats, dict(input_size=0, backend="tpu"), "invalid argument: unknown compute backend tpu"),
])
def test_construction_refusals(cls, options, message):
    with pytest.raises(ValueError) as raised:
        cls(**options)
    assert str(raised.value).startswith(message)


def test_conversion_errors():
    with pytest.raises(OverflowError):
        NBeats(input_size=-1)
    with pytest.raises(TypeError, match="learning_rate"):
        NBeats(learning_rate="fast")
    with pytest.raises(TypeError, match="backend"):
        NHiTS(backend=3)
    with pytest.raises(TypeError):
        NBeats().fit("frame")


def test_lifecycle_messages_and_refits():
    model = NBeats(input_size=4, hidden_size=3, epochs=5, backend="cpu")
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        model.predict(0)
    with pytest.raises(ValueError, match="^invalid input: NBeatsForecaster must be fit before predict$"):
        model.predict(1)
    with pytest.raises(ValueError, match="^invalid input: NHiTSForecaster must be fit before predict$"):
        NHiTS().predict(1)
    model.fit(panel())
    first = model.predict(4).predictions()
    short = frame({"a": ([1.0, 2.0, 3.0, 4.0], None)})
    with pytest.raises(ValueError, match=r"^invalid input: invalid argument: series 'a' needs more than 4 rows$"):
        model.fit(short)
    # The failed fit left the previous model whole; a refit gives identical forecasts.
    assert model.predict(4).predictions() == first
    model.fit(panel())
    assert model.predict(4).predictions() == first
    with pytest.raises(ValueError, match="forecast horizon is too large"):
        model.predict(1 << 62)


@pytest.mark.parametrize("cls, name", [(NBeats, "nbeats"), (NHiTS, "nhits")])
def test_a_fit_that_overflows_is_refused_and_keeps_the_model(cls, name):
    # The per-sample steps of a rate of 1e10 overflow: the network would forecast NaN.
    model = cls(input_size=4, hidden_size=3, epochs=5, learning_rate=1e10, backend="cpu")
    with pytest.raises(ValueError) as raised:
        model.fit(panel())
    assert str(raised.value) == f"invalid input: invalid argument: {name} fit produced non-finite parameters"
    with pytest.raises(ValueError, match="must be fit before predict"):
        model.predict(1)


def test_sizes_beyond_memory_are_refused_before_allocating():
    with pytest.raises(ValueError, match="^invalid argument: a network of 16 hidden units over 1099511627776 inputs "
                                         "exceeds the memory budget$"):
        NBeats(input_size=1 << 40)
    with pytest.raises(ValueError, match="exceeds the memory budget"):
        NHiTS(input_size=1 << 41, hidden_size=1 << 20, pooling_size=2)
