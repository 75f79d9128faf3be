"""Conditional flow head and diffusion scenarios from Python."""

import json
import math

import numpy as np
import pytest

import ostrel._native as native

fit = native.prob_conditional_flow_fit_value
predict = native.prob_conditional_flow_predict_value
scenarios = native.prob_diffusion_scenario_generate_value
RNG = np.random.default_rng(41)
INF, NAN = float("inf"), float("nan")


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"))


def head(location=(0.0, 0.0), scale=(0.0, 0.0), residual_scale=1.0, quantiles=(0.1, 0.5, 0.9), sample_count=4, **extra):
    """An artifact written by hand, as a user might edit one."""
    obj = {
        "quantiles": list(quantiles),
        "sample_count": sample_count,
        "location_weights": list(location),
        "scale_weights": list(scale),
        "residual_scale": residual_scale,
        "metadata": {},
        "backend": {"requested": "cpu", "selected": "cpu", "available": ["cpu"]},
    }
    obj.update(extra)
    return dumps(obj)


def unit(i, k):
    return ((i * 1103515245 + 1103725110 + 12345 * k) % 2**64 % 10000) / 10000


def linear(x, w):
    """w[0] + sum_j x[:, j] w[j + 1], summed column by column, then the intercept."""
    s = np.zeros(len(x))
    for j in range(x.shape[1]):
        s = s + x[:, j] * w[j + 1]
    return s + w[0]


def reference_prediction(artifact, hidden, actual=None):
    """The prediction's formulas transcribed with NumPy."""
    h = json.loads(artifact)
    x = np.asarray(hidden, float)
    lw, sw = np.asarray(h["location_weights"]), np.asarray(h["scale_weights"])
    mu, rho = linear(x, lw), linear(x, sw)
    # math.exp is the C library's; NumPy's vectorised exp may differ in the last bit.
    sigma = np.array([max(math.exp(r), 1e-6) for r in rho]) * h["residual_scale"]
    s = h["sample_count"]
    u = np.array([[unit(i, k) for k in range(s)] for i in range(len(x))]).reshape(len(x), s)
    samples = ((u - 0.5) * 2) * sigma[:, None] + mu[:, None]
    q = np.asarray(h["quantiles"])
    z = np.clip(np.log(q / (1 - q)) * 0.5513, -4, 4)
    quantiles = z[None, :] * sigma[:, None] + mu[:, None]
    return mu, sigma, samples, quantiles


# ---- fit ---------------------------------------------------------------------------


def test_fit_artifact_is_compact_and_predicts_unchanged():
    hidden = RNG.normal(size=(40, 3))
    residuals = hidden @ [0.5, -1.0, 2.0] + 0.3 + RNG.normal(scale=0.1, size=40)
    text = fit(hidden.tolist(), residuals, [0.1, 0.5, 0.9], 100)
    assert text.startswith('{"quantiles":[0.1,0.5,0.9],"sample_count":100,"location_weights":')
    assert " " not in text and "\n" not in text
    h = json.loads(text)
    assert list(h) == ["quantiles", "sample_count", "location_weights", "scale_weights", "residual_scale",
                       "metadata", "backend"]
    assert h["metadata"] == {
        "architecture": "conditional_residual_sampler",
        "backend_requested": "auto",
        "backend_selected": h["backend"]["selected"],
        "invertible_flow": "false",
        "quantiles": "[0.1,0.5,0.9]",
        "sample_count": "100",
    }
    assert list(h["metadata"]) == sorted(h["metadata"])
    # Ridge normal equations: (A'A + 1e-6 diag(0, 1, ..., 1)) w = A't.
    a = np.hstack([np.ones((40, 1)), hidden])
    ridge = np.diag([0.0, 1e-6, 1e-6, 1e-6])
    np.testing.assert_allclose(h["location_weights"], np.linalg.solve(a.T @ a + ridge, a.T @ residuals), rtol=1e-9)
    targets = np.log1p(np.abs(residuals - a @ np.asarray(h["location_weights"])))
    np.testing.assert_allclose(h["scale_weights"], np.linalg.solve(a.T @ a + ridge, a.T @ targets), rtol=1e-9, atol=1e-12)
    assert h["residual_scale"] == pytest.approx(math.sqrt(np.mean(residuals**2)), rel=1e-14)

    out = json.loads(predict(text, hidden[:5].tolist()))
    assert list(out) == ["samples", "log_likelihood", "marginal_quantiles", "joint_scenario_paths",
                         "tail_risk_metrics", "metrics"]
    assert len(out["samples"]) == 5 and len(out["samples"][0]) == 100
    assert len(out["joint_scenario_paths"]) == 100 and len(out["joint_scenario_paths"][0]) == 5


