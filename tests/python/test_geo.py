"""The geo classes (TimeIndex, PanelIndex, SplitManifest, CoordinateMatrix,
GeoSpatialWeights), the spatial splitters, route/bearing/anchor/frame
features, cell ids and sparse cell sets, and weighted_overlay."""

import json
import math

import numpy as np
import pytest

from lock_regions import unlocked_regions
from ostrel import _native as n

PROVENANCE = ("sha256:abc", "EPSG:3857", "1.0", {"numpy": "2.0"})


# ---- TimeIndex, PanelIndex ------------------------------------------------


def test_time_index_forms_and_json():
    t = n.TimeIndex(["2024-01-05", "2024-01-05T10:00:00+02:00", "2024-01-05T10:00:00", "2024-01-05"], "D")
    assert t.len() == 4
    assert t.timestamps() == ["2024-01-05T00:00:00+00:00", "2024-01-05T08:00:00+00:00",
                              "2024-01-05T10:00:00+00:00", "2024-01-05T00:00:00+00:00"]
    doc = json.loads(t.to_json())
    assert list(doc) == ["timestamps", "frequency", "timezone"]
    assert doc["frequency"] == "D" and doc["timezone"] == "UTC"
    back = n.TimeIndex.from_json(t.to_json())
    assert back.to_json() == t.to_json() and back.timestamps() == t.timestamps()
    assert json.loads(n.TimeIndex(["2024-01-01"], None, "Europe/Paris").to_json())["timezone"] == "Europe/Paris"


@pytest.mark.parametrize("stamps, message", [
    ([], "timestamps must not be empty"),
    (["2024-01-01", "bad"], "invalid timestamp bad"),
    (["2024-01-01 10:00:00"], "invalid timestamp 2024-01-01 10:00:00"),
])
def test_time_index_refusals(stamps, message):
    with pytest.raises(ValueError) as e:
        n.TimeIndex(stamps)
    assert str(e.value) == message


def test_index_conversion_and_json_errors():
    with pytest.raises(TypeError, match="argument 'timestamps'"):
        n.TimeIndex("2024-01-01")
    with pytest.raises(TypeError, match="argument 'frequency'"):
        n.TimeIndex(["2024-01-01"], 1)
    with pytest.raises(TypeError, match="argument 'time'"):
        n.PanelIndex(["a"], ["2024-01-01"])
    for cls in (n.TimeIndex, n.PanelIndex, n.SplitManifest):
        with pytest.raises(ValueError, match="^serialization failed: "):
            cls.from_json("not json")
    with pytest.raises(ValueError, match="^timestamps must not be empty$"):
        n.TimeIndex.from_json('{"timestamps":[],"frequency":null,"timezone":"UTC"}')


def test_panel_index():
    t = n.TimeIndex(["2024-01-01", "2024-01-02"])
    p = n.PanelIndex(["a", "b"], t)
    assert p.len() == 2
    doc = json.loads(p.to_json())
    assert list(doc) == ["entity_ids", "time"] and doc["time"] == json.loads(t.to_json())
    plain = n.PanelIndex(("a", "a", "b"))
    assert json.loads(plain.to_json()) == {"entity_ids": ["a", "a", "b"], "time": None}
    assert n.PanelIndex.from_json(plain.to_json()).to_json() == plain.to_json()
    cases = [
        (lambda: n.PanelIndex(["a", ""]), "entity ids must be non-empty"),
        (lambda: n.PanelIndex(["a", "b"], n.TimeIndex(["2024-01-01"] * 3)), "time length must match entity ids"),
        (lambda: n.PanelIndex([], n.TimeIndex(["2024-01-01"] * 3)), "entity ids must be non-empty"),
        (lambda: n.PanelIndex.from_json('{"entity_ids":[],"time":null}'), "entity ids must be non-empty"),
    ]
    for make, message in cases:
        with pytest.raises(ValueError) as e:
            make()
        assert str(e.value) == message


# ---- CoordinateMatrix, GeoSpatialWeights -------------------------------------


def test_coordinate_matrix():
    c = n.CoordinateMatrix((0, 1, 2), (3, 4, 5))
    assert c.len() == 3
    text = c.to_json()
    assert text == '{"x":[0.0,1.0,2.0],"y":[3.0,4.0,5.0],"crs":null,"id_col":null}'
    assert n.CoordinateMatrix.from_json(text).to_json() == text
    assert n.CoordinateMatrix.from_json('{"x":[1.0],"y":[2.0]}').len() == 1
    assert json.loads(n.CoordinateMatrix([1.0], [2.0], "EPSG:4326", "id").to_json())["crs"] == "EPSG:4326"
    for x, y, message in [([], [], "x and y must have the same positive length"),
                          ([1.0, 2.0], [1.0], "x and y must have the same positive length"),
                          ([1.0], [math.nan], "coordinates must be finite")]:
        with pytest.raises(ValueError) as e:
            n.CoordinateMatrix(x, y)
        assert str(e.value) == message
    with pytest.raises(ValueError, match="^serialization failed: missing field `y`"):
        n.CoordinateMatrix.from_json('{"x":[1.0]}')
    with pytest.raises(TypeError, match="argument 'value'"):
        n.CoordinateMatrix.from_json({"x": [1.0], "y": [1.0]})
    with pytest.raises(TypeError, match="argument 'x'"):
        n.CoordinateMatrix("12", [1.0, 2.0])
    with pytest.raises(TypeError):
        c.len(1)


