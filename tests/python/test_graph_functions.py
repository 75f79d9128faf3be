"""The graph utility functions: directional features, metapath check, pair nodes."""
import math
import os

import numpy as np
import pytest

from ostrel import _native as n

BASE_NAMES = [
    "source_target_embedding", "target_source_embedding", "forward_reverse_similarity_delta",
    "source_outbound_strength", "target_inbound_strength", "flow_imbalance_ratio", "directed_temporal_drift",
    "source_target_affinity", "target_source_affinity", "forward_flow_weight", "reverse_flow_weight",
    "flow_asymmetry", "source_out_degree_weighted", "target_in_degree_weighted", "od_forward_similarity",
    "od_reverse_similarity", "origin_outbound_strength", "destination_inbound_strength", "forward_flow_volume_30d",
    "reverse_flow_volume_30d", "directional_market_drift", "directional_acceptance_rate",
    "directional_price_pressure",
]
EMB = [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]
EDGES = [(0, 1), (1, 2)]


def directional(*args, **kw):
    return n.graph_compute_directional_features(*args, **kw)


def cosine(x, y):
    xx, yy = sum(v * v for v in x), sum(v * v for v in y)
    if not x or not y or xx == 0 or yy == 0:
        return 0.0
    return sum(a * b for a, b in zip(x, y)) / (math.sqrt(xx) * math.sqrt(yy))


def reference_rows(node_count, edges, emb, weights=None, times=None):
    """A transcription of the feature definitions, in float64."""
    weights = weights or [1.0] * len(edges)
    times = times or [0.0] * len(edges)
    a, b, c, d = ([0.0] * node_count for _ in range(4))
    out_nb, in_nb = ([[] for _ in range(node_count)] for _ in range(2))
    for (s, t), w, ts in zip(edges, weights, times):
        a[s] += w
        b[t] += w
        c[s] += w * ts
        d[t] += w * ts
        out_nb[s].append(t)
        in_nb[t].append(s)
    width = len(emb[0])
    mean = lambda nb: [sum(emb[k][j] for k in nb) / len(nb) for j in range(width)] if nb else [0.0] * width
    rows = []
    for v in range(node_count):
        f, r = cosine(emb[v], mean(out_nb[v])), cosine(emb[v], mean(in_nb[v]))
        s = a[v] + b[v]
        ratio, asym, sa, sb = ((a[v] - b[v]) / s, abs(a[v] - b[v]) / s, a[v] / s, b[v] / s) if s else (0, 0, 0, 0)
        drift = c[v] / a[v] - d[v] / b[v] if a[v] and b[v] else 0.0
        rows.append([f, r, f - r, a[v], b[v], ratio, drift, sa, sb, a[v], b[v], asym, a[v], b[v], f, r,
                     a[v], b[v], a[v], b[v], drift, sa, ratio])
    return rows


def test_all_features_in_table_order_match_a_transcription():
    rows, names = directional(3, EDGES, EMB)
    assert names == ["graph_" + b for b in BASE_NAMES]
    assert len(rows) == 3 and all(len(r) == 23 and all(type(v) is float for v in r) for r in rows)
    np.testing.assert_allclose(rows, reference_rows(3, EDGES, EMB), rtol=1e-6, atol=1e-7)


