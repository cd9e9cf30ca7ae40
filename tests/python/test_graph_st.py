import inspect
import json
import math

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph
from sklearn.metrics import mean_absolute_error, mean_squared_error

from ferrolinde import _native

Frame = _native.GraphTemporalFrame
UNREACHABLE = 2**62 - 1
NOT_CONTIGUOUS = "The given array is not contiguous"


def frame_args(**changes):
    """Two nodes joined both ways over three time steps, horizon 1, as keyword arguments."""
    args = dict(
        node_ids=["a", "b"],
        timestamps=[10, 20, 30],
        target=np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
        indptr=[0, 1, 2],
        indices=[1, 0],
        data=[1.0, 0.5],
        horizon=1,
        frequency="H",
    )
    args.update(changes)
    return args


def build(**changes):
    return Frame.from_numpy(**frame_args(**changes))


def invalid(message):
    return "invalid graph temporal frame: " + message


# --- The class surface ---------------------------------------------------------------------------


def test_properties_and_positional_arguments():
    args = frame_args()
    frame = Frame.from_numpy(*args.values())
    assert frame.horizon == 1
    assert frame.node_ids == ["a", "b"]
    assert frame.frequency == "H"
    assert type(frame).__name__ == "GraphTemporalFrame"


def test_from_numpy_signature_and_documentation():
    assert str(inspect.signature(Frame.from_numpy)) == (
        "(node_ids, timestamps, target, indptr, indices, data, horizon, frequency, covariates=None, "
        "owner_mask=None, target_mask=None, imputed_mask=None, target_weights=None, covariate_roles=None)"
    )
    assert inspect.getdoc(Frame.from_numpy) == "Buffer-oriented constructor used by every Python graph-frame surface."


def test_no_constructor_and_read_only_properties():
    with pytest.raises(TypeError):
        Frame()
    frame = build()
    with pytest.raises(AttributeError):
        frame.horizon = 2
    # A new list each time: changing it does not reach the frame.
    ids = frame.node_ids
    ids.append("c")
    assert frame.node_ids == ["a", "b"]


@pytest.mark.parametrize("frequency", ["H", "", " h ", "fortnightly", "é"])
def test_frequency_is_kept_exactly(frequency):
    assert build(frequency=frequency).frequency == frequency


def test_ids_and_timestamps_are_kept_unchanged():
    frame = build(node_ids=("x", "x"), timestamps=(30, 10, 10))
    assert frame.node_ids == ["x", "x"]
    assert _native._testing.graph_frame_parts(frame)[7] == [30, 10, 10]


@pytest.mark.parametrize("horizon", range(1, 10))
def test_every_horizon_below_the_row_count(horizon):
    frame = build(timestamps=list(range(10)), target=np.zeros((10, 2)), horizon=horizon)
    assert frame.horizon == horizon


def test_values_are_copies():
    target = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    ids = ["a", "b"]
    frame = build(target=target, node_ids=ids)
    target[0, 0] = 99.0
    ids.append("c")
    assert frame.node_ids == ["a", "b"]
    assert _native._testing.graph_frame_parts(frame)[0][0] == [1.0, 2.0]


# --- The thirteen frame checks and the six adjacency checks ---------------------------------------

NAN = float("nan")
MASK_OK = np.array([[True, True], [False, True], [True, True]])


def with_nan(row, column):
    target = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    target[row, column] = NAN
    return target


def covariates(times=3, nodes=2, features=2):
    return np.arange(times * nodes * features, dtype=np.float64).reshape(times, nodes, features)


