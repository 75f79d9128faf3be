"""Cross-check of ostrel's compute, graph-smoothing and rank-portfolio functions against NumPy and scipy.

Every function runs on random inputs; single-precision operations are
compared with a float32 tolerance, double-precision ones (pair scores, affine
scores, graph smoothing, the rank and portfolio metrics) at 1e-12, integers
exactly. Prints one line per function and exits non-zero on any mismatch.

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/compute_functions_check.py
"""

import json
import math
import sys

import numpy as np
import scipy.sparse as sp
from scipy.spatial.distance import cdist

import ostrel._native as native

RNG = np.random.default_rng(20260430)
F32_RTOL, F32_ATOL = 1e-4, 1e-4
FAILURES = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}")
    if not ok:
        FAILURES.append(name)


def close(name, got, ref, rtol, atol=0.0):
    got, ref = np.asarray(got, dtype=np.float64), np.asarray(ref, dtype=np.float64)
    if got.shape != ref.shape:
        check(name, False, f"shape {got.shape} != {ref.shape}")
        return
    err = np.abs(got - ref)
    ok = bool(np.all(err <= atol + rtol * np.abs(ref)))
    check(name, ok, f"max |diff| {err.max() if err.size else 0.0:.2e}")


def f32(a):
    return np.asarray(a, dtype=np.float32)


def random_csr(nodes, edges):
    rows = np.sort(RNG.integers(0, nodes, edges))
    indices = RNG.integers(0, nodes, edges)
    indptr = np.zeros(nodes + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=nodes), out=indptr[1:])
    return indptr, indices, RNG.uniform(0.05, 1.0, edges).astype(np.float32)


def dense_ops():
    x, w, b = f32(RNG.normal(size=(300, 48))), f32(RNG.normal(size=(48, 20))), f32(RNG.normal(size=20))
    close("dense layer vs float32 matmul",
          native.accelerator_dense_layer_value(x.tolist(), w.ravel().tolist(), b.tolist()), x @ w + b,
          F32_RTOL, F32_ATOL)
    xd = RNG.normal(size=(250, 9))
    means, weights, inter = RNG.normal(size=9), RNG.normal(size=9), RNG.normal(size=250)
    close("affine scores (f64)", native.accelerator_affine_scores_value(
        xd.tolist(), means.tolist(), weights.tolist(), inter.tolist()), (xd - means) @ weights + inter, 1e-12, 1e-12)
    emb = f32(RNG.normal(size=(80, 16)))
    pairs = [tuple(int(v) for v in p) for p in RNG.integers(0, 80, size=(500, 2))]
    e64 = emb.astype(np.float64)
    ref = [1.0 / (1.0 + math.exp(-float(e64[a] @ e64[c]))) for a, c in pairs]
    close("pair sigmoid scores (f64)", native.accelerator_pair_sigmoid_scores_value(emb.tolist(), pairs), ref,
          1e-12, 1e-15)
    left, right = f32(RNG.normal(size=(120, 7))), f32(RNG.normal(size=(90, 7)))
    close("pairwise squared distances vs scipy cdist",
          native.accelerator_pairwise_squared_distances_value(left.tolist(), right.tolist()),
          cdist(left.astype(np.float64), right.astype(np.float64), "sqeuclidean"), F32_RTOL, 1e-3)


