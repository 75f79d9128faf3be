"""The compute service from Python: the accelerator_ functions and graph smoothing."""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import ostrel._native as native

RNG = np.random.default_rng(43)


def f32(values):
    return np.asarray(values, dtype=np.float32)


def listed_backends():
    """The backends this process offers, as selection messages list them (a
    listing creates the WebGPU device when the wgpu library is installed)."""
    doc = json.loads(native.accelerator_capabilities_value())
    order = {"cpu": 0, "metal": 1, "webgpu": 2}
    return ", ".join(sorted((e["backend"] for e in doc["backends"] if e["available"]), key=order.get))


def assert_f32_exact(values):
    # Single-precision results come back widened exactly.
    for v in np.ravel(np.asarray(values, dtype=object)).tolist():
        assert float(np.float32(v)) == v


# ---- backends ----------------------------------------------------------------


def test_backend_argument_forms():
    feats, weights, biases = [[1.0, 2.0]], [0.5, -1.0], [0.25]
    expected = native.accelerator_dense_layer_value(feats, weights, biases)
    for kwargs in ({"backend": None}, {"backend": "cpu"}, {"backend": "CPU"}, {"backend": "auto"}):
        assert native.accelerator_dense_layer_value(feats, weights, biases, **kwargs) == expected
    with pytest.raises(TypeError, match="^argument 'backend': "):
        native.accelerator_dense_layer_value(feats, weights, biases, backend=1)


@pytest.mark.parametrize("backend,message", [
    ("quantum", "invalid argument: unknown compute backend quantum; expected auto, cpu, cuda, directml, "
                "rocm (or hip), metal, or webgpu"),
    ("metal", "invalid argument: requested compute backend metal is not available in this build; "
              "available backends: {available}"),
    ("hip", "invalid argument: requested compute backend rocm is not available in this build; "
            "available backends: {available}"),
])
def test_backend_refused_before_any_input_check(backend, message):
    message = message.replace("{available}", listed_backends())
    # Every input below is invalid for its operation; the backend is reported first.
    calls = [
        lambda: native.accelerator_dense_layer_value([], [], [], backend),
        lambda: native.accelerator_affine_scores_value([], [], [], [], backend),
        lambda: native.accelerator_csr_row_softmax_value([], [], backend),
        lambda: native.accelerator_layer_norm_value([], [], [], 0, 0, backend),
        lambda: native.accelerator_scalar_graph_value([], [], [], [], backend=backend),
        lambda: native.accelerator_train_tanh_mlp_value([], [], 0, 0, 0.0, [], backend),
    ]
    for call in calls:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message


# ---- conversions ---------------------------------------------------------------


