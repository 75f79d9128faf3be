"""The graph encoder classes: conversions, check order, fit/encode, artifacts."""
import json
import re
import struct

import numpy as np
import pytest

from ostrel import _native as n

PATH_EDGES = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def features(rows=5, width=4, seed=0):
    return np.random.default_rng(seed).random((rows, width))


class TestGraphSageConstructor:
    def test_defaults_read_back_widened(self):
        e = n.GraphSageEncoder(4)
        assert e.hidden_dims == [16] and e.input_dim == 4 and e.output_dim == 16
        assert e.config_epochs == 20 and e.config_negative_samples == 4
        assert e.config_seed == 6491827049810084062 and e.config_add_self_loop is True
        assert e.config_learning_rate == 0.05000000074505806
        assert e.config_l2_regularization == f32(1e-5)
        assert e.is_fitted is False and e.loss_curve() == []

    @pytest.mark.parametrize(
        "kwargs, exc, text",
        [
            ({"input_dim": 0}, ValueError, "invalid argument: input feature dimension must be positive"),
            ({"input_dim": 4, "hidden_dims": [8, 0]}, ValueError,
             "invalid argument: hidden_dims must contain only positive values"),
            ({"input_dim": 4, "hidden_dims": "16"}, TypeError,
             "argument 'hidden_dims': Can't extract `str` to `Vec`"),
            ({"input_dim": 4, "add_self_loop": 1}, TypeError,
             "argument 'add_self_loop': 'int' object cannot be converted to 'PyBool'"),
            ({"input_dim": 4, "seed": -1}, OverflowError, None),
            ({"input_dim": -1, "hidden_dims": "16"}, OverflowError, None),  # input_dim converts first
            ({"input_dim": 4, "learning_rate": float("nan")}, ValueError,
             "invalid argument: learning_rate must be finite and positive (got nan)"),
            ({"input_dim": 4, "learning_rate": 1e300}, ValueError,  # beyond the 32-bit rate
             "invalid argument: learning_rate must be finite and positive (got inf)"),
            ({"input_dim": 4, "learning_rate": 0.0}, ValueError,
             "invalid argument: learning_rate must be finite and positive (got 0)"),
            ({"input_dim": 4, "l2_regularization": -1.0}, ValueError,
             "invalid argument: l2_regularization must be finite and non-negative (got -1)"),
        ],
    )
    def test_refusals(self, kwargs, exc, text):
        with pytest.raises(exc) as info:
            n.GraphSageEncoder(**kwargs)
        if text is not None:
            assert str(info.value) == text

    def test_rates_are_checked_for_every_family_member(self):
        for make in (lambda **k: n.HeteroGraphSageEncoder(4, 2, **k), lambda **k: n.HinSageEncoder(4, 2, [(0, 0, 1)], **k),
                     lambda **k: n.StandaloneGraphSageLinkPredictor(4, **k)):
            with pytest.raises(ValueError, match=r"^invalid argument: learning_rate must be finite and positive"):
                make(learning_rate=float("inf"))
            with pytest.raises(ValueError, match=r"^invalid argument: l2_regularization must be finite"):
                make(l2_regularization=-0.5)

    def test_a_diverging_fit_fails_and_keeps_the_encoder(self):
        x = features(5)
        e = n.GraphSageEncoder(4, learning_rate=1e30)
        with pytest.raises(ValueError, match=r"^invalid argument: GraphSAGE training diverged in epoch \d+ \(loss .*\): "
                                             r"learning_rate 1e\+30 is too large for these features$"):
            e.fit(5, PATH_EDGES, x)
        assert not e.is_fitted

    def test_edge_values_accepted(self):
        e = n.GraphSageEncoder(4, None, 1, 0.1, 2, 18446744073709551615, np.bool_(False))
        assert e.config_seed == 18446744073709551615 and e.config_add_self_loop is False
        assert e.config_learning_rate == f32(0.1)

    def test_unknown_backend_is_value_error(self):
        with pytest.raises(ValueError, match=r"^invalid argument: "):
            n.GraphSageEncoder(4, backend="no-such-backend")


