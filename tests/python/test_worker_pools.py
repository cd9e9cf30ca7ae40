import os
import threading

import numpy as np
import pytest

from ferrolinde import _native
from boosting_data import planted_classification, planted_ranking, planted_regression, raised_message

ESTIMATORS = [
    (_native.FerrolindeRegressor, ()),
    (_native.FerrolindeClassifier, ()),
    (_native.FerrolindeRanker, ()),
    (_native.QuantileRegressorSet, ([0.5],)),
]


@pytest.mark.parametrize("cls, args", ESTIMATORS)
def test_zero_threads_is_refused_first(cls, args):
    assert raised_message(ValueError, cls, *args, n_threads=0, n_estimators=0) == "n_threads must be positive"


def fit_saved_text(kind, n_threads, tmp_path):
    """Fits one estimator of `kind` with `n_threads` workers and returns its saved file."""
    if kind == "regressor":
        x, y = planted_regression(rows=600, seed=4)
        model = _native.FerrolindeRegressor(n_estimators=15, n_threads=n_threads, min_samples_leaf=5,
                                            splitters=["axis", "axis_histogram:32", "diagonal_2d"])
        model.fit_arrays(x, y)
    elif kind == "classifier":
        x, y = planted_classification(rows=600, seed=4, classes=3)
        model = _native.FerrolindeClassifier(n_estimators=10, n_threads=n_threads, class_count=3,
                                             min_samples_leaf=5)
        model.fit_arrays(x, y)
    else:
        x, y, groups = planted_ranking(groups=40)
        model = _native.FerrolindeRanker(n_estimators=10, n_threads=n_threads, min_samples_leaf=5)
        model.fit_arrays(x, y, groups)
    path = tmp_path / f"{kind}-{n_threads}.json"
    model.save(path)
    return path.read_text()


@pytest.mark.parametrize("kind", ["regressor", "classifier", "ranker"])
def test_one_and_eight_threads_give_identical_models(kind, tmp_path):
    assert fit_saved_text(kind, 1, tmp_path) == fit_saved_text(kind, 8, tmp_path)


def test_quantile_set_is_independent_of_the_thread_count():
    x, y = planted_regression(rows=300, seed=6)
    texts = []
    for n_threads in (1, 8):
        model = _native.QuantileRegressorSet([0.25, 0.75], n_estimators=8, min_samples_leaf=5, n_threads=n_threads)
        model.fit(x, y)
        texts.append(model.dumps())
    assert texts[0] == texts[1]


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count the process's threads")
def test_thread_counts_beyond_the_machine_do_not_start_unbounded_threads(capfd):
    x, y = planted_regression(rows=2000, seed=7)
    # A fit on a pool as large as the machine starts every worker the pool facility will ever run.
    warm = _native.FerrolindeRegressor(n_estimators=3, n_threads=os.cpu_count() or 1)
    warm.fit_arrays(x, y)
    before = thread_count()
    for n_threads in (64, 1000, 2**40):
        model = _native.FerrolindeRegressor(n_estimators=3, n_threads=n_threads)
        model.fit_arrays(x, y)
        assert len(model.predict_arrays(x)) == len(x)
    # Larger counts reuse the same workers: no new OS threads beyond a small allowance.
    assert thread_count() <= before + 2
    # Nothing is written to the standard error stream on the way (the pool facility warns when
    # asked for more workers than it will start).
    assert "TBB" not in capfd.readouterr().err


def test_concurrent_predictions_on_one_object_agree():
    x, y = planted_regression(rows=500, seed=8)
    model = _native.FerrolindeRegressor(n_estimators=20, n_threads=2)
    model.fit_arrays(x, y)
    expected = model.predict(x.tolist())
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(model.predict(x.tolist()))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert all(result == expected for result in results) and len(results) == 20


def test_estimators_with_different_counts_share_nothing_observable():
    x, y = planted_regression(rows=200, seed=10)
    predictions = []
    for n_threads in (None, 2, 3, 2):
        model = _native.FerrolindeRegressor(n_estimators=5, n_threads=n_threads)
        model.fit_arrays(x, y)
        predictions.append(model.predict(x.tolist()))
    assert all(p == predictions[0] for p in predictions)


