"""Sequence arguments are read by position, as numpy reads them, whatever `obj[i]` means for the
object: a pandas Series whose index is permuted, does not start at 0, or holds dates gives the same
result as the list of its values, for functions and constructors of every family that take
sequences (flat lists, rows of lists, lists of rows given as a Series)."""

import warnings

import numpy as np
import pandas as pd
import pytest
from ferrolinde import _native as native


class Seq(list):
    """Marks an argument (or a row inside one) that the test passes as a Series."""


rng = np.random.default_rng(7)
ACTUAL = rng.normal(size=12).round(3).tolist()
PREDICTION = (np.asarray(ACTUAL) + rng.normal(scale=0.2, size=12)).round(3).tolist()
LEVELS = [0.1, 0.5, 0.9]
QUANTILE_ROWS = [[a - 1.0, a + 0.1, a + 1.2] for a in ACTUAL[:5]]

CASES = {
    "prob_pinball_loss_value": lambda: (native.prob_pinball_loss_value, [Seq(ACTUAL), Seq(PREDICTION), 0.5]),
    "prob_brier_score_value": lambda: (native.prob_brier_score_value,
                                       [Seq([0.0, 1.0, 1.0, 0.0, 1.0]), Seq([0.1, 0.8, 0.6, 0.3, 0.9])]),
    "prob_crps_approximation_value (rows)": lambda: (native.prob_crps_approximation_value,
                                                     [Seq(ACTUAL[:5]), Seq(LEVELS), Seq([Seq(r) for r in QUANTILE_ROWS])]),
    "prob_interval_coverage_value": lambda: (native.prob_interval_coverage_value,
                                             [Seq(ACTUAL), Seq([a - 0.5 for a in PREDICTION]),
                                              Seq([a + 0.5 for a in PREDICTION])]),
    "rank_buckets_value": lambda: (native.rank_buckets_value, [Seq(ACTUAL), 4]),
    "rmsse_scale_value": lambda: (native.rmsse_scale_value, [Seq(ACTUAL), 2]),
    "forecast_seasonal_naive_candidate_value": lambda: (native.forecast_seasonal_naive_candidate_value,
                                                        [Seq(ACTUAL), 3]),
    "forecast_proportional_total_reconciliation_value": lambda: (
        native.forecast_proportional_total_reconciliation_value, [Seq([1.0, 4.0, 2.0, 3.0]), 20.0, 0.5]),
    "utility_kalman_filter": lambda: (native.utility_kalman_filter, [Seq(ACTUAL)]),
    "accelerator_adamw_step_value": lambda: (native.accelerator_adamw_step_value,
                                             [Seq([0.5, -1.0, 2.0]), Seq([0.1, 0.0, -0.2]), Seq([0.01, 0.0, 0.3]),
                                              Seq([1.0, -2.0, 0.5]), 3, 0.01, 0.001, "cpu"]),
    "accelerator_pairwise_squared_distances_value (rows)": lambda: (
        native.accelerator_pairwise_squared_distances_value,
        [Seq([Seq([0.0, 1.0]), Seq([2.0, -1.0]), Seq([0.5, 0.5])]), [Seq([1.0, 1.0]), Seq([-3.0, 0.0])], "cpu"]),
    "GeoSpatialWeights": lambda: (lambda *args: native.GeoSpatialWeights(*args).to_json(),
                                  [4, Seq([0, 1, 2, 2, 3]), Seq([1, 3, 0]), Seq([0.5, 2.0, 1.0])]),
    "SpatialWeights": lambda: (lambda *args: native.SpatialWeights(*args).isolated_rows(),
                               [4, 4, Seq([0, 1, 1]), Seq([1, 0, 3]), Seq([1.0, 2.0, 1.0])]),
}


def permuted(n):
    return np.random.default_rng(n).permutation(n) + 100


INDEXES = {
    "permuted": permuted,                               # labels are a shuffle: obj[i] would pick by label
    "filtered": lambda n: np.arange(n) * 3 + 5,          # no label 0: obj[0] would be a KeyError
    "dates": lambda n: pd.date_range("2024-03-01", periods=n, freq="D"),  # obj[i] is deprecated
}


def as_lists(value):
    if isinstance(value, Seq):
        return [as_lists(item) for item in value]
    return value


def as_series(value, index):
    """Each marked list as a Series with the given kind of index (a Series of Series for rows)."""
    if isinstance(value, Seq):
        items = [as_series(item, index) for item in value]
        rows = bool(items) and isinstance(items[0], pd.Series)
        return pd.Series(items, index=index(len(items)), dtype=object if rows else None)
    if isinstance(value, list):
        return [as_series(item, index) for item in value]
    return value


@pytest.mark.parametrize("index_kind", INDEXES)
@pytest.mark.parametrize("case", CASES)
def test_series_arguments_are_read_by_position(case, index_kind):
    function, arguments = CASES[case]()
    expected = function(*[as_lists(argument) for argument in arguments])
    series_arguments = [as_series(argument, INDEXES[index_kind]) for argument in arguments]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # pandas' "treating keys as positions is deprecated" included
        assert function(*series_arguments) == expected


def test_the_pinball_loss_of_a_reindexed_series_matches_numpy():
    actual = pd.Series(ACTUAL, index=permuted(len(ACTUAL)))
    residual = np.asarray(ACTUAL) - np.asarray(PREDICTION)
    expected = np.mean(np.maximum(0.3 * residual, (0.3 - 1.0) * residual))
    assert native.prob_pinball_loss_value(actual, np.asarray(PREDICTION), 0.3) == pytest.approx(expected, rel=1e-12)
    # A Series that numpy converts reads the same.
    assert native.prob_pinball_loss_value(actual.to_numpy(), PREDICTION, 0.3) == pytest.approx(expected, rel=1e-12)


class LabelledItems:
    """A sequence whose `[i]` means something else than position i, as a Series' does: only
    iteration gives its items in order."""

    def __init__(self, values):
        self.values = list(values)

    def __len__(self):
        return len(self.values)

    def __getitem__(self, key):
        if isinstance(key, int):
            return -999.0
        raise TypeError(key)

    def __iter__(self):
        return iter(self.values)


def test_any_sequence_is_read_by_iteration_and_non_sequences_are_refused():
    assert native.rank_buckets_value(LabelledItems([3.0, 1.0, 2.0]), 3) == native.rank_buckets_value([3.0, 1.0, 2.0], 3)
    assert native.prob_pinball_loss_value(tuple(ACTUAL), LabelledItems(PREDICTION), 0.5) == \
        native.prob_pinball_loss_value(ACTUAL, PREDICTION, 0.5)
    for refused, message in [
        ("123", "argument 'values': Can't extract `str` to `Vec`"),
        ({1.0: 2.0}, "argument 'values': 'dict' object cannot be converted to 'Sequence'"),
        ({1.0, 2.0}, "argument 'values': 'set' object cannot be converted to 'Sequence'"),
        ((value for value in [1.0]), "argument 'values': 'generator' object cannot be converted to 'Sequence'"),
    ]:
        with pytest.raises(TypeError) as caught:
            native.rank_buckets_value(refused, 2)
        assert str(caught.value) == message


def test_a_converter_that_changes_the_list_reads_the_items_given():
    values = [1.0, 2.0, 3.0]

    class Shrinking:
        def __float__(self):
            values.clear()
            return 5.0

    values.insert(0, Shrinking())
    assert native.rank_buckets_value(values, 2) == native.rank_buckets_value([5.0, 1.0, 2.0, 3.0], 2)
    assert values == []
