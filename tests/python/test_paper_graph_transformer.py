"""PaperGraphTransformerForecaster: construction, fitting, forecasts, reports and JSON."""

import json
import math
import re
import threading

import numpy as np
import pytest

from ostrel import _native as nat

P = nat.PaperGraphTransformerForecaster
FRAME_ERR = "invalid graph temporal frame: "
CONFIG_ERR = FRAME_ERR + "invalid paper graph transformer configuration"
NOT_FIT = "model must be fit before prediction"
PROFILES = [
    ("heterogeneous_moe", "heterogeneous_mo_e"),
    ("efficient_high_order", "efficient_high_order"),
    ("long_short_fusion", "long_short_fusion"),
    ("gated_graph_temporal", "gated_graph_temporal"),
    ("spatial_shift_graphon_moe", "spatial_shift_graphon_mo_e"),
]
# Tiny settings that fit in milliseconds; long_short_fusion needs a weekly
# frame (patch width 1, seasonal lag 2 patches) so that a lookback of 4 passes.
SMALL = dict(lookback=4, hidden_size=4, attention_heads=2, graph_order=1, experts=2, periodicity=2,
             recent_window=2, epochs=2, batch_size=2, learning_rate=0.01)


def frame(t=14, n=3, horizon=1, frequency="weekly", **kw):
    x = np.arange(t, dtype=float)[:, None]
    target = 10.0 + 3.0 * np.sin(0.7 * x + np.arange(n)[None, :]) + 0.5 * np.arange(n)[None, :]
    args = dict(node_ids=[f"n{i}" for i in range(n)], timestamps=list(range(t)), target=target,
                indptr=list(range(n + 1)), indices=[(i + 1) % n for i in range(n)], data=[1.0] * n,
                horizon=horizon, frequency=frequency)
    args.update(kw)
    return nat.GraphTemporalFrame.from_numpy(**args), target


def small(profile="gated_graph_temporal", **kw):
    return P(profile, **{**SMALL, **kw})


def raises(exc, text, fn, *args, **kw):
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        fn(*args, **kw)


# ---- construction ----

@pytest.mark.parametrize("word, stored", PROFILES)
def test_profile_words_build_their_profile(word, stored):
    m = small(word)
    report = json.loads(m.architecture_json())
    assert report["profile"] == stored
    assert list(report) == ["profile", "components", "graphon_expert_count", "direct_multi_horizon",
                            "trainable_forecast_head"]
    assert json.loads(m.to_json())["config"]["profile"] == stored


@pytest.mark.parametrize("word, shown", [
    ("heterogeneous_mo_e", '"heterogeneous_mo_e"'),
    ("spatial_shift_graphon_mo_e", '"spatial_shift_graphon_mo_e"'),
    ("Long_Short_Fusion", '"Long_Short_Fusion"'),
    (" long_short_fusion", '" long_short_fusion"'),
    ("", '""'),
    ('a"b\\c', '"a\\"b\\\\c"'),
    ("x\ty\nz\r\0", '"x\\ty\\nz\\r\\0"'),
    ("\x01\x7f", '"\\u{1}\\u{7f}"'),
])
def test_unknown_profile_is_quoted(word, shown):
    raises(ValueError, "unknown graph transformer profile " + shown, P, word)


@pytest.mark.parametrize("kw, ok", [
    (dict(lookback=1), False), (dict(lookback=2, recent_window=2), True),
    (dict(hidden_size=16, attention_heads=5), False), (dict(hidden_size=4, attention_heads=8), False),
    (dict(hidden_size=16, attention_heads=16), True), (dict(hidden_size=0), False),
    (dict(attention_heads=0), False), (dict(graph_order=0), False), (dict(experts=0), False),
    (dict(periodicity=0), False), (dict(recent_window=0), False), (dict(epochs=0), False),
    (dict(batch_size=0), False), (dict(batch_size=33), False), (dict(batch_size=32), True),
    (dict(weight_decay=0.0), True), (dict(weight_decay=-0.0), True), (dict(weight_decay=-1e-9), False),
    (dict(weight_decay=math.inf), False), (dict(learning_rate=0.0), False),
    (dict(learning_rate=math.nan), False), (dict(learning_rate=math.inf), False), (dict(learning_rate=1), True),
])
def test_configuration_boundaries(kw, ok):
    if ok:
        P("gated_graph_temporal", **kw)
    else:
        raises(ValueError, CONFIG_ERR, P, "gated_graph_temporal", **kw)