VALIDATION_CASES = [
    # 1. node ids; with N = 0 and indptr [0] the adjacency itself is valid.
    ("no nodes", dict(node_ids=[], indptr=[0], indices=[], data=[], target=np.zeros((3, 1))),
     "node ids cannot be empty"),
    # 2. owner mask.
    ("owners all false", dict(owner_mask=[False, False]), "owner mask must match node ids and select at least one owner"),
    ("owners short", dict(owner_mask=[True]), "owner mask must match node ids and select at least one owner"),
    ("owner mask before timestamps", dict(owner_mask=[True], timestamps=[1, 2]),
     "owner mask must match node ids and select at least one owner"),
    # 3. timestamps.
    ("timestamps short", dict(timestamps=[1, 2]), "timestamps and target must have the same length"),
    # 4. horizon.
    ("horizon zero", dict(horizon=0), "target length must exceed a positive horizon"),
    ("horizon equal to rows", dict(horizon=3), "target length must exceed a positive horizon"),
    ("horizon above rows", dict(horizon=30), "target length must exceed a positive horizon"),
    # 5. and 6. masks.
    ("target mask rows", dict(target_mask=np.ones((2, 2), dtype=bool)), "target mask must have shape [time, node]"),
    ("target mask columns", dict(target_mask=np.ones((3, 3), dtype=bool)), "target mask must have shape [time, node]"),
    ("imputed mask", dict(imputed_mask=np.ones((3, 1), dtype=bool)), "imputed mask must have shape [time, node]"),
    ("target mask first", dict(target_mask=np.ones((3, 1), dtype=bool), imputed_mask=np.ones((1, 2), dtype=bool)),
     "target mask must have shape [time, node]"),
    # 7. weights.
    ("weights shape", dict(target_weights=np.ones((3, 1))),
     "target weights must be finite, non-negative, and have shape [time, node]"),
    ("tiny negative weight", dict(target_weights=np.array([[-1e-300, 0.0], [1.0, 1.0], [1.0, 1.0]])),
     "target weights must be finite, non-negative, and have shape [time, node]"),
    ("infinite weight", dict(target_weights=np.array([[math.inf, 0.0], [1.0, 1.0], [1.0, 1.0]])),
     "target weights must be finite, non-negative, and have shape [time, node]"),
    ("NaN weight", dict(target_weights=np.array([[NAN, 0.0], [1.0, 1.0], [1.0, 1.0]])),
     "target weights must be finite, non-negative, and have shape [time, node]"),
    # 8. target.
    ("NaN without a mask", dict(target=with_nan(1, 0)), "active target values must be finite with shape [time, node]"),
    ("NaN under a true mask", dict(target=with_nan(1, 1), target_mask=MASK_OK),
     "active target values must be finite with shape [time, node]"),
    ("infinity", dict(target=np.array([[1.0, -math.inf], [0.0, 0.0], [0.0, 0.0]])),
     "active target values must be finite with shape [time, node]"),
    ("target of another width", dict(target=np.zeros((3, 3))),
     "active target values must be finite with shape [time, node]"),
    # 9. the adjacency (reported before any frame check, see below).
    # 10. roles without covariates.
    ("roles without covariates", dict(covariate_roles=[]), "covariate roles require covariates"),
    ("roles without covariates, named", dict(covariate_roles=["price"]), "covariate roles require covariates"),
    # 11. covariate shape.
    ("covariates without time steps", dict(covariates=np.zeros((0, 2, 1))),
     "covariates must have shape [time, node, feature]"),
    ("covariates of other times", dict(covariates=covariates(times=2)), "covariates must have shape [time, node, feature]"),
    ("covariates without nodes", dict(covariates=np.zeros((3, 0, 1))), "covariates must have shape [time, node, feature]"),
    # 12. feature axis.
    ("covariates without features", dict(covariates=np.zeros((3, 2, 0))),
     "covariates must have a non-empty, finite, consistent feature axis"),
    ("NaN covariate", dict(covariates=np.full((3, 2, 1), NAN)),
     "covariates must have a non-empty, finite, consistent feature axis"),
    # 13. roles.
    ("roles empty", dict(covariates=covariates(), covariate_roles=[]),
     "covariate roles must name every covariate channel"),
    ("roles short", dict(covariates=covariates(), covariate_roles=["price"]),
     "covariate roles must name every covariate channel"),
    ("role of spaces", dict(covariates=covariates(), covariate_roles=["price", "   "]),
     "covariate roles must name every covariate channel"),
    ("role of Unicode white space", dict(covariates=covariates(), covariate_roles=["\u3000\u00a0\t", "price"]),
     "covariate roles must name every covariate channel"),
    # CSR checks, in their order.
    ("indptr length", dict(indptr=[0, 1]), "CSR indptr length must equal node_count + 1"),
    ("indices and weights", dict(data=[1.0]), "CSR indices and weights must have the same length"),
    ("indptr start", dict(indptr=[1, 1, 2]), "CSR indptr must start at 0 and end at the edge count"),
    ("two edges, indptr [0, 2, 1]", dict(indptr=[0, 2, 1]), "CSR indptr must start at 0 and end at the edge count"),
    ("one edge, indptr [0, 2, 1]", dict(indptr=[0, 2, 1], indices=[1], data=[1.0]), "CSR indptr must be nondecreasing"),
    ("index equal to the node count", dict(indices=[2, 0]), "CSR edge index exceeds node count"),
    ("NaN weight in the graph", dict(data=[NAN, 1.0]), "CSR weights must be finite"),
    ("infinite weight in the graph", dict(data=[1.0, -math.inf]), "CSR weights must be finite"),
    ("adjacency before the frame", dict(indices=[2, 0], horizon=0, owner_mask=[False, False]),
     "CSR edge index exceeds node count"),
]


