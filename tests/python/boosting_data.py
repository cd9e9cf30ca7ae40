"""Small planted data sets shared by the boosting estimator tests."""

import numpy as np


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