def test_recent_window_bound_applies_to_long_short_fusion_only():
    raises(ValueError, CONFIG_ERR, P, "long_short_fusion", lookback=8, recent_window=12)
    P("gated_graph_temporal", lookback=8, recent_window=12)
    P("long_short_fusion", lookback=8, recent_window=8)


def test_defaults_and_the_order_of_refusals():
    m = P("gated_graph_temporal")
    cfg = json.loads(m.to_json())["config"]
    assert {k: cfg[k] for k in ("lookback", "hidden_size", "attention_heads", "graph_order", "experts",
                                "periodicity", "recent_window", "epochs", "learning_rate", "weight_decay",
                                "batch_size")} == dict(lookback=12, hidden_size=16, attention_heads=4, graph_order=2,
                                                       experts=4, periodicity=24, recent_window=12, epochs=80,
                                                       learning_rate=0.01, weight_decay=0.00001, batch_size=32)
    assert m.backend() == "cpu" and P("efficient_high_order", backend="CPU").backend() == "cpu"
    assert P("efficient_high_order", backend="cPu").backend() == "cpu"
    assert P("efficient_high_order", backend="auto").backend() in ("cpu", "webgpu", "metal")
    # conversions first, then the profile, then the backend, then the configuration
    with pytest.raises(TypeError, match=r"^argument 'backend': "):
        P("nope", backend=3)
    with pytest.raises(TypeError, match=r"^argument 'profile': "):
        P(None)
    with pytest.raises(TypeError, match=r"^argument 'lookback': "):
        P("nope", lookback=1.5)
    with pytest.raises(OverflowError):
        P("gated_graph_temporal", epochs=-1)
    with pytest.raises(OverflowError):
        P("gated_graph_temporal", epochs=2**64)
    raises(ValueError, 'unknown graph transformer profile "nope"', P, "nope", backend="no-such", lookback=1)
    with pytest.raises(ValueError, match=r"^invalid compute backend: "):
        P("gated_graph_temporal", backend="no-such", lookback=1)
    with pytest.raises(TypeError):
        P()
    with pytest.raises(TypeError):
        P("gated_graph_temporal", unknown=1)
    assert P.__text_signature__.startswith("(profile, lookback=12,")
    assert "O(N^2 H^2)" in P.__doc__


def test_subclasses_and_loading_class_methods():
    class Mine(P):
        pass

    m = Mine("efficient_high_order", **{k: v for k, v in SMALL.items()})
    assert type(m) is Mine
    assert type(Mine.from_json(m.to_json())) is P
    m.fit(frame()[0])
    assert isinstance(m.predict(1), list)
    m.tag = "kept"  # a subclass's own attributes live beside the native record
    del m


# ---- refusals before and after fit ----

def test_unfitted_refusals():
    m = small()
    raises(ValueError, FRAME_ERR + "prediction horizon must be positive", m.predict, 0)
    for f in (m.predict, m.predict_owned, m.predict_median):
        raises(ValueError, NOT_FIT, f, 1)
    raises(ValueError, FRAME_ERR + "prediction horizon must be positive", m.predict_owned, 0)
    raises(ValueError, FRAME_ERR + "actual horizon cannot be empty", m.score, [])
    raises(ValueError, NOT_FIT, m.score, [[1.0]])
    raises(ValueError, NOT_FIT, m.historical_fits)
    for f in (m.parameter_inventory_json, m.memory_telemetry_json, m.edge_diagnostics_json):
        raises(ValueError, NOT_FIT, f)
    raises(ValueError, NOT_FIT, m.predict_conformal_json, 1, [[[1.0]]], [[[1.0]]])
    assert json.loads(m.architecture_json())["profile"] == "gated_graph_temporal"
    # an unfitted model round-trips and stays unfitted
    back = P.from_json(m.to_json())
    assert back.to_json() == m.to_json()
    raises(ValueError, NOT_FIT, back.predict, 1)
    with pytest.raises(OverflowError):
        m.predict(-1)
    with pytest.raises(TypeError, match=r"^argument 'actual': Can't extract `str` to `Vec`$"):
        m.score("12")
    with pytest.raises(TypeError, match=r"^argument 'frame': "):
        m.fit(object())
    with pytest.raises(TypeError, match=r"^argument 'checkpoint_path': "):
        m.fit_checkpointed(frame()[0], None)
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        P.from_json(b"{}")
    with pytest.raises(ValueError, match=r"^serialization error: "):
        P.from_json(m.to_json() + " x")