@pytest.mark.parametrize(
    "residuals, scale",
    [([3.0, -4.0], math.sqrt(12.5)), ([0.0, 0.0], 1e-9)],
)
def test_residual_scale(residuals, scale):
    h = json.loads(fit([[1.0], [2.0]], residuals, [0.5], 1, "cpu"))
    assert h["residual_scale"] == pytest.approx(scale, rel=1e-15)
    assert h["backend"]["requested"] == "cpu" and h["backend"]["selected"] == "cpu"


def test_least_squares_edge_cases():
    w = json.loads(fit([[1.0], [2.0], [3.0]], [2.0, 4.0, 6.0], [0.5], 1))["location_weights"]
    assert w[0] == pytest.approx(0.0, abs=1e-5) and 1.999 < w[1] < 2.0  # the ridge pulls the slope below 2
    for value in (1.0, 1e6):  # a column collinear with the intercept gets no weight
        w = json.loads(fit([[value]] * 3, [1.0, 2.0, 3.0], [0.5], 1))["location_weights"]
        assert w == pytest.approx([2.0, 0.0], abs=1e-6)
    w = json.loads(fit(RNG.normal(size=(10, 2)).tolist(), [5.0] * 10, [0.5], 1))["location_weights"]
    assert w == pytest.approx([5.0, 0.0, 0.0], abs=1e-9)  # the intercept is not penalised


