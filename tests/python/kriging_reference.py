"""Ordinary kriging written out with numpy, as the library defines it: gamma(h) = nugget + sill *
f(h / range) with no practical-range factor, 0 on the matrix diagonal, the nugget everywhere else
(the right-hand side included), and one Lagrange row per drift term."""

import numpy as np
import scipy.linalg

MODELS = {
    "exponential": lambda r: 1.0 - np.exp(-r),
    "gaussian": lambda r: 1.0 - np.exp(-(r * r)),
    "spherical": lambda r: np.where(r < 1.0, 1.5 * r - 0.5 * r**3, 1.0),
    "linear": lambda r: r,
}


def semivariance(h, range_, nugget, sill, model):
    return nugget + sill * MODELS[model](np.asarray(h, dtype=float) / range_)


def krige(points, values, target, range_=1.0, nugget=0.0, sill=1.0, model="exponential", drift="ordinary",
          solver="numpy"):
    """(mean, variance, weights) of ordinary (or linear-drift) kriging at `target`."""
    points = np.asarray(points, dtype=float)
    n = len(points)
    basis = np.ones((n, 1)) if drift == "ordinary" else np.column_stack([np.ones(n), points])
    k = basis.shape[1]
    distances = np.linalg.norm(points[:, None, :] - points[None, :, :], axis=2)
    matrix = np.zeros((n + k, n + k))
    matrix[:n, :n] = semivariance(distances, range_, nugget, sill, model)
    np.fill_diagonal(matrix[:n, :n], 0.0)
    matrix[:n, n:] = basis
    matrix[n:, :n] = basis.T
    target = np.asarray(target, dtype=float)
    target_basis = [1.0] if drift == "ordinary" else [1.0, target[0], target[1]]
    rhs = np.concatenate([semivariance(np.linalg.norm(points - target, axis=1), range_, nugget, sill, model),
                          target_basis])
    if solver == "scipy":
        solution = scipy.linalg.lu_solve(scipy.linalg.lu_factor(matrix), rhs)
    else:
        solution = np.linalg.solve(matrix, rhs)
    weights = solution[:n]
    return float(weights @ np.asarray(values, dtype=float)), max(float(solution @ rhs), 0.0), weights


def leave_one_out(points, values, **settings):
    """Brute force: every observation kriged from all the others at its own location."""
    points = np.asarray(points, dtype=float)
    values = np.asarray(values, dtype=float)
    results = []
    for held_out in range(len(points)):
        keep = np.arange(len(points)) != held_out
        results.append(krige(points[keep], values[keep], points[held_out], **settings))
    return results
