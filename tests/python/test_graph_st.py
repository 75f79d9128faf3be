"""The graph spatio-temporal classes: GraphTemporalFrame and the forecasters."""

import json
import math
import re
import threading

import numpy as np
import pytest

from ostrel import _native as nat

GraphTemporalFrame = nat.GraphTemporalFrame
FRAME_ERR = "invalid graph temporal frame: "


def ring_frame(t=12, n=3, horizon=2, **kw):
    rng = np.random.default_rng(7)
    target = np.cumsum(rng.normal(size=(t, n)), axis=0) + 10.0
    ids = [f"n{i}" for i in range(n)]
    indptr = list(range(n + 1))
    indices = [(i + 1) % n for i in range(n)]
    args = dict(
        node_ids=ids,
        timestamps=list(range(t)),
        target=target,
        indptr=indptr,
        indices=indices,
        data=[1.0] * n,
        horizon=horizon,
        frequency="h",
    )
    args.update(kw)
    return GraphTemporalFrame.from_numpy(**args), target


def two_node(**kw):
    args = dict(
        node_ids=["a", "b"],
        timestamps=[0, 1, 2],
        target=np.arange(6.0).reshape(3, 2),
        indptr=[0, 1, 2],
        indices=[1, 0],
        data=[1.0, 1.0],
        horizon=1,
        frequency="d",
    )
    args.update(kw)
    return GraphTemporalFrame.from_numpy(**args)


def test_frame_properties_and_argument_forms():
    f = two_node()
    assert f.node_ids == ["a", "b"] and f.horizon == 1 and f.frequency == "d"
    # tuples, int64 arrays for the CSR, numpy bools for the owner mask
    f = two_node(node_ids=("a", "b"), indptr=np.array([0, 1, 2]), indices=np.array([1, 0], dtype=np.int64),
                 owner_mask=[np.True_, False])
    assert f.node_ids == ["a", "b"]
    assert "Buffer-oriented constructor used by every Python graph-frame surface." in GraphTemporalFrame.from_numpy.__doc__


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        (dict(target=np.zeros((3, 2), dtype=np.float32)), TypeError, "argument 'target': "),
        (dict(target=np.zeros((3, 2), dtype=np.int64)), TypeError, "argument 'target': "),
        (dict(target=np.zeros(6)), TypeError, "argument 'target': "),
        (dict(node_ids="abc"), TypeError, "argument 'node_ids': Can't extract `str` to `Vec`"),
        (dict(target=np.zeros((3, 4))[:, ::2]), TypeError, "The given array is not contiguous"),
        (dict(indptr=[0, 1]), ValueError, FRAME_ERR + "CSR indptr length must equal node_count + 1"),
        (dict(data=[1.0]), ValueError, FRAME_ERR + "CSR indices and weights must have the same length"),
        (dict(indptr=[0, 2, 1]), ValueError, FRAME_ERR + "CSR indptr must start at 0 and end at the edge count"),
        (dict(indices=[2, 0]), ValueError, FRAME_ERR + "CSR edge index exceeds node count"),
        (dict(data=[1.0, math.nan]), ValueError, FRAME_ERR + "CSR weights must be finite"),
        (dict(node_ids=[], indptr=[0], indices=[], data=[], target=np.zeros((3, 0))), ValueError,
         FRAME_ERR + "node ids cannot be empty"),
        (dict(owner_mask=[False, False]), ValueError,
         FRAME_ERR + "owner mask must match node ids and select at least one owner"),
        (dict(timestamps=[0, 1]), ValueError, FRAME_ERR + "timestamps and target must have the same length"),
        (dict(horizon=0), ValueError, FRAME_ERR + "target length must exceed a positive horizon"),
        (dict(horizon=3), ValueError, FRAME_ERR + "target length must exceed a positive horizon"),
        (dict(target_mask=np.ones((2, 2), dtype=bool)), ValueError, FRAME_ERR + "target mask must have shape [time, node]"),
        (dict(imputed_mask=np.ones((3, 1), dtype=bool)), ValueError,
         FRAME_ERR + "imputed mask must have shape [time, node]"),
        (dict(target_weights=-np.ones((3, 2))), ValueError,
         FRAME_ERR + "target weights must be finite, non-negative, and have shape [time, node]"),
        (dict(target=np.array([[0.0, math.nan], [1, 2], [3, 4]])), ValueError,
         FRAME_ERR + "active target values must be finite with shape [time, node]"),
        (dict(covariate_roles=["x"]), ValueError, FRAME_ERR + "covariate roles require covariates"),
        (dict(covariates=np.zeros((3, 0, 2))), ValueError, FRAME_ERR + "covariates must have shape [time, node, feature]"),
        (dict(covariates=np.zeros((3, 2, 0))), ValueError,
         FRAME_ERR + "covariates must have a non-empty, finite, consistent feature axis"),
        (dict(covariates=np.zeros((3, 2, 2)), covariate_roles=["price", "  "]), ValueError,
         FRAME_ERR + "covariate roles must name every covariate channel"),
    ],
)
def test_frame_refusals(kw, exc, text):
    with pytest.raises(exc) as info:
        two_node(**kw)
    assert str(info.value) == text or (exc is TypeError and str(info.value).startswith(text))


