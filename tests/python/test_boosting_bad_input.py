"""The boosting estimators under bad input and as a new user meets them: saves onto special files,
model files holding non-finite values, fits that overflow or have nothing to learn from, Ctrl-C
during a fit, and what a plain shell sees on its standard error stream."""

import json
import os
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from ferrolinde import _native

from boosting_data import planted_classification, planted_ranking, planted_regression, raised_message


def fit_regressor(**options):
    x, y = planted_regression(rows=120, seed=1)
    model = _native.FerrolindeRegressor(n_estimators=4, min_samples_leaf=5, **options)
    model.fit_arrays(x, y)
    return model, x


def fit_classifier(**options):
    x, y = planted_classification(rows=120, seed=2)
    model = _native.FerrolindeClassifier(n_estimators=4, min_samples_leaf=5, **options)
    model.fit_arrays(x, y)
    return model, x


def fit_ranker(**options):
    x, y, groups = planted_ranking(groups=12, per_group=10, seed=3)
    model = _native.FerrolindeRanker(n_estimators=4, min_samples_leaf=5, **options)
    model.fit_arrays(x, y, groups)
    return model, x


FITS = {"regressor": fit_regressor, "classifier": fit_classifier, "ranker": fit_ranker}
CLASSES = {
    "regressor": _native.FerrolindeRegressor,
    "classifier": _native.FerrolindeClassifier,
    "ranker": _native.FerrolindeRanker,
}
SAVES = [(kind, method) for kind in FITS for method in ("save", "save_weights")]


def predictions(kind, model, x):
    return model.predict_proba_arrays(x) if kind == "classifier" else model.predict_arrays(x)


# --- Saves onto files that are not regular files -------------------------------------------------


@pytest.mark.parametrize("kind, method", SAVES)
def test_a_save_onto_a_fifo_writes_into_it(kind, method, tmp_path):
    model, _ = FITS[kind]()
    getattr(model, method)(tmp_path / "plain.json")
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    # The writer refuses a FIFO nobody has opened yet; the reader opens its end at once.
    deadline = time.monotonic() + 10
    while True:
        try:
            getattr(model, method)(fifo)
            break
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.005)
    reader.join(10)
    assert received == [(tmp_path / "plain.json").read_bytes()]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["pipe", "plain.json"]


@pytest.mark.parametrize("kind, method", SAVES)
def test_a_save_onto_a_fifo_without_reader_is_refused_at_once(kind, method, tmp_path):
    model, _ = FITS[kind]()
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    message = raised_message(OSError, getattr(model, method), fifo)
    assert message == "model IO error: No such device or address (os error 6)"
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["pipe"]


def private_device(path, minor):
    """A character device like /dev/null (minor 3) or /dev/full (minor 7), where allowed."""
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, minor))
    except (PermissionError, AttributeError):
        pytest.skip("this process cannot create device nodes")


@pytest.mark.parametrize("kind, method", SAVES)
def test_a_save_onto_a_device_writes_into_it_and_reports_its_errors(kind, method, tmp_path):
    model, _ = FITS[kind]()
    null, full = tmp_path / "null", tmp_path / "full"
    private_device(null, 3)
    private_device(full, 7)
    assert getattr(model, method)(null) is None
    message = raised_message(ValueError, getattr(model, method), full)
    assert message == "serialization error: No space left on device (os error 28)"
    for device in (null, full):
        assert stat.S_ISCHR(os.lstat(device).st_mode), device
    assert sorted(os.listdir(tmp_path)) == ["full", "null"]


# --- Model files holding non-finite values -------------------------------------------------------

# The writers put null in place of NaN and the infinities, and the readers take null as NaN; such a
# model would load and then predict only NaN. Finite values can still make every prediction overflow
# (a learning rate of 1e308), which the readers refuse too.
def first_leaf(node):
    while "Branch" in node:
        node = node["Branch"]["left"]
    return node["Leaf"]


BOUND = ("{} can leave the float range: its start value plus learning_rate times the largest leaf of every tree "
         "is not finite")
