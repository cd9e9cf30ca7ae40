"""Frames for the statistical forecaster tests."""

import datetime

import numpy as np

from ferrolinde import _native

START = datetime.date(2024, 1, 1)


def rows(series, values, start=START, step_days=1):
    return [(series, (start + datetime.timedelta(days=step_days * index)).isoformat(), float(value))
            for index, value in enumerate(values)]


def frame(series_values, frequency="D", **options):
    """A frame from {series id: targets}, daily from 2024-01-01 (weekly steps for "W")."""
    step = 7 if frequency == "W" else 1
    all_rows = [row for series, values in series_values.items() for row in rows(series, values, step_days=step)]
    return _native.ForecastFrame(all_rows, frequency, **options)


def synthetic_panel(series_count, length, seed=11):
    """Seeded series with level, trend, a weekly season and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    panel = {}
    for index in range(series_count):
        level = rng.uniform(50, 100)
        trend = rng.uniform(-0.2, 0.4)
        amplitude = rng.uniform(0, 10)
        values = level + trend * t + amplitude * np.sin(2 * np.pi * (t % 7) / 7) + rng.normal(0, 2, length)
        panel[f"series_{index:04d}"] = values
    return panel
