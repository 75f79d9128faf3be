"""The standalone graph regressors and link predictors: check order, fit and
predict refusals, failed fits, artifacts and the scoring rule."""
import json
import math
import threading

import numpy as np
import pytest

from ostrel import _native as n

RING = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0)]
TYPED_RING = [(s, t, i % 2) for i, (s, t) in enumerate(RING)]
NODE_TYPES = [0, 1, 0, 1, 0, 1]
TRIPLES = [(0, 0, 1), (1, 1, 0)]
ROWS = [0, 1, 2, 3, 4, 5, 0, 2]
Y = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 0.4, 1.6]
SMALL = dict(epochs=2, n_estimators=5)


def features(rows=6, width=4, seed=0):
    return np.random.default_rng(seed).random((rows, width))


def expect(exc, text, call, *args, **kwargs):
    with pytest.raises(exc) as info:
        call(*args, **kwargs)
    assert str(info.value) == text


# Each regressor with a small fit and the matching predict; `graph` are the
# arguments before row_nodes, `pgraph` those of predict.
REGRESSORS = {
    "sage": (lambda **k: n.StandaloneGraphSageRegressor(4, **SMALL, **k),
             lambda: (features(), RING), lambda: (features(),)),
    "hetero": (lambda **k: n.StandaloneHeteroGraphSageRegressor(4, 2, **SMALL, **k),
               lambda: (features(), TYPED_RING), lambda: (features(),)),
    "hinsage": (lambda **k: n.StandaloneHinSageRegressor(4, 2, TRIPLES, **SMALL, **k),
                lambda: (features(), NODE_TYPES, TYPED_RING), lambda: (features(),)),
    "node2vec": (lambda **k: n.StandaloneNode2VecRegressor(dim=8, epochs=1, walks_per_node=2, n_estimators=5, **k),
                 lambda: (6, RING), lambda: ()),
}


def fit_graph_regressor(kind, pair=False, dense=None, **k):
    make, graph, _ = REGRESSORS[kind]
    r = make(**k)
    targets = [(i + 1) % 6 for i in ROWS] if pair else None
    r.fit(*graph(), ROWS, Y, row_targets=targets, dense=dense)
    return r


def predict_graph_regressor(kind, r, rows=ROWS, pair=False, dense=None):
    pgraph = REGRESSORS[kind][2]
    targets = [(i + 1) % 6 for i in rows] if pair else None
    return r.predict(*pgraph(), rows, row_targets=targets, dense=dense)


