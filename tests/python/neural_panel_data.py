"""Small panels for the neural panel tests."""

import datetime
import math

from ferrolinde import _native

START = datetime.datetime(2024, 1, 1)


def stamp(index, hours=24):
    return (START + datetime.timedelta(hours=hours * index)).strftime("%Y-%m-%dT%H:%M:%S")


def frame(series, frequency="D", hours=24, **options):
    """`series` maps an id to (values, covariate dicts or None)."""
    rows, covariates = [], []
    for series_id, (values, extra) in series.items():
        for index, value in enumerate(values):
            rows.append((series_id, stamp(index, hours), float(value)))
            covariates.append(dict(extra[index]) if extra is not None else {})
    return _native.ForecastFrame(rows, frequency, row_covariates=covariates, **options)


def weekly_panel(length=42):
    """Two series with a trend, a weekly cycle, a varying price and a constant size per series."""
    def covariates(size):
        return [{"price": float(index % 5), "size": size} for index in range(length)]

    return frame({
        "a": ([0.1 * t + math.sin(2 * math.pi * t / 7) for t in range(length)], covariates(1.0)),
        "b": ([5.0 - 0.05 * t + 2 * math.cos(2 * math.pi * t / 7) for t in range(length)], covariates(3.0)),
    })