def csr_ops():
    nodes, edges, channels, blocks = 400, 3000, 3, 2
    indptr, indices, weights = random_csr(nodes, edges)
    a = sp.csr_matrix((weights.astype(np.float64), indices, indptr), shape=(nodes, nodes))
    values = f32(RNG.normal(size=blocks * nodes * channels))
    v = values.reshape(blocks, nodes, channels).astype(np.float64)
    out = native.accelerator_csr_diffusion_value(indptr.tolist(), indices.tolist(), weights.tolist(),
                                                 values.tolist(), channels)
    ref = np.stack([a @ v[k] for k in range(blocks)]).ravel()
    close("csr diffusion vs scipy.sparse", out, ref, F32_RTOL, F32_ATOL)
    grad = f32(RNG.normal(size=values.size))
    g = grad.reshape(v.shape).astype(np.float64)
    gv, gw = native.accelerator_csr_diffusion_backward_value(indptr.tolist(), indices.tolist(), weights.tolist(),
                                                             values.tolist(), grad.tolist(), channels)
    close("csr diffusion backward: values vs scipy.sparse A^T g", gv,
          np.stack([a.T @ g[k] for k in range(blocks)]).ravel(), F32_RTOL, F32_ATOL)
    edge_rows = np.repeat(np.arange(nodes), np.diff(indptr))
    ref_w = np.einsum("bec,bec->e", g[:, edge_rows, :], v[:, indices, :])
    close("csr diffusion backward: edge weights", gw, ref_w, F32_RTOL, F32_ATOL)

    logits = f32(RNG.normal(scale=3.0, size=edges))
    soft = native.accelerator_csr_row_softmax_value(indptr.tolist(), logits.tolist())
    ref_s = np.zeros(edges)
    for r in range(nodes):
        s, e = indptr[r], indptr[r + 1]
        if e > s:
            z = np.exp(logits[s:e].astype(np.float64) - logits[s:e].max())
            ref_s[s:e] = z / z.sum()
    close("csr row softmax", soft, ref_s, F32_RTOL, 1e-6)
    og = f32(RNG.normal(size=edges))
    y = f32(soft).astype(np.float64)
    seg = np.add.reduceat(np.concatenate([y * og, [0.0]]), indptr[:-1])
    seg[np.diff(indptr) == 0] = 0.0
    close("csr row softmax backward", native.accelerator_csr_row_softmax_backward_value(
        indptr.tolist(), soft, og.tolist()), y * (og - seg[edge_rows]), F32_RTOL, 1e-6)


def adamw_and_layer_norm():
    n = 1000
    p, m, g = (f32(RNG.normal(size=n)) for _ in range(3))
    v = f32(np.abs(RNG.normal(size=n)) * 0.01)
    step, lr, wd = 7, np.float32(0.003), np.float32(0.01)
    gg = g + wd * p  # the decay is added to the gradient
    m2 = np.float32(0.9) * m + np.float32(0.1) * gg
    v2 = np.float32(0.999) * v + np.float32(0.001) * gg * gg
    p2 = p - lr * (m2 / (1 - 0.9 ** step)) / (np.sqrt(v2 / (1 - 0.999 ** step)) + 1e-8)
    out = native.accelerator_adamw_step_value(p.tolist(), m.tolist(), v.tolist(), g.tolist(), step, 0.003, 0.01)
    for name, got, ref in zip(("parameters", "first moment", "second moment"), out, (p2, m2, v2)):
        close(f"adamw {name}", got, ref, F32_RTOL, 1e-6)
    rows, width = 64, 33
    x = f32(RNG.normal(size=rows * width))
    gamma, beta = f32(RNG.normal(size=width)), f32(RNG.normal(size=width))
    xr = x.reshape(rows, width).astype(np.float64)
    ref = (xr - xr.mean(1, keepdims=True)) / np.sqrt(xr.var(1, keepdims=True) + 1e-5) * gamma + beta
    close("layer norm", native.accelerator_layer_norm_value(x.tolist(), gamma.tolist(), beta.tolist(), rows, width),
          ref.ravel(), F32_RTOL, F32_ATOL)


UNARY = {5: np.tanh, 6: np.exp, 7: lambda a: np.sqrt(max(a, 1e-12)), 8: np.sin,
         9: lambda a: 1.0 / (1.0 + np.exp(-a)), 11: lambda a: a}