class TestRegressorConstructors:
    # (class, the required arguments)
    CLASSES = [
        (n.StandaloneGraphSageRegressor, (4,)),
        (n.StandaloneHeteroGraphSageRegressor, (4, 2)),
        (n.StandaloneHinSageRegressor, (4, 2, TRIPLES)),
        (n.StandaloneNode2VecRegressor, ()),
        (n.StandaloneNeuralEmbeddingRegressor, (4,)),
    ]

    @staticmethod
    def lr(cls):
        return "learning_rate" if cls is n.StandaloneNeuralEmbeddingRegressor else "booster_learning_rate"

    @pytest.mark.parametrize("cls, required", CLASSES)
    def test_booster_checks_in_order(self, cls, required):
        lr = self.lr(cls)
        cases = [
            ({"n_estimators": 0}, "n_estimators must be positive"),
            ({lr: 0.0}, "learning_rate must be positive and finite"),
            ({lr: math.nan}, "learning_rate must be positive and finite"),
            ({lr: math.inf}, "learning_rate must be positive and finite"),
            ({"max_depth": 0}, "max_depth must be positive"),
            ({"min_samples_leaf": 0}, "min_samples_leaf must be positive"),
            ({"max_depth": 0, "min_samples_leaf": 0}, "max_depth must be positive"),
            ({"n_estimators": 0, lr: -1.0, "min_samples_leaf": 0}, "n_estimators must be positive"),
        ]
        for kwargs, text in cases:
            expect(ValueError, "invalid argument: " + text, cls, *required, **kwargs)
        assert cls(*required, min_gain=-1.0).backend == "cpu"

    @pytest.mark.parametrize("cls, required, first", [
        (n.StandaloneGraphSageRegressor, (0,), "n_estimators must be positive"),
        (n.StandaloneHeteroGraphSageRegressor, (0, 2), "n_estimators must be positive"),
        (n.StandaloneHinSageRegressor, (4, 0, TRIPLES), "n_estimators must be positive"),
        # The embedding regressor checks its dim first.
        (n.StandaloneNeuralEmbeddingRegressor, (0,), "dim must be positive"),
    ])
    def test_booster_before_encoder(self, cls, required, first):
        expect(ValueError, "invalid argument: " + first, cls, *required, n_estimators=0)

    @pytest.mark.parametrize("cls, required, text", [
        (n.StandaloneGraphSageRegressor, (0,), "input feature dimension must be positive"),
        (n.StandaloneHeteroGraphSageRegressor, (4, 0), "relation_count must be positive for a hetero model"),
        (n.StandaloneHinSageRegressor, (4, 0, TRIPLES), "node_type_count must be positive"),
        (n.StandaloneNode2VecRegressor, (0,), "dim must be positive"),
        (n.StandaloneNeuralEmbeddingRegressor, (0,), "dim must be positive"),
    ])
    def test_encoder_checks(self, cls, required, text):
        with pytest.raises(ValueError) as info:
            cls(*required)
        assert str(info.value).startswith("invalid argument: " + text)

    @pytest.mark.parametrize("cls, required", CLASSES)
    def test_backend_name_kept_as_written(self, cls, required):
        assert cls(*required).backend == "cpu"
        assert cls(*required, backend="CPU").backend == "CPU"

    @pytest.mark.parametrize("cls, required", CLASSES[:4])
    def test_unknown_backend_at_construction(self, cls, required):
        with pytest.raises(ValueError) as info:
            cls(*required, backend="quantum")
        assert str(info.value).startswith("invalid argument: unknown compute backend quantum")
        # The GraphSAGE family selects its backend before the booster checks;
        # the node2vec encoder resolves the name only after them.
        first = "n_estimators" if cls is n.StandaloneNode2VecRegressor else "unknown compute backend"
        with pytest.raises(ValueError, match=first):
            cls(*required, backend="quantum", n_estimators=0)

    def test_embedding_regressor_backend_fails_at_fit(self):
        r = n.StandaloneNeuralEmbeddingRegressor(4, backend="quantum", n_estimators=3)
        assert r.backend == "quantum"
        with pytest.raises(ValueError, match="quantum"):
            r.fit([1, 2], [1.0, 2.0])

    def test_embedding_fallback_words(self):
        R = n.StandaloneNeuralEmbeddingRegressor
        expect(ValueError, "parent_resolution is required for parent_cell", R, 4, fallback="parent_cell")
        expect(ValueError, "fallback must be one of zero_vector, global_mean_vector, parent_cell", R, 4,
               fallback="mean")
        with pytest.raises(TypeError, match=r"^argument 'fallback': "):
            R(4, fallback=None)
        # A conversion error wins over a fallback or booster error.
        with pytest.raises(OverflowError):
            R(4, fallback="mean", random_state=-1)
        R(4, fallback="zero_vector", random_state=2**64 - 1)

    def test_conversion_refusals(self):
        with pytest.raises(TypeError, match=r"^argument 'hidden_dims': Can't extract `str` to `Vec`"):
            n.StandaloneGraphSageRegressor(4, hidden_dims="16")
        with pytest.raises(OverflowError):
            n.StandaloneGraphSageRegressor(4, n_estimators=-1)
        with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
            n.StandaloneHinSageRegressor(4, 2, [(0, 0)])
        with pytest.raises(TypeError, match=r"^argument 'backend': "):
            n.StandaloneGraphSageRegressor(4, backend=1)