@pytest.mark.parametrize("name, changes, message", VALIDATION_CASES, ids=[case[0] for case in VALIDATION_CASES])
def test_validation_table(name, changes, message):
    with pytest.raises(ValueError) as caught:
        build(**changes)
    assert str(caught.value) == invalid(message)


ACCEPTED_CASES = [
    ("T = 2, horizon 1", dict(timestamps=[1, 2], target=np.zeros((2, 2)))),
    ("one owner", dict(owner_mask=[False, True])),
    ("numpy bool owners", dict(owner_mask=np.array([True, False]))),
    ("NaN under a false mask", dict(target=with_nan(1, 0), target_mask=MASK_OK)),
    ("negative zero weight", dict(target_weights=np.array([[-0.0, 0.0], [1.0, 1.0], [1.0, 1.0]]))),
    ("imputed mask", dict(imputed_mask=np.zeros((3, 2), dtype=bool))),
    ("self loop and repeated edge", dict(indptr=[0, 3, 3], indices=[0, 1, 1], data=[0.0, -1.0, -1.0])),
    ("covariates with roles", dict(covariates=covariates(), covariate_roles=[" price ", " price "])),
    ("covariates without roles", dict(covariates=covariates(features=1))),
]


@pytest.mark.parametrize("name, changes", ACCEPTED_CASES, ids=[case[0] for case in ACCEPTED_CASES])
def test_accepted_frames(name, changes):
    assert build(**changes).node_ids == ["a", "b"]


# --- Argument conversion ---------------------------------------------------------------------------

CONVERSION_CASES = [
    ("node_ids", "ab", TypeError, "argument 'node_ids': "),
    ("node_ids", [1, 2], TypeError, "argument 'node_ids': "),
    ("timestamps", "123", TypeError, "argument 'timestamps': "),
    ("timestamps", [1.5, 2, 3], TypeError, "argument 'timestamps': "),
    ("timestamps", [2**63, 1, 2], OverflowError, ""),
    ("target", [[1.0, 2.0]], TypeError, "argument 'target': 'list' object cannot be converted to 'ndarray'"),
    ("target", np.zeros((3, 2), dtype=np.int64), TypeError, "argument 'target': expected an array of dtype float64, got one of dtype int64"),
    ("target", np.zeros(6), TypeError, "argument 'target': expected a 2-dimensional array, got a 1-dimensional one"),
    ("indptr", [0, -1, 2], OverflowError, ""),
    ("indptr", "012", TypeError, "argument 'indptr': "),
    ("indices", [1, 2**64], OverflowError, ""),
    ("data", ["x", 1.0], TypeError, "argument 'data': "),
    ("horizon", -1, OverflowError, ""),
    ("horizon", 1.0, TypeError, "argument 'horizon': "),
    ("frequency", None, TypeError, "argument 'frequency': "),
    ("covariates", np.zeros((3, 2)), TypeError, "argument 'covariates': expected a 3-dimensional array, got a 2-dimensional one"),
    ("owner_mask", [1, 0], TypeError, "argument 'owner_mask': "),
    ("owner_mask", "10", TypeError, "argument 'owner_mask': "),
    ("target_mask", np.ones((3, 2)), TypeError, "argument 'target_mask': expected an array of dtype bool, got one of dtype float64"),
    ("imputed_mask", [[True, True]], TypeError, "argument 'imputed_mask': "),
    ("target_weights", np.ones((3, 2, 1)), TypeError, "argument 'target_weights': expected a 2-dimensional array, got a 3-dimensional one"),
    ("covariate_roles", "ab", TypeError, "argument 'covariate_roles': "),
]


