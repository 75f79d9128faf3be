"""The boosting classes and the categorical / feature-schema functions."""

import json
import threading

import numpy as np
import pytest

from ostrel import _native as n

SCHEMA_AB = json.dumps({"names": ["a", "b"], "kinds": ["Numeric", "Numeric"]})


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(400, 3))
    y = 2.0 * x[:, 0] + np.sin(3.0 * x[:, 1]) + rng.normal(scale=0.1, size=400)
    return x, y


@pytest.fixture(scope="module")
def fitted(data):
    x, y = data
    r = n.OstrelRegressor(n_estimators=40, learning_rate=0.1, min_samples_leaf=5, n_threads=2)
    r.fit(x.tolist(), y.tolist())
    return r


# ---- construction ---------------------------------------------------------


def test_regressor_defaults_and_signature():
    r = n.OstrelRegressor()
    assert n.OstrelRegressor.__text_signature__.startswith("(n_estimators=100, learning_rate=0.05, max_depth=4")
    assert n.OstrelRegressor.__text_signature__.endswith('graph_smoothing_iterations=4, backend="cpu")')
    assert (r.n_estimators, r.learning_rate, r.max_depth, r.min_samples_leaf, r.min_gain) == (100, 0.05, 4, 20, 1e-8)
    assert (r.loss, r.leaf_predictor, r.fuzzy_kernel, r.backend, r.selected_backend) == ("l2", "constant", "linear", "cpu", "cpu")
    assert r.splitters == ["auto"] and r.linear_leaf_features == [] and r.monotonic_constraints == []
    assert r.graph_indptr is None and r.graph_indices is None and r.graph_weights is None
    assert (r.graph_smoothing, r.graph_smoothing_iterations, r.n_threads) == (0.0, 4, None)
    assert not r.is_fitted and r.feature_count == 0 and not r.requires_sparse_sets
    assert r.training_history_json == "[]"
    assert r.feature_schema_json is None and r.metadata_json is None and r.training_config_json is None
    # Lists are copies.
    r.splitters.append("axis")
    assert r.splitters == ["auto"]


def test_stored_texts_are_kept_as_given():
    r = n.OstrelRegressor(loss="pinball", splitters=[], backend="no-such-backend", log_offset=1.0 + 1e-13, max_depth=0)
    assert r.loss == "pinball" and r.splitters == [] and r.backend == "no-such-backend" == r.selected_backend
    assert n.OstrelRanker(objective="pairwise").objective == "pairwise"
    c = n.OstrelClassifier(class_count=3, class_weights=[])
    assert c.class_weights == [] and c.objective == "auto" and c.class_values == []


@pytest.mark.parametrize(
    "cls, kwargs, message",
    [
        (n.OstrelRegressor, dict(n_threads=0, n_estimators=0), "n_threads must be positive"),
        (n.OstrelRegressor, dict(n_estimators=0, learning_rate=-1.0), "n_estimators must be positive"),
        (n.OstrelRegressor, dict(learning_rate=float("inf")), "learning_rate must be positive and finite"),
        (n.OstrelRegressor, dict(quantile_alpha=1.0), "quantile_alpha must be finite and in (0, 1)"),
        (n.OstrelRegressor, dict(loss="MAE"), "unknown loss \"MAE\"; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'"),
        (n.OstrelRegressor, dict(loss="log", log_offset=2.0), "log_l2 currently supports log_offset=1.0"),
        (n.OstrelRegressor, dict(splitters=["axis_hist:1"]),
         "unknown splitter \"axis_hist:1\"; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', "
         "'gaussian_2d', 'periodic_time', or 'sparse_set'"),
        (n.OstrelRegressor, dict(leaf_predictor="tree"), "unknown leaf_predictor \"tree\"; expected 'constant' or 'linear'"),
        (n.OstrelRegressor, dict(graph_weights=[1.0]), "graph_indptr, graph_indices, and graph_weights must be provided together"),
        (n.OstrelRegressor, dict(graph_indptr=[0], graph_indices=[], graph_weights=[]),
         "invalid input: graph must contain at least one node"),
        (n.OstrelRegressor, dict(graph_indptr=[], graph_indices=[], graph_weights=[]),
         "graph_indptr must contain at least two offsets"),
        (n.OstrelClassifier, dict(class_count=1, objective="binary_logloss"), "class_count must be at least 2"),
        (n.OstrelClassifier, dict(class_weights=[1.0]), "class_weights has length 1, but class_count is 2"),
        (n.OstrelClassifier, dict(class_weights=[1.0, float("nan")]), "class_weights must be finite and non-negative"),
        (n.OstrelRanker, dict(objective="ndcg"), "unknown ranking objective \"ndcg\"; expected 'pairwise_logit' or 'lambdarank'"),
        (n.OstrelRanker, dict(min_samples_leaf=0), "min_samples_leaf must be positive"),
        (n.QuantileRegressorSet, dict(quantiles=[0.5], n_threads=0), "n_threads must be positive"),
        (n.QuantileRegressorSet, dict(quantiles=[0.5], fuzzy_kernel="box"),
         "unknown fuzzy_kernel \"box\"; expected 'linear', 'gaussian', 'exponential', 'bisquare', 'epanechnikov', or 'tricube'"),
    ],
)
def test_constructor_refusals(cls, kwargs, message):
    with pytest.raises(ValueError) as e:
        cls(**kwargs)
    assert str(e.value) == message


