"""Ctrl-C during the long geostatistics and spatial-regression fits: SIGINT one second into a fit that
would run for well over ten seconds raises KeyboardInterrupt within two seconds of the signal, and
the object still predicts exactly as it did before the interrupted call (each case in a child
process, which ends as soon as the fit is stopped). The placebo runs of the causal analysis stop the
same way."""
import json
import subprocess
import sys

import pytest

SCRIPT = r"""
import json, os, signal, threading, time
import numpy as np
from ferrolinde import _native as native

{setup}
before = predict()
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    long_fit()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
elapsed = time.perf_counter() - start
print(json.dumps({{"outcome": outcome, "elapsed": elapsed, "same": predict() == before}}))
"""

# Ten million points: the duplicate check and the k-d tree build take about 18 s on a fast machine.
NEAREST_NEIGHBOR_GP = """
rng = np.random.default_rng(0)
model = native.NearestNeighborGPRegressor(n_neighbors=8)
small = rng.uniform(0.0, 10.0, size=(50, 2))
model.fit(small, np.sin(small[:, 0]) + small[:, 1])
queries = rng.uniform(0.0, 10.0, size=(20, 2))
big = rng.uniform(0.0, 1.0e4, size=(10_000_000, 2))
big_y = rng.normal(size=len(big))

def predict():
    return model.predict(queries)

def long_fit():
    model.fit(big, big_y)
"""


# A 200 x 200 rook lattice: 361 sparse factorisations of 40,000 units, about 27 s on a fast machine.
# At 600 x 600 (360,000 units) a single factorisation takes seconds, so the stop has to end one midway.
SPATIAL_LAG = """
def lattice(side):
    index = np.arange(side * side).reshape(side, side)
    rows, cols = [], []
    for a, b in ((index[:, :-1], index[:, 1:]), (index[:-1, :], index[1:, :])):
        rows += a.ravel().tolist() + b.ravel().tolist()
        cols += b.ravel().tolist() + a.ravel().tolist()
    return native.SpatialWeights(side * side, side * side, rows, cols, [1.0] * len(rows))

rng = np.random.default_rng(1)
small_w = lattice(8)
small_x = rng.normal(size=(64, 2))
model = native.SpatialLagRegressor()
model.fit(small_x, small_x @ [1.0, -2.0] + rng.normal(size=64), small_w)
big_w = lattice(BIG_SIDE)
big_x = rng.normal(size=(BIG_SIDE * BIG_SIDE, 2))
big_y = big_x @ [1.0, -2.0] + rng.normal(size=len(big_x))

def predict():
    return (model.predict(small_x, small_w), model.coefficients(), model.intercept(), model.diagnostics_json())

def long_fit():
    model.fit(big_x, big_y, big_w)
"""


def spatial_lag(side):
    """The spatial lag case on a side x side lattice."""
    return SPATIAL_LAG.replace("BIG_SIDE", str(side))


# A design summary asked for a billion placebos (hours of work): stateless, so "predict" is a small
# placebo run that must give the same list before and after.
DESIGN_PLACEBOS = """
rows = [(f"store-{unit}", f"t{period:02d}", 5.0 * unit + 0.1 * ((unit * 7 + period * 3) % 11), False, {},
         None, None, None) for unit in range(40) for period in range(12)]

def predict():
    return native.geo_causal_spatial_placebos(
        [r[:3] + (r[0] == "store-0" and r[1] >= "t06",) + r[4:] for r in rows], [], "t06", 3, 5)

def long_fit():
    native.geo_causal_design_summary(rows, [], "t06", 0, 4, 10**9)
"""


@pytest.mark.parametrize("setup", [NEAREST_NEIGHBOR_GP, spatial_lag(200), spatial_lag(600), DESIGN_PLACEBOS],
                         ids=["NearestNeighborGPRegressor", "SpatialLagRegressor", "SpatialLagRegressor-360000-units",
                              "geo_causal_design_summary"])
def test_sigint_stops_a_long_fit_and_keeps_the_fitted_model(setup):
    run = subprocess.run([sys.executable, "-c", SCRIPT.format(setup=setup)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted", result
    assert result["elapsed"] < 3.0, result  # the signal comes at 1 s
    assert result["same"], result