DAMAGES = {
    "regressor": [
        ("learning_rate", lambda d: d.update(learning_rate=None), "learning_rate must be finite"),
        ("init_prediction", lambda d: d.update(init_prediction=None), "init_prediction must be finite"),
        ("leaf", lambda d: first_leaf(d["trees"][2]["root"]).update(value=None),
         "tree 2 has a leaf with a non-finite value"),
        ("huge learning_rate", lambda d: d.update(learning_rate=1e308), BOUND.format("the prediction")),
    ],
    "classifier": [
        ("learning_rate", lambda d: d.update(learning_rate=None), "learning_rate must be finite"),
        ("init_margins", lambda d: d["init_margins"].__setitem__(0, None), "init_margins must be finite"),
        ("class_values", lambda d: d["class_values"].__setitem__(1, None), "class_values must be finite"),
        ("leaf", lambda d: first_leaf(d["trees"][1][0]["root"]).update(value=None),
         "tree 0 of round 1 has a leaf with a non-finite value"),
        ("huge leaf", lambda d: (d.update(learning_rate=1e10), first_leaf(d["trees"][1][0]["root"]).update(value=1e300)),
         BOUND.format("margin 0")),
    ],
    "ranker": [
        ("learning_rate", lambda d: d.update(learning_rate=None), "learning_rate must be finite"),
        ("init_score", lambda d: d.update(init_score=None), "init_score must be finite"),
        ("leaf", lambda d: first_leaf(d["trees"][3]["root"]).update(value=None),
         "tree 3 has a leaf with a non-finite value"),
        ("huge init_score", lambda d: (d.update(init_score=1.7e308, learning_rate=1.0),
                                       first_leaf(d["trees"][3]["root"]).update(value=1e307)),
         BOUND.format("the score")),
    ],
}
DAMAGE_CASES = [(kind, *damage) for kind, damages in DAMAGES.items() for damage in damages]


@pytest.mark.parametrize("kind, name, damage, detail", DAMAGE_CASES, ids=[f"{c[0]}-{c[1]}" for c in DAMAGE_CASES])
def test_every_model_reader_refuses_non_finite_values(kind, name, damage, detail, tmp_path):
    model, _ = FITS[kind]()
    model.save(tmp_path / "model.json")
    document = json.loads((tmp_path / "model.json").read_text())
    damage(document)
    (tmp_path / "damaged.json").write_text(json.dumps(document))
    expected = "serialization error: invalid model: " + detail
    for load in ("load", "load_weights"):
        assert raised_message(ValueError, getattr(CLASSES[kind], load), tmp_path / "damaged.json") == expected
    if kind == "regressor":
        model.save_weights(tmp_path / "weights.json")
        artifact = json.loads((tmp_path / "weights.json").read_text())
        damage(artifact["model"])
        (tmp_path / "weights.json").write_text(json.dumps(artifact))
        assert raised_message(ValueError, CLASSES[kind].load_weights, tmp_path / "weights.json") == expected


def test_the_quantile_set_refuses_non_finite_values():
    x, y = planted_regression(rows=120, seed=4)
    quantiles = _native.QuantileRegressorSet([0.25, 0.75], n_estimators=3, min_samples_leaf=5)
    quantiles.fit(x, y)
    document = json.loads(quantiles.dumps())
    document["models"][1]["learning_rate"] = None
    message = raised_message(ValueError, _native.QuantileRegressorSet.loads, json.dumps(document))
    assert message == "serialization error: invalid model: learning_rate must be finite"


# --- Fits that overflow or have nothing to learn from ---------------------------------------------

def refit_fails(kind, fit, message):
    """`fit(model)` on a fitted model fails with `message` and leaves the model as it was."""
    model, x = FITS[kind]()
    before = (predictions(kind, model, x), model.training_history_json)
    assert raised_message(ValueError, fit, model) == message
    after = (predictions(kind, model, x), model.training_history_json)
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1] == before[1]


def regressor_data():
    return planted_regression(rows=120, seed=1)


def alternating(magnitude, rows):
    return np.where(np.arange(rows) % 2 == 0, magnitude, -magnitude)