def test_constructor_conversion_errors():
    with pytest.raises(TypeError, match="^argument 'splitters': "):
        n.OstrelRegressor(splitters="axis")
    with pytest.raises(OverflowError):
        n.OstrelRegressor(n_estimators=-1)
    with pytest.raises(OverflowError):
        n.OstrelRegressor(monotonic_constraints=[200])
    with pytest.raises(TypeError):
        n.OstrelRegressor(bogus=1)
    # Accepted edge values.
    n.OstrelRegressor(min_gain=-0.0, graph_smoothing=-0.0, graph_smoothing_iterations=0, fuzzy=np.bool_(True))
    n.QuantileRegressorSet([0.9, 0.1])


# ---- regressor: fit and predict -------------------------------------------


def test_rows_and_arrays_agree(data, fitted):
    x, _ = data
    p_rows = fitted.predict(x[:50].tolist())
    p_arr = fitted.predict_arrays(x[:50])
    assert isinstance(p_rows, list) and isinstance(p_arr, np.ndarray) and p_arr.dtype == np.float64
    np.testing.assert_allclose(p_rows, p_arr, rtol=0, atol=1e-12)
    np.testing.assert_allclose(fitted.predict_arrays(np.asfortranarray(x[:50])), p_arr, rtol=0, atol=0)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        fitted.predict_arrays(x[::2])


def test_fitted_attributes(fitted):
    assert fitted.is_fitted and fitted.feature_count == 3
    assert json.loads(fitted.feature_schema_json) == {
        "names": ["feature_0", "feature_1", "feature_2"], "kinds": ["Numeric", "Numeric", "Numeric"]}
    assert json.loads(fitted.metadata_json)["library_name"] == "ostrel-core"
    config = json.loads(fitted.training_config_json)
    assert list(config)[0] == "backend" and config["backend"]["selected"] == "cpu"
    assert json.loads(fitted.training_history_json)[0]["iteration"] == 1
    # A fit leaves the stored parameters alone.
    assert fitted.splitters == ["auto"] and fitted.n_estimators == 40 and fitted.n_threads == 2


def test_additive_components_add_up(data, fitted):
    x, _ = data
    parts = fitted.predict_additive(x[:5].tolist())
    assert all(len(p) == 41 for p in parts)
    np.testing.assert_allclose([sum(p) for p in parts], fitted.predict(x[:5].tolist()), atol=1e-9)
    np.testing.assert_allclose(fitted.predict_additive_arrays(x[:5]), parts, atol=0)


def test_prediction_refusals(data, fitted):
    x, _ = data
    with pytest.raises(ValueError, match=r"^invalid input: X has 2 features, but model expects 3$"):
        fitted.predict([[1.0, 2.0]])
    with pytest.raises(ValueError, match=r"^invalid input: X has 2 features, but model expects 3$"):
        fitted.predict_arrays(np.zeros((2, 2)))
    with pytest.raises(ValueError, match="^invalid input: dataset values must be finite$"):
        fitted.predict_arrays(np.array([[np.nan, 0.0, 0.0]]))
    with pytest.raises(ValueError, match="^X must contain only finite values$"):
        fitted.predict([[1.0, 2.0, 3.0], [float("nan")]])
    with pytest.raises(ValueError, match="^invalid input: all rows must have the same number of columns$"):
        fitted.predict([[1.0, 2.0, 3.0], [3.0]])
    with pytest.raises(ValueError, match="^X rows must contain at least one feature$"):
        fitted.predict([[]])
    # A model with a flat form ignores sparse columns, even malformed ones.
    assert len(fitted.predict_arrays(x[:2], sparse_offsets=[[0, 5]], sparse_ids=None)) == 2