def test_geo_spatial_weights():
    w = n.GeoSpatialWeights(2, [0, 1, 1], [1], [0.5])
    assert w.isolated_nodes() == [1]
    assert json.loads(w.to_json()) == {"n_nodes": 2, "indptr": [0, 1, 1], "indices": [1], "data": [0.5],
                                       "node_ids": None, "row_normalized": False}
    assert n.GeoSpatialWeights.from_json(w.to_json()).to_json() == w.to_json()
    flagged = n.GeoSpatialWeights(2, [0, 1, 1], [1], [2.0], ["a", "b"], True)
    normalized = flagged.row_normalize()
    assert json.loads(normalized.to_json())["data"] == [1.0]
    assert json.loads(flagged.to_json())["data"] == [2.0]
    for args, message in [((2, [0, 1, 1], [1], [-0.5]), "CSR indices and data must be valid"),
                          ((2, [0, 2, 1], [1], [0.5]), "invalid CSR shape"),
                          ((0, [0], [], []), "invalid CSR indptr for n_nodes/nnz"),
                          ((2, [0, 1, 1], [1], [0.5], ["a"]), "node_ids length must match n_nodes")]:
        with pytest.raises(ValueError) as e:
            n.GeoSpatialWeights(*args)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="argument 'row_normalized'"):
        n.GeoSpatialWeights(2, [0, 1, 1], [1], [0.5], None, 1)
    with pytest.raises(OverflowError):
        n.GeoSpatialWeights(2, [0, -1, 1], [1], [0.5])


def test_weights_from_edges_and_symmetry():
    summed = n.GeoSpatialWeights.from_edges(3, [(0, 1, 1.0), (0, 1, 2.0)])
    assert json.loads(summed.to_json())["data"] == [3.0]
    assert not summed.is_symmetric(0.0)
    sym = n.GeoSpatialWeights.from_edges(3, [(0, 1, 1.0), (2, 2, 1.0)], symmetric=True)
    doc = json.loads(sym.to_json())
    assert doc["indptr"] == [0, 1, 2, 3] and doc["indices"] == [1, 0, 2]
    assert sym.is_symmetric(0.0)
    assert not sym.is_symmetric(-1.0) and not sym.is_symmetric(math.inf)
    with pytest.raises(ValueError, match="^n_nodes must be positive$"):
        n.GeoSpatialWeights.from_edges(0, [])
    with pytest.raises(ValueError, match="^edges must reference valid nodes with non-negative finite weights$"):
        n.GeoSpatialWeights.from_edges(2, [(0, 2, 1.0)])
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
        n.GeoSpatialWeights.from_edges(2, [(0, 1)])
    with pytest.raises(TypeError, match="argument 'edges'"):
        n.GeoSpatialWeights.from_edges(2, [[0, 1, 1.0]])


def test_node_counts_beyond_memory_are_refused_before_allocating():
    from child_runs import run_with_address_space_limit
    with pytest.raises(ValueError, match="^n_nodes 10000000000 needs more memory than this machine has$"):
        n.GeoSpatialWeights.from_edges(10**10, [(0, 1, 1.0)])
    # 10**9 offsets (8 GB) against a 2 GB address space.
    out = run_with_address_space_limit("""
        import ostrel._native as n
        try:
            n.GeoSpatialWeights.from_edges(10**9, [(0, 1, 1.0)])
        except ValueError as e:
            print(e)
    """, 2 * 2**30)
    assert out == "n_nodes 1000000000 needs more memory than this machine has"


# ---- splits ------------------------------------------------------------------


def grid_coords(k=4):
    xs, ys = np.meshgrid(np.arange(k, dtype=float), np.arange(k, dtype=float))
    return n.CoordinateMatrix(list(xs.ravel()), list(ys.ravel()))


