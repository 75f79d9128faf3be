"""Conversion costs of the graph forecaster classes against NumPy and a
trivial call: from_numpy of a T=10,000 x N=200 frame with F=4 covariates
against copying the same arrays, predict(12) on N=200 against
ndarray.tolist() of a [12][200] array, and one predict(1) call on a 2-node
model against a call of a trivial module function. Minimum of several runs.

Run after `make build`:
  PYTHONPATH=build/python python3 bench/graph_bindings_bench.py
"""
import timeit

import numpy as np

from ostrel import _native as nat


def best(f, number, repeat=5):
    return min(timeit.repeat(f, number=number, repeat=repeat)) / number


def ring(n):
    return list(range(n + 1)), [(i + 1) % n for i in range(n)], [1.0] * n


def main():
    rng = np.random.default_rng(0)
    t, n, f = 10_000, 200, 4
    target = np.cumsum(rng.standard_normal((t, n)), axis=0)
    cov = rng.standard_normal((t, n, f))
    ids = [f"n{i}" for i in range(n)]
    ts = list(range(t))
    indptr, indices, data = ring(n)

    def build():
        return nat.GraphTemporalFrame.from_numpy(ids, ts, target, indptr, indices, data, 12, "h", covariates=cov)

    ours = best(build, 3)
    peer = best(lambda: (target.copy(), cov.copy()), 3)
    print(f"from_numpy T={t} N={n} F={f}: {ours * 1e3:.1f} ms, numpy copy {peer * 1e3:.1f} ms, ratio {ours / peer:.2f}")

    small = nat.GraphTemporalFrame.from_numpy(ids, ts[:200], target[:200], indptr, indices, data, 12, "h")
    m = nat.PropagationDelayGraphForecaster()
    m.fit(small)
    rows = np.asarray(m.predict(12))
    ours = best(lambda: m.predict(12), 200)
    peer = best(lambda: rows.tolist(), 200)
    print(f"predict(12) N={n}: {ours * 1e6:.1f} us, tolist {peer * 1e6:.1f} us, ratio {ours / peer:.2f}")

    two = nat.GraphTemporalFrame.from_numpy(["a", "b"], [0, 1, 2, 3], np.arange(8.0).reshape(4, 2), [0, 1, 2],
                                            [1, 0], [1.0, 1.0], 1, "h")
    m2 = nat.PropagationDelayGraphForecaster()
    m2.fit(two)
    ours = best(lambda: m2.predict(1), 20_000)
    peer = best(lambda: m2.backend(), 20_000)
    print(f"predict(1) on 2 nodes: {ours * 1e6:.2f} us per call, trivial method {peer * 1e6:.2f} us, "
          f"call overhead share {peer / ours:.0%}")


if __name__ == "__main__":
    main()