def test_unfitted_and_argument_order():
    r = n.OstrelRegressor()
    with pytest.raises(TypeError, match="^argument 'sparse_sets': "):
        r.predict([[1.0]], sparse_sets="ab")
    for call in (lambda: r.predict([[1.0]]), lambda: r.predict_arrays(np.ones((1, 1))),
                 lambda: r.feature_contribution_base_value(), lambda: r.tree_shap_ensemble_json(),
                 lambda: r.save("/tmp/never-written.json")):
        with pytest.raises(RuntimeError, match="^OstrelRegressor is not fitted$"):
            call()
    with pytest.raises(TypeError, match="^argument 'path': "):
        r.save(3)


def test_failed_fit_keeps_previous_model(data):
    x, y = data
    r = n.OstrelRegressor(n_estimators=5, min_samples_leaf=5)
    r.fit(x.tolist(), y.tolist())
    before = r.predict(x[:3].tolist())
    with pytest.raises(ValueError, match="^invalid input: X row count must match y length$"):
        r.fit(x.tolist(), y[:-1].tolist())
    bad = n.OstrelRegressor(backend="no-such-backend")
    with pytest.raises(ValueError, match="^invalid input: "):
        bad.fit(x.tolist(), y.tolist())
    assert not bad.is_fitted
    assert r.predict(x[:3].tolist()) == before


def test_fit_arrays_schema_and_refusals(data):
    x, y = data
    r = n.OstrelRegressor(n_estimators=5, min_samples_leaf=5)
    r.fit_arrays(x[:, :2].copy(), y.copy(), feature_schema_json=SCHEMA_AB)
    assert json.loads(r.feature_schema_json)["names"] == ["a", "b"]
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        r.fit_arrays(x.copy(), y[::2].repeat(2)[::2])
    with pytest.raises(ValueError, match="^invalid input: dataset must contain at least one row$"):
        r.fit_arrays(np.zeros((0, 3)), np.zeros(0))
    with pytest.raises(ValueError, match="^invalid feature_schema: "):
        r.fit(x.tolist(), y.tolist(), feature_schema_json='{"names": ["a"')
    with pytest.raises(ValueError, match="^invalid input: feature schema length 2 does not match dataset feature count 3"):
        r.fit(x.tolist(), y.tolist(), feature_schema_json=SCHEMA_AB)


def test_linear_leaf_feature_index_is_checked(data):
    x, y = data
    r = n.OstrelRegressor(n_estimators=3, leaf_predictor="linear", linear_leaf_features=[5])
    with pytest.raises(ValueError, match="^invalid input: linear_leaf_features contains an out-of-range feature index$"):
        r.fit(x.tolist(), y.tolist())


# ---- explanations ---------------------------------------------------------


def test_tree_shap_contributions(data, fitted):
    x, _ = data
    contributions = fitted.predict_feature_contributions_arrays(x[:10])
    base = fitted.feature_contribution_base_value()
    predictions = fitted.predict(x[:10].tolist())
    for row, p in zip(contributions, predictions):
        assert len(row) == 4 and row[-1] == base
        assert sum(row) == pytest.approx(p, abs=1e-9)


def test_tree_shap_export_reproduces_predictions(data, fitted):
    x, _ = data
    text = fitted.tree_shap_ensemble_json()
    assert text.startswith('{"base_offset":') and '"tree_output":"raw_value","trees":[{"children_default":' in text
    export = json.loads(text)

    def raw(row):
        total = export["base_offset"]
        for t in export["trees"]:
            i = 0
            while t["children_left"][i] != -1:
                i = t["children_left"][i] if row[t["features"][i]] <= t["thresholds"][i] else t["children_right"][i]
            total += t["values"][i][0]
        return total

    np.testing.assert_allclose([raw(r) for r in x[:10]], fitted.predict(x[:10].tolist()), atol=1e-9)