def random_graph(n, n_params):
    init, ops, left, right, pids = [], [], [], [], []
    for i in range(n):
        if i < 2 + n_params:
            op = 1 if i < n_params else 0
            init.append(float(RNG.uniform(-1, 1)))
        else:
            op = int(RNG.choice([2, 3, 4, 5, 6, 7, 8, 9, 10, 11]))
            init.append(0.0)
        ops.append(op)
        left.append(int(RNG.integers(0, i)) if i > 0 and op >= 2 else 0)
        right.append(int(RNG.integers(0, i)) if i > 0 and op in (2, 3, 4, 10) else 0)
        pids.append(i if op == 1 else 0)
    return init, ops, left, right, pids


def eval_graph(init, ops, left, right):
    v = [0.0] * len(ops)
    for i, op in enumerate(ops):
        a, b = v[left[i]], v[right[i]]
        if op <= 1:
            r = init[i]
        elif op == 2:
            r = a + b
        elif op == 3:
            r = a * b
        elif op == 4:
            r = a / max(b, 1e-12)
        elif op == 10:
            r = max(a, b)
        else:
            r = UNARY[op](a)
        v[i] = float(np.clip(r, -1e6, 1e6)) if op == 6 else float(r)
    return v


def grads(ops, left, right, v, loss):
    g = [0.0] * len(ops)
    g[loss] = 1.0
    for j in range(len(ops) - 1, -1, -1):
        G, a, b, op = g[j], left[j], right[j], ops[j]
        if op == 2:
            g[a] += G
            g[b] += G
        elif op == 3:
            g[a] += v[b] * G
            g[b] += G * v[a]
        elif op == 4:
            d = max(v[b], 1e-12)
            g[a] += G / d
            g[b] -= G * v[a] / (d * d)
        elif op == 5:
            g[a] += G * (1 - v[j] * v[j])
        elif op == 6:
            g[a] += G * v[j]
        elif op == 7:
            g[a] += G / (max(v[j], 1e-12) * 2)
        elif op == 8:
            g[a] += G * math.cos(v[a])
        elif op == 9:
            g[a] += G * v[j] * (1 - v[j])
        elif op == 10:
            if v[b] <= v[a]:
                g[a] += G
            else:
                g[b] += G
        elif op == 11:
            g[a] += G
    return g


def scalar_graphs():
    # Small, well-conditioned graphs: tanh/sigmoid/sin keep values bounded.
    worst = 0.0
    for _ in range(20):
        init, ops, left, right, _ = random_graph(12, 2)
        ops = [o if o not in (4, 6, 7) else 5 for o in ops]  # skip poles for a float32 comparison
        init = [float(np.float32(x)) for x in init]
        got = native.accelerator_scalar_graph_value(init, ops, left, right)
        ref = eval_graph(init, ops, left, right)
        worst = max(worst, float(np.max(np.abs(np.array(got) - ref) / (1e-4 + np.abs(ref)))))
    check("scalar graph vs NumPy transcription (20 random graphs)", worst < F32_RTOL * 10, f"max rel {worst:.2e}")

    worst = 0.0
    for _ in range(20):
        n_params = 3
        init, ops, left, right, pids = random_graph(14, n_params)
        ops = [o if o not in (4, 6, 7) else 9 for o in ops]
        params = f32(RNG.normal(size=n_params))
        m1 = f32(RNG.normal(size=n_params) * 0.1)
        m2 = f32(np.abs(RNG.normal(size=n_params)) * 0.01)
        step, lr, wd = 3, 0.05, 0.01
        loss_node = len(ops) - 1
        out = native.accelerator_scalar_graph_train_step_value(
            init, ops, left, right, pids, loss_node, params.tolist(), m1.tolist(), m2.tolist(), step, lr, wd)
        vals_init = [float(params[pids[i]]) if ops[i] == 1 else float(np.float32(init[i])) for i in range(len(ops))]
        v = eval_graph(vals_init, ops, left, right)
        g = grads(ops, left, right, v, loss_node)
        pg = np.zeros(n_params)
        for i, op in enumerate(ops):
            if op == 1:
                pg[pids[i]] += g[i]
        m = 0.9 * m1 + 0.1 * pg
        s = 0.999 * m2 + 0.001 * pg * pg
        # The training step decays the parameters decoupled from the gradient.
        p = params - (wd * params + (m / (1 - 0.9 ** step)) / (np.sqrt(s / (1 - 0.999 ** step)) + 1e-8)) * lr
        for got, ref in ((out[0], v[loss_node]), (out[1], p), (out[2], m), (out[3], s)):
            err = np.abs(np.asarray(got) - ref) / (1e-4 + np.abs(ref))
            worst = max(worst, float(np.max(err)))
    check("scalar graph training step vs NumPy transcription (20 random graphs)", worst < F32_RTOL * 10,
          f"max rel {worst:.2e}")