class TestGraphSageFit:
    def test_graph_and_row_checks_in_order(self):
        e = n.GraphSageEncoder(4, epochs=1)
        x = features()
        cases = [
            ((0, [], x), "invalid argument: node_count must be positive for a homogeneous graph"),
            ((3, [(0, 3)], x[:3]), "invalid argument: node id 3 exceeds graph size 3"),
            ((3, [(4, 1), (0, 5)], x[:3]), "invalid argument: node id 4 exceeds graph size 3"),
            ((3, [(0, 1)], x[:2]), "invalid argument: expected 3 rows of features, got 2"),
            ((3, [(0, 1)], [[0.0] * 4, [0.0] * 3, [0.0] * 5]), "invalid argument: row 1 has width 3, expected 4"),
        ]
        for args, text in cases:
            with pytest.raises(ValueError) as info:
                e.fit(*args)
            assert str(info.value) == text

    def test_edge_shape_refusals(self):
        e = n.GraphSageEncoder(4, epochs=1)
        with pytest.raises(TypeError, match=r"^argument 'edges': 'list' object cannot be converted to 'PyTuple'"):
            e.fit(5, [[0, 1]], features())
        with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
            e.fit(5, [(0, 1, 2)], features())

    def test_fit_encode_and_failed_fit_keeps_state(self):
        e = n.GraphSageEncoder(4, hidden_dims=[8, 3], epochs=3)
        x = features()
        before = e.encode(x)
        assert len(before) == 5 and all(len(r) == 3 for r in before)
        out = e.fit(5, PATH_EDGES, x)
        assert e.is_fitted and len(e.loss_curve()) == 3
        assert e.encode(x) == out  # same graph, same rows
        assert e.encode([]) == []
        # A fit always starts anew from the seed: a second fit repeats the first.
        assert e.fit(5, PATH_EDGES, x) == out
        curve = e.loss_curve()
        with pytest.raises(ValueError):
            e.fit(5, PATH_EDGES, x[:4])
        assert e.loss_curve() == curve and e.encode(x) == out

    def test_numpy_paths_match_lists(self):
        e = n.GraphSageEncoder(4, hidden_dims=[3], epochs=2)
        x = features()
        ref = e.fit(5, PATH_EDGES, x.tolist())
        assert e.fit(5, PATH_EDGES, x) == ref
        assert e.fit(5, PATH_EDGES, np.asfortranarray(x)) == ref  # non-contiguous: sequence protocol
        x32 = x.astype(np.float32)
        assert e.fit(5, PATH_EDGES, x32) == e.fit(5, PATH_EDGES, [list(map(float, r)) for r in x32])

    def test_arrays_read_in_place_at_any_offset_and_released_after_the_call(self):
        # No hidden layer: encode gives back the features as float32, widened.
        e = n.GraphSageEncoder(4, hidden_dims=[], epochs=1)
        big = np.random.default_rng(3).standard_normal((30, 4)) * 1e3
        expected = big[10:20].astype(np.float32).astype(np.float64).tolist()
        assert e.encode(big[10:20]) == expected  # float64 narrowed
        assert e.encode(big.astype(np.float32)[10:20]) == expected  # float32 borrowed past the start
        raw = bytearray(1 + 10 * 4 * 8)
        raw[1:] = big[10:20].tobytes()
        unaligned = np.frombuffer(raw, dtype=np.float64, offset=1).reshape(10, 4)
        assert not unaligned.flags.aligned and e.encode(unaligned) == expected
        x = big.astype(np.float32)
        e.encode(x)
        x.resize((60, 4), refcheck=False)  # refused while a buffer of x is still exported

    def test_encode_uses_training_graph_only_for_matching_row_count(self):
        e = n.GraphSageEncoder(2, hidden_dims=[3], epochs=2, add_self_loop=False)
        x = features(5, 2)
        e.fit(5, PATH_EDGES, x)
        isolated = e.encode_graph(5, [], x)
        assert e.encode(x) != isolated
        assert e.encode(x[:4]) == isolated[:4]

    def test_empty_hidden_dims_returns_input(self):
        e = n.GraphSageEncoder(4, hidden_dims=[], epochs=1)
        x = features().astype(np.float32)
        assert e.output_dim == 4
        expected = x.astype(np.float64).tolist()
        assert e.encode(x) == expected
        assert e.encode_graph(5, PATH_EDGES, x) == expected
        assert e.fit(5, PATH_EDGES, x) == expected


