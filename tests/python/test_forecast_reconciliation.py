import json
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

from ferrolinde import _native
from webgpu_helpers import require_webgpu, webgpu_child_json

reconcile = _native.forecast_hierarchy_reconcile_value
proportional = _native.forecast_proportional_total_reconciliation_value


def random_hierarchy(rng):
    """A random forest of two or three levels, listed in shuffled order, with its summing matrix."""
    nodes = []
    for root in range(rng.integers(1, 3)):
        nodes.append((f"t{root}", None))
        for region in range(rng.integers(1, 4)):
            region_id = f"t{root}r{region}"
            nodes.append((region_id, f"t{root}"))
            for leaf in range(rng.integers(0, 4)):
                nodes.append((f"{region_id}l{leaf}", region_id))
    order = rng.permutation(len(nodes))
    nodes = [nodes[i] for i in order]
    return nodes, summing_matrix(nodes)


def summing_matrix(nodes):
    """The 0/1 matrix that adds the bottom series (in listed order) up to every node."""
    ids = [node for node, _ in nodes]
    parents = dict(nodes)
    bottom = bottom_ids(nodes)
    summing = np.zeros((len(ids), len(bottom)))
    for column, leaf in enumerate(bottom):
        node = leaf
        while node is not None:
            summing[ids.index(node), column] = 1.0
            node = parents[node]
    return summing


def run(nodes, forecasts, **kwargs):
    document = json.loads(reconcile(nodes, [list(map(float, row)) for row in forecasts], backend="cpu", **kwargs))
    assert document["backend_selected"] == "cpu"
    return np.array(document["values"])


def gls(summing, weights, forecasts):
    """S (S' W^-1 S)^-1 S' W^-1 y, by numpy.linalg.solve."""
    w_inverse_s = np.linalg.solve(weights, summing)
    normal = summing.T @ w_inverse_s
    return summing @ np.linalg.solve(normal, w_inverse_s.T @ forecasts)


@pytest.mark.parametrize("seed", range(12))
def test_least_squares_methods_equal_the_closed_form(seed):
    rng = np.random.default_rng(seed)
    nodes, summing = random_hierarchy(rng)
    ids = [node for node, _ in nodes]
    n = len(nodes)
    forecasts = rng.normal(50.0, 10.0, (n, int(rng.integers(1, 6))))
    bottom_rows = [ids.index(b) for b in bottom_ids(nodes)]
    bottom_up = run(nodes, forecasts, method="bottom_up")
    np.testing.assert_allclose(bottom_up, summing @ forecasts[bottom_rows], rtol=1e-15, atol=0)
    assert bottom_up[bottom_rows].tolist() == forecasts[bottom_rows].tolist()
    np.testing.assert_allclose(run(nodes, forecasts, method="ols"), gls(summing, np.eye(n), forecasts), rtol=0, atol=1e-9)
    variances = rng.uniform(0.5, 4.0, n)
    np.testing.assert_allclose(run(nodes, forecasts, method="wls", variances=list(variances)),
                               gls(summing, np.diag(variances), forecasts), rtol=0, atol=1e-9)
    residuals = rng.normal(0.0, 1.0, (n, int(rng.integers(n + 2, n + 30))))
    covariance = np.cov(residuals, ddof=1)
    for shrinkage in (0.0, 0.35, 1.0):
        shrunk = covariance * (1 - shrinkage) + np.diag(np.diag(covariance)) * shrinkage
        for name in ("min_trace", "mint"):
            np.testing.assert_allclose(
                run(nodes, forecasts, method=name, residuals=residuals.tolist(), shrinkage=shrinkage),
                gls(summing, shrunk, forecasts), rtol=0, atol=1e-8)


@pytest.mark.parametrize("method", ["ols", "wls", "min_trace"])
def test_large_hierarchy_with_short_residuals_equals_the_closed_form(method):
    # 1 total, 6 regions, 240 leaves: far fewer residual observations than nodes, so only the
    # shrinkage keeps the covariance invertible.
    rng = np.random.default_rng(51)
    nodes = [("total", None)] + [(f"r{r}", "total") for r in range(6)]
    nodes += [(f"r{r}l{leaf}", f"r{r}") for r in range(6) for leaf in range(40)]
    order = rng.permutation(len(nodes))
    nodes = [nodes[i] for i in order]
    bottom = bottom_ids(nodes)
    summing = summing_matrix(nodes)
    n = len(nodes)
    forecasts = summing @ rng.normal(20.0, 3.0, (len(bottom), 7)) + rng.normal(0.0, 4.0, (n, 7))
    residuals = rng.normal(0.0, 2.0, (n, 30)) + rng.normal(0.0, 1.0, (1, 30))
    if method == "ols":
        kwargs, weights = {}, np.eye(n)
    elif method == "wls":
        variances = rng.uniform(0.5, 9.0, n)
        kwargs, weights = {"variances": variances.tolist()}, np.diag(variances)
    else:
        covariance = np.cov(residuals, ddof=1)
        weights = covariance * 0.7 + np.diag(np.diag(covariance)) * 0.3
        kwargs = {"residuals": residuals.tolist(), "shrinkage": 0.3}
    np.testing.assert_allclose(run(nodes, forecasts, method=method, **kwargs), gls(summing, weights, forecasts),
                               rtol=0, atol=1e-9)