@pytest.mark.parametrize("call,exc,text", [
    (lambda: native.accelerator_pair_sigmoid_scores_value([[1.0]], [[0, 0]]), TypeError,
     "argument 'pairs': 'list' object cannot be converted to 'PyTuple'"),
    (lambda: native.accelerator_pair_sigmoid_scores_value([[1.0]], [(0, 0, 0)]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: native.accelerator_pair_sigmoid_scores_value([[1.0]], [(-1, 0)]), OverflowError, None),
    (lambda: native.accelerator_scalar_graph_value([1.0], [256], [0], [0]), OverflowError, None),
    (lambda: native.accelerator_csr_row_softmax_value([0, 2**32], [1.0]), OverflowError, None),
    (lambda: native.accelerator_csr_diffusion_value([0, 0], [], [], [1.0], -1), OverflowError, None),
    (lambda: native.accelerator_layer_norm_value("abc", [1.0], [0.0], 1, 1), TypeError,
     "argument 'values': Can't extract `str` to `Vec`"),
    (lambda: native.accelerator_layer_norm_value([1.0, "x"], [1.0], [0.0], 1, 2), TypeError, "argument 'values': "),
    (lambda: native.accelerator_dense_layer_value(5, [], []), TypeError, "argument 'features': "),
    (lambda: native.accelerator_adamw_step_value([1.0], [0.0], [0.0], [1.0], 1.5, 0.1, 0.0), TypeError,
     "argument 'step': "),
    (lambda: native.accelerator_adamw_step_value([1.0], [0.0], [0.0], [1.0], 1, None, 0.0), TypeError,
     "argument 'learning_rate': "),
    (lambda: native.accelerator_graph_smooth_value([0, 0], [], [], [1.0], 1.0, -1), OverflowError, None),
    (lambda: native.accelerator_dense_layer_value([[1.0]], [1.0]), TypeError, None),
    (lambda: native.accelerator_dense_layer_value([[1.0]], [1.0], [0.0], "cpu", 1), TypeError, None),
])
def test_argument_conversion_errors(call, exc, text):
    with pytest.raises(exc) as err:
        call()
    if text is not None:
        assert str(err.value).startswith(text)


def test_numpy_and_tuple_inputs_are_sequences():
    x = RNG.normal(size=(3, 4))
    w = RNG.normal(size=(4, 2))
    b = RNG.normal(size=2)
    out_np = native.accelerator_dense_layer_value(x.astype(np.float32), w.ravel(), tuple(b))
    out_list = native.accelerator_dense_layer_value(x.tolist(), w.ravel().tolist(), b.tolist())
    assert out_np == out_list


RECT = "invalid argument: dense layer inputs must be finite and rectangular"
PAIRWISE = ("invalid argument: pairwise-distance inputs must be finite rectangular matrices "
            "with matching nonzero widths")


@pytest.mark.parametrize("call, text", [
    (lambda: native.accelerator_dense_layer_value([[1.0, 2.0], [3.0]], [1.0, 1.0], [0.0], "cpu"), RECT),
    (lambda: native.accelerator_dense_layer_value([[1.0], [2.0, 3.0]], [1.0], [0.0], "cpu"), RECT),
    (lambda: native.accelerator_affine_scores_value([[1.0, 2.0], [3.0]], [0.0, 0.0], [1.0, 1.0], [0.0, 0.0], "cpu"),
     "invalid argument: affine score feature rows must be finite and match parameter width"),
    (lambda: native.accelerator_pair_sigmoid_scores_value([[1.0], [1.0, 2.0]], [(0, 1)], "cpu"),
     "invalid argument: pair scoring embeddings must be finite and rectangular"),
    (lambda: native.accelerator_pairwise_squared_distances_value([[1.0]], [[1.0], [2.0, 3.0]], "cpu"), PAIRWISE),
    (lambda: native.accelerator_train_tanh_mlp_value([[1.0], [1.0, 2.0]], [1.0, 1.0], 1, 1, 0.1, [0.0] * 4, "cpu"),
     "invalid argument: tanh-MLP training inputs and targets must be finite and rectangular"),
])
def test_ragged_rows_refused_as_not_rectangular(call, text):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == text


def test_ragged_rows_the_operation_does_not_read():
    # No pairs, or no right rows: nothing is scored, so the rows are not checked.
    assert native.accelerator_pair_sigmoid_scores_value([[1.0], [1.0, 2.0]], [], "cpu") == []
    assert native.accelerator_pairwise_squared_distances_value([[1.0], [1.0, 2.0], []], [], "cpu") == [[], [], []]


def test_single_precision_results_widened_exactly():
    assert native.accelerator_dense_layer_value([[1.0]], [0.1], [0.0]) == [[0.10000000149011612]]
    out = native.accelerator_csr_row_softmax_value([0, 3], [0.1, 0.2, 0.3])
    assert_f32_exact(out)
    # float32 items are rounded to nearest on the way in.
    assert native.accelerator_layer_norm_value([1e-46, 0.0], [1.0, 1.0], [0.1, 0.1], 1, 2) == [
        0.10000000149011612, 0.10000000149011612]


# ---- results against NumPy ---------------------------------------------------------


def test_dense_affine_pairs_and_distances():
    x = f32(RNG.normal(size=(7, 5)))
    w = f32(RNG.normal(size=(5, 3)))
    b = f32(RNG.normal(size=3))
    out = native.accelerator_dense_layer_value(x.tolist(), w.ravel().tolist(), b.tolist(), "cpu")
    np.testing.assert_allclose(out, x @ w + b, rtol=1e-5, atol=1e-5)
    assert_f32_exact(out)

    xd = RNG.normal(size=(6, 4))
    means, weights, inter = RNG.normal(size=4), RNG.normal(size=4), RNG.normal(size=6)
    scores = native.accelerator_affine_scores_value(xd.tolist(), means.tolist(), weights.tolist(), inter.tolist())
    np.testing.assert_allclose(scores, (xd - means) @ weights + inter, rtol=1e-12, atol=1e-12)

    emb = f32(RNG.normal(size=(5, 3)))
    pairs = [(0, 1), (2, 2), (4, 0)]
    got = native.accelerator_pair_sigmoid_scores_value(emb.tolist(), pairs)
    e64 = emb.astype(np.float64)
    ref = [1.0 / (1.0 + math.exp(-float(e64[a] @ e64[b]))) for a, b in pairs]
    np.testing.assert_allclose(got, ref, rtol=1e-12)
    assert native.accelerator_pair_sigmoid_scores_value(emb.tolist(), [], "cpu") == []

    left, right = f32(RNG.normal(size=(4, 3))), f32(RNG.normal(size=(2, 3)))
    d = native.accelerator_pairwise_squared_distances_value(left.tolist(), right.tolist())
    ref = ((left[:, None, :].astype(np.float64) - right[None, :, :]) ** 2).sum(-1)
    np.testing.assert_allclose(d, ref, rtol=1e-4, atol=1e-4)
    assert min(min(r) for r in d) >= 0.0
    assert native.accelerator_pairwise_squared_distances_value([], right.tolist()) == []
    assert native.accelerator_pairwise_squared_distances_value(left.tolist(), []) == [[], [], [], []]


def random_csr(nodes, edges_per_node):
    indptr, indices = [0], []
    for _ in range(nodes):
        k = int(RNG.integers(0, edges_per_node + 1))
        indices.extend(int(j) for j in RNG.integers(0, nodes, size=k))
        indptr.append(len(indices))
    return indptr, indices, f32(RNG.uniform(0.1, 1.0, size=len(indices)))


def csr_matrix_dense(indptr, indices, weights, nodes):
    a = np.zeros((nodes, nodes), dtype=np.float64)
    for r in range(nodes):
        for e in range(indptr[r], indptr[r + 1]):
            a[r, indices[e]] += weights[e]
    return a


def test_csr_diffusion_and_backward():
    nodes, channels, blocks = 6, 2, 3
    indptr, indices, weights = random_csr(nodes, 3)
    values = f32(RNG.normal(size=blocks * nodes * channels))
    out = native.accelerator_csr_diffusion_value(indptr, indices, weights.tolist(), values.tolist(), channels)
    a = csr_matrix_dense(indptr, indices, weights, nodes)
    v = values.reshape(blocks, nodes, channels).astype(np.float64)
    np.testing.assert_allclose(np.reshape(out, v.shape), a @ v, rtol=1e-5, atol=1e-5)

    grad = f32(RNG.normal(size=values.size))
    gv, gw = native.accelerator_csr_diffusion_backward_value(
        indptr, indices, weights.tolist(), values.tolist(), grad.tolist(), channels)
    g = grad.reshape(v.shape).astype(np.float64)
    np.testing.assert_allclose(np.reshape(gv, v.shape), np.swapaxes(a, 0, 1) @ g, rtol=1e-5, atol=1e-5)
    ref_w = [sum(float(g[b, r, c] * v[b, indices[e], c]) for b in range(blocks) for c in range(channels))
             for r in range(nodes) for e in range(indptr[r], indptr[r + 1])]
    np.testing.assert_allclose(gw, ref_w, rtol=1e-5, atol=1e-5)

    with pytest.raises(ValueError, match="^invalid argument: invalid contiguous CSR diffusion tensor inputs$"):
        native.accelerator_csr_diffusion_value([0, 1], [5], [1.0], [1.0], 1)
    with pytest.raises(ValueError, match="^invalid argument: CSR diffusion output gradient must be finite"):
        native.accelerator_csr_diffusion_backward_value([0, 0], [], [], [1.0], [1.0, 2.0], 1)


def test_csr_row_softmax_and_backward():
    indptr = [0, 3, 3, 5]
    logits = f32([0.5, -1.0, 2.0, 3.0, 3.0])
    out = np.array(native.accelerator_csr_row_softmax_value(indptr, logits.tolist()))
    ref = np.empty(5)
    for s, e in [(0, 3), (3, 5)]:
        z = np.exp(logits[s:e].astype(np.float64) - logits[s:e].max())
        ref[s:e] = z / z.sum()
    np.testing.assert_allclose(out, ref, rtol=1e-6)
    grad = f32(RNG.normal(size=5))
    back = native.accelerator_csr_row_softmax_backward_value(indptr, out.tolist(), grad.tolist())
    ref_b = np.empty(5)
    for s, e in [(0, 3), (3, 5)]:
        ref_b[s:e] = out[s:e] * (grad[s:e] - (out[s:e] * grad[s:e]).sum())
    np.testing.assert_allclose(back, ref_b, rtol=1e-5, atol=1e-6)
    with pytest.raises(ValueError, match="^invalid argument: invalid CSR row tensor inputs$"):
        native.accelerator_csr_row_softmax_value([0, 2], [1.0])


def adamw_reference(p, m, v, g, step, lr, wd):
    p, m, v, g = (f32(x) for x in (p, m, v, g))
    lr, wd = np.float32(lr), np.float32(wd)
    g = wd * p + g
    m = np.float32(0.1) * g + np.float32(0.9) * m
    v = (g * np.float32(0.001)) * g + np.float32(0.999) * v
    bc1 = np.float32(1) - np.float32(0.9) ** step
    bc2 = np.float32(1) - np.float32(0.999) ** step
    return p - (m / bc1 * lr) / (np.sqrt(v / bc2) + np.float32(1e-8)), m, v


def test_adamw_step_returns_new_lists():
    p, m, v, g = ([float(x) for x in RNG.normal(size=6)] for _ in range(4))
    v = [abs(x) for x in v]
    inputs = [list(x) for x in (p, m, v, g)]
    out = native.accelerator_adamw_step_value(p, m, v, g, 3, 0.01, 0.1)
    assert isinstance(out, tuple) and len(out) == 3
    for got, ref in zip(out, adamw_reference(p, m, v, g, 3, 0.01, 0.1)):
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-7)
    assert [p, m, v, g] == inputs
    with pytest.raises(ValueError, match="^invalid argument: invalid AdamW tensor state$"):
        native.accelerator_adamw_step_value(p, m, v, g, 0, 0.01, 0.1)