OVERFLOWS = [
    ({}, lambda y: {"y": np.full(len(y), 1e308)}, "the initial prediction overflowed"),
    ({}, lambda y: {"y": alternating(1e200, len(y))}, "training metric train/rmse overflowed in boosting round 1"),
    ({}, lambda y: {"y": y, "sample_weight": np.full(len(y), 1e308)}, "the sum of the sample weights overflows"),
    ({"learning_rate": 1e300}, lambda y: {"y": y}, "training metric train/rmse overflowed in boosting round 1"),
]


@pytest.mark.parametrize("options, arguments, detail", OVERFLOWS)
def test_a_fit_that_overflows_fails_and_keeps_the_model(options, arguments, detail):
    x, y = regressor_data()
    model = _native.FerrolindeRegressor(n_estimators=4, min_samples_leaf=5, **options)
    # A constant target leaves every residual at zero, so even the steepest rate fits.
    model.fit_arrays(x, np.ones(len(y)))
    before = (model.predict_arrays(x), model.training_history_json)
    assert raised_message(ValueError, model.fit_arrays, x, **arguments(y)) == "invalid input: " + detail
    np.testing.assert_array_equal(model.predict_arrays(x), before[0])
    assert model.training_history_json == before[1]


def test_newton_fits_that_overflow_fail():
    x, y = planted_classification(rows=120, seed=2)
    classifier = _native.FerrolindeClassifier(n_estimators=10, min_samples_leaf=5, learning_rate=1e300)
    message = raised_message(ValueError, classifier.fit_arrays, x, y)
    assert message.startswith("invalid input: raw predictions overflowed in boosting round ")
    assert raised_message(RuntimeError, classifier.predict_arrays, x) == "FerrolindeClassifier is not fitted"
    x, y, groups = planted_ranking(groups=12, per_group=10, seed=3)
    ranker = _native.FerrolindeRanker(n_estimators=10, min_samples_leaf=5, learning_rate=1e300)
    message = raised_message(ValueError, ranker.fit_arrays, x, y, groups)
    assert message.startswith("invalid input: raw predictions overflowed in boosting round ")
    assert raised_message(RuntimeError, ranker.predict_arrays, x) == "FerrolindeRanker is not fitted"


NOTHING_TO_LEARN = [
    ("regressor", lambda m, x: m.fit_arrays(x, regressor_data()[1], sample_weight=np.zeros(len(x))),
     "sample weights must not all be zero"),
    ("classifier", lambda m, x: m.fit_arrays(x, planted_classification(rows=120, seed=2)[1],
                                             sample_weight=np.zeros(len(x))),
     "sample weights must not all be zero"),
    ("ranker", lambda m, x: m.fit_arrays(x, *planted_ranking(groups=12, per_group=10, seed=3)[1:],
                                         sample_weight=np.zeros(len(x))),
     "sample weights must not all be zero"),
]


@pytest.mark.parametrize("kind, fit, detail", NOTHING_TO_LEARN)
def test_all_zero_weights_are_refused_and_keep_the_model(kind, fit, detail):
    model, x = FITS[kind]()
    refit_fails(kind, lambda m: fit(m, x), "invalid input: " + detail)


def test_all_zero_class_weights_are_refused():
    x, y = planted_classification(rows=120, seed=2)
    classifier = _native.FerrolindeClassifier(n_estimators=4, class_weights=[0.0, -0.0])
    assert raised_message(ValueError, classifier.fit_arrays, x, y) == "invalid input: class_weights must not all be zero"


@pytest.mark.parametrize("kind", FITS)
def test_linear_leaf_features_outside_x_are_refused_alike(kind):
    x, y = regressor_data()
    model = CLASSES[kind](n_estimators=2, leaf_predictor="linear", linear_leaf_features=[5])
    labels = (y > 0).astype(float)
    args = {"regressor": (x, y), "classifier": (x, labels), "ranker": (x, labels, [len(y)])}[kind]
    message = raised_message(ValueError, model.fit_arrays, *args)
    assert message == "invalid input: linear_leaf_features contains an out-of-range feature index"


# --- Argument messages ---------------------------------------------------------------------------


def test_a_refused_dtype_names_both_on_one_line():
    x, y = regressor_data()
    message = raised_message(TypeError, _native.FerrolindeRegressor().fit_arrays, x.astype(np.int64), y)
    assert message == "argument 'x': expected an array of dtype float64, got one of dtype int64"


