"""The four graph forecasters against independent references: numpy and scipy.sparse features, scikit-learn's
Ridge (alpha = max(ridge, 1e-8), no intercept) on the stacked feature rows of every origin and node, and the numpy
closed form of the propagation-delay read-out. Predictions are compared, not weights: the read-outs may be
rank-deficient up to the ridge (GraphWaveNet's features 4 and 5 repeat 0 and 1)."""

import json

import numpy as np
import pytest
import scipy.sparse
from sklearn.linear_model import Ridge

from ferrolinde import _native

Frame = _native.GraphTemporalFrame


class Panel:
    """A frame and the same data for the references."""

    def __init__(self, times=30, nodes=5, horizon=3, seed=0, target=None, mask=None, edges=None):
        rng = np.random.default_rng(seed)
        t = np.arange(times)[:, None]
        if target is None:
            target = 10 + 3 * np.sin(0.7 * t + 0.9 * np.arange(nodes)[None, :]) + 0.05 * t
            target = target + rng.normal(scale=0.3, size=(times, nodes))
        if edges is None:
            edges = [(node, (node + step) % nodes, (1.0 + 0.25 * (node % 4)) / step)
                     for node in range(nodes) for step in (1, 2)]
        indptr, indices, data = [0], [], []
        for node in range(nodes):
            for source, column, weight in edges:
                if source == node:
                    indices.append(column)
                    data.append(weight)
            indptr.append(len(indices))
        self.target = target
        self.horizon = horizon
        self.csr = (indptr, indices, data)
        self.adjacency = scipy.sparse.csr_matrix((data, indices, indptr), shape=(nodes, nodes))
        self.frame = Frame.from_numpy([f"n{node}" for node in range(nodes)], list(range(times)), target, indptr,
                                      indices, data, horizon, "H", target_mask=mask)


def row_normalized(matrix):
    sums = np.asarray(abs(matrix).sum(axis=1)).ravel()
    scale = np.where(sums > 0, 1.0 / np.where(sums > 0, sums, 1.0), 1.0)
    return scipy.sparse.diags(scale) @ matrix


def standardized(target):
    """Mean and population deviation over the finite cells; other cells enter as the mean."""
    finite = np.isfinite(target)
    mean = target[finite].mean()
    scale = max(target[finite].std(), 1e-6)
    return np.where(finite, (target - mean) / scale, 0.0), mean, scale


def ridge(rows, values, penalty):
    return Ridge(alpha=max(penalty, 1e-8), fit_intercept=False).fit(np.vstack(rows), np.concatenate(values)).coef_


def roll_forward(z, mean, scale, coefficients, features, steps, lookback=None):
    work = list(z)
    out = []
    for step in range(steps):
        window = np.array(work if lookback is None else work[-lookback:])
        scores = features(window) @ coefficients[min(step, len(coefficients) - 1)]
        work.append(scores)
        out.append(scores * scale + mean)
    return np.array(out)


# --- GraphWaveNet -----------------------------------------------------------------------------------


def wavenet_features(window, adjacency, depth):
    rows = window.shape[0]
    lags = [rows - 1] + [max(rows - 2**level, 0) for level in range(depth)]
    diffused = [adjacency @ window[row] for row in lags]
    columns = [window[-1], diffused[0], np.ones(window.shape[1])]
    for level in range(depth):
        lagged = window[lags[level + 1]]
        difference = lagged - window[max(lags[level + 1] - 1, 0)]
        gate = 1.0 / (1.0 + np.exp(-difference))
        columns += [np.tanh(diffused[level + 1] + lagged) * gate, lagged, diffused[level + 1], difference]
    return np.stack(columns, axis=1)


def wavenet_reference(panel, lookback, depth, penalty, steps):
    z, mean, scale = standardized(panel.target)
    adjacency = row_normalized(panel.adjacency)
    origins = len(z) - lookback - panel.horizon + 1
    features = lambda window: wavenet_features(window, adjacency, depth)  # noqa: E731
    coefficients = [
        ridge([features(z[o:o + lookback]) for o in range(origins)],
              [z[o + lookback + step] for o in range(origins)], penalty)
        for step in range(panel.horizon)
    ]
    return roll_forward(z, mean, scale, coefficients, features, steps, lookback)


