"""Accelerator kernel and report functions against numpy references, their refusals, and the
WebGPU path against the CPU path (in a child process that allows the software adapter)."""

import json
import math
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from ferrolinde import _native as native
from webgpu_helpers import webgpu_backends_child

RNG = np.random.default_rng(20261213)

UNKNOWN_BACKEND = (
    "invalid argument: unknown compute backend {}; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"
)
OPERATIONS = [
    "vector_dispatch",
    "affine",
    "dense",
    "pair_scoring",
    "pairwise_distance",
    "csr_diffusion",
    "csr_diffusion_backward",
    "csr_row_softmax",
    "csr_row_softmax_backward",
    "adamw",
    "layer_norm",
    "scalar_graph",
    "scalar_graph_training",
    "tanh_mlp_training",
]


def f32(values):
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def f32_list(shape, low=-1.0, high=1.0):
    return RNG.uniform(low, high, size=shape).astype(np.float32).astype(np.float64).tolist()


# --- Fixtures and numpy references --------------------------------------------------------------

X = f32_list((5, 3))
W = f32_list(3 * 4)
B = f32_list(4)

AFFINE_X = RNG.normal(size=(4, 3)).tolist()
AFFINE_MEANS = RNG.normal(size=3).tolist()
AFFINE_WEIGHTS = RNG.normal(size=3).tolist()
AFFINE_INTERCEPTS = RNG.normal(size=4).tolist()

EMBEDDINGS = f32_list((5, 3))
PAIRS = [(0, 1), (2, 4), (3, 3)]

LEFT = f32_list((3, 2))
RIGHT = f32_list((4, 2))

# A three-node graph: row 0 has edges to 1 and 2, row 1 to 0, row 2 to 0 and 2.
INDPTR = [0, 2, 3, 5]
INDICES = [1, 2, 0, 0, 2]
EDGE_WEIGHTS = f32_list(5, 0.1, 2.0)
BATCHES, NODES, CHANNELS = 2, 3, 2
VALUES = f32_list(BATCHES * NODES * CHANNELS)
OUTPUT_GRAD = f32_list(BATCHES * NODES * CHANNELS)

SOFTMAX_INDPTR = [0, 2, 2, 5]
LOGITS = f32_list(5, -3.0, 3.0)
EDGE_GRAD = f32_list(5)

NORM_VALUES = f32_list(3 * 4, -2.0, 2.0)
GAMMA = f32_list(4)
BETA = f32_list(4)

ADAM_P = f32_list(5)
ADAM_M = f32_list(5)
ADAM_V = f32_list(5, 0.0, 0.5)
ADAM_G = f32_list(5)

MLP_INPUTS = f32_list((4, 2))
MLP_TARGETS = f32_list(4)
MLP_HIDDEN = 3
MLP_PARAMETERS = f32_list(MLP_HIDDEN * 2 + 2 * MLP_HIDDEN + 1, -0.5, 0.5)


def adjacency():
    matrix = np.zeros((NODES, NODES))
    for row in range(NODES):
        for edge in range(INDPTR[row], INDPTR[row + 1]):
            matrix[row, INDICES[edge]] += EDGE_WEIGHTS[edge]
    return matrix


def ref_dense():
    return (np.array(X) @ np.array(W).reshape(3, 4) + np.array(B)).tolist()


def ref_affine():
    return ((np.array(AFFINE_X) - AFFINE_MEANS) @ np.array(AFFINE_WEIGHTS) + AFFINE_INTERCEPTS).tolist()


def ref_pair_scores():
    table = np.array(EMBEDDINGS)
    return [1.0 / (1.0 + math.exp(-float(table[a] @ table[b]))) for a, b in PAIRS]


def ref_distances():
    left, right = np.array(LEFT), np.array(RIGHT)
    return ((left[:, None, :] - right[None, :, :]) ** 2).sum(axis=-1).tolist()


def ref_diffusion():
    blocks = np.array(VALUES).reshape(BATCHES, NODES, CHANNELS)
    return np.concatenate([adjacency() @ block for block in blocks]).ravel().tolist()


def ref_diffusion_backward():
    blocks = np.array(VALUES).reshape(BATCHES, NODES, CHANNELS)
    grads = np.array(OUTPUT_GRAD).reshape(BATCHES, NODES, CHANNELS)
    value_grad = np.concatenate([adjacency().T @ grad for grad in grads]).ravel()
    weight_grad = []
    for row in range(NODES):
        for edge in range(INDPTR[row], INDPTR[row + 1]):
            weight_grad.append(float((grads[:, row, :] * blocks[:, INDICES[edge], :]).sum()))
    return [value_grad.tolist(), weight_grad]


def softmax_rows(indptr, logits):
    out = []
    for row in range(len(indptr) - 1):
        part = np.array(logits[indptr[row] : indptr[row + 1]])
        if part.size:
            exps = np.exp(part - part.max())
            out.extend((exps / exps.sum()).tolist())
    return out