@pytest.mark.parametrize(
    "args, message",
    [
        (([], [], [0.5], 1, "nope"), "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
        (([], [1.0], [0.5], 1), "hidden and residuals must contain at least one row"),
        (([[1.0]], [], [0.5], 1), "hidden and residuals must contain at least one row"),
        (([[1.0]], [1.0, 2.0], [0.5], 1), "hidden and residuals must have the same row count"),
        (([[1.0, 2.0], [3.0]], [1.0, 2.0], [0.5], 1), "hidden must have a fixed positive width"),
        (([[], []], [1.0, 2.0], [0.5], 1), "hidden must have a fixed positive width"),
        (([[1.0], [NAN]], [1.0, 2.0], [0.5], 1), "hidden must contain only finite values"),
        (([[1.0], [2.0]], [1.0, INF], [0.5], 1), "residuals must contain only finite values"),
        (([[1.0]], [1.0], [], 1), "quantiles must contain at least one value"),
        (([[1.0]], [1.0], [0.5, 0.5], 1), "quantiles must be strictly increasing"),
        (([[1.0]], [1.0], [0.9, 0.1], 1), "quantiles must be strictly increasing"),
        (([[1.0]], [1.0], [0.1, NAN], 1), "quantiles must be strictly increasing"),
        (([[1.0]], [1.0], [0.0, 0.5], 1), "alpha must be finite and in (0, 1)"),
        (([[1.0]], [1.0], [0.5], 0), "sample_count must be positive"),
    ],
)
def test_fit_messages_in_order(args, message):
    with pytest.raises(ValueError) as info:
        fit(*args)
    assert str(info.value) == "invalid input: " + message


def test_fit_conversion_errors():
    with pytest.raises(TypeError, match="argument 'residuals'"):
        fit([[1.0]], [[1.0]], [0.5], 1)
    with pytest.raises(OverflowError):
        fit([[1.0]], [1.0], [0.5], -1)
    with pytest.raises(TypeError, match="argument 'hidden'"):
        fit("ab", [1.0], [0.5], 1)
    assert fit([[1.0]], [1.0], [0.5], 1, None) == fit([[1.0]], [1.0], [0.5], 1)


# ---- reading an artifact -------------------------------------------------------------


def test_reader_is_tolerant_as_documented():
    text = fit([[1.0], [2.0], [3.0]], [1.0, -1.0, 0.5], [0.25, 0.75], 3, "cpu")
    h = json.loads(text)
    base = predict(text, [[1.0]])
    # An unknown member is skipped; a missing backend reads as the CPU.
    assert predict(dumps({**h, "version": 7}), [[1.0]]) == base
    assert predict(dumps({k: v for k, v in h.items() if k != "backend"}), [[1.0]]) == base
    # The array form, with or without the backend.
    values = list(h.values())
    assert predict(dumps(values), [[1.0]]) == base
    assert predict(dumps(values[:6]), [[1.0]]) == base


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda h: list(h.values())[:5], "invalid length 5, expected struct ConditionalFlowDistributionHead with 7 elements"),
        (lambda h: {k: v for k, v in h.items() if k != "metadata"}, "missing field `metadata`"),
        (lambda h: {**h, "residual_scale": None}, "invalid type: null"),
        (lambda h: {**h, "location_weights": [None, 1.0]}, "invalid type: null"),
        (lambda h: {**h, "backend": ["cpu", "cpu"]}, "invalid length 2, expected struct BackendSelection with 3 elements"),
        (lambda h: 5, "expected struct ConditionalFlowDistributionHead"),
    ],
)
def test_reader_refusals(edit, message):
    h = json.loads(fit([[1.0], [2.0]], [1.0, -1.0], [0.5], 2))
    with pytest.raises(ValueError) as info:
        predict(dumps(edit(h)), [[1.0]])
    text = str(info.value)
    assert text.startswith("invalid input: ") and message in text and " at line 1 column " in text


def test_duplicate_member_and_bad_text():
    text = fit([[1.0], [2.0]], [1.0, -1.0], [0.5], 2)
    with pytest.raises(ValueError, match="duplicate field `quantiles`"):
        predict('{"quantiles":[0.5],' + text[1:], [[1.0]])
    with pytest.raises(ValueError, match=r"^invalid input: .* at line 1 column \d+$"):
        predict("not json", [[1.0]])


# ---- prediction --------------------------------------------------------------------