class TestRegressorFitPredict:
    def test_before_fit(self, tmp_path):
        for kind in REGRESSORS:
            r = REGRESSORS[kind][0]()
            expect(ValueError, "invalid argument: model is not fitted", predict_graph_regressor, kind, r)
            expect(ValueError, "invalid argument: model is not fitted", r.save_artifact_json,
                   str(tmp_path / "r.json"))
        r = n.StandaloneNeuralEmbeddingRegressor(4)
        expect(ValueError, "invalid argument: model is not fitted", r.predict, [1])
        assert not (tmp_path / "r.json").exists()

    def test_fit_refusals_in_order(self):
        r = n.StandaloneGraphSageRegressor(4, **SMALL)
        x = features()
        cases = [
            (([], [], [], []), {}, "target must not be empty"),
            ((x, [(0, 9)], [0, 1], [1.0, math.nan]), {}, "target values must be finite"),
            ((x, [(0, 9)], [0, 1, 2], [1.0, 2.0]), {}, "row_nodes length 3 does not match target length 2"),
            ((x, [(0, 9)], [0, 1], [1.0, 2.0]), {"row_targets": [1]},
             "row_targets length 1 does not match target length 2"),
            (([], [], [0], [1.0]), {}, "node_count must be positive for a homogeneous graph"),
            ((x, [(0, 6)], [0], [1.0]), {}, "node id 6 exceeds graph size 6"),
            ((x[:, :3], RING, [0], [1.0]), {}, "row 0 has width 3, expected 4"),
            ((x, RING, [0, 1], [1.0, 2.0]), {"dense": [[1.0]]}, "dense length 1 does not match row_nodes length 2"),
            ((x, RING, [0, 6], [1.0, 2.0]), {}, "row node id exceeds fitted node count"),
            ((x, RING, [0, 1], [1.0, 2.0]), {"row_targets": [1, 6]}, "row target id exceeds fitted node count"),
            ((x, RING, [0, 1], [1.0, 2.0]), {"dense": [[1.0, 2.0], [1.0, 2.0, 3.0]]},
             "invalid input: all rows must have the same number of columns"),
        ]
        for args, kwargs, text in cases:
            expect(ValueError, "invalid argument: " + text, r.fit, *args, **kwargs)
        with pytest.raises(TypeError, match=r"^argument 'row_targets': Can't extract `str` to `Vec`$"):
            r.fit(x, RING, [0], [1.0], row_targets="ab")
        with pytest.raises(TypeError, match=r"^argument 'dense': Can't extract `str` to `Vec`$"):
            r.fit(x, RING, [0], [1.0], dense="ab")
        with pytest.raises(TypeError, match=r"^argument 'edges': 'list' object cannot be converted to 'PyTuple'"):
            r.fit(x, [[0, 1]], [0], [1.0])
        with pytest.raises(TypeError, match=r"^argument 'row_nodes': "):
            r.fit(x, RING, "01", [1.0])
        expect(ValueError, "invalid argument: model is not fitted", r.predict, x, [0])

    def test_predict_refusals_in_order(self):
        x = features()
        node = fit_graph_regressor("sage", dense=[[1.0, float(i)] for i in range(len(ROWS))])
        pair = fit_graph_regressor("sage", pair=True)
        plain = fit_graph_regressor("sage")
        cases = [
            (pair, (x, [0]), {}, "model was fitted for pair regression but row_targets were not provided"),
            (node, (x, [0]), {"row_targets": [1]}, "model was fitted for node regression but pair targets were provided"),
            (node, (x, [0, 1]), {"dense": [[1.0, 2.0], [1.0, 2.0, 3.0]]}, "dense rows must have a consistent width"),
            (node, (x, [0]), {}, "dense feature width does not match fitted model"),
            (node, (x, [0]), {"dense": [[1.0]]}, "dense feature width does not match fitted model"),
            (plain, (x, [0, 1]), {"dense": []}, "dense length 0 does not match row_nodes length 2"),
            (plain, (x[:5], [0]), {}, "node id 5 exceeds graph size 5"),
            (plain, (x[:, :3], [0]), {}, "row 0 has width 3, expected 4"),
            (pair, (x, [0, 1]), {"row_targets": [1]}, "row_targets length 1 does not match row_nodes length 2"),
            (plain, (x, [6]), {}, "row node id exceeds fitted node count"),
            (pair, (x, [0]), {"row_targets": [6]}, "row target id exceeds fitted node count"),
            (plain, (x, []), {}, "invalid input: dataset must contain at least one row"),
        ]
        for r, args, kwargs, text in cases:
            expect(ValueError, "invalid argument: " + text, r.predict, *args, **kwargs)

    @pytest.mark.parametrize("kind", list(REGRESSORS))
    def test_modes_and_booster_width(self, kind, tmp_path):
        dense = [[float(i), 1.0] for i in range(len(ROWS))]
        for pair, width in [(False, 16 + 2), (True, 64 + 2)]:
            if kind == "node2vec":
                width -= 8 if not pair else 32  # node2vec here has dim 8
            r = fit_graph_regressor(kind, pair=pair, dense=dense)
            out = predict_graph_regressor(kind, r, pair=pair, dense=dense)
            assert len(out) == len(ROWS) and all(isinstance(v, float) and math.isfinite(v) for v in out)
            r.save_artifact_json(str(tmp_path / "r.json"))
            doc = json.loads((tmp_path / "r.json").read_text())
            assert doc["mode"] == ("pair" if pair else "node") and doc["dense_width"] == 2
            assert doc["model"]["feature_count"] == width

    def test_node2vec_predict_takes_no_graph(self):
        r = fit_graph_regressor("node2vec")
        expect(ValueError, "invalid argument: row node id exceeds fitted node count", r.predict, [6])
        expect(ValueError, "invalid argument: edge_weights length must match edge count",
               r.fit, 6, RING, ROWS, Y, edge_weights=[1.0])

    def test_embedding_regressor(self):
        r = n.StandaloneNeuralEmbeddingRegressor(4, random_state=3, n_estimators=5)
        ids = [10, 11, 12, 10, 11, 12]
        y = [1.0, 2.0, 3.0, 1.1, 2.1, 3.1]
        expect(ValueError, "invalid argument: target must not be empty", r.fit, [], [])
        expect(ValueError, "invalid argument: ids and target must have the same length", r.fit, [1, 2], [1.0, 2.0, 3.0])
        expect(ValueError, "invalid argument: dense length 1 does not match ids length 2", r.fit, [1, 2], [1.0, 2.0],
               dense=[[1.0]])
        assert r.fit(ids, y) is None
        out = r.predict([10, 12, 999])  # an unseen id takes the fallback row
        assert len(out) == 3 and all(math.isfinite(v) for v in out)
        expect(ValueError, "invalid argument: invalid input: dataset must contain at least one row", r.predict, [])
        expect(ValueError, "invalid argument: dense feature width does not match fitted model", r.predict, [10],
               dense=[[1.0]])

    def test_refit_starts_from_the_seed(self):
        a = fit_graph_regressor("sage")
        first = predict_graph_regressor("sage", a)
        a.fit(features(seed=5), RING, ROWS, [v * 2 for v in Y])
        a.fit(features(), RING, ROWS, Y)
        assert predict_graph_regressor("sage", a) == first


