"""Geostatistics benchmark beside its peers, each measurement in a child process of its own (peak
resident memory is the child's VmHWM):

- the empirical semivariogram of 10,000 points in 20 bins, beside GSTools' vario_estimate;
- the weighted least-squares variogram fit over 4 kernels x 30^3 candidates and 20 bins, beside a
  vectorised numpy grid search (GSTools fits by curve_fit, not by a grid);
- 100,000 x 100,000 nearest neighbours with k = 10, beside scipy's cKDTree (all workers);
- the nearest-neighbour Gaussian process with 50,000 training points, 100,000 queries and k = 16,
  beside cKDTree neighbours and a batched numpy solve (neither PyKrige nor GSTools has one);
- neighbourhood kriging of 5,000 observations onto a 100 x 100 grid with 50 neighbours, beside
  PyKrige's moving-window kriging (its "loop" backend), whose exponential range is the practical one:
  it is given three times ours so that both use the same variogram.

    python bench/geostats.py            # full run, writes bench/results/geostats.md
    python bench/geostats.py --quick    # small smoke run (prints, writes no results)
"""

from __future__ import annotations

import json
import os
import pathlib
import sys
import time

import numpy as np

from bench_support import best_of, options_unless_child, peak_rss_mb, run_children, run_header

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results" / "geostats.md"
REPEATS = 3

# name: (goal seconds, description)
GOALS = {
    "semivariogram_10k": (2.0, "semivariogram, n = 10,000, 20 bins"),
    "wls_fit_108k": (1.0, "WLS fit, 4 x 30^3 candidates, 20 bins"),
    "neighbors_100k": (3.0, "neighbours 100,000 x 100,000, k = 10"),
    "nngp_50k_100k": (5.0, "NNGP 50,000 training, 100,000 queries, k = 16"),
    "kriging_5000_grid": (1.0, "neighbourhood kriging 5,000 onto 100 x 100, 50 neighbours"),
}