def test_frame_nondecreasing_and_masked_nan():
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: CSR indptr must be nondecreasing$"):
        two_node(node_ids=["a", "b", "c"], target=np.zeros((3, 3)), indptr=[0, 2, 1, 2], indices=[1, 0])
    target = np.array([[0.0, math.nan], [1, 2], [3, 4]])
    mask = np.ones((3, 2), dtype=bool)
    mask[0, 1] = False
    assert two_node(target=target, target_mask=mask).horizon == 1


def test_fortran_order_gives_the_same_frame():
    c, target = ring_frame()
    f, _ = ring_frame(target=np.asfortranarray(target))
    m1, m2 = nat.DCRNNForecaster(epochs=3), nat.DCRNNForecaster(epochs=3)
    m1.fit(c)
    m2.fit(f)
    assert m1.to_json() == m2.to_json()
    cov = np.arange(12 * 3 * 2, dtype=float).reshape(12, 3, 2)
    a, _ = ring_frame(covariates=cov)
    b, _ = ring_frame(covariates=np.asfortranarray(cov))
    m1.fit(a)
    m2.fit(b)
    assert m1.to_json() == m2.to_json()


def test_dcrnn_constructor_defaults_and_check_order():
    m = nat.DCRNNForecaster()
    assert m.backend() == "cpu"
    assert nat.DCRNNForecaster(backend="CPU").backend() == "cpu"
    cfg = json.loads(m.to_json())["config"]
    assert cfg["diffusion_steps"] == 2 and cfg["epochs"] == 160 and cfg["learning_rate"] == 0.03
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: diffusion_steps, hidden_size, and epochs must be positive$"):
        nat.DCRNNForecaster(epochs=0)
    for lr in (0.0, -1.0, math.nan, math.inf):
        with pytest.raises(ValueError, match=r"^invalid graph temporal frame: learning_rate must be positive$"):
            nat.DCRNNForecaster(learning_rate=lr)
    nat.DCRNNForecaster(teacher_forcing_end=5.0, ridge=-1.0)
    for kw in (dict(teacher_forcing_start=math.nan), dict(teacher_forcing_end=math.inf)):
        with pytest.raises(ValueError, match=r"^invalid graph temporal frame: teacher_forcing_start and "
                                             r"teacher_forcing_end must be finite \(got .*\)$"):
            nat.DCRNNForecaster(**kw)
    for cls in (nat.DCRNNForecaster, nat.GraphWaveNetForecaster, nat.STAEformerForecaster):
        with pytest.raises(ValueError, match=r"^invalid graph temporal frame: ridge must be a number \(got NaN\)$"):
            cls(ridge=math.nan)
    with pytest.raises(ValueError, match=r"^invalid compute backend: "):
        nat.DCRNNForecaster(backend="no-such-backend", epochs=0)
    with pytest.raises(TypeError, match=r"^argument 'epochs': "):
        nat.DCRNNForecaster(epochs="x", backend="no-such-backend")
    with pytest.raises(OverflowError):
        nat.DCRNNForecaster(epochs=-1)


