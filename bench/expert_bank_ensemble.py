"""Expert bank and weighted ensemble timings (no peer has either model): AutoStatsBank's fit and
predict on a seeded daily panel, and WeightedEnsembleForecaster's predict over three fitted members
against the members' own predicts (the combination's overhead), on the CPU and, when an adapter is
present, on WebGPU (the means then come from one dense-layer dispatch). Times are the best of
--repeats runs. The report goes to bench/results/expert_bank_ensemble.md.

    python bench/expert_bank_ensemble.py            # 200 bank series, 5,000 ensemble series
    python bench/expert_bank_ensemble.py --quick    # 50 and 1,000
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib
import platform

import numpy as np

from bench_support import best_of, peak_rss_mb, peer_load_line

os.environ.setdefault("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "1")

from ferrolinde import _native  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
HORIZON = 28


def panel(series_count: int, length: int, seed: int = 2031) -> dict:
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    out = {}
    for index in range(series_count):
        level, trend, amplitude = rng.uniform(50, 100), rng.uniform(-0.2, 0.4), rng.uniform(0, 10)
        out[f"s{index:05d}"] = level + trend * t + amplitude * np.sin(2 * np.pi * (t % 7) / 7) + rng.normal(0, 2, length)
    return out


def frame(data: dict):
    start = datetime.date(2024, 1, 1)
    rows = [(series, (start + datetime.timedelta(days=i)).isoformat(), float(v))
            for series, values in data.items() for i, v in enumerate(values)]
    return _native.ForecastFrame(rows, "D")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    bank_series, ensemble_series = (50, 1000) if args.quick else (200, 5000)
    before = os.getloadavg()

    bank_frame = frame(panel(bank_series, 120))
    bank = _native.AutoStatsBank(7)
    bank_time, _ = best_of(args.repeats, lambda: (bank.fit(bank_frame), bank.predict(HORIZON)))

    ensemble_frame = frame(panel(ensemble_series, 60, seed=7))
    members = [_native.NaiveForecaster(), _native.SeasonalNaiveForecaster(7), _native.ETSForecaster()]
    for member in members:
        member.fit(ensemble_frame)
    member_time, _ = best_of(args.repeats, lambda: [member.predict(HORIZON) for member in members])
    rows = []
    for backend in ("cpu", "webgpu"):
        try:
            ensemble = _native.WeightedEnsembleForecaster(
                [(f"m{i}", member, float(i + 1)) for i, member in enumerate(members)], backend=backend)
        except ValueError as error:
            rows.append((backend, None, str(error)))
            continue
        seconds, _ = best_of(args.repeats, lambda: ensemble.predict(HORIZON))
        rows.append((backend, seconds, ""))
    after = os.getloadavg()

    keys = ensemble_series * HORIZON
    lines = [
        "# Expert bank and weighted ensemble",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {platform.machine()}, "
        f"{os.cpu_count()} logical cores; best of {args.repeats}.",
        peer_load_line(before, after),
        "",
        f"AutoStatsBank(7) fit + predict({HORIZON}), {bank_series} daily series x 120 points (20 experts, "
        f"holdout 8): {bank_time:.3f} s.",
        "",
        f"WeightedEnsembleForecaster predict({HORIZON}) over {ensemble_series} series ({keys} keys x 3 members; "
        f"the members' own predicts take {member_time:.3f} s together):",
        "",
        "| backend | predict (s) | overhead over the members | note |",
        "|---|---|---|---|",
    ]
    for backend, seconds, note in rows:
        if seconds is None:
            lines.append(f"| {backend} | - | - | {note} |")
        else:
            lines.append(f"| {backend} | {seconds:.3f} | {seconds / member_time:.2f}x | {note} |")
    lines += ["", f"Peak RSS: {peak_rss_mb():.0f} MiB.", "", "## Reading", "",
              "- No peer offers either model, so there is no ratio goal. The ensemble's time over its members' is",
              "  the combination: the index checks, the sums and ForecastResult's own validation and sort.",
              "  Contribution records are built only when a member gives details (the members here give none);",
              "  building them for every key made predict about 30x the members' time.",
              "- On WebGPU (software adapter here) the means come from one dense-layer dispatch above 16383",
              "  products; the dispatch costs more than it saves at this size on lavapipe."]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "expert_bank_ensemble.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