def block_folds(x, y, k):
    """Reference blocks: rows ordered by (x, y, row), cut at floor(d n / k)."""
    order = sorted(range(len(x)), key=lambda i: (x[i], y[i], i))
    bounds = [d * len(x) // k for d in range(k + 1)]
    return [sorted(order[bounds[d]:bounds[d + 1]]) for d in range(k)]


def test_spatial_block_cv_matches_reference():
    rng = np.random.default_rng(1)
    x, y = rng.integers(0, 5, 30).astype(float), rng.normal(size=30)
    m = n.geo_spatial_block_cv(n.CoordinateMatrix(list(x), list(y)), 4, *PROVENANCE)
    folds = m.folds()
    assert [f[0] for f in folds] == ["block_0", "block_1", "block_2", "block_3"]
    for (fold_id, train, test), want in zip(folds, block_folds(x, y, 4)):
        assert sorted(test) == want and sorted(train) == sorted(set(range(30)) - set(want))
    doc = json.loads(m.to_json())
    assert doc["split_id"] == doc["split_kind"] == "spatial_block_cv"
    assert doc["row_count"] == 30 and doc["random_seed"] is None
    assert doc["dependency_versions"] == {"numpy": "2.0"}
    assert m.hash().startswith("sha256:") and len(m.hash()) == 71
    assert n.SplitManifest.from_json(m.to_json()).hash() == m.hash()


def test_split_provenance_and_seed():
    c = grid_coords()
    omitted = n.geo_spatial_block_cv(c, 2, *PROVENANCE)
    assert n.geo_spatial_block_cv(c, 2, *PROVENANCE, None).to_json() == omitted.to_json()
    assert json.loads(n.geo_spatial_block_cv(c, 2, *PROVENANCE, 0).to_json())["random_seed"] == 0
    assert n.geo_spatial_block_cv(c, 2, "sha256:", "x", "1", {}).folds() == omitted.folds()
    with pytest.raises(OverflowError):
        n.geo_spatial_block_cv(c, 1, *PROVENANCE, -1)
    meta = "metadata requires sha256 dataset_fingerprint, CRS note, and model version"
    for fingerprint, crs, version in [("SHA256:x", "c", "1"), ("sha256x", "c", "1"), ("sha256:x", "   ", "1"),
                                      ("sha256:x", "c", "")]:
        with pytest.raises(ValueError) as e:
            n.geo_spatial_block_cv(c, 1, fingerprint, crs, version, {})
        assert str(e.value) == meta
    with pytest.raises(ValueError, match="^n_folds must be between 2 and row count$"):
        n.geo_spatial_block_cv(c, 1, *PROVENANCE)
    with pytest.raises(ValueError, match="^split manifests require ids and at least one fold$"):
        n.geo_spatial_block_cv(c, 2, *PROVENANCE, split_id="")
    with pytest.raises(TypeError, match="argument 'dependency_versions'"):
        n.geo_spatial_block_cv(c, 2, "sha256:x", "c", "1", {"numpy": 2})
    with pytest.raises(TypeError, match="argument 'coords'"):
        n.geo_spatial_block_cv([[0, 0]], 2, *PROVENANCE)
    with pytest.raises(TypeError, match="argument 'n_folds'"):
        n.geo_spatial_block_cv(c, 2.0, *PROVENANCE)


def test_group_spatial_cv():
    groups = ("b", "a", "c", "a", "b", "d")
    m = n.geo_group_spatial_cv(groups, 2, *PROVENANCE)
    # Sorted labels a, b, c, d: fold 0 tests a and c, fold 1 tests b and d.
    assert m.folds() == [("group_0", [0, 4, 5], [1, 2, 3]), ("group_1", [1, 2, 3], [0, 4, 5])]
    assert json.loads(m.to_json())["split_id"] == "group_spatial_cv"
    with pytest.raises(ValueError, match="^n_folds must fit the number of groups$"):
        n.geo_group_spatial_cv(groups, 5, *PROVENANCE)
    with pytest.raises(TypeError, match="argument 'groups'"):
        n.geo_group_spatial_cv("abc", 2, *PROVENANCE)


def test_buffered_spatial_cv():
    c = n.CoordinateMatrix([0.0, 1.0, 2.0, 3.0], [0.0, 0.0, 0.0, 0.0])
    m = n.geo_buffered_spatial_cv(c, 2, 1.0, *PROVENANCE)
    # Row 1 and row 2 are within 1.0 of the other block's test rows.
    assert m.folds() == [("block_0", [3], [0, 1]), ("block_1", [0], [2, 3])]
    assert json.loads(m.to_json())["split_kind"] == "buffered_spatial_cv"
    assert n.geo_buffered_spatial_cv(c, 2, 0.5, *PROVENANCE).folds()[0][1] == [2, 3]
    for distance in (-1.0, math.nan):
        with pytest.raises(ValueError, match="^buffer_distance must be finite and non-negative$"):
            n.geo_buffered_spatial_cv(c, 1, distance, *PROVENANCE)
    with pytest.raises(ValueError, match="^n_folds must be between 2 and row count$"):
        n.geo_buffered_spatial_cv(c, 9, 1.0, *PROVENANCE, backend="nonsense")
    with pytest.raises(ValueError) as e:
        n.geo_buffered_spatial_cv(c, 2, 1.0, *PROVENANCE, backend="nonsense")
    assert "nonsense" in str(e.value)


def test_buffered_split_releases_the_lock():
    rng = np.random.default_rng(2)
    c = n.CoordinateMatrix(rng.normal(size=200_000), rng.normal(size=200_000))
    assert unlocked_regions(lambda: n.geo_buffered_spatial_cv(c, 5, 0.0005, *PROVENANCE))[0] > 0


def test_rolling_origin_panel_split():
    p = n.PanelIndex(["a"] * 5 + ["b"] * 4)
    m = n.geo_rolling_origin_panel_split(p, 2, 1, 1, *PROVENANCE)
    assert m.folds() == [("origin_2", [0, 1, 5, 6], [2, 7]), ("origin_3", [0, 1, 2, 5, 6, 7], [3, 8])]
    with pytest.raises(ValueError, match="^invalid rolling panel split sizes$"):
        n.geo_rolling_origin_panel_split(p, 2, 0, 1, *PROVENANCE)
    with pytest.raises(ValueError, match="^not enough panel rows for requested horizon$"):
        n.geo_rolling_origin_panel_split(p, 4, 1, 1, *PROVENANCE)
    with pytest.raises(TypeError, match="argument 'panel'"):
        n.geo_rolling_origin_panel_split(n.TimeIndex(["2024-01-01"]), 2, 1, 1, *PROVENANCE)


def test_spatial_temporal_blocked_split():
    c = n.CoordinateMatrix([0.0, 0.0, 1.0, 1.0], [0.0, 1.0, 0.0, 1.0])
    t = n.TimeIndex(["2024-01-04", "2024-01-01", "2024-01-03", "2024-01-02"])
    m = n.geo_spatial_temporal_blocked_split(c, t, 2, 2, 2, *PROVENANCE)
    # Time order 1, 3, 2, 0: rows 1 and 3 train, rows 2 and 0 test.
    assert m.folds() == [("block_0", [3], [0]), ("block_1", [1], [2])]
    with pytest.raises(ValueError, match="^coordinate, time, and temporal split sizes are inconsistent$"):
        n.geo_spatial_temporal_blocked_split(c, t, 2, 3, 2, *PROVENANCE)
    with pytest.raises(ValueError, match="^n_folds must be between 2 and row count$"):
        n.geo_spatial_temporal_blocked_split(c, t, 5, 2, 2, *PROVENANCE)


# ---- route, bearing, anchors, local frame --------------------------------------


def test_single_pair_features():
    assert n.geo_route_feature_vector_value(0, 0, 3, 4) == (1.5, 2.0, 5.0, 0.6, 0.8)
    assert n.geo_route_feature_vector_value(1, 1, 1, 1) is None
    assert n.geo_route_feature_vector_value(0, 0, math.inf, 0) is None
    assert n.geo_clockwise_bearing_unit_vector_value(0, 0, 0, 2) == (0.0, 1.0)
    assert n.geo_clockwise_bearing_unit_vector_value(0, 0, 2, 0) == (1.0, 0.0)
    assert n.geo_initial_bearing_unit_vector_latlng_value(0, 0, 0, 10) == (1.0, 0.0)
    east, north = n.geo_initial_bearing_unit_vector_latlng_value(0, 0, 10, 0)
    assert abs(east) < 1e-15 and north == 1.0
    assert n.geo_local_frame_features_value(1, 2, 0, 0, 0, 1) == (2.0, -1.0)
    along, across = n.geo_local_frame_features_value(1, 2, 0, 0, 3, 4)
    assert along == pytest.approx(2.2, abs=1e-15) and across == pytest.approx(0.4, abs=1e-15)
    assert n.geo_local_frame_features_value(1, 2, 0, 0, 0, 0) is None


def numpy_routes(o, d):
    o, d = np.asarray(o, float), np.asarray(d, float)
    e = d - o
    length = np.sqrt(e[:, 0] ** 2 + e[:, 1] ** 2)
    return (o + d) * 0.5, length, e / length[:, None]


def test_rows_features_match_numpy():
    rng = np.random.default_rng(5)
    o, d = rng.normal(size=(200, 2)) * 100, rng.normal(size=(200, 2)) * 100
    mid, length, unit = numpy_routes(o, d)
    tuples = lambda a: [tuple(r) for r in a]  # noqa: E731
    rows = n.geo_route_feature_rows_value(tuples(o), tuples(d))
    np.testing.assert_allclose(np.array(rows), np.column_stack([mid, length, unit]), rtol=1e-12, atol=1e-12)
    bearings = n.geo_clockwise_bearing_unit_vector_rows_value(tuples(o), tuples(d))
    np.testing.assert_allclose(np.array(bearings), unit, rtol=1e-12, atol=1e-12)
    lat = np.radians(o[:, 0] % 80), np.radians(d[:, 0] % 80)
    dl = np.radians((d[:, 1] % 170) - (o[:, 1] % 170))
    east = np.sin(dl) * np.cos(lat[1])
    north = np.cos(lat[0]) * np.sin(lat[1]) - np.sin(lat[0]) * np.cos(lat[1]) * np.cos(dl)
    norm = np.hypot(east, north)
    latlng_o = [(a % 80, b % 170) for a, b in o]
    latlng_d = [(a % 80, b % 170) for a, b in d]
    got = n.geo_initial_bearing_unit_vector_rows_latlng_value(latlng_o, latlng_d)
    np.testing.assert_allclose(np.array(got), np.column_stack([east / norm, north / norm]), atol=1e-12)
    # A degenerate pair gives None; the single-pair and the rows forms agree.
    assert n.geo_route_feature_rows_value([(1.0, 1.0)], [(1.0, 1.0)]) == [None]
    assert n.geo_route_feature_rows_value([], []) == []
    assert rows[7] == n.geo_route_feature_vector_value(*o[7], *d[7])


@pytest.mark.parametrize("fn", [n.geo_route_feature_rows_value, n.geo_clockwise_bearing_unit_vector_rows_value,
                                n.geo_initial_bearing_unit_vector_rows_latlng_value])
def test_rows_feature_refusals(fn):
    with pytest.raises(ValueError, match="^origins and destinations must have the same number of rows$"):
        fn([(0.0, 0.0)], [])
    with pytest.raises(ValueError, match="^origins and destinations must be finite$"):
        fn([(0.0, math.inf)], [(1.0, 1.0)])
    with pytest.raises(TypeError, match="argument 'origins'"):
        fn([[0, 0]], [(1, 1)])
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        fn([(0, 0)], [(1, 1, 1)])
    with pytest.raises(ValueError):
        fn([(0.0, 0.0)], [(1.0, 1.0)], backend="nonsense")


def test_anchor_and_frame_features():
    assert n.geo_radial_anchor_distances_value(0, 0, [(3, 4), (0, 0)]) == [5.0, 0.0]
    assert n.geo_radial_anchor_distances_value(0, 0, []) == []
    assert n.geo_rbf_anchor_features_value(0, 0, [(1, 0)], 1.0) == [pytest.approx(0.6065306597126334, abs=1e-16)]
    for scale in (0.0, -1.0, math.nan):
        with pytest.raises(ValueError, match="^length_scale must be finite and positive$"):
            n.geo_rbf_anchor_features_value(0, 0, [(1, 0)], scale)
        with pytest.raises(ValueError, match="^length_scale must be finite and positive$"):
            n.geo_rbf_anchor_feature_rows_value([(0, 0)], [(1, 0)], scale)
    rng = np.random.default_rng(6)
    pts, anchors = rng.normal(size=(50, 2)), rng.normal(size=(4, 2))
    want = np.linalg.norm(pts[:, None, :] - anchors[None, :, :], axis=2)
    tuples = lambda a: [tuple(r) for r in a]  # noqa: E731
    np.testing.assert_allclose(n.geo_radial_anchor_distance_rows_value(tuples(pts), tuples(anchors)), want,
                               rtol=1e-12)
    np.testing.assert_allclose(n.geo_rbf_anchor_feature_rows_value(tuples(pts), tuples(anchors), 0.7),
                               np.exp(-0.5 * want ** 2 / 0.49), rtol=1e-12)
    with pytest.raises(ValueError, match="^points and anchors must be finite$"):
        n.geo_radial_anchor_distance_rows_value([(math.nan, 0.0)], [(0.0, 0.0)])
    frame = n.geo_local_frame_feature_rows_value(tuples(pts), (0.5, -0.5), (3.0, 4.0))
    d = pts - [0.5, -0.5]
    np.testing.assert_allclose(frame, np.column_stack([0.6 * d[:, 0] + 0.8 * d[:, 1], 0.6 * d[:, 1] - 0.8 * d[:, 0]]),
                               atol=1e-12)
    with pytest.raises(ValueError, match="^axis must have finite nonzero length$"):
        n.geo_local_frame_feature_rows_value([(1.0, 2.0)], (0.0, 0.0), (0.0, 0.0))
    with pytest.raises(ValueError, match="^points, origin, and axis must be finite$"):
        n.geo_local_frame_feature_rows_value([(math.inf, 2.0)], (0.0, 0.0), (0.0, 1.0))
    with pytest.raises(TypeError, match="argument 'anchors'"):
        n.geo_radial_anchor_distances_value(0, 0, [[1, 0]])
    with pytest.raises(TypeError, match="argument 'origin'"):
        n.geo_local_frame_feature_rows_value([(1.0, 2.0)], [0.0, 0.0], (0.0, 1.0))


# ---- cell ids ------------------------------------------------------------------


@pytest.mark.parametrize("fn, text, value", [
    (n.h3_normalize_id_text, "ff", 255), (n.h3_normalize_id_text, "  0xff ", 255),
    (n.h3_normalize_id_text, "123", 123), (n.h3_normalize_id_text, "+10", 16),
    (n.s2_normalize_id_text, "+10", 10), (n.s2_normalize_id_text, "0X1f", 31),
    (n.s2_normalize_id_text, "18446744073709551615", 2 ** 64 - 1),
])
def test_cell_id_texts(fn, text, value):
    assert fn(text) == value


@pytest.mark.parametrize("fn, text, message", [
    (n.h3_normalize_id_text, " ", "H3 IDs must not be empty"),
    (n.h3_normalize_id_text, "-1", "H3 IDs must be non-negative"),
    (n.h3_normalize_id_text, "0x", "H3 IDs must be decimal or hexadecimal integer strings"),
    (n.h3_normalize_id_text, "f" * 20, "H3 IDs must be decimal or hexadecimal integer strings"),
    (n.h3_normalize_id_text, "+", "H3 IDs must be decimal or hexadecimal integer strings"),
    (n.s2_normalize_id_text, "", "S2 IDs must not be empty"),
    (n.s2_normalize_id_text, "18446744073709551616", "S2 IDs must be decimal or 0x-prefixed integer strings"),
    (n.s2_normalize_id_text, "ff", "S2 IDs must be decimal or 0x-prefixed integer strings"),
])
def test_cell_id_text_refusals(fn, text, message):
    with pytest.raises(ValueError) as e:
        fn(text)
    assert str(e.value) == "invalid input: " + message


def test_cell_scalar_rules():
    assert n.s2_normalize_level_value(0, "level") == 0 and n.s2_normalize_level_value(30, "level") == 30
    for fn, value, message in [(n.s2_normalize_level_value, 31, "level must be between 0 and 30"),
                               (n.s2_normalize_level_value, -1, "level must be between 0 and 30"),
                               (n.h3_normalize_resolution_value, 16, "resolution must be between 0 and 15")]:
        with pytest.raises(ValueError) as e:
            fn(value, message.split()[0])
        assert str(e.value) == "invalid input: " + message
    with pytest.raises(OverflowError):
        n.h3_normalize_resolution_value(2 ** 63, "resolution")
    with pytest.raises(TypeError, match="argument 'value'"):
        n.h3_normalize_id_text(255)
    got = n.geo_normalize_coordinate_value(-0.0, "lat")
    assert got == 0.0 and math.copysign(1.0, got) == -1.0
    assert n.geo_normalize_coordinate_value(3, "lat") == 3.0 and isinstance(n.geo_normalize_coordinate_value(3, "x"), float)
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError, match="^invalid input: lat must be a finite coordinate$"):
            n.geo_normalize_coordinate_value(bad, "lat")
    assert n.h3_validate_parent_resolutions_value(9, [0, 5, 8]) is None
    assert n.h3_validate_parent_resolutions_value(20, []) is None
    with pytest.raises(ValueError, match="^invalid input: parent_resolutions must be less than resolution$"):
        n.h3_validate_parent_resolutions_value(9, [5, 9])
    with pytest.raises(ValueError, match="^invalid input: parent_levels must be less than level$"):
        n.s2_validate_parent_levels_value(3, [3])
    with pytest.raises(OverflowError):
        n.h3_validate_parent_resolutions_value(9, [256])
    assert n.geo_validate_equal_row_count_value("lat", 4, 4) is None
    with pytest.raises(ValueError) as e:
        n.geo_validate_equal_row_count_value("lat", 3, 4)
    assert str(e.value) == "invalid input: coordinate feature 'lat' has 3 rows, expected 4"