class TestLinkPredictors:
    def test_constructor_refusals_and_backend(self):
        P = n.StandaloneGraphSageLinkPredictor
        expect(ValueError, "invalid argument: input feature dimension must be positive", P, 0)
        expect(ValueError, "invalid argument: hidden_dims must contain only positive values", P, 4, [8, 0])
        expect(ValueError, "invalid argument: unknown compute backend quantum; expected auto, cpu, cuda, directml, "
               "rocm (or hip), metal, or webgpu", P, 4, backend="quantum")
        assert isinstance(P(4).backend, str) and P(4).backend
        assert P(4, backend="cpu").backend == "cpu"
        assert isinstance(n.StandaloneNode2VecLinkPredictor().backend, str)
        expect(ValueError, "invalid argument: relation_count must be positive for a hetero model",
               n.StandaloneHeteroGraphSageLinkPredictor, 4, 0)
        with pytest.raises(ValueError, match=r"^invalid argument: node_type_count must be positive"):
            n.StandaloneHinSageLinkPredictor(4, 0, TRIPLES)
        expect(ValueError, "invalid argument: dim must be positive", n.StandaloneNode2VecLinkPredictor, 0)
        with pytest.raises(ValueError, match=r"^invalid argument: unknown compute backend quantum"):
            n.StandaloneNode2VecLinkPredictor(0, backend="quantum")  # the backend is selected first

    def test_graphsage_scores_only_after_fit(self):
        # An untrained encoder's scores mean nothing: refused until a fit or load.
        p = n.StandaloneGraphSageLinkPredictor(4, epochs=2)
        x = features(4)
        expect(ValueError, "invalid argument: model is not fitted", p.predict_scores, x, [(0, 1), (1, 2), (3, 0)])
        expect(ValueError, "invalid argument: node id 4 exceeds graph size 4", p.fit, x, [(0, 4)])
        expect(ValueError, "invalid argument: model is not fitted", p.predict_scores, x, [(0, 1)])
        expect(ValueError, "invalid argument: node_count must be positive for a homogeneous graph", p.fit, [], [])
        assert p.fit(x, [(0, 1), (1, 3)]) is None
        assert p.predict_scores(x, []) == []
        expect(ValueError, "invalid argument: node id 3 exceeds graph size 3", p.predict_scores, x[:3], [(0, 1)])
        expect(ValueError, "invalid argument: source or target node id exceeds node count", p.predict_scores, x,
               [(0, 9)])
        s = p.predict_scores(x, [(0, 1), (2, 3), (0, 1), (1, 0)])
        assert s[0] == s[2] and abs(s[0] - s[3]) < 1e-12
        with pytest.raises(TypeError, match=r"^argument 'pairs': 'list' object cannot be converted to 'PyTuple'"):
            p.predict_scores(x, [[0, 1]])
        with pytest.raises(TypeError, match=r"^argument 'node_features': Can't extract `str` to `Vec`"):
            p.predict_scores("abc", [(0, 1)])
        with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
            p.predict_scores(x, [(0, 1, 2)])

    def test_scores_are_sigmoid_of_encoder_dot_products(self, tmp_path):
        x = features(6)
        p = n.StandaloneGraphSageLinkPredictor(4, hidden_dims=[8, 5], epochs=3, backend="cpu")
        p.fit(x, RING)
        p.save_artifact_json(str(tmp_path / "p.json"))
        doc = json.loads((tmp_path / "p.json").read_text())
        (tmp_path / "e.json").write_text(json.dumps(doc["encoder"]))
        enc = n.GraphSageEncoder.load_artifact_json(str(tmp_path / "e.json"))
        e = np.array(enc.encode_graph(6, RING, x))
        pairs = [(a, b) for a in range(6) for b in range(6)]
        expected = 1.0 / (1.0 + np.exp(-np.array([e[a] @ e[b] for a, b in pairs])))
        np.testing.assert_allclose(p.predict_scores(x, pairs), expected, atol=1e-6, rtol=0)

    def test_before_fit_hinsage_and_node2vec(self):
        expect(ValueError, "invalid argument: model is not fitted",
               n.StandaloneHinSageLinkPredictor(4, 2, TRIPLES).predict_scores, features(), [(0, 1)])
        expect(ValueError, "invalid argument: Node2VecEncoder must be fitted before encode",
               n.StandaloneNode2VecLinkPredictor().predict_scores, [(0, 1)])
        expect(ValueError, "invalid argument: model is not fitted",
               n.StandaloneHeteroGraphSageLinkPredictor(4, 2).predict_scores, features(), [(0, 1)])

    def test_unfitted_graphsage_family_refuses_to_score_after_a_save_and_load(self, tmp_path):
        # Saving is allowed before a fit; what loads back is just as unfitted.
        for i, p in enumerate((n.StandaloneGraphSageLinkPredictor(4, epochs=2),
                               n.StandaloneHeteroGraphSageLinkPredictor(4, 2, epochs=2),
                               n.StandaloneHinSageLinkPredictor(4, 2, TRIPLES, epochs=2))):
            path = tmp_path / f"p{i}.json"
            p.save_artifact_json(str(path))
            back = type(p).load_artifact_json(str(path))
            expect(ValueError, "invalid argument: model is not fitted", back.predict_scores, features(), [(0, 1)])
        fitted = n.StandaloneGraphSageLinkPredictor(4, epochs=2)
        fitted.fit(features(), [(0, 1), (1, 3)])
        fitted.save_artifact_json(str(tmp_path / "f.json"))
        back = n.StandaloneGraphSageLinkPredictor.load_artifact_json(str(tmp_path / "f.json"))
        assert back.predict_scores(features(), [(0, 1)]) == fitted.predict_scores(features(), [(0, 1)])

    def test_typed_and_node2vec_fits(self):
        h = n.StandaloneHinSageLinkPredictor(4, 2, TRIPLES, epochs=2)
        expect(ValueError, "invalid argument: node_types must be non-empty for a HinSAGE graph", h.fit, features(),
               [], [])
        expect(ValueError, "invalid argument: expected 6 rows of features, got 5", h.fit, features(5), NODE_TYPES,
               TYPED_RING)
        h.fit(features(), NODE_TYPES, TYPED_RING)
        assert len(h.predict_scores(features(), [(0, 1), (2, 5)])) == 2
        v = n.StandaloneNode2VecLinkPredictor(dim=8, epochs=1)
        for kwargs, text in [
            ({"node_count": 0, "edges": []}, "node_count must be positive"),
            ({"node_count": 3, "edges": [(0, 1)], "edge_weights": [1.0, 1.0]},
             "edge_weights length must match edge count"),
            ({"node_count": 3, "edges": [(0, 1)], "edge_weights": [-1.0]},
             "edge_weights must be finite and non-negative"),
            ({"node_count": 3, "edges": [(0, 3)]}, "edge endpoint must be in [0, node_count)"),
        ]:
            expect(ValueError, "invalid argument: " + text, v.fit, **kwargs)
        v.fit(6, RING)
        s = v.predict_scores([(0, 1), (1, 0), (0, 3)])
        assert abs(s[0] - s[1]) < 1e-12 and all(0.0 < t < 1.0 for t in s)

    def test_refit_and_loaded_fit_start_from_the_seed(self, tmp_path):
        x = features()
        p = n.StandaloneGraphSageLinkPredictor(4, epochs=2)
        p.fit(x, RING)
        first = p.predict_scores(x, [(0, 2), (1, 4)])
        p.save_artifact_json(str(tmp_path / "p.json"))
        p.fit(x, RING)
        assert p.predict_scores(x, [(0, 2), (1, 4)]) == first
        q = n.StandaloneGraphSageLinkPredictor.load_artifact_json(str(tmp_path / "p.json"))
        q.fit(x, RING[:3])
        q.fit(x, RING)
        assert q.predict_scores(x, [(0, 2), (1, 4)]) == first