def tanh_mlp():
    x, y = f32(RNG.normal(size=(40, 5))), f32(RNG.normal(size=40))
    hidden, epochs, lr = 8, 4, np.float32(0.01)
    params = f32(RNG.normal(scale=0.3, size=hidden * 5 + 2 * hidden + 1))
    out = native.accelerator_train_tanh_mlp_value(x.tolist(), y.tolist(), hidden, epochs, float(lr), params.tolist())
    p = params.astype(np.float64)
    hw = hidden * 5
    for _ in range(epochs):
        for s in range(len(x)):
            W1, b1, w2 = p[:hw].reshape(hidden, 5), p[hw:hw + hidden], p[hw + hidden:hw + 2 * hidden]
            a = np.tanh(W1 @ x[s] + b1)
            e = 2.0 * (p[-1] + a @ w2 - y[s])
            delta = (1 - a * a) * e * w2 * lr
            p = np.concatenate([(W1 - np.outer(delta, x[s])).ravel(), b1 - delta, w2 - lr * e * a, [p[-1] - lr * e]])
    close(f"tanh-MLP, {epochs} epochs vs NumPy transcription", out, p, 1e-3, 1e-4)


def graph_smooth():
    nodes = 500
    indptr, indices, weights = random_csr(nodes, 4000)
    w64 = weights.astype(np.float64) * 1.37
    values = RNG.normal(size=nodes)
    a = sp.csr_matrix((w64, indices, indptr), shape=(nodes, nodes))
    deg = np.asarray(a.sum(axis=1)).ravel()
    lam, iterations = 0.8, 6
    x = values.copy()
    for _ in range(iterations):
        x = np.where(deg > 0, (lam * (a @ x) + values) / (lam * deg + 1.0), values)
    got = native.accelerator_graph_smooth_value(indptr.tolist(), indices.tolist(), w64.tolist(), values.tolist(),
                                                lam, iterations)
    close("graph smoothing vs scipy.sparse Jacobi sweeps (f64)", got, x, 1e-12, 1e-12)