def test_layer_norm():
    rows, width = 3, 4
    x = f32(RNG.normal(size=rows * width))
    gamma, beta = f32(RNG.normal(size=width)), f32(RNG.normal(size=width))
    out = native.accelerator_layer_norm_value(x.tolist(), gamma.tolist(), beta.tolist(), rows, width)
    xr = x.reshape(rows, width).astype(np.float64)
    ref = (xr - xr.mean(1, keepdims=True)) / np.sqrt(xr.var(1, keepdims=True) + 1e-5) * gamma + beta
    np.testing.assert_allclose(np.reshape(out, (rows, width)), ref, rtol=1e-4, atol=1e-5)
    with pytest.raises(ValueError, match="^invalid argument: invalid layer-normalization tensor shape or values$"):
        native.accelerator_layer_norm_value(x.tolist(), gamma.tolist(), beta.tolist(), rows, width + 1)


# loss = (p0 * x + p1 - y)^2 as a scalar graph: nodes
# 0 p0, 1 x, 2 p0*x, 3 p1, 4 add, 5 -y, 6 add, 7 square
GRAPH = dict(initial_values=[0.0, 1.5, 0.0, 0.0, 0.0, -2.0, 0.0, 0.0],
             opcodes=[1, 0, 3, 1, 2, 0, 2, 3],
             left=[0, 0, 0, 0, 2, 0, 4, 6],
             right=[0, 0, 1, 0, 3, 0, 5, 6])