@pytest.mark.parametrize("name, value, exception, prefix", CONVERSION_CASES,
                         ids=[f"{case[0]}-{index}" for index, case in enumerate(CONVERSION_CASES)])
def test_conversion_refusals(name, value, exception, prefix):
    with pytest.raises(exception) as caught:
        build(**{name: value})
    assert type(caught.value) is exception
    assert str(caught.value).startswith(prefix)


def test_first_failing_argument_in_parameter_order():
    with pytest.raises(TypeError, match="^argument 'timestamps'"):
        build(timestamps="x", indices="y")
    with pytest.raises(TypeError):
        Frame.from_numpy(["a"], [1, 2])
    with pytest.raises(TypeError):
        Frame.from_numpy(**frame_args(), extra=1)


@pytest.mark.parametrize(
    "changes",
    [
        dict(target=np.zeros((3, 4))[:, ::2]),
        dict(covariates=np.zeros((3, 2, 4))[:, :, ::2]),
        dict(target_mask=np.ones((6, 2), dtype=bool)[::2]),
        dict(imputed_mask=np.ones((3, 4), dtype=bool)[:, ::2]),
        dict(target_weights=np.ones((6, 2))[::2]),
    ],
)
def test_arrays_must_be_contiguous(changes):
    with pytest.raises(TypeError) as caught:
        build(**changes)
    assert str(caught.value) == NOT_CONTIGUOUS


def test_target_contiguity_is_reported_before_covariates():
    with pytest.raises(TypeError) as caught:
        build(target=np.zeros((3, 4))[:, ::2], covariates=np.zeros((3, 2, 4))[:, :, ::2])
    assert str(caught.value) == NOT_CONTIGUOUS
    # A non-contiguous array is refused before the frame checks run.
    with pytest.raises(TypeError):
        build(covariates=np.zeros((3, 2, 4))[:, :, ::2], horizon=0)


def test_arrays_without_columns_are_refused():
    with pytest.raises(ValueError) as caught:
        build(target=np.zeros((3, 0)))
    assert str(caught.value) == "target must have at least one column"


def test_fortran_and_c_order_build_equal_frames():
    rng = np.random.default_rng(3)
    target = rng.normal(size=(4, 3))
    target[2, 1] = NAN
    mask = rng.random((4, 3)) < 0.7
    mask[2, 1] = False
    imputed = rng.random((4, 3)) < 0.3
    weights = rng.random((4, 3))
    covs = rng.normal(size=(4, 3, 2))
    common = dict(node_ids=["a", "b", "c"], timestamps=[1, 2, 3, 4], indptr=[0, 1, 2, 3], indices=[1, 2, 0],
                  data=[1.0, 1.0, 1.0], horizon=2, frequency="D", covariate_roles=["x", "y"])
    frames = []
    for order in "CF":
        arrays = dict(target=target, covariates=covs, target_mask=mask, imputed_mask=imputed, target_weights=weights)
        arrays = {name: np.asarray(value, order=order) for name, value in arrays.items()}
        if order == "F":
            assert not arrays["target"].flags.c_contiguous and not arrays["covariates"].flags.c_contiguous
        frames.append(_native._testing.graph_frame_parts(Frame.from_numpy(**common, **arrays)))
    c_parts, f_parts = frames
    assert json.dumps(c_parts) == json.dumps(f_parts)
    assert c_parts[1] == covs.tolist()
    assert c_parts[3] == mask.tolist()
    assert c_parts[4] == imputed.tolist()
    assert c_parts[5] == weights.tolist()
    assert c_parts[6] == ["x", "y"]
    assert f_parts[0][0] == target[0].tolist()


def test_absent_parts_stay_absent():
    parts = _native._testing.graph_frame_parts(build())
    assert parts[1:7] == (None, None, None, None, None, None)
    assert _native._testing.graph_frame_parts(build(owner_mask=(False, True)))[2] == [False, True]


