"""Runs the neural and graph families with two builds and compares every
prediction, embedding, saved model, report text and refusal exactly (a
clean-up must not change one result).

    python3 bench/neural_graph_identity_check.py BASE_PYTHONPATH NEW_PYTHONPATH [section ...]

Each build runs in its own process; results are sha256 digests of the exact
bytes (float lists by repr, arrays by their raw bytes, texts and files as
written). Sections:
  encoders     GraphSAGE, heterogeneous GraphSAGE, HinSAGE and node2vec
               encoders (float64 and float32 features, several depths,
               neighbour caps, edge weights, graphs over several node and
               walk blocks), embedding feature tables with each fallback:
               embeddings, loss curves, artifact texts and files, encodes
               after a reload, refusals
  standalone   the nine standalone regressors and link predictors (node and
               pair rows, dense columns, a graph over several node blocks):
               predictions, saved artifacts, the predictions of the reloaded
               model, refusals
  panel        the neural panel forecaster (linear and with hidden layers,
               lagged and future regressors, events, seasonalities (one
               conditional), sample weights, quantiles, glocal modes, several
               losses, ragged series, more series and windows than a block):
               forecasts, quantile, component and history texts, model JSON
               and its reload, refusals of the constructor, fit, forecasts and
               JSON reader; the lane forecaster with unseen lanes and with
               known future covariates
  nbeats       N-BEATS and N-HiTS forecasts and metadata (cpu and webgpu)
  deep         the deep_* functions: directional pair (both architectures),
               event outcome, response curve (continuous, binary,
               monotone), service residual, temporal entity, graph neural
               operator, choice sets, constrained decisions, refusals; the
               backend lists, capabilities and dispatch reports (without
               their timing); the graph utility functions (directional
               features, pair nodes, metapaths)
  accelerator  the accelerator_* value functions on "cpu" and "webgpu", from
               lists and from NumPy arrays (float32, float64, Fortran-ordered
               and strided), workload decisions around the offload threshold
  graph_st     graph temporal frames (covariates with roles, masks, weights,
               Fortran-ordered arrays) under DCRNN, GraphWaveNet, STAEformer
               and propagation delay (also over 600 nodes), every graph
               transformer profile on cpu and webgpu (reports, memory
               figures, owned and conformal forecasts, saved file and reload,
               checkpointed fit), the tape sizes named by refused fits, shard
               files and shard rounds, and the market structure forecaster on
               market panel frames with and without calendar and mix columns
  sizes        layer widths, dimensions, walk counts, horizons and expert
               counts whose products overflow or exceed the machine: the
               refusals that name them (under a 12 GiB address-space cap, so
               the memory figure they name is fixed)
  files        artifacts and model files of the encoders, embedding tables,
               standalone models and graph forecasters, truncated, emptied,
               edited, with trailing text, or missing: what loading them
               gives
"""
import contextlib
import datetime
import hashlib
import json
import math
import os
import resource
import sys

import numpy as np

from identity_runner import sectioned_main

SECTIONS = ["encoders", "standalone", "panel", "nbeats", "deep", "accelerator", "graph_st", "sizes", "files"]


def sha(data):
    if isinstance(data, str):
        data = data.encode()
    return hashlib.sha256(data).hexdigest()


def fingerprint(value):
    """Exact digest of a result: texts as they are, arrays by dtype, shape
    and bytes, everything else (floats included) by repr, which round-trips."""
    if isinstance(value, (str, bytes)):
        return sha(value)
    if isinstance(value, np.ndarray):
        return sha(f"{value.dtype}{value.shape}".encode() + np.ascontiguousarray(value).tobytes())
    return sha(repr(value))


def record(results, tag, fn):
    try:
        results[tag] = fingerprint(fn())
    except Exception as e:  # the same refusal on both builds is fine
        results[tag] = f"{type(e).__name__}: {e}"