def test_scalar_graph_evaluation_and_refusals():
    out = native.accelerator_scalar_graph_value([2.0, 0.5, 0, 0, 0, 0, 0, 0, 0],
                                                [0, 0, 4, 5, 6, 7, 8, 9, 10],
                                                [0, 0, 0, 0, 0, 0, 0, 0, 2],
                                                [0, 0, 1, 0, 0, 0, 0, 0, 1])
    ref = [2.0, 0.5, 4.0, math.tanh(2.0), math.exp(2.0), math.sqrt(2.0), math.sin(2.0),
           1 / (1 + math.exp(-2.0)), 4.0]
    np.testing.assert_allclose(out, ref, rtol=1e-6)
    assert_f32_exact(out)
    with pytest.raises(ValueError, match="^invalid argument: scalar graph contains an unknown opcode$"):
        native.accelerator_scalar_graph_value([1.0], [12], [0], [0])
    with pytest.raises(ValueError, match="^invalid argument: scalar graph unary dependency must precede its output$"):
        native.accelerator_scalar_graph_value([1.0], [5], [0], [0])


def test_scalar_graph_train_step():
    params, m1, m2 = [0.5, -0.25], [0.0, 0.0], [0.0, 0.0]
    ids = [0, 0, 0, 1, 0, 0, 0, 0]
    kept = (list(params), list(m1), list(m2))
    loss, p, fm, sm = native.accelerator_scalar_graph_train_step_value(
        GRAPH["initial_values"], GRAPH["opcodes"], GRAPH["left"], GRAPH["right"], ids, 7,
        params, m1, m2, 1, 0.1, 0.0)
    r = 0.5 * 1.5 - 0.25 - 2.0
    assert loss == pytest.approx(r * r, rel=1e-6)
    grad = np.array([2 * r * 1.5, 2 * r])
    np.testing.assert_allclose(fm, 0.1 * grad, rtol=1e-6)
    np.testing.assert_allclose(sm, 0.001 * grad ** 2, rtol=1e-5)
    # Bias-corrected first Adam step moves each parameter by the learning rate.
    np.testing.assert_allclose(p, np.array(params) - 0.1 * np.sign(grad), rtol=1e-5)
    assert (params, m1, m2) == kept
    with pytest.raises(ValueError, match="^invalid argument: scalar-graph training state or optimizer"):
        native.accelerator_scalar_graph_train_step_value(
            GRAPH["initial_values"], GRAPH["opcodes"], GRAPH["left"], GRAPH["right"], ids, 8,
            params, m1, m2, 1, 0.1, 0.0)