def test_explanations_refuse_transformed_models(data):
    x, y = data
    r = n.OstrelRegressor(n_estimators=3, loss="log_l2")
    r.fit(x.tolist(), (np.abs(y) + 1.0).tolist())
    with pytest.raises(ValueError, match="^invalid input: TreeSHAP export requires an identity prediction transform$"):
        r.tree_shap_ensemble_json()
    with pytest.raises(ValueError, match="^invalid input: feature contributions require an identity prediction transform"):
        r.feature_contribution_base_value()


# ---- regressor files ------------------------------------------------------


def test_save_load_round_trips(tmp_path, data, fitted):
    x, _ = data
    expected = fitted.predict_arrays(x[:20])
    path = tmp_path / "model.json"
    fitted.save(path)  # a path-like object
    loaded = n.OstrelRegressor.load(str(path))
    np.testing.assert_array_equal(loaded.predict_arrays(x[:20]), expected)
    assert loaded.backend == "cpu" and loaded.n_threads is None and loaded.n_estimators == 40
    assert loaded.min_samples_leaf == 5 and loaded.loss == "l2"
    fitted.save_weights(tmp_path / "weights.json")
    weights = json.loads((tmp_path / "weights.json").read_text())
    assert weights["artifact_type"] == "ostrel.weights" and weights["weights_artifact_version"] == 1
    np.testing.assert_array_equal(n.OstrelRegressor.load_weights(tmp_path / "weights.json").predict_arrays(x[:20]), expected)
    np.testing.assert_array_equal(n.OstrelRegressor.load_weights(path).predict_arrays(x[:20]), expected)


def test_load_refusals_and_restore_without_config(tmp_path, fitted):
    with pytest.raises(OSError, match="^model IO error: "):
        n.OstrelRegressor.load(tmp_path / "missing.json")
    (tmp_path / "bad.json").write_text("{")
    with pytest.raises(ValueError, match="^serialization error: "):
        n.OstrelRegressor.load(tmp_path / "bad.json")
    fitted.save(tmp_path / "m.json")
    doc = json.loads((tmp_path / "m.json").read_text())
    doc["artifact_version"] = 2
    (tmp_path / "v2.json").write_text(json.dumps(doc))
    with pytest.raises(ValueError, match="^invalid input: unsupported model artifact version 2$"):
        n.OstrelRegressor.load(tmp_path / "v2.json")
    doc["artifact_version"] = 1
    doc["training_config"] = None
    (tmp_path / "bare.json").write_text(json.dumps(doc))
    bare = n.OstrelRegressor.load(tmp_path / "bare.json")
    assert (bare.max_depth, bare.min_samples_leaf, bare.min_gain, bare.splitters, bare.backend) == (1, 1, 0.0, ["axis"], "cpu")
    assert bare.training_config_json is None


def test_quantile_loss_restores(tmp_path, data):
    x, y = data
    r = n.OstrelRegressor(n_estimators=3, loss="pinball", quantile_alpha=0.9, splitters=["axis_histogram:32"])
    r.fit(x.tolist(), y.tolist())
    r.save(tmp_path / "q.json")
    back = n.OstrelRegressor.load(tmp_path / "q.json")
    assert (back.loss, back.quantile_alpha, back.huber_delta, back.log_offset) == ("quantile", 0.9, 1.0, 1.0)
    assert back.splitters == ["axis_histogram:32"]
    back.fit(x.tolist(), y.tolist())  # restored texts parse again


# ---- classifier -----------------------------------------------------------


def test_classifier_binary(tmp_path, data):
    x, _ = data
    y = (x[:, 0] > 0).astype(float)
    c = n.OstrelClassifier(n_estimators=20, min_samples_leaf=5)
    c.fit(x.tolist(), y.tolist())
    assert c.class_values == [0.0, 1.0]
    proba = c.predict_proba(x[:10].tolist())
    margins = c.decision_function(x[:10].tolist())
    assert all(len(m) == 1 for m in margins)
    for (p0, p1), (m,) in zip(proba, margins):
        assert p0 + p1 == pytest.approx(1.0) and p1 == pytest.approx(1.0 / (1.0 + np.exp(-m)))
    assert c.predict_proba_arrays(x[:10]) == proba
    predicted = c.predict_arrays(x)
    assert isinstance(predicted, list) and np.mean(np.array(predicted) == y) > 0.9
    c.save_weights(tmp_path / "c.json")
    back = n.OstrelClassifier.load(tmp_path / "c.json")
    assert back.objective == "binary_logloss" and back.n_estimators == 20 and back.backend == "cpu"
    assert back.predict_proba(x[:10].tolist()) == proba
    with pytest.raises(ValueError, match=r"^invalid input: X has 2 features, but model expects 3$"):
        c.predict([[1.0, 2.0]])