@pytest.mark.parametrize("word, _stored", PROFILES)
def test_fitted_main_paths(word, _stored):
    f, target = frame(t=14, n=3)
    m = small(word)
    assert m.fit(f) is None
    out = m.predict(3)
    assert len(out) == 3 and all(len(r) == 3 and all(isinstance(v, float) for v in r) for r in out)
    assert all(math.isfinite(v) for r in out for v in r)
    assert m.predict_median(3) == out and m.predict_owned(3) == out
    raises(ValueError, FRAME_ERR + "prediction horizon must be positive", m.predict, 0)
    # score is the RMSE of the forecast against the rows, NumPy's way
    assert m.score(out) == 0.0
    actual = target[-3:] + 0.25
    assert m.score(actual.tolist()) == pytest.approx(math.sqrt(np.mean((np.array(out) - actual) ** 2)), rel=1e-12)
    assert m.score(np.asarray(actual)) == m.score(actual.tolist())
    raises(ValueError, FRAME_ERR + "prediction and actual rows must have the same width", m.score, [[1.0] * 4])
    first, rows = m.historical_fits()
    assert first == 4 and len(rows) == 14 - 4 and all(len(r) == 3 for r in rows)
    assert len(json.loads(m.edge_diagnostics_json())) == 3
    assert json.loads(m.parameter_inventory_json()) and isinstance(json.loads(m.memory_telemetry_json()), dict)
    text = m.to_json()
    back = P.from_json(text)
    assert back.to_json() == text and back.predict(3) == out and back.backend() == "cpu"
    # a forecast whose rows cannot be allocated is refused on its size
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: prediction horizon 4611686018427387904 needs"):
        m.predict(2**62)
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: prediction horizon 4611686018427387904 needs"):
        m.predict_conformal_json(2**62, [[[1.0]]], [[[1.0]]])


def test_owner_mask_and_training_refusals():
    f, _ = frame(t=14, n=4, owner_mask=[True, False, True, False])
    m = small()
    m.fit(f)
    full, owned = m.predict(3), m.predict_owned(3)
    assert owned == [[r[0], r[2]] for r in full]
    short, _ = frame(t=5, n=3)
    raises(ValueError, FRAME_ERR + "target length must exceed lookback plus horizon", m.fit, short)
    # no observed target at all: refused, and the fitted model is kept
    before = m.predict(3)
    for kw in (dict(target_mask=np.zeros((14, 3), dtype=bool)), dict(imputed_mask=np.ones((14, 3), dtype=bool))):
        raises(ValueError, FRAME_ERR + "graph transformer fit requires at least one observed target value; "
               "target_mask and imputed_mask leave none", m.fit, frame(t=14, n=3, **kw)[0])
    assert m.predict(3) == before
    one = np.zeros((14, 3), dtype=bool)
    one[5, 1] = True
    small().fit(frame(t=14, n=3, target_mask=one)[0])
    raises(ValueError, FRAME_ERR + "LSTTN lookback must contain complete patches and exceed its seasonal lag: "
           "lookback=4, patch_width=1, seasonal_lag_patches=14", small("long_short_fusion").fit, frame(frequency="h")[0])


