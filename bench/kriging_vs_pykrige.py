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

Where the models agree: PyKrige takes a practical range (exponential: distances over range / 3;
Gaussian: over 4/7 of the range), ferrolinde divides distances by the range itself; the spherical model
is the same in both, the exponential one agrees with PyKrige's range = 3 x ferrolinde's and the
Gaussian one with 7/4 x. PyKrige's "sill" is the total sill (its "psill" and its list form hold the
partial sill, ferrolinde's `sill`), and its linear model takes slope = ferrolinde's sill / range. Both
keep 0 on the matrix diagonal and the nugget everywhere else; PyKrige, with exact_values=True (its
default), also zeroes the right-hand side of a target that coincides with an observation, which the
grid never does here.

The parameter section of the results (also written alone by --parameters, which keeps the timing
table) kriges 200 observations onto a 20 x 20 grid with each model twice: PyKrige given ferrolinde's
numbers as they stand, and given the mapped ones; and the observations themselves with both settings
of exact_values. Its nugget section kriges the example of docs/kriging.md, whose fitted Gaussian
variogram has no nugget, with nuggets of 1e-9, 1e-6 and 1e-3 x the sill, against a 50-digit solve.

    python bench/kriging_vs_pykrige.py                 # full run, writes bench/results/kriging.md
    python bench/kriging_vs_pykrige.py --threads 2 8   # several thread counts
    python bench/kriging_vs_pykrige.py --quick         # small sizes, prints only
    python bench/kriging_vs_pykrige.py --parameters    # the parameter section alone, into the same file