# Every class: a fitted object, a call whose result must survive a failed
# fit, a fit that fails after the fresh encoder was trained, and its tag.
def nine_classes():
    x = features()
    bad_rows = ROWS[:-1] + [6]  # the last row names a node beyond the graph
    return {
        "sage_regressor": (
            lambda: fit_graph_regressor("sage"),
            lambda r: predict_graph_regressor("sage", r),
            lambda r: r.fit(x, RING, bad_rows, Y),
            "ostrel.neural.standalone_graphsage_regressor"),
        "hetero_regressor": (
            lambda: fit_graph_regressor("hetero"),
            lambda r: predict_graph_regressor("hetero", r),
            lambda r: r.fit(x, TYPED_RING, bad_rows, Y),
            "ostrel.neural.standalone_hetero_graphsage_regressor"),
        "hinsage_regressor": (
            lambda: fit_graph_regressor("hinsage"),
            lambda r: predict_graph_regressor("hinsage", r),
            lambda r: r.fit(x, NODE_TYPES, TYPED_RING, bad_rows, Y),
            "ostrel.neural.standalone_hinsage_regressor"),
        "node2vec_regressor": (
            lambda: fit_graph_regressor("node2vec"),
            lambda r: predict_graph_regressor("node2vec", r),
            lambda r: r.fit(6, RING, bad_rows, Y),
            "ostrel.neural.standalone_node2vec_regressor"),
        "embedding_regressor": (
            lambda: _fit(n.StandaloneNeuralEmbeddingRegressor(4, random_state=1, n_estimators=5), [1, 2, 3, 1],
                         [1.0, 2.0, 3.0, 1.5]),
            lambda r: r.predict([1, 2, 3, 7]),
            lambda r: r.fit([1, 2], [1.0, 2.0], dense=[[1.0], [1.0, 2.0]]),
            "ostrel.neural.standalone_embedding_regressor"),
        "sage_link": (
            lambda: _fit(n.StandaloneGraphSageLinkPredictor(4, epochs=2), x, RING),
            lambda p: p.predict_scores(x, [(0, 1), (2, 4)]),
            lambda p: p.fit([[0.0] * 4, [0.0] * 3], [(0, 1)]),
            "ostrel.neural.standalone_graphsage_link_predictor"),
        "hetero_link": (
            lambda: _fit(n.StandaloneHeteroGraphSageLinkPredictor(4, 2, epochs=2), x, TYPED_RING),
            lambda p: p.predict_scores(x, [(0, 1), (2, 4)]),
            lambda p: p.fit([[0.0] * 4, [0.0] * 3], [(0, 1, 0)]),
            "ostrel.neural.standalone_hetero_graphsage_link_predictor"),
        "hinsage_link": (
            lambda: _fit(n.StandaloneHinSageLinkPredictor(4, 2, TRIPLES, epochs=2), x, NODE_TYPES, TYPED_RING),
            lambda p: p.predict_scores(x, [(0, 1), (2, 4)]),
            lambda p: p.fit([[0.0] * 4, [0.0] * 3], [0, 1], [(0, 1, 0)]),
            "ostrel.neural.standalone_hinsage_link_predictor"),
        "node2vec_link": (
            lambda: _fit(n.StandaloneNode2VecLinkPredictor(dim=8, epochs=1), 6, RING),
            lambda p: p.predict_scores([(0, 1), (2, 4)]),
            lambda p: p.fit(3, [(0, 1)], edge_weights=[1.0, 1.0]),
            "ostrel.neural.standalone_node2vec_link_predictor"),
    }