def test_prediction_matches_the_formulas():
    hidden = RNG.normal(size=(30, 2))
    residuals = hidden @ [1.0, -0.5] + RNG.normal(size=30)
    text = fit(hidden.tolist(), residuals, [0.05, 0.5, 0.95], 7)
    actual = residuals + 0.1
    out = json.loads(predict(text, hidden.tolist(), actual))
    mu, sigma, samples, quantiles = reference_prediction(text, hidden)
    assert np.array_equal(out["samples"], samples)  # draws are exact
    assert np.array_equal(np.asarray(out["joint_scenario_paths"]), samples.T)
    np.testing.assert_allclose(out["marginal_quantiles"], quantiles, rtol=1e-12)
    ll = -0.5 * (np.log(sigma**2) + (actual - mu) ** 2 / sigma**2 + np.log(2 * np.pi))
    np.testing.assert_allclose(out["log_likelihood"], ll, rtol=1e-12)
    tail = out["tail_risk_metrics"]
    assert list(tail) == ["expected_shortfall_low", "p05_mean", "p95_mean"]
    assert tail["p05_mean"] == pytest.approx(quantiles[:, 0].mean(), rel=1e-12)
    assert tail["p95_mean"] == pytest.approx(quantiles[:, -1].mean(), rel=1e-12)
    assert tail["expected_shortfall_low"] == pytest.approx(samples.min(axis=1).mean(), rel=1e-12)
    m = out["metrics"]
    assert list(m) == ["crps", "interval_coverage", "interval_width", "joint_path_calibration",
                       "log_likelihood_mean", "pinball_median", "tail_event_calibration"]
    lo, hi, med = quantiles[:, 0], quantiles[:, -1], quantiles[:, 1]
    levels = np.array([0.05, 0.5, 0.95])
    e = actual[:, None] - quantiles
    assert m["crps"] == pytest.approx(2 * np.maximum(levels * e, (levels - 1) * e).mean(), rel=1e-12)
    em = actual - med
    assert m["pinball_median"] == pytest.approx(np.maximum(0.5 * em, -0.5 * em).mean(), rel=1e-12)
    assert m["interval_coverage"] == pytest.approx(((lo <= actual) & (actual <= hi)).mean())
    assert m["interval_width"] == pytest.approx((hi - lo).mean(), rel=1e-12)
    assert m["joint_path_calibration"] == pytest.approx((samples.sum(axis=0) >= actual.sum()).mean())
    assert m["log_likelihood_mean"] == pytest.approx(ll.mean(), rel=1e-12)
    assert m["tail_event_calibration"] == pytest.approx((actual > hi).mean())


def test_large_prediction_text_matches_the_formulas():
    # Tens of megabytes of draws: formatted in blocks on the pool and copied
    # into the str in slices; the draws must still be exact and in order.
    hidden = RNG.normal(size=(20_000, 2))
    text = head(location=(0.5, 1.0, -2.0), scale=(0.1, 0.2, 0.0), sample_count=30)
    out = predict(text, hidden)
    assert len(out) > 4 << 20
    doc = json.loads(out)
    x = np.asarray(hidden)
    mu = linear(x, [0.5, 1.0, -2.0])
    sigma = np.array([max(math.exp(r), 1e-6) for r in linear(x, [0.1, 0.2, 0.0])])
    i = np.arange(len(x), dtype=np.uint64)[:, None]
    k = np.arange(30, dtype=np.uint64)[None, :]
    u = ((i * np.uint64(1103515245) + np.uint64(1103725110) + np.uint64(12345) * k) % np.uint64(10000)) / 10000
    samples = ((u - 0.5) * 2) * sigma[:, None] + mu[:, None]
    assert np.array_equal(doc["samples"], samples)
    assert np.array_equal(doc["joint_scenario_paths"], samples.T)


def test_draw_lattice_and_quantile_values():
    text = head(location=(3.0, 0.0), residual_scale=2.0, quantiles=(0.000001, 0.5, 0.9), sample_count=3)
    out = json.loads(predict(text, [[0.0], [0.0]]))
    mu, sigma = 3.0, 2.0
    assert out["samples"][0] == [((u - 0.5) * 2) * sigma + mu for u in (0.511, 0.7455, 0.98)]
    assert out["samples"][0] == pytest.approx([mu + 0.022 * sigma, mu + 0.491 * sigma, mu + 0.96 * sigma])
    assert out["samples"][1][0] == pytest.approx(mu - 0.929 * sigma)
    low, median, high = out["marginal_quantiles"][0]
    assert low == mu - 4 * sigma  # clamped
    assert median == mu
    assert high == pytest.approx(mu + 1.2113299 * sigma, abs=1e-6)
    assert out["log_likelihood"] == [0.0, 0.0] and out["metrics"] == {}
    # The draws depend only on the position and the draw index: predicting again gives the same text.
    assert predict(text, [[0.0], [0.0]]) == predict(text, [[0.0], [0.0]])


