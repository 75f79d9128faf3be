"""A NumPy/SciPy reference of the DCRNN forecaster, written from its
description: uint64 LCG draws, scipy.sparse diffusion, the cell run over the
history with one snapshot per sample, teacher-forced trajectories from every
snapshot (all samples of a chunk at once) and one ridge readout per step,
then recursive clamped prediction.

readouts="lstsq" solves each readout with numpy.linalg.lstsq on the
ridge-augmented system [F; sqrt(r) I] w = [y; 0] (the cross-check);
readouts="normal" adds F'F in chunks and calls numpy.linalg.solve (the
benchmark's fair use of NumPy).
"""

import numpy as np
import scipy.sparse as sp

MULT, INC, MASK = 6364136223846793005, 1442695040888963407, (1 << 64) - 1


def lcg_matrix(seed, rows, cols):
    state, out = seed, np.empty(rows * cols)
    amplitude = 1.0 / np.sqrt(cols)
    for i in range(rows * cols):
        state = (state * MULT + INC) & MASK
        out[i] = ((state >> 11) * 2.0 ** -53 * 2.0 - 1.0) * amplitude
    return out.reshape(rows, cols)


def row_normalize(m):
    m = sp.csr_matrix(m, copy=True)
    sums = np.asarray(abs(m).sum(axis=1)).ravel()
    scale = np.where(sums > 0, 1.0 / np.where(sums > 0, sums, 1.0), 1.0)
    return sp.csr_matrix(sp.diags(scale) @ m)


class Dcrnn:
    def __init__(self, diffusion_steps=2, hidden_size=8, epochs=160, teacher_forcing_start=1.0,
                 teacher_forcing_end=0.2, ridge=1e-4, readouts="normal", chunk=256, **_):
        self.k, self.h, self.e = diffusion_steps, hidden_size, epochs
        self.tf0, self.tf1, self.ridge = teacher_forcing_start, teacher_forcing_end, ridge
        self.readouts, self.chunk = readouts, chunk

    def features(self, x):
        """x: [N, S] -> [N, S, D]."""
        terms, cur = [x], x
        for _ in range(self.k):
            cur = self.a @ cur
            terms.append(cur)
        cur = x
        for _ in range(self.k):
            cur = self.r @ cur
            terms.append(cur)
        terms.append(np.ones_like(x))
        return np.stack(terms, axis=-1)

    def cell(self, hid, x):
        """hid: [N, S, H], x: [N, S]."""
        f = self.features(x)
        return np.tanh(f @ self.enc.T + 0.35 * (hid @ self.rec.T)), f

    def fit(self, indptr, indices, data, target, horizon):
        t, n = target.shape
        mean = target.mean()
        std = np.sqrt(((target - mean) ** 2).mean())
        scale = std if std >= 1e-6 else 1e-6
        hist = (target - mean) / scale
        d = 2 * self.k + 2
        self.enc = lcg_matrix(0x9E3779B97F4A7C15, self.h, d)
        self.rec = lcg_matrix(0xBF58476D1CE4E5B9, self.h, self.h)
        a = sp.csr_matrix((data, indices, indptr), shape=(n, n))
        self.a = row_normalize(a)
        self.r = row_normalize(self.a.T.tocsr())
        samples = t - horizon
        snaps = np.empty((samples, n, self.h))
        hid = np.zeros((n, 1, self.h))
        for s in range(samples):
            hid, _ = self.cell(hid, hist[s][:, None])
            snaps[s] = hid[:, 0]
        if self.e == 1:
            g = self.tf1
        else:
            g = np.mean(self.tf0 + (np.arange(self.e) / (self.e - 1)) * (self.tf1 - self.tf0))
        g = float(np.clip(g, 0.0, 1.0))
        w = d + self.h
        ridge = max(self.ridge, 1e-8)
        gram = np.zeros((horizon, w, w))
        rhs = np.zeros((horizon, w))
        rows = [[] for _ in range(horizon)] if self.readouts == "lstsq" else None
        ys = [[] for _ in range(horizon)] if self.readouts == "lstsq" else None
        for c0 in range(0, samples, self.chunk):
            c1 = min(samples, c0 + self.chunk)
            x = hist[c0:c1].T.copy()              # [N, S]
            hid = snaps[c0:c1].transpose(1, 0, 2)  # [N, S, H]
            for j in range(horizon):
                f = self.features(x)
                feats = np.concatenate([f, hid], axis=-1).reshape(-1, w)
                y = hist[c0 + j + 1:c1 + j + 1].T.reshape(-1)
                if rows is not None:
                    rows[j].append(feats)
                    ys[j].append(y)
                else:
                    gram[j] += feats.T @ feats
                    rhs[j] += feats.T @ y
                if j + 1 < horizon:
                    x = g * hist[c0 + j + 1:c1 + j + 1].T + (1 - g) * x
                    hid, _ = self.cell(hid, x)
        self.weights = []
        for j in range(horizon):
            if rows is not None:
                fa = np.vstack(rows[j] + [np.sqrt(ridge) * np.eye(w)])
                ya = np.concatenate(ys[j] + [np.zeros(w)])
                self.weights.append(np.linalg.lstsq(fa, ya, rcond=None)[0])
            else:
                self.weights.append(np.linalg.solve(gram[j] + ridge * np.eye(w), rhs[j]))
        self.hist, self.mean, self.scale = hist, mean, scale
        return self

    def predict(self, steps):
        n = self.hist.shape[1]
        lo, hi = np.nanmin(self.hist), np.nanmax(self.hist)
        hid = np.zeros((n, 1, self.h))
        for row in self.hist:
            hid, _ = self.cell(hid, row[:, None])
        x = self.hist[-1].copy()
        out = []
        for j in range(steps):
            f = self.features(x[:, None])
            feats = np.concatenate([f, hid], axis=-1)[:, 0]
            s = np.clip(feats @ self.weights[min(j, len(self.weights) - 1)], lo, hi)
            hid, _ = self.cell(hid, s[:, None])
            x = s
            out.append(s * self.scale + self.mean)
        return np.array(out)