def ref_softmax_backward():
    weights = softmax_rows(SOFTMAX_INDPTR, LOGITS)
    out = []
    for row in range(len(SOFTMAX_INDPTR) - 1):
        w = np.array(weights[SOFTMAX_INDPTR[row] : SOFTMAX_INDPTR[row + 1]])
        g = np.array(EDGE_GRAD[SOFTMAX_INDPTR[row] : SOFTMAX_INDPTR[row + 1]])
        out.extend((w * (g - (w * g).sum())).tolist())
    return out


def ref_layer_norm():
    rows = np.array(NORM_VALUES).reshape(3, 4)
    mean = rows.mean(axis=1, keepdims=True)
    variance = rows.var(axis=1, keepdims=True)
    return ((rows - mean) / np.sqrt(variance + 1e-5) * GAMMA + BETA).ravel().tolist()


def adamw_reference(p, m, v, g, step, lr, decay):
    p, m, v, g = map(np.array, (p, m, v, g))
    g = g + decay * p
    m = 0.9 * m + 0.1 * g
    v = 0.999 * v + 0.001 * g * g
    p = p - lr * (m / (1 - 0.9**step)) / (np.sqrt(v / (1 - 0.999**step)) + 1e-8)
    return [p.tolist(), m.tolist(), v.tolist()]