def test_floored_scale_and_pinball_position():
    text = head(location=(1.0, 0.0), scale=(-20.0, 0.0), residual_scale=3.0, quantiles=(0.25, 0.75))
    out = json.loads(predict(text, [[0.0]], [1.0]))
    sigma = 1e-6 * 3.0
    assert out["samples"][0][0] == ((0.511 - 0.5) * 2) * sigma + 1.0
    # No level within 1e-12 of 0.5: the pinball uses position 1 (level 0.75).
    q75 = out["marginal_quantiles"][0][1]
    assert out["metrics"]["pinball_median"] == pytest.approx(max(0.75 * (1 - q75), -0.25 * (1 - q75)), rel=1e-12)


def test_single_level_and_zero_samples():
    out = json.loads(predict(head(quantiles=(0.5,), sample_count=2), [[0.0], [1.0]], [0.0, 0.0]))
    assert out["metrics"]["interval_width"] == 0.0
    text = predict(head(sample_count=0), [[0.0], [1.0]], [0.5, 0.5])
    out = json.loads(text)
    assert out["samples"] == [[], []] and out["joint_scenario_paths"] == []
    assert '"expected_shortfall_low":null' in text
    assert out["metrics"]["joint_path_calibration"] == 0.0


@pytest.mark.parametrize(
    "artifact, hidden, actual, message",
    [
        (head(), [], None, "hidden must contain at least one row"),
        (head(), [[0.0]], [NAN], "actual must contain only finite values"),
        (head(), [[0.0]], [1.0, 2.0], "actual and hidden must have the same length"),
        (head(location=()), [[0.0]], None, "linear weights must be non-empty"),
        (head(), [[0.0, 1.0, 2.0]], None, "feature width must match fitted flow artifact"),
        # Edited artifacts: weight lists of other lengths are refused before use.
        (head(location=(0.0, 1.0, 2.0, 3.0, 4.0)), [[0.0, 1.0, 2.0]], None, "feature width must match fitted flow artifact"),
        (head(scale=(0.0, 1.0, 2.0)), [[0.0]], None, "feature width must match fitted flow artifact"),
        (head(scale=(0.0,)), [[0.0]], None, "feature width must match fitted flow artifact"),
        (head(location=(0.0,), scale=(0.0,)), [[]], None, "affine score means and weights must have the same nonzero width"),
        (head(), [[NAN]], None, "affine score feature rows must be finite and match parameter width"),
        (head(scale=(1000.0, 1e308)), [[1e308]], None, "location and raw_scale must be finite"),
        (head(quantiles=()), [[0.0]], None, "quantile index is out of bounds"),
        (head(quantiles=()), [[0.0]], [1.0], "quantile index is out of bounds"),
        (head(quantiles=(1.5,)), [[0.0]], [1.0], "alpha must be finite and in (0, 1)"),
        (head(backend={"requested": "x", "selected": "nope", "available": []}), [[0.0]], [1.0],
         "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
    ],
)
def test_predict_messages(artifact, hidden, actual, message):
    with pytest.raises(ValueError) as info:
        predict(artifact, hidden, actual)
    assert str(info.value) == "invalid input: " + message


def test_unservable_backend_is_used_as_read():
    artifact = head(backend={"requested": "cuda", "selected": "cuda", "available": ["cpu"]})
    predict(artifact, [[0.0]] * 10)  # below the gate the predictor runs on the CPU
    with pytest.raises(ValueError, match="^invalid input: .*CUDA"):
        predict(artifact, [[0.0]] * 16384)  # from n d = 16384 on the selection goes to the service


def test_impossible_sample_count_is_refused():
    artifact = head(sample_count=2**63)
    with pytest.raises(ValueError, match="^invalid input: sample_count 9223372036854775808 is too large"):
        predict(artifact, [[0.0], [1.0]])


# ---- diffusion scenarios -----------------------------------------------------------


def shock(s, h, j, t, k, sigma):
    r = ((s * t + h) * 1103515245 + (j + k) * 12345 + 1103725110) % 2**64 % 10000
    return ((r / 10000 - 0.5) * 2) * sigma


def reference_scenarios(pf, edges, S, K, sigma):
    """The generator's steps transcribed with NumPy."""
    pf = np.asarray(pf, float)
    t, n = pf.shape
    x = np.array([[[shock(s, h, j, t, K, sigma) for j in range(n)] for h in range(t)] for s in range(S)]).reshape(S * t, n)
    deg = np.zeros(n)
    for src, tgt, w in edges:
        deg[tgt] += abs(w)
    for _ in range(K):
        new = x.copy()
        for src, tgt, w in edges:
            new[:, tgt] += ((w * 0.5) * x[:, src]) / max(deg[tgt], 1.0)
        x = new
    sc = pf[None] + x.reshape(S, t, n)
    mean = sc.sum(axis=0) / S
    var = ((sc - mean[None]) ** 2).sum(axis=0) / S
    return sc, mean, var


def test_shock_values_and_metadata():
    out = json.loads(scenarios([[0.0], [0.0]], [], 2, 1, 1.0))
    # (s, h, j) = (0, 0, 0), (0, 1, 0), (1, 0, 0) with t = 2, K = 1.
    for (s, h), r in (((0, 0), 7455), ((0, 1), 2700), ((1, 0), 7945)):
        assert out["scenarios"][s][h][0] == ((r / 10000 - 0.5) * 2) * 1.0
    out = json.loads(scenarios([[0.0, 0.0], [0.0, 0.0]], [], 1, 1, 1.0))
    assert out["scenarios"][0][0][1] == ((9800 / 10000 - 0.5) * 2) * 1.0
    assert out["spatial_correlation"] == 0.0
    assert out["metadata"] == {
        "architecture": "geo_temporal_diffusion_scenario",
        "auto_geo_enabled": "false",
        "backend_requested": "cpu",
        "backend_selected": "cpu",
        "capability_tier": "experimental",
        "diffusion_steps": "1",
        "primary_benchmark_evidence": "false",
        "scenario_count": "1",
        "scenario_mean_backend": "cpu",
        "scenario_variance_backend": "cpu",
        "shock_scale": "1",
        "spatial_correlation_backend": "cpu",
    }


@pytest.mark.parametrize("sigma, text", [(1.0, "1"), (0.25, "0.25"), (1e-7, "0.0000001"), (3e20, "300000000000000000000"),
                                         (5e-324, "0." + "0" * 323 + "5")])
def test_shock_scale_is_plain_decimal(sigma, text):
    assert json.loads(scenarios([[0.0]], [], 1, 1, sigma))["metadata"]["shock_scale"] == text


def test_scenarios_match_numpy():
    t, n, S, K = 3, 6, 5, 2
    pf = RNG.normal(size=(t, n)).tolist()
    edges = [(int(a), int(b), float(w)) for a, b, w in zip(RNG.integers(0, n, 15), RNG.integers(0, n, 15), RNG.normal(size=15))]
    edges += [(2, 2, 0.3), (0, 1, 0.0)]  # a self-loop and a weight-0 edge
    text = scenarios(pf, edges, S, K, 0.5)
    assert text == scenarios(pf, edges, S, K, 0.5, None)  # byte-identical on the CPU
    out = json.loads(text)
    sc, mean, var = reference_scenarios(pf, edges, S, K, 0.5)
    np.testing.assert_allclose(out["scenarios"], sc, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out["scenario_mean"], mean, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out["scenario_variance"], var, rtol=1e-12, atol=1e-15)
    num = den = 0.0
    for row in mean:
        z = row - row.mean()
        q = (z**2).sum()
        if q <= 1e-12:
            continue
        for src, tgt, w in edges:
            num += z[tgt] * (z[src] * w)
            den += abs(w) * q
    assert out["spatial_correlation"] == pytest.approx(max(-1, min(1, num / den)), rel=1e-12)
    cmp = out["point_forecast_comparison"]
    assert list(cmp) == ["mean_absolute_delta", "mean_variance"]
    assert cmp["mean_absolute_delta"] == pytest.approx(np.abs(mean - np.asarray(pf)).mean(), rel=1e-12)
    assert cmp["mean_variance"] == pytest.approx(var.mean(), rel=1e-12)
    # The number of steps enters the shocks.
    one = json.loads(scenarios([[0.0]], [], 1, 1, 1.0))["scenarios"]
    two = json.loads(scenarios([[0.0]], [], 1, 2, 1.0))["scenarios"]
    assert one != two


def test_one_scenario_has_zero_variance():
    out = json.loads(scenarios([[1.0, 2.0, 3.0]], [(0, 1, 1.0)], 1, 3, 2.0))
    assert out["scenario_variance"] == [[0.0, 0.0, 0.0]]
    assert out["point_forecast_comparison"]["mean_variance"] == 0.0


def test_constant_rows_give_zero_correlation():
    out = json.loads(scenarios([[4.0, 4.0, 4.0]] * 2, [(0, 1, 1.0)], 1, 1, 1e-300))
    assert out["spatial_correlation"] == 0.0


@pytest.mark.parametrize(
    "args, message",
    [
        (([[0.0]], [], 1, 1, 1.0, "nope"), "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
        (([], [(5, 5, NAN)], 0, 0, NAN), "scenario_count must be positive"),
        (([[0.0]], [], 1, 0, NAN), "diffusion_steps must be positive"),
        (([[0.0]], [], 1, 1, 0.0), "shock_scale must be finite and positive"),
        (([[0.0]], [], 1, 1, -0.0), "shock_scale must be finite and positive"),
        (([[0.0]], [], 1, 1, INF), "shock_scale must be finite and positive"),
        (([[0.0]], [], 1, 1, NAN), "shock_scale must be finite and positive"),
        (([], [], 1, 1, 1.0), "point_forecast must contain at least one horizon row"),
        (([[], [1.0]], [], 1, 1, 1.0), "point_forecast must contain at least one node column"),
        (([[1.0, 2.0], [1.0]], [], 1, 1, 1.0), "point_forecast must have a fixed node width"),
        (([[1.0, NAN], [1.0]], [], 1, 1, 1.0), "point_forecast must contain only finite values"),
        (([[1.0, 2.0]], [(0, 2, NAN)], 1, 1, 1.0), "edge source and target must reference point_forecast columns"),
        (([[1.0, 2.0]], [(0, 1, INF)], 1, 1, 1.0), "edge weights must be finite"),
        (([[1.0, 2.0]], [], 2**62, 1, 1.0), "scenario_count 4611686018427387904 is too large: "
                                             "4611686018427387904 scenarios of 1 x 2 values cannot be held in memory"),
    ],
)
def test_scenario_messages_in_order(args, message):
    with pytest.raises(ValueError) as info:
        scenarios(*args)
    assert str(info.value) == "invalid input: " + message


def test_scenario_conversion_errors():
    with pytest.raises(ValueError) as info:
        scenarios([[0.0]], [(0, 0)], 1, 1, 1.0)
    assert str(info.value) == "expected tuple of length 3, but got tuple of length 2"
    with pytest.raises(TypeError, match="argument 'edges'"):
        scenarios([[0.0]], [[0, 0, 1.0]], 1, 1, 1.0)
    with pytest.raises(OverflowError):
        scenarios([[0.0]], [(-1, 0, 1.0)], 1, 1, 1.0)


def test_huge_step_count_stops_for_ctrl_c():
    from child_runs import outcome_of_ctrl_c
    setup = "import ostrel._native as native"
    call = "native.prob_diffusion_scenario_generate_value([[1.0, 2.0]], [(0, 1, 0.5)], 2, 2**40, 0.1)"
    assert outcome_of_ctrl_c(setup, call, timeout=30) == "interrupted"
