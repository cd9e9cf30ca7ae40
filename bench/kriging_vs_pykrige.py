"""Ordinary kriging benchmark beside PyKrige, in one run: 5,000 scattered observations kriged onto
10,000 targets from their 50 nearest neighbours, and all-neighbour kriging of 2,000 observations
onto 10,000 targets. Goal: at most 0.5x PyKrige's time, predictions equal within 1e-8 where the
two libraries' models agree.

ferrolinde runs through bench/cpp/kriging_bench.cpp (ordinary_kriging_predict_many on the CPU, its
default pool), built by this script from the static libraries of build/cpp; its time is the best
of --repeats calls. PyKrige runs OrdinaryKriging.execute("points") with backend "loop" and
n_closest_points=50 for the neighbourhood case and backend "vectorized" for all neighbours; its
time is the best of --repeats calls, each thread budget of its BLAS (1, 4 and 8 threads, set through
OPENBLAS_NUM_THREADS / OMP_NUM_THREADS in a child process of its own) measured and the fastest kept:
on a loaded machine its default of one BLAS thread per CPU can be ten times slower than four.

Where the models agree: PyKrige scales its exponential range by 1/3 and its Gaussian range by 4/7
(practical ranges), ferrolinde divides distances by the range itself; the spherical model is the
same in both, and the exponential one agrees with PyKrige's range = 3 x ferrolinde's. Both keep 0
on the matrix diagonal and the nugget everywhere else; PyKrige also zeroes the right-hand side of
a target that coincides with an observation, which random targets never do.

    python bench/kriging_vs_pykrige.py            # full run, writes bench/results/kriging.md
    python bench/kriging_vs_pykrige.py --quick    # small sizes, prints only
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_support import best_of, machine_line, peer_load_line

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
BINARY = ROOT / "build" / "kriging_bench"
SPEED_GOAL = 0.5
AGREEMENT_GOAL = 1e-8
LIBRARIES = ["core", "accelerator", "json", "base"]
NOTE = ("Where the time goes. The neighbourhood case is dominated by PyKrige's Python loop over targets (one"
        " scipy solve each), which ferrolinde replaces by parallel native solves. In the all-neighbour case"
        " PyKrige inverts the (n + 1)-square matrix once and multiplies the inverse by all right-hand sides in one"
        " BLAS matrix product (AVX2/FMA kernels); ferrolinde factorises once by the prescribed scaled-pivot"
        " Doolittle elimination and runs the two triangular sweeps per target, 32 targets per pass over the"
        " factors, in portable code (AVX2 without FMA chosen at load time, so results do not depend on the"
        " machine). Both cost about 2 n^2 flops per target; a triangular sweep reaches a fraction of a tuned"
        " matrix product's speed. On this shared machine PyKrige's default BLAS thread count (one per CPU) was"
        " ten to thirty times slower than four threads under load, so its fastest budget is the one compared.")


def build_binary():
    sources = [HERE / "cpp" / "kriging_bench.cpp"] + [ROOT / "build" / "cpp" / f"libferrolinde_{name}.a" for name in LIBRARIES]
    if BINARY.exists() and all(BINARY.stat().st_mtime >= source.stat().st_mtime for source in sources):
        return
    subprocess.run(["g++", "-std=c++20", "-O2", f"-I{ROOT / 'src'}", str(sources[0]), "-o", str(BINARY),
                    *map(str, sources[1:]), "-ltbb", "-lfmt", "-ldl", "-lpthread"], check=True)


def scattered(observations, targets, seed):
    rng = np.random.default_rng(seed)
    points = rng.uniform(0.0, 100.0, size=(observations, 2))
    values = np.sin(points[:, 0] / 9.0) + np.cos(points[:, 1] / 13.0) + 0.1 * rng.standard_normal(observations)
    return points, values, rng.uniform(0.0, 100.0, size=(targets, 2))


def ferrolinde_run(points, values, targets, model, range_, nugget, sill, neighbors, repeats):
    with tempfile.TemporaryDirectory() as folder:
        source, result = pathlib.Path(folder, "in.bin"), pathlib.Path(folder, "out.bin")
        with open(source, "wb") as out:
            out.write(np.uint64(len(points)).tobytes())
            out.write(np.column_stack([points, values]).astype("<f8").tobytes())
            out.write(np.uint64(len(targets)).tobytes())
            out.write(targets.astype("<f8").tobytes())
        done = subprocess.run([str(BINARY), str(source), str(result), model, repr(range_), repr(nugget), repr(sill),
                               str(neighbors), str(repeats)], check=True, capture_output=True, text=True)
        seconds = json.loads(done.stdout.strip().splitlines()[-1])["seconds"]
        mean_variance = np.fromfile(result, dtype="<f8").reshape(-1, 2)
    return seconds, mean_variance[:, 0], mean_variance[:, 1]


def pykrige_run(points, values, targets, model, range_, nugget, sill, neighbors, repeats):
    from pykrige.ok import OrdinaryKriging

    pykrige_range = {"exponential": 3.0 * range_, "spherical": range_}[model]
    kriging = OrdinaryKriging(points[:, 0], points[:, 1], values, variogram_model=model,
                              variogram_parameters={"sill": sill + nugget, "range": pykrige_range, "nugget": nugget},
                              exact_values=True)
    if neighbors:
        call = lambda: kriging.execute("points", targets[:, 0], targets[:, 1], backend="loop", n_closest_points=neighbors)
    else:
        call = lambda: kriging.execute("points", targets[:, 0], targets[:, 1], backend="vectorized")
    seconds, (mean, variance) = best_of(repeats, call)
    return seconds, np.asarray(mean), np.asarray(variance)


BLAS_THREADS = (1, 4, 8)


def pykrige_child(arguments):
    """Runs pykrige_run in a child with the BLAS thread budget of the arguments; prints its time."""
    source, result, threads, settings = arguments
    data = np.load(source)
    seconds, mean, variance = pykrige_run(data["points"], data["values"], data["targets"], **json.loads(settings))
    np.save(result, np.column_stack([mean, variance]))
    print(json.dumps({"seconds": seconds}))


def pykrige_best(points, values, targets, settings):
    """The fastest of the BLAS thread budgets, with its predictions and the budget."""
    best = None
    with tempfile.TemporaryDirectory() as folder:
        source = pathlib.Path(folder, "data.npz")
        np.savez(source, points=points, values=values, targets=targets)
        for threads in BLAS_THREADS:
            result = pathlib.Path(folder, f"out{threads}.npy")
            env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
                       MKL_NUM_THREADS=str(threads))
            done = subprocess.run([sys.executable, __file__, "--pykrige-child", str(source), str(result), str(threads),
                                   json.dumps(settings)], env=env, check=True, capture_output=True, text=True)
            seconds = json.loads(done.stdout.strip().splitlines()[-1])["seconds"]
            if best is None or seconds < best[0]:
                mean_variance = np.load(result)
                best = (seconds, mean_variance[:, 0], mean_variance[:, 1], threads)
    return best


def case(name, observations, targets, neighbors, model, repeats, seed):
    points, values, where = scattered(observations, targets, seed)
    settings = dict(model=model, range_=12.0, nugget=0.01, sill=1.0, neighbors=neighbors, repeats=repeats)
    ours, our_mean, our_variance = ferrolinde_run(points, values, where, **settings)
    theirs, their_mean, their_variance, threads = pykrige_best(points, values, where, settings)
    return {
        "name": name, "observations": observations, "targets": targets, "neighbors": neighbors or "all", "model": model,
        "ferrolinde_s": ours, "pykrige_s": theirs, "pykrige_blas_threads": threads, "ratio": ours / theirs,
        "max_abs_mean_difference": float(np.max(np.abs(our_mean - their_mean))),
        "max_abs_variance_difference": float(np.max(np.abs(our_variance - their_variance))),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--pykrige-child", nargs=4)
    options = parser.parse_args()
    if options.pykrige_child:
        pykrige_child(options.pykrige_child)
        return
    build_binary()
    import pykrige

    scale = 10 if options.quick else 1
    repeats = 1 if options.quick else options.repeats
    load_before = os.getloadavg()
    started = time.perf_counter()
    cases = [
        case("50 nearest neighbours", 5000 // scale, 10000 // scale, 50, "spherical", repeats, 1),
        case("50 nearest neighbours", 5000 // scale, 10000 // scale, 50, "exponential", repeats, 2),
        case("all neighbours", 2000 // scale, 10000 // scale, 0, "spherical", repeats, 3),
        case("all neighbours", 2000 // scale, 10000 // scale, 0, "exponential", repeats, 4),
    ]
    wall = time.perf_counter() - started
    load_after = os.getloadavg()
    for row in cases:
        print(json.dumps(row), flush=True)
    if options.quick:
        return
    lines = [
        "# Ordinary kriging beside PyKrige",
        "",
        f"Goal: ferrolinde at most {SPEED_GOAL}x PyKrige's time; predictions equal within {AGREEMENT_GOAL:g} where the"
        " models agree (spherical with the same range; exponential with PyKrige's range = 3 x ours).",
        "",
        f"- {machine_line()[2:]}",
        f"- Python {sys.version.split()[0]}, numpy {np.__version__}, PyKrige {pykrige.__version__}",
        f"- {peer_load_line(load_before, load_after)}",
        f"- Wall time of the whole benchmark: {wall:.0f} s; times are the best of {repeats} calls",
        "- ferrolinde: `ordinary_kriging_predict_many` on its default pool, through bench/cpp/kriging_bench.cpp;"
        " PyKrige: `OrdinaryKriging.execute('points')`, backend 'loop' with n_closest_points for the neighbourhood"
        " and 'vectorized' for all neighbours.",
        "",
        "| case | model | observations | targets | ferrolinde s | PyKrige s (BLAS threads) | ratio | goal met |"
        " max abs mean diff | max abs variance diff |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in cases:
        met = row["ratio"] <= SPEED_GOAL and row["max_abs_mean_difference"] <= AGREEMENT_GOAL
        lines.append(f"| {row['name']} | {row['model']} | {row['observations']} | {row['targets']} | "
                     f"{row['ferrolinde_s']:.3f} | {row['pykrige_s']:.3f} ({row['pykrige_blas_threads']}) | {row['ratio']:.3f} | {'yes' if met else 'no'} | "
                     f"{row['max_abs_mean_difference']:.2e} | {row['max_abs_variance_difference']:.2e} |")
    lines += ["", NOTE]
    (RESULTS / "kriging.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
