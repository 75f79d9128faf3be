"""WRMSSE of an M5-sized set of series: wrmsse_value against the same
formula vectorised in NumPy (what a user would otherwise write).

    PYTHONPATH=build/python python3 bench/forecast_metrics_bench.py [series]

30,490 series of 1,913 training days and a 28-day horizon by default, given
as NumPy rows (our side reads each row in place). Both sides run serially
(NumPy's elementwise kernels do not thread); minimum of five interleaved
rounds.
"""

import json
import sys
import time

import numpy as np

import ostrel._native as native

n_series = int(sys.argv[1]) if len(sys.argv) > 1 else 30490
n_train, horizon = 1913, 28
rng = np.random.default_rng(5)
train = rng.poisson(rng.gamma(1.5, 2.0, (n_series, 1)), (n_series, n_train)).astype(float)
train[:, 0] += 1.0  # no constant series
actual = rng.poisson(3.0, (n_series, horizon)).astype(float)
forecast = actual + rng.normal(0.0, 1.0, actual.shape)
weights = rng.uniform(0.0, 1.0, n_series)
ids = [f"item_{i}" for i in range(n_series)]


def ours():
    series = [(ids[i], train[i], actual[i], forecast[i], float(weights[i])) for i in range(n_series)]
    return json.loads(native.wrmsse_value(series))["wrmsse"]


def numpy_formula():
    scale = np.mean(np.diff(train, axis=1) ** 2, axis=1)
    rmsse = np.sqrt(np.mean((actual - forecast) ** 2, axis=1) / scale)
    return float(np.sum(weights / weights.sum() * rmsse))


best = {"ostrel": float("inf"), "numpy": float("inf")}
for _ in range(5):
    for name, f in (("ostrel", ours), ("numpy", numpy_formula)):
        t0 = time.perf_counter()
        value = f()
        best[name] = min(best[name], time.perf_counter() - t0)
print(f"{n_series} series x {n_train} days, horizon {horizon}: WRMSSE {value:.6f}")
print(f"  ostrel wrmsse_value (tuples + JSON)  {best['ostrel'] * 1e3:8.1f} ms")
print(f"  NumPy vectorised formula             {best['numpy'] * 1e3:8.1f} ms")
print(f"  ratio ostrel / NumPy                 {best['ostrel'] / best['numpy']:8.2f}")
