"""Models whose webgpu paths run the compute kernels past the software
adapter's 65,535 loop iterations per invocation (tanh-MLP training over many
rows, attention and normalisation over long rows): the same results as the
CPU backend, within f32 rounding."""
import datetime
import json
import math
import os

import numpy as np
import pytest

from ostrel import ForecastFrame
from ostrel import _native as n


@pytest.fixture
def webgpu():
    """Skips without a WebGPU device, unless OSTREL_REQUIRE_WEBGPU is set
    (make test sets it), when a missing device fails."""
    doc = json.loads(n.accelerator_capabilities_value())
    if not any(e["backend"] == "webgpu" and e["available"] for e in doc["backends"]):
        if os.environ.get("OSTREL_REQUIRE_WEBGPU"):
            pytest.fail("no WebGPU device although OSTREL_REQUIRE_WEBGPU is set")
        pytest.skip("no WebGPU device")
    return "webgpu"


def graph_frame(t=40, nodes=8):
    x = np.arange(t, dtype=float)[:, None]
    target = 10.0 + 3.0 * np.sin(0.7 * x + np.arange(nodes)[None, :]) + 0.5 * np.arange(nodes)[None, :]
    return n.GraphTemporalFrame.from_numpy(
        node_ids=[f"n{i}" for i in range(nodes)], timestamps=list(range(t)), target=target,
        indptr=list(range(nodes + 1)), indices=[(i + 1) % nodes for i in range(nodes)], data=[1.0] * nodes,
        horizon=1, frequency="weekly")


@pytest.mark.parametrize("profile", ["heterogeneous_moe", "long_short_fusion"])
def test_graph_transformer_matches_cpu(webgpu, profile):
    out = {}
    for backend in ("cpu", webgpu):
        m = n.PaperGraphTransformerForecaster(
            profile, lookback=8, hidden_size=8, attention_heads=2, graph_order=1, experts=2, periodicity=2,
            recent_window=2, epochs=1, batch_size=4, learning_rate=0.01, backend=backend)
        m.fit(graph_frame(t=24, nodes=4))
        out[backend] = np.array(m.predict(3), dtype=float)
    np.testing.assert_allclose(out[webgpu], out["cpu"], rtol=1e-5)


def series_frame(days=40, ids=("a", "b")):
    start = datetime.date(2024, 1, 1)
    rows = [(sid, (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00",
             10.0 + 3.0 * k + 0.5 * d + math.sin(d))
            for k, sid in enumerate(ids) for d in range(days)]
    return ForecastFrame(rows, "daily")


@pytest.mark.parametrize("cls", [n.NBeatsForecaster, n.NHiTSForecaster])
def test_nbeats_and_nhits_match_cpu(webgpu, cls):
    out = {}
    for backend in ("cpu", webgpu):
        m = cls(epochs=1, backend=backend)
        m.fit(series_frame(days=300))
        out[backend] = np.array([r[4] for r in m.predict(3).predictions()], dtype=float)
    np.testing.assert_allclose(out[webgpu], out["cpu"], rtol=1e-4)


def test_deep_event_and_response_models_match_cpu(webgpu):
    rng = np.random.default_rng(87)
    features = rng.normal(size=(400, 3))
    labels = (features @ [1.0, -0.5, 0.25] + 0.3 * rng.normal(size=400) > 0).astype(float)
    probabilities = {}
    for backend in ("cpu", webgpu):
        artifact = n.deep_event_outcome_fit_value(json.dumps(features.tolist()), labels.tolist(), backend=backend)
        out = json.loads(n.deep_event_outcome_predict_value(artifact, json.dumps(features.tolist())))
        probabilities[backend] = np.array([o["probability"] for o in out])
    np.testing.assert_allclose(probabilities[webgpu], probabilities["cpu"], rtol=1e-4, atol=1e-6)

    # The host trains the response network in f64, the compute service in
    # f32: the fits agree in quality, not to the bit.
    rows = []
    for i in range(60):
        x = [float(rng.normal()), float(rng.normal())]
        value = 1.0 + (i % 5)
        rows.append({"features": x, "candidate_value": value, "group_id": f"g{i % 7}", "candidate_id": f"c{i}",
                     "response": 0.5 * x[0] - 0.25 * x[1] + 0.1 * value + 0.05 * float(rng.normal())})
    text = json.dumps(rows)
    responses = np.array([r["response"] for r in rows])
    rmse = {}
    for backend in ("cpu", webgpu):
        artifact = n.deep_response_curve_fit_value(text, "continuous", backend=backend)
        scores = [p["response_score"] for p in json.loads(n.deep_response_curve_predict_value(artifact, text))]
        rmse[backend] = math.sqrt(np.mean((np.array(scores) - responses) ** 2))
    assert rmse[webgpu] == pytest.approx(rmse["cpu"], rel=0.02)