def _fit(obj, *args):
    obj.fit(*args)
    return obj


NINE = nine_classes()


@pytest.mark.parametrize("kind", list(NINE))
class TestEveryClass:
    def test_failed_fit_leaves_object_unchanged(self, kind):
        make, use, fail, _ = NINE[kind]
        obj = make()
        before = use(obj)
        with pytest.raises(ValueError):
            fail(obj)
        assert use(obj) == before

    def test_artifact_round_trip_and_header_refusals(self, kind, tmp_path):
        make, use, _, tag = NINE[kind]
        obj = make()
        cls = type(obj)
        path = tmp_path / "a.json"
        assert obj.save_artifact_json(str(path)) is None
        text = path.read_text()
        doc = json.loads(text)
        assert list(doc)[:2] == ["artifact_type", "artifact_version"]
        assert doc["artifact_type"] == tag and doc["artifact_version"] == 1
        assert text.startswith('{\n  "artifact_type"')
        back = cls.load_artifact_json(str(path))
        assert type(back) is cls and use(back) == use(obj) and back.backend == obj.backend

        other = "ostrel.neural.standalone_graphsage_regressor"
        if tag == other:
            other = "ostrel.neural.standalone_hinsage_link_predictor"
        for key, value, message in [
            ("artifact_type", other, "invalid argument: unexpected artifact type: " + other),
            ("artifact_version", 2, "invalid argument: unsupported artifact version: 2"),
        ]:
            path.write_text(json.dumps(dict(doc, **{key: value}), indent=2))
            expect(ValueError, message, cls.load_artifact_json, str(path))
        path.write_text(text[:-5])
        with pytest.raises(ValueError, match=r"^json error: "):
            cls.load_artifact_json(str(path))
        with pytest.raises(ValueError, match=r"^io error: "):
            cls.load_artifact_json(str(tmp_path / "missing.json"))
        with pytest.raises(TypeError, match=r"^argument 'path': "):
            obj.save_artifact_json(5)
        with pytest.raises(TypeError, match=r"^argument 'path': "):
            cls.load_artifact_json(tmp_path / "a.json")

    def test_failed_write_leaves_no_file(self, kind, tmp_path):
        make, _, _, _ = NINE[kind]
        obj = make()
        target = tmp_path / "taken"
        target.mkdir()  # the final rename onto a directory fails
        with pytest.raises(ValueError, match=r"^io error: "):
            obj.save_artifact_json(str(target))
        assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"] and not any(target.iterdir())


