"""NumPy/SciPy references of the propagation-delay, GraphWaveNet and
STAEformer forecasters, written from their descriptions: the delayed
in-neighbour signal one sparse product per distinct delay, window features
for all windows at once (strided views, vectorised tanh/exp softmax), and
readouts by numpy.linalg.lstsq on the ridge-augmented system [X; sqrt(r) I]
w = [y; 0] (one call with a column per step), then recursive forecasts.
"""

import numpy as np
import scipy.sparse as sp
from numpy.lib.stride_tricks import sliding_window_view

from dcrnn_reference import MASK, MULT, INC, row_normalize


def standardize(x):
    mean = x.mean()
    scale = max(float(x.std()), 1e-6)
    return (x - mean) / scale, mean, scale


def ridge_lstsq(x, y, ridge, penalised):
    """x: [rows, F], y: [rows, H]; ridge on the diagonal entries `penalised`."""
    f = x.shape[1]
    aug = np.zeros((len(penalised), f))
    aug[np.arange(len(penalised)), penalised] = np.sqrt(ridge)
    a = np.vstack([x, aug])
    b = np.vstack([y, np.zeros((len(penalised), y.shape[1]))])
    return np.linalg.lstsq(a, b, rcond=None)[0]


class PropagationDelay:
    def __init__(self, ridge=1e-6, prior=None, horizon=1):
        self.ridge, self.prior, self.horizon = ridge, prior, horizon

    def fit(self, indptr, indices, data, x):
        n = len(indptr) - 1
        src = np.repeat(np.arange(n), np.diff(indptr))
        dst = np.asarray(indices)
        w = np.asarray(data, dtype=float)
        delays = np.ones(len(dst), dtype=np.int64) if self.prior is None else np.asarray(self.prior)
        self.z, self.mean, self.scale = standardize(x)
        self.n = n
        den = np.bincount(dst, weights=np.abs(w), minlength=n)
        self.den = np.where(den > 1e-12, den, 1.0)
        self.mats = {int(d): sp.csr_matrix((w[delays == d], (dst[delays == d], src[delays == d])), shape=(n, n))
                     for d in np.unique(delays)}
        d_max = int(delays.max())
        ts = np.arange(d_max - 1, len(x) - 1)
        g = self.signal(self.z, ts)
        xs = np.stack([np.ones(g.size), self.z[ts].ravel(), g.ravel()], axis=1)
        self.coef = ridge_lstsq(xs, self.z[ts + 1].reshape(-1, 1), max(self.ridge, 1e-12), [1, 2])[:, 0]
        return self

    def signal(self, z, ts):
        g = np.zeros((len(ts), self.n))
        for d, m in self.mats.items():
            g += (m @ z[np.maximum(ts + 1 - d, 0)].T).T
        return g / self.den

    def predict(self, steps):
        z = self.z
        out = []
        c = self.coef
        for _ in range(steps):
            t = len(z) - 1
            g = self.signal(z, np.array([t]))[0]
            p = c[0] + c[1] * z[t] + c[2] * g
            z = np.vstack([z, p])
            v = p * self.scale + self.mean
            out.append(np.where(np.isfinite(v), np.sign(v) * np.floor(np.abs(v) * 1e12 + 0.5) / 1e12, v))
        return np.array(out)


class WindowModel:
    def __init__(self, lookback=8, ridge=1e-4, keep_design=False):
        self.l, self.ridge, self.keep_design = lookback, ridge, keep_design

    def fit(self, indptr, indices, data, x, horizon):
        n = len(indptr) - 1
        self.a = row_normalize(sp.csr_matrix((data, indices, indptr), shape=(n, n)))
        self.z, self.mean, self.scale = standardize(x)
        d = (self.a @ self.z.T).T
        s = len(x) - self.l - horizon + 1
        feats = self.features(self.z[: s + self.l - 1], d[: s + self.l - 1])  # [S, N, F]
        f = feats.shape[-1]
        y = np.stack([self.z[self.l + h: self.l + h + s].ravel() for h in range(horizon)], axis=1)
        self.weights = ridge_lstsq(feats.reshape(-1, f), y, max(self.ridge, 1e-8), list(range(f))).T
        if self.keep_design:
            self.design = feats.reshape(-1, f)
        return self

    def predict(self, steps):
        z = self.z[-self.l:]
        out = []
        for s in range(steps):
            k = min(s, len(self.weights) - 1)
            # Readout k predicts k + 1 rows after its window.
            window = z[len(z) - self.l - k: len(z) - k]
            d = (self.a @ window.T).T
            p = self.features(window, d)[0] @ self.weights[k]
            z = np.vstack([z, p])
            out.append(p * self.scale + self.mean)
        return np.array(out)


class GraphWaveNet(WindowModel):
    def __init__(self, lookback=8, dilation_depth=3, ridge=1e-4, **kw):
        super().__init__(lookback, ridge, **kw)
        self.depth = dilation_depth

    def features(self, z, d):
        """Rows z, d [T', N] -> features of the T' - L + 1 windows [S, N, F]."""
        l, s = self.l, len(z) - self.l + 1
        cols = [z[l - 1: l - 1 + s], d[l - 1: l - 1 + s], np.ones_like(z[:s])]
        for k in range(self.depth):
            a = l - 2 ** k if 2 ** k < l else 0
            b = a - 1 if a > 0 else 0
            x, y, q = z[a: a + s], z[b: b + s], d[a: a + s]
            cols += [np.tanh(q + x) * (1.0 / (1.0 + np.exp(-(x - y)))), x, q, x - y]
        return np.stack(cols, axis=-1)


def lcg_rows(seed, rows, cols, s):
    state, out = seed, np.empty(rows * cols)
    for i in range(rows * cols):
        state = (state * MULT + INC) & MASK
        out[i] = (2.0 * ((state >> 11) * 2.0 ** -53) - 1.0) * s
    return out.reshape(rows, cols)


class Staeformer(WindowModel):
    def __init__(self, lookback=8, attention_heads=4, ridge=1e-4, **kw):
        super().__init__(lookback, ridge, **kw)
        e = attention_heads
        s = 1.0 / np.sqrt(max(lookback, 1))
        self.queries = lcg_rows(0x94D049BB133111EB, e, lookback, s)
        self.keys = lcg_rows(0x2545F4914F6CDD1D, e, lookback, s)
        self.spatial = np.arange(e) / e + 0.5

    @staticmethod
    def attention(v, q, k):
        """v: [S, N, L] -> [S, N]."""
        score = np.tanh(q * v + k)
        e = np.exp(score - score.max(axis=-1, keepdims=True))
        return ((e / np.maximum(e.sum(axis=-1, keepdims=True), 1e-12)) * v).sum(axis=-1)

    def features(self, z, d):
        l, s = self.l, len(z) - self.l + 1
        own = sliding_window_view(z, l, axis=0)  # [S, N, L]
        diffused = sliding_window_view(d, l, axis=0)
        cols = [z[l - 1: l - 1 + s], d[l - 1: l - 1 + s], np.ones_like(z[:s])]
        for h in range(len(self.spatial)):
            cols += [self.attention(own, self.queries[h], self.keys[h]),
                     self.attention(diffused, self.queries[h], self.keys[h]) * self.spatial[h]]
        return np.stack(cols, axis=-1)
