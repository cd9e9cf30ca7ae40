import json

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
    # Variances or residuals so small or large that the normal equations' pivots fall below 1e-12.
    (PAIR, [[1.0]] * 3, {"method": "wls", "variances": [1e13] * 3},
     "invalid input: reconciliation normal equations are singular"),
    (PAIR, [[1.0]] * 3, {"method": "mint", "residuals": [[1e-7, 3e-7, -2e-7], [2e-7, 0.0, 1e-7], [0.0, 1e-7, 4e-7]]},
     "invalid input: reconciliation normal equations are singular"),
    (PAIR, [[1.0]] * 3, {"method": "mint", "residuals": [[1e7, 3e7, -2e7], [2e7, 0.0, 1e7], [0.0, 1e7, 4e7]]},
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