class TestGraphSageArtifact:
    def test_round_trip(self, tmp_path):
        e = n.GraphSageEncoder(4, hidden_dims=[6, 3], epochs=2, seed=7, add_self_loop=False)
        x = features()
        e.fit(5, PATH_EDGES, x)
        path = tmp_path / "enc.json"
        e.save_artifact_json(str(path))
        text = e.to_artifact_json()
        assert path.read_text() == text and not text.endswith("\n")
        doc = json.loads(text)
        assert doc["artifact_type"] == "ostrel.neural.graphsage_encoder" and doc["artifact_version"] == 1
        back = n.GraphSageEncoder.load_artifact_json(str(path))
        assert type(back) is n.GraphSageEncoder
        assert (back.input_dim, back.output_dim, back.hidden_dims) == (4, 3, [6, 3])
        assert back.loss_curve() == e.loss_curve() and back.config_seed == 7
        assert back.encode(x) == e.encode_graph(5, [], x)  # no neighbour lists after a load

    def test_header_refusals_and_io(self, tmp_path):
        text = n.GraphSageEncoder(4, hidden_dims=[2]).to_artifact_json()
        bad = tmp_path / "bad.json"
        bad.write_text(text.replace('"artifact_version": 1', '"artifact_version": 2'))
        with pytest.raises(ValueError, match=r"^invalid argument: unsupported artifact version 2$"):
            n.GraphSageEncoder.load_artifact_json(str(bad))
        with pytest.raises(ValueError, match=r"^io error: "):
            n.GraphSageEncoder.load_artifact_json(str(tmp_path / "missing.json"))
        with pytest.raises(TypeError, match=r"^argument 'path'"):
            n.GraphSageEncoder.load_artifact_json(1)

    def test_weight_count_mismatch_refused_at_load(self, tmp_path):
        doc = json.loads(n.GraphSageEncoder(4, hidden_dims=[2]).to_artifact_json())
        body = json.dumps(doc)
        # Drop one self weight of the first layer wherever the layer list sits.
        def trim(node):
            if isinstance(node, dict):
                if "self_weight" in node:
                    node["self_weight"] = node["self_weight"][:-1]
                    return True
                return any(trim(v) for v in node.values())
            if isinstance(node, list):
                return any(trim(v) for v in node)
            return False
        assert trim(doc) and json.dumps(doc) != body
        bad = tmp_path / "ragged.json"
        bad.write_text(json.dumps(doc))
        with pytest.raises(ValueError, match=r"^invalid argument: "):
            n.GraphSageEncoder.load_artifact_json(str(bad))

    def test_failed_save_keeps_earlier_file(self, tmp_path):
        path = tmp_path / "enc.json"
        e = n.GraphSageEncoder(4, hidden_dims=[2])
        e.save_artifact_json(str(path))
        before = path.read_bytes()
        with pytest.raises(ValueError, match=r"^io error: "):
            e.save_artifact_json(str(tmp_path / "no-dir" / "enc.json"))
        assert path.read_bytes() == before


class TestHeteroGraphSage:
    def test_constructor_and_graph_checks(self):
        for args, text in [
            ((4, 0), "invalid argument: relation_count must be positive for a hetero model"),
            ((0, 2), "invalid argument: input feature dimension must be positive"),
        ]:
            with pytest.raises(ValueError) as info:
                n.HeteroGraphSageEncoder(*args)
            assert str(info.value) == text
        e = n.HeteroGraphSageEncoder(4, 2, epochs=1)
        assert (e.relation_count, e.input_dim, e.output_dim, e.is_fitted) == (2, 4, 16, False)
        x = features(3)
        with pytest.raises(ValueError, match=r"^invalid argument: relation id 2 exceeds relation count 2$"):
            e.fit(3, [(0, 1, 2)], x)
        with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
            e.fit(3, [(0, 1)], x)
        with pytest.raises(ValueError, match=r"^invalid argument: node_count must be positive for a heterogeneous"):
            e.fit(0, [], x)

    def test_fit_round_trip_and_kind_refusal(self, tmp_path):
        e = n.HeteroGraphSageEncoder(4, 2, hidden_dims=[3], epochs=2)
        x = features()
        edges = [(0, 1, 0), (1, 2, 1), (2, 3, 0), (3, 4, 1)]
        out = e.fit(5, edges, x)
        assert e.is_fitted and len(e.loss_curve()) == 2 and e.encode(x) == out
        path = tmp_path / "h.json"
        e.save_artifact_json(str(path))
        back = n.HeteroGraphSageEncoder.load_artifact_json(str(path))
        assert back.relation_count == 2 and back.loss_curve() == e.loss_curve()
        assert back.encode(x) == e.encode_graph(5, [], x)
        homo = tmp_path / "homo.json"
        n.GraphSageEncoder(4).save_artifact_json(str(homo))
        with pytest.raises(ValueError, match=r"^invalid argument: artifact model kind is not heterogeneous$"):
            n.HeteroGraphSageEncoder.load_artifact_json(str(homo))
        with pytest.raises(ValueError, match=r"^invalid argument: artifact model kind is not homogeneous$"):
            n.GraphSageEncoder.load_artifact_json(str(path))