def test_conformal_intervals_match_numpy():
    f, _ = frame(t=14, n=3)
    m = small()
    m.fit(f)
    med = np.array(m.predict(2))
    rng = np.random.default_rng(3)
    cal_median = rng.normal(size=(5, 2, 3))
    cal_actual = cal_median + rng.normal(scale=2.0, size=(5, 2, 3))
    alpha = 0.2
    report = json.loads(m.predict_conformal_json(2, cal_actual.tolist(), cal_median.tolist(), alpha))
    assert list(report) == ["lower", "median", "upper", "radius_by_horizon", "calibration_coverage_by_horizon",
                            "calibration_count_by_horizon"]
    errors = np.sort(np.abs(cal_actual - cal_median).transpose(1, 0, 2).reshape(2, -1), axis=1)
    n = errors.shape[1]
    rank = min(max(math.ceil((n + 1) * (1 - alpha)), 1), n)
    radius = errors[:, rank - 1]
    assert report["radius_by_horizon"] == radius.tolist()
    assert report["median"] == med.tolist()
    assert report["upper"] == (med + radius[:, None]).tolist()
    assert report["lower"] == (med - radius[:, None]).tolist()
    assert report["calibration_count_by_horizon"] == [n, n]
    assert report["calibration_coverage_by_horizon"] == [np.mean(e <= r) for e, r in zip(errors, radius)]
    calib = FRAME_ERR + "conformal calibration requires matching non-empty held-out actual and median arrays with alpha in (0, 1)"
    for args in [(cal_actual.tolist(), cal_median.tolist(), 1.0), (cal_actual.tolist(), cal_median.tolist(), math.nan),
                 (cal_actual.tolist()[:4], cal_median.tolist(), 0.1), ([], [], 0.1)]:
        raises(ValueError, calib, m.predict_conformal_json, 2, *args)
    raises(ValueError, FRAME_ERR + "calibration arrays must have shape [origins, forecast_horizon, nodes]",
           m.predict_conformal_json, 3, cal_actual.tolist(), cal_median.tolist())
    bad = cal_actual.copy()
    bad[0, 0, 0] = math.inf
    raises(ValueError, FRAME_ERR + "calibration actual and median values must be finite",
           m.predict_conformal_json, 2, bad.tolist(), cal_median.tolist())


# ---- mends: sizes, failed fits, stored models ----

def test_a_failed_fit_leaves_the_model_as_it_was():
    f, _ = frame(t=14, n=3)
    m = small()
    m.fit(f)
    before = m.to_json()
    with pytest.raises(ValueError):
        m.fit(frame(t=5, n=3)[0])
    assert m.to_json() == before
    u = small()
    with pytest.raises(ValueError):
        u.fit(frame(t=5, n=3)[0])
    raises(ValueError, NOT_FIT, u.predict, 1)


@pytest.mark.parametrize("profile", ["heterogeneous_moe", "spatial_shift_graphon_moe"])
def test_a_fit_beyond_memory_is_refused_on_its_size(profile):
    # 60 000 nodes: the N x N hop table and node attention of one window are far
    # beyond any machine's memory; the refusal comes before anything is allocated.
    f, _ = frame(t=7, n=60_000, frequency="h")
    m = P(profile, lookback=2, recent_window=2, hidden_size=2, attention_heads=1, graph_order=1, experts=1,
          periodicity=2, epochs=1)
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: graph transformer training of 1 windows "
                                         r"at once over 60000 nodes needs \d+ bytes of tape, more than this machine's"):
        m.fit(f)
    raises(ValueError, NOT_FIT, m.predict, 1)


@pytest.mark.parametrize("profile", ["gated_graph_temporal", "heterogeneous_moe", "long_short_fusion"])
def test_a_long_window_is_refused_without_memory_per_step_and_node(profile):
    # A 60 000-step lookback over 100 nodes: sizing its tape must not itself
    # take memory per (step, node, unit), or the refusal could exhaust the
    # machine it protects. 400 MB is a fraction of what that would take.
    from child_runs import run_with_address_space_headroom
    setup = f"""
        import numpy as np
        from ostrel import _native as nat
        t, n = 60_200, 100
        target = 10.0 + np.sin(0.01 * np.arange(t, dtype=float)[:, None] + np.arange(n)[None, :])
        f = nat.GraphTemporalFrame.from_numpy(node_ids=[f"n{{i}}" for i in range(n)], timestamps=list(range(t)),
            target=target, indptr=list(range(n + 1)), indices=[(i + 1) % n for i in range(n)], data=[1.0] * n,
            horizon=1, frequency="h")
        m = nat.PaperGraphTransformerForecaster("{profile}", lookback=60_000, recent_window=2, hidden_size=32,
            attention_heads=1, graph_order=1, experts=1, periodicity=2, epochs=1)
    """
    script = """
        try:
            m.fit(f)
            print("fitted")
        except ValueError as e:
            print(str(e)[:60])
    """
    out = run_with_address_space_headroom(setup, script, 400 << 20)
    assert out == "invalid graph temporal frame: graph transformer training of", out


@pytest.mark.parametrize("edit, text", [
    (lambda d: d.__setitem__("horizon", 0), None),
    (lambda d: d["trainable_state"]["parameters"].pop(), None),
    (lambda d: d.__setitem__("history", d["history"][:2]), None),
    (lambda d: d["adjacency"]["indices"].__setitem__(0, 9), None),
])
def test_hand_edited_models_are_refused_when_read(edit, text):
    f, _ = frame(t=14, n=3)
    m = small()
    m.fit(f)
    doc = json.loads(m.to_json())
    edit(doc)
    with pytest.raises(ValueError):
        P.from_json(json.dumps(doc))