def test_a_running_fit_holds_the_object_and_releases_the_interpreter():
    x, y = planted_regression(rows=20000, seed=11)
    model = _native.FerrolindeRegressor(n_estimators=300, n_threads=2, min_samples_leaf=5)
    worker = threading.Thread(target=model.fit_arrays, args=(x, y))
    worker.start()
    refusals = set()
    # The fit runs without the interpreter lock, so this thread keeps running meanwhile; every call
    # on the object is refused at once instead of waiting. Reads come first, so a second fit is
    # only tried once the running fit is known to hold the object.
    while worker.is_alive():
        try:
            model.n_estimators
        except RuntimeError as error:
            refusals.add(str(error))
            if len(refusals) == 1:
                try:
                    model.fit_arrays(x[:10], y[:10])
                except RuntimeError as second:
                    refusals.add(str(second))
    worker.join()
    assert refusals == {"Already mutably borrowed", "Already borrowed"}
    assert model.is_fitted and model.feature_count == 3


POOL_PROBE = r"""
import json, os
os.environ["FERROLINDE_TESTING"] = "1"
from ferrolinde import _native
try:
    size, threads = _native._testing.default_pool_workers()
    print(json.dumps({"size": size, "threads": threads}))
except ValueError as error:
    print(json.dumps({"error": str(error)}))
"""


def probe_default_pool(value):
    environment = dict(os.environ)
    environment.pop("FERROLINDE_NUM_THREADS", None)
    if value is not None:
        environment["FERROLINDE_NUM_THREADS"] = value
    import json
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", POOL_PROBE], capture_output=True, text=True, env=environment,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_the_environment_override_sizes_the_default_pool():
    assert probe_default_pool("1") == {"size": 1, "threads": 1}
    two = probe_default_pool("2")
    assert two["size"] == 2 and 1 <= two["threads"] <= 2
    unset = probe_default_pool(None)
    assert unset["size"] == os.cpu_count() or unset["size"] == len(os.sched_getaffinity(0))


@pytest.mark.parametrize("value", ["0", "-3", "two", "2.5", " 4", "99999999999999999999999"])
def test_a_bad_environment_override_is_refused_on_first_use(value):
    assert probe_default_pool(value) == {
        "error": "FERROLINDE_NUM_THREADS must be a positive whole number of threads (at most 1000000), "
                 f"got '{value}'"}


SMALL_PREDICTION_PROBE = r"""
import json, os, sys
os.environ["FERROLINDE_TESTING"] = "1"
import numpy as np
from ferrolinde import _native
rng = np.random.default_rng(3)
x = rng.standard_normal((600, 4))
y = x[:, 0] - np.abs(x[:, 1]) + 0.1 * rng.standard_normal(600)
fitted = _native.FerrolindeRegressor(n_estimators=30, max_depth=4, n_threads=1)
fitted.fit_arrays(x, y)
fitted.save(sys.argv[1])
# Loaded models have no thread count: they use the default pool's size, 3 here, not built yet.
model = _native.FerrolindeRegressor.load(sys.argv[1])
counts = [_native._testing.boosting_pool_count()]
singles = [model.predict_arrays(x[row:row + 1])[0] for row in range(5)]
few = model.predict_arrays(x[:512]).tolist()
counts.append(_native._testing.boosting_pool_count())
many = model.predict_arrays(x).tolist()
counts.append(_native._testing.boosting_pool_count())
print(json.dumps({"counts": counts, "singles": [v.hex() for v in singles], "few": [v.hex() for v in few],
                  "many": [v.hex() for v in many]}))
"""


def test_small_array_predictions_run_on_the_calling_thread(tmp_path):
    import json
    import subprocess
    import sys
    environment = dict(os.environ, FERROLINDE_NUM_THREADS="3")
    run = subprocess.run([sys.executable, "-c", SMALL_PREDICTION_PROBE, str(tmp_path / "model.json")],
                         capture_output=True, text=True, env=environment, timeout=120)
    assert run.returncode == 0, run.stderr
    probe = json.loads(run.stdout)
    # Up to 512 rows are one chunk of work and never enter a pool; 600 rows do.
    assert probe["counts"] == [1, 1, 2]
    # Same bits on either side of that line.
    assert probe["few"] == probe["many"][:512]
    assert probe["singles"] == probe["many"][:5]
