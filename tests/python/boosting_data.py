"""Small planted data sets and shared expectations for the boosting estimator tests."""

import numpy as np

from error_text import raised as raised_message  # noqa: F401  (the boosting tests import it from here)

SPLITTER_LIST = (
    "'auto', 'axis', 'axis_histogram', 'diagonal_2d', 'gaussian_2d', 'periodic_time', or 'sparse_set'"
)
FUZZY_KERNEL_LIST = "'linear', 'gaussian', 'exponential', 'bisquare', 'epanechnikov', or 'tricube'"

# Getter values of a new FerrolindeRegressor, FerrolindeClassifier or FerrolindeRanker that all three
# share: the tree options, the graph options, the backend and the model-derived getters.
SHARED_DEFAULTS = {
    "n_estimators": 100,
    "learning_rate": 0.05,
    "max_depth": 4,
    "min_samples_leaf": 20,
    "min_gain": 1e-8,
    "splitters": ["auto"],
    "graph_indptr": None,
    "graph_indices": None,
    "graph_weights": None,
    "graph_smoothing": 0.0,
    "graph_smoothing_iterations": 4,
    "backend": "cpu",
    "selected_backend": "cpu",
    "feature_count": 0,
    "requires_sparse_sets": False,
    "feature_schema_json": None,
    "metadata_json": None,
    "training_config_json": None,
    "training_history_json": "[]",
}




def planted_regression(rows=300, seed=0, noise=0.1):
    """y = 2 x0 + sin(3 x1) + noise; x2 is irrelevant."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(rows, 3))
    y = 2.0 * x[:, 0] + np.sin(3.0 * x[:, 1]) + noise * rng.normal(size=rows)
    return x, y


def planted_classification(rows=400, seed=0, classes=2):
    """Class drawn from a softmax of planted linear scores, so the Bayes log loss is well above 0."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    scores = np.stack([k * (x[:, 0] - 0.5 * x[:, 1]) for k in range(classes)], axis=1)
    probabilities = np.exp(scores - scores.max(axis=1, keepdims=True))
    probabilities /= probabilities.sum(axis=1, keepdims=True)
    y = np.array([rng.choice(classes, p=p) for p in probabilities], dtype=float)
    return x, y


def planted_ranking(groups=20, per_group=8, seed=0):
    """Relevance grows with x0 within each group; group sizes are all `per_group`."""
    rng = np.random.default_rng(seed)
    rows = groups * per_group
    x = rng.normal(size=(rows, 3))
    y = np.clip(np.round(x[:, 0] + 1.0 + 0.2 * rng.normal(size=rows)), 0.0, 3.0)
    return x, y, [per_group] * groups