@pytest.mark.parametrize("seed", range(6))
def test_allocation_methods_equal_their_closed_forms(seed):
    rng = np.random.default_rng(100 + seed)
    while True:
        nodes, summing = random_hierarchy(rng)
        if sum(parent is None for _, parent in nodes) == 1:
            break
    ids = [node for node, _ in nodes]
    bottom_rows = [ids.index(b) for b in bottom_ids(nodes)]
    forecasts = rng.uniform(1.0, 20.0, (len(nodes), 3))
    root = ids.index(next(node for node, parent in nodes if parent is None))
    bottom = forecasts[bottom_rows]
    shares = bottom / bottom.sum(0) * forecasts[root]
    np.testing.assert_allclose(run(nodes, forecasts, method="top_down"), summing @ shares, rtol=1e-12, atol=1e-12)
    level_one = [i for i, (_, parent) in enumerate(nodes) if parent is not None and dict(nodes)[parent] is None]
    allocated = np.zeros_like(bottom)
    for node in level_one:
        columns = np.flatnonzero(summing[node])
        allocated[columns] = bottom[columns] / bottom[columns].sum(0) * forecasts[node]
    np.testing.assert_allclose(run(nodes, forecasts, method="middle_out", level=1), summing @ allocated,
                               rtol=1e-12, atol=1e-12)


def bottom_ids(nodes):
    parents = {parent for _, parent in nodes}
    return [node for node, _ in nodes if node not in parents]


def test_worked_examples():
    pair = [("total", None), ("A", "total"), ("B", "total")]
    ols = run(pair, [[10.0], [3.0], [5.0]], method="ols")
    np.testing.assert_allclose(ols[:, 0], [9 + 1 / 3, 3 + 2 / 3, 5 + 2 / 3], rtol=0, atol=1e-12)
    assert run(pair, [[1000.0], [0.1], [0.2]]).tolist() == [[0.1 + 0.2], [0.1], [0.2]]
    assert run(pair, [[100.0], [1.0], [3.0]], method="top_down").tolist() == [[100.0], [25.0], [75.0]]
    assert run([("x", None)], [[1.5, 2.5]], method="wls", variances=[3.0]).tolist() == [[1.5, 2.5]]
    # wls takes its variances; the residuals given too are ignored.
    np.testing.assert_allclose(run(pair, [[10.0], [3.0], [5.0]], method="wls", variances=[1, 1, 1], residuals=[[1]]),
                               ols, rtol=0, atol=1e-15)


def test_result_document():
    text = reconcile([("x", None)], [[1.0, 2.0]], backend="cpu")
    assert text == '{"backend_requested":"cpu","backend_selected":"cpu","values":[[1.0,2.0]]}'
    automatic = json.loads(reconcile([("x", None)], [[1.0]]))
    assert automatic["backend_requested"] == "auto"
    assert _native.forecast_hierarchy_reconcile_value.__text_signature__ == (
        '(hierarchy, base_forecasts, method="bottom_up", variances=None, residuals=None, shrinkage=0.5, level=None, '
        'backend=None)')


def test_large_result_document_is_the_rows_documents_joined_in_order():
    # Every node a root: bottom_up gives each row back as it came, so the document of many rows (written
    # a block of rows per task) must be the one-row documents' rows joined in node order, and its numbers
    # must read back exactly. Magnitudes from 1e-9 to 1e19 take both the plain and the exponent forms.
    rng = np.random.default_rng(7)
    rows = rng.normal(0.0, 1.0, (700, 9)) * 10.0 ** rng.integers(-9, 20, (700, 9)).astype(float)
    rows[3, 4], rows[5, 0], rows[6, 1] = -0.0, 0.0, 1e300
    nodes = [(f"n{index}", None) for index in range(len(rows))]
    text = reconcile(nodes, rows.tolist(), method="bottom_up", backend="cpu")
    prefix = '{"backend_requested":"cpu","backend_selected":"cpu","values":['
    singles = [reconcile([("x", None)], [row], method="bottom_up", backend="cpu") for row in rows.tolist()]
    assert all(single.startswith(prefix) and single.endswith("]]}") for single in singles)
    assert text == prefix + ",".join(single[len(prefix):-2] for single in singles) + "]}"
    np.testing.assert_array_equal(np.array(json.loads(text)["values"]), rows)


PAIR = [("total", None), ("A", "total"), ("B", "total")]

