"""Cross-checks of the pair, entity and field forecasters against
independent transcriptions, through bench/cpp/deep_forecasters_driver.cpp:

  * shrinkage effects against a plain-Python groupby transcription (1e-12),
    held-out RMSE reported beside ridge regression on one-hot ids plus
    features (NumPy normal equations);
  * the pair embedding network against a NumPy f64 transcription of its
    step (gradients written out, per-parameter AdamW, the same shuffle),
    parameters within 1e-9 after 5 epochs;
  * the temporal entity fit against a NumPy transcription of its features
    and solver (1e-10), forecasts within 1e-6 of numpy.linalg.solve's;
  * the graph operator's host route against scipy.sparse (1e-12);
  * the synthetic benchmark's two values.

    make bench JOBS=3
    python3 bench/deep_forecasters_check.py
"""

import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import scipy.sparse as sp

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = ROOT / os.environ.get("OSTREL_BUILD", "build") / "bench" / "bench_deep_forecasters_driver"
TMP = pathlib.Path(tempfile.mkdtemp(prefix="deep_forecasters_"))
FAILURES = []


def run_driver(mode, payload, repeats=1, threads=None):
    path = TMP / f"input_{mode}.json"
    path.write_text(json.dumps(payload))
    args = [str(DRIVER), mode, str(path), str(repeats)] + ([str(threads)] if threads else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    doc = json.loads(out)
    return doc["seconds"], doc["result"]


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        FAILURES.append(name)


def text_hash64(text):
    h = 1469598103934665603
    data = text.encode()
    for b in data:
        h = ((h ^ b) * 1099511628211) & (2**64 - 1)
    return h ^ len(set(data))


# ---- shrinkage effects ----------------------------------------------------

def pair_rows(rng, n, sources, targets, width):
    rows = []
    for _ in range(n):
        s, t = f"s{rng.integers(sources)}", f"t{rng.integers(targets)}"
        x = rng.normal(size=width)
        y = 2.0 + 0.3 * int(s[1:]) % 3 - 0.2 * (int(t[1:]) % 4) + x @ np.linspace(0.5, -0.5, width) + rng.normal(0, 0.3)
        rows.append({"source_id": s, "target_id": t, "features": x.tolist(), "target": float(y)})
    return rows


def shrinkage_transcription(rows):
    n = len(rows)
    w = len(rows[0]["features"])
    means = [sum(r["features"][j] for r in rows) / n for j in range(w)]
    m = sum(r["target"] for r in rows) / n
    sums = {"pair": {}, "source": {}, "target": {}}
    keys = lambda r: {"pair": r["source_id"] + "->" + r["target_id"], "source": r["source_id"], "target": r["target_id"]}
    for r in rows:
        d = r["target"] - m
        for kind, key in keys(r).items():
            s, c = sums[kind].get(key, (0.0, 0.0))
            sums[kind][key] = (s + d, c + 1.0)
    pseudo = {"pair": 2.0, "source": 4.0, "target": 4.0}
    eff = {kind: {k: s / (c + pseudo[kind]) for k, (s, c) in v.items()} for kind, v in sums.items()}
    rem = [r["target"] - m - eff["pair"][keys(r)["pair"]] - eff["source"][r["source_id"]] - eff["target"][r["target_id"]]
           for r in rows]
    rbar = sum(rem) / n
    weights = []
    for j in range(w):
        sxy = sum((r["features"][j] - means[j]) * (ri - rbar) for r, ri in zip(rows, rem))
        sxx = sum((r["features"][j] - means[j]) ** 2 for r in rows)
        weights.append(sxy / (sxx + 1e-9) if sxx > 0 else 0.0)
    return m, eff, means, weights


def check_shrinkage(rng):
    rows = pair_rows(rng, 3000, 40, 30, 4)
    train, test = rows[:2400], rows[2400:]
    _, text = run_driver("pair_fit", {"rows": json.dumps(train), "options": None, "backend": "cpu"})
    art = json.loads(text)
    m, eff, means, weights = shrinkage_transcription(train)
    err = max([abs(art["intercept"] - m)] + [abs(art["pair_weights"][k] - v) for k, v in eff["pair"].items()] +
              [abs(art["source_weights"][k] - v) for k, v in eff["source"].items()] +
              [abs(art["target_weights"][k] - v) for k, v in eff["target"].items()] +
              [abs(a - b) for a, b in zip(art["feature_weights"], weights)])
    check("shrinkage effects and slopes against the transcription", err < 1e-12, f"(max diff {err:.2e})")
    _, scores = run_driver("pair_predict", {"artifact": text, "rows": json.dumps(test)})
    ref = []
    for r in test:
        base = m + eff["pair"].get(r["source_id"] + "->" + r["target_id"], 0.0) + eff["source"].get(
            r["source_id"], 0.0) + eff["target"].get(r["target_id"], 0.0)
        ref.append(base + sum((x - mu) * wt for x, mu, wt in zip(r["features"], means, weights)))
    err = max(abs(a - b) for a, b in zip(scores, ref))
    check("shrinkage scores against the transcription", err < 1e-9, f"(max diff {err:.2e})")

    # Held-out RMSE beside ridge on one-hot ids plus features.
    ids = sorted({("s", r["source_id"]) for r in rows} | {("t", r["target_id"]) for r in rows})
    col = {k: i for i, k in enumerate(ids)}

    def design(rs):
        x = np.zeros((len(rs), len(ids) + 4 + 1))
        for i, r in enumerate(rs):
            x[i, col[("s", r["source_id"])]] = 1
            x[i, col[("t", r["target_id"])]] = 1
            x[i, len(ids):len(ids) + 4] = r["features"]
            x[i, -1] = 1
        return x
    xtr, xte = design(train), design(test)
    ytr, yte = np.array([r["target"] for r in train]), np.array([r["target"] for r in test])
    beta = np.linalg.solve(xtr.T @ xtr + 1.0 * np.eye(xtr.shape[1]), xtr.T @ ytr)
    ours = math.sqrt(np.mean((np.array(scores) - yte) ** 2))
    ridge = math.sqrt(np.mean((xte @ beta - yte) ** 2))
    print(f"     held-out RMSE: shrinkage effects {ours:.4f}, ridge on one-hot ids {ridge:.4f}")


# ---- pair embedding network ----------------------------------------------

def uniform_init(rows, cols, state, scale):
    out = np.zeros((rows, cols))
    for r in range(rows):
        for c in range(cols):
            state = (state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
            out[r, c] = (2.0 * ((state >> 11) * 2.0**-53) - 1.0) * scale
    return out


class AdamW:
    def __init__(self, lr, wd):
        self.m, self.v, self.t, self.lr, self.wd = {}, {}, {}, lr, wd

    def step(self, key, p, g):
        g = min(max(g, -10.0), 10.0)
        t = self.t.get(key, 0) + 1
        self.t[key] = t
        m = 0.9 * self.m.get(key, 0.0) + (1.0 - 0.9) * g
        v = 0.999 * self.v.get(key, 0.0) + (1.0 - 0.999) * g * g
        self.m[key], self.v[key] = m, v
        mh, vh = m / (1.0 - 0.9**t), v / (1.0 - 0.999**t)
        return p * (1.0 - self.lr * self.wd) - self.lr * mh / (math.sqrt(vh) + 1e-8)


def network_transcription(rows, e, h, b, epochs, seed, lr=0.018, wd=0.0001, clip=1.0, rounds=80):
    n, w = len(rows), len(rows[0]["features"])
    means = [sum(r["features"][j] for r in rows) / n for j in range(w)]
    ybar = sum(r["target"] for r in rows) / n
    smap, tmap = {"__unknown__": 0}, {"__unknown__": 0}
    for r in rows:
        smap.setdefault(r["source_id"], len(smap))
        tmap.setdefault(r["target_id"], len(tmap))
    d = 5 * e + (e if w else 0)
    sc = lambda c: 0.1 / math.sqrt(max(c, 1))
    S = uniform_init(len(smap), e, seed ^ 0x51, 1 / math.sqrt(e)) * 0.1
    T = uniform_init(len(tmap), e, seed ^ 0x71, 1 / math.sqrt(e)) * 0.1
    B = uniform_init(b, e, seed ^ 0x91, 1 / math.sqrt(e)) * 0.1
    P = uniform_init(w, e, seed ^ 0xb1, 1 / math.sqrt(e)) * 0.1
    W = uniform_init(h, d, seed ^ 0xd1, 1 / math.sqrt(d)) * 0.1
    hb = [0.0] * h
    ow = (uniform_init(1, h, seed ^ 0xf1, 1 / math.sqrt(h)) * 0.1)[0]
    bias = [ybar]
    opt = AdamW(lr, wd)
    bucket = lambda r: text_hash64(r["source_id"] + "->" + r["target_id"]) % (b - 1) + 1

    def forward(r, a, c, k):
        s, t, bb = S[a], T[c], B[k]
        z = list(s) + list(t) + list(bb) + [s[i] - t[i] for i in range(e)] + [s[i] * t[i] for i in range(e)]
        if w:
            z += [sum((r["features"][x] - means[x]) * P[x][col] for x in range(w)) for col in range(e)]
        hs = []
        for i in range(h):
            pre = hb[i]
            for j in range(d):
                pre += W[i][j] * z[j]
            hs.append(math.tanh(pre))
        y = bias[0]
        for i in range(h):
            y += ow[i] * hs[i]
        return z, hs, y

    train = (4 * n) // 5 if n >= 12 else n
    ev = list(range(train, n)) if n >= 12 else list(range(n))

    def mse(idx):
        tot = 0.0
        for i in idx:
            r = rows[i]
            _, _, y = forward(r, smap.get(r["source_id"], 0), tmap.get(r["target_id"], 0), bucket(r))
            tot += (y - r["target"]) ** 2
        return tot / max(len(idx), 1)
    best, stale = math.inf, 0
    for ep in range(max(epochs, 1)):
        order = list(range(train))
        if train >= 2:
            st = ep ^ seed ^ 0x9e3779b97f4a7c15
            for i in range(train - 1, 0, -1):
                st = (st * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
                j = st % (i + 1)
                order[i], order[j] = order[j], order[i]
        for ri in order:
            r = rows[ri]
            a, c, k = smap[r["source_id"]], tmap[r["target_id"]], bucket(r)
            z, hs, y = forward(r, a, c, k)
            g = min(max(2 * (y - r["target"]), -clip), clip)
            bias[0] = opt.step(("bias",), bias[0], g)
            dz = [0.0] * d
            for i in range(h):
                v = ow[i]
                ow[i] = opt.step(("ow", i), ow[i], hs[i] * g)
                delta = (1 - hs[i] ** 2) * (v * g)
                hb[i] = opt.step(("hb", i), hb[i], delta)
                for j in range(d):
                    dz[j] += delta * W[i][j]
                    W[i][j] = opt.step(("W", i, j), W[i][j], z[j] * delta)
            s_old, t_old = S[a].copy(), T[c].copy()
            for x in range(e):
                S[a][x] = opt.step(("S", a, x), S[a][x], dz[x] + dz[3 * e + x] + t_old[x] * dz[4 * e + x])
                T[c][x] = opt.step(("T", c, x), T[c][x], dz[e + x] - dz[3 * e + x] + s_old[x] * dz[4 * e + x])
                B[k][x] = opt.step(("B", k, x), B[k][x], dz[2 * e + x])
            for f in range(w):
                xc = r["features"][f] - means[f]
                for x in range(e):
                    P[f][x] = opt.step(("P", f, x), P[f][x], xc * dz[5 * e + x])
        loss = mse(ev)
        if best > loss + 1e-10:
            best, stale = loss, 0
        else:
            stale += 1
            if stale >= rounds:
                break
    return {"source_embeddings": S, "target_embeddings": T, "pair_bucket_embeddings": B, "dense_projection": P,
            "hidden_weights": W, "hidden_biases": hb, "output_weights": ow, "intercept": bias[0]}


def check_network(rng):
    rows = pair_rows(rng, 60, 6, 5, 2)
    options = {"architecture": "pair_embedding_mlp", "epochs": 5, "pair_bucket_count": 8, "hidden_dim": 6,
               "embedding_dim": 3, "seed": 11}
    _, text = run_driver("pair_fit", {"rows": json.dumps(rows), "options": json.dumps(options), "backend": "cpu"})
    art = json.loads(text)
    ref = network_transcription(rows, 3, 6, 8, 5, 11)
    err = 0.0
    for key, value in ref.items():
        err = max(err, float(np.max(np.abs(np.asarray(art[key], dtype=float) - np.asarray(value, dtype=float)))))
    check("pair network parameters after 5 epochs against the NumPy transcription", err < 1e-9, f"(max diff {err:.2e})")
    _, scores = run_driver("pair_predict", {"artifact": text, "rows": json.dumps(rows)})
    check("pair network scores are finite", all(math.isfinite(s) for s in scores))


# ---- temporal entity -------------------------------------------------------

def attention_pool(v, q, k):
    m = min(len(v), len(q), len(k))
    if m == 0:
        return 0.0
    z = [math.tanh(q[i] * v[i] + k[i]) for i in range(m)]
    top = max(z)
    w = [math.exp(x - top) for x in z]
    s = max(sum(w), 1e-12)
    return sum((w[i] / s) * v[i] for i in range(m))


def features(window, e, queries, keys):
    series = [r[e] for r in window]
    means = [sum(r) / len(window[0]) for r in window]
    f = [series[-1], means[-1], 1.0]
    for q, k in zip(queries, keys):
        f += [attention_pool(series, q, k), attention_pool(means, q, k)]
    return f


def gauss_jordan(g, b):
    g, b = [row[:] for row in g], b[:]
    n = len(b)
    for a in range(n):
        p = max(range(a, n), key=lambda r: (abs(g[r][a]), -r))
        if p != a:
            g[a], g[p], b[a], b[p] = g[p], g[a], b[p], b[a]
        piv = g[a][a]
        if abs(piv) < 1e-12:
            continue
        for c in range(a, n):
            g[a][c] /= piv
        b[a] /= piv
        for i in range(n):
            if i != a and abs(g[i][a]) >= 1e-12:
                o = g[i][a]
                for c in range(a, n):
                    g[i][c] -= g[a][c] * o
                b[i] -= o * b[a]
    return b


def check_temporal(rng):
    t_count, e_count, l, h = 80, 5, 4, 3
    a_mat = 0.5 * np.eye(e_count) + 0.05 * rng.normal(size=(e_count, e_count))
    panel = np.zeros((t_count, e_count))
    for t in range(1, t_count):
        panel[t] = a_mat @ panel[t - 1] + rng.normal(0, 1, e_count)
    _, text = run_driver("temporal_fit", {"panel": panel.tolist(), "lookback": l, "horizon": h, "backend": "cpu"})
    art = json.loads(text)
    q, k = art["attention_queries"], art["attention_keys"]
    rows = panel.tolist()
    n = t_count - l - h + 1
    err, solve_err = 0.0, 0.0
    for e in range(e_count):
        x = [features(rows[s:s + l], e, q, k) for s in range(n)]
        f = len(x[0])
        g = [[sum(x[s][i] * x[s][j] for s in range(n)) + (1e-4 if i == j else 0.0) for j in range(f)] for i in range(f)]
        for step in range(h):
            b = [sum(x[s][i] * rows[s + l + step][e] for s in range(n)) for i in range(f)]
            ref = gauss_jordan(g, b)
            err = max(err, max(abs(u - v) for u, v in zip(art["decoder_weights"][step][e], ref)))
            solved = np.linalg.solve(np.array(g), np.array(b))
            solve_err = max(solve_err, float(np.max(np.abs(np.array(x) @ solved - np.array(x) @ np.array(ref)))))
    check("temporal decoders against the NumPy transcription of the solver", err < 1e-10, f"(max diff {err:.2e})")
    check("temporal fitted values against numpy.linalg.solve", solve_err < 1e-6, f"(max diff {solve_err:.2e})")
    _, forecast = run_driver("temporal_predict", {"artifact": text, "horizon": h})
    window = rows[-l:]
    ref_rows = []
    for step in range(h):
        row = [sum(w * f for w, f in zip(art["decoder_weights"][step][e], features(window[-l:], e, q, k)))
               for e in range(e_count)]
        ref_rows.append(row)
        window.append(row)
    ferr = float(np.max(np.abs(np.array(forecast) - np.array(ref_rows))))
    check("temporal forecasts against the transcription", ferr < 1e-10, f"(max diff {ferr:.2e})")
    # Accuracy beside a least-squares VAR(1) on the same history (one-step, last rows held out).
    hold = 10
    fit_rows = panel[:-hold]
    _, text2 = run_driver("temporal_fit", {"panel": fit_rows.tolist(), "lookback": l, "horizon": 1, "backend": "cpu"})
    art2 = json.loads(text2)
    ours, var = [], []
    coef = np.linalg.lstsq(np.c_[fit_rows[:-1], np.ones(len(fit_rows) - 1)], fit_rows[1:], rcond=None)[0]
    for i in range(hold):
        hist = panel[: t_count - hold + i]
        pred = [sum(w * f for w, f in zip(art2["decoder_weights"][0][e], features(hist[-l:].tolist(), e, art2["attention_queries"], art2["attention_keys"]))) for e in range(e_count)]
        ours.append(np.array(pred) - panel[t_count - hold + i])
        var.append(np.r_[hist[-1], 1.0] @ coef - panel[t_count - hold + i])
    print(f"     one-step RMSE on a simulated VAR(1): temporal entity {np.sqrt(np.mean(np.square(ours))):.4f}, "
          f"least-squares VAR(1) {np.sqrt(np.mean(np.square(var))):.4f}")


# ---- graph operator ------------------------------------------------------

def check_operator(rng):
    n, t_count, m = 300, 6, 1500
    field = rng.normal(size=(t_count, n))
    coords = rng.uniform(size=(n, 2))
    src, dst = rng.integers(n, size=m), rng.integers(n, size=m)
    wts = rng.normal(size=m)
    exo = rng.normal(size=(3, n))
    _, text = run_driver("operator", {"field": field.tolist(), "coordinates": coords.tolist(),
                                      "edges": [[int(a), int(b), float(c)] for a, b, c in zip(src, dst, wts)],
                                      "exogenous": exo.tolist(), "smoothing": 0.3, "coordinate_scale": 0.7,
                                      "backend": None})
    out = json.loads(text)
    adj = sp.csr_matrix((wts, (dst, src)), shape=(n, n))
    denom = np.maximum(1.0 + sp.csr_matrix((np.abs(wts), (dst, src)), shape=(n, n)).sum(axis=1).A1, 1.0)
    g = (np.sin(6.283185307179586 * coords[:, 0]) + 0.25 * np.cos(6.283185307179586 * coords[:, 1])) * 0.7
    err = 0.0
    for t in range(t_count):
        x = field[t]
        d = (x + adj @ x) / denom
        p = field[t - 1] if t else x
        e = exo[t] * 0.05 if t < 3 else 0.0
        fut = e + (((x + (x - p)) * 0.7 + d * 0.3) + g)
        err = max(err, float(np.max(np.abs(np.array(out["future_field"][t]) - fut))))
        err = max(err, float(np.max(np.abs(np.array(out["uncertainty_field"][t]) - (np.abs(fut - d) + 1e-9)))))
    check("operator host route against scipy.sparse", err < 1e-12, f"(max diff {err:.2e})")
    _, report = run_driver("benchmark", {})
    rep = json.loads(report)
    check("benchmark operator_rmse is 0 up to a few ulps", abs(rep["operator_rmse"]) < 1e-15, f"({rep['operator_rmse']})")
    check("benchmark pointwise_mlp_rmse", abs(rep["pointwise_mlp_rmse"] - 0.1237592607828301) < 1e-15,
          f"({rep['pointwise_mlp_rmse']!r})")


def main():
    rng = np.random.default_rng(20261214)
    check_shrinkage(rng)
    check_network(rng)
    check_temporal(rng)
    check_operator(rng)
    print("all cross-checks pass" if not FAILURES else f"{len(FAILURES)} failures")
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