# --- The error mappers -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kind, message, text",
    [
        ("invalid_frame", "x", "invalid graph temporal frame: x"),
        ("not_fit", "", "model must be fit before prediction"),
        ("io", "No such file or directory (os error 2)", "io error: No such file or directory (os error 2)"),
        ("serialization", "missing field `x` at line 1 column 2", "serialization error: missing field `x` at line 1 column 2"),
        ("invalid_backend", "nope", "invalid compute backend: nope"),
        ("neural_invalid_argument", "", "invalid argument: "),
        ("neural_io", "denied", "io error: denied"),
        ("neural_json", "expected value at line 1 column 1", "json error: expected value at line 1 column 1"),
        ("neural_checksum", "a", "checksum mismatch: expected a, got b"),
        ("neural_duplicate", "", "duplicate embedding id: 18446744073709551615"),
        ("neural_rows", "", "row count mismatch: expected 3, got 2"),
    ],
)
def test_every_variant_is_a_value_error(testing, kind, message, text):
    with pytest.raises(ValueError) as caught:
        testing.graph_st_raise_error(kind, message)
    assert type(caught.value) is ValueError
    assert str(caught.value) == text


# --- The graph numerics against independent references --------------------------------------------

def random_graph(rng, nodes, density, zero_rows=0):
    matrix = scipy.sparse.random(nodes, nodes, density=density, random_state=rng, format="csr")
    matrix.data = rng.normal(size=matrix.data.size)
    for row in range(zero_rows):
        matrix.data[matrix.indptr[row]:matrix.indptr[row + 1]] = 0.0
    return matrix


def as_args(matrix):
    return matrix.indptr.tolist(), matrix.indices.tolist(), matrix.data.tolist()


def row_normalized_reference(matrix):
    """Each stored entry divided by its row's absolute sum (rows summing to zero kept), entries kept in place."""
    sums = np.asarray(abs(matrix).sum(axis=1)).ravel()
    scale = np.where(sums > 0, sums, 1.0)
    return matrix.data / np.repeat(scale, np.diff(matrix.indptr))


def test_row_normalisation_matches_scipy(testing):
    rng = np.random.default_rng(11)
    matrix = random_graph(rng, 40, 0.1, zero_rows=3)
    indptr, indices, data = testing.graph_csr_row_normalized(*as_args(matrix))
    assert indptr == matrix.indptr.tolist() and indices == matrix.indices.tolist()
    np.testing.assert_allclose(data, row_normalized_reference(matrix), rtol=1e-15, atol=0)


def test_transpose_matches_scipy_entry_for_entry(testing):
    rng = np.random.default_rng(12)
    matrix = random_graph(rng, 30, 0.15)
    indptr, indices, data = testing.graph_csr_transpose_row_normalized(*as_args(matrix), 30)
    # scipy's transpose to CSR orders each new row by source row as well.
    reference = matrix.T.tocsr()
    assert indptr == reference.indptr.tolist()
    assert indices == reference.indices.tolist()
    np.testing.assert_allclose(data, row_normalized_reference(reference), rtol=1e-15, atol=0)


def test_matvec_matches_scipy(testing):
    rng = np.random.default_rng(13)
    matrix = random_graph(rng, 25, 0.2)
    x = rng.normal(size=25)
    np.testing.assert_allclose(testing.graph_csr_matvec(*as_args(matrix), x.tolist(), 25), matrix @ x, rtol=1e-13)
    assert testing.graph_csr_matvec(*as_args(matrix), x.tolist(), 0) == []


def test_hop_distances_match_scipy_shortest_paths(testing):
    rng = np.random.default_rng(14)
    matrix = scipy.sparse.random(60, 60, density=0.03, random_state=rng, format="csr")
    matrix.data[:] = 1.0
    hops = np.array(testing.graph_hop_distances(*as_args(matrix), 60), dtype=np.float64)
    reference = scipy.sparse.csgraph.shortest_path(matrix, unweighted=True)
    reference[np.isinf(reference)] = UNREACHABLE
    np.testing.assert_array_equal(hops, reference)
    assert testing.graph_hop_distances([0, 1, 2, 2], [1, 2], [0.0, 0.0], 3) == [
        [0, 1, 2], [UNREACHABLE, 0, 1], [UNREACHABLE, UNREACHABLE, 0]]