def test_sparse_cell_sets():
    assert n.h3_scaffold_parent_id_value(64, 2, 1) == 2 ** 63 + 2 ** 56 + 8
    with pytest.raises(ValueError, match="^invalid input: parent_resolutions must be less than resolution$"):
        n.h3_scaffold_parent_id_value(64, 2, 2)
    # Past the finest H3 resolution the key would silently name the wrong parent.
    for fn, args in [(n.h3_scaffold_parent_id_value, (64, 25, 0)), (n.h3_expand_sparse_set_value, ([5], 16, [0]))]:
        with pytest.raises(ValueError) as e:
            fn(*args)
        assert str(e.value) == "invalid input: resolution must be between 0 and 15"
    assert n.h3_expand_sparse_set_value([5, 5], 1, []) == [5]
    assert n.h3_expand_sparse_set_value(np.array([5, 5], dtype=np.uint64), 1, [0]) == [5, 2 ** 63]
    with pytest.raises(ValueError, match="^invalid input: parent_resolutions must be less than resolution$"):
        n.h3_expand_sparse_set_value([5], 1, [0, 1])
    assert n.geo_assemble_sparse_row_value(3, [2, 3, 1]) == [1, 2, 3]
    assert n.geo_assemble_sparse_row_value(3, []) == [3]
    assert n.geo_assemble_sparse_column_value([1, 2], [[10, 20], [1, 30]]) == [[1, 10], [2, 20, 30]]
    assert n.geo_assemble_sparse_column_value([1, 2], []) == [[1], [2]]
    with pytest.raises(ValueError) as e:
        n.geo_assemble_sparse_column_value([1, 2], [[10]])
    assert str(e.value) == "invalid input: parent cell column has 1 rows, expected 2"
    assert n.geo_assemble_route_sparse_rows_value([[3, 1, 3], [7]]) == [[1, 3], [7]]
    assert n.geo_assemble_route_sparse_rows_value([]) == []
    with pytest.raises(ValueError, match="^invalid input: route cell row 1 must contain at least one cell$"):
        n.geo_assemble_route_sparse_rows_value([[3], []])
    with pytest.raises(TypeError, match="argument 'route_cells'"):
        n.geo_assemble_route_sparse_rows_value([[3], "12"])
    with pytest.raises(TypeError, match="argument 'parents'"):
        n.geo_assemble_sparse_row_value(1, "12")
    with pytest.raises(OverflowError):
        n.geo_assemble_sparse_row_value(1, [-1])