def tanh_mlp_reference(x, y, hidden, epochs, lr, params):
    x, y = f32(x), f32(y)
    w = x.shape[1]
    p = f32(params).copy()
    lr = np.float32(lr)
    for _ in range(epochs):
        for s in range(len(x)):
            W1 = p[: hidden * w].reshape(hidden, w)
            b1, w2 = p[hidden * w: hidden * w + hidden], p[hidden * w + hidden: hidden * w + 2 * hidden]
            a = np.tanh(W1 @ x[s] + b1)
            e = np.float32(2) * (np.float32(p[-1] + (a * w2).sum()) - y[s])
            delta = (np.float32(1) - a * a) * (e * w2) * lr
            new_w2 = w2 - lr * e * a
            p[-1] -= lr * e
            p[hidden * w + hidden: hidden * w + 2 * hidden] = new_w2
            p[hidden * w: hidden * w + hidden] = b1 - delta
            p[: hidden * w] = (W1 - np.outer(delta, x[s])).ravel()
    return p


def test_train_tanh_mlp():
    x = f32(RNG.normal(size=(8, 3)))
    y = f32(RNG.normal(size=8))
    hidden = 4
    params = [float(v) for v in RNG.normal(scale=0.3, size=hidden * 3 + 2 * hidden + 1)]
    kept = list(params)
    out = native.accelerator_train_tanh_mlp_value(x.tolist(), y.tolist(), hidden, 3, 0.05, params)
    np.testing.assert_allclose(out, tanh_mlp_reference(x, y, hidden, 3, 0.05, params), rtol=1e-4, atol=1e-5)
    assert params == kept
    with pytest.raises(ValueError, match="^invalid argument: tanh-MLP parameter vector has an invalid shape"):
        native.accelerator_train_tanh_mlp_value(x.tolist(), y.tolist(), hidden, 3, 0.05, params[:-1])


# ---- graph smoothing ---------------------------------------------------------


def smooth_reference(indptr, indices, weights, values, lam, iterations):
    n = len(values)
    a = csr_matrix_dense(indptr, indices, weights, n)
    deg = a.sum(1)
    y = np.asarray(values, dtype=np.float64)
    x = y.copy()
    for _ in range(iterations):
        x = np.where(deg > 0, (lam * (a @ x) + y) / (lam * deg + 1.0), y)
    return x


def test_graph_smooth():
    indptr, indices = [0, 2, 3, 3, 5], [1, 3, 0, 0, 2]
    weights, values = [0.5, 2.0, 1.0, 0.25, 3.0], [1.0, -2.0, 4.0, 0.5]
    got = native.accelerator_graph_smooth_value(indptr, indices, weights, values, 0.7, 5)
    np.testing.assert_allclose(got, smooth_reference(indptr, indices, weights, values, 0.7, 5), rtol=1e-12)
    assert got[2] == 4.0  # a node without edges keeps its value
    # Nothing to smooth: the backend is not even looked at.
    assert native.accelerator_graph_smooth_value(indptr, indices, weights, values, 0.0, 5, "quantum") == values
    assert native.accelerator_graph_smooth_value(indptr, indices, weights, values, 0.5, 0, "quantum") == values
    with pytest.raises(ValueError, match="^invalid input: unknown compute backend quantum"):
        native.accelerator_graph_smooth_value(indptr, indices, weights, values, 0.5, 1, "quantum")
    with pytest.raises(ValueError) as err:
        native.accelerator_graph_smooth_value(indptr, indices, weights, values[:3], 0.5, 1)
    assert str(err.value) == "invalid input: CSR indptr length must equal node_count + 1"
    with pytest.raises(ValueError, match="^invalid input: graph smoothing lambda must be finite and non-negative$"):
        native.accelerator_graph_smooth_value(indptr, indices, weights, values, -1.0, 1)


# ---- self-description ---------------------------------------------------------

OPERATIONS = ["vector_dispatch", "affine", "dense", "pair_scoring", "pairwise_distance", "csr_diffusion",
              "csr_diffusion_backward", "csr_row_softmax", "csr_row_softmax_backward", "adamw", "layer_norm",
              "scalar_graph", "scalar_graph_training", "tanh_mlp_training"]


def test_capabilities_document():
    text = native.accelerator_capabilities_value()
    assert " " not in text
    doc = json.loads(text)
    assert list(doc) == ["backends"]
    entries = doc["backends"]
    assert [e["backend"] for e in entries] == ["cpu", "cuda", "rocm", "metal", "directml", "webgpu"]
    for e in entries:
        assert list(e) == ["available", "backend", "operations"]
        assert e["operations"] == OPERATIONS
    # No Metal device here; WebGPU when the wgpu library gave a device.
    webgpu = "webgpu" in listed_backends()
    assert [e["available"] for e in entries] == [True, False, False, False, False, webgpu]