# Every opcode once: 0/1 leaves, 2 add, 3 multiply, 4 divide, 5 tanh (with an unused right index
# that is not below its own), 6 exp, 7 sqrt, 8 sine, 9 sigmoid, 10 maximum, 11 copy.
GRAPH = {
    "initial_values": [0.5, 2.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    "opcodes": [0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11],
    "left": [0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2],
    "right": [0, 0, 1, 1, 1, 99, 0, 0, 0, 0, 1, 0],
}


def ref_graph():
    a, b = 0.5, 2.0
    return [a, b, a + b, a * b, a / b, math.tanh(a), math.exp(a), math.sqrt(b), math.sin(a), 1 / (1 + math.exp(-a)),
            max(a, b), a + b]


# loss = (3 p - 2)^2 with p the one parameter; d loss / d p = 6 (3 p - 2).
TRAIN_GRAPH = {
    "initial_values": [0.0, 3.0, 0.0, -2.0, 0.0, 0.0],
    "opcodes": [1, 0, 3, 0, 2, 3],
    "left": [0, 0, 0, 0, 2, 4],
    "right": [0, 0, 1, 0, 3, 4],
    "parameter_ids": [0, 0, 0, 0, 0, 0],
    "loss": 5,
    "parameters": [0.25],
    "first_moment": [0.1],
    "second_moment": [0.2],
    "step": 2,
    "learning_rate": 0.05,
    "weight_decay": 0.1,
}


def ref_train_step():
    p, m, v = 0.25, 0.1, 0.2
    loss = (3 * p - 2) ** 2
    g = 6 * (3 * p - 2)
    m = 0.9 * m + 0.1 * g
    v = 0.999 * v + 0.001 * g * g
    p = p - 0.05 * (0.1 * p + (m / (1 - 0.9**2)) / (math.sqrt(v / (1 - 0.999**2)) + 1e-8))
    return [loss, [p], [m], [v]]


def ref_tanh_mlp(epochs=3, lr=0.05):
    width = 2
    params = np.array(MLP_PARAMETERS)
    w1 = params[: MLP_HIDDEN * width].reshape(MLP_HIDDEN, width)
    b1 = params[MLP_HIDDEN * width : MLP_HIDDEN * width + MLP_HIDDEN]
    w2 = params[MLP_HIDDEN * width + MLP_HIDDEN : MLP_HIDDEN * width + 2 * MLP_HIDDEN]
    b2 = params[-1:]
    for _ in range(epochs):
        for x, target in zip(np.array(MLP_INPUTS), MLP_TARGETS):
            hidden = np.tanh(w1 @ x + b1)
            grad = 2 * (w2 @ hidden + b2[0] - target)
            b2[0] -= lr * grad
            for unit in range(MLP_HIDDEN):
                old = w2[unit]
                w2[unit] -= lr * grad * hidden[unit]
                delta = lr * grad * old * (1 - hidden[unit] ** 2)
                b1[unit] -= delta
                w1[unit] -= delta * x
    return np.concatenate([w1.ravel(), b1, w2, b2]).tolist()


SMOOTH_INDPTR = [0, 1, 3, 3]
SMOOTH_INDICES = [1, 0, 2]
SMOOTH_WEIGHTS = [1.0, 0.5, 2.0]
SMOOTH_VALUES = [1.0, -2.0, 4.0]


# A ring of 2000 nodes, each linked to both neighbours: 4000 edges x 5 sweeps reach the 16384
# workload at which a non-CPU selection runs the neighbour sums on the accelerator in f32.
RING_NODES = 2000
RING_INDPTR = [2 * node for node in range(RING_NODES + 1)]
RING_INDICES = [n for node in range(RING_NODES) for n in ((node - 1) % RING_NODES, (node + 1) % RING_NODES)]
RING_WEIGHTS = RNG.uniform(0.1, 1.0, size=2 * RING_NODES).tolist()
RING_VALUES = RNG.normal(size=RING_NODES).tolist()


def ref_smooth(indptr, indices, weights, values, smoothing, iterations):
    current = list(values)
    for _ in range(iterations):
        following = []
        for node in range(len(values)):
            edges = range(indptr[node], indptr[node + 1])
            degree = sum(weights[e] for e in edges)
            if degree <= 0:
                following.append(current[node])
                continue
            total = sum(weights[e] * current[indices[e]] for e in edges)
            following.append((smoothing * total + values[node]) / (smoothing * degree + 1))
        current = following
    return current


# (id, function, arguments, reference, tolerance). The same table drives the CPU checks and the
# WebGPU-against-CPU comparison.
KERNEL_CASES = [
    ("dense", "accelerator_dense_layer_value", {"features": X, "weights": W, "biases": B}, ref_dense, 1e-5),
    ("affine", "accelerator_affine_scores_value",
     {"features": AFFINE_X, "means": AFFINE_MEANS, "weights": AFFINE_WEIGHTS, "intercepts": AFFINE_INTERCEPTS},
     ref_affine, 1e-12),
    ("pair_scores", "accelerator_pair_sigmoid_scores_value", {"embeddings": EMBEDDINGS, "pairs": PAIRS},
     ref_pair_scores, 1e-6),
    ("distances", "accelerator_pairwise_squared_distances_value", {"left": LEFT, "right": RIGHT}, ref_distances,
     1e-5),
    ("diffusion", "accelerator_csr_diffusion_value",
     {"indptr": INDPTR, "indices": INDICES, "weights": EDGE_WEIGHTS, "values": VALUES, "channels": CHANNELS},
     ref_diffusion, 1e-5),
    ("diffusion_backward", "accelerator_csr_diffusion_backward_value",
     {"indptr": INDPTR, "indices": INDICES, "weights": EDGE_WEIGHTS, "values": VALUES, "output_grad": OUTPUT_GRAD,
      "channels": CHANNELS},
     ref_diffusion_backward, 1e-5),
    ("row_softmax", "accelerator_csr_row_softmax_value", {"indptr": SOFTMAX_INDPTR, "logits": LOGITS},
     lambda: softmax_rows(SOFTMAX_INDPTR, LOGITS), 1e-6),
    ("row_softmax_backward", "accelerator_csr_row_softmax_backward_value",
     {"indptr": SOFTMAX_INDPTR, "weights": softmax_rows(SOFTMAX_INDPTR, LOGITS), "output_grad": EDGE_GRAD},
     ref_softmax_backward, 1e-6),
    ("layer_norm", "accelerator_layer_norm_value",
     {"values": NORM_VALUES, "gamma": GAMMA, "beta": BETA, "rows": 3, "width": 4}, ref_layer_norm, 1e-5),
    ("adamw", "accelerator_adamw_step_value",
     {"parameters": ADAM_P, "first_moment": ADAM_M, "second_moment": ADAM_V, "gradients": ADAM_G, "step": 3,
      "learning_rate": 0.01, "weight_decay": 0.1},
     lambda: adamw_reference(ADAM_P, ADAM_M, ADAM_V, ADAM_G, 3, f32(0.01), f32(0.1)), 1e-6),
    ("scalar_graph", "accelerator_scalar_graph_value", GRAPH, ref_graph, 1e-6),
    ("scalar_graph_train", "accelerator_scalar_graph_train_step_value", TRAIN_GRAPH, ref_train_step, 1e-5),
    ("tanh_mlp", "accelerator_train_tanh_mlp_value",
     {"inputs": MLP_INPUTS, "targets": MLP_TARGETS, "hidden_size": MLP_HIDDEN, "epochs": 3, "learning_rate": 0.05,
      "parameters": MLP_PARAMETERS},
     lambda: ref_tanh_mlp(lr=f32(0.05)), 1e-5),
    ("graph_smooth", "accelerator_graph_smooth_value",
     {"indptr": SMOOTH_INDPTR, "indices": SMOOTH_INDICES, "weights": SMOOTH_WEIGHTS, "values": SMOOTH_VALUES,
      "smoothing": 0.7, "iterations": 4},
     lambda: ref_smooth(SMOOTH_INDPTR, SMOOTH_INDICES, SMOOTH_WEIGHTS, SMOOTH_VALUES, 0.7, 4), 1e-12),
    ("graph_smooth_large", "accelerator_graph_smooth_value",
     {"indptr": RING_INDPTR, "indices": RING_INDICES, "weights": RING_WEIGHTS, "values": RING_VALUES,
      "smoothing": 1.5, "iterations": 5},
     lambda: ref_smooth(RING_INDPTR, RING_INDICES, RING_WEIGHTS, RING_VALUES, 1.5, 5), 1e-12),
]


def assert_close(actual, expected, tolerance):
    if isinstance(expected, (list, tuple)):
        assert isinstance(actual, (list, tuple)) and len(actual) == len(expected), (actual, expected)
        for got, want in zip(actual, expected):
            assert_close(got, want, tolerance)
    else:
        assert isinstance(actual, float)
        assert actual == pytest.approx(expected, rel=tolerance, abs=tolerance)


# --- Main paths -----------------------------------------------------------------------------------


@pytest.mark.parametrize("case", KERNEL_CASES, ids=[case[0] for case in KERNEL_CASES])
def test_kernel_matches_reference_on_cpu(case):
    _, name, arguments, reference, tolerance = case
    result = getattr(native, name)(**arguments, backend="cpu")
    assert_close(result, reference(), tolerance)


@pytest.mark.parametrize("case", KERNEL_CASES, ids=[case[0] for case in KERNEL_CASES])
def test_positional_arguments_equal_keywords(case):
    _, name, arguments, _, _ = case
    function = getattr(native, name)
    assert function(*arguments.values(), "cpu") == function(**arguments, backend="cpu")


def test_tuple_list_and_array_give_the_same_result():
    as_lists = native.accelerator_layer_norm_value(NORM_VALUES, GAMMA, BETA, 3, 4, "cpu")
    as_tuples = native.accelerator_layer_norm_value(tuple(NORM_VALUES), tuple(GAMMA), tuple(BETA), 3, 4, "cpu")
    as_arrays = native.accelerator_layer_norm_value(np.array(NORM_VALUES), np.array(GAMMA), np.array(BETA), 3, 4, "cpu")
    assert as_lists == as_tuples == as_arrays


@pytest.mark.parametrize(
    "name, arguments, expected",
    [
        ("accelerator_dense_layer_value", ([[1, 2]], [1, 0, 0, 1], [0.5, -0.5]), [[1.5, 1.5]]),
        ("accelerator_pairwise_squared_distances_value", ([], [[1.0]]), []),
        ("accelerator_pairwise_squared_distances_value", ([[1.0], [2.0]], []), [[], []]),
        ("accelerator_pair_sigmoid_scores_value", ([[]], []), []),
        ("accelerator_csr_row_softmax_value", ([0, 2, 2], [0.0, 0.0]), [0.5, 0.5]),
        ("accelerator_csr_diffusion_value", ([0, 0], [], [], [], 1), []),
        ("accelerator_scalar_graph_value", ([2, 3, 0], [0, 0, 2], [0, 0, 0], [0, 0, 1]), [2.0, 3.0, 5.0]),
        # Identical points are exactly zero apart: the floor at 0 removes any rounding below it.
        ("accelerator_pairwise_squared_distances_value", ([[0.1, 0.7]], [[0.1, 0.7]]), [[0.0]]),
    ],
)
def test_worked_examples(name, arguments, expected):
    assert getattr(native, name)(*arguments, backend="cpu") == expected


def test_scalar_graph_train_step_result_shape():
    loss, parameters, first, second = native.accelerator_scalar_graph_train_step_value(**TRAIN_GRAPH, backend="cpu")
    assert isinstance(loss, float)
    assert len(parameters) == len(first) == len(second) == 1


@pytest.mark.parametrize("smoothing, iterations", [(0.0, 3), (0.7, 0)])
def test_graph_smooth_identity_never_reads_the_backend(smoothing, iterations):
    result = native.accelerator_graph_smooth_value(SMOOTH_INDPTR, SMOOTH_INDICES, SMOOTH_WEIGHTS, SMOOTH_VALUES,
                                                   smoothing, iterations, backend="no-such-backend")
    assert result == SMOOTH_VALUES


def test_concurrent_calls_from_threads_agree():
    from concurrent.futures import ThreadPoolExecutor

    def run(_):
        return (native.accelerator_dense_layer_value(X, W, B, "cpu"),
                native.accelerator_graph_smooth_value(RING_INDPTR, RING_INDICES, RING_WEIGHTS, RING_VALUES, 1.5, 5,
                                                      "cpu"))

    expected = run(None)
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(run, range(24)))
    assert all(result == expected for result in results)