def test_classifier_class_count_rules(data):
    x, _ = data
    y3 = np.digitize(x[:, 0], [-0.5, 0.5]).astype(float)
    with pytest.raises(ValueError, match="^invalid input: binary_logloss requires exactly two classes$"):
        n.OstrelClassifier(n_estimators=3).fit(x.tolist(), y3.tolist())
    n.OstrelClassifier(n_estimators=3, class_count=3).fit(x.tolist(), y3.tolist())
    y04 = np.where(x[:, 0] > 0, 4.0, 0.0)
    m = n.OstrelClassifier(n_estimators=3, objective="multiclass_logloss")
    m.fit(x.tolist(), y04.tolist())
    assert m.class_values == [0.0, 1.0, 2.0, 3.0, 4.0] and m.class_count == 2
    assert len(m.predict_proba(x[:1].tolist())[0]) == 5
    with pytest.raises(ValueError, match="^invalid input: classifier targets must be finite non-negative integer class ids$"):
        n.OstrelClassifier(n_estimators=3).fit([[0.0], [1.0]], [0.0, 1.5])


def test_classifier_unfitted():
    c = n.OstrelClassifier()
    with pytest.raises(TypeError):
        c.predict(5)
    with pytest.raises(RuntimeError, match="^OstrelClassifier is not fitted$"):
        c.predict([[1.0]])
    assert c.feature_count == 0 and c.training_history_json == "[]" and c.training_config_json is None


# ---- ranker ---------------------------------------------------------------


def test_ranker_fit_metrics_and_files(tmp_path, data):
    x, _ = data
    labels = np.clip(np.floor(x[:, 0] + 1.0), 0, 3)
    groups = [40] * 10
    k = n.OstrelRanker(n_estimators=3, min_samples_leaf=5, objective="pairwise")
    k.fit(x.tolist(), labels.tolist(), groups)
    history = json.loads(k.training_history_json)
    assert [(h["iteration"], h["name"]) for h in history[:3]] == [(1, "train/ndcg"), (1, "train/map"), (1, "train/mrr")]
    assert len(history) == 9
    scores = k.predict(x.tolist())
    assert k.predict_arrays(x) == scores
    metrics = k.metrics(x.tolist(), labels.tolist(), groups)
    assert list(metrics) == ["map", "mrr", "ndcg"] and all(0.0 <= v <= 1.0 for v in metrics.values())
    assert k.metrics_arrays(x, labels.copy(), groups) == metrics
    k.save(tmp_path / "r.json")
    back = n.OstrelRanker.load_weights(tmp_path / "r.json")
    assert back.objective == "pairwise_logit" and back.n_estimators == 3 and back.predict(x.tolist()) == scores


@pytest.mark.parametrize(
    "groups, message",
    [
        ([2, 3], "ranking group sizes sum to 5, but there are 6 rows"),
        ([3, 0, 3], "ranking group sizes must be positive"),
        ([], "ranking groups must not be empty"),
    ],
)
def test_ranker_group_refusals(groups, message):
    x = [[float(i)] for i in range(6)]
    with pytest.raises(ValueError) as e:
        n.OstrelRanker(n_estimators=1, min_samples_leaf=1).fit(x, [1.0, 0, 0, 1.0, 0, 0], groups)
    assert str(e.value) == "invalid input: " + message


def test_ranker_unfitted():
    k = n.OstrelRanker()
    with pytest.raises(TypeError, match="^argument 'groups': "):
        k.fit([[1.0]], [1.0], "1")
    with pytest.raises(RuntimeError, match="^OstrelRanker is not fitted$"):
        k.predict([[1.0], [2.0, 3.0]])


# ---- quantile set ---------------------------------------------------------