def rank_buckets_ref(values, k):
    order = np.lexsort((np.arange(len(values)), values))
    out = np.empty(len(values), dtype=np.int64)
    out[order] = np.minimum(k - 1, np.arange(len(values)) * k // len(values))
    return out


def rank_functions():
    n, k = 203, 5
    values = RNG.normal(size=n).round(2)
    check("rank buckets (exact)", native.rank_buckets_value(values.tolist(), k) == rank_buckets_ref(values, k).tolist())
    pairs = RNG.integers(0, k, size=(n, 2))
    got = native.rank_hit_rates_value([tuple(int(v) for v in p) for p in pairs], k)
    o, p = pairs.T
    ext = (p == 0) | (p == k - 1)
    ref = {"asset_count": n, "directional_extreme_count": int(ext.sum()),
           "directional_extreme_rate": (o[ext] == p[ext]).mean(), "exact_bucket_rate": (o == p).mean(),
           "within_one_bucket_rate": (np.abs(o - p) <= 1).mean()}
    check("rank hit rates", all(abs(got[key] - ref[key]) <= 1e-12 for key in ref))

    rows = [(f"a{i:03d}", float(RNG.normal()), float(RNG.normal())) for i in range(n)]
    decisions = native.extreme_portfolio_decisions_value(rows)
    kk = max(1, n // 5)
    order = sorted(range(n), key=lambda i: (rows[i][2], rows[i][0]))
    longs = sorted(order[-kk:], key=lambda i: rows[i][0])
    shorts = sorted(order[:kk], key=lambda i: rows[i][0])
    ref_dec = [(rows[i][0], "long", 0.5 / kk, rows[i][1], rows[i][2]) for i in longs] + [
        (rows[i][0], "short", -0.5 / kk, rows[i][1], rows[i][2]) for i in shorts]
    check("extreme portfolio decisions", decisions == ref_dec)
    summ = native.portfolio_summary_value([d[1:] for d in decisions])
    wts = np.array([d[2] for d in decisions])
    act = np.array([d[3] for d in decisions])
    is_long = np.array([d[1] == "long" for d in decisions])
    ref = {"gross_exposure": np.abs(wts).sum(), "long_count": is_long.sum(),
           "long_return": (wts * act)[is_long].sum(), "net_exposure": wts.sum(),
           "short_count": (~is_long).sum(), "short_return": (wts * act)[~is_long].sum()}
    ref["net_return"] = ref["long_return"] + ref["short_return"]
    check("portfolio summary", all(abs(summ[key] - ref[key]) <= 1e-12 for key in ref))

    actual_b, pred_b = RNG.integers(0, k, size=n), RNG.integers(0, k, size=n)
    cal = json.loads(native.rank_probability_calibration_value(actual_b.tolist(), pred_b.tolist(), k, 60))
    counts = np.ones((k, k))
    np.add.at(counts, (pred_b, actual_b), 1.0)
    close("rank probability calibration", cal["probabilities"], counts / counts.sum(1, keepdims=True), 1e-12)
    check("calibration shrinkage", abs(cal["shrinkage"] - 60 / (20 * k + 60)) <= 1e-12)

    matrix, shrink = cal["probabilities"], cal["shrinkage"]
    scored = json.loads(native.rank_scored_assets_value(rows, k, matrix, shrink))
    ob = rank_buckets_ref(np.array([r[1] for r in rows]), k)
    pb = rank_buckets_ref(np.array([r[2] for r in rows]), k)
    check("scored asset buckets (exact)", [a["observed_rank_bucket"] for a in scored] == ob.tolist()
          and [a["predicted_rank_bucket"] for a in scored] == pb.tolist())
    probs = shrink * np.array(matrix)[pb] + (1 - shrink) / k
    close("calibrated rank probabilities", [a["rank_probabilities"] for a in scored], probs, 1e-12, 1e-15)
    cum = np.cumsum(probs, axis=1)[:, :-1]
    step = (np.arange(k - 1)[None, :] >= ob[:, None]).astype(float)
    rps = ((cum - step) ** 2).sum(1) / (k - 1)
    close("ranked probability scores", [a["rps"] for a in scored], rps, 1e-12, 1e-15)
    loss = native.rank_portfolio_decision_loss_value(rows, k, matrix, shrink, 0.25)
    close("decision loss", [loss], [0.25 * rps.mean() - ref["net_return"]], 1e-12, 1e-15)


def main():
    dense_ops()
    csr_ops()
    adamw_and_layer_norm()
    scalar_graphs()
    tanh_mlp()
    graph_smooth()
    rank_functions()
    if FAILURES:
        sys.exit(f"{len(FAILURES)} cross-check(s) failed: {', '.join(FAILURES)}")
    print("all cross-checks passed")


if __name__ == "__main__":
    main()