def test_dcrnn_main_road(tmp_path):
    frame, target = ring_frame()
    m = nat.DCRNNForecaster(epochs=5)
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: prediction horizon must be positive$"):
        m.predict(0)
    with pytest.raises(ValueError, match=r"^model must be fit before prediction$"):
        m.predict(3)
    with pytest.raises(OverflowError):
        m.predict(-1)
    with pytest.raises(TypeError, match=r"^argument 'frame': "):
        m.fit(object())
    m.fit(frame)
    out = m.predict(3)
    assert len(out) == 3 and all(len(r) == 3 and all(isinstance(v, float) for v in r) for r in out)
    path = tmp_path / "dcrnn.json"
    m.save(path)
    back = nat.DCRNNForecaster.load(str(path))
    assert back.predict(3) == out
    assert nat.DCRNNForecaster.from_json(m.to_json()).to_json() == m.to_json()
    assert open(path).read().startswith("{\n  ")
    with pytest.raises(ValueError, match=r"^io error: "):
        m.save(tmp_path / "missing" / "x.json")
    with pytest.raises(ValueError, match=r"^io error: "):
        nat.DCRNNForecaster.load(tmp_path / "missing.json")
    for bad in ("", m.to_json() + " x"):
        with pytest.raises(ValueError, match=r"^serialization error: "):
            nat.DCRNNForecaster.from_json(bad)


def test_dcrnn_backtest_and_failed_fit_leaves_model():
    frame, _ = ring_frame(t=14)
    m = nat.DCRNNForecaster(epochs=3)
    report = json.loads(m.backtest(frame, 8))
    assert list(report) == ["by_horizon", "by_node", "graph_distance_residuals"]
    with pytest.raises(ValueError, match=r"^model must be fit before prediction$"):
        m.predict(1)  # the backtest leaves the object unfitted
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: train_size must leave a full forecast horizon$"):
        m.backtest(frame, 0)


def test_dcrnn_missing_backend_gets_the_automatic_selection():
    m = nat.DCRNNForecaster(epochs=2)
    doc = json.loads(m.to_json())
    del doc["config"]["backend"]
    back = nat.DCRNNForecaster.from_json(json.dumps(doc))
    assert back.backend() in ("metal", "webgpu", "cpu")


def test_borrow_conflicts_from_a_second_thread():
    frame, _ = ring_frame(t=2000, n=100)
    m = nat.DCRNNForecaster()
    for _ in range(5):  # the fit runs about 0.1 s; retry in case the thread starts late
        errors = []
        started = threading.Event()

        def run():
            started.set()
            m.fit(frame)

        t = threading.Thread(target=run)
        t.start()
        started.wait()
        while t.is_alive() and not errors:
            try:
                m.backend()
            except RuntimeError as e:
                errors.append(str(e))
        t.join()
        if errors:
            break
    assert errors == ["Already mutably borrowed"]
    assert len(m.predict(2)) == 2  # the fit completed and the object is usable


WINDOW_CLASSES = [
    (nat.GraphWaveNetForecaster, dict(lookback=3, epochs=2), "invalid graph temporal frame: prediction horizon must be positive",
     "lookback, dilation_depth, hidden_size, and epochs must be positive"),
    (nat.STAEformerForecaster, dict(lookback=3, attention_heads=2, epochs=2), "invalid graph temporal frame: actual horizon cannot be empty",
     "lookback, attention_heads, hidden_size, and epochs must be positive"),
    (nat.PropagationDelayGraphForecaster, dict(horizon=2), "invalid graph temporal frame: actual must contain at least one row",
     "horizon must be positive"),
]