def test_stored_forms_and_a_missing_backend_are_read():
    m = small("spatial_shift_graphon_moe")
    doc = json.loads(m.to_json())
    assert doc["config"]["profile"] == "spatial_shift_graphon_mo_e"
    doc["config"]["profile"] = "spatial_shift_graphon_moe"
    assert json.loads(P.from_json(json.dumps(doc)).architecture_json())["profile"] == "spatial_shift_graphon_mo_e"
    del doc["config"]["backend"]
    assert P.from_json(json.dumps(doc)).backend() in ("metal", "webgpu", "cpu")


# ---- warm start and round reduction refusals (no files needed) ----

IDENTITY = json.dumps(dict(backbone_id="backbone", equipment_category="pump", target_unit="kW",
                           node_registry_fingerprint="registry-1", graph_cutoff="2024-01-01",
                           shard_policy_fingerprint="policy-a", epoch=4))


def test_warm_start_and_reduction_refusals():
    m = small("long_short_fusion")
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: invalid LSTTN shard identity: "):
        m.prepare_shard_warm_start("{}")
    raises(ValueError, NOT_FIT, m.prepare_shard_warm_start, IDENTITY)
    m.fit(frame()[0])
    # a model fitted outside shard training has no warm-start policy
    raises(ValueError, FRAME_ERR + "LSTTN warm start rejects an objective or node-policy mismatch",
           m.prepare_shard_warm_start, IDENTITY)
    raises(ValueError, FRAME_ERR + "LSTTN shared round reduction requires at least one round",
           P.reduce_shard_rounds, [], 0)
    with pytest.raises(ValueError, match=r"^serialization error: "):
        P.reduce_shard_rounds(["{"], 0)
    with pytest.raises(TypeError, match=r"^argument 'rounds': Can't extract `str` to `Vec`$"):
        P.reduce_shard_rounds("[]", 0)
    with pytest.raises(OverflowError):
        P.reduce_shard_rounds([], -1)
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: LSTTN shared round reduction"):
        m.reduce_shard_rounds(rounds=[], expected_base_hash=2**64 - 1)  # also on an instance


# ---- borrows ----

def conflict_seen(background, probe, tries=5):
    """Runs background() on a thread and probe() meanwhile; the first RuntimeError's text."""
    for _ in range(tries):  # retry in case the thread starts late
        seen = []
        started = threading.Event()

        def run():
            started.set()
            background()

        t = threading.Thread(target=run)
        t.start()
        started.wait()
        while t.is_alive() and not seen:
            try:
                probe()
            except RuntimeError as e:
                seen.append(str(e))
            except ValueError:
                pass
        t.join()
        if seen:
            return seen[0]
    return None


def test_a_fit_holds_the_model_exclusively():
    f, _ = frame(t=300, n=8, frequency="h")  # a fit of about 0.2 s
    m = P("gated_graph_temporal", lookback=4, recent_window=4, hidden_size=4, attention_heads=2, epochs=3)
    assert conflict_seen(lambda: m.fit(f), lambda: m.predict(1)) == "Already mutably borrowed"
    assert conflict_seen(lambda: m.fit(f), m.backend) == "Already mutably borrowed"
    # and a fit that starts while another call holds the model shared is refused
    tiny = frame(t=2, n=1, frequency="h")[0]
    assert conflict_seen(lambda: [m.historical_fits() for _ in range(50)], lambda: m.fit(tiny)) == "Already borrowed"
    # the frame is only held shared: two models fit it at once
    other = P("gated_graph_temporal", lookback=4, recent_window=4, hidden_size=4, attention_heads=2, epochs=1)
    assert conflict_seen(lambda: m.fit(f), lambda: other.fit(f), tries=1) is None


# ---- round reduction over hand-made rounds ----