def test_loads_check_the_embedded_parts(tmp_path):
    r = fit_graph_regressor("sage")
    path = tmp_path / "r.json"
    r.save_artifact_json(str(path))
    doc = json.loads(path.read_text())
    doc["input_dim"] = 5
    path.write_text(json.dumps(doc))
    with pytest.raises(ValueError, match=r"^invalid argument: .*input_dim"):
        n.StandaloneGraphSageRegressor.load_artifact_json(str(path))

    # a booster leaf stored as null would read as NaN and predict NaN
    r.save_artifact_json(str(path))
    doc = json.loads(path.read_text())

    def first_leaf(node):
        if isinstance(node, dict):
            if {"value", "sample_weight_sum", "training_loss"} <= node.keys():
                return node
            node = list(node.values())
        if isinstance(node, list):
            for child in node:
                found = first_leaf(child)
                if found is not None:
                    return found
        return None

    first_leaf(doc["model"]["trees"][0])["value"] = None
    path.write_text(json.dumps(doc))
    expect(ValueError, "invalid argument: stored model tree 0 has a leaf whose value is not finite",
           n.StandaloneGraphSageRegressor.load_artifact_json, str(path))

    v = n.StandaloneNode2VecLinkPredictor(dim=8, epochs=1)
    v.fit(6, RING)
    v.save_artifact_json(str(path))
    doc = json.loads(path.read_text())
    doc["backend"]["selected"] = "quantum"
    path.write_text(json.dumps(doc))
    expect(ValueError, "invalid argument: backend quantum does not implement link-prediction pair scoring",
           n.StandaloneNode2VecLinkPredictor.load_artifact_json, str(path))


