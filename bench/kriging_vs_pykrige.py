"""Ordinary kriging benchmark beside PyKrige, side by side on the same pinned cores: all-neighbour
kriging of 2,000 scattered observations onto a 100 x 100 grid, and kriging of 5,000 observations onto
the same grid from their 50 nearest neighbours, each with a spherical and an exponential variogram.
Goals: all neighbours at most 0.7x PyKrige's time, neighbourhoods at most 0.5x; predictions equal within
1e-8 where the two libraries' models agree.

Each case runs in a child of its own, pinned with taskset to --threads cores (default 2), with
ferrolinde's pool, the BLAS and OpenMP sized to that many threads and OPENBLAS_CORETYPE /
OPENBLAS_L2_SIZE removed. Inside it the contenders take turns, one call each per round, --repeats
rounds after a warm-up round, and a time is the median of its rounds:
- ferrolinde: `utility_ordinary_kriging_predict_detailed` from Python lists of tuples to its list of
  (x, y, mean, variance, weights, neighbour indices) tuples, conversions included;
- ferrolinde's kriging alone: ordinary_kriging_predict_many through bench/cpp/kriging_bench.cpp (built
  by this script from the static libraries of build/cpp), the time it reports for itself;
- PyKrige: OrdinaryKriging.execute("points") with backend "vectorized" for all neighbours (one inverse
  and one BLAS product for every target) and "loop" with n_closest_points=50 for neighbourhoods, from
  numpy arrays to its mean and variance arrays.

Where the models agree: PyKrige scales its exponential range by 1/3 (practical range), ferrolinde
divides distances by the range itself; the spherical model is the same in both, and the exponential one
agrees with PyKrige's range = 3 x ferrolinde's. Both keep 0 on the matrix diagonal and the nugget
everywhere else; PyKrige also zeroes the right-hand side of a target that coincides with an
observation, which the grid never does here.

    python bench/kriging_vs_pykrige.py                 # full run, writes bench/results/kriging.md
    python bench/kriging_vs_pykrige.py --threads 2 8   # several thread counts
    python bench/kriging_vs_pykrige.py --quick         # small sizes, prints only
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

from bench_support import (blas_kernels, interleaved_timings, median, peer_load_line, pinned_child_result,
                           run_header)

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
BINARY = ROOT / "build" / "kriging_bench"
ALL_NEIGHBOUR_GOAL = 0.7
NEIGHBOURHOOD_GOAL = 0.5
AGREEMENT_GOAL = 1e-8
LIBRARIES = ["core", "accelerator", "json", "base"]
RANGE, NUGGET, SILL = 12.0, 0.01, 1.0


def build_binary():
    sources = [HERE / "cpp" / "kriging_bench.cpp"] + [ROOT / "build" / "cpp" / f"libferrolinde_{name}.a" for name in LIBRARIES]
    if BINARY.exists() and all(BINARY.stat().st_mtime >= source.stat().st_mtime for source in sources):
        return
    subprocess.run(["g++", "-std=c++20", "-O2", f"-I{ROOT / 'src'}", str(sources[0]), "-o", str(BINARY),
                    *map(str, sources[1:]), "-ltbb", "-lfmt", "-ldl", "-lpthread"], check=True)


def problem(observations: int, side: int, seed: int):
    rng = np.random.default_rng(seed)
    points = rng.uniform(0.0, 100.0, size=(observations, 2))
    values = np.sin(points[:, 0] / 9.0) + np.cos(points[:, 1] / 13.0) + 0.1 * rng.standard_normal(observations)
    axis = (np.arange(side) + 0.5) * (100.0 / side)
    grid = np.array([(x, y) for y in axis for x in axis])
    return points, values, grid


def child(case: dict, repeats: int) -> dict:
    """The timings of one case (this process is already pinned and sized)."""
    from ferrolinde import _native as native
    from pykrige.ok import OrdinaryKriging

    points, values, grid = problem(case["observations"], case["side"], case["seed"])
    model, neighbors = case["model"], case["neighbors"]
    observations = [(float(x), float(y), float(v)) for (x, y), v in zip(points, values)]
    targets = [(float(x), float(y)) for x, y in grid]
    options = dict(range=RANGE, nugget=NUGGET, sill=SILL, variogram_model=model)
    if neighbors:
        options["max_neighbors"] = neighbors

    def ours():
        rows = native.utility_ordinary_kriging_predict_detailed(observations, targets, **options)
        return np.array([row[2] for row in rows]), np.array([row[3] for row in rows])

    core_seconds = []
    folder = tempfile.TemporaryDirectory()
    source, result = pathlib.Path(folder.name, "in.bin"), pathlib.Path(folder.name, "out.bin")
    with open(source, "wb") as out:
        out.write(np.uint64(len(points)).tobytes())
        out.write(np.column_stack([points, values]).astype("<f8").tobytes())
        out.write(np.uint64(len(grid)).tobytes())
        out.write(grid.astype("<f8").tobytes())

    def core():
        done = subprocess.run([str(BINARY), str(source), str(result), model, repr(RANGE), repr(NUGGET), repr(SILL),
                               str(neighbors), "1"], check=True, capture_output=True, text=True)
        core_seconds.append(json.loads(done.stdout.strip().splitlines()[-1])["seconds"])

    pykrige_range = {"exponential": 3.0 * RANGE, "spherical": RANGE}[model]
    kriging = OrdinaryKriging(points[:, 0], points[:, 1], values, variogram_model=model,
                              variogram_parameters={"sill": SILL + NUGGET, "range": pykrige_range, "nugget": NUGGET},
                              exact_values=True)

    def peer():
        if neighbors:
            mean, variance = kriging.execute("points", grid[:, 0], grid[:, 1], backend="loop",
                                             n_closest_points=neighbors)
        else:
            mean, variance = kriging.execute("points", grid[:, 0], grid[:, 1], backend="vectorized")
        return np.asarray(mean), np.asarray(variance)

    load_before = os.getloadavg()
    times, results = interleaved_timings(repeats, {"ferrolinde": ours, "core": core, "pykrige": peer})
    load_after = os.getloadavg()
    folder.cleanup()
    (our_mean, our_variance), (their_mean, their_variance) = results["ferrolinde"], results["pykrige"]
    return {
        **case,
        "ferrolinde_s": median(times["ferrolinde"]), "core_s": median(core_seconds[1:]),
        "pykrige_s": median(times["pykrige"]),
        "round_ratios": [a / b for a, b in zip(times["ferrolinde"], times["pykrige"])],
        "max_abs_mean_difference": float(np.max(np.abs(our_mean - their_mean))),
        "max_abs_variance_difference": float(np.max(np.abs(our_variance - their_variance))),
        "load_before": load_before, "load_after": load_after, "blas": blas_kernels(),
    }


def cases(quick: bool):
    scale = 4 if quick else 1
    side = 100 // scale
    out = []
    for seed, model in ((3, "spherical"), (4, "exponential")):
        out.append({"name": "all neighbours", "observations": 2000 // scale, "side": side, "neighbors": 0,
                    "model": model, "seed": seed})
    for seed, model in ((1, "spherical"), (2, "exponential")):
        out.append({"name": "50 nearest neighbours", "observations": 5000 // scale, "side": side, "neighbors": 50,
                    "model": model, "seed": seed})
    return out


# Where the all-neighbour time goes (from the "kriging alone" column); kept with the figures.
NOTES = [
    "- All neighbours: PyKrige inverts the 2,001-square system once and multiplies the inverse by all",
    "  right-hand sides in one BLAS matrix product; ferrolinde factorises once by Doolittle elimination with",
    "  scaled partial pivoting and solves each target by the two triangular sweeps, 32 targets per pass over",
    "  the factors (fused multiply-subtract, the same bits on every machine). Both do about n^2 = 4 million",
    "  multiply-adds per target, and the kriging alone runs them at a rate close to the BLAS product's, so it",
    "  takes about PyKrige's whole time. The Python layer then builds 10,000 tuples holding every target's",
    "  2,000 weights and 2,000 neighbour indices (some 20 million float objects): about 40 % more.",
    "  With that layer alone near 0.4x of PyKrige's time, 0.7x would need the solves about three times",
    "  faster than a tuned matrix product doing the same multiply-adds: the goal is out of reach for a",
    "  result that carries every weight as a Python float.",
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[2])
    parser.add_argument("--child")
    options = parser.parse_args()
    if options.child:
        print(json.dumps(child(json.loads(options.child), options.repeats)))
        return
    build_binary()
    import pykrige

    load_before = os.getloadavg()
    started = time.perf_counter()
    rows = []
    for threads in options.threads:
        for case in cases(options.quick):
            row = pinned_child_result([__file__, "--child", json.dumps(case), "--repeats", str(options.repeats)],
                                      threads)
            row["threads"] = threads
            rows.append(row)
            print(json.dumps(row), flush=True)
    wall = time.perf_counter() - started
    load_after = os.getloadavg()
    if options.quick:
        return
    lines = [
        "# Ordinary kriging beside PyKrige",
        "",
        *run_header(load_before, load_after, wall, [f"numpy {np.__version__}", f"PyKrige {pykrige.__version__}"]),
        f"- Command: `python bench/kriging_vs_pykrige.py --threads {' '.join(map(str, options.threads))}`",
        f"- BLAS in the children: {'; '.join(sorted({kernel for row in rows for kernel in row['blas']}))}",
        "",
        f"Goals: all neighbours at most {ALL_NEIGHBOUR_GOAL}x PyKrige's time, 50 nearest neighbours at most "
        f"{NEIGHBOURHOOD_GOAL}x; predictions equal within {AGREEMENT_GOAL:g} where the models agree (spherical with "
        "the same range; exponential with PyKrige's range = 3 x ours). Targets: a 100 x 100 grid. Each case runs in a "
        "child pinned to the given cores (taskset) with FERROLINDE_NUM_THREADS, OPENBLAS/OMP/MKL/NUMBA_NUM_THREADS "
        "set to the thread count and OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE removed; the contenders take turns, one "
        f"call each per round, {options.repeats} rounds after a warm-up round, and a time is the median of its rounds. "
        "ferrolinde: `utility_ordinary_kriging_predict_detailed` from Python lists to its list of tuples with every "
        "target's weights and neighbour indices; \"kriging alone\": the same kriging through bench/cpp/kriging_bench.cpp "
        "without the Python layer; PyKrige: `OrdinaryKriging.execute('points')`, backend 'vectorized' for all "
        "neighbours and 'loop' with n_closest_points for neighbourhoods, numpy in, mean and variance arrays out.",
        "",
        "| threads | case | model | observations | targets | ferrolinde s | kriging alone s | PyKrige s | ratio | "
        "ratio per round | goal met | max abs mean diff | max abs variance diff | load before / after (1 min) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        ratio = row["ferrolinde_s"] / row["pykrige_s"]
        goal = NEIGHBOURHOOD_GOAL if row["neighbors"] else ALL_NEIGHBOUR_GOAL
        met = ratio <= goal and row["max_abs_mean_difference"] <= AGREEMENT_GOAL
        rounds = " ".join(f"{value:.2f}" for value in row["round_ratios"])
        lines.append(f"| {row['threads']} | {row['name']} | {row['model']} | {row['observations']} | "
                     f"{row['side'] ** 2} | {row['ferrolinde_s']:.3f} | {row['core_s']:.3f} | {row['pykrige_s']:.3f} | "
                     f"{ratio:.2f} | {rounds} | {'yes' if met else 'no'} | {row['max_abs_mean_difference']:.2e} | "
                     f"{row['max_abs_variance_difference']:.2e} | {row['load_before'][0]:.1f} / "
                     f"{row['load_after'][0]:.1f} |")
    lines += ["", f"- {peer_load_line(load_before, load_after)}", *NOTES, ""]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "kriging.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