# ---- weighted_overlay ---------------------------------------------------------


def point(pid, x, y, **props):
    return {"type": "Feature", "id": pid, "geometry": {"type": "Point", "coordinates": [x, y]}, "properties": props}


def zone(zid, ring, **props):
    return {"type": "Feature", "id": zid, "geometry": {"type": "Polygon", "coordinates": [ring]}, "properties": props}


def square(zid, x, y, side, **props):
    return zone(zid, [[x, y], [x + side, y], [x + side, y + side], [x, y + side], [x, y]], **props)


def fc(*features, **extra):
    return {"type": "FeatureCollection", "features": list(features), **extra}


def test_overlay_document():
    points = fc(point("b", 1, 1, v=1.0, w="x"), point("a", 2, 2, v=1.0), point("c", 12, 1, v=0.5, w=4),
                name="stores")
    zones = fc(square("z1", 0, 0, 10, priority=2), square("z2", 5, 0, 10, priority=3), name="regions")
    doc = n.weighted_overlay(points, zones, {"w": 0.5, "v": 1})
    assert list(doc) == ["config", "features", "scenario", "schema_version"]
    assert doc["config"] == {"algorithm": "weighted_overlay", "rounding": {"mode": "half_even", "places": 6},
                             "weights": {"v": 1, "w": 0.5}, "zone_priority_multiplier": True}
    assert doc["features"] == [
        {"boost_score": 7.5, "id": "c", "rank": 1, "zone_id": "z2"},
        {"boost_score": 2.0, "id": "a", "rank": 2, "zone_id": "z1"},
        {"boost_score": 2.0, "id": "b", "rank": 3, "zone_id": "z1"},
    ]
    assert doc["scenario"] == "stores_x_regions" and doc["schema_version"] == 1
    assert n.weighted_overlay({"features": []}, {"features": []}, {})["scenario"] == "points_x_zones"
    assert n.weighted_overlay(fc(), fc(), {"x": "not numeric"}, kernel="bogus", origin=(0.0, 0.0),
                              distance_alpha=1.0)["features"] == []