# With L = 4 and d = 4 levels 2 and 3 both read row 0, so four more columns repeat and only the floor
# of 1e-8 holds the read-out: the two solvers then agree to about 1e-8 relative.
@pytest.mark.parametrize("lookback, depth, penalty, tolerance",
                         [(8, 3, 1e-4, 1e-8), (1, 2, 1e-4, 1e-8), (4, 4, 0.0, 1e-6), (5, 1, 0.3, 1e-8)])
def test_graph_wavenet_against_ridge(lookback, depth, penalty, tolerance):
    panel = Panel()
    model = _native.GraphWaveNetForecaster(lookback=lookback, dilation_depth=depth, ridge=penalty)
    model.fit(panel.frame)
    # Five steps from a model trained on three: steps 3 and 4 reuse the last read-out.
    np.testing.assert_allclose(model.predict(5), wavenet_reference(panel, lookback, depth, penalty, 5),
                               rtol=tolerance, atol=tolerance)


# --- STAEformer -------------------------------------------------------------------------------------


def attention(values, query, key):
    count = min(len(values), len(query), len(key))
    scores = np.tanh(np.asarray(query[:count]) * values[:count] + np.asarray(key[:count]))
    weights = np.exp(scores - scores.max())
    return (weights / max(weights.sum(), 1e-12)) @ values[:count]


def staeformer_features(window, adjacency, state):
    queries, keys, spatial = state["temporal_queries"], state["temporal_keys"], state["spatial_weights"]
    diffused = (adjacency @ window.T).T
    nodes = window.shape[1]
    out = np.zeros((nodes, 2 * len(spatial) + 3))
    for node in range(nodes):
        out[node, :3] = window[-1, node], diffused[-1, node], 1.0
        for head, weight in enumerate(spatial):
            out[node, 3 + 2 * head] = attention(window[:, node], queries[head], keys[head])
            out[node, 4 + 2 * head] = attention(diffused[:, node], queries[head], keys[head]) * weight
    return out


def test_staeformer_against_ridge():
    panel = Panel()
    model = _native.STAEformerForecaster()
    model.fit(panel.frame)
    state = json.loads(model.to_json())
    # The attention parameters come from fixed seeds.
    assert state["temporal_queries"][0][:2] == [0.07969324583277755, 0.08260771756166459]
    assert state["temporal_queries"][1][0] == -0.0019959822816713155
    assert state["temporal_keys"][0][0] == -0.01971673642500627
    assert state["spatial_weights"] == [0.5, 0.75, 1.0, 1.25]
    z, mean, scale = standardized(panel.target)
    adjacency = row_normalized(panel.adjacency)
    origins = len(z) - 8 - panel.horizon + 1
    features = lambda window: staeformer_features(window, adjacency, state)  # noqa: E731
    coefficients = [
        ridge([features(z[o:o + 8]) for o in range(origins)], [z[o + 8 + step] for o in range(origins)], 1e-4)
        for step in range(panel.horizon)
    ]
    np.testing.assert_allclose(model.predict(5), roll_forward(z, mean, scale, coefficients, features, 5, 8),
                               rtol=1e-8, atol=1e-8)


# --- DCRNN -------------------------------------------------------------------------------------------


def teacher_forcing_ratio(epochs=160, start=1.0, end=0.2):
    total = 0.0
    for point in range(epochs):
        total += (point / (epochs - 1)) * (end - start) + start
    return min(max(total / epochs, 0.0), 1.0)


