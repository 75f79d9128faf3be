"""Fits the boosting classes with two builds and compares saved model bytes and
predictions exactly (speed work must not change a single model).

    python3 bench/boosting_identity_check.py BASE_PYTHONPATH NEW_PYTHONPATH

Each build runs in its own process; cases cover the histogram and default
splitters, sample weights, missing values, several thread counts (also on
300,000 x 30 rows, the benchmark's shape), the
classifier (two and three classes), the ranker, and the exact scans of the
quantile, L1 and Huber losses (quantile sets, quantile, L1 and Huber
regressors, with fractional, integral and no weights, which take the scans'
different sum paths), and the options with their own numerics: linear leaves
(also on repeated features), graph-smoothed targets, fuzzy splits, monotone
constraints, the diagonal and Gaussian splitters and the log-L2 loss.
"""
import hashlib
import json
import os
import sys

import numpy as np

from identity_runner import compare_builds


def make_data(seed, rows, cols, missing=False):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    x[:, -1] = np.round(x[:, -1] * 3)  # a column with few distinct values
    y = x @ rng.standard_normal(cols) + 0.5 * np.sin(2 * x[:, 0]) * x[:, 1] + 0.1 * rng.standard_normal(rows)
    w = rng.uniform(0.2, 3.0, rows)
    if missing:
        x[rng.random(x.shape) < 0.05] = np.nan
    return x, y, w


def digest(a):
    return hashlib.sha256(np.ascontiguousarray(np.asarray(a, dtype=np.float64)).tobytes()).hexdigest()