def test_overlay_rounding_debug_and_distance_term():
    zones = fc(square("z", -20, -20, 40, priority=5))
    pts = fc(point("p", 1, 0, v=2.5), point("q", 0, 3, v=-2.5), point("r", 2, 2, v=0.125))
    doc = n.weighted_overlay(pts, zones, {"v": 1}, zone_priority_multiplier=False, precision=0, include_debug=True)
    scores = {f["id"]: f["boost_score"] for f in doc["features"]}
    assert scores == {"p": 2.0, "q": -2.0, "r": 0.0}
    assert all(f["debug"]["priority"] == 1.0 and f["debug"]["spatial_term"] == 0.0 for f in doc["features"])
    assert doc["features"][0]["debug"]["linear"] == 2.0
    assert n.weighted_overlay(pts, zones, {"v": 1}, precision=2, zone_priority_multiplier=False)["features"][1] == \
        {"boost_score": 0.12, "id": "r", "rank": 2, "zone_id": "z"}
    # Precision 308 still works; 309 would have an infinite scale.
    assert n.weighted_overlay(pts, zones, {"v": 1}, precision=308)["config"]["rounding"]["places"] == 308
    with pytest.raises(ValueError, match="^precision must be at most 308$"):
        n.weighted_overlay(pts, zones, {"v": 1}, precision=309)
    with pytest.raises(OverflowError):
        n.weighted_overlay(pts, zones, {"v": 1}, precision=-1)

    term = n.weighted_overlay(pts, zones, {"v": 1}, origin=(0.0, 0.0))["config"]["distance_term"]
    assert term == {"bandwidth_meters": None, "distance_alpha": 0.0, "enabled": False, "kernel": "none",
                    "source": "origin"}
    d = n.weighted_overlay(pts, zones, {"v": 1}, origin=(0.0, 0.0), kernel="exponential", distance_alpha=0.5,
                           bandwidth_meters=100000.0, include_debug=True, precision=12)
    assert d["config"]["distance_term"]["enabled"] is True
    p = next(f for f in d["features"] if f["id"] == "p")
    dist = 2 * 6371000.0 * math.asin(math.sin(math.radians(1) / 2))
    assert p["debug"]["spatial_term"] == pytest.approx(0.5 * math.exp(-dist / 100000.0), abs=1e-12)
    with pytest.raises(ValueError, match="^bandwidth_meters must be positive and finite$"):
        n.weighted_overlay(pts, zones, {}, origin=(0.0, 0.0), kernel="gaussian", distance_alpha=1.0,
                           bandwidth_meters=0.0)
    with pytest.raises(ValueError, match="^unknown kernel Exponential$"):
        n.weighted_overlay(pts, zones, {}, origin=(0.0, 0.0), kernel="Exponential", distance_alpha=1.0)