@pytest.mark.parametrize("cls, kw, empty_text, zero_text", WINDOW_CLASSES)
def test_score_equals_rmse_and_refusals(cls, kw, empty_text, zero_text):
    frame, target = ring_frame(t=20, n=3)
    m = cls(**kw)
    assert m.backend() == "cpu"
    with pytest.raises(ValueError, match="^" + re.escape(empty_text) + "$"):
        m.score([])
    with pytest.raises(ValueError, match=r"^model must be fit before prediction$"):
        m.score([[1.0, 2.0, 3.0]])
    zero = dict(horizon=0) if cls is nat.PropagationDelayGraphForecaster else dict(epochs=0)
    with pytest.raises(ValueError, match="^invalid graph temporal frame: " + re.escape(zero_text) + "$"):
        cls(**zero, backend="cpu")
    m.fit(frame)
    with pytest.raises(ValueError, match="^" + re.escape(empty_text) + "$"):
        m.score([])
    pred = np.array(m.predict(3))
    assert pred.shape == (3, 3)
    actual = target[-3:] + 0.5
    expect = math.sqrt(np.mean((pred - actual) ** 2))
    assert m.score(actual.tolist()) == pytest.approx(expect, rel=1e-12)
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: prediction and actual row"):
        m.score([[1.0, 2.0]])
    # a horizon whose rows cannot be allocated is refused on its size
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: prediction horizon 4611686018427387904 needs"):
        m.predict(2**62)


@pytest.mark.parametrize("cls, kw", [(nat.GraphWaveNetForecaster, {}), (nat.STAEformerForecaster, dict(lookback=4))])
def test_a_diverging_recursive_forecast_says_so(cls, kw):
    frame, _ = ring_frame(t=30, n=3)
    m = cls(**kw)
    m.fit(frame)
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: the recursive forecast diverged at step "
                                         r"\d+ of 10000: node \d is no longer finite \(the fitted readout amplifies "
                                         r"its own forecasts; forecast fewer steps\)$"):
        m.predict(10**4)
    assert np.isfinite(m.predict(50)).all()


def test_propagation_delay_constructor_rounding_and_report(tmp_path):
    P = nat.PropagationDelayGraphForecaster
    with pytest.raises(ValueError, match=r"ridge must be finite and non-negative$"):
        P(ridge=-0.1)
    P(ridge=0.0), P(ridge=-0.0)
    with pytest.raises(ValueError, match=r"edge_delay_prior values must be positive$"):
        P(edge_delay_prior=[1, 0])
    with pytest.raises(OverflowError):
        P(edge_delay_prior=[-1])
    with pytest.raises(TypeError, match=r"^argument 'edge_delay_prior': Can't extract `str` to `Vec`$"):
        P(edge_delay_prior="12")
    with pytest.raises(ValueError, match=r"horizon must be positive$"):
        P(horizon=0, ridge=-1.0)
    m = P()
    assert json.loads(m.edge_delay_sensitivity()) == {"graph_signal_coefficient": 0.0, "delay_counts": []}
    frame, _ = ring_frame(t=20, n=3)
    m = P(edge_delay_prior=[1, 2, 2])
    m.fit(frame)
    out = m.predict(4)
    assert all(v == round(v, 12) for row in out for v in row)
    rep = json.loads(m.edge_delay_sensitivity())
    assert rep["delay_counts"] == [[1, 1], [2, 2]]
    path = tmp_path / "delay.json"
    m.save(path)
    assert P.load(path).predict(4) == out
    assert P.from_json(m.to_json()).to_json() == m.to_json()
    doc = json.loads(m.to_json())
    del doc["config"]["backend"]
    with pytest.raises(ValueError, match=r"^serialization error: "):
        P.from_json(json.dumps(doc))


def test_graph_wavenet_round_trip(tmp_path):
    frame, _ = ring_frame(t=20, n=3)
    m = nat.GraphWaveNetForecaster(lookback=3, epochs=2)
    m.fit(frame)
    m.save(tmp_path / "gwn.json")
    back = nat.GraphWaveNetForecaster.load(str(tmp_path / "gwn.json"))
    assert back.predict(2) == m.predict(2)
    assert nat.GraphWaveNetForecaster.from_json(m.to_json()).to_json() == m.to_json()