REFUSALS = [
    ([], [[1.0]], {"method": "nope"}, "invalid input: hierarchy must contain at least one node"),
    ([("a", None), ("a", None)], [[1.0]], {}, "invalid input: duplicate hierarchy node id 'a'"),
    ([("a", "b"), ("b", "a")], [[1.0]], {}, "invalid input: hierarchy must contain at least one root"),
    ([("r", None), ("a", "b"), ("b", "a")], [[1.0]], {}, "invalid input: hierarchy must be acyclic"),
    ([("a", None), ("b", "a ")], [[1.0]], {}, "invalid input: hierarchy parent 'a ' for node 'b' is missing"),
    ([("a", None), ("b", "b")], [[1.0]], {}, "invalid input: hierarchy node 'b' cannot be its own parent"),
    ([("\t", None)], [[1.0]], {}, "invalid input: hierarchy node ids must be non-empty"),
    (PAIR, [[1.0]] * 3, {"method": "MinT"}, "unsupported reconciliation method MinT"),
    (PAIR, [[1.0]] * 3, {"method": " ols"}, "unsupported reconciliation method  ols"),
    (PAIR, [[1.0]] * 3, {"method": "bottom-up"}, "unsupported reconciliation method bottom-up"),
    (PAIR, [[1.0]] * 3, {"method": "mint"}, "min_trace reconciliation requires residuals"),
    (PAIR, [[1.0]] * 3, {"method": "min_trace", "variances": [1.0]}, "min_trace reconciliation requires residuals"),
    (PAIR, [[1.0]] * 3, {"method": "wls", "residuals": [[1.0]]}, "wls reconciliation requires variances"),
    (PAIR, [[1.0]] * 3, {"method": "middle_out"}, "middle_out reconciliation requires level"),
    (PAIR, [[1.0]] * 2, {}, "invalid input: expected 3 forecast rows, got 2"),
    (PAIR, [[], [], []], {}, "invalid input: forecasts must contain at least one horizon"),
    (PAIR, [[1.0], [1.0, float("nan")], [1.0]], {}, "invalid input: all forecast rows must have the same horizon length"),
    (PAIR, [[1.0], [float("inf")], [1.0]], {"method": "ols"}, "invalid input: forecasts must contain only finite values"),
    (PAIR, [[1.0]] * 3, {"method": "wls", "variances": [1.0, 1.0]},
     "invalid input: expected 3 reconciliation variances, got 2"),
    (PAIR, [[1.0]] * 3, {"method": "wls", "variances": [1.0, 0.0, 1.0]},
     "invalid input: reconciliation variances must be finite and positive"),
    (PAIR, [[1.0]] * 3, {"method": "mint", "residuals": [[1.0, 2.0]] * 3, "shrinkage": 1.5},
     "invalid input: MinT shrinkage must be finite and between 0 and 1"),
    (PAIR, [[1.0]] * 3, {"method": "mint", "residuals": [[1.0]] * 3},
     "invalid input: MinT residuals require at least two observations"),
    (PAIR, [[1.0]] * 3, {"method": "mint", "residuals": [[1.0, 2.0], [3.0, 3.0], [0.0, 5.0]]},
     "invalid input: reconciliation normal equations are singular"),
    # Unshrunk, U' W U has rank at most T - 1: two aggregates and two residual columns are too many.
    ([("total", None), ("r", "total"), ("c", "total"), ("a1", "r"), ("a2", "r")], [[1.0]] * 5,
     {"method": "mint", "residuals": [[1.0, 3.0], [2.0, 0.0], [0.0, 1.0], [4.0, 2.0], [1.0, 5.0]], "shrinkage": 0.0},
     "invalid input: reconciliation normal equations are singular"),
    # Unshrunk, residuals that add up like the hierarchy make it singular for any number of columns.
    (PAIR, [[1.0]] * 3, {"method": "mint", "residuals": [[1.0, 5.0, -1.0, 2.0, 0.5], [3.0, 1.0, -2.0, 0.0, 1.5],
                                                         [-2.0, 4.0, 1.0, 2.0, -1.0]], "shrinkage": 0.0},
     "invalid input: reconciliation normal equations are singular"),
    (PAIR, [[1.0]] * 3, {"method": "middle_out", "level": 5}, "invalid input: hierarchy has no nodes at middle-out level 5"),
    ([("x", None), ("y", None)], [[1.0]] * 2, {"method": "top_down"},
     "invalid input: top-down reconciliation requires exactly one hierarchy root"),
    (PAIR, [[1.0], [0.0], [0.0]], {"method": "top_down"},
     "invalid input: top-down and middle-out allocation bases must have a positive finite sum"),
    (PAIR, [[1.0], [-1.0], [2.0]], {"method": "top_down"},
     "invalid input: top-down and middle-out allocation bases must be finite and nonnegative"),
    (PAIR, [[1.0]] * 3, {"backend": "tpu"},
     "invalid input: unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
]


@pytest.mark.parametrize("hierarchy,forecasts,kwargs,message", REFUSALS)
def test_refusals(hierarchy, forecasts, kwargs, message):
    with pytest.raises(ValueError) as error:
        reconcile(hierarchy, forecasts, **kwargs)
    assert str(error.value) == message


def test_conversion_errors():
    with pytest.raises(TypeError, match="argument 'hierarchy'"):
        reconcile([("a", None, 1)], [[1.0]])
    with pytest.raises(TypeError, match="argument 'hierarchy'"):
        reconcile([("a", 5)], [[1.0]])
    with pytest.raises(TypeError, match="argument 'base_forecasts'"):
        reconcile([("a", None)], "1")
    with pytest.raises(TypeError, match="argument 'method'"):
        reconcile([("a", None)], [[1.0]], method=None)
    with pytest.raises(TypeError, match="argument 'shrinkage'"):
        reconcile([("a", None)], [[1.0]], shrinkage=None)
    with pytest.raises(OverflowError):
        reconcile([("a", None)], [[1.0]], method="middle_out", level=-1)


@pytest.mark.parametrize("base,total,gamma,expected", [
    ([1.0, 3.0], 8.0, 1.0, [2.0, 6.0]),
    ([1.0, 3.0], 8.0, 0.0, [1.0, 3.0]),
    ([1.0, -3.0], -4.0, 1.0, [2.0, -6.0]),
    ([2.0, -1.0, 3.0], 10.0, 1.0, [4.0, 0.0, 6.0]),
    ([2.0, -1.0, 3.0], -10.0, 1.0, [-5.0, 2.5, -7.5]),
    ([1.0, 3.0], 8.0, 0.5, [1.5, 4.5]),
])
def test_proportional_total(base, total, gamma, expected):
    assert proportional([*base], total, gamma) == expected


@pytest.mark.parametrize("base,total,gamma,message", [
    ([], float("nan"), 2.0, "proportional reconciliation requires at least one base value"),
    ([1.0], float("inf"), 2.0, "proportional reconciliation target total must be finite"),
    ([float("nan")], 1.0, 1.0000001, "proportional reconciliation gamma must be finite and between 0 and 1"),
    ([float("nan")], 1.0, 1.0, "proportional reconciliation base values must be finite"),
    ([-1.0, -2.0], 5.0, 0.5,
     "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"),
    ([1.0, -1.0], -1.0, 0.5,
     "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"),
])
def test_proportional_total_refusals(base, total, gamma, message):
    with pytest.raises(ValueError) as error:
        proportional(base, total, gamma)
    assert str(error.value) == "invalid input: " + message


CHILD = """
import json, numpy as np
from ferrolinde import _native
rng = np.random.default_rng(0)
nodes = [("total", None)] + [(f"r{r}", "total") for r in range(30)] + [(f"l{k}", f"r{k % 30}") for k in range(300)]
forecasts = rng.normal(50.0, 5.0, (len(nodes), 28)).tolist()
residuals = rng.normal(0.0, 1.0, (len(nodes), 400)).tolist()
out = {}
runs = {}
for method, extra in [("bottom_up", {}), ("ols", {}), ("mint", {"residuals": residuals})]:
    runs[method] = [json.loads(_native.forecast_hierarchy_reconcile_value(nodes, forecasts, method=method, backend=b, **extra))
                    for b in ("cpu", None)]
out["runs"] = runs
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def webgpu_run():
    result = webgpu_child_json(CHILD)
    require_webgpu(all(automatic["backend_selected"] == "webgpu" for _, automatic in result["runs"].values()))
    return result


@pytest.mark.parametrize("method", ["bottom_up", "ols", "mint"])
def test_automatic_choice_runs_large_products_in_single_precision(webgpu_run, method):
    cpu, gpu = webgpu_run["runs"][method]
    assert (cpu["backend_requested"], gpu["backend_requested"]) == ("cpu", "auto")
    exact, accelerated = np.array(cpu["values"]), np.array(gpu["values"])
    np.testing.assert_allclose(accelerated, exact, rtol=1e-5, atol=1e-4)
    assert not np.array_equal(accelerated, exact)


def total_region_leaves(values):
    """A total over one region and six leaves, the region over four more leaves (12 nodes), with
    coherent rows built from the ten leaf rows given."""
    nodes = [("total", None), ("region", "total")] + [(f"l{k}", "region" if k < 4 else "total") for k in range(10)]
    leaves = np.asarray(values, dtype=float)
    region = leaves[:4].sum(0)
    total = region + leaves[4:].sum(0)
    return nodes, np.vstack([total, region, leaves])


@pytest.mark.parametrize("t_count", [8, 30])
def test_coherent_forecasts_come_back_unchanged_or_are_refused(t_count):
    # In-sample residuals of a coherent model add up like the hierarchy, so their covariance is
    # singular (rank 10 of 12); base forecasts that already add up must come back as they are, and
    # the unshrunk covariance is refused instead of moving them.
    rng = np.random.default_rng(4)
    nodes, forecasts = total_region_leaves(rng.integers(18, 140, (10, 3)))
    assert forecasts.min() >= 18 and forecasts.max() <= 1391
    _, residuals = total_region_leaves(rng.normal(0.0, 1.0, (10, t_count)) * rng.uniform(50.0, 600.0, (10, 1)))
    for kwargs in ({"method": "ols"}, {"method": "wls", "variances": rng.uniform(1.0, 400.0, 12).tolist()},
                   {"method": "min_trace", "residuals": residuals.tolist(), "shrinkage": 0.3},
                   {"method": "min_trace", "residuals": residuals.tolist(), "shrinkage": 1.0}):
        np.testing.assert_allclose(run(nodes, forecasts, **kwargs), forecasts, rtol=1e-9, atol=0)
    with pytest.raises(ValueError) as error:
        run(nodes, forecasts, method="min_trace", residuals=residuals.tolist(), shrinkage=0.0)
    assert str(error.value) == "invalid input: reconciliation normal equations are singular"


def exact_gls(summing, variances, forecasts):
    """S (S' W^-1 S)^-1 S' W^-1 y for a diagonal W, in rational arithmetic (Gauss-Jordan)."""
    rows, columns = len(summing), len(summing[0])
    weights = [1 / Fraction(v) for v in variances]
    s = [[Fraction(int(value)) for value in row] for row in summing]
    normal = [[sum(s[k][a] * weights[k] * s[k][b] for k in range(rows)) for b in range(columns)] for a in range(columns)]
    steps = len(forecasts[0])
    rhs = [[sum(s[k][a] * weights[k] * Fraction(forecasts[k][h]) for k in range(rows)) for h in range(steps)]
           for a in range(columns)]
    for j in range(columns):
        pivot = next(r for r in range(j, columns) if normal[r][j] != 0)
        normal[j], normal[pivot], rhs[j], rhs[pivot] = normal[pivot], normal[j], rhs[pivot], rhs[j]
        inverse = 1 / normal[j][j]
        normal[j] = [value * inverse for value in normal[j]]
        rhs[j] = [value * inverse for value in rhs[j]]
        for r in range(columns):
            if r != j and normal[r][j] != 0:
                factor = normal[r][j]
                normal[r] = [x - factor * y for x, y in zip(normal[r], normal[j])]
                rhs[r] = [x - factor * y for x, y in zip(rhs[r], rhs[j])]
    return [[float(sum(s[k][a] * rhs[a][h] for a in range(columns))) for h in range(steps)] for k in range(rows)]


@pytest.mark.parametrize("seed", range(4))
def test_wls_with_variances_over_twenty_four_decades_matches_the_exact_projection(seed):
    rng = np.random.default_rng(300 + seed)
    nodes = [("total", None), ("north", "total"), ("south", "total")]
    nodes += [(f"n{k}", "north") for k in range(3)] + [(f"s{k}", "south") for k in range(2)] + [("lone", "total")]
    summing = summing_matrix(nodes)
    forecasts = summing @ rng.uniform(1.0, 4.0, (6, 2)) + rng.normal(0.0, 1.0, (len(nodes), 2))
    variances = 10.0 ** rng.uniform(-12.0, 12.0, len(nodes))
    variances[rng.permutation(len(nodes))[:2]] = [1e-12, 1e12]
    expected = np.array(exact_gls(summing.tolist(), variances.tolist(), forecasts.tolist()))
    actual = run(nodes, forecasts, method="wls", variances=variances.tolist())
    np.testing.assert_allclose(actual, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("exponent", [-160, -6, -3, 0, 3, 7, 9, 150])
def test_inputs_scaled_together_give_the_scaled_result(exponent):
    # Forecasts, residuals and variances multiplied by one factor: the reconciled values are the
    # unscaled ones multiplied by it (the weights' scale does not enter the projection), whether
    # the numbers are around 1e-6 or around sales in the billions.
    rng = np.random.default_rng(12)
    nodes = [("total", None)] + [(f"l{k}", "total") for k in range(3)]
    forecasts = rng.uniform(5.0, 15.0, (4, 2))
    residuals = rng.normal(0.0, 1.0, (4, 30))
    variances = rng.uniform(0.5, 2.0, 4)
    scale = 10.0 ** exponent
    for kwargs, scaled in [
        ({"method": "ols"}, {}),
        ({"method": "wls", "variances": variances.tolist()}, {"variances": (variances * scale).tolist()}),
        ({"method": "wls", "variances": [1.0] * 4}, {"variances": [scale * scale] * 4}),
        *[({"method": "min_trace", "residuals": residuals.tolist(), "shrinkage": shrinkage},
           {"residuals": (residuals * scale).tolist()}) for shrinkage in (0.0, 0.3, 1.0)],
    ]:
        reference = run(nodes, forecasts, **kwargs)
        np.testing.assert_allclose(run(nodes, forecasts * scale, **{**kwargs, **scaled}), reference * scale,
                                   rtol=1e-9, atol=1e-9 * scale * np.abs(reference).max())


LARGE_LAYOUT = """
import json, resource, sys
import numpy as np
from ferrolinde import _native
regions = int(sys.argv[1])
nodes = [("total", None)] + [(f"r{r}", "total") for r in range(regions)]
nodes += [(f"r{r}l{k}", f"r{r}") for r in range(regions) for k in range(4)]
rng = np.random.default_rng(1)
forecasts = rng.normal(100.0, 10.0, (len(nodes), 4))
residuals = rng.normal(0.0, 1.0, (len(nodes), 12))
outcomes = {}
for name, kwargs in [("ols", {}), ("min_trace", {"residuals": residuals}),
                     ("min_trace_unshrunk", {"residuals": residuals, "shrinkage": 0.0})]:
    try:
        text = _native.forecast_hierarchy_reconcile_value(nodes, forecasts, method=name.split("_unshrunk")[0],
                                                          backend="cpu", **kwargs)
        values = np.array(json.loads(text)["values"])
        leaves = values[1 + regions:].reshape(regions, 4, -1)
        gap = max(np.abs(values[1:1 + regions] - leaves.sum(1)).max(), np.abs(values[0] - values[1:1 + regions].sum(0)).max())
        outcomes[name] = {"coherence_gap": float(gap / np.abs(values[0]).max()), "rows": len(values)}
    except ValueError as error:
        outcomes[name] = {"error": str(error)}
outcomes["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("regions", [5000, 20000])
def test_large_hierarchies_are_solved_without_dense_node_matrices(regions):
    # A total over R regions of four leaves each (25,001 and 100,001 nodes), 4 steps, 12 residual
    # columns: ols and shrunk min_trace are solved on the tree and through a 12 x 12 system, the
    # unshrunk covariance (rank 11) is refused at once; the whole process stays far below 2 GB.
    run_child = subprocess.run([sys.executable, "-c", LARGE_LAYOUT, str(regions)], capture_output=True, text=True,
                               timeout=600)
    assert run_child.returncode == 0, run_child.stderr
    outcomes = json.loads(run_child.stdout)
    for name in ("ols", "min_trace"):
        assert outcomes[name]["rows"] == 1 + 5 * regions, outcomes
        assert outcomes[name]["coherence_gap"] < 1e-12, outcomes
    assert outcomes["min_trace_unshrunk"] == {"error": "invalid input: reconciliation normal equations are singular"}
    assert outcomes["peak_bytes"] < 2 * 1024 ** 3, outcomes


SINGULAR = "invalid input: reconciliation normal equations are singular"
OVERFLOW = "invalid input: reconciled values overflow the range of 64-bit floats"


def outcome(nodes, forecasts, **kwargs):
    """The reconciled rows, or the refusal's text."""
    try:
        return run(nodes, forecasts, **kwargs)
    except ValueError as error:
        return str(error)


def test_unshrunk_min_trace_needs_fewer_aggregates_than_residual_columns_not_nodes():
    # Three residual columns for three nodes: W has rank 2 and no inverse, but U' W U (1 x 1) has
    # one, and the projection y - W U (U' W U)^-1 U' y is the limit of the shrunk ones.
    residuals = np.array([[1.0, 3.0, -2.0], [2.0, 0.0, 1.0], [0.0, 1.0, 4.0]])
    forecasts = np.array([[10.0, 4.0], [3.0, 1.0], [5.0, 2.0]])
    covariance = np.cov(residuals, ddof=1)
    u = np.array([[1.0, -1.0, -1.0]])
    expected = forecasts - covariance @ u.T @ np.linalg.solve(u @ covariance @ u.T, u @ forecasts)
    actual = run(PAIR, forecasts, method="min_trace", residuals=residuals.tolist(), shrinkage=0.0)
    np.testing.assert_allclose(actual, expected, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(run(PAIR, forecasts, method="min_trace", residuals=residuals.tolist(), shrinkage=1e-9),
                               expected, rtol=1e-8)


def store_hierarchy():
    """A total over 4 regions of 5 stores each (25 nodes, 5 aggregates)."""
    return ([("total", None)] + [(f"r{r}", "total") for r in range(4)]
            + [(f"s{s}", f"r{s // 5}") for s in range(20)])


def coherent_rows(stores):
    stores = np.asarray(stores, dtype=float)
    regions = stores.reshape(4, 5, -1).sum(1)
    return np.vstack([regions.sum(0, keepdims=True), regions, stores])


def hourly_residuals(noise, seed):
    """480 seasonal-naive residual columns of an hourly panel: computed in float32 (noise None), so
    every aggregate's residual is its children's sum up to float32 rounding; or coherent in float64
    up to a relative noise."""
    rng = np.random.default_rng(seed)
    hours = np.arange(480 + 24)
    stores = rng.uniform(100.0, 700.0, (20, 1)) * (1.0 + 0.4 * np.sin(2.0 * np.pi * hours / 24.0))
    stores = stores + rng.normal(0.0, 20.0, stores.shape)
    if noise is None:
        stores = stores.astype(np.float32)
        regions = stores.reshape(4, 5, -1).sum(1, dtype=np.float32)
        series = np.vstack([regions.sum(0, dtype=np.float32, keepdims=True), regions, stores])
        return (series[:, 24:] - series[:, :-24]).astype(np.float64)
    residuals = coherent_rows(stores[:, 24:] - stores[:, :-24])
    residuals[:5] *= 1.0 + noise * rng.normal(0.0, 1.0, residuals[:5].shape)
    return residuals


@pytest.mark.parametrize("noise", [None, 0.0, 1e-7, 1e-6])
@pytest.mark.parametrize("shrinkage", [0.0, 1e-9, 0.3])
def test_coherent_forecasts_stay_put_when_residuals_nearly_add_up(noise, shrinkage):
    # The residual covariance is singular up to rounding or noise (condition about 4e13 in float32):
    # forecasts that already add up must come back as they are (or be refused), whatever the scale.
    # Residuals that add up in float64 itself (noise 0) leave nothing but rounding in the
    # aggregates' part of the covariance: unshrunk, that is refused.
    rng = np.random.default_rng(21)
    nodes = store_hierarchy()
    forecasts = coherent_rows(rng.integers(102, 700, (20, 6)))
    residuals = hourly_residuals(noise, 5)
    for scale in (1.0, 2.0 ** -10, 2.0 ** 14):  # exact, so the scaled forecasts still add up
        result = outcome(nodes, forecasts * scale, method="min_trace", residuals=(residuals * scale).tolist(),
                         shrinkage=shrinkage)
        if isinstance(result, str):
            assert result == SINGULAR
            assert shrinkage == 0.0, "a shrunk system is well conditioned here"
        else:
            assert noise != 0.0 or shrinkage > 0.0, "rounding taken for information"
            np.testing.assert_allclose(result, forecasts * scale, rtol=1e-9, atol=0)


@pytest.mark.parametrize("noise", [None, 1e-6])
@pytest.mark.parametrize("shrinkage", [0.0, 1e-9])
def test_incoherent_forecasts_with_nearly_coherent_residuals_match_exact_arithmetic(noise, shrinkage):
    # The same near-singular covariances (120 residual columns, to keep the rational reference
    # quick) move incoherent forecasts a long way; the answer still matches exact arithmetic.
    rng = np.random.default_rng(22)
    nodes = store_hierarchy()
    forecasts = coherent_rows(rng.integers(102, 700, (20, 2))) + rng.normal(0.0, 5.0, (25, 2))
    residuals = hourly_residuals(noise, 5)[:, :120]
    expected = exact_min_trace(nodes, forecasts.tolist(), residuals.tolist(), shrinkage)
    actual = run(nodes, forecasts, method="min_trace", residuals=residuals.tolist(), shrinkage=shrinkage)
    np.testing.assert_allclose(actual, expected, rtol=0, atol=1e-8 * np.abs(expected).max())


def exact_min_trace(nodes, forecasts, residuals, shrinkage):
    """y - W U (U' W U)^-1 U' y with W the shrunk sample covariance, all in rational arithmetic."""
    rows, t_count = len(residuals), len(residuals[0])
    x = [[Fraction(value) for value in row] for row in residuals]
    x = [[value - sum(row) / t_count for value in row] for row in x]
    lam = Fraction(shrinkage)
    w = [[sum(a * b for a, b in zip(x[i], x[j])) / (t_count - 1) * (1 if i == j else 1 - lam) for j in range(rows)]
         for i in range(rows)]
    ids = range(rows)
    summing = summing_matrix(nodes)
    leaves = [node for node, _ in nodes].index
    bottom = [leaves(leaf) for leaf in bottom_ids(nodes)]
    u = []
    for k in ids:
        if k in bottom:
            continue
        row = [Fraction(0)] * rows
        row[k] = Fraction(1)
        for column, leaf in enumerate(bottom):
            if summing[k][column]:
                row[leaf] -= 1
        u.append(row)
    wu = [[sum(w[i][j] * u[k][j] for j in ids if u[k][j]) for k in range(len(u))] for i in ids]
    system = [[sum(u[k][i] * wu[i][l] for i in ids if u[k][i]) for l in range(len(u))] for k in range(len(u))]
    steps = len(forecasts[0])
    y = [[Fraction(value) for value in row] for row in forecasts]
    rhs = [[sum(u[k][i] * y[i][h] for i in ids if u[k][i]) for h in range(steps)] for k in range(len(u))]
    size = len(u)
    for j in range(size):
        pivot = next(r for r in range(j, size) if system[r][j] != 0)
        system[j], system[pivot], rhs[j], rhs[pivot] = system[pivot], system[j], rhs[pivot], rhs[j]
        for r in range(size):
            if r != j and system[r][j] != 0:
                factor = system[r][j] / system[j][j]
                system[r] = [p - factor * q for p, q in zip(system[r], system[j])]
                rhs[r] = [p - factor * q for p, q in zip(rhs[r], rhs[j])]
    z = [[value / system[k][k] for value in rhs[k]] for k in range(size)]
    return np.array([[float(y[i][h] - sum(wu[i][k] * z[k][h] for k in range(size))) for h in range(steps)]
                     for i in ids])


def regions_of_two():
    """A total, 6 regions, 2 leaves each: 7 aggregates."""
    return [("total", None)] + [(f"r{r}", "total") for r in range(6)] + [(f"r{r}l{k}", f"r{r}") for r in range(6)
                                                                         for k in range(2)]


@pytest.mark.parametrize("t_count,spread,shrinkage", [
    (4, 0, 1e-10), (4, 0, 1e-12), (5, 0, 1e-12), (4, 6, 1e-6), (5, 6, 1e-8), (8, 6, 1e-6), (30, 6, 1e-6), (30, 6, 1e-12),
])
def test_min_trace_with_small_shrinkage_matches_exact_arithmetic_or_is_refused(t_count, spread, shrinkage):
    # T = 4 or 5 leaves fewer residual columns than aggregates (the rank-(T-1) correction), T = 8
    # and 30 more (the 7 x 7 system); `spread` puts the nodes' residual scales over 10^(+-spread),
    # their variances over twice as many decades. Each answer matches exact arithmetic to 1e-6 or
    # is refused; residuals of one scale are never refused.
    nodes = regions_of_two()
    answered = 0
    for seed in range(6):
        rng = np.random.default_rng(seed)
        forecasts = summing_matrix(nodes) @ rng.uniform(10.0, 20.0, (12, 3)) + rng.normal(0.0, 2.0, (19, 3))
        residuals = rng.normal(0.0, 1.0, (19, t_count)) * 10.0 ** rng.uniform(-spread, spread, (19, 1))
        result = outcome(nodes, forecasts, method="min_trace", residuals=residuals.tolist(), shrinkage=shrinkage)
        if isinstance(result, str):
            assert result == SINGULAR and spread > 0, seed
            continue
        answered += 1
        expected = exact_min_trace(nodes, forecasts.tolist(), residuals.tolist(), shrinkage)
        np.testing.assert_allclose(result, expected, rtol=0, atol=1e-6 * np.abs(expected).max(), err_msg=str(seed))
    assert answered >= 4


@pytest.mark.parametrize("kwargs,forecasts,expected", [
    ({"method": "bottom_up"}, [[0.0], [1e308], [1e308]], OVERFLOW),
    ({"method": "bottom_up"}, [[0.0], [1.7e308], [-1.7e308]], [[0.0], [1.7e308], [-1.7e308]]),
    ({"method": "top_down"}, [[1.7e308], [1e308], [1e308]], "invalid input: top-down and middle-out allocation bases "
                                                             "must have a positive finite sum"),
    ({"method": "ols"}, [[1e308], [1e308], [1e308]], [[1e308 / 3 * 4], [1e308 / 3 * 2], [1e308 / 3 * 2]]),
    ({"method": "ols"}, [[1.7e308], [1.7e308], [1.7e308]], OVERFLOW),
    ({"method": "wls", "variances": [1.7e308, 1e-308, 1.0]}, [[1.0], [1.0], [1.0]],
     "invalid input: reconciliation variances from 1e-308 to 1.7e+308 differ by more than a factor of 1e300"),
    ({"method": "wls", "variances": [1e-150, 1e150, 1.0]}, [[4.0], [1.0], [1.0]], [[4.0], [3.0], [1.0]]),
])
def test_values_at_the_edge_of_the_float_range(kwargs, forecasts, expected):
    result = outcome(PAIR, forecasts, **kwargs)
    if isinstance(expected, str):
        assert result == expected
    else:
        np.testing.assert_allclose(result, expected, rtol=1e-12)


@pytest.mark.parametrize("exponent", [1023, -1022, -1060])
def test_wls_variances_anywhere_in_the_float_range(exponent):
    # Only the ratios of the variances enter the projection: variances near the top of the range
    # (about 1.7e308 for 2^1023 x [0.25, 1)), at the smallest normal floats (2^-1022, about 2e-308)
    # or subnormal give the same values as the same variances near 1. Scaling back by the power of
    # two is exact, so the reference sees the very ratios the scaled call sees.
    rng = np.random.default_rng(2)
    nodes = regions_of_two()
    forecasts = rng.uniform(1.0, 9.0, (19, 2))
    scaled = np.ldexp(rng.uniform(0.25, 1.0, 19), exponent)
    reference = run(nodes, forecasts, method="wls", variances=np.ldexp(scaled, -exponent).tolist())
    np.testing.assert_allclose(run(nodes, forecasts, method="wls", variances=scaled.tolist()), reference, rtol=1e-13)


def test_proportional_total_refuses_overflow():
    for base, total in [([1e308, 1e308], 1.0), ([1e-11, 1e-11], 1e308)]:
        with pytest.raises(ValueError) as error:
            proportional(base, total, 1.0)
        assert str(error.value) == "invalid input: proportional reconciliation values overflow the range of 64-bit floats"


DEEP_OR_WIDE = """
import json, resource, sys
import numpy as np
from ferrolinde import _native
kind = sys.argv[1]
rng = np.random.default_rng(3)
if kind.startswith("caterpillar"):
    spine = int(kind.split("_")[1]) // 2
    nodes = [("c0", None)] + [(f"c{k}", f"c{k - 1}") for k in range(1, spine)] + [(f"l{k}", f"c{k}") for k in range(spine)]
    runs = [("bottom_up", {}), ("ols", {}), ("min_trace", {"residuals": rng.normal(0.0, 1.0, (len(nodes), 12))})]
else:
    regions = 20000
    nodes = [("total", None)] + [(f"r{r}", "total") for r in range(regions)]
    nodes += [(f"r{r}l{k}", f"r{r}") for r in range(regions) for k in range(4)]
    runs = [("min_trace", {"residuals": rng.normal(0.0, 1.0, (len(nodes), 400))})]
forecasts = rng.normal(100.0, 10.0, (len(nodes), 4))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
outcomes = {}
for method, kwargs in runs:
    try:
        values = np.array(json.loads(_native.forecast_hierarchy_reconcile_value(nodes, forecasts, method=method,
                                                                                backend="cpu", **kwargs))["values"])
        outcomes[method] = {"rows": len(values), "top": float(values[0, 0])}
        if kind.startswith("caterpillar"):
            # Every spine node is its leaf plus the next spine node (the last, its leaf alone).
            spine_rows, leaf_rows = values[:spine], values[spine:]
            below = np.vstack([spine_rows[1:], np.zeros((1, 4))]) + leaf_rows
            outcomes[method]["gap"] = float(np.abs(spine_rows - below).max() / np.abs(values).max())
    except ValueError as error:
        outcomes[method] = {"error": str(error)}
outcomes["before"] = before
outcomes["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(outcomes))
"""


def deep_or_wide(kind):
    child = subprocess.run([sys.executable, "-c", DEEP_OR_WIDE, kind], capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def test_a_deep_caterpillar_stays_within_two_gigabytes():
    # 12,000 spine nodes with a leaf each: the summing rows hold 72 million entries (1.15 GB), and
    # nothing else grows with them.
    outcomes = deep_or_wide("caterpillar_24000")
    for method in ("bottom_up", "ols", "min_trace"):
        assert outcomes[method]["rows"] == 24000, outcomes
        assert outcomes[method]["gap"] < 1e-12, outcomes
    assert outcomes["peak"] < 2 * 1024 ** 3, outcomes


def test_a_caterpillar_beyond_the_budget_is_refused_before_its_rows_are_built():
    # 200,000 spine nodes: 2e10 summing-row entries, far beyond any machine's budget.
    outcomes = deep_or_wide("caterpillar_400000")
    for method in ("bottom_up", "ols", "min_trace"):
        assert outcomes[method]["error"].startswith(
            "invalid input: hierarchy summing rows would hold 20000300000 entries taking 320004800000 bytes, above "
            "the memory budget of "), outcomes
    assert outcomes["peak"] - outcomes["before"] < 256 * 1024 ** 2, outcomes


def test_a_large_residual_array_is_read_through_its_buffer():
    # 100,001 nodes, 400 residual columns (320 MB as float64): one working copy and the tree passes'
    # groups of columns, within 1.2 GB beyond the inputs.
    outcomes = deep_or_wide("wide")
    assert outcomes["min_trace"]["rows"] == 100001, outcomes
    assert outcomes["peak"] - outcomes["before"] < 1.2 * 1024 ** 3, outcomes


def test_a_deep_caterpillar_with_independent_residuals_is_answered_as_the_constrained_form_says():
    # A spine of 3,000 aggregates each with a leaf, and 3,100 independent residual columns: the
    # shrunk covariance is well conditioned, while the aggregate system's condition number is about
    # 4e7. The rounding in forming that system moves the answer by far less than the condition
    # number times the rounding, which once refused it as singular.
    spine, t_count, shrinkage = 3000, 3100, 0.5
    rng = np.random.default_rng(0)
    nodes = [("c0", None)] + [(f"c{k}", f"c{k - 1}") for k in range(1, spine)]
    nodes += [(f"l{k}", f"c{k}") for k in range(spine - 1)]
    residuals = rng.normal(0.0, 1.0, (len(nodes), t_count))
    forecasts = rng.normal(100.0, 10.0, (len(nodes), 4))
    document = json.loads(reconcile(nodes, forecasts, method="min_trace", residuals=residuals, shrinkage=shrinkage,
                                    backend="cpu"))
    values = np.array(document["values"])

    # The constrained form y - W U (U' W U)^-1 U' y with W = (1 - s) C + s diag(C), C the sample
    # covariance, and U' x = x_aggregate - (sum of the bottom nodes below it). Aggregate c_k has
    # below it the leaves l_k .. l_{spine-2} and the last spine node, so sums over the bottom
    # nodes below c_k are suffix sums.
    centred = residuals - residuals.mean(axis=1, keepdims=True)
    variances = (centred * centred).sum(axis=1) / (t_count - 1)
    spine_rows, leaf_rows = slice(0, spine), slice(spine, len(nodes))

    def bottom_suffix(x):  # row k: the sum over the bottom nodes below c_k
        bottoms = np.vstack([x[leaf_rows], x[spine - 1:spine]])
        return np.cumsum(bottoms[::-1], axis=0)[::-1]

    def gaps(x):  # U' x for the aggregates c_0 .. c_{spine-2}
        return x[spine_rows][:-1] - bottom_suffix(x)[:-1]

    spread = gaps(centred)
    suffix_variance = bottom_suffix(variances[:, None])[:-1, 0]
    b0 = shrinkage * (np.diag(variances[:spine - 1]) + suffix_variance[np.maximum.outer(np.arange(spine - 1),
                                                                                          np.arange(spine - 1))])
    system = (1.0 - shrinkage) / (t_count - 1) * (spread @ spread.T) + b0
    z = np.linalg.solve(system, gaps(forecasts))
    u_z = np.zeros_like(forecasts)  # U z: z_k on c_k, minus the sum of the z of every aggregate above a bottom node
    u_z[:spine - 1] = z
    above = np.cumsum(z, axis=0)
    u_z[leaf_rows] = -above
    u_z[spine - 1] = -above[-1]
    w_u_z = (1.0 - shrinkage) / (t_count - 1) * (centred @ (centred.T @ u_z)) + shrinkage * variances[:, None] * u_z
    expected = forecasts - w_u_z
    assert np.max(np.abs(values - expected)) <= 1e-9 * np.max(np.abs(expected))
    assert np.allclose(values[0], values[spine:].sum(axis=0) + values[spine - 1], rtol=0, atol=1e-9)