def test_fit_holds_the_object_exclusively():
    x = features(3000, 8)
    edges = [(i, (i * 7 + 1) % 3000) for i in range(3000)]
    r = n.StandaloneGraphSageRegressor(8, epochs=40, n_estimators=5)
    seen = []
    t = threading.Thread(target=lambda: r.fit(x, edges, list(range(3000)), [float(i % 7) for i in range(3000)]))
    t.start()
    while t.is_alive():
        try:
            r.backend
        except RuntimeError as e:
            seen.append(str(e))
            break
    t.join()
    assert seen == ["Already mutably borrowed"]


@pytest.mark.parametrize("setup", [
    """
        import numpy as np
        from ostrel import _native as n
        x = np.random.default_rng(0).random((20000, 8))
        edges = [(i, (i * 7 + 1) % 20000) for i in range(20000)]
        rows, y = list(range(20000)), [float(i % 5) for i in range(20000)]
        m = n.StandaloneGraphSageRegressor(8, epochs=200, n_estimators=3)
        m.fit(x[:50], [], rows[:50], y[:50])
        before = m.predict(x[:50], rows[:50])

        def fit():
            try:
                m.fit(x, edges, rows, y)
            except KeyboardInterrupt:
                print("kept" if m.predict(x[:50], rows[:50]) == before else "changed")
                raise
    """,
    """
        from ostrel import _native as n
        edges = [(i, (i * 7 + 1) % 50000) for i in range(50000)]
        m = n.StandaloneNode2VecLinkPredictor(dim=8, epochs=1)
        m.fit(6, [(0, 1), (1, 2)])
        before = m.predict_scores([(0, 1), (2, 3)])

        def fit():
            try:
                m.fit(50000, edges)
            except KeyboardInterrupt:
                print("kept" if m.predict_scores([(0, 1), (2, 3)]) == before else "changed")
                raise
    """,
], ids=["sage_regressor", "node2vec_link"])
def test_ctrl_c_stops_a_fit_and_keeps_the_object(setup):
    from child_runs import outcome_of_ctrl_c

    assert outcome_of_ctrl_c(setup, "fit()", delay=0.3) == "kept\ninterrupted"