# --- Refusals -----------------------------------------------------------------------------------

REFUSALS = [
    ("accelerator_dense_layer_value", ([], [1.0], [1.0]), "dense layer features cannot be empty"),
    ("accelerator_dense_layer_value", ([[]], [], [1.0]), "dense layer features and biases must be non-empty"),
    ("accelerator_dense_layer_value", ([[1.0, 2.0]], [1.0], [1.0]),
     "dense layer weights length must equal input width times output width"),
    ("accelerator_dense_layer_value", ([[1.0], [1.0, 2.0]], [1.0], [1.0]),
     "dense layer inputs must be finite and rectangular"),
    ("accelerator_dense_layer_value", ([[1e39]], [1.0], [1.0]), "dense layer inputs must be finite and rectangular"),
    ("accelerator_affine_scores_value", ([], [1.0], [1.0], []), "affine score features cannot be empty"),
    ("accelerator_affine_scores_value", ([[1.0]], [1.0, 2.0], [1.0], [0.0]),
     "affine score means and weights must have the same nonzero width"),
    ("accelerator_affine_scores_value", ([[1.0]], [1.0], [1.0], []),
     "affine score intercepts length must match row count"),
    ("accelerator_affine_scores_value", ([[1.0]], [math.nan], [1.0], [0.0]), "affine score parameters must be finite"),
    ("accelerator_affine_scores_value", ([[1.0, 2.0]], [1.0], [1.0], [0.0]),
     "affine score feature rows must be finite and match parameter width"),
    ("accelerator_pair_sigmoid_scores_value", ([], []), "pair scoring embeddings cannot be empty"),
    ("accelerator_pair_sigmoid_scores_value", ([[]], [(0, 0)]), "pair scoring embeddings must have nonzero width"),
    ("accelerator_pair_sigmoid_scores_value", ([[1.0], [1.0, 2.0]], [(0, 1)]),
     "pair scoring embeddings must be finite and rectangular"),
    ("accelerator_pair_sigmoid_scores_value", ([[1.0]], [(0, 1)]),
     "pair scoring node ids must be within the embedding table"),
    ("accelerator_pairwise_squared_distances_value", ([[1.0]], [[1.0, 2.0]]),
     "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths"),
    ("accelerator_pairwise_squared_distances_value", ([[]], [[]]),
     "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths"),
    ("accelerator_csr_diffusion_value", ([0, 1], [0], [1.0], [1.0], 0), "invalid contiguous CSR diffusion tensor inputs"),
    ("accelerator_csr_diffusion_value", ([0, 1], [1], [1.0], [1.0], 1), "invalid contiguous CSR diffusion tensor inputs"),
    ("accelerator_csr_diffusion_value", ([0, 1], [0], [1.0], [1.0, 2.0, 3.0], 2),
     "invalid contiguous CSR diffusion tensor inputs"),
    ("accelerator_csr_diffusion_backward_value", ([0, 1], [0], [1.0], [1.0], [1.0, 2.0], 1),
     "CSR diffusion output gradient must be finite and match input shape"),
    ("accelerator_csr_row_softmax_value", ([0, 2], [0.0]), "invalid CSR row tensor inputs"),
    ("accelerator_csr_row_softmax_value", ([1, 1], [0.0]), "invalid CSR row tensor inputs"),
    ("accelerator_csr_row_softmax_backward_value", ([0, 1], [1.0], [math.inf]),
     "CSR row-softmax output gradient must be finite and match edge shape"),
    ("accelerator_layer_norm_value", ([1.0, 2.0, 3.0], [1.0, 1.0], [0.0, 0.0], 2, 2),
     "invalid layer-normalization tensor shape or values"),
    ("accelerator_adamw_step_value", ([1.0], [0.0], [0.0], [1.0], 0, 0.1, 0.0), "invalid AdamW tensor state"),
    ("accelerator_adamw_step_value", ([1.0], [0.0], [0.0], [1.0], 2147483648, 0.1, 0.0), "invalid AdamW tensor state"),
    ("accelerator_adamw_step_value", ([1.0], [0.0], [0.0], [1.0], 1, 0.0, 0.0), "invalid AdamW tensor state"),
    ("accelerator_scalar_graph_value", ([1.0], [0, 0], [0], [0]),
     "scalar graph arrays must be non-empty and have identical lengths"),
    ("accelerator_scalar_graph_value", ([2, 3, 0], [0, 0, 12], [0, 0, 0], [0, 0, 1]),
     "scalar graph contains an unknown opcode"),
    ("accelerator_scalar_graph_value", ([1.0, 0.0], [0, 5], [0, 1], [0, 0]),
     "scalar graph unary dependency must precede its output"),
    ("accelerator_scalar_graph_value", ([1.0, 0.0], [0, 2], [0, 0], [0, 1]),
     "scalar graph binary dependency must precede its output"),
    ("accelerator_scalar_graph_value", ([math.inf], [0], [0], [0]), "scalar graph leaves must be finite"),
    ("accelerator_scalar_graph_train_step_value",
     ([1.0], [1], [0], [0], [0], 1, [1.0], [0.0], [0.0], 1, 0.1, 0.0),
     "scalar-graph training state or optimizer configuration is invalid"),
    ("accelerator_scalar_graph_train_step_value",
     ([1.0], [1], [0], [0], [1], 0, [1.0], [0.0], [0.0], 1, 0.1, 0.0),
     "scalar-graph training parameters must be finite and correctly indexed"),
    ("accelerator_train_tanh_mlp_value", ([], [], 1, 1, 0.1, [0.0] * 4),
     "tanh-MLP training inputs and targets must be non-empty and aligned"),
    ("accelerator_train_tanh_mlp_value", ([[1.0]], [1.0], 1, 0, 0.1, [0.0] * 4),
     "tanh-MLP input width, hidden width, epochs, and learning rate must be positive"),
    ("accelerator_train_tanh_mlp_value", ([[1.0], [1.0, 2.0]], [1.0, 1.0], 1, 1, 0.1, [0.0] * 4),
     "tanh-MLP training inputs and targets must be finite and rectangular"),
    ("accelerator_train_tanh_mlp_value", ([[1.0]], [1.0], 1, 1, 0.1, [0.0] * 3),
     "tanh-MLP parameter vector has an invalid shape or non-finite value"),
    # Finite inputs whose results overflow f32 on the way are refused, not returned as NaN or inf.
    ("accelerator_adamw_step_value", ([1.0], [0.0], [0.0], [1e30], 1, 0.1, 0.0),
     "AdamW step produced non-finite values"),
    ("accelerator_adamw_step_value", ([1.0], [0.0], [0.0], [1.0], 1, 3e38, 3e38),
     "AdamW step produced non-finite values"),
    ("accelerator_train_tanh_mlp_value", ([[1.0]], [3e38], 2, 5, 0.1, [0.1] * 7),
     "tanh-MLP training produced non-finite parameters"),
    ("accelerator_scalar_graph_train_step_value",
     ([0.0, 3e38, 0.0, -2.0, 0.0, 0.0], [1, 0, 3, 0, 2, 3], [0, 0, 0, 0, 2, 4], [0, 0, 1, 0, 3, 4], [0] * 6, 5,
      [0.25], [0.1], [0.2], 2, 0.05, 0.1),
     "scalar-graph training step produced non-finite values"),
]


