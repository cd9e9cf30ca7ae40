"""The geostatistics on the WebGPU backend (the software adapter), in a child process: the
accelerated distances of the semivariogram, the neighbour search, the Gaussian-process neighbours
and the dense-layer evaluation of the variogram fit, each against the CPU path."""

import pytest

from webgpu_helpers import webgpu_backends_child

CHILD = r"""
import json
import numpy as np
from ferrolinde import _native

out = {"available": _native.deep_available_backends_value()}
if "webgpu" in out["available"]:
    rng = np.random.default_rng(12)
    # An integer lattice far from the origin: after centring, the single-precision squared
    # distances are exact, so both paths bin every pair alike; the values sit near 1e4, where a
    # single-precision semivariance would lose most of its digits.
    side = np.arange(15.0)
    lattice = np.array([[x, y] for y in side for x in side]) + 1e6
    values = 1e4 + rng.normal(0, 0.5, len(lattice))
    out["semivariogram"] = [json.loads(_native.geostats_empirical_semivariogram_value(
        lattice, values, 11, None, 0.0, 1.0, backend)) for backend in ("cpu", "webgpu")]
    coords = rng.uniform(0, 100, size=(400, 2)) + 5e5
    targets = rng.uniform(0, 100, size=(60, 2)) + 5e5
    out["neighbors"] = [_native.geostats_deterministic_neighbors_value(coords, targets, 6, backend)
                        for backend in ("cpu", "webgpu")]
    y = np.sin(coords[:, 0] / 10) + np.cos(coords[:, 1] / 7)
    gp = []
    for backend in ("cpu", "webgpu"):
        model = _native.NearestNeighborGPRegressor(range=15.0, nugget=0.01, n_neighbors=8, backend=backend)
        model.fit(coords, y)
        gp.append([model.backend(), *model.predict(targets)])
    out["gp"] = gp
    centers = np.linspace(0.25, 4.75, 10)
    bins = [dict(lag_start=c - 0.25, lag_end=c + 0.25, lag_center=c, semivariance=0.2 + 1.3 * (1 - np.exp(-c / 1.7)),
                 pair_count=10.0 + i) for i, c in enumerate(centers)]
    grid = (["exp", "rbf", "matern32", "matern52"], list(np.linspace(0.5, 3, 6)), list(np.linspace(0.5, 2, 10)),
            [0.0, 0.1, 0.2, 0.3])
    out["fit"] = [json.loads(_native.geostats_fit_variogram_wls_value(bins, *grid, backend))
                  for backend in ("cpu", "webgpu")]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    return webgpu_backends_child(CHILD, timeout=600)


def test_semivariances_are_the_same_on_both_paths(webgpu_run):
    cpu, webgpu = webgpu_run["semivariogram"]
    assert cpu == webgpu


def test_neighbours_are_the_same_on_both_paths(webgpu_run):
    cpu, webgpu = webgpu_run["neighbors"]
    assert cpu == webgpu


def test_gp_predictions_agree(webgpu_run):
    (cpu_backend, cpu_means, cpu_variances, cpu_neighbors), (gpu_backend, means, variances, neighbors) = \
        webgpu_run["gp"]
    assert (cpu_backend, gpu_backend) == ("cpu", "webgpu")
    assert neighbors == cpu_neighbors
    # The neighbours are the same, and the local solves run in double precision on both paths.
    assert means == pytest.approx(cpu_means, abs=1e-12)
    assert variances == pytest.approx(cpu_variances, abs=1e-12)


def test_variogram_fit_agrees_within_single_precision(webgpu_run):
    cpu, webgpu = webgpu_run["fit"]
    assert (webgpu["kernel"], webgpu["range"], webgpu["sill"], webgpu["nugget"]) == \
        (cpu["kernel"], cpu["range"], cpu["sill"], cpu["nugget"])
    assert webgpu["weighted_sse"] == pytest.approx(cpu["weighted_sse"], rel=1e-4, abs=1e-6)