def test_broken_adjacency_is_refused_not_read(testing):
    with pytest.raises(ValueError) as caught:
        testing.graph_hop_distances([0, 5, 1], [0], [1.0], 2)
    assert str(caught.value) == invalid("CSR indptr must be nondecreasing")
    with pytest.raises(ValueError) as caught:
        testing.graph_csr_matvec([0, 1], [3], [1.0], [1.0], 1)
    assert str(caught.value) == invalid("CSR edge index exceeds node count")
    with pytest.raises(ValueError) as caught:
        testing.graph_hop_distances([0] * 16386, [], [], 16385)
    assert str(caught.value) == invalid("hop distances over 16385 nodes exceed the limit of 16384 nodes")


@pytest.mark.parametrize(
    "matrix, rhs, expected",
    [
        ([[2.0, 1.0], [1.0, 3.0]], [3.0, 5.0], [0.8, 1.4]),
        ([[0.0, 1.0], [1.0, 0.0]], [2.0, 3.0], [3.0, 2.0]),
        ([[1e-13, 0.0], [0.0, 1.0]], [5.0, 7.0], [5.0, 7.0]),
    ],
)
def test_solve_examples(testing, matrix, rhs, expected):
    np.testing.assert_allclose(testing.graph_solve_dense_system(matrix, rhs), expected, rtol=1e-15)


def test_solve_matches_numpy_on_ridge_systems(testing):
    rng = np.random.default_rng(15)
    design = rng.normal(size=(50, 12))
    gram = design.T @ design + 1e-8 * np.eye(12)
    rhs = design.T @ rng.normal(size=50)
    np.testing.assert_allclose(testing.graph_solve_dense_system(gram.tolist(), rhs.tolist()),
                               np.linalg.solve(gram, rhs), rtol=1e-9)


def test_seeded_uniform_stream(testing):
    rows, state = testing.graph_seeded_uniform_rows(1, 1, 0)
    assert state == 1442695040888963407
    assert rows[0][0] == pytest.approx(-0.84358, abs=1e-5)
    expected = []
    value = 7
    for _ in range(6):
        value = (value * 6364136223846793005 + 1442695040888963407) % 2**64
        expected.append((2.0 * ((value >> 11) * 2.0**-53) - 1.0) * 0.5)
    rows, state = testing.graph_seeded_uniform_rows(2, 3, 7, 0.5)
    assert sum(rows, []) == expected
    assert state == value


def test_residual_report_matches_scikit_learn(testing):
    rng = np.random.default_rng(16)
    nodes, steps = 6, 4
    predicted = rng.normal(size=(steps + 1, nodes))
    actual = rng.normal(size=(steps, nodes))
    graph = scipy.sparse.random(nodes, nodes, density=0.3, random_state=rng, format="csr")
    ids = [f"n{index}" for index in range(nodes)]
    report = json.loads(testing.graph_residual_report_json(predicted.tolist(), actual.tolist(), ids, *as_args(graph)))
    assert [row["horizon"] for row in report["by_horizon"]] == [1, 2, 3, 4]
    for step, row in enumerate(report["by_horizon"]):
        assert row["mae"] == pytest.approx(mean_absolute_error(actual[step], predicted[step]), rel=1e-12)
        assert row["rmse"] == pytest.approx(math.sqrt(mean_squared_error(actual[step], predicted[step])), rel=1e-12)
        assert row["wape"] == pytest.approx(np.abs(predicted[step] - actual[step]).sum() / np.abs(actual[step]).sum())
    for node, row in enumerate(report["by_node"]):
        assert row["node_id"] == ids[node]
        assert row["mae"] == pytest.approx(mean_absolute_error(actual[:, node], predicted[:steps, node]), rel=1e-12)
        assert row["rmse"] == pytest.approx(
            math.sqrt(mean_squared_error(actual[:, node], predicted[:steps, node])), rel=1e-12)
    hops = scipy.sparse.csgraph.shortest_path(graph, unweighted=True)
    residuals = np.abs(predicted[:steps] - actual).sum(axis=0)
    for row in report["graph_distance_residuals"]:
        sources, targets = np.nonzero(hops == row["distance"])
        assert row["count"] == len(targets) * steps
        assert row["mean_abs_residual"] == pytest.approx(residuals[targets].sum() / row["count"], rel=1e-12)
    assert [row["distance"] for row in report["graph_distance_residuals"]] == sorted(
        {int(d) for d in hops[np.isfinite(hops)].ravel()})