def test_dispatch_report():
    report = json.loads(native.accelerator_dispatch_report_value("cpu", 4))
    assert report.pop("elapsed_ms") >= 0.0
    assert report == {"requested": "cpu", "selected": "cpu", "operation": "vector_add_f32", "len": 4,
                      "checksum": 12.0, "expected_checksum": 12.0, "accelerated": False}
    text = native.accelerator_dispatch_report_value("cpu")
    assert '"checksum":16773120.0,"expected_checksum":16773120.0' in text
    default = json.loads(native.accelerator_dispatch_report_value())
    assert (default["requested"], default["selected"], default["len"]) == ("auto", "cpu", 4096)
    empty = json.loads(native.accelerator_dispatch_report_value(backend="CPU", len=0))
    assert (empty["requested"], empty["len"], empty["expected_checksum"]) == ("cpu", 1, 0.0)
    with pytest.raises(TypeError, match="^argument 'len': "):
        native.accelerator_dispatch_report_value(None, None)
    with pytest.raises(OverflowError):
        native.accelerator_dispatch_report_value(None, -1)
    with pytest.raises(ValueError, match="^invalid argument: requested compute backend metal is not available"):
        native.accelerator_dispatch_report_value("metal")


@pytest.mark.parametrize("call", [
    # 2**62 additions or epochs would run for centuries: the interrupt must stop them.
    "n.accelerator_dispatch_report_value('cpu', 2**62)",
    "n.accelerator_train_tanh_mlp_value([[0.5], [1.0]], [1.0, 0.0], 1, 2**62, 0.01, [0.1, 0.0, 0.1, 0.0], 'cpu')",
])
def test_loops_of_any_length_stop_for_keyboard_interrupt(call):
    from child_runs import outcome_of_ctrl_c
    assert outcome_of_ctrl_c("import ostrel._native as n\n", call, delay=0.3) == "interrupted"


def test_workload_decision():
    text = native.accelerator_workload_decision_value("cpu", "dense", 10, 100)
    assert text == ('{"requested":"cpu","selected":"cpu","executed":"cpu","operation":"dense","workload_size":10,'
                    '"minimum_accelerated_size":100,"accelerated":false,"fallback_reason":null}')
    auto = json.loads(native.accelerator_workload_decision_value(None, "tanh_mlp_training", 10**6, 1))
    assert (auto["requested"], auto["selected"], auto["executed"], auto["accelerated"]) == (
        "auto", "cpu", "cpu", False)
    expected_list = ", ".join(OPERATIONS)
    for name, quoted in [("Dense", '"Dense"'), (" dense", '" dense"'), ('a"b\\c\n', '"a\\"b\\\\c\\n"')]:
        with pytest.raises(ValueError) as err:
            native.accelerator_workload_decision_value("cpu", name, 1, 1)
        assert str(err.value) == f"unknown accelerator operation {quoted}; expected one of {expected_list}"
    with pytest.raises(TypeError, match="^argument 'operation': "):
        native.accelerator_workload_decision_value("cpu", None, 1, 1)
    with pytest.raises(OverflowError):
        native.accelerator_workload_decision_value("cpu", "dense", -1, 1)
    with pytest.raises(ValueError, match="^invalid argument: unknown compute backend gpu"):
        native.accelerator_workload_decision_value("gpu", "dense", 1, 1)


# ---- WebGPU ------------------------------------------------------------------


@pytest.fixture
def webgpu():
    """Skips without a WebGPU device, unless OSTREL_REQUIRE_WEBGPU is set
    (make test sets it), when a missing device fails."""
    if "webgpu" not in listed_backends():
        if os.environ.get("OSTREL_REQUIRE_WEBGPU"):
            pytest.fail("no WebGPU device although OSTREL_REQUIRE_WEBGPU is set (is the wgpu wheel installed?)")
        pytest.skip("no WebGPU device")
    return "webgpu"


def test_webgpu_auto_stays_on_the_cpu_adapter(webgpu):
    # The only adapter here is a software one: auto keeps the CPU backend.
    default = json.loads(native.accelerator_dispatch_report_value())
    assert default["selected"] == "cpu"
    report = json.loads(native.accelerator_dispatch_report_value(webgpu))
    assert (report["selected"], report["accelerated"], report["checksum"]) == ("webgpu", True, 16773120.0)