class TestHinSage:
    @pytest.mark.parametrize(
        "kwargs, text",
        [
            ({"edge_type_triples": []}, "edge_type_triples must be non-empty for a HinSAGE encoder"),
            ({"edge_type_triples": [(0, 1, 1)]}, "edge_type_triples relation ids must be zero-based and ordered"),
            ({"edge_type_triples": [(0, 0, 2)]}, "edge_type_triples contain out-of-range node type ids"),
            ({"edge_type_triples": [(0, 0, 1)], "neighbor_samples": [3, 3]},
             "neighbor_samples must be empty or have one entry per relation"),
            ({"edge_type_triples": [(0, 0, 1)], "input_dim": 0}, "input feature dimension must be positive"),
            ({"edge_type_triples": [(0, 0, 1)], "node_type_count": 0},
             "node_type_count must be positive for a HinSAGE encoder"),
        ],
    )
    def test_constructor_checks(self, kwargs, text):
        args = {"input_dim": 2, "node_type_count": 2, **kwargs}
        with pytest.raises(ValueError) as info:
            n.HinSageEncoder(**args)
        assert str(info.value) == "invalid argument: " + text

    def test_properties_and_graph_checks(self):
        e = n.HinSageEncoder(2, 2, [(0, 0, 1)], epochs=1)
        assert (e.relation_count, e.neighbor_samples, e.edge_type_triples) == (1, [], [(0, 0, 1)])
        x = features(2, 2)
        cases = [
            (([], [], x), "node_types must be non-empty for a HinSAGE graph"),
            (([0, 5], [], x), "node type id 5 exceeds node_type_count 2"),
            (([1, 1], [(0, 1, 0)], x),
             "edge HeteroTypedEdge { source: 0, target: 1, relation: 0 } does not match relation type triple (0, 0, 1)"),
        ]
        for args, text in cases:
            with pytest.raises(ValueError) as info:
                e.fit(*args)
            assert str(info.value) == "invalid argument: " + text

    def test_neighbour_cap_keeps_lowest_id(self):
        types = [0] + [1] * 9
        x = features(10, 2, seed=3)
        capped = n.HinSageEncoder(2, 2, [(0, 0, 1)], hidden_dims=[3], neighbor_samples=[1])
        full = n.HinSageEncoder(2, 2, [(0, 0, 1)], hidden_dims=[3])
        got = capped.encode_graph(types, [(0, 5, 0), (0, 2, 0), (0, 9, 0)], x)
        assert got[0] == full.encode_graph(types, [(0, 2, 0)], x)[0]
        assert got[0] != full.encode_graph(types, [(0, 5, 0), (0, 2, 0), (0, 9, 0)], x)[0]

    def test_link_embeddings(self):
        e = n.HinSageEncoder(2, 2, [(0, 0, 1)])
        assert e.link_embeddings([[1.0, 2.0], [3.0, 5.0]], [(0, 1)]) == [[1.0, 2.0, 3.0, 5.0, 2.0, 3.0, 3.0, 10.0]]
        emb = np.random.default_rng(1).random((4, 3)).astype(np.float32)
        pairs = [(0, 3), (2, 1), (1, 1)]
        ref = [np.concatenate([emb[u], emb[v], np.abs(emb[u] - emb[v]), emb[u] * emb[v]]).tolist() for u, v in pairs]
        assert e.link_embeddings(emb, pairs) == ref
        assert e.link_embeddings(emb, []) == []
        for rows, pairs, text in [
            ([], [(0, 0)], "embeddings must be non-empty with positive width"),
            ([[1.0], [1.0, 2.0]], [(0, 1)], "embedding rows must have consistent width"),
            ([[1.0], [2.0]], [(0, 2)], "node id 2 exceeds graph size 2"),
        ]:
            with pytest.raises(ValueError) as info:
                e.link_embeddings(rows, pairs)
            assert str(info.value) == "invalid argument: " + text

    def test_fit_round_trip_and_kind_refusal(self, tmp_path):
        e = n.HinSageEncoder(2, 2, [(0, 0, 1), (1, 1, 0)], hidden_dims=[3], epochs=2, neighbor_samples=[0, 2])
        types = [0, 1, 0, 1]
        edges = [(0, 1, 0), (1, 2, 1), (2, 3, 0), (3, 0, 1)]
        x = features(4, 2)
        out = e.fit(types, edges, x)
        assert e.is_fitted and e.encode(x) == out
        path = tmp_path / "hin.json"
        e.save_artifact_json(str(path))
        back = n.HinSageEncoder.load_artifact_json(str(path))
        assert back.edge_type_triples == [(0, 0, 1), (1, 1, 0)] and back.neighbor_samples == [0, 2]
        assert back.node_type_count == 2 and back.loss_curve() == e.loss_curve()
        homo = tmp_path / "homo.json"
        n.GraphSageEncoder(2).save_artifact_json(str(homo))
        with pytest.raises(ValueError, match=r"^invalid argument: artifact model kind is not hinsage$"):
            n.HinSageEncoder.load_artifact_json(str(homo))