def test_staeformer_files_and_json(tmp_path):
    frame, _ = ring_frame(t=20, n=3)
    m = nat.STAEformerForecaster(lookback=3, attention_heads=2, epochs=2)
    unfitted = m.to_json()
    assert nat.STAEformerForecaster.from_json(unfitted).to_json() == unfitted
    m.fit(frame)
    out = m.predict(3)
    path = tmp_path / "stae.json"
    assert m.save(path) is None
    assert path.read_text().startswith('{\n  "config"')
    back = nat.STAEformerForecaster.load(str(path))
    assert back.predict(3) == out and back.to_json() == m.to_json() and back.backend() == m.backend()
    again = nat.STAEformerForecaster.from_json(m.to_json())
    assert again.to_json() == m.to_json() and again.predict(3) == out
    with pytest.raises(ValueError, match=r"^io error: "):
        m.save(tmp_path / "missing" / "x.json")
    for bad in ("", m.to_json() + " x"):
        with pytest.raises(ValueError, match=r"^serialization error: "):
            nat.STAEformerForecaster.from_json(bad)
    # Hand-edited records whose shapes prediction would read beyond are refused when read.
    edits = [
        lambda d: d["temporal_queries"].pop(),
        lambda d: d["temporal_keys"][0].pop(),
        lambda d: d["spatial_weights"].pop(),
        lambda d: d["adjacency"]["indices"].__setitem__(0, 9),
        lambda d: d.__setitem__("history", d["history"][:3]),
    ]
    for edit in edits:
        doc = json.loads(m.to_json())
        edit(doc)
        path.write_text(json.dumps(doc))
        with pytest.raises(ValueError, match=r"^serialization error: "):
            nat.STAEformerForecaster.load(path)
        with pytest.raises(ValueError, match=r"^serialization error: "):
            nat.STAEformerForecaster.from_json(json.dumps(doc))


def test_hand_edited_model_files_are_refused_at_load(tmp_path):
    frame, _ = ring_frame(t=20, n=3)
    d = nat.DCRNNForecaster(epochs=3)
    d.fit(frame)
    p = nat.PropagationDelayGraphForecaster()
    p.fit(frame)
    cases = []
    doc = json.loads(d.to_json())
    doc["adjacency"]["indices"][0] = 7
    cases.append((nat.DCRNNForecaster, doc))
    doc = json.loads(d.to_json())
    doc["weights"][0] = doc["weights"][0][:-1]
    cases.append((nat.DCRNNForecaster, doc))
    doc = json.loads(p.to_json())
    doc["coefficients"] = doc["coefficients"][:2]
    cases.append((nat.PropagationDelayGraphForecaster, doc))
    for cls, doc in cases:
        path = tmp_path / "edited.json"
        path.write_text(json.dumps(doc))
        with pytest.raises(ValueError, match=r"^serialization error: "):
            cls.load(path)
        with pytest.raises(ValueError, match=r"^serialization error: "):
            cls.from_json(json.dumps(doc))


def test_written_backend_lists_do_not_depend_on_call_history():
    # A fresh process: the stored list (and a default filled in for a text
    # without one) must read the same before and after a backend listing,
    # which is the first thing to create the WebGPU device in old builds.
    import os
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import json
        import numpy as np
        from ostrel import _native as nat
        t, n = 20, 3
        target = np.cumsum(np.random.default_rng(7).normal(size=(t, n)), axis=0) + 10.0
        frame = nat.GraphTemporalFrame.from_numpy(
            node_ids=[f"n{i}" for i in range(n)], timestamps=list(range(t)), target=target,
            indptr=list(range(n + 1)), indices=[(i + 1) % n for i in range(n)], data=[1.0] * n,
            horizon=2, frequency="h")
        m = nat.GraphWaveNetForecaster(lookback=3, epochs=2)
        m.fit(frame)
        doc = json.loads(m.to_json())
        del doc["config"]["backend"]
        no_backend = json.dumps(doc)
        texts = [m.to_json(), nat.GraphWaveNetForecaster.from_json(no_backend).to_json()]
        nat.graph_st_available_backends_value()
        later = nat.GraphWaveNetForecaster(lookback=3, epochs=2)
        later.fit(frame)
        texts += [m.to_json(), nat.GraphWaveNetForecaster.from_json(no_backend).to_json(), later.to_json()]
        print(json.dumps(texts))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    first, default_before, again, default_after, later = json.loads(done.stdout)
    assert again == first and later == first
    assert default_after == default_before