def test_webgpu_functions_match_cpu(webgpu):
    x, w, b = f32(RNG.normal(size=(9, 4))), f32(RNG.normal(size=(4, 3))), f32(RNG.normal(size=3))
    args = (x.tolist(), w.ravel().tolist(), b.tolist())
    terms = np.abs(x.astype(np.float64)) @ np.abs(w) + np.abs(b)
    gpu, cpu = (np.array(native.accelerator_dense_layer_value(*args, be)) for be in (webgpu, "cpu"))
    assert np.all(np.abs(gpu - cpu) <= 4 * 2.0**-24 * terms)

    xd, means, weights, inter = RNG.normal(size=(65, 3)), RNG.normal(size=3), RNG.normal(size=3), RNG.normal(size=65)
    args = (xd.tolist(), means.tolist(), weights.tolist(), inter.tolist())
    terms = np.abs(xd - means) @ np.abs(weights) + np.abs(inter)
    gpu, cpu = (np.array(native.accelerator_affine_scores_value(*args, be)) for be in (webgpu, "cpu"))
    assert np.all(np.abs(gpu - cpu) <= 4 * 2.0**-24 * terms)

    emb = f32(RNG.normal(size=(5, 3)))
    pairs = [(0, 1), (2, 2), (4, 0)]
    gpu, cpu = (native.accelerator_pair_sigmoid_scores_value(emb.tolist(), pairs, be) for be in (webgpu, "cpu"))
    np.testing.assert_allclose(gpu, cpu, rtol=0, atol=1e-6)
    assert native.accelerator_pair_sigmoid_scores_value(emb.tolist(), [], webgpu) == []

    left, right = f32(RNG.normal(size=(4, 3))), f32(RNG.normal(size=(2, 3)))
    gpu, cpu = (native.accelerator_pairwise_squared_distances_value(left.tolist(), right.tolist(), be)
                for be in (webgpu, "cpu"))
    np.testing.assert_allclose(gpu, cpu, rtol=1e-5, atol=1e-5)

    nodes, channels = 6, 2
    indptr, indices, weights = random_csr(nodes, 3)
    values = f32(RNG.normal(size=3 * nodes * channels))
    grad = f32(RNG.normal(size=values.size))
    args = (indptr, indices, weights.tolist(), values.tolist())
    gpu, cpu = (native.accelerator_csr_diffusion_value(*args, channels, be) for be in (webgpu, "cpu"))
    np.testing.assert_allclose(gpu, cpu, rtol=1e-5, atol=1e-6)
    gpu, cpu = (native.accelerator_csr_diffusion_backward_value(*args, grad.tolist(), channels, be)
                for be in (webgpu, "cpu"))
    for g, c in zip(gpu, cpu):
        np.testing.assert_allclose(g, c, rtol=1e-5, atol=1e-6)

    logits = f32(RNG.normal(size=len(indices))).tolist()
    gpu, cpu = (native.accelerator_csr_row_softmax_value(indptr, logits, be) for be in (webgpu, "cpu"))
    np.testing.assert_allclose(gpu, cpu, rtol=1e-6, atol=1e-7)
    edge_grad = f32(RNG.normal(size=len(indices))).tolist()
    gpu, cpu = (native.accelerator_csr_row_softmax_backward_value(indptr, cpu, edge_grad, be)
                for be in (webgpu, "cpu"))
    np.testing.assert_allclose(gpu, cpu, rtol=1e-5, atol=1e-6)


def assert_adam_close(gpu, cpu, before):
    """Parameters, first and second moments of an AdamW update: the moments
    within a few ulps; a parameter within 2^-11 of its update, as the device's
    pow enters 1 - 0.999^step, which magnifies its error about a
    thousandfold at step 1."""
    (gp, gm, gv), (cp, cm, cv) = gpu, cpu
    for g, c in ((gm, cm), (gv, cv)):
        np.testing.assert_allclose(g, c, rtol=16 * 2.0**-24, atol=1e-12)
    gp, cp = np.array(gp), np.array(cp)
    bound = 4 * 2.0**-24 * np.abs(cp) + 2.0**-11 * np.abs(cp - np.array(before, np.float32))
    assert np.all(np.abs(gp - cp) <= bound)