@pytest.mark.parametrize("name, arguments, message", REFUSALS, ids=[f"{r[0][12:]}-{r[2]}" for r in REFUSALS])
def test_operation_refusals(name, arguments, message):
    with pytest.raises(ValueError) as raised:
        getattr(native, name)(*arguments, backend="cpu")
    assert str(raised.value) == "invalid argument: " + message


@pytest.mark.parametrize(
    "arguments, message",
    [
        (([], [], [], [], 1.0, 1), "graph must contain at least one node"),
        (([0, 1], [0], [1.0], [1.0, 2.0], 1.0, 1), "CSR indptr length must equal node_count + 1"),
        (([1, 1, 1], [0], [1.0], [1.0, 2.0], 1.0, 1), "CSR indptr must start at 0 and end at edge count"),
        (([0, 1, 1], [0], [], [1.0, 2.0], 1.0, 1), "CSR indices and weights must have the same length"),
        (([0, 1, 2], [2, 0], [1.0, 1.0], [1.0, 2.0], 1.0, 1), "CSR edge index out of node range"),
        (([0, 1, 1], [1], [-1.0], [1.0, 2.0], 1.0, 1), "CSR weights must be finite and non-negative"),
        (([0, 1, 1], [1], [1.0], [1.0, math.nan], 1.0, 1), "graph values must be finite"),
        (([0, 1, 1], [1], [1.0], [1.0, 2.0], -1.0, 1), "graph smoothing lambda must be finite and non-negative"),
    ],
)
def test_graph_smooth_refusals(arguments, message):
    with pytest.raises(ValueError) as raised:
        native.accelerator_graph_smooth_value(*arguments, backend="cpu")
    assert str(raised.value) == "invalid input: " + message