"""

from __future__ import annotations

import argparse
import datetime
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
PARAMETERS_HEADING = "## PyKrige's parameters for the same variogram"
NUGGET_FRACTIONS = [1e-9, 1e-6, 1e-3]
# PyKrige's practical range over ferrolinde's range, per model.
PRACTICAL_RANGE = {"exponential": 3.0, "gaussian": 7.0 / 4.0, "spherical": 1.0}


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


def pykrige_parameters(model: str, range_: float, sill: float, nugget: float) -> dict:
    """PyKrige's variogram_parameters for ferrolinde's (range, sill, nugget): the same variogram."""
    if model == "linear":
        return {"slope": sill / range_, "nugget": nugget}
    return {"psill": sill, "range": PRACTICAL_RANGE[model] * range_, "nugget": nugget}


def parameter_agreement() -> list:
    """Max differences between ferrolinde and PyKrige, given ferrolinde's numbers as they stand and
    mapped, over a 20 x 20 grid; and at the observations themselves for both exact_values settings."""
    from ferrolinde import _native as native
    from pykrige.ok import OrdinaryKriging

    range_, sill, nugget = 2.0, 1.0, 0.05
    rng = np.random.default_rng(5)
    points = rng.uniform(0.0, 10.0, size=(200, 2))
    values = np.sin(points[:, 0] / 2.0) + np.cos(points[:, 1] / 3.0) + 0.2 * rng.standard_normal(200)
    axis = np.arange(20) * 0.5 + 0.25
    grid = np.array([(x, y) for y in axis for x in axis])
    observations = [(float(x), float(y), float(v)) for (x, y), v in zip(points, values)]

    def ours(model, targets):
        rows = native.utility_ordinary_kriging_predict_detailed(
            observations, [(float(x), float(y)) for x, y in targets], range=range_, nugget=nugget, sill=sill,
            variogram_model=model)
        return np.array([row[2] for row in rows]), np.array([row[3] for row in rows])

    def theirs(model, parameters, targets, exact_values=True):
        kriging = OrdinaryKriging(points[:, 0], points[:, 1], values, variogram_model=model,
                                  variogram_parameters=parameters, exact_values=exact_values)
        mean, variance = kriging.execute("points", targets[:, 0], targets[:, 1], backend="vectorized")
        return np.asarray(mean), np.asarray(variance)

    def row(model, given, targets, parameters, exact_values=True):
        (our_mean, our_variance), (their_mean, their_variance) = ours(model, targets), theirs(
            model, parameters, targets, exact_values)
        return {"model": model, "given": given, "targets": len(targets),
                "mean": float(np.max(np.abs(our_mean - their_mean))),
                "variance": float(np.max(np.abs(their_variance - our_variance) / our_variance))}

    rows = []
    for model in ("exponential", "gaussian", "spherical"):
        rows.append(row(model, f"the same numbers (range {range_:g}, psill {sill:g}, nugget {nugget:g})", grid,
                        {"psill": sill, "range": range_, "nugget": nugget}))
        rows.append(row(model, f"mapped (range {PRACTICAL_RANGE[model] * range_:g})", grid,
                        pykrige_parameters(model, range_, sill, nugget)))
    rows.append(row("linear", f"mapped (slope = sill / range = {sill / range_:g})", grid,
                    pykrige_parameters("linear", range_, sill, nugget)))
    mapped = pykrige_parameters("exponential", range_, sill, nugget)
    rows.append(row("exponential", "mapped, exact_values=False", points, mapped, exact_values=False))
    rows.append(row("exponential", "mapped, exact_values=True (PyKrige's default)", points, mapped))
    return rows


def parameter_lines(rows: list) -> list:
    import pykrige

    load = os.getloadavg()
    return [
        PARAMETERS_HEADING,
        "",
        "ferrolinde's variogram is nugget + sill * f(h / range): exponential f(r) = 1 - exp(-r), Gaussian "
        "1 - exp(-r^2), spherical 1.5 r - 0.5 r^3 below 1 and 1 beyond, linear r; `sill` is the partial sill. "
        "PyKrige divides the exponential distance by range / 3 and the Gaussian one by 4/7 of the range, and its "
        "\"sill\" is the total sill (\"psill\" and its list form the partial one). The same variogram in PyKrige: "
        "exponential range = 3 x ours, Gaussian 7/4 x ours, spherical the same, psill = our sill (or sill = our "
        "sill + nugget), linear slope = our sill / our range. Fixture: 200 observations uniform on [0, 10]^2, "
        "values sin(x/2) + cos(y/3) + N(0, 0.2^2) (seed 5); targets a 20 x 20 grid of cell centres (no target on "
        "an observation) or the observations themselves; all neighbours; ferrolinde "
        "`utility_ordinary_kriging_predict_detailed`, PyKrige `OrdinaryKriging.execute('points', "
        "backend='vectorized')`. Variance difference: the largest |PyKrige - ours| / ours.",
        "",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; numpy {np.__version__}, "
        f"PyKrige {pykrige.__version__}; BLAS: {'; '.join(blas_kernels())}; load average "
        f"{load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} (1 / 5 / 15 min). The figures do not depend on the "
        "machine beyond the last digits of the agreeing rows.",
        "- Command: `python bench/kriging_vs_pykrige.py --parameters`",
        "",
        "| model | PyKrige given | targets | max abs mean difference | max relative variance difference |",
        "|---|---|---|---|---|",
        *[f"| {row['model']} | {row['given']} | {row['targets']} | {row['mean']:.2g} | {row['variance']:.2g} |"
          for row in rows],
        "",
        "At an observation ferrolinde keeps the nugget in the right-hand side (the prediction there is smoothed "
        "and its variance positive), as PyKrige does with exact_values=False; PyKrige's default "
        "exact_values=True returns the observed value with variance 0 there.",
    ]


def nugget_numerics() -> list:
    """A Gaussian variogram fitted without nugget (the 150 points of docs/kriging.md), kriged with a
    nugget of a fraction of the sill: the system's condition number, the error of the kriged values
    against a 50-digit solve of the same system (mpmath), how far the values move from those of
    1e-6 x sill, the mean kriging standard deviation and the error against the noise-free field."""
    import mpmath
    from ferrolinde import _native as native

    mpmath.mp.dps = 50
    rng = np.random.default_rng(2)
    points = rng.uniform(0, 10, (150, 2))
    values = np.sin(points[:, 0] / 2) + np.cos(points[:, 1] / 3) + rng.normal(0, 0.05, 150)
    observations = [(float(x), float(y), float(v)) for (x, y), v in zip(points, values)]
    config = json.loads(native.utility_fit_ordinary_kriging_variogram(observations))["config"]
    range_, sill = config["range"], config["sill"]
    targets = rng.uniform(0, 10, (200, 2))
    field = np.sin(targets[:, 0] / 2) + np.cos(targets[:, 1] / 3)
    n = len(points)

    def kriged(fraction):
        rows = native.utility_ordinary_kriging_predict_detailed(
            observations, [(float(x), float(y)) for x, y in targets], range=range_, nugget=fraction * sill,
            sill=sill, variogram_model="gaussian")
        return np.array([row[2] for row in rows]), np.array([row[3] for row in rows])

    def exact_gamma(nugget, a, b):
        squared = (mpmath.mpf(float(a[0])) - float(b[0])) ** 2 + (mpmath.mpf(float(a[1])) - float(b[1])) ** 2
        return nugget + sill * (1 - mpmath.exp(-squared / mpmath.mpf(range_) ** 2))

    reference_mean, _ = kriged(1e-6)
    rows = []
    for fraction in NUGGET_FRACTIONS:
        nugget = fraction * sill
        distances = np.linalg.norm(points[:, None] - points[None], axis=2)
        system = np.ones((n + 1, n + 1))
        system[n, n] = 0.0
        system[:n, :n] = nugget + sill * (1 - np.exp(-(distances / range_) ** 2))
        np.fill_diagonal(system[:n, :n], 0.0)
        exact = mpmath.matrix(n + 1, n + 1)
        for i in range(n):
            exact[i, n] = exact[n, i] = 1
            for j in range(i + 1, n):
                exact[i, j] = exact[j, i] = exact_gamma(nugget, points[i], points[j])
        mean, variance = kriged(fraction)
        errors = []
        for target, value in zip(targets[:5], mean[:5]):
            rhs = mpmath.matrix([exact_gamma(nugget, target, point) for point in points] + [1])
            solution = mpmath.lu_solve(exact, rhs)
            errors.append(abs(value - float(sum(solution[i] * values[i] for i in range(n)))))
        rows.append({"fraction": fraction, "condition": float(np.linalg.cond(system)), "error": max(errors),
                     "moved": float(np.max(np.abs(mean - reference_mean))),
                     "sd": float(np.mean(np.sqrt(variance))),
                     "rmse": float(np.sqrt(np.mean((mean - field) ** 2)))})
    return [
        "## The nugget of a Gaussian variogram",
        "",
        "The variogram fit of docs/kriging.md (150 points uniform on [0, 10]^2, values sin(x/2) + cos(y/3) + "
        f"N(0, 0.05^2), seed 2) chooses a Gaussian model with nugget 0, range {range_:.4g} and sill {sill:.4g}; "
        "the kriging system is then refused as ill-conditioned. Kriged here with a nugget of a fraction of the "
        "sill, all neighbours, at 200 random targets: the 2-norm condition number of the 151-square system "
        "(numpy), the largest error of the first 5 kriged values against a 50-digit solve of the same system "
        "(mpmath), the largest change of the 200 kriged values from those with 1e-6 x sill, the mean kriging "
        "standard deviation, and the RMSE against the noise-free field (the data's noise has sd 0.05). "
        "The figures come from exact arithmetic and f64 solves and do not depend on the machine beyond their last "
        "digits.",
        "",
        "| nugget / sill | condition number | error against 50 digits | change from 1e-6 x sill | mean sd | "
        "RMSE against the field |",
        "|---|---|---|---|---|---|",
        *[f"| {row['fraction']:g} | {row['condition']:.1e} | {row['error']:.1e} | {row['moved']:.3f} | "
          f"{row['sd']:.4f} | {row['rmse']:.4f} |" for row in rows],
        "",
        "1e-6 x sill (the kriging functions' own default nugget is 1e-6 with their default sill 1) is enough "
        "for the solve: its values are exact to about 1e-10. 1e-3 x sill changes the model itself: values move "
        "by up to the change shown and the intervals widen about thirtyfold; a nugget of that size should come "
        "from the data (`nugget_candidates` of the fit), not from the numerics.",
    ]


def write_parameter_section(lines: list):
    """Replaces the parameter section of bench/results/kriging.md (appended when absent)."""
    path = RESULTS / "kriging.md"
    text = path.read_text() if path.exists() else ""
    head = text.split(PARAMETERS_HEADING)[0].rstrip("\n")
    path.write_text((head + "\n\n" if head else "") + "\n".join(lines) + "\n")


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
    parser.add_argument("--parameters", action="store_true")
    options = parser.parse_args()
    if options.child:
        print(json.dumps(child(json.loads(options.child), options.repeats)))
        return
    if options.parameters:
        lines = parameter_lines(parameter_agreement()) + [""] + nugget_numerics()
        print("\n".join(lines))
        write_parameter_section(lines)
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
    lines += ["", f"- {peer_load_line(load_before, load_after)}", *NOTES, "",
              *parameter_lines(parameter_agreement()), "", *nugget_numerics()]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "kriging.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
