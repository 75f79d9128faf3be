"""Reference implementations of the sequence tools, written from their
description (plain Python floats for the sequential filters, NumPy for the
path decoders, scipy's logsumexp for forward-backward), and the driver call.
Used by bench/sequence_check.py and bench/sequence_bench.py."""
import json
import math
import os
import subprocess
import tempfile

import numpy as np
from scipy.special import logsumexp

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_sequence_driver")

STATE_DEFAULTS = dict(initial_axis_variance=1.0, initial_rate_variance=1.0, axis_process_variance=0.001,
                      rate_process_variance=0.001, signal_observation_variance=0.01, rate_observation_variance=None,
                      sigma_point_alpha=0.001, sigma_point_beta=2.0, sigma_point_kappa=0.0)
PATH_DEFAULTS = dict(emission_scale=1.0, student_t_df=4.0, transition_penalty=0.01, smoothness_penalty=0.0,
                     start_axis=None, start_penalty=0.0)


def run_driver(problem, operation, repeats=1, cpus=None):
    """(seconds, result) of bench_sequence_driver on the problem dict."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(problem, f)
        path = f.name
    try:
        cmd = [DRIVER, path, operation, str(repeats)]
        if cpus is not None:
            cmd = ["taskset", "-c", cpus] + cmd
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    reply = json.loads(out)
    return reply["seconds"], reply["result"]


# ---- reference curve ----

class Curve:
    def __init__(self, axis, signal):
        self.a = [float(x) for x in axis]
        self.s = [float(x) for x in signal]
        self.n = len(self.a)

    def clamp(self, x):
        if x < self.a[0]:
            return self.a[0]
        if x > self.a[-1]:
            return self.a[-1]
        return x

    def lower(self, x):
        lo, hi = 0, self.n
        while lo < hi:
            mid = (lo + hi) // 2
            if self.a[mid] < x:
                lo = mid + 1
            else:
                hi = mid
        return lo

    def interp(self, x):
        a, s = self.a, self.s
        if x <= a[0]:
            return s[0]
        if x >= a[-1]:
            return s[-1]
        b = self.lower(x)
        return s[b - 1] + (s[b] - s[b - 1]) * (x - a[b - 1]) / (a[b] - a[b - 1])

    def slope(self, x):
        a, s = self.a, self.s
        if x < a[0] or x > a[-1]:
            return 0.0
        b = self.lower(x)
        idx = 1 if b == 0 else min(b, self.n - 1)
        return (s[idx] - s[idx - 1]) / (a[idx] - a[idx - 1])


def initial_axis(row, curve):
    if row.get("reference_axis") is not None:
        return False, row["reference_axis"]
    y = row["target"]
    best = 0
    for k in range(1, curve.n):
        if abs(curve.s[k] - y) < abs(curve.s[best] - y):
            best = k
    return True, curve.a[best]


def mul(x, y):
    return [[x[0][0] * y[0][0] + x[0][1] * y[1][0], x[0][0] * y[0][1] + x[0][1] * y[1][1]],
            [x[1][0] * y[0][0] + x[1][1] * y[1][0], x[1][0] * y[0][1] + x[1][1] * y[1][1]]]


def tr(x):
    return [[x[0][0], x[1][0]], [x[0][1], x[1][1]]]


def tidy(p):
    off = 0.5 * (p[0][1] + p[1][0])
    return [[max(p[0][0], 1e-12), off], [off, max(p[1][1], 1e-12)]]


def joseph(p, k, h, r):
    a = [[1.0 - k[0] * h[0], -k[0] * h[1]], [-k[1] * h[0], 1.0 - k[1] * h[1]]]
    out = mul(mul(a, p), tr(a))
    return [[out[0][0] + r * k[0] * k[0], out[0][1] + r * k[0] * k[1]],
            [out[1][0] + r * k[1] * k[0], out[1][1] + r * k[1] * k[1]]]


def filter_sequence(rows, curve, cfg, unscented=False, smooth=False):
    """Rows of (axis, rate, signal, covariance, innovation, variance) and the log-likelihood."""
    cfg = {**STATE_DEFAULTS, **(cfg or {})}
    alpha = cfg["sigma_point_alpha"]
    c = alpha * alpha * (2.0 + cfg["sigma_point_kappa"])
    wm0 = (c - 2.0) / c
    wc0 = wm0 + 1.0 - alpha * alpha + cfg["sigma_point_beta"]
    wi = 1.0 / (2.0 * c)
    rs = cfg["signal_observation_variance"]
    rr = cfg["rate_observation_variance"]
    inferred, a0 = initial_axis(rows[0], curve)
    x = [curve.clamp(a0), 0.0]
    p = [[cfg["initial_axis_variance"], 0.0], [0.0, cfg["initial_rate_variance"]]]
    ll = 0.0
    out, pred_x, pred_p, filt_x, filt_p = [], [], [], [], []
    for k, row in enumerate(rows):
        if k > 0:
            dt = row["position"] - rows[k - 1]["position"]
            x = [curve.clamp(x[0] + x[1] * dt), x[1]]
            aa = p[0][0] + (dt * (p[0][1] + p[1][0]) + dt * dt * p[1][1] + cfg["axis_process_variance"])
            ar = p[0][1] + dt * p[1][1]
            ra = p[1][0] + dt * p[1][1]
            rr_ = p[1][1] + cfg["rate_process_variance"]
            p = [[aa, ar], [ra, rr_]]
        pred_x.append(list(x))
        pred_p.append([list(p[0]), list(p[1])])
        nu = s = None
        y = row.get("target")
        if y is not None and not (k == 0 and inferred):
            if not unscented:
                z = curve.interp(x[0])
                h = curve.slope(x[0])
                s = h * h * p[0][0] + rs
                kk = [p[0][0] * h / s, p[1][0] * h / s]
                nu = y - z
                x = [x[0] + kk[0] * nu, x[1] + kk[1] * nu]
                p = tidy(joseph(p, kk, (h, 0.0), rs))
            else:
                e = max(p[0][0], 1e-12)
                laa = math.sqrt(e * c)
                lra = p[0][1] / e * laa
                lrr = math.sqrt(max(c * p[1][1] - lra * lra, 1e-12))
                pts = [(x[0] + laa, x[1] + lra), (x[0] + 0.0, x[1] + lrr), (x[0] - laa, x[1] - lra),
                       (x[0] - 0.0, x[1] - lrr)]
                z0 = curve.interp(x[0])
                zi = [curve.interp(q[0]) for q in pts]
                z = wm0 * z0 + wi * (zi[0] + zi[1] + zi[2] + zi[3])
                spread = 0.0
                for v in zi:
                    spread += (v - z) * (v - z)
                s = wc0 * ((z0 - z) * (z0 - z)) + wi * spread + rs
                pa = pr = 0.0
                for q, v in zip(pts, zi):
                    pa += wi * (q[0] - x[0]) * (v - z)
                    pr += wi * (q[1] - x[1]) * (v - z)
                kk = [pa / s, pr / s]
                nu = y - z
                x = [x[0] + kk[0] * nu, x[1] + kk[1] * nu]
                p = tidy([[p[0][0] - s * (kk[0] * kk[0]), p[0][1] - s * (kk[0] * kk[1])],
                          [p[1][0] - s * (kk[1] * kk[0]), p[1][1] - s * (kk[1] * kk[1])]])
            ll += -0.5 * (nu * nu / s + math.log(2.0 * math.pi * s))
        if rr is not None and row.get("auxiliary_rate") is not None:
            sr = p[1][1] + rr
            kk = [p[0][1] / sr, p[1][1] / sr]
            v = row["auxiliary_rate"] - x[1]
            x = [x[0] + kk[0] * v, x[1] + kk[1] * v]
            p = tidy(joseph(p, kk, (0.0, 1.0), rr))
        x[0] = curve.clamp(x[0])
        filt_x.append(list(x))
        filt_p.append([list(p[0]), list(p[1])])
        out.append([x[0], x[1], curve.interp(x[0]), [list(p[0]), list(p[1])], nu, s])
    if smooth:
        n = len(rows)
        xs = [None] * n
        ps = [None] * n
        xs[-1], ps[-1] = filt_x[-1], filt_p[-1]
        for k in range(n - 2, -1, -1):
            dt = rows[k + 1]["position"] - rows[k]["position"]
            pp = pred_p[k + 1]
            m = max(abs(v) for r in pp for v in r)
            nm = [[v / m for v in r] for r in pp]
            det = nm[0][0] * nm[1][1] - nm[0][1] * nm[1][0]
            sc = m * det
            inv = [[nm[1][1] / sc, -nm[0][1] / sc], [-nm[1][0] / sc, nm[0][0] / sc]]
            g = mul(mul(filt_p[k], [[1.0, 0.0], [dt, 1.0]]), inv)
            da = xs[k + 1][0] - pred_x[k + 1][0]
            dr = xs[k + 1][1] - pred_x[k + 1][1]
            xs[k] = [filt_x[k][0] + (g[0][0] * da + g[0][1] * dr), filt_x[k][1] + (g[1][0] * da + g[1][1] * dr)]
            diff = [[ps[k + 1][i][j] - pp[i][j] for j in range(2)] for i in range(2)]
            corr = mul(mul(g, diff), tr(g))
            s_ = [[filt_p[k][i][j] + corr[i][j] for j in range(2)] for i in range(2)]
            s_[0][0] = max(s_[0][0], 1e-12)
            s_[1][1] = max(s_[1][1], 1e-12)
            off = 0.5 * (s_[0][1] + s_[1][0])
            ps[k] = [[s_[0][0], off], [off, s_[1][1]]]
        for k in range(n):
            a = curve.clamp(xs[k][0])
            out[k][0:4] = [a, xs[k][1], curve.interp(a), ps[k]]
    return out, ll


# ---- paths (NumPy) ----

def emissions(rows, signal, cfg):
    nu = cfg["student_t_df"]
    e = np.zeros((len(rows), len(signal)))
    for t, row in enumerate(rows):
        if row.get("target") is not None:
            z = (row["target"] - signal) / cfg["emission_scale"]
            e[t] = ((nu + 1.0) / 2.0) * np.log(1.0 + z * z / nu)
    return e


def start_costs(a, cfg):
    if cfg["start_axis"] is None:
        return np.zeros_like(a)
    d = a - cfg["start_axis"]
    return cfg["start_penalty"] * (d * d)


def viterbi(rows, axis, signal, cfg=None):
    cfg = {**PATH_DEFAULTS, **(cfg or {})}
    a = np.asarray(axis, float)
    s = np.asarray(signal, float)
    e = emissions(rows, s, cfg)
    tp, sp = cfg["transition_penalty"], cfg["smoothness_penalty"]
    T, n = e.shape
    d = a[:, None] - a[None, :]  # d[i, k] = a_i - a_k
    back = np.zeros((T, n), dtype=np.int64)
    cost = e[0] + start_costs(a, cfg)
    step = np.zeros(n)
    for t in range(1, T):
        total = cost[None, :] + tp * (d * d)
        if t >= 2:
            change = d - step[None, :]
            total = total + sp * (change * change)
        arg = np.argmin(total, axis=1)  # first minimum: the lowest index on ties
        back[t] = arg
        cost = total[np.arange(n), arg] + e[t]
        step = a - a[arg]
    state = int(np.argmin(cost))
    score = cost[state]
    path = [0] * T
    for t in range(T - 1, -1, -1):
        path[t] = state
        state = int(back[t, state])
    return [a[i] for i in path], [s[i] for i in path], score


def lse(v, axis=None):
    m = np.max(v, axis=axis, keepdims=True)
    out = logsumexp(v, axis=axis)
    return np.where(np.isfinite(np.squeeze(m, axis=axis)), out, np.squeeze(m, axis=axis))


def posterior_mean(rows, axis, signal, cfg=None):
    cfg = {**PATH_DEFAULTS, **(cfg or {})}
    a = np.asarray(axis, float)
    s = np.asarray(signal, float)
    e = emissions(rows, s, cfg)
    tp = cfg["transition_penalty"]
    T, n = e.shape
    d2 = (a[:, None] - a[None, :]) ** 2  # [i, k]
    f = np.zeros((T, n))
    f[0] = -e[0] - start_costs(a, cfg)
    f[0] -= lse(f[0])
    for t in range(1, T):
        f[t] = lse(f[t - 1][None, :] - tp * d2, axis=1) - e[t]
        f[t] -= lse(f[t])
    g = np.zeros((T, n))
    for t in range(T - 2, -1, -1):
        g[t] = lse(g[t + 1][None, :] - tp * d2 - e[t + 1][None, :], axis=1)
        g[t] -= lse(g[t])
    curve = Curve(axis, signal)
    axes, signals = [], []
    for t in range(T):
        post = f[t] + g[t]
        post -= lse(post)
        mean = float(np.sum(np.exp(post) * a))
        axes.append(curve.clamp(mean))
        signals.append(curve.interp(mean))
    return axes, signals