def available_list():
    return ", ".join(native.deep_available_backends_value())


@pytest.mark.parametrize(
    "backend, message",
    [
        ("bogus", lambda: UNKNOWN_BACKEND.format("bogus")),
        (" cpu", lambda: UNKNOWN_BACKEND.format(" cpu")),
        ("cuda", lambda: f"invalid argument: requested compute backend cuda is not available in this build; "
                         f"available backends: {available_list()}"),
        ("dml", lambda: f"invalid argument: requested compute backend directml is not available in this build; "
                        f"available backends: {available_list()}"),
        ("HIP", lambda: f"invalid argument: requested compute backend rocm is not available in this build; "
                        f"available backends: {available_list()}"),
    ],
)
def test_backend_refusals(backend, message):
    with pytest.raises(ValueError) as raised:
        native.accelerator_dense_layer_value([[1.0]], [1.0], [0.0], backend=backend)
    assert str(raised.value) == message()


def test_backend_name_is_case_insensitive():
    assert native.accelerator_dense_layer_value([[1.0]], [2.0], [0.5], backend="CPU") == [[2.5]]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: native.accelerator_layer_norm_value("1234", [1.0], [0.0], 1, 1, "cpu"), TypeError,
         "argument 'values': "),
        (lambda: native.accelerator_dense_layer_value([["a"]], [1.0], [0.0], "cpu"), TypeError, "argument 'features': "),
        (lambda: native.accelerator_pair_sigmoid_scores_value([[1.0]], [[0, 0]], "cpu"), TypeError,
         "argument 'pairs': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: native.accelerator_pair_sigmoid_scores_value([[1.0]], [(0, 0, 0)], "cpu"), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (lambda: native.accelerator_dense_layer_value([[1.0]], [1.0], [0.0], 3), TypeError, "argument 'backend': "),
        (lambda: native.accelerator_dense_layer_value([[1.0]], [1.0]), TypeError, None),
        (lambda: native.accelerator_dense_layer_value([[1.0]], [1.0], [0.0], bogus=1), TypeError, None),
        (lambda: native.accelerator_scalar_graph_value([1.0], [256], [0], [0], "cpu"), OverflowError, None),
        (lambda: native.accelerator_csr_row_softmax_value([0, 4294967296], [0.0], "cpu"), OverflowError, None),
        (lambda: native.accelerator_adamw_step_value([1.0], [0.0], [0.0], [1.0], -1, 0.1, 0.0, "cpu"), OverflowError,
         None),
        (lambda: native.accelerator_layer_norm_value([1.0], [1.0], [0.0], 1.5, 1, "cpu"), TypeError,
         "argument 'rows': "),
    ],
)
def test_conversion_refusals(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value).startswith(message)