def scale(quick: bool, n: int) -> int:
    return max(n // 20, 200) if quick else n


def semivariogram(quick: bool) -> dict:
    from ferrolinde import _native
    import gstools

    n = scale(quick, 10_000)
    rng = np.random.default_rng(1)
    coords = rng.uniform(0, 100, size=(n, 2))
    values = np.sin(coords[:, 0] / 10) + rng.normal(0, 0.1, n)
    base = peak_rss_mb()
    ours, text = best_of(REPEATS, lambda: _native.geostats_empirical_semivariogram_value(coords, values, 20, 50.0))
    peak = peak_rss_mb()
    edges = np.linspace(0, 50.0, 21)
    peer, (centers, gamma) = best_of(REPEATS, lambda: gstools.vario_estimate(coords.T, values, edges))
    bins = json.loads(text)
    # GSTools bins pairs with lower <= h < upper; both average 0.5 (z_i - z_j)^2 over the bin.
    difference = max(abs(b["semivariance"] - g) / g for b, g in zip(bins, gamma))
    return dict(n=n, ours=ours, peak=peak, base=base, peer=peer, detail=f"{n * (n - 1) // 2:,} pairs; peak {peak:.0f} MB against {base:.0f} MB before the call "
                f"(pairs are streamed in blocks, never held); largest relative bin difference to GSTools {difference:.1e}")


def wls_fit(quick: bool) -> dict:
    from ferrolinde import _native

    side = 8 if quick else 30
    centers = np.linspace(0.25, 9.75, 20)
    bins = [dict(lag_start=c - 0.25, lag_end=c + 0.25, lag_center=c, semivariance=0.1 + 2 * (1 - np.exp(-c / 3)),
                 pair_count=100.0 + i) for i, c in enumerate(centers)]
    kernels = ["exponential", "squared_exponential", "matern_3_2", "matern_5_2"]
    ranges, sills, nuggets = list(np.linspace(0.5, 8, side)), list(np.linspace(0.5, 4, side)), list(np.linspace(0, 0.5, side))
    ours, text = best_of(REPEATS, lambda: _native.geostats_fit_variogram_wls_value(bins, kernels, ranges, sills, nuggets, "cpu"))
    peak = peak_rss_mb()

    def numpy_grid():
        h = centers[None, :] / np.array(ranges)[:, None]
        s3, s5 = 1.7320508075688772 * h, 2.23606797749979 * h
        rho = np.stack([np.exp(-h), np.exp(-h * h), np.exp(-s3) * (s3 + 1), np.exp(-s5) * (s5 * s5 / 3 + s5 + 1)])
        gamma = np.array([b["semivariance"] for b in bins])
        counts = np.array([b["pair_count"] for b in bins])
        model = (np.array(nuggets)[None, None, None, :, None]
                 + np.array(sills)[None, None, :, None, None] * (1 - rho)[:, :, None, None, :])
        sse = (counts * (gamma - model) ** 2).sum(-1)
        return np.unravel_index(np.argmin(sse), sse.shape), sse.min()

    peer, (best, sse) = best_of(REPEATS, numpy_grid)
    fit = json.loads(text)
    return dict(n=4 * side ** 3, ours=ours, peak=peak, peer=peer,
                detail=f"same choice as numpy: {fit['range'] == ranges[best[1]] and fit['sill'] == sills[best[2]]}, sse {fit['weighted_sse']:.6g} vs {sse:.6g}")


def neighbors(quick: bool) -> dict:
    from ferrolinde import _native
    from scipy.spatial import cKDTree

    n = scale(quick, 100_000)
    rng = np.random.default_rng(2)
    coords, targets = rng.uniform(0, 1000, size=(n, 2)), rng.uniform(0, 1000, size=(n, 2))
    ours, found = best_of(REPEATS, lambda: _native.geostats_deterministic_neighbors_value(coords, targets, 10))
    peak = peak_rss_mb()
    peer, (_, index) = best_of(REPEATS, lambda: cKDTree(coords).query(targets, k=10, workers=-1))
    same = float(np.mean(np.array(found) == index))
    return dict(n=n, ours=ours, peak=peak, peer=peer, detail=f"share of entries equal to cKDTree's: {same:.6f}")


def nngp(quick: bool) -> dict:
    from ferrolinde import _native
    from scipy.spatial import cKDTree

    n, m = scale(quick, 50_000), scale(quick, 100_000)
    rng = np.random.default_rng(3)
    train, queries = rng.uniform(0, 100, size=(n, 2)), rng.uniform(0, 100, size=(m, 2))
    y = np.sin(train[:, 0] / 7) + np.cos(train[:, 1] / 5)

    def ours_call():
        model = _native.NearestNeighborGPRegressor(range=5.0, nugget=0.01, n_neighbors=16)
        model.fit(train, y)
        return model.predict(queries)

    ours, (means, _, _) = best_of(REPEATS, ours_call)
    peak = peak_rss_mb()

    def numpy_call():
        _, index = cKDTree(train).query(queries, k=16, workers=-1)
        p = train[index]
        d = np.sqrt(((p[:, :, None, :] - p[:, None, :, :]) ** 2).sum(-1))
        big_k = np.exp(-d / 5.0) + 0.01 * np.eye(16)
        small_k = np.exp(-np.sqrt(((p - queries[:, None, :]) ** 2).sum(-1)) / 5.0)
        w = np.linalg.solve(big_k, small_k[..., None])[..., 0]
        return y.mean() + (w * (y[index] - y.mean())).sum(-1)

    peer, reference = best_of(REPEATS, numpy_call)
    return dict(n=n, ours=ours, peak=peak, peer=peer,
                detail=f"largest mean difference to numpy {np.max(np.abs(np.array(means) - reference)):.1e}")


def kriging(quick: bool) -> dict:
    from ferrolinde import _native
    from pykrige.ok import OrdinaryKriging

    n, side = scale(quick, 5000), 20 if quick else 100
    rng = np.random.default_rng(4)
    points = rng.uniform(0, 100, size=(n, 2))
    values = np.sin(points[:, 0] / 9) + 0.5 * np.cos(points[:, 1] / 13)
    observations = [tuple(row) for row in np.column_stack([points, values])]
    axis = np.linspace(0, 100, side)
    targets = [(x, y) for y in axis for x in axis]
    ours, result = best_of(REPEATS, lambda: _native.utility_ordinary_kriging_predict_detailed(
        observations, targets, range=20.0, nugget=0.01, sill=1.0, max_neighbors=50))
    peak = peak_rss_mb()
    model = OrdinaryKriging(points[:, 0], points[:, 1], values, variogram_model="exponential",
                            variogram_parameters={"sill": 1.01, "range": 60.0, "nugget": 0.01})
    grid = np.array(targets)
    peer, (z, _) = best_of(1, lambda: model.execute("points", grid[:, 0], grid[:, 1], n_closest_points=50, backend="loop"))
    difference = np.max(np.abs(np.array([row[2] for row in result]) - z))
    return dict(n=n, ours=ours, peak=peak, peer=peer, detail=f"largest prediction difference to PyKrige {difference:.1e}")


CHILDREN = {"semivariogram_10k": semivariogram, "wls_fit_108k": wls_fit, "neighbors_100k": neighbors,
            "nngp_50k_100k": nngp, "kriging_5000_grid": kriging}


def child(name: str, quick: bool) -> dict:
    try:
        return CHILDREN[name](quick)
    except Exception as error:  # a peer or a function that is missing is reported, not fatal
        return dict(failed=f"{type(error).__name__}: {error}")


def main() -> None:
    options = options_unless_child(child)
    if options is None:
        return
    load_before, start = os.getloadavg(), time.perf_counter()
    results = run_children(__file__, list(GOALS), options.quick)
    wall, load_after = time.perf_counter() - start, os.getloadavg()
    if options.quick:
        return
    import gstools
    import pykrige
    import scipy

    lines = ["# Geostatistics benchmark", ""]
    lines += run_header(load_before, load_after, wall, [f"numpy {np.__version__}", f"scipy {scipy.__version__}",
                                                        f"PyKrige {pykrige.__version__}", f"GSTools {gstools.__version__}"])
    lines += ["", f"Times are the shortest of {REPEATS} runs (PyKrige: one run); peak MB is the child's VmHWM.", "",
              "| measurement | ferrolinde s | peak MB | peer | peer s | ratio | goal | status |",
              "|---|---:|---:|---|---:|---:|---|---|"]
    peers = {"semivariogram_10k": "GSTools", "wls_fit_108k": "numpy grid", "neighbors_100k": "scipy cKDTree",
             "nngp_50k_100k": "cKDTree + numpy", "kriging_5000_grid": "PyKrige loop"}
    notes = []
    for name, (goal, description) in GOALS.items():
        result = results[name]
        if "failed" in result:
            lines.append(f"| {description} | failed |  | {peers[name]} |  |  | < {goal} s | not run |")
            notes.append(f"- {name}: {result['failed']}")
            continue
        status = "met" if result["ours"] < goal else f"missed by {result['ours'] / goal:.1f}x"
        lines.append(f"| {description} | {result['ours']:.3f} | {result['peak']:.0f} | {peers[name]} | "
                     f"{result['peer']:.3f} | {result['ours'] / result['peer']:.2f} | < {goal} s | {status} |")
        notes.append(f"- {name}: {result['detail']}")
    lines += ["", "ratio: ferrolinde's time over the peer's.", "", *notes, ""]
    RESULTS.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