class TestNode2Vec:
    def test_defaults(self):
        e = n.Node2VecEncoder()
        assert e.config_learning_rate == 0.02500000037252903 and e.config_seed == 11723646991005258292
        assert (e.output_dim, e.node_count, e.is_fitted, e.loss_curve(), e.backend) == (16, 0, False, [], "cpu")
        assert (e.config_epochs, e.config_negative_samples, e.config_p, e.config_q) == (3, 5, 1.0, 1.0)
        with pytest.raises(ValueError, match=r"^invalid argument: Node2VecEncoder must be fitted before encode$"):
            e.encode()

    @pytest.mark.parametrize(
        "kwargs, exc, text",
        [
            ({"dim": 0}, ValueError, "invalid argument: dim must be positive"),
            ({"p": 0.0}, ValueError, "invalid argument: p and q must be positive"),
            ({"window_size": 0}, ValueError,
             "invalid argument: walk_length, walks_per_node, and window_size must be positive"),
            ({"dim": -1}, OverflowError, None),
            ({"backend": None}, TypeError, None),
        ],
    )
    def test_constructor_refusals(self, kwargs, exc, text):
        with pytest.raises(exc) as info:
            n.Node2VecEncoder(**kwargs)
        if text is not None:
            assert str(info.value) == text

    def test_fit_checks_and_failed_fit_keeps_state(self):
        e = n.Node2VecEncoder(dim=4, walk_length=4, walks_per_node=2, epochs=1)
        out = e.fit(3, [(0, 1), (1, 2)])
        assert len(out) == 3 and all(len(r) == 4 for r in out)
        assert e.node_count == 3 and e.is_fitted and e.encode() == out
        assert e.fit(3, [(0, 1), (1, 2)], [1.0, 0.0]) is not None  # a zero weight is accepted
        kept, curve = e.encode(), e.loss_curve()
        for args, text in [
            ((3, [(0, 5)]), "edge endpoint must be in [0, node_count)"),
            ((0, []), "node_count must be positive"),
            ((3, [(0, 1), (1, 2)], [1.0]), "edge_weights length must match edge count"),
            ((3, [(0, 1)], [-1.0]), "edge_weights must be finite and non-negative"),
            ((3, [(0, 1)], [float("nan")]), "edge_weights must be finite and non-negative"),
        ]:
            with pytest.raises(ValueError) as info:
                e.fit(*args)
            assert str(info.value) == "invalid argument: " + text
        with pytest.raises(TypeError):
            e.fit(3, [[0, 1]])
        with pytest.raises(TypeError, match=r"^argument 'edge_weights': Can't extract `str` to `Vec`"):
            e.fit(3, [(0, 1)], "1")
        assert e.encode() == kept and e.loss_curve() == curve
        # too large a rate (or rate floor) diverges: the fit fails naming it, and keeps the last fit
        for kw, rates in ((dict(learning_rate=5.0), "learning_rate 5 and min_learning_rate 0.0001"),
                          (dict(min_learning_rate=10.0), "learning_rate 0.025 and min_learning_rate 10")):
            big = n.Node2VecEncoder(**kw)
            with pytest.raises(ValueError, match=r"^invalid argument: node2vec training diverged \(.*\): "
                                                 + re.escape(rates) + " are too large for this graph$"):
                big.fit(5, PATH_EDGES)
            assert not big.is_fitted

    def test_artifact_round_trip(self, tmp_path):
        e = n.Node2VecEncoder(dim=3, walk_length=4, walks_per_node=2, epochs=2, p=0.5)
        untrained = tmp_path / "u.json"
        e.save_artifact_json(str(untrained))
        with pytest.raises(ValueError, match=r"^invalid argument: Node2VecEncoder must be fitted"):
            n.Node2VecEncoder.load_artifact_json(str(untrained)).encode()
        e.fit(4, [(0, 1), (1, 2), (2, 3)])
        path = tmp_path / "n2v.json"
        e.save_artifact_json(str(path))
        assert path.read_text() == e.to_artifact_json()
        back = n.Node2VecEncoder.load_artifact_json(str(path))
        assert back.encode() == e.encode() and back.loss_curve() == e.loss_curve()
        assert back.to_artifact_json() == e.to_artifact_json() and back.config_p == 0.5
        with pytest.raises(ValueError, match=r"^io error: "):
            n.Node2VecEncoder.load_artifact_json(str(tmp_path / "missing.json"))
        empty = tmp_path / "empty.json"
        empty.write_text("{}")
        with pytest.raises(ValueError, match=r"^json error: "):
            n.Node2VecEncoder.load_artifact_json(str(empty))
        doc = json.loads(e.to_artifact_json())
        doc["embeddings"][1] = doc["embeddings"][1][:-1]
        ragged = tmp_path / "ragged.json"
        ragged.write_text(json.dumps(doc))
        with pytest.raises(ValueError, match=r"^invalid argument: "):
            n.Node2VecEncoder.load_artifact_json(str(ragged))