def dcrnn_reference(panel, state, steps, powers=2, penalty=1e-4):
    encoder = np.array(state["encoder_weights"])
    recurrent = np.array(state["recurrent_weights"])
    z, mean, scale = standardized(panel.target)
    forward = row_normalized(panel.adjacency)
    reverse = row_normalized(forward.T.tocsr())
    nodes = z.shape[1]
    ratio = teacher_forcing_ratio()

    def diffusion(x):
        basis = [x]
        for graph in (forward, reverse):
            for power in range(1, powers + 1):
                basis.append((graph ** power) @ x)
        return np.stack(basis + [np.ones(nodes)], axis=1)

    def cell(hidden, x):
        return np.tanh(diffusion(x) @ encoder.T + 0.35 * (hidden @ recurrent.T))

    origins = len(z) - panel.horizon
    states, hidden = [], np.zeros((nodes, encoder.shape[0]))
    for time in range(origins):
        hidden = cell(hidden, z[time])
        states.append(hidden)
    coefficients = []
    for step in range(panel.horizon):
        rows, values = [], []
        for origin in range(origins):
            x, hidden = z[origin], states[origin]
            for unrolled in range(step):
                x = x * (1 - ratio) + z[origin + unrolled + 1] * ratio
                hidden = cell(hidden, x)
            rows.append(np.hstack([diffusion(x), hidden]))
            values.append(z[origin + step + 1])
        coefficients.append(ridge(rows, values, penalty))
    hidden = np.zeros((nodes, encoder.shape[0]))
    for row in z:
        hidden = cell(hidden, row)
    x, out = z[-1], []
    for step in range(steps):
        scores = np.hstack([diffusion(x), hidden]) @ coefficients[min(step, panel.horizon - 1)]
        scores = np.clip(scores, z.min(), z.max())
        hidden, x = cell(hidden, scores), scores
        out.append(scores * scale + mean)
    return np.array(out)


@pytest.mark.parametrize("times, horizon", [(30, 3), (12, 1), (4, 3)])
def test_dcrnn_against_ridge(times, horizon):
    panel = Panel(times=times, horizon=horizon)
    model = _native.DCRNNForecaster()
    model.fit(panel.frame)
    state = json.loads(model.to_json())
    assert np.shape(state["encoder_weights"]) == (8, 6) and np.shape(state["recurrent_weights"]) == (8, 8)
    predicted = np.array(model.predict(6))
    np.testing.assert_allclose(predicted, dcrnn_reference(panel, state, 6), rtol=1e-8, atol=1e-8)
    assert predicted.min() >= panel.target.min() - 1e-9 and predicted.max() <= panel.target.max() + 1e-9


# --- Propagation delay --------------------------------------------------------------------------------


def delay_signal(z, edges, weights, delays, step):
    signal = np.zeros(z.shape[1])
    absolute = np.zeros(z.shape[1])
    for (source, target), weight, delay in zip(edges, weights, delays):
        signal[target] += z[max(step + 1 - delay, 0)][source] * weight
        absolute[target] += abs(weight)
    return np.where(absolute > 1e-12, signal / np.where(absolute > 1e-12, absolute, 1.0), signal)


def delay_reference(panel, delays, penalty, steps):
    indptr, indices, weights = panel.csr
    nodes = panel.target.shape[1]
    edges = [(row, indices[entry]) for row in range(nodes) for entry in range(indptr[row], indptr[row + 1])]
    z, mean, scale = standardized(panel.target)
    rows, values = [], []
    for step in range(max(delays) - 1, len(z) - 1):
        signal = delay_signal(z, edges, weights, delays, step)
        rows.append(np.column_stack([np.ones(nodes), z[step], signal]))
        values.append(z[step + 1])
    design = np.vstack(rows)
    # Only the own-value and graph-signal coefficients are penalised.
    gram = design.T @ design + np.diag([0.0, max(penalty, 1e-12), max(penalty, 1e-12)])
    c0, c1, c2 = np.linalg.solve(gram, design.T @ np.concatenate(values))
    work, out = list(z), []
    for _ in range(steps):
        step = len(work) - 1
        scores = work[step] * c1 + delay_signal(np.array(work), edges, weights, delays, step) * c2 + c0
        work.append(scores)
        out.append(scores * scale + mean)
    return np.array(out), (c0, c1, c2)