def test_text_signatures():
    import inspect

    assert str(inspect.signature(native.accelerator_adamw_step_value)) == (
        "(parameters, first_moment, second_moment, gradients, step, learning_rate, weight_decay, backend=None)"
    )
    assert str(inspect.signature(native.accelerator_workload_decision_value)) == (
        "(backend, operation, workload_size, minimum_accelerated_size)"
    )
    assert str(inspect.signature(native.accelerator_dispatch_report_value)) == "(backend=None, len=4096)"


ACCELERATOR_FUNCTIONS = [
    "deep_available_backends_value", "accelerator_capabilities_value", "accelerator_dispatch_report_value",
    "accelerator_dense_layer_value", "accelerator_affine_scores_value", "accelerator_csr_diffusion_value",
    "accelerator_graph_smooth_value", "accelerator_csr_diffusion_backward_value", "accelerator_csr_row_softmax_value",
    "accelerator_csr_row_softmax_backward_value", "accelerator_layer_norm_value",
    "accelerator_pair_sigmoid_scores_value", "accelerator_adamw_step_value", "accelerator_scalar_graph_value",
    "accelerator_scalar_graph_train_step_value", "accelerator_train_tanh_mlp_value",
    "accelerator_pairwise_squared_distances_value", "accelerator_workload_decision_value",
    "deep_backend_dispatch_report_value",
]


@pytest.mark.parametrize("name", ACCELERATOR_FUNCTIONS)
def test_documentation_is_the_signature_alone(name):
    # The text signature is the whole documentation: nothing follows the "--" marker.
    function = getattr(native, name)
    assert function.__text_signature__ is not None
    assert function.__doc__ is None


# --- Reports ------------------------------------------------------------------------------------


def test_capabilities_document():
    text = native.accelerator_capabilities_value()
    assert " " not in text
    document = json.loads(text)
    assert list(document) == ["backends"]
    available = native.deep_available_backends_value()
    names = [entry["backend"] for entry in document["backends"]]
    assert names == ["cpu", "cuda", "rocm", "metal", "directml", "webgpu"]
    for entry in document["backends"]:
        assert list(entry) == ["available", "backend", "operations"]
        assert entry["operations"] == OPERATIONS
        assert entry["available"] == (entry["backend"] in available)
    assert document["backends"][0]["available"] is True


def test_available_backends_are_stable():
    first = native.deep_available_backends_value()
    assert first[0] == "cpu" and set(first) <= {"cpu", "metal", "webgpu"}
    assert native.deep_available_backends_value() == first
    with pytest.raises(TypeError):
        native.deep_available_backends_value(1)


@pytest.mark.parametrize("name", ["accelerator_dispatch_report_value", "deep_backend_dispatch_report_value"])
@pytest.mark.parametrize(
    "arguments, length, checksum",
    [({"backend": "cpu"}, 4096, 16773120.0), ({"backend": "cpu", "len": 0}, 1, 0.0), (("cpu", 10), 10, 90.0)],
)
def test_dispatch_report_on_cpu(name, arguments, length, checksum):
    function = getattr(native, name)
    text = function(*arguments) if isinstance(arguments, tuple) else function(**arguments)
    report = json.loads(text)
    assert list(report) == ["requested", "selected", "operation", "len", "checksum", "expected_checksum",
                            "elapsed_ms", "accelerated"]
    assert report["requested"] == report["selected"] == "cpu"
    assert report["operation"] == "vector_add_f32"
    assert report["len"] == length
    assert report["checksum"] == report["expected_checksum"] == checksum
    assert report["accelerated"] is False
    assert f'"checksum":{checksum!r},' in text


@pytest.mark.parametrize("name", ["accelerator_dispatch_report_value", "deep_backend_dispatch_report_value"])
def test_dispatch_report_refusals(name):
    function = getattr(native, name)
    with pytest.raises(TypeError, match="^argument 'len': "):
        function("cpu", None)
    with pytest.raises(OverflowError):
        function("cpu", -1)
    with pytest.raises(TypeError, match="^argument 'backend': "):
        function(1)
    with pytest.raises(ValueError) as raised:
        function("cuda")
    assert str(raised.value) == (
        "invalid argument: requested compute backend cuda is not available in this build; "
        f"available backends: {available_list()}"
    )


def test_workload_decision_on_cpu():
    text = native.accelerator_workload_decision_value("cpu", "dense", 10, 100)
    assert text == (
        '{"requested":"cpu","selected":"cpu","executed":"cpu","operation":"dense","workload_size":10,'
        '"minimum_accelerated_size":100,"accelerated":false,"fallback_reason":null}'
    )