def round_doc(shard, weight, values, base=0, version=1, sizes=(3, 2)):
    rng = np.random.default_rng(values)
    segments = [dict(name=f"s{k}", parameters=rng.normal(size=n).tolist(), first_moment=rng.normal(size=n).tolist(),
                     second_moment=np.abs(rng.normal(size=n)).tolist()) for k, n in enumerate(sizes)]
    shared = dict(version=2, architecture_fingerprint=7, backbone_fingerprint=9, hidden=4, attention_heads=2,
                  periodicity=2, recent_window=2, context_window=4, horizons=1, experts=2, graph_order=1, steps=3,
                  target_mean=0.5, target_scale=2.0, segments=segments)
    return dict(version=version, shard_id=shard, objective_weight=weight, base_shared_hash=base, shared=shared)


def test_reduction_is_the_weighted_mean_whatever_the_order():
    a, b, c = round_doc("a", 1.0, 1), round_doc("b", 3.0, 2), round_doc("c", 0.5, 3)
    texts = [json.dumps(d) for d in (a, b, c)]
    merged = P.reduce_shard_rounds(texts, 0)
    assert P.reduce_shard_rounds(texts[::-1], 0) == merged
    assert P.reduce_shard_rounds([texts[1], texts[0], texts[2]], 0) == merged
    doc = json.loads(merged)
    assert doc["version"] == 2 and " " not in merged
    w = np.array([1.0, 3.0, 0.5])
    for k, seg in enumerate(doc["segments"]):
        for key in ("parameters", "first_moment", "second_moment"):
            expect = np.average([d["shared"]["segments"][k][key] for d in (a, b, c)], axis=0, weights=w)
            assert np.allclose(seg[key], expect, rtol=1e-14, atol=1e-15)


def test_reduction_of_tiny_and_ordinary_weights():
    def reduced(*docs):
        return json.loads(P.reduce_shard_rounds([json.dumps(d) for d in docs], 0))["segments"]

    def member(doc, k, key):
        return np.array(doc["shared"]["segments"][k][key])

    keys = ("parameters", "first_moment", "second_moment")
    # ordinary weights: the weighted-mean formula to the bit, rounds summed in shard order
    for w in ((1.0, 3.0, 0.5), (0.3, 7.0, 1e-3), (2.5, 2.5, 2.5), (1e308, 1e308, 1.0)):
        docs = [round_doc(s, wk, v) for s, wk, v in zip("abc", w, (1, 2, 3))]
        total = sum(w)
        for k, seg in enumerate(reduced(*docs[::-1])):
            for key in keys:
                if np.isfinite(total):
                    expect = member(docs[0], k, key) * w[0] / total
                    for d, wk in zip(docs[1:], w[1:]):
                        expect += member(d, k, key) * wk / total
                    assert np.array_equal(seg[key], expect)
                else:  # the plain formula overflows; the reduction does not
                    assert np.allclose(seg[key], (member(docs[0], k, key) + member(docs[1], k, key)) / 2)
    # subnormal weights average like any others instead of collapsing to zero
    tiny = 5e-324
    a, b = round_doc("a", tiny, 1), round_doc("b", 2 * tiny, 2)
    for k, seg in enumerate(reduced(a, b)):
        for key in keys:
            assert np.allclose(seg[key], (member(a, k, key) + 2 * member(b, k, key)) / 3, rtol=1e-14, atol=0)
    for k, seg in enumerate(reduced(a)):
        for key in keys:
            assert seg[key] == a["shared"]["segments"][k][key]


@pytest.mark.parametrize("docs, base, text", [
    ([round_doc("a", 1.0, 1), round_doc("a", 2.0, 2)], 0, "LSTTN shared round contains duplicate shard identities"),
    ([round_doc("a", 1.0, 1), round_doc("b", 1.0, 2, base=5)], 0, "LSTTN shared rounds do not share a valid frozen base"),
    ([round_doc("a", 1.0, 1)], 1, "LSTTN shared rounds do not share a valid frozen base"),
    ([round_doc("a", 0.0, 1)], 0, "LSTTN shared rounds do not share a valid frozen base"),
    ([round_doc("a", -1.0, 1)], 0, "LSTTN shared rounds do not share a valid frozen base"),
    ([round_doc("a", 1.0, 1, version=2)], 0, "LSTTN shared rounds do not share a valid frozen base"),
    ([round_doc("a", 1.0, 1), round_doc("b", 1.0, 2, sizes=(3, 3))], 0,
     "LSTTN shared rounds are architecturally incompatible"),
])
def test_reduction_refusals(docs, base, text):
    raises(ValueError, FRAME_ERR + text, P.reduce_shard_rounds, [json.dumps(d) for d in docs], base)
