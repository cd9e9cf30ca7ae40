"""The neural panel's network training and trend solver against numpy references.

The training reference is an independent vectorised implementation of per-sample Adam (no
shuffling, bias correction, L2 weight decay added to the weight gradients only) with hand-written
backpropagation through the weights of the forward pass. PyTorch has no CPU wheel for this Python
here, so numpy plays the part of torch.autograd + torch.optim.Adam(weight_decay).
"""

import math

import numpy as np
import pytest

MASK = 2 ** 64 - 1


def initial_layers(sizes, seed):
    layers = []
    for layer, (fan_in, fan_out) in enumerate(zip(sizes[:-1], sizes[1:])):
        scale = math.sqrt(2.0 / max(fan_in, 1))
        b = float((((layer + 1) << 32) & MASK) ^ seed) + 1.0
        weights = np.array([[((math.sin((float(fan_in * row + column) + 1.0) * b * 0.071) * 0.01) * scale) * 100.0
                              for column in range(fan_in)] for row in range(fan_out)]).reshape(fan_out, fan_in)
        layers.append([weights, np.zeros(fan_out)])
    return layers


def loss_gradient(loss, residual):
    sign = np.where(np.signbit(residual), -1.0, 1.0)
    if loss == "smooth_l1":
        return np.where(np.abs(residual) < 1.0, residual, sign)
    if loss == "mse":
        return 2.0 * residual
    if loss == "mae":
        return sign
    return np.where(residual >= 0.0, 0.5, -0.5)


def reference_train(input_width, output_width, hidden, samples, loss, epochs, learning_rate, weight_decay, seed,
                    backprop_through_updated=False):
    layers = initial_layers([input_width, *hidden, output_width], seed)
    moments = [[np.zeros_like(w), np.zeros_like(w), np.zeros_like(b), np.zeros_like(b)] for w, b in layers]
    step = 0.0
    for _ in range(epochs):
        for inputs, targets, weight in samples:
            step += 1.0
            activation = np.zeros(input_width)
            activation[:min(len(inputs), input_width)] = inputs[:input_width]
            activations, pre = [activation], []
            for index, (w, b) in enumerate(layers):
                z = w @ activations[-1] + b
                pre.append(z)
                activations.append(z if index == len(layers) - 1 else np.maximum(z, 0.0))
            output = activations[-1]
            count = min(len(output), len(targets))
            delta = loss_gradient(loss, output[:count] - np.asarray(targets[:count])) * weight / max(output_width, 1)
            c1, c2 = 1.0 - 0.9 ** step, 1.0 - 0.999 ** step
            for index in range(len(layers) - 1, -1, -1):
                w, b = layers[index]
                m_w, v_w, m_b, v_b = moments[index]
                rows = slice(0, count) if index == len(layers) - 1 else slice(None)
                forward = w[rows].copy()
                gradient = weight_decay * w[rows] + np.outer(delta, activations[index])
                m_w[rows] = gradient * (1.0 - 0.9) + m_w[rows] * 0.9
                v_w[rows] = gradient * (1.0 - 0.999) * gradient + v_w[rows] * 0.999
                w[rows] = w[rows] - (m_w[rows] / c1 * learning_rate) / (np.sqrt(v_w[rows] / c2) + 1e-8)
                m_b[rows] = delta * (1.0 - 0.9) + m_b[rows] * 0.9
                v_b[rows] = delta * (1.0 - 0.999) * delta + v_b[rows] * 0.999
                b[rows] = b[rows] - (m_b[rows] / c1 * learning_rate) / (np.sqrt(v_b[rows] / c2) + 1e-8)
                if index == 0:
                    break
                through = w[rows] if backprop_through_updated else forward
                delta = (through.T @ delta) * (pre[index - 1] > 0.0)
    return layers


def samples_for(input_width, output_width, count, seed):
    rng = np.random.default_rng(seed)
    return [(list(rng.normal(size=input_width)), list(rng.normal(size=output_width)), float(rng.uniform(0.2, 1.0)))
            for _ in range(count)]


def close(native, reference, tolerance):
    assert len(native) == len(reference)
    for (weights, biases), (ref_weights, ref_biases) in zip(native, reference):
        np.testing.assert_allclose(np.array(weights), ref_weights, rtol=0, atol=tolerance)
        np.testing.assert_allclose(np.array(biases), ref_biases, rtol=0, atol=tolerance)


@pytest.mark.parametrize("loss", ["smooth_l1", "mse", "mae", "pinball"])
@pytest.mark.parametrize("hidden", [[], [5], [6, 3]])
def test_training_matches_the_reference(testing, loss, hidden):
    samples = samples_for(4, 3, 12, 7)
    native = testing.neural_panel_train_network(4, 3, hidden, samples, loss=loss, epochs=3, learning_rate=0.02,
                                                weight_decay=0.01, seed=19)
    close(native, reference_train(4, 3, hidden, samples, loss, 3, 0.02, 0.01, 19), 1e-12)


def test_backpropagation_uses_the_forward_weights(testing):
    # With a hidden layer the error must travel back through the weights the forward pass used;
    # through the weights just updated, the result differs far beyond rounding.
    samples = samples_for(3, 2, 20, 3)
    native = testing.neural_panel_train_network(3, 2, [8], samples, loss="mse", epochs=4, learning_rate=0.05, seed=5)
    close(native, reference_train(3, 2, [8], samples, "mse", 4, 0.05, 0.0, 5), 1e-12)
    updated = reference_train(3, 2, [8], samples, "mse", 4, 0.05, 0.0, 5, backprop_through_updated=True)
    assert max(np.max(np.abs(np.array(w) - u_w)) for (w, _), (u_w, _) in zip(native, updated)) > 1e-6


def test_short_targets_and_inputs(testing):
    # Inputs longer than the network are cut, shorter ones padded; outputs without a target keep
    # their initial weights.
    samples = [([1.0, 2.0, 3.0, 4.0], [0.5], 1.0), ([0.5], [-1.0], 0.5)]
    native = testing.neural_panel_train_network(2, 3, [], samples, loss="mae", epochs=5, learning_rate=0.1, seed=1)
    close(native, reference_train(2, 3, [], samples, "mae", 5, 0.1, 0.0, 1), 1e-12)
    initial = initial_layers([2, 3], 1)
    np.testing.assert_array_equal(np.array(native[0][0])[1:], initial[0][0][1:])


def test_weighted_ridge_matches_numpy(testing):
    rng = np.random.default_rng(4)
    t = np.arange(50) / 49.0
    design = np.column_stack([np.ones(50), t] + [np.maximum(t - c, 0.0) for c in (0.125, 0.25, 0.375)])
    targets = 3.0 * t + rng.normal(size=50)
    weights = 0.5 - 0.5 * np.cos(np.pi * np.arange(50) / 49.0)
    expected = np.linalg.solve(design.T @ (weights[:, None] * design) + 1e-6 * np.eye(5), design.T @ (weights * targets))
    native = testing.neural_panel_solve_weighted_ridge(design.tolist(), targets.tolist(), weights.tolist(), 1e-6)
    np.testing.assert_allclose(native, expected, rtol=1e-8, atol=1e-9)
