"""Cost of the Python boundary of the boosting classes.

Times, on one synthetic table, a regressor fit through the class with one
worker and with every processor, prediction from NumPy arrays against
prediction from lists (including Python's own tolist()), and two threads
predicting with one object at once against one thread doing both batches.
Run from the repository root after `make demo`: PYTHONPATH=build/python python3 bench/boosting_bindings.py
"""

import os
import threading
import time

import numpy as np

from ostrel import OstrelRegressor


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main(rows=100_000, cols=10, trees=100):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, cols))
    y = x[:, 0] + np.sin(3 * x[:, 1]) + rng.normal(scale=0.1, size=rows)
    cores = os.cpu_count() or 1
    one = OstrelRegressor(n_estimators=trees, n_threads=1)
    many = OstrelRegressor(n_estimators=trees, n_threads=cores)
    t1 = timed(lambda: one.fit_arrays(x, y))
    tn = timed(lambda: many.fit_arrays(x, y))
    print(f"fit {rows}x{cols}, {trees} trees: 1 thread {t1:.2f}s, {cores} threads {tn:.2f}s (speed-up {t1 / tn:.1f}x)")
    np.testing.assert_allclose(one.predict_arrays(x[:100]), many.predict_arrays(x[:100]), rtol=0, atol=1e-9)

    many.predict_arrays(x)  # warm the pool
    ta = min(timed(lambda: many.predict_arrays(x)) for _ in range(3))
    tl = min(timed(lambda: many.predict(x.tolist())) for _ in range(3))
    tt = min(timed(lambda: x.tolist()) for _ in range(3))
    print(f"predict {rows} rows: arrays {ta * 1e3:.1f} ms, lists {tl * 1e3:.1f} ms "
          f"(of which tolist {tt * 1e3:.1f} ms); lists/arrays {tl / ta:.1f}x")

    serial = timed(lambda: [many.predict_arrays(x) for _ in range(2)])
    threads = [threading.Thread(target=many.predict_arrays, args=(x,)) for _ in range(2)]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    both = time.perf_counter() - t
    print(f"two predictions: one thread {serial * 1e3:.1f} ms, two threads at once {both * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
