"""Node counts far beyond the inputs: every entry of the graph families that takes a node count
gets 10^9 (or more) nodes with a handful of edges and feature rows, in a child process whose
address space is limited to 4 GiB. Each must refuse at once with its own message, before it sizes
anything by the node count: an allocation in proportion to it would end in MemoryError under the
limit instead. Where the node count may legitimately exceed the other inputs (isolated nodes
need no edges) and the entry must build per-node storage, the MemoryError names the call."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

BILLION = 10**9
ADDRESS_SPACE = 4 * 2**30

CHILD = textwrap.dedent(r"""
    import json, resource, sys
    from ferrolinde import _native

    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    testing = _native._testing
    rows = [[0.5, -0.25], [1.0, 0.0], [0.0, 2.0]]
    n = 10**9

    calls = {
        "graphsage_fit": lambda: _native.GraphSageEncoder(2, [3], epochs=1).fit(n, [(0, 1), (1, 2)], rows),
        "graphsage_fit_largest": lambda: _native.GraphSageEncoder(2, [3], epochs=1).fit(2**64 - 1, [(0, 1)], rows),
        "graphsage_encode_graph": lambda: _native.GraphSageEncoder(2, [3]).encode_graph(n, [(0, 1)], rows),
        "graphsage_edge_first": lambda: _native.GraphSageEncoder(2, [3]).encode_graph(n, [(0, n)], rows),
        "hetero_fit": lambda: _native.HeteroGraphSageEncoder(2, 2, [3], epochs=1).fit(n, [(0, 1, 1)], rows),
        "hetero_encode_graph": lambda: _native.HeteroGraphSageEncoder(2, 2, [3]).encode_graph(n, [(0, 1, 0)], rows),
        "hetero_relation_first": lambda: _native.HeteroGraphSageEncoder(2, 2, [3]).fit(n, [(0, 1, 2)], rows),
        "node2vec_fit": lambda: _native.Node2VecEncoder().fit(n, [(0, 1), (1, 2)]),
        "node2vec_link_predictor_fit": lambda: _native.StandaloneNode2VecLinkPredictor().fit(n, [(0, 1), (1, 2)]),
        "node2vec_regressor_fit": lambda: _native.StandaloneNode2VecRegressor().fit(
            n, [(0, 1), (1, 2)], [0, 1, 2], [1.0, 2.0, 3.0]),
        "directional_features": lambda: _native.graph_compute_directional_features(n, [(0, 1)], rows),
        "spatial_weights": lambda: _native.GeoSpatialWeights(n, [0, 1, 2, 2], [1, 2], [1.0, 1.0]),
        "spatial_weights_from_edges": lambda: _native.GeoSpatialWeights.from_edges(n, [(0, 1, 1.0), (1, 2, 0.5)]),
        "csr_transpose": lambda: testing.graph_csr_transpose_row_normalized([0, 1, 1], [1], [1.0], n),
        "hop_distances": lambda: testing.graph_hop_distances([0, 1, 1], [1], [1.0], n),
    }
    outcomes = {}
    for name, call in calls.items():
        try:
            call()
            outcomes[name] = ["returned", ""]
        except BaseException as error:
            outcomes[name] = [type(error).__name__, str(error)]
    print(json.dumps(outcomes))
""")


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def node2vec_budget(what="node2vec fit"):
    return re.escape(what) + r" needs an estimated \d+ bytes, more than the " + str(physical_memory()) + \
        re.escape(" bytes of memory of this machine")


# (entry, exception, message: exact text, or a compiled pattern where the machine's memory appears)
CASES = [
    ("graphsage_fit", "ValueError", "invalid argument: expected 1000000000 rows of features, got 3"),
    ("graphsage_fit_largest", "ValueError", "invalid argument: expected 18446744073709551615 rows of features, got 3"),
    ("graphsage_encode_graph", "ValueError", "invalid argument: expected 1000000000 rows of features, got 3"),
    # The graph's own checks keep their place before the row count.
    ("graphsage_edge_first", "ValueError", "invalid argument: node id 1000000000 exceeds graph size 1000000000"),
    ("hetero_fit", "ValueError", "invalid argument: expected 1000000000 rows of features, got 3"),
    ("hetero_encode_graph", "ValueError", "invalid argument: expected 1000000000 rows of features, got 3"),
    ("hetero_relation_first", "ValueError", "invalid argument: relation id 2 exceeds relation count 2"),
    # Node2vec embeds isolated nodes too, so its node count is bounded by the memory its tables need.
    ("node2vec_fit", "ValueError", re.compile("invalid argument: " + node2vec_budget())),
    ("node2vec_link_predictor_fit", "ValueError", re.compile("invalid argument: " + node2vec_budget())),
    ("node2vec_regressor_fit", "ValueError", re.compile("invalid argument: " + node2vec_budget())),
    ("directional_features", "ValueError", "row count mismatch: expected 1000000000, got 3"),
    ("spatial_weights", "ValueError", "invalid CSR indptr for n_nodes/nnz"),
    # A weights object over 10^9 nodes is valid (nodes without edges are isolated); its offsets alone
    # take 8 GB, beyond the limit, and the MemoryError says where memory ran out.
    ("spatial_weights_from_edges", "MemoryError", "out of memory in GeoSpatialWeights.from_edges()"),
    ("csr_transpose", "ValueError", "invalid graph temporal frame: CSR indptr length must equal node_count + 1"),
    ("hop_distances", "ValueError",
     "invalid graph temporal frame: hop distances over 1000000000 nodes exceed the limit of 16384 nodes"),
]


@pytest.fixture(scope="module")
def outcomes():
    child = subprocess.run([sys.executable, "-c", CHILD, str(ADDRESS_SPACE)], capture_output=True, text=True,
                           env={**os.environ, "FERROLINDE_TESTING": "1"}, check=False)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def test_every_case_ran(outcomes):
    assert sorted(outcomes) == sorted(name for name, _, _ in CASES)


@pytest.mark.parametrize("name, exception, message", CASES, ids=[case[0] for case in CASES])
def test_huge_node_count_is_refused_before_allocating(outcomes, name, exception, message):
    kind, text = outcomes[name]
    assert kind == exception, text
    if isinstance(message, re.Pattern):
        assert message.fullmatch(text), text
    else:
        assert text == message