def test_webgpu_training_functions_match_cpu(webgpu):
    # Tolerances of the device built-ins: a few ulps for arithmetic, exp and
    # division; sin absolute 2^-11.
    out = [native.accelerator_scalar_graph_value([2.0, 0.5, -3.0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
                                                 [0, 0, 0, 4, 4, 5, 6, 7, 8, 9, 10, 7],
                                                 [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2],
                                                 [0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 1, 0], be)
           for be in (webgpu, "cpu")]
    np.testing.assert_allclose(out[0], out[1], rtol=8 * 2.0**-24, atol=2.0**-11)

    ids = [0, 0, 0, 1, 0, 0, 0, 0]
    gpu, cpu = (native.accelerator_scalar_graph_train_step_value(
        GRAPH["initial_values"], GRAPH["opcodes"], GRAPH["left"], GRAPH["right"], ids, 7,
        [0.5, -0.25], [0.1, 0.0], [0.01, 0.0], 3, 0.1, 0.01, be) for be in (webgpu, "cpu"))
    assert gpu[0] == pytest.approx(cpu[0], rel=4 * 2.0**-24)
    assert_adam_close(gpu[1:], cpu[1:], [0.5, -0.25])

    p, m, v, g = (f32(RNG.normal(size=70)).tolist() for _ in range(4))
    v = [abs(x) for x in v]
    gpu, cpu = (native.accelerator_adamw_step_value(p, m, v, g, 5, 0.01, 0.1, be) for be in (webgpu, "cpu"))
    assert_adam_close(gpu, cpu, p)

    x = f32(RNG.normal(size=3 * 5)).tolist()
    gamma, beta = f32(RNG.normal(size=5)).tolist(), f32(RNG.normal(size=5)).tolist()
    gpu, cpu = (native.accelerator_layer_norm_value(x, gamma, beta, 3, 5, be) for be in (webgpu, "cpu"))
    np.testing.assert_allclose(gpu, cpu, rtol=32 * 2.0**-24, atol=1e-6)

    xs, ys = f32(RNG.normal(size=(8, 3))).tolist(), f32(RNG.normal(size=8)).tolist()
    params = [float(v) for v in RNG.normal(scale=0.3, size=4 * 3 + 2 * 4 + 1)]
    gpu, cpu = (native.accelerator_train_tanh_mlp_value(xs, ys, 4, 3, 0.05, params, be) for be in (webgpu, "cpu"))
    np.testing.assert_allclose(gpu, cpu, rtol=1e-5, atol=1e-6)


def test_webgpu_lengths_at_and_past_65535(webgpu):
    # The software adapter ends a shader invocation's loops after 65,535
    # iterations in all; these lengths straddle that.
    n = 100_000
    chain = ([0.001, 1.0] + [0.0] * (n - 2), [0, 0] + [2] * (n - 2),
             [0, 0, 0] + list(range(2, n - 1)), [0] + [1] * (n - 1))
    gpu, cpu = (native.accelerator_scalar_graph_value(*chain, be) for be in (webgpu, "cpu"))
    assert gpu == cpu and gpu[-1] == pytest.approx(n - 2, abs=0.01)

    for width in (65_535, 65_536):
        x = f32(RNG.normal(size=width)).tolist()
        gpu, cpu = (native.accelerator_layer_norm_value(x, [1.0] * width, [0.0] * width, 1, width, be)
                    for be in (webgpu, "cpu"))
        np.testing.assert_allclose(gpu, cpu, rtol=1e-4, atol=1e-5)
        gpu, cpu = (np.array(native.accelerator_csr_row_softmax_value([0, width], x, be)) for be in (webgpu, "cpu"))
        np.testing.assert_allclose(gpu, cpu, rtol=1e-5)
        assert gpu.sum() == pytest.approx(1.0, rel=1e-4)

    # 200 rows x 8 inputs, 16 hidden units: past the cap within one epoch, so
    # more epochs must train further, as on the CPU.
    xs, ys = f32(RNG.normal(size=(200, 8))).tolist(), f32(RNG.normal(size=200)).tolist()
    params = f32(RNG.normal(scale=0.3, size=16 * 8 + 2 * 16 + 1)).tolist()
    trained = {}
    for epochs in (1, 5):
        gpu, cpu = (native.accelerator_train_tanh_mlp_value(xs, ys, 16, epochs, 0.01, params, be)
                    for be in (webgpu, "cpu"))
        np.testing.assert_allclose(gpu, cpu, rtol=0, atol=1e-4)
        trained[epochs] = gpu
    assert trained[1] != trained[5]


def test_webgpu_limits_and_layer_errors_are_value_errors(webgpu):
    with pytest.raises(ValueError, match="above the device's limit of 65535 workgroups per dimension"):
        native.accelerator_dispatch_report_value(webgpu, 65536 * 64)


def test_webgpu_disabled_by_an_empty_library_path():
    script = ("import json, ostrel._native as n\n"
              "print(json.loads(n.accelerator_capabilities_value())['backends'][5]['available'])\n"
              "try:\n    n.accelerator_dispatch_report_value('webgpu')\n"
              "except ValueError as e:\n    print(e)\n")
    env = dict(os.environ, OSTREL_WEBGPU_LIBRARY="")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [
        "False", "invalid argument: requested compute backend webgpu is not available in this build; "
                 "available backends: cpu"]
