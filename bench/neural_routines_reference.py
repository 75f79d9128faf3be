"""Vectorised NumPy transcription of the embedding-table trainer, shared by
bench/neural_routines_check.py (the oracle) and bench/neural_routines_bench.py
(the peer a user would otherwise write).

The same SplitMix64 draws as the engine (uint64 arithmetic wraps in NumPy),
the same 32-bit starts and clamping; sums and the ridge system vectorised, so
results agree to rounding, not bit for bit."""

import numpy as np

GAMMA = np.uint64(0x9E3779B97F4A7C15)
DEFAULT_SEED = 0x6A09E667F3BCC909


def mix(z):
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


class Streams:
    """Draw streams in (0, 1), one per start value x (a NumPy uint64 array)."""

    def __init__(self, x):
        with np.errstate(over="ignore"):
            self.state = mix(np.asarray(x, dtype=np.uint64) + GAMMA)

    def next(self):
        with np.errstate(over="ignore"):
            self.state = self.state + GAMMA
            u = mix(self.state).astype(np.float64) * 2.0**-64
            zero = u == 0.0
            if zero.any():  # drawn once more, whatever comes
                self.state = np.where(zero, self.state + GAMMA, self.state)
                u = np.where(zero, mix(self.state).astype(np.float64) * 2.0**-64, u)
        return u


def fit_embedding_table(ids, targets, dim, prior_strength, seed=DEFAULT_SEED, return_state=False):
    ids = np.asarray(ids, dtype=np.uint64)
    targets = np.asarray(targets, dtype=np.float32).astype(np.float64)
    uniq, inverse, counts = np.unique(ids, return_inverse=True, return_counts=True)
    if uniq.size == 0:
        return uniq, np.zeros((0, dim), dtype=np.float32)
    sums = np.bincount(inverse, weights=targets, minlength=uniq.size)
    count = counts.astype(np.float64)
    mean = sums / count
    n = float(ids.size)
    p = float(prior_strength)

    streams = Streams(uniq ^ np.uint64(seed))
    prior = np.empty((uniq.size, dim), dtype=np.float32)
    for k in range(dim):
        prior[:, k] = (streams.next().astype(np.float32) - np.float32(0.5)) * np.float32(0.2)
    vec = prior.copy()

    acc = (prior * count.astype(np.float32)[:, None]).sum(axis=0, dtype=np.float32)
    total = count.sum()
    if total > 0:
        acc = (acc / np.float32(total)).astype(np.float32)
    if np.sum((acc * acc).astype(np.float64)) < 1e-12:
        acc = np.zeros(dim, dtype=np.float32)
        acc[0] = 1
    c = np.float32(Streams(np.array([seed], dtype=np.uint64)).next()[0]) * np.float32(0.05)
    acc[0] += c
    for k in range(1, dim):
        acc[k] += c / np.float32(k)
    q = np.sum((acc * acc).astype(np.float64))
    if q != 0:
        acc = (acc.astype(np.float64) * (1.0 / np.sqrt(q))).astype(np.float32)
    direction = acc
    bias = np.sum(mean * count) / n

    for _ in range(24):
        w = direction.astype(np.float64)
        r = p * prior.astype(np.float64) + (count * (mean - bias))[:, None] * w
        g = np.sum((direction * direction).astype(np.float64))
        h = r @ w
        d = (count * g + p) * p if g > 0 else np.full_like(count, p * p)
        vec = (r / p - w[None, :] * (count * h / d)[:, None]).astype(np.float32)
        v64 = vec.astype(np.float64)
        bias = np.sum((mean - v64 @ w) * count) / n
        a = (v64 * count[:, None]).T @ v64 + 0.01 * np.eye(dim)
        y = v64.T @ (count * (mean - bias))
        try:
            direction = np.linalg.solve(a, y).astype(np.float32)
        except np.linalg.LinAlgError:
            pass
    values = np.clip(vec, np.float32(-1), np.float32(1))
    if return_state:  # the bias with the direction it was computed against
        return uniq, values, w, bias, mean
    return uniq, values