def test_overlay_refusals():
    zones = fc(square("z", 0, 0, 1))
    with pytest.raises(ValueError, match=r"^point \(10, 20.5\) does not belong to any zone$"):
        n.weighted_overlay(fc(point("p", 10.0, 20.5)), zones, {})
    with pytest.raises(ValueError, match="^point features must provide an id$"):
        n.weighted_overlay(fc(point(1, 0.5, 0.5)), zones, {})
    with pytest.raises(ValueError, match="^zone feature z must use Polygon geometry$"):
        n.weighted_overlay(fc(point("p", 0.5, 0.5)), fc({"id": "z", "geometry": {"type": "Point"}}), {})
    with pytest.raises(ValueError, match="^invalid points payload: "):
        n.weighted_overlay(fc(point("p", math.nan, 0.5)), zones, {})
    with pytest.raises(ValueError, match="^weights must be a JSON object$"):
        n.weighted_overlay(fc(point("p", 0.5, 0.5)), zones, [1])
    with pytest.raises(TypeError):
        n.weighted_overlay(fc(point("p", 0.5, 0.5)), zones, {"v": object()})
    with pytest.raises(TypeError, match="argument 'origin'"):
        n.weighted_overlay(fc(), zones, {}, origin=[10.0, 50.0])
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        n.weighted_overlay(fc(), zones, {}, origin=(10.0, 50.0, 1.0))
    with pytest.raises(TypeError, match="argument 'include_debug'"):
        n.weighted_overlay(fc(), zones, {}, include_debug=1)


