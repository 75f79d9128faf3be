"""Seeded synthetic diffusion panel for the graph forecaster benchmarks.

N nodes, each with about `degree` out-edges to random other nodes, every edge
with a propagation delay d(e) of 1 to 3 steps. Hourly values follow

    x[t+1] = 0.5 x[t] + 0.3 (A_hat x_delayed)[t] + daily sine + noise,

where A_hat is the row-normalised adjacency and the neighbour term of edge e
reads its target's value d(e) steps back. Returns the CSR arrays (edge i -> j
means node i reads node j) and the [time, node] target, and with
`with_delays` the per-edge delays.
"""

import numpy as np


def diffusion_panel(n=30, t=1500, degree=4, seed=7, noise=0.3, with_delays=False):
    rng = np.random.default_rng(seed)
    indptr, indices, data, delays = [0], [], [], []
    for i in range(n):
        k = max(1, int(rng.poisson(degree)))
        others = rng.choice(np.delete(np.arange(n), i), size=min(k, n - 1), replace=False)
        for j in sorted(others.tolist()):
            indices.append(j)
            data.append(float(rng.uniform(0.5, 1.5)))
            delays.append(int(rng.integers(1, 4)))
        indptr.append(len(indices))
    indptr, indices = np.array(indptr), np.array(indices)
    data, delays = np.array(data), np.array(delays)
    sums = np.add.reduceat(np.abs(data), indptr[:-1]) if len(data) else np.zeros(n)
    rows = np.repeat(np.arange(n), np.diff(indptr))
    norm = data / sums[rows]
    phase = rng.uniform(0, 2 * np.pi, n)
    amp = rng.uniform(0.5, 2.0, n)
    x = np.zeros((t, n))
    x[:4] = rng.normal(0, 1, (4, n))
    for s in range(3, t - 1):
        neigh = np.zeros(n)
        np.add.at(neigh, rows, norm * x[s - delays + 1, indices])
        season = amp * np.sin(2 * np.pi * (s + 1) / 24 + phase)
        x[s + 1] = 0.5 * x[s] + 0.3 * neigh + season + rng.normal(0, noise, n)
    if with_delays:
        return indptr, indices, data, x + 10.0, delays
    return indptr, indices, data, x + 10.0