def test_quantile_set(data):
    x, y = data
    q = n.QuantileRegressorSet([0.1, 0.5, 0.9], n_estimators=20, min_samples_leaf=5)
    q.fit(x, y)
    p = q.predict_quantiles(x[:7])
    assert isinstance(p, np.ndarray) and p.shape == (7, 3)
    assert np.all(np.diff(p, axis=1) >= 0)
    text = q.dumps()
    models = json.loads(text)["models"]
    assert [m["target_name"] for m in models] == ["quantile_0.100", "quantile_0.500", "quantile_0.900"]
    back = n.QuantileRegressorSet.loads(text + "\n")
    np.testing.assert_array_equal(back.predict_quantiles(x[:7]), p)
    assert back.backend == "cpu" and back.is_fitted
    doc = json.loads(text)
    doc["quantiles"] = [0.1, 0.9]
    doc.pop("backend", None)
    odd = n.QuantileRegressorSet.loads(json.dumps(doc))
    assert odd.backend == "cpu"
    with pytest.raises(ValueError, match="^invalid input: quantiles and values must have the same length$"):
        odd.predict_quantiles(x[:2])


@pytest.mark.parametrize(
    "levels, message",
    [
        ([0.9, 0.1], "quantiles must be strictly increasing"),
        ([], "quantiles must contain at least one level"),
        ([0.5, 1.5], "quantile must be finite and in (0, 1)"),
        ([0.5, 0.5], "quantiles must be strictly increasing"),
    ],
)
def test_quantile_level_refusals(levels, message, data):
    x, y = data
    with pytest.raises(ValueError) as e:
        n.QuantileRegressorSet(levels, n_estimators=1).fit(x, y)
    assert str(e.value) == "invalid input: " + message


def test_quantile_set_unfitted():
    q = n.QuantileRegressorSet([0.5])
    assert not q.is_fitted and q.backend == "cpu" == q.selected_backend
    with pytest.raises(TypeError, match="^argument 'x': "):
        q.predict_quantiles([[1.0]])
    with pytest.raises(RuntimeError, match="^QuantileRegressorSet is not fitted$"):
        q.dumps()
    with pytest.raises(ValueError, match="missing field"):
        n.QuantileRegressorSet.loads('{"models": []}')


# ---- categorical and schema functions ------------------------------------


def test_categorical_round_trip():
    rows = [["a", "x"], ["b", "y"], ["a", "y"], ["c", "x"]]
    schema = json.dumps({"names": ["c1", "c2"], "kinds": ["Categorical", "Categorical"]})
    encoded, encoder = n.categorical_fit_transform(rows, [1.0, 2.0, 3.0, 4.0], schema)
    meta = json.loads(encoder)
    assert meta["artifact_type"] == "ostrel.categorical_encoder" and meta["artifact_version"] == 1
    assert all(len(r) == len(meta["encoded_feature_names"]) for r in encoded) and len(encoded) == 4
    assert n.categorical_transform(rows, encoder + "\n") == encoded
    with pytest.raises(ValueError, match="^invalid categorical encoder: "):
        n.categorical_transform(rows, encoder + "x")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(rows=[], targets=[]), "invalid input: categorical rows must not be empty"),
        (dict(rows=[["a"], ["b", "c"]], targets=[1.0, 2.0]), "invalid input: categorical rows must be rectangular"),
        (dict(rows=[["a"]], targets=[1.0], low_cardinality_threshold=0), "invalid input: low_cardinality_threshold must be positive"),
        (dict(rows=[["a"], ["b"]], targets=[1.0]), "invalid input: target length must match categorical rows"),
    ],
)
def test_categorical_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        n.categorical_fit_transform(**kwargs)
    assert str(e.value) == message


def test_categorical_argument_errors():
    with pytest.raises(ValueError, match="^invalid feature_schema: "):
        n.categorical_fit_transform([], [], feature_schema_json="{")
    with pytest.raises(TypeError, match="^argument 'rows': "):
        n.categorical_fit_transform([[1.0]], [1.0])