def run_cases(out_dir):
    import ostrel

    results = {}

    def saved(name, model):
        path = os.path.join(out_dir, name + ".json")
        model.save(path)
        with open(path, "rb") as f:
            results[name + ".model"] = hashlib.sha256(f.read()).hexdigest()

    for rows, cols, seed in [(70_000, 12, 1), (3_000, 6, 2)]:
        x, y, w = make_data(seed, rows, cols)
        xm, ym, _ = make_data(seed + 10, rows, cols, missing=True)
        xt = x[: rows // 4]
        for splitter in (["axis_histogram:255"], ["axis_histogram:64"], None):
            if splitter is None and rows > 10_000:
                continue  # the exact splitter on the small set only
            for threads in (1, 4):
                for weighted in (False, True):
                    for depth in (6, 12):
                        tag = f"reg_{rows}_{splitter}_{threads}_{weighted}_{depth}".replace(":", "").replace("'", "")
                        regressor_case(results, saved, tag, x, y, w if weighted else None, xt, splitter,
                                       n_estimators=15, max_depth=depth, n_threads=threads)
            if splitter:
                m = ostrel.OstrelRegressor(n_estimators=10, max_depth=5, splitters=splitter, min_samples_leaf=3)
                try:
                    m.fit(xm.tolist(), ym.tolist())
                    saved(f"reg_missing_{rows}_{splitter[0]}".replace(":", ""), m)
                    results[f"reg_missing_{rows}.pred"] = digest(m.predict(np.nan_to_num(xm[:500]).tolist()))
                except Exception as e:  # the same refusal on both builds is fine
                    results[f"reg_missing_{rows}_{splitter[0]}"] = f"{type(e).__name__}: {e}"
        yc = (y > np.median(y)).astype(float)
        y3 = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(float)
        for splitter in (["axis_histogram:255"], None):
            if splitter is None and rows > 10_000:
                continue
            kw = dict(n_estimators=10, max_depth=5)
            if splitter:
                kw["splitters"] = splitter
            c = ostrel.OstrelClassifier(**kw)
            c.fit_arrays(x, yc, w)
            saved(f"clf2_{rows}_{splitter}".replace(":", "").replace("'", ""), c)
            results[f"clf2_{rows}_{splitter}.proba"] = digest(c.predict_proba_arrays(xt))
            c3 = ostrel.OstrelClassifier(class_count=3, **kw)
            c3.fit_arrays(x, y3)
            saved(f"clf3_{rows}_{splitter}".replace(":", "").replace("'", ""), c3)
            results[f"clf3_{rows}_{splitter}.proba"] = digest(c3.predict_proba_arrays(xt))
            rk = ostrel.OstrelRanker(**kw)
            n = rows // 20 * 20
            rk.fit_arrays(x[:n], np.floor(np.clip(y[:n], -2, 2) + 2), [20] * (n // 20))
            saved(f"rank_{rows}_{splitter}".replace(":", "").replace("'", ""), rk)
            results[f"rank_{rows}_{splitter}.pred"] = digest(rk.predict_arrays(xt))
    large_cases(results, saved)
    quantile_cases(results, saved)
    option_cases(results, saved)
    backend_cases(results)
    return results


def backend_cases(results):
    """Predictions through the compute service's dense layer ("webgpu")."""
    import ostrel._native as n

    x, y, _ = make_data(11, 3000, 6)
    labels = (x[:, 0] > 0).astype(float)
    classes = np.digitize(x[:, 0], [-0.5, 0.5]).astype(float)
    for backend in ("cpu", "webgpu"):
        try:
            r = n.OstrelRegressor(n_estimators=20, backend=backend)
            r.fit(x, y)
            results[f"backend.reg.{backend}"] = digest(r.predict(x))
            c = n.OstrelClassifier(n_estimators=10, backend=backend)
            c.fit(x, labels)
            results[f"backend.clf2.{backend}"] = digest(c.predict_proba(x))
            c3 = n.OstrelClassifier(n_estimators=10, objective="multiclass_logloss", backend=backend)
            c3.fit(x, classes)
            results[f"backend.clf3.{backend}"] = digest(c3.predict_proba(x))
            q = n.QuantileRegressorSet(quantiles=[0.1, 0.5, 0.9], n_estimators=10, backend=backend)
            q.fit(x, y)
            results[f"backend.quantiles.{backend}"] = digest(q.predict_quantiles(x))
            rk = n.OstrelRanker(n_estimators=10, backend=backend)
            rk.fit(x, np.round(np.abs(y)) % 4, [100] * 30)
            results[f"backend.rank.{backend}"] = digest(rk.predict(x))
        except Exception as e:  # the same refusal on both builds is fine
            results[f"backend.{backend}"] = f"{type(e).__name__}: {e}"


def regressor_case(results, saved, tag, x, y, w, xt, splitter, **kw):
    import ostrel

    if splitter:
        kw["splitters"] = splitter
    m = ostrel.OstrelRegressor(learning_rate=0.1, **kw)
    m.fit_arrays(x, y) if w is None else m.fit_arrays(x, y, w)
    saved(tag, m)
    results[tag + ".pred"] = digest(m.predict_arrays(xt))


def large_cases(results, saved):
    # The benchmark's shape: the root and the upper nodes are split in
    # chunks and their histogram slots shared among tasks, which depends on
    # the thread count; the trees must not.
    x, y, w = make_data(5, 300_000, 30)
    xt = x[:20_000]
    for threads in (1, 3, 8):
        for weighted in (False, True):
            for splitter in (["axis_histogram:255"], None):  # None: the default, 512 bins of 16-bit ids
                if splitter is None and threads == 3:
                    continue
                regressor_case(results, saved, f"large_{threads}_{weighted}_{splitter is None}", x, y,
                               w if weighted else None, xt, splitter, n_estimators=8, max_depth=6, n_threads=threads)


def quantile_cases(results, saved):
    import ostrel

    for rows, cols, seed in [(15_000, 10, 3), (2_500, 5, 4)]:
        x, y, w = make_data(seed, rows, cols)
        xt = x[: rows // 4]
        integral = np.floor(w) + 1.0
        trees = 12 if rows > 10_000 else 25
        for threads in (1, 4):
            for wname, weights in (("none", None), ("frac", w), ("int", integral)):
                tag = f"qset_{rows}_{threads}_{wname}"
                q = ostrel.QuantileRegressorSet([0.1, 0.5, 0.9], n_estimators=trees, n_threads=threads)
                q.fit(x, y, weights)
                results[tag + ".dumps"] = hashlib.sha256(q.dumps().encode()).hexdigest()
                results[tag + ".pred"] = digest(q.predict_quantiles(xt))
        for loss, extra in (("l1", {}), ("quantile", {"quantile_alpha": 0.3}), ("huber", {"huber_delta": 0.5}),
                            ("huber", {})):
            for depth, leaf in ((4, 1), (8, 5)):
                tag = f"{loss}{extra.get('huber_delta', '')}_{rows}_{depth}_{leaf}"
                m = ostrel.OstrelRegressor(n_estimators=10, max_depth=depth, min_samples_leaf=leaf, loss=loss,
                                           n_threads=2, **extra)
                m.fit_arrays(x, y, integral if depth == 8 else None)
                saved(tag, m)
                results[tag + ".pred"] = digest(m.predict_arrays(xt))
        # Missing values go left; a column of few distinct values gives many ties.
        xm, ym, _ = make_data(seed + 10, min(rows, 3_000), cols, missing=True)
        for loss, extra in (("quantile", {"quantile_alpha": 0.8}), ("huber", {})):
            m = ostrel.OstrelRegressor(n_estimators=8, max_depth=5, min_samples_leaf=3, loss=loss, **extra)
            try:
                m.fit(xm.tolist(), ym.tolist())
                saved(f"{loss}_missing_{rows}", m)
                results[f"{loss}_missing_{rows}.pred"] = digest(m.predict(np.nan_to_num(xm[:500]).tolist()))
            except Exception as e:  # the same refusal on both builds is fine
                results[f"{loss}_missing_{rows}"] = f"{type(e).__name__}: {e}"


def option_cases(results, saved):
    """Linear leaves (their small ridge solves), graph-smoothed targets,
    fuzzy splits, monotone constraints, the other splitters and losses."""
    import ostrel

    x, y, w = make_data(13, 4_000, 6)
    xt = x[:800]
    rng = np.random.default_rng(13)
    rows = len(x)
    indptr, indices = [0], []
    for i in range(rows):
        indices.extend(sorted({(i + 1) % rows, int(rng.integers(rows))} - {i}))
        indptr.append(len(indices))
    graph = dict(graph_indptr=indptr, graph_indices=indices, graph_weights=rng.uniform(0.5, 1.5, len(indices)).tolist())
    cases = {
        "linear": dict(leaf_predictor="linear", linear_leaf_features=[0, 1, 2]),
        "linear_l2": dict(leaf_predictor="linear", linear_leaf_features=[0, 5], l2_regularization=0.0,
                          constant_l2_regularization=0.5, min_samples_leaf=4),
        "linear_collinear": dict(leaf_predictor="linear", linear_leaf_features=[0, 0, 1]),
        "graph": dict(graph_smoothing=0.6, graph_smoothing_iterations=3, **graph),
        "graph_many": dict(graph_smoothing=2.0, graph_smoothing_iterations=20, **graph),
        "fuzzy": dict(fuzzy=True, fuzzy_bandwidth=0.3),
        "fuzzy_gauss": dict(fuzzy=True, fuzzy_bandwidth=0.5, fuzzy_kernel="gaussian"),
        "monotone": dict(monotonic_constraints=[1, -1, 0, 0, 1, 0]),
        "diagonal": dict(splitters=["axis", "diagonal_2d"]),
        "gaussian2d": dict(splitters=["gaussian_2d"]),
        "log_l2": dict(loss="log_l2"),
    }
    for label, kw in cases.items():
        tag = f"option_{label}"
        target = np.abs(y) if label == "log_l2" else y
        for threads in (1, 4):
            try:
                m = ostrel.OstrelRegressor(n_estimators=8, max_depth=4, n_threads=threads, **kw)
                m.fit_arrays(x, target, w)
                saved(f"{tag}_{threads}", m)
                results[f"{tag}_{threads}.pred"] = digest(m.predict_arrays(xt))
            except Exception as e:  # the same refusal on both builds is fine
                results[f"{tag}_{threads}"] = f"{type(e).__name__}: {e}"


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        print(json.dumps(run_cases(sys.argv[2])))
        return
    compare_builds(__file__, sys.argv[1], sys.argv[2], lambda tmp: [tmp])


if __name__ == "__main__":
    main()