@pytest.mark.parametrize("prior, penalty", [(None, 1e-6), ([1, 2, 3, 1, 1, 4, 2, 1, 1, 1], 0.0), ([2] * 10, 0.5)])
def test_propagation_delay_against_the_closed_form(prior, penalty):
    panel = Panel()
    model = _native.PropagationDelayGraphForecaster(edge_delay_prior=prior, ridge=penalty)
    model.fit(panel.frame)
    expected, coefficients = delay_reference(panel, prior or [1] * 10, penalty, 6)
    np.testing.assert_allclose(json.loads(model.to_json())["coefficients"], coefficients, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(model.predict(6), expected, rtol=1e-9, atol=1e-9)
    # Forecasts are rounded to 12 decimal places.
    assert all(round(value, 12) == value for row in model.predict(3) for value in row)


@pytest.mark.parametrize("delay, accepted", [(1, True), (4, True), (5, False)])
def test_propagation_delay_needs_more_rows_than_the_longest_delay_plus_horizon(delay, accepted):
    # T = 6, horizon 1: with a largest delay of 4 the fit trains on steps 3 and 4.
    panel = Panel(times=6, nodes=2, horizon=1, edges=[(0, 1, 1.0), (1, 0, 2.0)])
    model = _native.PropagationDelayGraphForecaster(edge_delay_prior=[delay, 1])
    if accepted:
        model.fit(panel.frame)
        expected, _ = delay_reference(panel, [delay, 1], 1e-6, 2)
        np.testing.assert_allclose(model.predict(2), expected, rtol=1e-9, atol=1e-9)
    else:
        with pytest.raises(ValueError) as error:
            model.fit(panel.frame)
        assert str(error.value) == (
            "invalid graph temporal frame: target length must exceed maximum edge delay plus horizon")


def test_self_loops_and_constant_targets():
    loops = Panel(times=12, nodes=3, edges=[(0, 0, 1.0), (1, 1, 2.0), (2, 2, 0.5)])
    model = _native.PropagationDelayGraphForecaster()
    model.fit(loops.frame)
    np.testing.assert_allclose(model.predict(4), delay_reference(loops, [1, 1, 1], 1e-6, 4)[0], rtol=1e-9)
    constant = Panel(times=12, nodes=3, target=np.full((12, 3), 5.0))
    for cls in (_native.PropagationDelayGraphForecaster, _native.GraphWaveNetForecaster,
                _native.STAEformerForecaster, _native.DCRNNForecaster):
        model = cls(lookback=2) if cls in (_native.GraphWaveNetForecaster, _native.STAEformerForecaster) else cls()
        model.fit(constant.frame)
        np.testing.assert_allclose(model.predict(4), 5.0, rtol=0, atol=1e-9)


# --- Non-finite values hidden by the target mask -----------------------------------------------------


@pytest.mark.parametrize("name", ["DCRNNForecaster", "STAEformerForecaster", "GraphWaveNetForecaster",
                                  "PropagationDelayGraphForecaster"])
def test_masked_non_finite_cells_stay_out_of_the_statistics(name):
    target = Panel().target.copy()
    mask = np.ones_like(target, dtype=bool)
    for time, node, value in [(3, 1, np.nan), (17, 4, np.inf), (25, 0, -np.inf)]:
        target[time, node] = value
        mask[time, node] = False
    panel = Panel(target=target, mask=mask)
    model = getattr(_native, name)()
    model.fit(panel.frame)
    state = json.loads(model.to_json())
    finite = target[np.isfinite(target)]
    assert state["target_mean"] == pytest.approx(finite.mean(), rel=1e-12)
    assert state["target_scale"] == pytest.approx(finite.std(), rel=1e-12)
    assert state["history"][3][1] == 0.0
    predicted = np.array(model.predict(4))
    assert np.isfinite(predicted).all()
    if name == "GraphWaveNetForecaster":
        np.testing.assert_allclose(predicted, wavenet_reference(panel, 8, 3, 1e-4, 4), rtol=1e-8, atol=1e-8)
    if name == "PropagationDelayGraphForecaster":
        np.testing.assert_allclose(predicted, delay_reference(panel, [1] * 10, 1e-6, 4)[0], rtol=1e-9, atol=1e-9)