class BytesPath:
    def __fspath__(self):
        return b"/tmp/model.json"


@pytest.mark.parametrize(
    "path, message",
    [
        (3, "argument 'path': expected str or os.PathLike object, not int"),
        (b"/tmp/model.json", "argument 'path': expected str or os.PathLike object, not bytes"),
        (BytesPath(), "argument 'path': expected BytesPath.__fspath__() to return str, not bytes"),
    ],
)
@pytest.mark.parametrize("method", ["save", "save_weights"])
def test_a_refused_path_names_only_what_is_accepted(method, path, message):
    model, _ = fit_regressor()
    assert raised_message(TypeError, getattr(model, method), path) == message
    assert raised_message(TypeError, _native.FerrolindeRegressor.load, path) == message


# --- Ctrl-C during a fit, and the standard error stream of a plain shell ------------------------

INTERRUPTED_FIT = r"""
import json, os, signal, sys, threading, time
import numpy as np
import ferrolinde._native as native

kind = sys.argv[1]
rng = np.random.default_rng(0)
x = rng.random((6000, 8))
y = x @ rng.random(8) + 0.1 * rng.normal(size=6000)
labels = (y > np.median(y)).astype(float)
groups = [100] * 60
options = dict(max_depth=10, min_samples_leaf=1, splitters=["axis"])

def make(rounds):
    if kind == "quantile_set":
        # Quantile trees cost far more per row; fewer rows and levels keep a round short.
        return native.QuantileRegressorSet([0.25, 0.75], n_estimators=rounds, max_depth=3)
    return getattr(native, {"regressor": "FerrolindeRegressor", "classifier": "FerrolindeClassifier",
                            "ranker": "FerrolindeRanker"}[kind])(n_estimators=rounds, **options)

def fit(model):
    if kind == "classifier":
        model.fit_arrays(x, labels)
    elif kind == "ranker":
        model.fit_arrays(x, labels, groups)
    elif kind == "quantile_set":
        model.fit(x[:1000], y[:1000])
    else:
        model.fit_arrays(x, y)

# A first fit pays one-time costs (pool start, lazy set-up); timing it would overstate a round, and
# under load the long fit below could then end before the signal arrives.
fit(make(1))
start = time.perf_counter()
fit(make(3))
per_round = (time.perf_counter() - start) / 3
model = make(max(10, int(30 / per_round)))
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    fit(model)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
elapsed = time.perf_counter() - start
fitted = model.is_fitted if kind in ("regressor", "quantile_set") else model.feature_count > 0
print(json.dumps({"outcome": outcome, "elapsed": elapsed, "per_round": per_round, "fitted": fitted}))
"""


@pytest.mark.parametrize("kind", ["regressor", "classifier", "ranker", "quantile_set"])
def test_ctrl_c_stops_a_fit_within_about_a_round(kind):
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_FIT, kind], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted"
    assert not result["fitted"]
    # The signal comes 0.3 s in; the fit notices it at the end of the round under way.
    assert result["elapsed"] < 0.3 + 2 * result["per_round"] + 1.0, result


QUIET_FIT = r"""
import numpy as np
import ferrolinde._native as native
rng = np.random.default_rng(0)
x = rng.random((200, 3))
y = x[:, 0] + 0.1 * rng.random(200)
model = native.FerrolindeRegressor(n_estimators=3)
model.fit_arrays(x, y)
model.predict_arrays(x)
native.FerrolindeClassifier(n_estimators=3).fit_arrays(x, (y > y.mean()).astype(float))
native.QuantileRegressorSet([0.5], n_estimators=3).fit(x, y)
"""


@pytest.mark.parametrize("software_adapter", [False, True])
def test_import_and_cpu_fits_write_nothing_to_stderr_without_a_runtime_folder(software_adapter):
    environment = {key: value for key, value in os.environ.items() if key != "XDG_RUNTIME_DIR"}
    environment.pop("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", None)
    if software_adapter:
        environment["FERROLINDE_WEBGPU_ALLOW_SOFTWARE"] = "1"
    run = subprocess.run([sys.executable, "-c", QUIET_FIT], capture_output=True, text=True, env=environment,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