class TestNeuralEmbeddingFeatures:
    IDS = np.array([5, 3, 5], dtype=np.uint64)
    TARGET = np.array([1.0, -2.0, 3.0])

    @pytest.mark.parametrize(
        "args, kwargs, exc, text",
        [
            ((0,), {}, ValueError, "dim must be positive"),
            ((0,), {"fallback": "mean"}, ValueError, "dim must be positive"),  # dim is checked first
            ((2,), {"support_prior_strength": 0.0}, ValueError, "support_prior_strength must be positive and finite"),
            ((2,), {"support_prior_strength": float("nan")}, ValueError,
             "support_prior_strength must be positive and finite"),
            ((2,), {"support_prior_strength": float("inf"), "fallback": "mean"}, ValueError,
             "support_prior_strength must be positive and finite"),
            ((2,), {"fallback": "parent_cell"}, ValueError, "parent_resolution is required for parent_cell"),
            ((2,), {"fallback": "mean"}, ValueError,
             "fallback must be one of zero_vector, global_mean_vector, parent_cell"),
            ((2,), {"fallback": "Zero_Vector"}, ValueError,
             "fallback must be one of zero_vector, global_mean_vector, parent_cell"),
            ((2,), {"fallback": 1}, TypeError, "argument 'fallback': 'int' object cannot be converted to 'PyString'"),
            ((2,), {"backend": None}, TypeError, "argument 'backend': 'NoneType' object cannot be converted to 'PyString'"),
            ((-1,), {}, OverflowError, None),
            ((2,), {"random_state": 2**63}, OverflowError, None),
            ((2,), {"parent_resolution": 256}, OverflowError, None),
        ],
    )
    def test_constructor_refusals(self, args, kwargs, exc, text):
        with pytest.raises(exc) as info:
            n.NeuralEmbeddingFeatures(*args, **kwargs)
        if text is not None:
            assert str(info.value) == text

    def test_defaults_and_properties(self):
        f = n.NeuralEmbeddingFeatures(4)
        assert (f.dim, f.fallback, f.random_state, f.parent_resolution, f.support_prior_strength, f.is_fitted) == (
            4, "global_mean_vector", None, None, 1.0, False)
        g = n.NeuralEmbeddingFeatures(2, "zero_vector", -1, 7, 2, "no-such-backend")
        assert (g.fallback, g.random_state, g.parent_resolution, g.support_prior_strength) == (
            "zero_vector", -1, 7, 2.0)
        assert n.NeuralEmbeddingFeatures(2, "parent_cell", parent_resolution=0).fallback == "parent_cell"
        assert not hasattr(f, "backend")

    def test_calls_before_fit(self, tmp_path):
        f = n.NeuralEmbeddingFeatures(4)
        for call, name in ((lambda: f.transform(self.IDS), "transform"),
                           (lambda: f.export(str(tmp_path / "t.json")), "export"),
                           (f.artifact_rows, "artifact_rows")):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == f"{name} called before fit or load"
        with pytest.raises(TypeError, match=r"^argument 'ids': "):  # ids convert before the state is checked
            f.transform([1, 2])
        assert not (tmp_path / "t.json").exists()

    @pytest.mark.parametrize(
        "ids, target, exc, text",
        [
            ([5, 3], TARGET[:2], TypeError, r"^argument 'ids': "),
            (np.array([5, 3], dtype=np.int64), TARGET[:2], TypeError, r"^argument 'ids': .*uint64"),
            (np.ones((2, 2), dtype=np.uint64), TARGET[:2], TypeError, r"^argument 'ids': "),
            (IDS, TARGET.astype(np.float32), TypeError, r"^argument 'target': .*float64"),
            (IDS, list(TARGET), TypeError, r"^argument 'target': "),
            # both arrays convert before either is checked for contiguity
            (np.arange(6, dtype=np.uint64)[::2], TARGET.astype(np.float32), TypeError, r"^argument 'target': "),
            (np.arange(6, dtype=np.uint64)[::2], TARGET, TypeError, r"^The given array is not contiguous$"),
            (IDS, np.arange(6.0)[::2], TypeError, r"^The given array is not contiguous$"),
            (IDS, TARGET[:2], ValueError, r"^invalid argument: ids and target must have the same length$"),
            (IDS, np.array([1.0, np.nan, 2.0]), ValueError, r"^invalid argument: "),
        ],
    )
    def test_fit_argument_refusals_keep_the_table(self, ids, target, exc, text):
        f = n.NeuralEmbeddingFeatures(3, random_state=1)
        f.fit(self.IDS, self.TARGET)
        rows = f.artifact_rows()
        for call in (f.fit, f.fit_transform):
            with pytest.raises(exc, match=text):
                call(ids, target)
        assert f.artifact_rows() == rows
        with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
            f.transform(np.arange(6, dtype=np.uint64)[::2])

    def test_unknown_backend_fails_at_fit(self):
        f = n.NeuralEmbeddingFeatures(2, backend="no-such-backend")
        with pytest.raises(ValueError, match=r"^invalid argument: "):
            f.fit(self.IDS, self.TARGET)
        assert f.is_fitted is False

    @pytest.mark.parametrize("fallback, extra", [("zero_vector", {}), ("global_mean_vector", {}),
                                                 ("parent_cell", {"parent_resolution": 3})])
    def test_rows_and_fallbacks(self, fallback, extra):
        f = n.NeuralEmbeddingFeatures(4, fallback, random_state=9, **extra)
        assert f.fit(self.IDS, self.TARGET) is None and f.is_fitted
        rows = f.artifact_rows()
        assert [r[0] for r in rows] == [3, 5] and all(isinstance(r, tuple) and len(r[1]) == 4 for r in rows)
        table = {i: v for i, v in rows}
        values = np.array([v for _, v in rows])
        mean = values.mean(axis=0).astype(np.float32).astype(float).tolist()
        expected_missing = [0.0] * 4 if fallback == "zero_vector" else mean
        assert f.transform(np.array([5, 7, 5], dtype=np.uint64)) == [table[5], expected_missing, table[5]]
        assert f.transform(np.array([], dtype=np.uint64)) == []
        # Every value is a float32 widened.
        assert all(float(np.float32(x)) == x for r in rows for x in r[1])

    def test_fit_transform_equals_fit_then_transform(self):
        a = n.NeuralEmbeddingFeatures(3, random_state=42)
        out = a.fit_transform(self.IDS, self.TARGET)
        b = n.NeuralEmbeddingFeatures(3, random_state=42)
        b.fit(self.IDS, self.TARGET)
        assert out == b.transform(self.IDS) and a.artifact_rows() == b.artifact_rows()
        c = n.NeuralEmbeddingFeatures(3, random_state=43)
        c.fit(self.IDS, self.TARGET)
        assert c.artifact_rows() != b.artifact_rows()

    def test_export_and_from_artifact(self, tmp_path):
        f = n.NeuralEmbeddingFeatures(3, "parent_cell", random_state=5, parent_resolution=9,
                                      support_prior_strength=2.5)
        f.fit(np.array([10, 2, 7, 2], dtype=np.uint64), np.array([1.0, 2.0, 3.0, 4.0]))
        path = tmp_path / "table.json"
        assert f.export(str(path)) is None
        text = path.read_text()
        doc = json.loads(text)
        assert text.startswith('{\n  "metadata"')
        assert doc["metadata"]["fallback"] == {"strategy": "parent_cell", "params": {"parent_resolution": 9}}
        back = n.NeuralEmbeddingFeatures.from_artifact(str(path))
        assert type(back) is n.NeuralEmbeddingFeatures and back.is_fitted
        assert (back.dim, back.fallback, back.parent_resolution, back.random_state, back.support_prior_strength) == (
            3, "parent_cell", 9, None, 1.0)
        assert back.artifact_rows() == f.artifact_rows()
        ids = np.array([2, 99, 10], dtype=np.uint64)
        assert back.transform(ids) == f.transform(ids)

        doc["rows"][0]["values"][0] += 0.25
        edited = tmp_path / "edited.json"
        edited.write_text(json.dumps(doc))
        with pytest.raises(ValueError, match=r"^checksum mismatch: expected "):
            n.NeuralEmbeddingFeatures.from_artifact(str(edited))
        with pytest.raises(ValueError, match=r"^io error: "):
            n.NeuralEmbeddingFeatures.from_artifact(str(tmp_path / "missing.json"))
        (tmp_path / "bad.json").write_text(text + "x")
        with pytest.raises(ValueError, match=r"^json error: "):
            n.NeuralEmbeddingFeatures.from_artifact(str(tmp_path / "bad.json"))
        with pytest.raises(TypeError, match=r"^argument 'path': "):
            f.export(path)  # a path object, not a str
        with pytest.raises(TypeError, match=r"^argument 'path': "):
            n.NeuralEmbeddingFeatures.from_artifact(path)
        # A failed save leaves the earlier file whole.
        with pytest.raises(ValueError, match=r"^io error: "):
            f.export(str(tmp_path / "missing" / "table.json"))
        assert path.read_text() == text

    def test_fit_stops_for_ctrl_c(self):
        from child_runs import outcome_of_ctrl_c

        setup = """
            import numpy as np
            from ostrel import _native as n
            f = n.NeuralEmbeddingFeatures(16, random_state=1)
            f.fit(np.array([1], dtype=np.uint64), np.array([1.0]))
            kept = f.artifact_rows()
            ids = np.arange(2_000_000, dtype=np.uint64)
            target = np.sin(np.arange(2_000_000.0))

            def fit():
                try:
                    f.fit(ids, target)
                except KeyboardInterrupt:
                    print("kept" if f.artifact_rows() == kept else "changed")
                    raise
        """
        assert outcome_of_ctrl_c(setup, "fit()", delay=0.3) == "kept\ninterrupted"


@pytest.mark.parametrize("setup", [
    """
        import numpy as np
        from ostrel import _native as n
        e = n.GraphSageEncoder(8, epochs=300)
        x = np.random.default_rng(0).random((20000, 8))
        edges = [(i, (i * 7 + 1) % 20000) for i in range(20000)]
        kept = e.fit(3, [(0, 1)], x[:3])

        def fit():
            try:
                e.fit(20000, edges, x)
            except KeyboardInterrupt:
                print("kept" if e.encode(x[:3]) == kept else "changed")
                raise
    """,
    """
        from ostrel import _native as n
        e = n.Node2VecEncoder(dim=8, epochs=1)
        kept = e.fit(3, [(0, 1), (1, 2)])
        edges = [(i, (i * 7 + 1) % 50000) for i in range(50000)]

        def fit():
            try:
                e.fit(50000, edges)
            except KeyboardInterrupt:
                print("kept" if e.encode() == kept else "changed")
                raise
    """,
], ids=["graphsage", "node2vec"])
def test_encoder_fit_stops_for_ctrl_c(setup):
    from child_runs import outcome_of_ctrl_c

    assert outcome_of_ctrl_c(setup, "fit()", delay=0.3) == "kept\ninterrupted"