def test_overlay_overflow_and_off_globe_origins_are_refused():
    zones = fc(square("z", 0, 0, 1, priority=10.0))
    pts = fc(point("p", 0.5, 0.5, v=1e308))
    with pytest.raises(ValueError, match="^the score of point p is not finite: its weighted values are too large$"):
        n.weighted_overlay(pts, zones, {"v": 10.0})
    # A finite score too large to scale is reported as it is, not as null.
    assert n.weighted_overlay(pts, zones, {"v": 0.01})["features"][0]["boost_score"] == 1e308 * 0.01 * 10.0
    for origin in [(1e308, 1e308), (0.0, 90.5), (180.5, 0.0), (math.nan, 0.0)]:
        with pytest.raises(ValueError, match=r"^origin must be a longitude in \[-180, 180\] and a latitude in \[-90, 90\]$"):
            n.weighted_overlay(fc(point("p", 0.5, 0.5, v=1.0)), zones, {"v": 1.0}, origin=origin,
                               kernel="exponential", distance_alpha=1.0)
    assert n.weighted_overlay(fc(point("p", 0.5, 0.5, v=1.0)), zones, {"v": 1.0}, origin=(-180.0, 90.0),
                              kernel="exponential", distance_alpha=1.0)["features"][0]["boost_score"] > 0


@pytest.mark.parametrize("args, which", [
    ((fc(point("p", math.nan, 0.5)), fc(), {}), "points"),
    ((fc(), fc(square("z", 0, 0, math.inf)), {}), "zones"),
    ((fc(), fc(), {"v": -math.inf}), "weights"),
])
def test_overlay_payload_errors_name_the_float_not_a_position(args, which):
    with pytest.raises(ValueError) as e:
        n.weighted_overlay(*args)
    assert str(e.value) == f"invalid {which} payload: NaN and infinite floats are not allowed"


def test_large_results_leave_the_collector_as_found():
    import gc
    pairs = [(float(i), 0.0) for i in range(2000)]
    assert gc.isenabled()
    assert len(n.geo_route_feature_rows_value(pairs, pairs[::-1])) == 2000
    assert gc.isenabled()
    gc.disable()
    try:
        n.geo_route_feature_rows_value(pairs, pairs[::-1])
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_overlay_ties_and_signed_zero():
    zones = fc(square("z", -1, -1, 10))
    pts = fc(point("ab", 1, 1, v=1.0), point("b", 2, 2, v=1.0), point("a", 3, 3, v=1.0), point("n", 4, 4, v=-4e-7))
    doc = n.weighted_overlay(pts, zones, {"v": 1.0})
    assert [(f["id"], f["rank"]) for f in doc["features"]] == [("a", 1), ("ab", 2), ("b", 3), ("n", 4)]
    last = doc["features"][-1]["boost_score"]
    assert last == 0.0 and math.copysign(1.0, last) == -1.0
    # A point in two zones takes the first listed.
    two = n.weighted_overlay(fc(point("p", 5, 5)), fc(square("second", 4, 4, 2), square("first", 0, 0, 9)), {})
    assert two["features"][0]["zone_id"] == "second"
    # On an edge (within 1e-9) the point belongs; just outside the box it does not.
    assert n.weighted_overlay(fc(point("p", 9, 5 + 5e-10)), zones, {})["features"][0]["zone_id"] == "z"
    with pytest.raises(ValueError, match="does not belong to any zone"):
        n.weighted_overlay(fc(point("p", 9 + 5e-10, 5)), zones, {})
