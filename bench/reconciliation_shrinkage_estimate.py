"""Reconciliation shrinkage check: min_trace's `shrinkage` is a fixed value (0.5 by default), while
hierarchicalforecast's MinTrace(method="mint_shrink") estimates it from the residuals (Schäfer and
Strimmer). This script computes that estimate in numpy, as docs/reconciliation.md shows, and compares
ferrolinde with the peer at the default 0.5 and at the estimate; it also checks that base forecasts
of one fixed-weight linear model on every node (ETS with the same weights) are already coherent.

Hierarchy: 1 total, 4 regions, 20 stores (5 per region), 2 years of seeded daily sales (weekly
cycle, store and region effects, noise). Base forecasts and in-sample one-step residuals come from
ferrolinde's ETSForecaster (season 7), 14 steps ahead; the first 28 days of residuals (the start-up
of the smoothing) are left out. "Per-level weights": α 0.2 for the total, 0.3 for the regions, 0.5
for the stores (so the base forecasts do not add up); "same weights": α 0.3, β 0.05, γ 0.1 on every
node. The peer runs with its defaults (mint_shr_ridge 2e-8, a floor on the covariance diagonal that
these residuals never reach). Accuracy of the comparison only, no timings. The report replaces the
section "Shrinkage: a fixed value against the peer's estimate" of bench/results/forecast_reconciliation.md
and keeps the rest of that file.

    python bench/reconciliation_shrinkage_estimate.py
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import time

import numpy as np

from bench_support import date_line, machine_line, peer_load_line, write_section

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results" / "forecast_reconciliation.md"
HEADING = "# Shrinkage: a fixed value against the peer's estimate"
DAYS = 730
HORIZON = 14
WARM_UP = 28


def shrinkage_estimate(residuals: np.ndarray, guard: float = 0.0) -> float:
    """The Schäfer-Strimmer intensity that MinTrace(mint_shrink) estimates: the summed estimated
    variance of the off-diagonal residual correlations over their summed squares, clipped to [0, 1].
    With guard 0 this is the code of docs/reconciliation.md; the peer adds guard = 2e-8 to each
    standard deviation and to the sum of squared correlations over the pairs i < j."""
    centred = residuals - residuals.mean(axis=1, keepdims=True)
    t = centred.shape[1]
    standardised = centred / (centred.std(axis=1, keepdims=True) + guard)
    correlation = standardised @ standardised.T / t                          # the sample correlations
    squares = standardised ** 2
    # sum over t of (x_i x_j - r_ij)^2 = sum of x_i^2 x_j^2 - t r_ij^2: nodes x nodes, not x t.
    variance = (squares @ squares.T - t * correlation ** 2) / (t * (t - 1))
    off_diagonal = ~np.eye(len(residuals), dtype=bool)
    return float(np.clip(variance[off_diagonal].sum() / ((correlation[off_diagonal] ** 2).sum() + 2 * guard), 0.0, 1.0))


def hierarchy_data():
    rng = np.random.default_rng(64)
    days = np.arange(DAYS)
    weekly = np.array([0.9, 0.95, 1.0, 1.05, 1.2, 1.35, 0.8])
    regions = [f"region-{r}" for r in range(4)]
    stores = [(f"store-{r}{s}", regions[r]) for r in range(4) for s in range(5)]
    region_effect = rng.normal(0, 4, (4, DAYS)).cumsum(axis=1) * 0.2
    sales = []
    for index, (_, region) in enumerate(stores):
        r = regions.index(region)
        level = rng.uniform(40, 120)
        own = rng.normal(0, 3, DAYS).cumsum() * 0.15
        sales.append(np.maximum(level * weekly[days % 7] + region_effect[r] + own + rng.normal(0, 0.08 * level, DAYS), 0))
    bottom = np.array(sales)
    nodes = [("total", None)] + [(region, "total") for region in regions] + stores
    summing = np.zeros((len(nodes), len(stores)))
    summing[0] = 1.0
    for r in range(4):
        summing[1 + r, 5 * r:5 * r + 5] = 1.0
    summing[5:] = np.eye(len(stores))
    return nodes, summing, summing @ bottom


def ets_forecasts(nodes, values, alphas):
    """Base forecasts, fitted values and residuals of ETSForecaster(α, 0.05, 0.1, season 7) per node."""
    import ferrolinde

    start = np.datetime64("2023-01-02")
    base, fitted = [], []
    for (node, _), series, alpha in zip(nodes, values, alphas):
        model = ferrolinde.ETSForecaster(alpha, 0.05, 0.1, season_length=7)
        model.fit(ferrolinde.ForecastFrame([(node, str(start + np.timedelta64(day, 'D')), float(v)) for day, v in enumerate(series)], "D"))
        base.append([p[4] for p in model.predict(HORIZON).predictions()])
        fitted.append(model.fitted_values(node))
    return np.array(base), np.array(fitted)


def ours(nodes, base, residuals, method, **options):
    import ferrolinde

    text = ferrolinde.forecast_hierarchy_reconcile_value(nodes, base, method, residuals=residuals, **options)
    return np.array(json.loads(text)["values"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="accepted for bench/run.py; the run is always short")
    parser.parse_args()
    import hierarchicalforecast
    from hierarchicalforecast.methods import MinTrace

    load_before = os.getloadavg()
    wall = time.perf_counter()
    nodes, summing, values = hierarchy_data()
    per_level = [0.2] + [0.3] * 4 + [0.5] * 20
    base, fitted = ets_forecasts(nodes, values, per_level)
    actual, fitted = values[:, WARM_UP:], fitted[:, WARM_UP:]
    residuals = actual - fitted

    peer = MinTrace(method="mint_shrink")
    peer_values = peer.fit_predict(S=summing, y_hat=base, y_insample=actual, y_hat_insample=fitted)["mean"]
    covariance = np.cov(residuals)
    off = ~np.eye(len(nodes), dtype=bool)
    peer_lambda = float(np.median(1.0 - peer.W[off] / covariance[off]))
    estimate = shrinkage_estimate(residuals)
    guarded = shrinkage_estimate(residuals, guard=2e-8)
    rows = []
    for label, options in [("default (shrinkage=0.5)", {}),
                           (f"shrinkage = the page's numpy estimate ({estimate:.6f})", {"shrinkage": estimate}),
                           ("shrinkage = that estimate with the peer's two 2e-8 guards", {"shrinkage": guarded})]:
        reconciled = ours(nodes, base, residuals, "min_trace", **options)
        rows.append((label, float(np.max(np.abs(reconciled - peer_values)))))

    same_base, same_fitted = ets_forecasts(nodes, values, [0.3] * len(nodes))
    same_residuals = values[:, WARM_UP:] - same_fitted[:, WARM_UP:]
    incoherence = float(np.max(np.abs(summing @ same_base[5:] - same_base)))
    changes = [(method, float(np.max(np.abs(ours(nodes, same_base, same_residuals, method, **extra) - same_base))))
               for method, extra in [("ols", {}), ("min_trace", {"shrinkage": shrinkage_estimate(same_residuals)}),
                                     ("min_trace", {})]]
    load_after = os.getloadavg()
    wall = time.perf_counter() - wall

    section = [
        HEADING,
        "",
        date_line(),
        machine_line(),
        f"- Python {platform.python_version()}, numpy {np.__version__}, hierarchicalforecast {hierarchicalforecast.__version__}",
        f"- {peer_load_line(load_before, load_after)} Wall time {wall:.0f} s (accuracy only, no timings).",
        "- Command: `python bench/reconciliation_shrinkage_estimate.py`",
        "",
        f"Hierarchy: 1 total, 4 regions, 20 stores, {DAYS} days of seeded daily sales; base forecasts {HORIZON} days ahead "
        "from ferrolinde's ETSForecaster(α, 0.05, 0.1, season_length=7) on every node, α 0.2 for the total, 0.3 for the "
        f"regions, 0.5 for the stores; residuals: the one-step in-sample residuals less the first {WARM_UP} days "
        f"({residuals.shape[1]} per node). Peer: `MinTrace(method=\"mint_shrink\")` with its defaults, `fit_predict` on "
        "the summing matrix, the base forecasts and the in-sample values and fitted values. Base forecasts from "
        f"{base.min():.0f} to {base.max():,.0f}.",
        "",
        f"- The peer's shrinkage intensity, read back from its covariance: {peer_lambda:.12f}; the numpy estimate of "
        f"docs/reconciliation.md: {estimate:.12f} (difference {abs(peer_lambda - estimate):.1e}); with the peer's "
        f"guards (2e-8 added to each standard deviation and to the sum of squared correlations): {guarded:.12f} "
        f"(difference {abs(peer_lambda - guarded):.1e}).",
        "",
        "| ferrolinde min_trace | max abs. difference from the peer's mint_shrink |",
        "|---|---|",
        *[f"| {label} | {difference:.3g} |" for label, difference in rows],
        "",
        "Same weights on every node (α 0.3, β 0.05, γ 0.1): the base forecasts add up already (largest gap between a "
        f"node's forecast and the sum of its stores' forecasts: {incoherence:.1e}), and reconciliation moves them by at most:",
        "",
        "| method | max abs. change of the base forecasts |",
        "|---|---|",
        *[f"| {method}{' (estimated shrinkage)' if index == 1 else ' (shrinkage 0.5)' if index == 2 else ''} | "
          f"{change:.1e} |" for index, (method, change) in enumerate(changes)],
    ]
    write_section(RESULTS, section)
    print("\n".join(section))


if __name__ == "__main__":
    main()