def test_weights_timestamps_repeats_and_numpy_inputs():
    edges = [(0, 1), (0, 2), (0, 2), (2, 1), (3, 0)]
    emb = [[0.5, 1.0, -1.0], [1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [2.0, 2.0, 0.0]]
    weights, times = [1.0, 2.0, 0.5, 3.0, 1.5], [10.0, 20.0, 30.0, 40.0, 50.0]
    rows, _ = directional(4, edges, np.array(emb), weights, times)
    np.testing.assert_allclose(rows, reference_rows(4, edges, emb, weights, times), rtol=1e-5, atol=1e-6)
    # float32 and Fortran-ordered arrays read alike; tuples serve as rows.
    assert directional(4, edges, np.asfortranarray(np.array(emb, dtype=np.float32)), weights, times)[0] == rows
    assert directional(4, tuple(edges), [tuple(r) for r in emb], tuple(weights), np.array(times))[0] == rows


def test_unix_timestamps_keep_second_resolution():
    # Node 1 receives at t and sends 100 s later: its drift is 100 s. As float32
    # Unix seconds the two times would be 128 s apart or equal.
    t = 1_700_000_000.0
    rows, names = directional(3, EDGES, EMB, edge_timestamps=[t, t + 100.0],
                              requested_features=["graph_directed_temporal_drift"])
    assert names == ["graph_directed_temporal_drift"]
    assert rows == [[0.0], [100.0], [0.0]]


@pytest.mark.parametrize(
    "prefix, requested, names",
    [
        ("graph", ["graph_flow_asymmetry", "graph_source_target_embedding"],
         ["graph_flow_asymmetry", "graph_source_target_embedding"]),
        ("graph", ["graph_flow_asymmetry", "no_such_feature"], ["graph_flow_asymmetry"]),
        ("graph", ["graph_flow_asymmetry", "nope", "graph_flow_asymmetry"],
         ["graph_flow_asymmetry", "graph_flow_asymmetry"]),
        ("lane", ["lane_flow_asymmetry", "graph_flow_asymmetry"], ["lane_flow_asymmetry"]),
        ("lane", None, ["lane_" + b for b in BASE_NAMES]),
        ("graph", [], ["graph_" + b for b in BASE_NAMES]),
        ("graph", ("graph_flow_asymmetry",), ["graph_flow_asymmetry"]),
    ],
)
def test_column_choice(prefix, requested, names):
    rows, got = directional(3, EDGES, EMB, feature_prefix=prefix, requested_features=requested)
    assert got == names
    full = dict(zip(["x_" + b for b in BASE_NAMES], zip(*directional(3, EDGES, EMB)[0])))
    for k, name in enumerate(names):
        assert [r[k] for r in rows] == list(full["x_" + name.split("_", 1)[1]])


@pytest.mark.parametrize(
    "args, kw, exc, message",
    [
        ((3, [(0, 9)], []), {"feature_prefix": ""}, ValueError,
         "invalid argument: directional feature prefix must be non-empty"),
        ((3, EDGES, EMB[:2]), {}, ValueError, "row count mismatch: expected 3, got 2"),
        ((0, [], []), {}, ValueError, "invalid argument: embedding rows must be finite with a consistent positive width"),
        ((2, [], [[1.0], [float("nan")]]), {}, ValueError,
         "invalid argument: embedding rows must be finite with a consistent positive width"),
        ((3, [(0, 3)], EMB), {}, ValueError, "invalid argument: edge endpoint must be in [0, node_count)"),
        ((3, EDGES, EMB, [1.0]), {}, ValueError, "invalid argument: edge_weights length must match edge count"),
        ((3, EDGES, EMB), {"edge_timestamps": [1.0, 2.0, 3.0]}, ValueError,
         "invalid argument: edge_timestamps length must match edge count"),
        ((3, EDGES, EMB), {"requested_features": ["flow_asymmetry"]}, ValueError,
         "invalid argument: directional_features contains no recognized feature names"),
        ((3, EDGES, EMB), {"backend": "quantum"}, ValueError, "invalid argument: unknown compute backend quantum; "
                                                              "expected auto, cpu, cuda, directml, rocm (or hip), "
                                                              "metal, or webgpu"),
        ((3, EDGES, EMB), {"feature_prefix": None}, TypeError,
         "argument 'feature_prefix': 'NoneType' object cannot be converted to 'PyString'"),
        ((3, EDGES, EMB), {"requested_features": "graph_flow_asymmetry"}, TypeError,
         "argument 'requested_features': Can't extract `str` to `Vec`"),
        ((3, "01", EMB), {}, TypeError, "argument 'edges': Can't extract `str` to `Vec`"),
        ((3, [[0, 1]], EMB), {}, TypeError, "argument 'edges': 'list' object cannot be converted to 'PyTuple'"),
        ((3, [(0, 1, 2)], EMB), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ((-1, EDGES, EMB), {}, OverflowError, None),
        ((3, [(-1, 1)], EMB), {}, OverflowError, None),
    ],
)
def test_directional_refusals(args, kw, exc, message):
    with pytest.raises(exc) as info:
        directional(*args, **kw)
    if message is not None:
        assert str(info.value) == message


@pytest.fixture
def webgpu():
    """Skips without a WebGPU device, unless OSTREL_REQUIRE_WEBGPU is set
    (make test sets it), when a missing device fails."""
    if "webgpu" not in n.deep_available_backends_value():
        if os.environ.get("OSTREL_REQUIRE_WEBGPU"):
            pytest.fail("no WebGPU device although OSTREL_REQUIRE_WEBGPU is set")
        pytest.skip("no WebGPU device")
    return "webgpu"


def test_webgpu_diffusion_matches_cpu(webgpu):
    rng = np.random.default_rng(5)
    nodes, width = 600, 8
    edges = [(int(s), int(t)) for s, t in rng.integers(0, nodes, size=(2100, 2))]  # 16800 edge-width products
    emb = rng.normal(size=(nodes, width))
    weights = rng.uniform(0.5, 2.0, size=len(edges)).tolist()
    cpu, names = directional(nodes, edges, emb, weights, backend="cpu")
    gpu, same = directional(nodes, edges, emb, weights, backend=webgpu)
    assert same == names
    np.testing.assert_allclose(gpu, cpu, rtol=2e-5, atol=2e-6)
    # Below 16384 products the CPU runs whatever was asked: the same bits.
    small = edges[:2000]
    assert directional(nodes, small, emb, backend=webgpu) == directional(nodes, small, emb, backend="cpu")


def test_graph_without_edges_keeps_one_row_per_node():
    rows, _ = directional(3, [], EMB)
    assert rows == [[0.0] * 23] * 3


SCHEMA = [("stop", "serves", "route")]


@pytest.mark.parametrize(
    "steps, edge_types, message",
    [
        (["stop", "serves", "route"], SCHEMA, None),
        (("stop", "serves", "route", "serves_back", "stop"), SCHEMA + [("route", "serves_back", "stop")], None),
        (["stop", "serves"], SCHEMA, "invalid argument: directed metapath must contain node, relation, node"),
        (["stop", "serves", "route", "x"], SCHEMA, "invalid argument: directed metapath must alternate node/relation/node"),
        (["stop", "", "route"], SCHEMA, "invalid argument: directed metapath steps must be non-empty"),
        (["route", "serves", "stop"], SCHEMA,
         'invalid argument: metapath edge ("route", "serves", "stop") is not in schema'),
        (["stop", "serves", "route"], [],
         'invalid argument: metapath edge ("stop", "serves", "route") is not in schema'),
        (['a"b', "r\\s", "c"], [],
         'invalid argument: metapath edge ("a\\"b", "r\\\\s", "c") is not in schema'),
    ],
)
def test_metapath(steps, edge_types, message):
    if message is None:
        assert n.graph_validate_directed_metapath(steps, edge_types) is None
    else:
        with pytest.raises(ValueError) as info:
            n.graph_validate_directed_metapath(steps=steps, edge_types=edge_types)
        assert str(info.value) == message


@pytest.mark.parametrize(
    "steps, edge_types, exc, message",
    [
        ("stop", SCHEMA, TypeError, "argument 'steps': Can't extract `str` to `Vec`"),
        (["a", 1, "b"], SCHEMA, TypeError, "argument 'steps': 'int' object cannot be converted to 'PyString'"),
        (["a", "b", "c"], [["a", "b", "c"]], TypeError,
         "argument 'edge_types': 'list' object cannot be converted to 'PyTuple'"),
        (["a", "b", "c"], [("a", "b")], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ],
)
def test_metapath_conversions(steps, edge_types, exc, message):
    with pytest.raises(exc) as info:
        n.graph_validate_directed_metapath(steps, edge_types)
    assert str(info.value) == message


def reference_pair_nodes(edges, to_pair="source_to_pair", to_target="pair_to_target", prefix="od_pair",
                         include=True):
    out = list(edges) if include else []
    nodes = []
    for s, t, _ in edges:
        pair = f"{prefix}:{s}:{t}"
        if pair not in nodes:
            nodes.append(pair)
        out += [(s, pair, to_pair), (pair, t, to_target)]
    return out, nodes


TRIPLES = [("A", "B", "flow"), ("A", "B", "ship"), ("B", "C", "flow")]


@pytest.mark.parametrize(
    "kw",
    [{}, {"include_original_edges": False}, {"include_original_edges": np.bool_(False)},
     {"source_to_pair_relation": "in", "pair_to_target_relation": "out", "pair_node_prefix": "lane"}],
)
def test_pair_nodes_match_a_transcription(kw):
    edges, nodes = n.graph_materialize_source_target_pair_nodes(TRIPLES, **kw)
    ref = reference_pair_nodes(TRIPLES, kw.get("source_to_pair_relation", "source_to_pair"),
                               kw.get("pair_to_target_relation", "pair_to_target"),
                               kw.get("pair_node_prefix", "od_pair"), bool(kw.get("include_original_edges", True)))
    assert (edges, nodes) == ref
    assert all(type(e) is tuple for e in edges)


def test_pair_nodes_example_and_empty_input():
    edges, nodes = n.graph_materialize_source_target_pair_nodes(TRIPLES)
    assert len(edges) == 9 and edges[:3] == TRIPLES and nodes == ["od_pair:A:B", "od_pair:B:C"]
    assert n.graph_materialize_source_target_pair_nodes([]) == ([], [])


def test_pair_nodes_of_ids_holding_the_separator():
    triples = [("port:HAM", "port:RTM", "ship"), ("port:RTM", "port:HAM", "ship"), ("port:HAM", "port:RTM", "rail")]
    edges, nodes = n.graph_materialize_source_target_pair_nodes(triples, include_original_edges=False)
    assert nodes == ["od_pair:port:HAM:port:RTM", "od_pair:port:RTM:port:HAM"]
    assert edges[:2] == [("port:HAM", "od_pair:port:HAM:port:RTM", "source_to_pair"),
                         ("od_pair:port:HAM:port:RTM", "port:RTM", "pair_to_target")]
    assert len(edges) == 6


@pytest.mark.parametrize(
    "edges, kw, exc, message",
    [
        # Two pairs that would share a pair node (a:b + c and a + b:c), named both.
        ([("a:b", "c", "flow"), ("a", "b", "x"), ("a", "b:c", "flow")], {}, ValueError,
         'invalid argument: pair nodes of "a:b" -> "c" and "a" -> "b:c" would share the name "od_pair:a:b:c"'),
        (TRIPLES, {"source_to_pair_relation": ""}, ValueError,
         "invalid argument: source_to_pair_relation must be non-empty"),
        (TRIPLES, {"pair_to_target_relation": ""}, ValueError,
         "invalid argument: pair_to_target_relation must be non-empty"),
        (TRIPLES, {"pair_node_prefix": ""}, ValueError, "invalid argument: pair_node_prefix must be non-empty"),
        ([("a:b", "c", "flow")], {"pair_node_prefix": ""}, ValueError,
         "invalid argument: pair_node_prefix must be non-empty"),
        (TRIPLES, {"source_to_pair_relation": None}, TypeError,
         "argument 'source_to_pair_relation': 'NoneType' object cannot be converted to 'PyString'"),
        (TRIPLES, {"include_original_edges": 1}, TypeError,
         "argument 'include_original_edges': 'int' object cannot be converted to 'PyBool'"),
        ([("a", "b")], {}, ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ],
)
def test_pair_node_refusals(edges, kw, exc, message):
    with pytest.raises(exc) as info:
        n.graph_materialize_source_target_pair_nodes(edges, **kw)
    assert str(info.value) == message
