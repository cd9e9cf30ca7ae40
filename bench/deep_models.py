"""Deep model benchmark: the directional pair network on 10,000 rows with the default limits
(700 epochs, stop after 80 epochs without improvement), fitted twice to show that reruns are
bit-identical, plus single fits of the other deep families for scale. There is no peer library:
the figures are wall times of ferrolinde alone, on the CPU, with the load average recorded.

    python bench/deep_models.py            # writes bench/results/deep_models.md
    python bench/deep_models.py --quick    # 2,000 rows, for a smoke run
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import pathlib
import platform
import resource

import numpy as np

from bench_support import best_of
from ferrolinde import _native

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"


def pair_rows(count: int, seed: int = 7) -> list[dict]:
    rng = np.random.default_rng(seed)
    sources = rng.integers(0, 200, count)
    targets = rng.integers(0, 150, count)
    source_effect = rng.normal(0, 1, 200)
    target_effect = rng.normal(0, 0.5, 150)
    x = rng.normal(0, 1, (count, 3))
    y = 3.0 + source_effect[sources] - target_effect[targets] + 0.4 * x[:, 0] - 0.2 * x[:, 1] * x[:, 2]
    y += rng.normal(0, 0.1, count)
    return [{"source_id": f"s{s}", "target_id": f"t{t}", "timestamp": 1_700_000_000 + 3600 * i,
             "features": [float(v) for v in row], "target": float(value)}
            for i, (s, t, row, value) in enumerate(zip(sources, targets, x, y))]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    count = 2_000 if args.quick else 10_000
    load_before = os.getloadavg()

    rows = json.dumps(pair_rows(count))
    options = json.dumps({"architecture": "pair_embedding_mlp"})
    first_seconds, first = best_of(1, lambda: _native.deep_directional_pair_fit_value(rows, options, "cpu"))
    second_seconds, second = best_of(1, lambda: _native.deep_directional_pair_fit_value(rows, options, "cpu"))
    artifact = json.loads(first)
    fixed = json.dumps({"architecture": "pair_embedding_mlp", "epochs": 20, "early_stopping_rounds": 10**9})
    twenty_seconds, _ = best_of(1, lambda: _native.deep_directional_pair_fit_value(rows, fixed, "cpu"))
    per_epoch = twenty_seconds / 20
    predict_seconds, scores = best_of(1, lambda: _native.deep_directional_pair_predict_artifact_value(first, rows))
    shrinkage_seconds, shrinkage = best_of(1, lambda: _native.deep_directional_pair_fit_value(rows, None, "cpu"))

    rng = np.random.default_rng(3)
    features = rng.normal(0, 1, (count, 8))
    labels = (features[:, 0] + 0.5 * features[:, 1] > 0).astype(float)
    event_seconds, _ = best_of(1, lambda: _native.deep_event_outcome_fit_value(
        json.dumps(features.tolist()), labels.tolist(), "cpu"))
    panel = [[math.sin(0.1 * t + e) + 0.01 * t for e in range(50)] for t in range(500)]
    temporal_seconds, _ = best_of(1, lambda: _native.deep_temporal_entity_fit_value(json.dumps(panel), 12, 3, "cpu"))

    load_after = os.getloadavg()
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    lines = [
        "# Deep models",
        "",
        f"Run {datetime.datetime.now().isoformat(timespec='seconds')} on {platform.machine()}, "
        f"{os.cpu_count()} logical cores, load average {load_before[0]:.1f} before and {load_after[0]:.1f} after "
        f"(the machine is shared). All fits on the CPU backend, one thread (the deep trainers are sequential).",
        "",
        f"## Directional pair network, {count:,} rows",
        "",
        "Options: pair_embedding_mlp with the defaults (d 4, 64 buckets, 12 hidden units, learning rate 0.018, "
        "700 epochs at most, early stop after 80 epochs without improvement); 200 source and 150 target ids, "
        "3 features.",
        "",
        "| what | seconds |",
        "|---|---|",
        f"| fit, first run | {first_seconds:.2f} |",
        f"| fit, second run | {second_seconds:.2f} |",
        f"| one epoch (from a 20-epoch fit without early stop) | {per_epoch:.3f} |",
        f"| predict all rows (f32 dense layers) | {predict_seconds:.3f} |",
        f"| shrinkage_effects fit | {shrinkage_seconds:.3f} |",
        "",
        f"- Reruns bit-identical: {'yes' if first == second else 'NO'}.",
        f"- Early stopping ended the fit after about {first_seconds / per_epoch:.0f} epochs (fit time / epoch time).",
        f"- Training rmse {artifact['train_metrics']['rmse']:.4f}; prediction rmse "
        f"{math.sqrt(np.mean((np.array(scores) - np.array([r['target'] for r in json.loads(rows)])) ** 2)):.4f}.",
        f"- Peak resident memory of the process: {peak_mb:.0f} MB.",
        "",
        "## Target",
        "",
        "Set from the first profile (29 ms per epoch over the 8,000 training rows, about 3.6 µs per row update "
        "including the monitoring pass): one epoch on 10,000 rows within 40 ms, so that even a fit that never "
        "stops early (700 epochs) ends within 30 s on this machine. "
        f"This run: {per_epoch * 1000:.0f} ms per epoch, a full 700 epochs about {700 * per_epoch:.0f} s: "
        f"{'met' if per_epoch <= 0.040 else 'missed'}.",
        "",
        "## Other families",
        "",
        "| fit | seconds |",
        "|---|---|",
        f"| event outcome, {count:,} rows × 8 features (240 epochs) | {event_seconds:.2f} |",
        f"| temporal entity, 500 steps × 50 entities, lookback 12, horizon 3 | {temporal_seconds:.2f} |",
        "",
    ]
    RESULTS.mkdir(exist_ok=True)
    name = "deep_models_quick.md" if args.quick else "deep_models.md"
    (RESULTS / name).write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