@contextlib.contextmanager
def address_space_cap():
    """Caps the address space at 12 GiB: a fit that is wrongly let through
    fails instead of taking the machine down, and the memory figure that
    refusals name is the same on every machine."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = 12 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def file_digest(path):
    with open(path, "rb") as f:
        return sha(f.read())


def daily(start, d):
    return (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00"


# ---- encoders ------------------------------------------------------------------


def ring_edges(count, chords=True):
    edges = [(i, (i + 1) % count) for i in range(count)]
    if chords:
        edges += [(i, (i * 7 + 3) % count) for i in range(0, count, 3) if (i * 7 + 3) % count != i]
    return edges


def encoder_cases(results, out_dir):
    from ostrel import _native as n

    rng = np.random.default_rng(11)
    count = 24
    edges = ring_edges(count)
    # Relation r joins a node of type r to one of type r + 1 (mod 3).
    typed = [(i, (i + step) % count, i % 3) for i in range(count) for step in (1, 4)]
    node_types = [i % 3 for i in range(count)]
    triples = [(0, 0, 1), (1, 1, 2), (2, 2, 0)]
    x64 = rng.normal(size=(count, 5))
    x32 = x64.astype(np.float32)
    other = ring_edges(count, chords=False)[::-1]

    def run_encoder(tag, make, fit_args, encode_graph_args, cls):
        enc = make()
        record(results, tag + ".fit", lambda: enc.fit(*fit_args))
        record(results, tag + ".loss", lambda: enc.loss_curve())
        record(results, tag + ".encode", lambda: enc.encode(fit_args[-1]))
        record(results, tag + ".encode_short", lambda: enc.encode(fit_args[-1][:5]))
        record(results, tag + ".encode_graph", lambda: enc.encode_graph(*encode_graph_args))
        record(results, tag + ".artifact", lambda: enc.to_artifact_json())
        path = os.path.join(out_dir, tag + ".json")
        record(results, tag + ".save", lambda: (enc.save_artifact_json(path), file_digest(path))[1])
        record(results, tag + ".reload", lambda: cls.load_artifact_json(path).encode(fit_args[-1]))
        return enc

    for label, x in (("f64", x64), ("f32", x32)):
        for depth, hidden in (("h1", None), ("h2", [8, 6])):
            for self_loop in (True, False):
                tag = f"sage.{label}.{depth}.{self_loop}"
                run_encoder(tag, lambda: n.GraphSageEncoder(5, hidden_dims=hidden, epochs=3, negative_samples=3,
                                                            seed=5, add_self_loop=self_loop, l2_regularization=1e-3),
                            (count, edges, x), (count, other, x), n.GraphSageEncoder)
        for depth, hidden in (("h1", None), ("h2", [7, 4])):
            tag = f"hetero.{label}.{depth}"
            run_encoder(tag, lambda: n.HeteroGraphSageEncoder(5, 3, hidden_dims=hidden, epochs=3, seed=9),
                        (count, typed, x), (count, typed[::2], x), n.HeteroGraphSageEncoder)
        for caps in (None, [1, 0, 2]):
            for hidden in (None, [6, 5]):
                tag = f"hinsage.{label}.{caps}.{hidden}"
                enc = run_encoder(tag, lambda: n.HinSageEncoder(5, 3, triples, hidden_dims=hidden, epochs=3,
                                                                neighbor_samples=caps, seed=13),
                                  (node_types, typed, x), (node_types, typed[1::2], x), n.HinSageEncoder)
                record(results, tag + ".links",
                       lambda: enc.link_embeddings(enc.encode(x), [(0, 1), (5, 9), (23, 2)]))
    for weighted in (False, True):
        for p, q in ((1.0, 1.0), (0.5, 2.0), (4.0, 0.25)):
            for normalize in (True, False):
                tag = f"node2vec.{weighted}.{p}.{q}.{normalize}"
                weights = rng.uniform(0.2, 3.0, len(edges)).tolist() if weighted else None
                enc = n.Node2VecEncoder(dim=8, walk_length=10, walks_per_node=3, window_size=3, epochs=2, p=p, q=q,
                                        seed=3, normalize=normalize, l2_regularization=1e-3 if weighted else 0.0)
                record(results, tag + ".fit", lambda: enc.fit(count, edges, weights))
                record(results, tag + ".encode", lambda: enc.encode())
                record(results, tag + ".loss", lambda: enc.loss_curve())
                record(results, tag + ".artifact", lambda: enc.to_artifact_json())
                path = os.path.join(out_dir, tag + ".json")
                record(results, tag + ".save", lambda: (enc.save_artifact_json(path), file_digest(path))[1])
                record(results, tag + ".reload", lambda: n.Node2VecEncoder.load_artifact_json(path).encode())

    # Graphs spanning several node and walk blocks.
    big = 600
    big_edges = ring_edges(big)
    big_typed = [(i, (i + step) % big, i % 3) for i in range(big) for step in (1, 4)]
    big_types = [i % 3 for i in range(big)]
    bx = rng.normal(size=(big, 6)).astype(np.float32)
    enc = n.GraphSageEncoder(6, hidden_dims=[12, 8], epochs=1, seed=2)
    record(results, "big.sage", lambda: (enc.fit(big, big_edges, bx), enc.encode(bx[:300]), enc.loss_curve()))
    enc = n.HeteroGraphSageEncoder(6, 3, epochs=1, seed=2)
    record(results, "big.hetero", lambda: (enc.fit(big, big_typed, bx), enc.to_artifact_json()))
    enc = n.HinSageEncoder(6, 3, triples, epochs=1, neighbor_samples=[3, 1, 0], seed=2)
    record(results, "big.hinsage", lambda: (enc.fit(big_types, big_typed, bx), enc.encode_graph(
        big_types, big_typed[::3], bx)))
    record(results, "big.hinsage.links", lambda: enc.link_embeddings(enc.encode(bx), [(0, 599), (1, 600)]))
    enc = n.Node2VecEncoder(dim=8, walk_length=12, walks_per_node=3, window_size=4, epochs=1, p=0.7, q=1.5, seed=8)
    record(results, "big.node2vec", lambda: (enc.fit(big, big_edges, rng.uniform(0.5, 2.0, len(big_edges)).tolist()),
                                             enc.loss_curve()))

    ids = rng.integers(0, 40, 300).astype(np.uint64)
    target = np.sin(ids.astype(np.float64)) + rng.normal(scale=0.1, size=ids.size)
    probe = np.array([0, 3, 17, 39, 41, 1000], dtype=np.uint64)
    for fallback, extra in (("zero_vector", {}), ("global_mean_vector", {"random_state": 7}),
                            ("parent_cell", {"parent_resolution": 4, "support_prior_strength": 3.0})):
        tag = f"embedding.{fallback}"
        table = n.NeuralEmbeddingFeatures(6, fallback=fallback, **extra)
        record(results, tag + ".fit_transform", lambda: table.fit_transform(ids, target))
        record(results, tag + ".transform", lambda: table.transform(probe))
        record(results, tag + ".rows", lambda: table.artifact_rows())
        path = os.path.join(out_dir, tag + ".json")
        record(results, tag + ".export", lambda: (table.export(path), file_digest(path))[1])
        record(results, tag + ".reload", lambda: n.NeuralEmbeddingFeatures.from_artifact(path).transform(probe))
    refit = n.NeuralEmbeddingFeatures(3, random_state=1)
    record(results, "embedding.fit", lambda: (refit.fit(ids[:50], target[:50]), refit.transform(ids[:50]))[1])

    # Refusals: a diverging fit, mismatched feature widths, edges out of range.
    record(results, "sage.diverges", lambda: n.GraphSageEncoder(5, learning_rate=1e30).fit(count, edges, x64))
    record(results, "sage.width", lambda: n.GraphSageEncoder(4).fit(count, edges, x64))
    record(results, "hetero.relation", lambda: n.HeteroGraphSageEncoder(5, 2).fit(count, typed, x64))
    record(results, "node2vec.edge", lambda: n.Node2VecEncoder().fit(3, [(0, 5)]))
    record(results, "embedding.lengths", lambda: n.NeuralEmbeddingFeatures(2).fit(ids, target[:-1]))

    # Directional node features: embeddings as lists and arrays, the
    # refusals of their rows, selected columns, weights and timestamps.
    demb = np.random.default_rng(4).normal(size=(count, 3))
    dedges = [(i, (i * 7 + 3) % count) for i in range(count)] + [(0, 1), (0, 1)]
    stamps = [1.7e9 + 3600.0 * i for i in range(len(dedges))]
    dweights = [0.5 + (i % 4) for i in range(len(dedges))]
    ragged = demb.tolist()
    ragged[3] = ragged[3][:2]
    with_nan = demb.copy()
    with_nan[5, 1] = np.nan
    directional = {
        "lists": lambda: n.graph_compute_directional_features(count, dedges, demb.tolist()),
        "f32": lambda: n.graph_compute_directional_features(count, dedges, demb.astype(np.float32), dweights, stamps),
        "f64": lambda: n.graph_compute_directional_features(count, dedges, demb, dweights, stamps, "od"),
        "fortran": lambda: n.graph_compute_directional_features(count, dedges, np.asfortranarray(demb)),
        "strided": lambda: n.graph_compute_directional_features(count, dedges, np.repeat(demb, 2, axis=1)[:, ::2]),
        "columns": lambda: n.graph_compute_directional_features(
            count, dedges, demb, requested_features=["graph_flow_asymmetry", "nope", "graph_flow_asymmetry"]),
        "ragged": lambda: n.graph_compute_directional_features(count, dedges, ragged),
        "nan": lambda: n.graph_compute_directional_features(count, dedges, with_nan),
        "count": lambda: n.graph_compute_directional_features(count + 1, dedges, demb),
        "empty": lambda: n.graph_compute_directional_features(0, [], []),
        "zero_width": lambda: n.graph_compute_directional_features(count, dedges, np.zeros((count, 0))),
        "one_d": lambda: n.graph_compute_directional_features(count, dedges, demb[:, 0]),
    }
    for name, fn in directional.items():
        record(results, f"directional.{name}", fn)


# ---- standalone ----------------------------------------------------------------


def standalone_cases(results, out_dir):
    from ostrel import _native as n

    rng = np.random.default_rng(17)
    count = 18
    edges = ring_edges(count)
    typed = [(i, (i + step) % count, i % 2) for i in range(count) for step in (1, 3)]
    node_types = [i % 2 for i in range(count)]
    triples = [(0, 0, 1), (1, 1, 0)]
    x = rng.random((count, 4))
    rows = [int(i) for i in rng.integers(0, count, 40)]
    targets = [(r * 5 + 1) % count for r in rows]
    y = [math.sin(r) + 0.1 * t for r, t in zip(rows, targets)]
    dense = rng.normal(size=(len(rows), 2)).tolist()
    small = dict(epochs=2, n_estimators=6, max_depth=3)

    regressors = {
        "sage": (lambda: n.StandaloneGraphSageRegressor(4, hidden_dims=[6], **small), (x, edges), (x,),
                 n.StandaloneGraphSageRegressor),
        "hetero": (lambda: n.StandaloneHeteroGraphSageRegressor(4, 2, **small), (x, typed), (x,),
                   n.StandaloneHeteroGraphSageRegressor),
        "hinsage": (lambda: n.StandaloneHinSageRegressor(4, 2, triples, neighbor_samples=[2, 0], **small),
                    (x, node_types, typed), (x,), n.StandaloneHinSageRegressor),
        "node2vec": (lambda: n.StandaloneNode2VecRegressor(dim=6, walks_per_node=2, epochs=1, n_estimators=6),
                     (count, edges), (), n.StandaloneNode2VecRegressor),
    }
    for kind, (make, graph, pgraph, cls) in regressors.items():
        for pair in (False, True):
            for with_dense in (False, True):
                tag = f"standalone.{kind}.{pair}.{with_dense}"
                kw = dict(row_targets=targets if pair else None, dense=dense if with_dense else None)
                model = make()
                record(results, tag + ".fit", lambda: model.fit(*graph, rows, y, **kw))
                record(results, tag + ".predict", lambda: model.predict(*pgraph, rows, **kw))
                path = os.path.join(out_dir, tag + ".json")
                record(results, tag + ".save", lambda: (model.save_artifact_json(path), file_digest(path))[1])
                record(results, tag + ".reload", lambda: cls.load_artifact_json(path).predict(*pgraph, rows, **kw))
    weighted = rng.uniform(0.5, 2.0, len(edges)).tolist()
    model = n.StandaloneNode2VecRegressor(dim=6, walks_per_node=2, epochs=1, n_estimators=6, p=0.5, q=2.0)
    record(results, "standalone.node2vec.weighted", lambda: (model.fit(count, edges, rows, y, edge_weights=weighted),
                                                             model.predict(rows))[1])

    ids = rng.integers(0, 30, 200).astype(np.uint64)
    ey = np.cos(ids.astype(np.float64)) + rng.normal(scale=0.05, size=ids.size)
    edense = rng.normal(size=(ids.size, 2))
    probe = np.array([0, 5, 29, 30, 99], dtype=np.uint64)
    for fallback in ("zero_vector", "global_mean_vector"):
        for with_dense in (False, True):
            tag = f"standalone.embedding.{fallback}.{with_dense}"
            model = n.StandaloneNeuralEmbeddingRegressor(4, fallback=fallback, random_state=3, n_estimators=6)
            d = edense if with_dense else None
            pd = edense[:probe.size] if with_dense else None
            record(results, tag + ".fit", lambda: model.fit(ids, ey, dense=d))
            record(results, tag + ".predict", lambda: model.predict(probe, dense=pd))
            path = os.path.join(out_dir, tag + ".json")
            record(results, tag + ".save", lambda: (model.save_artifact_json(path), file_digest(path))[1])
            record(results, tag + ".reload", lambda: n.StandaloneNeuralEmbeddingRegressor.load_artifact_json(
                path).predict(probe, dense=pd))
    # The design matrix's refusals: uneven or non-finite dense rows, no rows, a dense length mismatch.
    fitted_dense = n.StandaloneNeuralEmbeddingRegressor(4, random_state=3, n_estimators=6)
    fitted_dense.fit(ids, ey, dense=edense)
    fitted_plain = n.StandaloneNeuralEmbeddingRegressor(4, random_state=3, n_estimators=6)
    fitted_plain.fit(ids, ey)
    uneven = edense.tolist()
    uneven[7] = [1.0]
    not_finite = edense.copy()
    not_finite[9, 1] = np.nan
    for label, call in (
            ("fit_uneven", lambda: n.StandaloneNeuralEmbeddingRegressor(4, n_estimators=3).fit(ids, ey, dense=uneven)),
            ("fit_not_finite", lambda: n.StandaloneNeuralEmbeddingRegressor(4, n_estimators=3).fit(
                ids, ey, dense=not_finite)),
            ("fit_short_dense", lambda: n.StandaloneNeuralEmbeddingRegressor(4, n_estimators=3).fit(
                ids, ey, dense=edense[:5])),
            ("predict_none", lambda: fitted_dense.predict(probe[:0], dense=edense[:0])),
            ("predict_none_plain", lambda: fitted_plain.predict(probe[:0])),
            ("predict_not_finite", lambda: fitted_dense.predict(probe, dense=not_finite[5:10])),
            ("predict_short_dense", lambda: fitted_dense.predict(probe, dense=edense[:2])),
            ("predict_uneven", lambda: fitted_dense.predict(probe, dense=[[1.0, 2.0]] * 4 + [[1.0]]))):
        record(results, "standalone.embedding.refused." + label, call)

    pairs = [(0, 1), (3, 7), (17, 2), (5, 5)]
    predictors = {
        "sage": (lambda: n.StandaloneGraphSageLinkPredictor(4, hidden_dims=[5, 3], epochs=3), (x, edges), (x,),
                 n.StandaloneGraphSageLinkPredictor),
        "hetero": (lambda: n.StandaloneHeteroGraphSageLinkPredictor(4, 2, epochs=3), (x, typed), (x,),
                   n.StandaloneHeteroGraphSageLinkPredictor),
        "hinsage": (lambda: n.StandaloneHinSageLinkPredictor(4, 2, triples, epochs=3), (x, node_types, typed), (x,),
                    n.StandaloneHinSageLinkPredictor),
        "node2vec": (lambda: n.StandaloneNode2VecLinkPredictor(dim=6, walks_per_node=2, epochs=2), (count, edges),
                     (), n.StandaloneNode2VecLinkPredictor),
    }
    for kind, (make, graph, pgraph, cls) in predictors.items():
        tag = f"link.{kind}"
        model = make()
        record(results, tag + ".fit", lambda: model.fit(*graph))
        record(results, tag + ".scores", lambda: model.predict_scores(*pgraph, pairs))
        path = os.path.join(out_dir, tag + ".json")
        record(results, tag + ".save", lambda: (model.save_artifact_json(path), file_digest(path))[1])
        record(results, tag + ".reload", lambda: cls.load_artifact_json(path).predict_scores(*pgraph, pairs))
        record(results, tag + ".out_of_range", lambda: model.predict_scores(*pgraph, [(0, 99)]))

    big = 600
    big_edges = ring_edges(big)
    bx = rng.random((big, 4))
    big_rows = [int(i) for i in rng.integers(0, big, 900)]
    big_y = [math.cos(r / 30.0) for r in big_rows]
    model = n.StandaloneGraphSageRegressor(4, epochs=1, n_estimators=6)
    record(results, "standalone.big.sage", lambda: (model.fit(bx, big_edges, big_rows, big_y),
                                                    model.predict(bx, big_rows[:200]))[1])
    model = n.StandaloneNode2VecLinkPredictor(dim=6, walks_per_node=2, epochs=1)
    record(results, "standalone.big.node2vec", lambda: (model.fit(big, big_edges),
                                                        model.predict_scores([(0, 1), (5, 599), (300, 2)]))[1])
    # Dense columns and row targets that do not match the rows.
    bad_rows = {
        "dense_short": dict(dense=dense[:-1]),
        "dense_ragged": dict(dense=[row[: 1 + i % 2] for i, row in enumerate(dense)]),
        "dense_nan": dict(dense=[[math.nan, 1.0]] + dense[1:]),
        "targets_short": dict(row_targets=targets[:-1]),
        "targets_range": dict(row_targets=[count + 5] * len(rows)),
    }
    for label, kw in bad_rows.items():
        model = n.StandaloneGraphSageRegressor(4, **small)
        record(results, f"standalone.fit.{label}", lambda: model.fit(x, edges, rows, y, **kw))
        fitted_model = n.StandaloneNode2VecRegressor(dim=6, walks_per_node=2, epochs=1, n_estimators=6)
        fitted_model.fit(count, edges, rows, y, row_targets=targets, dense=dense)
        record(results, f"standalone.predict.{label}", lambda: fitted_model.predict(
            rows, **{"row_targets": targets, "dense": dense, **kw}))
    record(results, "standalone.unfitted", lambda: n.StandaloneGraphSageRegressor(4).predict(x, rows))
    record(results, "standalone.rows", lambda: n.StandaloneGraphSageRegressor(4, **small).fit(x, edges, rows, y[:-1]))
    record(results, "standalone.bad_file", lambda: n.StandaloneHinSageRegressor.load_artifact_json(
        os.path.join(out_dir, "missing.json")))


# ---- panel ---------------------------------------------------------------------


def panel_frame(series, days, seed, covariates=False, weights=False, first_day=0, scale=1.0):
    from ostrel import ForecastFrame

    rng = np.random.default_rng(seed)
    start = datetime.date(2024, 1, 1)
    rows, row_covariates, sample_weights = [], [], []
    for k in range(series):
        level = 10.0 + 3.0 * k
        for d in range(first_day, first_day + days):
            x = math.sin(0.3 * d + k)
            rows.append((f"s{k}", daily(start, d),
                         scale * (level + 0.05 * d + 2.0 * math.sin(2 * math.pi * d / 7) + 1.5 * x
                                  + rng.normal(scale=0.3))))
            row_covariates.append({"x": x, "z": math.cos(0.2 * d) + 0.1 * k})
            sample_weights.append(1.0 + (d % 3) * 0.5)
    kw = {}
    if covariates:
        kw.update(known_future_covariates=["x"], historical_covariates=["z"], row_covariates=row_covariates)
    if weights:
        kw.update(sample_weights=sample_weights)
    return ForecastFrame(rows, "daily", **kw)


def panel_cases(results):
    from ostrel import _native as n

    base = dict(n_lags=5, epochs=6, seed=4, learning_rate=0.02)
    variants = {
        "linear": dict(),
        "ar": dict(ar_layers=[8]),
        "ar2": dict(ar_layers=[8, 4], n_forecasts=3, quantiles=[0.1, 0.9], loss="quantile"),
        "seasonal": dict(weekly_fourier_order=3, yearly_fourier_order=2, n_changepoints=4,
                         custom_seasonalities=[("m", 30.5, 2, None)], seasonality_mode="multiplicative"),
        "glocal": dict(trend_mode="local", seasonality_global_local="local", weekly_fourier_order=2, local_l2=0.5,
                       ar_layers=[6], loss="l2", weight_decay=1e-3),
        "events": dict(events={"h": [0, 1]}, event_global_local="local", loss="l1", newer_sample_weight=True),
        "no_trend": dict(trend="off", n_lags=0, weekly_fourier_order=2),
    }
    frame = panel_frame(3, 70, 1)
    for label, extra in variants.items():
        tag = f"panel.{label}"
        model = n.NeuralPanelForecaster(**{**base, **extra})
        record(results, tag + ".fit", lambda: model.fit(frame))
        record(results, tag + ".predict", lambda: model.predict(4).to_json())
        record(results, tag + ".quantiles", lambda: model.quantiles_json(4))
        record(results, tag + ".components", lambda: model.components_json(3))
        record(results, tag + ".history", lambda: model.history_components_json())
        record(results, tag + ".metadata", lambda: model.metadata_json())
        record(results, tag + ".to_json", lambda: model.to_json())
        record(results, tag + ".reload", lambda: n.NeuralPanelForecaster.from_json(model.to_json()).predict(4).to_json())

    # Feature columns: a future regressor (known ahead) and a lagged one, with
    # their own networks, sample weights in the frame.
    cov = panel_frame(4, 60, 2, covariates=True, weights=True)
    future = panel_frame(4, 3, 2, covariates=True, first_day=60)
    for label, extra in (("features", dict(future_regressors={"x": "additive"}, lagged_regressors={"z": 3})),
                         ("features_ar", dict(future_regressors={"x": "multiplicative"}, lagged_regressors={"z": 2},
                                              ar_layers=[6], lagged_reg_layers=[4], regressor_global_local="local"))):
        tag = f"panel.{label}"
        model = n.NeuralPanelForecaster(**{**base, **extra})
        record(results, tag + ".fit", lambda: model.fit(cov))
        record(results, tag + ".known", lambda: model.predict_with_known_future(3, future).to_json())
        record(results, tag + ".components", lambda: model.components_json(3, future))
        record(results, tag + ".history", lambda: model.history_components_json())
        record(results, tag + ".to_json", lambda: model.to_json())
        record(results, tag + ".predict", lambda: model.predict(1).to_json())
    # More series and windows than one block of each.
    many = panel_frame(20, 90, 7, scale=2.0)
    for label, extra in (("many", dict(quantiles=[0.25, 0.75])), ("many_ar", dict(ar_layers=[8], n_forecasts=2,
                                                                                   trend_mode="local"))):
        model = n.NeuralPanelForecaster(**base, **extra)
        record(results, f"panel.{label}", lambda: (model.fit(many), model.predict(3).to_json(),
                                                   model.quantiles_json(2), model.history_components_json())[1:])
    for backend in ("cpu", "webgpu"):
        model = n.NeuralPanelForecaster(**base, ar_layers=[8], backend=backend)
        record(results, f"panel.backend.{backend}", lambda: (model.fit(frame), model.predict(3).to_json())[1])
    # Ragged series (different starts and lengths) with covariates missing
    # on some rows, a conditional seasonality and a single-row prediction frame.
    from ostrel import ForecastFrame
    rng = np.random.default_rng(19)
    start = datetime.date(2024, 1, 1)
    rows, covariates, holes = [], [], []
    for k, (first, days) in enumerate(((0, 60), (9, 51), (25, 35), (3, 40))):
        for d in range(first, first + days):
            rows.append((f"r{k}", daily(start, d), 5.0 + k + 0.1 * d + math.sin(d) + rng.normal(scale=0.2)))
            covariates.append({"x": float(d % 7 == 0), "z": math.cos(d / 4.0)})
            holes.append({"x": covariates[-1]["x"]} if d % 5 == k else covariates[-1])
    ragged = ForecastFrame(rows, "daily", known_future_covariates=["x"], historical_covariates=["z"],
                           row_covariates=covariates)
    with_holes = ForecastFrame(rows, "daily", known_future_covariates=["x"], historical_covariates=["z"],
                               row_covariates=holes, allow_missing_covariates=True)
    ragged_future = ForecastFrame([(f"r{k}", daily(start, d), 0.0) for k, d in ((0, 60), (1, 60), (2, 60), (3, 43))],
                                  "daily", known_future_covariates=["x"], historical_covariates=["z"],
                                  row_covariates=[{"x": 1.0, "z": 0.0}] * 4)
    for label, extra in (("ragged", dict(lagged_regressors={"z": 4}, future_regressors={"x": "additive"},
                                         trend_mode="glocal", seasonality_global_local="glocal",
                                         weekly_fourier_order=2, local_l2=0.25)),
                         ("ragged_ar", dict(lagged_regressors={"z": 2}, future_regressors={"x": "additive"},
                                            ar_layers=[5], lagged_reg_layers=[3], regressor_global_local="local",
                                            custom_seasonalities=[("c", 7.0, 2, "x")], newer_sample_weight=True))):
        tag = f"panel.{label}"
        model = n.NeuralPanelForecaster(**{**base, **extra})
        record(results, tag + ".fit", lambda: model.fit(ragged))
        record(results, tag + ".known", lambda: model.predict_with_known_future(1, ragged_future).to_json())
        record(results, tag + ".components", lambda: model.components_json(1, ragged_future))
        record(results, tag + ".history", lambda: model.history_components_json())
        record(results, tag + ".to_json", lambda: model.to_json())
        record(results, tag + ".holes", lambda: n.NeuralPanelForecaster(**{**base, **extra}).fit(with_holes))

    # Refusals of the constructor, the fit, the forecasts and the JSON reader.
    fitted = n.NeuralPanelForecaster(**base)
    fitted.fit(frame)
    text = fitted.to_json()
    refusals = {
        "trend": lambda: n.NeuralPanelForecaster(trend="Linear"),
        "loss": lambda: n.NeuralPanelForecaster(loss="rmse", backend="nope"),
        "quantile": lambda: n.NeuralPanelForecaster(quantiles=[1.5]),
        "layers": lambda: n.NeuralPanelForecaster(ar_layers=[0]),
        "forecasts": lambda: n.NeuralPanelForecaster(n_forecasts=0),
        "backend": lambda: n.NeuralPanelForecaster(backend="quantum"),
        "regressor": lambda: n.NeuralPanelForecaster(**base, future_regressors={"w": "additive"}).fit(frame),
        "lagged": lambda: n.NeuralPanelForecaster(**base, lagged_regressors={"w": 2}).fit(frame),
        "horizon0": lambda: fitted.predict(0).to_json(),
        "known_missing": lambda: fitted.predict_with_known_future(2, panel_frame(3, 1, 1, first_day=70)).to_json(),
        "json_truncated": lambda: n.NeuralPanelForecaster.from_json(text[: len(text) // 2]),
        "json_type": lambda: n.NeuralPanelForecaster.from_json(text.replace('"n_lags": 5', '"n_lags": "5"', 1)),
        "json_trailing": lambda: n.NeuralPanelForecaster.from_json(text + " x"),
        "lane_format": lambda: n.LaneNeuralPanelForecaster(**base).predict_for_lanes(1, ["a:b"]),
        "lane_quantiles": lambda: n.LaneNeuralPanelForecaster(**base).quantiles_json(1),
    }
    for label, fn in refusals.items():
        record(results, f"panel.refuse.{label}", fn)
    record(results, "panel.short", lambda: n.NeuralPanelForecaster(n_lags=50).fit(panel_frame(1, 20, 3)))
    record(results, "panel.unfitted", lambda: n.NeuralPanelForecaster().predict(2))
    record(results, "panel.bad_json", lambda: n.NeuralPanelForecaster.from_json("{}"))

    lanes = ["a:b", "b:a", "a:c", "c:b", "b->c"]
    start = datetime.date(2024, 3, 1)
    rng = np.random.default_rng(23)
    from ostrel import ForecastFrame
    rows = [(lane, daily(start, d), 20.0 + 4 * i + 0.1 * d + 2 * math.sin(d / 3.0) + rng.normal(scale=0.5))
            for i, lane in enumerate(lanes) for d in range(50)]
    lane_frame = ForecastFrame(rows, "daily")
    for label, extra in (("plain", {}), ("ar", dict(ar_layers=[6], quantiles=[0.2, 0.8], embedding_dim=4,
                                                    local_l2=1.0))):
        tag = f"lane.{label}"
        model = n.LaneNeuralPanelForecaster(**base, **extra)
        record(results, tag + ".fit", lambda: model.fit(lane_frame))
        record(results, tag + ".predict", lambda: model.predict(3).to_json())
        record(results, tag + ".for_lanes", lambda: model.predict_for_lanes(3, ["a:b", "c:a", "d:b", "x:y"]).to_json())
        record(results, tag + ".quantiles", lambda: model.quantiles_json(2))
        record(results, tag + ".quantiles_lanes", lambda: model.quantiles_json_for_lanes(2, ["c:a", "b:a"]))
        record(results, tag + ".components", lambda: model.components_json(2))
        record(results, tag + ".history", lambda: model.history_components_json())
        record(results, tag + ".metadata", lambda: model.metadata_json())
    lane_rows, lane_covs = [], []
    for i, lane in enumerate(lanes[:3]):
        for d in range(45):
            lane_rows.append((lane, daily(start, d), 15.0 + 3 * i + math.sin(d / 2.0) + 0.5 * (d % 6 == 0)))
            lane_covs.append({"promo": float(d % 6 == 0)})
    lane_cov = ForecastFrame(lane_rows, "daily", known_future_covariates=["promo"], row_covariates=lane_covs)
    lane_future = ForecastFrame([(lane, daily(start, 45 + d), 0.0) for lane in lanes[:3] for d in range(2)], "daily",
                                known_future_covariates=["promo"], row_covariates=[{"promo": float(d)} for _ in
                                                                                   lanes[:3] for d in range(2)])
    model = n.LaneNeuralPanelForecaster(**base, future_regressors={"promo": "additive"}, ar_layers=[4])
    record(results, "lane.known", lambda: (model.fit(lane_cov), model.predict_with_known_future(2, lane_future).to_json(),
                                           model.components_json(2, lane_future))[1:])
    record(results, "lane.bad_id", lambda: n.LaneNeuralPanelForecaster(**base).fit(panel_frame(2, 30, 4)))

    # A ragged lane panel over more lanes than one block of work, with a
    # known-future row covariate: the generated columns read as series
    # constants, with local, multiplicative and user-declared generated
    # columns; then the cases the rows themselves decide (a row covariate,
    # a lagged regressor or a condition named like a generated column, a lane
    # whose mean is missing).
    rng = np.random.default_rng(29)
    ragged_lanes = [f"o{i % 5}:d{(3 * i) % 7}" for i in range(13)] + ["x->y"]
    r_rows, r_covs, r_future, r_future_covs = [], [], [], []
    for i, lane in enumerate(ragged_lanes):
        first, days = i % 4, 30 + (7 * i) % 17
        for d in range(first, first + days):
            r_rows.append((lane, daily(start, d), 10.0 + i + 0.2 * d * (i % 3) + math.sin(d / 2.0 + i)
                           + rng.normal(scale=0.3)))
            r_covs.append({"promo": float((d + i) % 5 == 0), "temp": math.cos(d / 5.0)})
        for d in range(first + days, first + days + 3):
            r_future.append((lane, daily(start, d), 0.0))
            r_future_covs.append({"promo": float(d % 2), "temp": 0.5})
    roles = dict(known_future_covariates=["promo", "temp"])
    r_frame = ForecastFrame(r_rows, "daily", row_covariates=r_covs, **roles)
    r_known = ForecastFrame(r_future, "daily", row_covariates=r_future_covs, **roles)
    unseen = ["o1:d3", "o9:d3", "o1:d9", "q:r", "x->y"]
    for label, extra in (
            ("plain", dict(ar_layers=[4], n_forecasts=2, embedding_dim=3)),
            ("constants", dict(future_regressors={"promo": "additive", "temp": "multiplicative"}, ar_layers=[5],
                               epochs=3, embedding_dim=3)),
            ("local", dict(future_regressors={"promo": "additive", "lane_embedding_1": "multiplicative"},
                           regressor_global_local="glocal", trend_mode="glocal", local_l2=0.5,
                           quantiles=[0.1, 0.9], embedding_dim=2)),
            ("lagged_clash", dict(lagged_regressors={"lane_graph_origin_hash": 2}, lagged_reg_layers=[3],
                                  embedding_dim=2)),
            ("condition_clash", dict(custom_seasonalities=[("c", 7.0, 1, "lane_graph_destination_hash")],
                                     embedding_dim=2))):
        tag = f"lane.ragged.{label}"
        model = n.LaneNeuralPanelForecaster(**{**base, **extra})
        record(results, tag + ".fit", lambda: model.fit(r_frame))
        record(results, tag + ".predict", lambda: model.predict(3).to_json())
        record(results, tag + ".known", lambda: model.predict_with_known_future(3, r_known).to_json())
        record(results, tag + ".for_lanes", lambda: model.predict_for_lanes(2, unseen).to_json())
        record(results, tag + ".quantiles_lanes", lambda: model.quantiles_json_for_lanes(2, unseen))
        record(results, tag + ".components", lambda: model.components_json(3, r_known))
        record(results, tag + ".history", lambda: model.history_components_json())
        record(results, tag + ".metadata", lambda: model.metadata_json())
    # Enough in-sample residuals (24 lanes x 500 windows x 7 steps) for the
    # quantile offsets to come from the sort in blocks.
    long_lanes = ForecastFrame([(f"p{i % 6}:q{i}", daily(start, d), 30.0 + i + 5 * math.sin(d / 7.0 + i)
                                 + rng.normal(scale=1.0)) for i in range(24) for d in range(510)], "daily")
    model = n.LaneNeuralPanelForecaster(**{**base, "epochs": 1}, n_forecasts=7, quantiles=[0.05, 0.3, 0.9],
                                        ar_layers=[6], embedding_dim=2)
    record(results, "lane.long", lambda: (model.fit(long_lanes), model.quantiles_json(3),
                                          model.quantiles_json_for_lanes(2, ["p1:q7", "p9:q1"]))[1:])
    clash = ForecastFrame(r_rows, "daily", row_covariates=[{**c, "lane_embedding_0": 3.0} for c in r_covs], **roles)
    model = n.LaneNeuralPanelForecaster(**base, embedding_dim=2)
    record(results, "lane.ragged.row_clash", lambda: (model.fit(clash), model.predict(2).to_json(),
                                                      model.history_components_json(), model.metadata_json())[1:])
    holes = [(lane, t, float("nan") if k == 40 else y) for k, (lane, t, y) in enumerate(r_rows)]
    for label, kw in (("missing_target", {}), ("missing_both", dict(allow_missing_covariates=True))):
        record(results, f"lane.ragged.{label}", lambda: n.LaneNeuralPanelForecaster(**base, embedding_dim=2).fit(
            ForecastFrame(holes, "daily", allow_missing_targets=True, **kw)))


# ---- nbeats --------------------------------------------------------------------


def nbeats_cases(results):
    from ostrel import _native as n

    frame = panel_frame(3, 120, 5)
    for cls, extra in (("NBeatsForecaster", {}), ("NHiTSForecaster", {"pooling_size": 3})):
        for backend in ("cpu", "webgpu"):
            for size in (6, 12):
                tag = f"{cls}.{backend}.{size}"
                model = getattr(n, cls)(input_size=size, hidden_size=12, epochs=4, backend=backend, **extra)
                record(results, tag + ".fit", lambda: model.fit(frame))
                record(results, tag + ".predict", lambda: model.predict(9).to_json())
                record(results, tag + ".metadata", lambda: model.metadata_json())
        record(results, f"{cls}.short", lambda: getattr(n, cls)(input_size=200).fit(frame))
        record(results, f"{cls}.unfitted", lambda: getattr(n, cls)().predict(3))
    record(results, "nbeats.wide", lambda: n.NBeatsForecaster(input_size=1 << 40, hidden_size=1 << 40))


# ---- deep ----------------------------------------------------------------------


def deep_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(31)
    ids = ["a", "b", "c", "d"]
    pair_rows = []
    for i in range(60):
        s, t = ids[i % 4], ids[(i * 3 + 1) % 4]
        pair_rows.append({"source_id": s, "target_id": t, "timestamp": 1_700_000_000 + i * 3600,
                          "features": [float(i % 5), float(rng.normal())],
                          "target": 1.0 + (i % 4) + 0.1 * (i % 5) + 0.05 * float(rng.normal())})
    pairs = json.dumps(pair_rows)
    probe = json.dumps(pair_rows[:10] + [{"source_id": "z", "target_id": "a", "features": [1.0, 0.0]}])
    record(results, "pair.default", lambda: n.deep_directional_pair_predict_value(pairs))
    for label, options in (("none", None), ("mlp", {"architecture": "pair_embedding_mlp", "epochs": 15, "seed": 3}),
                           ("mlp_dims", {"architecture": "pair_embedding_mlp", "epochs": 8, "embedding_dim": 3,
                                         "hidden_dim": 5, "pair_bucket_count": 7})):
        text = None if options is None else json.dumps(options)
        record(results, f"pair.{label}.fit", lambda: n.deep_directional_pair_fit_value(pairs, text))
        record(results, f"pair.{label}.predict", lambda: n.deep_directional_pair_predict_artifact_value(
            n.deep_directional_pair_fit_value(pairs, text), probe))

    features = rng.normal(size=(80, 3))
    labels = (features @ [1.0, -0.5, 0.25] + 0.3 * rng.normal(size=80) > 0).astype(float)
    ftext = json.dumps(features.tolist())
    for backend in ("cpu", "webgpu"):
        record(results, f"event.{backend}.fit", lambda: n.deep_event_outcome_fit_value(ftext, labels.tolist(),
                                                                                        backend=backend))
        record(results, f"event.{backend}.predict", lambda: n.deep_event_outcome_predict_value(
            n.deep_event_outcome_fit_value(ftext, labels.tolist(), backend=backend), ftext))

    response = []
    for i in range(40):
        x = [float(rng.normal()), float(rng.normal())]
        value = 1.0 + (i % 5)
        response.append({"features": x, "candidate_value": value, "group_id": f"g{i % 4}", "candidate_id": f"c{i}",
                         "response": 0.5 * x[0] - 0.25 * x[1] + 0.1 * value})
    binary = [dict(r, response=float(r["response"] > 0)) for r in response]
    for label, rows, kind, monotone in (("continuous", response, "continuous", None),
                                        ("increasing", response, "continuous", "increasing"),
                                        ("binary", binary, "binary", "decreasing")):
        text = json.dumps(rows)
        for backend in ("cpu", "webgpu"):
            tag = f"response.{label}.{backend}"
            record(results, tag + ".fit", lambda: n.deep_response_curve_fit_value(text, kind, monotone=monotone,
                                                                                  backend=backend))
            record(results, tag + ".predict", lambda: n.deep_response_curve_predict_value(
                n.deep_response_curve_fit_value(text, kind, monotone=monotone, backend=backend), text))

    residual = [{"baseline_value": 10.0 + i, "actual_value": 10.5 + i + 0.2 * (i % 3) + 0.1 * float(rng.normal()),
                 "features": [float(i % 3), 1.0, float(rng.normal())]} for i in range(30)]
    residual += [{"baseline_value": 5.0, "features": [1.0, 0.0, 0.5]}]
    rtext = json.dumps(residual)
    record(results, "residual.fit", lambda: n.deep_service_residual_fit_value(rtext))
    record(results, "residual.predict", lambda: n.deep_service_residual_predict_value(
        n.deep_service_residual_fit_value(rtext), rtext))

    panel = [[float(t % 5) + e * 0.5 + 0.1 * t + 0.05 * math.sin(t * e) for e in range(4)] for t in range(30)]
    for lookback, horizon in ((4, 2), (6, 3), (1, 1)):
        tag = f"entity.{lookback}.{horizon}"
        ptext = json.dumps(panel)
        record(results, tag + ".fit", lambda: n.deep_temporal_entity_fit_value(ptext, lookback, horizon))
        for steps in (0, 5):
            record(results, f"{tag}.predict{steps}", lambda: n.deep_temporal_entity_predict_value(
                n.deep_temporal_entity_fit_value(ptext, lookback, horizon), steps))

    field = (rng.normal(size=(6, 5)) + 2.0).tolist()
    coords = rng.uniform(size=(5, 2)).tolist()
    edges = [(0, 1, 1.0), (1, 2, 0.5), (2, 3, 0.25), (3, 4, 2.0), (4, 0, 0.75), (1, 3, 1.5)]
    exog = json.dumps(rng.normal(size=(6, 5)).tolist())
    for label, ex, smoothing, scale in (("plain", "[]", 0.3, 1.0), ("exog", exog, 0.7, 2.5)):
        record(results, f"operator.{label}", lambda: n.deep_graph_neural_operator_predict_value(
            json.dumps(field), json.dumps(coords), edges, ex, smoothing, scale))
    # Rows times edges past the device gate: the diffusion runs on the compute service.
    big_field = json.dumps((rng.normal(size=(160, 90)) + 1.0).tolist())
    big_coords = json.dumps(rng.uniform(size=(90, 2)).tolist())
    big_edges = [(i, (i * 7 + 3) % 90, 0.2 + 0.01 * (i % 13)) for i in range(90)] + [
        (i, (i + 1) % 90, -0.3) for i in range(60)]
    for backend in ("cpu", "webgpu"):
        record(results, f"operator.large.{backend}", lambda: n.deep_graph_neural_operator_predict_value(
            big_field, big_coords, big_edges, "[]", 0.4, 1.0, backend=backend))
    record(results, "operator.benchmark", lambda: n.deep_neural_operator_synthetic_benchmark_value())

    choices = []
    for d in range(4):
        for c in range(5):
            row = {"decision_id": f"d{d}", "candidate_id": f"c{c}", "candidate_value": float(c + d),
                   "utility": float(rng.normal())}
            if c % 2:
                row["nest_id"] = f"n{c % 3}"
            if c == d:
                row["chosen"] = True
            choices.append(row)
    ctext = json.dumps(choices)
    for label, kw in (("default", {}), ("cold", {"temperature": 0.2}), ("increasing", {"monotone_candidate_value": "increasing"}),
                      ("decreasing", {"monotone_candidate_value": "decreasing", "temperature": 3.0}),
                      ("webgpu", {"backend": "webgpu"})):
        record(results, f"choice.{label}", lambda: n.deep_choice_set_transformer_report_value(ctext, **kw))

    candidates = [{"decision_id": f"d{d}", "candidate_id": f"c{c}", "candidate_value": float(c),
                   "expected_value": float(rng.normal()), "risk_score": float(rng.uniform(0, 2))}
                  for d in range(3) for c in range(4)]
    dtext = json.dumps(candidates)
    for label, constraints, fallback, kw in (
            ("plain", {}, "best_available", {}),
            ("risk", {"max_risk_score": 1.0}, "keep_best", {"risk_aversion": 0.5}),
            ("strict", {"max_risk_score": 0.01}, "raise", {})):
        record(results, f"decision.{label}", lambda: n.deep_constrained_decision_select_value(
            dtext, "expected_value", json.dumps(constraints), fallback, **kw))

    # Backend reports (the dispatch report without its timing).
    record(results, "backends", lambda: (n.deep_available_backends_value(), n.graph_st_available_backends_value(),
                                         n.accelerator_capabilities_value()))
    for backend in ("cpu", "webgpu"):
        for size in (0, 10, 70000):
            def report(backend=backend, size=size):
                doc = json.loads(n.deep_backend_dispatch_report_value(backend, size))
                doc.pop("elapsed_ms", None)
                return json.dumps(doc)
            record(results, f"dispatch.{backend}.{size}", report)

    # Graph utility functions.
    gnodes = 9
    gedges = [(i, (i * 4 + 1) % gnodes) for i in range(gnodes)] + [(0, 5), (5, 0), (3, 3)]
    gemb = rng.normal(size=(gnodes, 3)).tolist()
    gweights = rng.uniform(0.1, 3.0, len(gedges)).tolist()
    gtimes = rng.uniform(0, 30, len(gedges)).tolist()
    record(results, "graph.directional", lambda: n.graph_compute_directional_features(gnodes, gedges, gemb))
    record(results, "graph.directional.weighted", lambda: n.graph_compute_directional_features(
        gnodes, gedges, gemb, edge_weights=gweights, edge_timestamps=gtimes, feature_prefix="od",
        requested_features=["od_flow_imbalance_ratio", "od_directed_temporal_drift", "od_source_target_embedding",
                            "od_nope"]))
    record(results, "graph.directional.unknown", lambda: n.graph_compute_directional_features(
        gnodes, gedges, gemb, requested_features=["nope"]))
    typed_edges = [("a", "b", "ships"), ("b", "c", "ships"), ("a:b", "c", "ships"), ("c", "a", "returns")]
    record(results, "graph.pairs", lambda: n.graph_materialize_source_target_pair_nodes(typed_edges))
    record(results, "graph.pairs.options", lambda: n.graph_materialize_source_target_pair_nodes(
        typed_edges[:2], source_to_pair_relation="s", pair_to_target_relation="t", pair_node_prefix="p",
        include_original_edges=False))
    record(results, "graph.pairs.clash", lambda: n.graph_materialize_source_target_pair_nodes(
        [("a:b", "c", "r"), ("a", "b:c", "r")]))
    edge_types = [("user", "buys", "item"), ("item", "bought_by", "user")]
    record(results, "graph.metapath", lambda: n.graph_validate_directed_metapath(
        ["user", "buys", "item", "bought_by", "user"], edge_types))
    record(results, "graph.metapath.bad", lambda: n.graph_validate_directed_metapath(
        ["user", "bought_by", "item"], edge_types))

    # Refusals.
    record(results, "refuse.pair", lambda: n.deep_directional_pair_fit_value("[]"))
    record(results, "refuse.event", lambda: n.deep_event_outcome_fit_value("[[1.0]]", [2.0]))
    record(results, "refuse.entity", lambda: n.deep_temporal_entity_fit_value(json.dumps(panel), 28, 4))
    record(results, "refuse.choice", lambda: n.deep_choice_set_transformer_report_value(ctext, temperature=1e-300))
    record(results, "refuse.response", lambda: n.deep_response_curve_fit_value("[{}]", "continuous"))


# ---- accelerator ---------------------------------------------------------------


def accelerator_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(37)

    def f32(a):
        return np.asarray(a, dtype=np.float32).tolist()

    nodes, channels, blocks = 40, 3, 4
    indptr, indices = [0], []
    for _ in range(nodes):
        k = int(rng.integers(0, 5))
        indices.extend(int(j) for j in rng.integers(0, nodes, size=k))
        indptr.append(len(indices))
    weights = f32(rng.uniform(0.1, 1.0, len(indices)))
    values = f32(rng.normal(size=blocks * nodes * channels))
    grad = f32(rng.normal(size=blocks * nodes * channels))
    logits = f32(rng.normal(size=len(indices)) * 3)
    softmax = n.accelerator_csr_row_softmax_value(indptr, logits, "cpu")
    sgrad = f32(rng.normal(size=len(indices)))
    rows, width = 30, 16
    x = f32(rng.normal(size=(rows, width)))
    w = f32(rng.normal(size=width * 6))
    b = f32(rng.normal(size=6))
    xd = rng.normal(size=(25, 4)).tolist()
    emb = f32(rng.normal(size=(20, 5)))
    pairs = [(int(a), int(c)) for a, c in rng.integers(0, 20, size=(30, 2))]
    p, m, v, g = (f32(rng.normal(size=50)) for _ in range(4))
    v = [abs(t) for t in v]
    mlp_x = f32(rng.normal(size=(40, 3)))
    mlp_y = f32(rng.normal(size=40))
    mlp_p = f32(rng.normal(scale=0.3, size=5 * 3 + 2 * 5 + 1))
    graph = dict(initial_values=[0.0, 1.5, 0.0, 0.0, 0.0, -2.0, 0.0, 0.0], opcodes=[1, 0, 3, 1, 2, 0, 2, 3],
                 left=[0, 0, 0, 0, 2, 0, 4, 6], right=[0, 0, 1, 0, 3, 0, 5, 6])
    ln_values = f32(rng.normal(size=rows * width) * 4)
    gamma, beta = f32(rng.normal(size=width)), f32(rng.normal(size=width))
    smooth_values = rng.normal(size=nodes).tolist()
    cases = {
        "dense": lambda be: n.accelerator_dense_layer_value(x, w, b, be),
        "affine": lambda be: n.accelerator_affine_scores_value(xd, [0.1, -0.2, 0.3, 0.0], [1.0, 0.5, -0.25, 2.0],
                                                               rng_intercepts, be),
        "pair_sigmoid": lambda be: n.accelerator_pair_sigmoid_scores_value(emb, pairs, be),
        "adamw": lambda be: n.accelerator_adamw_step_value(p, m, v, g, 7, 0.01, 0.1, be),
        "tanh_mlp": lambda be: n.accelerator_train_tanh_mlp_value(mlp_x, mlp_y, 5, 3, 0.05, mlp_p, be),
        "diffusion": lambda be: n.accelerator_csr_diffusion_value(indptr, indices, weights, values, channels, be),
        "diffusion_back": lambda be: n.accelerator_csr_diffusion_backward_value(indptr, indices, weights, values, grad,
                                                                                channels, be),
        "softmax": lambda be: n.accelerator_csr_row_softmax_value(indptr, logits, be),
        "softmax_back": lambda be: n.accelerator_csr_row_softmax_backward_value(indptr, softmax, sgrad, be),
        "layer_norm": lambda be: n.accelerator_layer_norm_value(ln_values, gamma, beta, rows, width, be),
        "scalar_graph": lambda be: n.accelerator_scalar_graph_value(
            [2.0, 0.5, 0, 0, 0, 0, 0, 0, 0], [0, 0, 4, 5, 6, 7, 8, 9, 10], [0, 0, 0, 0, 0, 0, 0, 0, 2],
            [0, 0, 1, 0, 0, 0, 0, 0, 1], be),
        "scalar_graph_step": lambda be: n.accelerator_scalar_graph_train_step_value(
            graph["initial_values"], graph["opcodes"], graph["left"], graph["right"], [0, 0, 0, 1, 0, 0, 0, 0], 7,
            [0.5, -0.25], [0.01, 0.0], [0.001, 0.002], 3, 0.1, 0.01, be),
        "distances": lambda be: n.accelerator_pairwise_squared_distances_value(emb[:12], emb[8:], be),
        # empty sides (rows of zeros, or no rows) and ragged rows
        "distances_no_right": lambda be: n.accelerator_pairwise_squared_distances_value(emb[:3], [], be),
        "distances_no_left": lambda be: n.accelerator_pairwise_squared_distances_value([], emb[:3], be),
        "distances_ragged": lambda be: n.accelerator_pairwise_squared_distances_value([[1.0, 2.0], [3.0]], emb[:2], be),
        "dense_ragged": lambda be: n.accelerator_dense_layer_value([[1.0, 2.0], [3.0]], [1.0, 1.0], [0.0], be),
        "dense_one_column": lambda be: n.accelerator_dense_layer_value(x, w[:width], [0.5], be),
        "smooth": lambda be: n.accelerator_graph_smooth_value(indptr, indices, weights, smooth_values, 0.7, 5, be),
        # refusals
        "bad_csr": lambda be: n.accelerator_csr_diffusion_value([0, 1], [5], [1.0], [1.0], 1, be),
        "bad_adamw": lambda be: n.accelerator_adamw_step_value(p, m, v, g, 0, 0.01, 0.1, be),
        "bad_norm": lambda be: n.accelerator_layer_norm_value(ln_values, gamma, beta, rows, width + 1, be),
        "bad_graph": lambda be: n.accelerator_scalar_graph_value([1.0], [12], [0], [0], be),
    }
    rng_intercepts = rng.normal(size=25).tolist()
    for backend in ("cpu", "webgpu"):
        for name, fn in cases.items():
            record(results, f"accelerator.{name}.{backend}", lambda: fn(backend))
    # NumPy inputs: float32 and float64, C-ordered, Fortran-ordered and strided views.
    xa = np.asarray(x, dtype=np.float32)
    wide_x = np.repeat(xa, 2, axis=1)
    views = {"np32": xa, "np64": xa.astype(np.float64), "fortran": np.asfortranarray(xa), "strided": wide_x[:, ::2],
             "rows": np.asarray(f32(rng.normal(size=(60, width))), dtype=np.float32)[::2]}
    for label, arr in views.items():
        for backend in ("cpu", "webgpu"):
            record(results, f"accelerator.dense.{label}.{backend}", lambda: n.accelerator_dense_layer_value(
                arr, np.asarray(w, dtype=np.float32), tuple(b), backend))
            record(results, f"accelerator.distances.{label}.{backend}",
                   lambda: n.accelerator_pairwise_squared_distances_value(arr, arr[:7], backend))
    for backend in ("cpu", "webgpu"):
        record(results, f"accelerator.diffusion.np.{backend}", lambda: n.accelerator_csr_diffusion_value(
            np.asarray(indptr, dtype=np.int64), np.asarray(indices, dtype=np.uint64), np.asarray(weights, np.float32),
            np.asarray(values, np.float32), channels, backend))
        record(results, f"accelerator.layer_norm.np.{backend}", lambda: n.accelerator_layer_norm_value(
            np.asarray(ln_values, np.float32).reshape(rows, width)[:, :].ravel(), np.asarray(gamma), np.asarray(beta),
            rows, width, backend))
    # Past the offload threshold, where an accelerated backend takes over.
    big = f32(rng.normal(size=(600, 32)))
    big_w = f32(rng.normal(size=32 * 16))
    for backend in ("cpu", "webgpu", "auto"):
        record(results, f"accelerator.dense_big.{backend}", lambda: n.accelerator_dense_layer_value(
            big, big_w, [0.0] * 16, backend))
    for backend, operation in (("cpu", "dense"), ("webgpu", "dense"), ("webgpu", "tanh_mlp_training")):
        for size in (0, 16383, 16384, 1 << 40):
            record(results, f"accelerator.decision.{backend}.{operation}.{size}", lambda: n.accelerator_workload_decision_value(
                backend, operation, size, 16384))


# ---- graph_st ------------------------------------------------------------------


def graph_frame(t=30, nodes=5, horizon=2, frequency="weekly", extras=False, seed=41, roles=("price", "time_of_day"),
                fortran=False):
    from ostrel import _native as n

    rng = np.random.default_rng(seed)
    x = np.arange(t, dtype=float)[:, None]
    target = (10.0 + 3.0 * np.sin(0.7 * x + np.arange(nodes)[None, :]) + 0.5 * np.arange(nodes)[None, :]
              + 0.2 * rng.normal(size=(t, nodes)))
    indptr, indices, data = [0], [], []
    for i in range(nodes):
        for j in ((i + 1) % nodes, (i + 2) % nodes):
            indices.append(j)
            data.append(float(rng.uniform(0.5, 1.5)))
        indptr.append(len(indices))
    kw = {}
    if extras:
        covariates = rng.normal(size=(t, nodes, 2))
        covariates[:, :, 1] = (np.arange(t)[:, None] % 24) / 24.0
        kw = dict(covariates=covariates, covariate_roles=list(roles) if roles else None,
                  owner_mask=[i % 2 == 0 for i in range(nodes)],
                  target_mask=rng.uniform(size=(t, nodes)) > 0.1,
                  imputed_mask=rng.uniform(size=(t, nodes)) < 0.05,
                  target_weights=rng.uniform(0.5, 2.0, size=(t, nodes)))
    if fortran:
        target = np.asfortranarray(target)
        kw = {k: np.asfortranarray(v) if isinstance(v, np.ndarray) else v for k, v in kw.items()}
    return n.GraphTemporalFrame.from_numpy(
        node_ids=[f"n{i}" for i in range(nodes)], timestamps=list(range(t)), target=target, indptr=indptr,
        indices=indices, data=data, horizon=horizon, frequency=frequency, **kw)


def graph_st_cases(results, out_dir):
    from ostrel import _native as n

    frames = {"plain": graph_frame(), "extras": graph_frame(extras=True)}
    for label, frame in frames.items():
        record(results, f"frame.{label}", lambda: (frame.node_ids, frame.horizon, frame.frequency))

    def run(tag, model, frame, cls, horizon=3, score=True):
        record(results, tag + ".fit", lambda: model.fit(frame))
        record(results, tag + ".predict", lambda: model.predict(horizon))
        record(results, tag + ".to_json", lambda: model.to_json())
        path = os.path.join(out_dir, tag + ".json")
        record(results, tag + ".save", lambda: (model.save(path), file_digest(path))[1])
        record(results, tag + ".reload", lambda: cls.load(path).predict(horizon))
        record(results, tag + ".from_json", lambda: cls.from_json(model.to_json()).predict(horizon))
        if score:
            record(results, tag + ".score", lambda: model.score([[1.0] * 5, [2.0] * 5]))

    for label, frame in frames.items():
        run(f"dcrnn.{label}", n.DCRNNForecaster(diffusion_steps=2, hidden_size=6, epochs=5), frame,
            n.DCRNNForecaster, score=False)
        model = n.DCRNNForecaster(epochs=3)
        record(results, f"dcrnn.{label}.backtest", lambda: model.backtest(frame, 20))
        run(f"wavenet.{label}", n.GraphWaveNetForecaster(lookback=4, dilation_depth=2, epochs=3), frame,
            n.GraphWaveNetForecaster)
        run(f"staeformer.{label}", n.STAEformerForecaster(lookback=4, attention_heads=2, epochs=3), frame,
            n.STAEformerForecaster)
        run(f"delay.{label}", n.PropagationDelayGraphForecaster(horizon=2), frame, n.PropagationDelayGraphForecaster)
        delays = [1 + (e % 3) for e in range(10)]
        model = n.PropagationDelayGraphForecaster(horizon=2, edge_delay_prior=delays, ridge=0.01)
        record(results, f"delay.{label}.prior", lambda: (model.fit(frame), model.predict(2),
                                                         model.edge_delay_sensitivity())[1:])

    small = dict(lookback=4, hidden_size=4, attention_heads=2, graph_order=2, experts=2, periodicity=2,
                 recent_window=2, epochs=2, batch_size=2, learning_rate=0.01)
    profiles = ["heterogeneous_moe", "efficient_high_order", "long_short_fusion", "gated_graph_temporal",
                "spatial_shift_graphon_moe"]
    calibration = np.random.default_rng(43).normal(10.0, 1.0, size=(3, 2, 5))
    for profile in profiles:
        for label, frame in frames.items():
            tag = f"gt.{profile}.{label}"
            model = n.PaperGraphTransformerForecaster(profile, **small)
            record(results, tag + ".architecture", lambda: model.architecture_json())
            run(tag, model, frame, n.PaperGraphTransformerForecaster)
            record(results, tag + ".median", lambda: model.predict_median(3))
            record(results, tag + ".owned", lambda: model.predict_owned(2))
            record(results, tag + ".history", lambda: model.historical_fits())
            record(results, tag + ".edges", lambda: model.edge_diagnostics_json())
            record(results, tag + ".inventory", lambda: model.parameter_inventory_json())
            record(results, tag + ".memory", lambda: model.memory_telemetry_json())
            record(results, tag + ".conformal", lambda: model.predict_conformal_json(
                2, calibration.tolist(), (calibration + 0.3).tolist(), alpha=0.2))
        # A larger configuration on a longer frame, and a checkpointed fit.
        tag = f"gt.{profile}.wide"
        model = n.PaperGraphTransformerForecaster(profile, lookback=6, hidden_size=8, attention_heads=4,
                                                  graph_order=1, experts=3, periodicity=4, recent_window=4, epochs=2,
                                                  batch_size=5, weight_decay=1e-3)
        run(tag, model, graph_frame(t=40, nodes=6, horizon=3, seed=47), n.PaperGraphTransformerForecaster,
            score=False)
        path = os.path.join(out_dir, tag + ".ckpt")
        model = n.PaperGraphTransformerForecaster(profile, **small)
        record(results, tag + ".checkpointed", lambda: (model.fit_checkpointed(frames["plain"], path),
                                                        model.predict(2))[1])
    for backend in ("webgpu",):
        model = n.PaperGraphTransformerForecaster("heterogeneous_moe", **small, backend=backend)
        record(results, f"gt.backend.{backend}", lambda: (model.fit(frames["plain"]), model.predict(2))[1])
    record(results, "gt.unknown", lambda: n.PaperGraphTransformerForecaster("moe"))
    record(results, "gt.unfitted", lambda: n.PaperGraphTransformerForecaster("gated_graph_temporal").predict(1))
    record(results, "gt.lookback", lambda: n.PaperGraphTransformerForecaster(
        "gated_graph_temporal", **{**small, "lookback": 40}).fit(frames["plain"]))
    record(results, "frame.refused", lambda: graph_frame(t=2, horizon=3))
    record(results, "gt.no_roles", lambda: n.PaperGraphTransformerForecaster("gated_graph_temporal", **small).fit(
        graph_frame(extras=True, roles=None)))

    graph_st_more_cases(results, out_dir, small)
    market_cases(results, out_dir)


def graph_st_more_cases(results, out_dir, small):
    from ostrel import _native as n

    P = n.PaperGraphTransformerForecaster
    profiles = ["heterogeneous_moe", "efficient_high_order", "long_short_fusion", "gated_graph_temporal",
                "spatial_shift_graphon_moe"]
    # Every profile on the webgpu backend.
    for profile in profiles:
        model = P(profile, **small, backend="webgpu")
        record(results, f"gt.webgpu.{profile}", lambda: (model.fit(graph_frame()), model.predict(2),
                                                         model.memory_telemetry_json())[1:])
    # Tape sizes of fits too large for the machine: the refusal names the
    # exact byte count, so it pins the recorder's node count per profile.
    rng = np.random.default_rng(53)
    big_nodes, big_steps = 3000, 400
    target = 10.0 + np.sin(np.arange(big_steps)[:, None] / 5.0 + np.arange(big_nodes)[None, :])
    indptr, indices = [0], []
    for i in range(big_nodes):
        indices.extend(sorted({(i + 1) % big_nodes, int(rng.integers(big_nodes))}))
        indptr.append(len(indices))
    big = n.GraphTemporalFrame.from_numpy(
        node_ids=[f"n{i}" for i in range(big_nodes)], timestamps=list(range(big_steps)), target=target,
        indptr=indptr, indices=indices, data=[1.0] * len(indices), horizon=2, frequency="weekly")
    # Each of these needs at least nine times this machine's memory.
    with address_space_cap():
        for profile in profiles:
            for i, kw in enumerate((dict(lookback=300, hidden_size=64, attention_heads=4, batch_size=32),
                                    dict(lookback=96, hidden_size=64, attention_heads=8, graph_order=3, experts=5,
                                         recent_window=12, batch_size=7, periodicity=12),
                                    dict(lookback=200, hidden_size=32, attention_heads=2, graph_order=1, experts=1,
                                         recent_window=24, batch_size=1, periodicity=2))):
                record(results, f"gt.tape.{profile}.{i}", lambda: P(profile, epochs=1, **kw).fit(big))

    # Shard files and a shard round.
    identity = json.dumps(dict(backbone_id="backbone", equipment_category="pump", target_unit="kW",
                               node_registry_fingerprint="registry-0", graph_cutoff="2024-01-01",
                               shard_policy_fingerprint="policy-a", epoch=1))
    frame = graph_frame()
    model = P("long_short_fusion", **small)
    model.fit(frame)
    local, shared, manifest = (os.path.join(out_dir, f"shard.{k}.json") for k in ("local", "shared", "manifest"))
    record(results, "gt.shard.pair", lambda: (model.save_shard_pair(local, shared, manifest),
                                              [file_digest(p) for p in (local, shared, manifest)])[1])
    record(results, "gt.shard.load_pair", lambda: P.load_shard_pair(local, shared, manifest).predict(2))
    only = os.path.join(out_dir, "shard.only.json")
    record(results, "gt.shard.local", lambda: (model.save_local(only), file_digest(only))[1])
    record(results, "gt.shard.load", lambda: P.load_shard(only, shared).predict(2))
    for phase in ("supervised", "both"):
        rounder = P("long_short_fusion", **small)
        ck = os.path.join(out_dir, f"shard.{phase}.ckpt")
        shared_state = os.path.join(out_dir, f"shard.{phase}.state.json")
        record(results, f"gt.shard.round.{phase}", lambda: rounder.fit_shard_round(
            frame, shared_state, ck, identity, 1.5, phase=phase))
        record(results, f"gt.shard.round.{phase}.predict", lambda: rounder.predict(2))
        record(results, f"gt.shard.round.{phase}.reduce", lambda: P.reduce_shard_rounds(
            [rounder.fit_shard_round(frame, shared_state, ck + "2", identity, 1.5, phase=phase)], 0))

    # Larger frames for the closed-form models (parallel and blocked paths),
    # and the same frame from Fortran-ordered arrays.
    wide = graph_frame(t=80, nodes=600, horizon=3, extras=True, seed=59)
    for label, model in (("dcrnn", n.DCRNNForecaster(epochs=4, hidden_size=8)),
                         ("wavenet", n.GraphWaveNetForecaster(lookback=6, epochs=2)),
                         ("staeformer", n.STAEformerForecaster(lookback=6, attention_heads=2, epochs=2)),
                         ("delay", n.PropagationDelayGraphForecaster(horizon=3))):
        record(results, f"wide.{label}", lambda: (model.fit(wide), model.predict(3), model.to_json())[1:])
    c_order = graph_frame(extras=True, seed=61)
    f_order = graph_frame(extras=True, seed=61, fortran=True)
    for label, frame in (("c", c_order), ("f", f_order)):
        model = n.STAEformerForecaster(lookback=4, attention_heads=2, epochs=2)
        record(results, f"order.{label}", lambda: (model.fit(frame), model.predict(2))[1])


def market_cases(results, out_dir):
    from ostrel import _native as n

    rng = np.random.default_rng(3)
    lanes, steps = 6, 60
    ids = ["ab", "ba", "ac", "ca", "bc", "cb"]
    primary = rng.uniform(50, 150, lanes) * np.exp(
        0.05 * rng.normal(size=(steps, lanes)) + 0.1 * np.sin(np.arange(steps)[:, None] * 2 * np.pi / 7))
    missing = rng.uniform(size=(steps, lanes)) < 0.1
    missing[:, 0] = False
    primary[missing] = np.nan
    labels = [{"lane_id": "ab", "timestamp": t, "shift": s, "version": "v"}
              for t, s in [(10, "market"), (20, "market"), (30, "no_shift"), (40, "no_shift")]]
    mix = rng.uniform(size=(steps, lanes, 2)).tolist()
    frame = n.MarketPanelFrame(
        ids, list(range(steps)), ["rate", "volume"], primary.tolist(),
        rng.poisson(5, size=(steps, lanes)).astype(float).tolist(), [x[0] for x in ids], [x[1] for x in ids],
        [[0.0, 0.0, 1.0, 1.0], [1.0, 1.0, 0.0, 0.0], [0.0, 0.0, 2.0, 0.5], [2.0, 0.5, 0.0, 0.0],
         [1.0, 1.0, 2.0, 0.5], [2.0, 0.5, 1.0, 1.0]],
        [[float(t % 7 == 5)] for t in range(steps)], hierarchy_groups=[["all", x[0]] for x in ids], mix=mix,
        expert_labels_json=json.dumps(labels), horizon=2)
    record(results, "market.frame", lambda: (frame.lane_ids, frame.target_names))
    future = [[0.0], [1.0], [0.0]]
    for label, kw in (("default", dict(neural_epochs=4, head_epochs=20)),
                      ("tuned", dict(top_k=3, neural_hidden_dim=6, neural_epochs=3, head_epochs=15,
                                     quantile_levels=[0.05, 0.5, 0.95], calibrate_intervals=False))):
        tag = f"market.{label}"
        model = n.MarketStructureForecaster(**kw)
        record(results, tag + ".fit", lambda: model.fit(frame))
        record(results, tag + ".predict", lambda: model.predict_json(3, future))
        record(results, tag + ".nowcast", lambda: model.nowcast_json())
        record(results, tag + ".relationships", lambda: model.relationships_json())
        record(results, tag + ".explorer", lambda: model.explorer_json(2))
        record(results, tag + ".weekly", lambda: model.weekly_rollups_json(3, future))
        record(results, tag + ".to_json", lambda: model.to_json())
        path = os.path.join(out_dir, tag + ".json")
        record(results, tag + ".save", lambda: (model.save(path), file_digest(path))[1])
        record(results, tag + ".reload", lambda: n.MarketStructureForecaster.load(path).predict_json(3, future))
    # No calendar features and no mix, auto backend, the model read back from its text.
    bare = n.MarketPanelFrame(
        ids, list(range(steps)), ["rate", "volume"], primary.tolist(),
        rng.poisson(5, size=(steps, lanes)).astype(float).tolist(), [x[0] for x in ids], [x[1] for x in ids],
        [[0.0, 0.0, 1.0, 1.0]] * lanes, [[] for _ in range(steps)])
    model = n.MarketStructureForecaster(neural_epochs=3, head_epochs=10, backend="auto")
    record(results, "market.bare", lambda: (model.fit(bare), model.backend(), model.predict_json(2, [[], []]),
                                            n.MarketStructureForecaster.from_json(model.to_json()).to_json())[1:])
    record(results, "market.frame_refused", lambda: n.MarketPanelFrame(
        ids, [0, 2, 1], ["rate", "volume"], primary[:3].tolist(), primary[:3].tolist(), [x[0] for x in ids],
        [x[1] for x in ids], [[0.0, 0.0, 1.0, 1.0]] * lanes, [[]] * 3))
    # The tables as arrays (read from their own memory) and in other forms, fitted the same.
    secondary = rng.poisson(5, size=(steps, lanes)).astype(float)
    calendar = np.array([[float(t % 7 == 5), float(t % 3)] for t in range(steps)])
    coords = [[0.0, 0.0, 1.0, 1.0]] * lanes
    groups = [["all"]] * lanes
    forms = {
        "lists": (primary.tolist(), secondary.tolist(), calendar.tolist()),
        "arrays": (primary, secondary, calendar),
        "fortran": (np.asfortranarray(primary), np.asfortranarray(secondary), np.asfortranarray(calendar)),
        "float32": (primary.astype(np.float32), secondary.astype(np.float32), calendar.astype(np.float32)),
        "mixed": (primary, secondary.tolist(), calendar),
        "tuples": (tuple(map(tuple, primary.tolist())), secondary, [tuple(r) for r in calendar.tolist()]),
        "row_arrays": (list(primary), [np.asarray(r, dtype=np.float32) for r in secondary], list(calendar)),
        "ints": (primary, secondary.astype(np.int64).tolist(), (calendar > 0.5).astype(int)),
    }
    for form, (p, s, c) in forms.items():
        def fit_form(p=p, s=s, c=c):
            f = n.MarketPanelFrame(ids, list(range(steps)), ["rate", "volume"], p, s, [x[0] for x in ids],
                                   [x[1] for x in ids], coords, c, hierarchy_groups=groups, horizon=3)
            m = n.MarketStructureForecaster(neural_epochs=2, head_epochs=5, calibrate_intervals=True)
            m.fit(f)
            return m.to_json(), m.predict_json(3, [[0.0, 1.0]] * 3)
        record(results, f"market.form.{form}", fit_form)
    # Refusals with the tables in each form: the first failing check names the fault.
    ragged = primary.tolist()
    ragged[4] = ragged[4][:-1]
    bad_cal = calendar.tolist()
    bad_cal[6] = [1.0]
    negative = secondary.copy()
    negative[5, 2] = -1.0
    zero_lane = primary.copy()
    zero_lane[:, 3] = np.nan
    refusals = {
        "ragged_primary": (ragged, secondary, calendar),
        "ragged_primary_and_calendar": (ragged, secondary, bad_cal),
        "ragged_calendar_array_primary": (primary, secondary, bad_cal),
        "ragged_calendar_list_tables": (primary.tolist(), secondary.tolist(), bad_cal),
        "ragged_secondary_list_tables": (primary.tolist(), [r[:-1] if i == 9 else r for i, r in
                                                            enumerate(secondary.tolist())], calendar.tolist()),
        "calendar_inf": (primary, secondary, np.where(calendar > 1.5, np.inf, calendar)),
        "wide_primary": (np.hstack([primary, primary[:, :1]]), secondary, calendar),
        "short_secondary": (primary, secondary[:-1], calendar),
        "negative_secondary": (primary, negative, calendar),
        "zero_primary": (np.where(np.isnan(primary), 0.0, primary), secondary, calendar),
        "unobserved_lane": (zero_lane, secondary, calendar),
        "one_dimensional": (primary[0], secondary, calendar),
        "three_dimensional": (primary[:, :, None], secondary, calendar),
        "not_numbers": ([["x"] * lanes] * steps, secondary, calendar),
        "string_table": ("abc", secondary, calendar),
        "string_row": (primary, ["abcdef"] * steps, calendar),
        "none_row": (primary, secondary, [None] * steps),
        "empty_tables": ([], [], []),
        "generator": (primary, (r for r in secondary.tolist()), calendar),
        "bad_row_late": (primary, secondary.tolist()[:-1] + [[1.0, "x"]], calendar),
    }
    for label, (p, s, c) in refusals.items():
        record(results, f"market.form_refused.{label}", lambda p=p, s=s, c=c: n.MarketPanelFrame(
            ids, list(range(steps)), ["rate", "volume"], p, s, [x[0] for x in ids], [x[1] for x in ids], coords, c,
            hierarchy_groups=None, horizon=3))
    # Pooling: a never-observed lane whose first group has no observations, a
    # group listed twice, a lane without groups.
    pooled = primary.copy()
    pooled[:, 3] = np.nan
    pooled_groups = [[], ["all", "all"], ["all", "o"], ["none", "all"], ["o"], ["all"]]

    def fit_pooled():
        f = n.MarketPanelFrame(ids, list(range(steps)), ["rate", "volume"], pooled, secondary,
                               [x[0] for x in ids], [x[1] for x in ids], coords, calendar,
                               hierarchy_groups=pooled_groups, horizon=3)
        m = n.MarketStructureForecaster(neural_epochs=1, head_epochs=3)
        m.fit(f)
        return m.to_json(), m.nowcast_json()
    record(results, "market.pooled", fit_pooled)
    record(results, "market.unfitted", lambda: n.MarketStructureForecaster().predict_json(1, [[0.0]]))
    record(results, "market.top_k", lambda: n.MarketStructureForecaster(top_k=9))


# ---- sizes ---------------------------------------------------------------------


def size_cases(results):
    """Sizes whose products overflow or exceed the machine: each is refused
    with a message naming the size, before anything is allocated."""
    from ostrel import _native as n

    frame = panel_frame(2, 40, 1)
    gframe = graph_frame()
    wide = graph_frame(t=40, nodes=3000)
    long = graph_frame(t=60010, nodes=3)
    x = np.random.default_rng(0).random((6, 4))
    ring = [(i, (i + 1) % 6) for i in range(6)]
    ids = np.arange(5, dtype=np.uint64)

    def fit_then_predict(model, data, horizon):
        model.fit(data)
        return model.predict(horizon)

    cases = {
        "nbeats.wrap": lambda: n.NBeatsForecaster(input_size=1 << 32, hidden_size=1 << 32),
        "nbeats.wrap_fit": lambda: n.NBeatsForecaster(input_size=1 << 32, hidden_size=1 << 32, epochs=1).fit(frame),
        "nhits.wrap_fit": lambda: n.NHiTSForecaster(input_size=1 << 33, hidden_size=1 << 31, pooling_size=1,
                                                    epochs=1).fit(frame),
        "nbeats.hidden": lambda: n.NBeatsForecaster(input_size=4, hidden_size=1 << 40, epochs=1).fit(frame),
        "embedding.dim": lambda: n.NeuralEmbeddingFeatures(1 << 62).fit(ids, np.ones(5)),
        "embedding.dim2": lambda: n.NeuralEmbeddingFeatures(1 << 26).fit(ids, np.ones(5)),
        "sage.hidden": lambda: n.GraphSageEncoder(4, hidden_dims=[1 << 40], epochs=1).fit(6, ring, x),
        "sage.hidden_wrap": lambda: n.GraphSageEncoder(1 << 32, hidden_dims=[1 << 32], epochs=1).fit(6, ring, x),
        "hetero.hidden": lambda: n.HeteroGraphSageEncoder(4, 2, hidden_dims=[1 << 33, 1 << 31], epochs=1).fit(
            6, [(s, t, 0) for s, t in ring], x),
        "node2vec.dim": lambda: n.Node2VecEncoder(dim=1 << 40, epochs=1).fit(6, ring),
        "node2vec.walks": lambda: n.Node2VecEncoder(dim=4, walks_per_node=1 << 40, walk_length=1 << 30,
                                                    epochs=1).fit(6, ring),
        "panel.layers": lambda: n.NeuralPanelForecaster(n_lags=4, epochs=1, ar_layers=[1 << 40]).fit(frame),
        "panel.layers_wrap": lambda: n.NeuralPanelForecaster(n_lags=4, epochs=1, ar_layers=[1 << 32, 1 << 32]).fit(
            frame),
        "panel.forecasts": lambda: n.NeuralPanelForecaster(n_lags=4, epochs=1, n_forecasts=1 << 62).fit(frame),
        "panel.horizon": lambda: fit_then_predict(n.NeuralPanelForecaster(n_lags=4, epochs=1), frame, 1 << 62),
        "nbeats.horizon": lambda: fit_then_predict(n.NBeatsForecaster(input_size=4, epochs=1), frame, 1 << 62),
        "gt.hidden": lambda: n.PaperGraphTransformerForecaster("gated_graph_temporal", lookback=4, hidden_size=1 << 40,
                                                               attention_heads=1, epochs=1).fit(gframe),
        "gt.experts": lambda: n.PaperGraphTransformerForecaster("heterogeneous_moe", lookback=4, hidden_size=4,
                                                                attention_heads=1, experts=1 << 40, epochs=1).fit(gframe),
        "gt.horizon": lambda: fit_then_predict(n.PaperGraphTransformerForecaster(
            "gated_graph_temporal", lookback=4, hidden_size=4, attention_heads=1, epochs=1), gframe, 1 << 62),
        # Windows whose tape would not fit this machine, refused by their node count.
        "gt.window_hetero": lambda: n.PaperGraphTransformerForecaster(
            "heterogeneous_moe", lookback=4, hidden_size=4, attention_heads=2, epochs=1).fit(wide),
        "gt.window_causal": lambda: n.PaperGraphTransformerForecaster(
            "heterogeneous_moe", lookback=60000, hidden_size=4, attention_heads=2, epochs=1).fit(long),
        "gt.window_graphon": lambda: n.PaperGraphTransformerForecaster(
            "spatial_shift_graphon_moe", lookback=4, hidden_size=4, attention_heads=2, experts=2, epochs=1).fit(wide),
        "dcrnn.hidden": lambda: n.DCRNNForecaster(hidden_size=1 << 40, epochs=1).fit(gframe),
        "dcrnn.horizon": lambda: fit_then_predict(n.DCRNNForecaster(epochs=1), gframe, 1 << 62),
        "wavenet.depth": lambda: n.GraphWaveNetForecaster(lookback=4, dilation_depth=1 << 40, epochs=1).fit(gframe),
        "entity.lookback": lambda: n.deep_temporal_entity_fit_value("[[1.0],[2.0],[3.0]]", 1 << 62, 1 << 62),
    }
    with address_space_cap():
        for label, fn in cases.items():
            record(results, f"size.{label}", fn)


# ---- files ---------------------------------------------------------------------


def file_cases(results, out_dir):
    """Saved models and artifacts damaged in several ways, read back: the
    refusals (with the folder replaced, as each build writes in its own)."""
    from ostrel import _native as n

    rng = np.random.default_rng(71)
    x = rng.random((6, 4))
    ring = [(i, (i + 1) % 6) for i in range(6)]
    rows = [0, 1, 2, 3, 4, 5, 0, 2]
    y = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 0.4, 1.6]
    gframe = graph_frame()

    def fitted(model, fit):
        fit(model)
        return model

    small_gt = dict(lookback=4, hidden_size=4, attention_heads=2, graph_order=1, experts=2, periodicity=2,
                    recent_window=2, epochs=1, batch_size=2)
    kinds = {
        "embedding": (lambda: fitted(n.NeuralEmbeddingFeatures(3, random_state=1),
                                     lambda m: m.fit(np.arange(20, dtype=np.uint64), np.linspace(0, 1, 20))),
                      lambda m, p: m.export(p), lambda p: n.NeuralEmbeddingFeatures.from_artifact(p).artifact_rows()),
        "sage": (lambda: fitted(n.GraphSageEncoder(4, epochs=1), lambda m: m.fit(6, ring, x)),
                 lambda m, p: m.save_artifact_json(p), lambda p: n.GraphSageEncoder.load_artifact_json(p).encode(x)),
        "node2vec": (lambda: fitted(n.Node2VecEncoder(dim=4, epochs=1), lambda m: m.fit(6, ring)),
                     lambda m, p: m.save_artifact_json(p), lambda p: n.Node2VecEncoder.load_artifact_json(p).encode()),
        "standalone": (lambda: fitted(n.StandaloneGraphSageRegressor(4, epochs=1, n_estimators=3),
                                      lambda m: m.fit(x, ring, rows, y)),
                       lambda m, p: m.save_artifact_json(p),
                       lambda p: n.StandaloneGraphSageRegressor.load_artifact_json(p).predict(x, rows)),
        "embedding_regressor": (lambda: fitted(n.StandaloneNeuralEmbeddingRegressor(3, n_estimators=3, random_state=2),
                                               lambda m: m.fit(np.arange(8, dtype=np.uint64), np.array(y))),
                                lambda m, p: m.save_artifact_json(p),
                                lambda p: n.StandaloneNeuralEmbeddingRegressor.load_artifact_json(p).predict(
                                    np.arange(8, dtype=np.uint64))),
        "dcrnn": (lambda: fitted(n.DCRNNForecaster(epochs=2), lambda m: m.fit(gframe)), lambda m, p: m.save(p),
                  lambda p: n.DCRNNForecaster.load(p).predict(2)),
        "delay": (lambda: fitted(n.PropagationDelayGraphForecaster(), lambda m: m.fit(gframe)), lambda m, p: m.save(p),
                  lambda p: n.PropagationDelayGraphForecaster.load(p).predict(2)),
        "transformer": (lambda: fitted(n.PaperGraphTransformerForecaster("gated_graph_temporal", **small_gt),
                                       lambda m: m.fit(gframe)), lambda m, p: m.save(p),
                        lambda p: n.PaperGraphTransformerForecaster.load(p).predict(2)),
    }

    def edited(text):
        # The first digit after the middle of the text, changed.
        i = len(text) // 2
        while i < len(text) and not text[i].isdigit():
            i += 1
        return text if i == len(text) else text[:i] + str((int(text[i]) + 3) % 10) + text[i + 1:]

    damage = {"truncated": lambda t: t[: len(t) // 2], "empty": lambda t: "", "array": lambda t: "[]",
              "trailing": lambda t: t + " x", "edited": edited, "nul": lambda t: t.replace("{", "{\0", 1)}
    for kind, (make, save, load) in kinds.items():
        path = os.path.join(out_dir, f"file.{kind}.json")
        model = make()
        save(model, path)
        with open(path) as f:
            text = f.read()
        record(results, f"file.{kind}.good", lambda: load(path))
        for label, change in damage.items():
            bad = os.path.join(out_dir, f"file.{kind}.{label}.json")
            with open(bad, "w") as f:
                f.write(change(text))
            try:
                results[f"file.{kind}.{label}"] = fingerprint(load(bad))
            except Exception as e:
                results[f"file.{kind}.{label}"] = f"{type(e).__name__}: {e}".replace(out_dir, "<dir>")
        try:
            results[f"file.{kind}.missing"] = fingerprint(load(os.path.join(out_dir, "missing", "model.json")))
        except Exception as e:
            results[f"file.{kind}.missing"] = f"{type(e).__name__}: {e}".replace(out_dir, "<dir>")


def run_cases(out_dir, sections):
    results = {}
    if "encoders" in sections:
        encoder_cases(results, out_dir)
    if "standalone" in sections:
        standalone_cases(results, out_dir)
    if "panel" in sections:
        panel_cases(results)
    if "nbeats" in sections:
        nbeats_cases(results)
    if "deep" in sections:
        deep_cases(results)
    if "accelerator" in sections:
        accelerator_cases(results)
    if "graph_st" in sections:
        graph_st_cases(results, out_dir)
    if "sizes" in sections:
        size_cases(results)
    if "files" in sections:
        file_cases(results, out_dir)
    return results


if __name__ == "__main__":
    sectioned_main(__file__, SECTIONS, run_cases)
