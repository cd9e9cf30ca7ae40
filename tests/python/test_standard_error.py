"""What the library writes to standard error: nothing, except the lines the README names (the fit
profile line under FERROLINDE_PROFILE_FIT and the long-short transformer's progress lines). Each
case runs in a fresh interpreter, because some writes happen once per process."""

import os
import subprocess
import sys
import textwrap

import pytest

FAMILIES = textwrap.dedent("""
    import json
    import numpy as np
    import ferrolinde as fl

    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 4))
    y = x[:, 0] + rng.normal(size=3000)
    regressor = fl.FerrolindeRegressor(n_estimators=20)          # n_threads=None: the default pool size
    regressor.fit_arrays(x, y)
    regressor.predict_arrays(x)
    classifier = fl.FerrolindeClassifier(n_estimators=5)
    classifier.fit_arrays(x, (y > 0).astype(float))
    classifier.predict_proba_arrays(x)
    rows = [("s", str(day), float(v)) for day, v in zip(np.arange("2024-01-01", "2024-04-01", dtype="datetime64[D]"), y)]
    frame = fl.ForecastFrame(rows, "D")
    lag = fl.FerrolindeLagForecaster(lags=[1, 7], n_estimators=20)
    lag.fit(frame)
    lag.predict(7)
    fl.Node2VecEncoder(dim=4, seed=1).fit(4, [(0, 1), (1, 2), (2, 3), (3, 0)])
    fl.accelerator_capabilities_value()
    print("done")
""")

LONG_SHORT = textwrap.dedent("""
    import numpy as np
    import ferrolinde as fl

    frame = fl.GraphTemporalFrame.from_numpy(
        ["n0", "n1", "n2"], list(range(12)), 10 + np.sin(0.7 * np.arange(12)[:, None] + np.arange(3)[None, :]),
        [0, 1, 2, 3], [1, 2, 0], [0.5, 0.75, 1.0], 2, "weekly")
    model = fl.PaperGraphTransformerForecaster("long_short_fusion", lookback=6, hidden_size=4, attention_heads=2,
                                               experts=2, periodicity=4, recent_window=3, epochs=2, batch_size=2)
    model.fit(frame)
    print("done")
""")


def run(script, cpus=None, **environment):
    env = {key: value for key, value in os.environ.items()
           if key not in ("FERROLINDE_TESTING", "FERROLINDE_PROFILE_FIT", "FERROLINDE_NUM_THREADS")}
    env.update(environment)
    if cpus is not None:
        # Restrict the child to some processors before the extension starts its pools, as a container,
        # a CPU set or `taskset` does.
        script = f"import os\nos.sched_setaffinity(0, {sorted(cpus)!r})\n" + script
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip().endswith("done")
    return completed.stderr


def test_fits_and_predictions_write_nothing():
    assert run(FAMILIES) == ""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs a processor to leave out")
def test_nothing_either_when_the_process_may_use_fewer_processors_than_the_machine_has():
    assert run(FAMILIES, cpus=sorted(os.sched_getaffinity(0))[:2]) == ""


def test_the_fit_profile_writes_one_line_per_boosted_fit():
    script = FAMILIES.split("classifier =")[0] + "print('done')\n"
    lines = run(script, FERROLINDE_PROFILE_FIT="1").splitlines()
    assert len(lines) == 1 and lines[0].startswith("ferrolinde_fit_profile label=") and " total_ms=" in lines[0]


PROFILED_FITS = {
    "regressor": ("fl.FerrolindeRegressor(n_estimators=3).fit_arrays(x, y)", 1),
    "quantile_set": ("fl.QuantileRegressorSet([0.1, 0.5, 0.9], n_estimators=3).fit(x, y)", 3),
    "lag_forecaster": ("fl.FerrolindeLagForecaster(lags=[1, 7], n_estimators=3).fit(frame)", 1),
    "classifier": ("fl.FerrolindeClassifier(n_estimators=3).fit_arrays(x, (y > 0).astype(float))", 0),
    "ranker": ("fl.FerrolindeRanker(n_estimators=3).fit_arrays(x, (y > 0).astype(float), [1000] * 3)", 0),
}


@pytest.mark.parametrize("fit, expected", PROFILED_FITS.values(), ids=PROFILED_FITS.keys())
def test_the_fit_profile_writes_one_line_per_boosted_regressor_fit_and_none_for_classifier_or_ranker(fit, expected):
    setup = FAMILIES.split("regressor =")[0] + FAMILIES[FAMILIES.index("rows = "):FAMILIES.index("lag = ")]
    lines = run(setup + fit + "\nprint('done')\n", FERROLINDE_PROFILE_FIT="").splitlines()
    assert len(lines) == expected
    assert all(line.startswith("ferrolinde_fit_profile label=booster_fit total_ms=") for line in lines)


def test_the_long_short_transformer_writes_its_progress_lines_only():
    lines = run(LONG_SHORT).splitlines()
    assert lines and all(line.startswith("LSTTN ") for line in lines)
    assert lines[0] == "LSTTN pretrain epoch 1/1 window 1/2 (1/2)"
    assert any(line.startswith("LSTTN caching frozen MST patch representations") for line in lines)
    assert lines[-1].startswith("LSTTN supervised epoch 2/2 batch ")