def test_validate_feature_schema_json():
    assert n.validate_feature_schema_json(SCHEMA_AB) is None
    assert n.validate_feature_schema_json('{"names": [], "kinds": []}') is None
    cases = [
        ({"names": ["a", "a"], "kinds": ["Numeric", "Numeric"]}, "feature schema contains duplicate feature name 'a'"),
        ({"names": ["  "], "kinds": ["Numeric"]}, "feature schema name at index 0 must not be empty"),
        ({"names": ["a"], "kinds": []}, "feature schema names length 1 does not match kinds length 0"),
        ({"names": ["t"], "kinds": [{"Periodic": {"period": 0}}]}, "periodic feature 't' at index 0 must have a positive period"),
    ]
    for doc, message in cases:
        with pytest.raises(ValueError) as e:
            n.validate_feature_schema_json(json.dumps(doc))
        assert str(e.value) == "invalid input: " + message
    with pytest.raises(ValueError, match="^invalid feature_schema JSON: "):
        n.validate_feature_schema_json(SCHEMA_AB + " x")
    with pytest.raises(TypeError, match="^argument 'payload': "):
        n.validate_feature_schema_json(1)
    assert n.validate_feature_schema_json.__text_signature__ == "(payload)"
    assert n.validate_feature_schema_json.__doc__.startswith("Validate a serialised feature schema")


# ---- concurrency ----------------------------------------------------------


def test_fit_holds_the_object_exclusively():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(20000, 8))
    y = x @ rng.normal(size=8) + rng.normal(size=20000)
    r = n.OstrelRegressor(n_estimators=150, max_depth=6, n_threads=2)
    r.fit_arrays(x[:100].copy(), y[:100].copy())
    done = threading.Event()
    failures = []

    def fit():
        try:
            r.fit_arrays(x, y)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finally:
            done.set()

    def attempt(call, expected):
        try:
            call()
        except RuntimeError as e:
            assert str(e) == expected
            return True
        return False

    worker = threading.Thread(target=fit)
    worker.start()
    # An attribute read keeps the interpreter lock while it holds the object,
    # so polling with it cannot get in the way of the fit starting.
    in_fit = False
    while not done.is_set() and not in_fit:
        in_fit = attempt(lambda: r.is_fitted, "Already mutably borrowed")
    seen = set()
    while in_fit and not done.is_set():
        if attempt(lambda: r.predict_arrays(x[:5]), "Already mutably borrowed"):
            seen.add("Already mutably borrowed")
        if attempt(lambda: r.fit_arrays(x[:100].copy(), y[:100].copy()), "Already borrowed"):
            seen.add("Already borrowed")
    worker.join()
    assert not failures
    assert in_fit and seen == {"Already mutably borrowed", "Already borrowed"}
    assert r.is_fitted and len(r.predict_arrays(x[:5])) == 5


def test_two_threads_predict_together(data, fitted):
    x, _ = data
    expected = fitted.predict_arrays(x)
    results = [None] * 4

    def work(i):
        results[i] = fitted.predict_arrays(x)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for res in results:
        np.testing.assert_array_equal(res, expected)


def test_registration_order():
    names = list(n.__all__)
    assert names.index("OstrelRegressor") < names.index("QuantileRegressorSet") < names.index("OstrelClassifier")
    i = names.index("categorical_fit_transform")
    assert names[i:i + 3] == ["categorical_fit_transform", "categorical_transform", "validate_feature_schema_json"]


def test_corrupt_loaded_models_are_refused(tmp_path, data, fitted):
    x, y = data
    fitted.save(tmp_path / "m.json")
    doc = json.loads((tmp_path / "m.json").read_text())
    doc["feature_count"] = 1  # the trees split on columns 1 and 2
    (tmp_path / "narrow.json").write_text(json.dumps(doc))
    with pytest.raises(ValueError, match="^invalid input: "):
        n.OstrelRegressor.load(tmp_path / "narrow.json")

    q = n.QuantileRegressorSet([0.5], n_estimators=5, min_samples_leaf=5)
    q.fit(x, y)
    qdoc = json.loads(q.dumps())
    qdoc["models"][0]["feature_count"] = 1
    with pytest.raises(ValueError, match="^invalid input: "):
        n.QuantileRegressorSet.loads(json.dumps(qdoc))

    c = n.OstrelClassifier(n_estimators=3, min_samples_leaf=5)
    c.fit(x.tolist(), (x[:, 0] > 0).astype(float).tolist())
    c.save(tmp_path / "c.json")
    cdoc = json.loads((tmp_path / "c.json").read_text())
    cdoc["class_values"] = [0.0]
    (tmp_path / "c1.json").write_text(json.dumps(cdoc))
    with pytest.raises(ValueError, match="^invalid input: "):
        n.OstrelClassifier.load(tmp_path / "c1.json")