@pytest.mark.parametrize("size, minimum", [(10, 100), (100, 100), (0, 0)])
def test_workload_decision_automatic(size, minimum):
    decision = json.loads(native.accelerator_workload_decision_value(None, "layer_norm", size, minimum))
    accelerated_backends = [name for name in native.deep_available_backends_value() if name != "cpu"]
    selected = accelerated_backends[0] if accelerated_backends else "cpu"
    assert decision["requested"] == "auto" and decision["selected"] == selected
    accelerated = selected != "cpu" and size >= minimum
    assert decision["accelerated"] is accelerated
    assert decision["executed"] == (selected if accelerated else "cpu")
    if selected != "cpu" and size < minimum:
        assert decision["fallback_reason"] == (
            f"workload size {size} is below the accelerated dispatch threshold {minimum}"
        )
    else:
        assert decision["fallback_reason"] is None


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (("cpu", "Dense", 1, 1), ValueError,
         'unknown accelerator operation "Dense"; expected one of ' + ", ".join(OPERATIONS)),
        (("cpu", 'a"b\n', 1, 1), ValueError,
         'unknown accelerator operation "a\\"b\\n"; expected one of ' + ", ".join(OPERATIONS)),
        (("bogus", "dense", 1, 1), ValueError, UNKNOWN_BACKEND.format("bogus")),
        (("cpu", 3, 1, 1), TypeError, None),
        (("cpu", "dense", -1, 1), OverflowError, None),
    ],
)
def test_workload_decision_refusals(arguments, error, message):
    with pytest.raises(error) as raised:
        native.accelerator_workload_decision_value(*arguments)
    if message is not None:
        assert str(raised.value) == message


def test_workload_decision_requires_backend():
    with pytest.raises(TypeError):
        native.accelerator_workload_decision_value(operation="dense", workload_size=1, minimum_accelerated_size=1)


# --- WebGPU against the CPU ---------------------------------------------------------------------

CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from ferrolinde import _native as native
import test_accelerator_functions as cases

available = native.deep_available_backends_value()
out = {"available": available, "results": {}, "errors": {}}
if "webgpu" in available:
    for case_id, name, arguments, _, _ in cases.KERNEL_CASES:
        function = getattr(native, name)
        try:
            out["results"][case_id] = [function(**arguments, backend="cpu"), function(**arguments, backend="webgpu")]
        except Exception as error:
            out["errors"][case_id] = f"{type(error).__name__}: {error}"
    out["report"] = json.loads(native.accelerator_dispatch_report_value("webgpu", 1000))
    try:
        native.accelerator_dispatch_report_value("webgpu", 2**40)
    except ValueError as error:
        out["huge_report_error"] = str(error)
    out["auto_report"] = json.loads(native.deep_backend_dispatch_report_value())
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    return webgpu_backends_child(CHILD, str(Path(__file__).parent))


@pytest.mark.parametrize("case", KERNEL_CASES, ids=[case[0] for case in KERNEL_CASES])
def test_webgpu_agrees_with_cpu(webgpu_run, case):
    case_id, _, _, _, tolerance = case
    assert case_id not in webgpu_run["errors"], webgpu_run["errors"][case_id]
    cpu, webgpu = webgpu_run["results"][case_id]
    # The GPU computes in f32 throughout; f64 operations on the CPU (affine, pair scores, graph
    # smoothing) agree to f32 precision.
    assert_close(webgpu, cpu, max(tolerance, 1e-5))


def test_webgpu_dispatch_reports(webgpu_run):
    # A length no device buffer can take is refused before the inputs are built on the host.
    assert webgpu_run["huge_report_error"].startswith(
        f"invalid argument: WebGPU buffer webgpu-vector-left of {4 * 2**40} bytes exceeds the device limit of ")
    report = webgpu_run["report"]
    assert report["selected"] == "webgpu" and report["accelerated"] is True
    assert report["len"] == 1000 and report["checksum"] == report["expected_checksum"] == 999000.0
    auto = webgpu_run["auto_report"]
    assert auto["requested"] == "auto" and auto["selected"] == "webgpu"


INTERRUPTED_CALL = """
import time
from ferrolinde import _native as native
print("ready", flush=True)
start = time.perf_counter()
try:
    native.{call}
    print("finished", time.perf_counter() - start)
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - start)
"""


@pytest.mark.parametrize("call", [
    'accelerator_dispatch_report_value("cpu", 2**62)',
    'deep_backend_dispatch_report_value("cpu", 2**62)',
    "accelerator_graph_smooth_value([0, 1, 2], [1, 0], [1.0, 1.0], [1.0, 2.0], 0.5, 2**62)",
    "accelerator_train_tanh_mlp_value([[1.0]], [1.0], 2, 2**62, 0.1, [0.1] * 7)",
])
def test_a_long_call_stops_at_ctrl_c(call):
    # The probe keeps the interpreter lock, so the signal comes from outside the process.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CALL.format(call=call)], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        outcome, elapsed = child.communicate(timeout=30)[0].split()
    finally:
        child.kill()
    assert outcome == "interrupted" and float(elapsed) < 3.0
