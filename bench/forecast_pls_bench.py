"""PiecewiseLinearSeasonalForecaster speed from Python (no peer: none of the
installed libraries fits this model).

1,000 daily series of 730 days with weekly and yearly seasonality; the
default forecaster (its automatic rule raises the yearly Fourier order to 10
at 730 days, weekly stays 3) fits them and predicts 28 steps, on all cores
and on 1 core. Also timed, through bench_forecast_pls_driver, the same fit and
predict through the C++ API, a whole copy of the fitted record (its share
of one Python predict is reported), and the copy each Python prediction call
makes: the fitted state without the rows of the two training frames
(prediction reads only their frequency). Each measurement runs in its own process, rounds interleaved,
minimum kept.

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/forecast_pls_bench.py build/bench/bench_forecast_pls_driver
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

SERIES, DAYS, HORIZON = 1000, 730, 28


def targets(series, days, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(days)
    s = np.arange(series)[:, None]
    return (50 + 0.5 * s + 0.02 * t + 3 * np.sin(2 * np.pi * t / 7 + s) + 6 * np.sin(2 * np.pi * t / 365.25)
            + rng.normal(0, 1.0, (series, days)))


def python_side(series, days, rounds):
    from ostrel import _native as n
    y = targets(series, days)
    stamps = [str(np.datetime64("2022-01-01") + np.timedelta64(i, "D")) for i in range(days)]
    rows = [(f"s{s:05d}", stamps[i], float(y[s, i])) for s in range(series) for i in range(days)]
    frame = n.ForecastFrame(rows, "daily")
    fit = predict = math.inf
    for _ in range(rounds):
        m = n.PiecewiseLinearSeasonalForecaster()
        t0 = time.perf_counter()
        m.fit(frame)
        fit = min(fit, time.perf_counter() - t0)
        t0 = time.perf_counter()
        m.predict(HORIZON)
        predict = min(predict, time.perf_counter() - t0)
    print(f"fit {fit:.6f}\npredict {predict:.6f}")


def parse(text):
    return {k: float(v) for k, v in (line.split() for line in text.strip().splitlines())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver", nargs="?")
    ap.add_argument("--python-side", action="store_true")
    ap.add_argument("--series", type=int, default=SERIES)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if args.python_side:
        python_side(args.series, DAYS, 1)
        return 0
    from ostrel import _native as n
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as d:
        np.array([args.series, DAYS], dtype=np.uint64).tofile(os.path.join(d, "shape.u64"))
        targets(args.series, DAYS).astype(np.float64).tofile(os.path.join(d, "targets.f64"))
        with open(os.path.join(d, "config.json"), "w") as f:
            f.write(n.PiecewiseLinearSeasonalForecaster().to_json())
        for label, prefix, threads in (("all cores", [], cores), ("1 core", ["taskset", "-c", "0"], 1)):
            best = {"python": {}, "cpp": {}}
            for _ in range(args.rounds):
                runs = {
                    "python": prefix + [sys.executable, __file__, "--python-side", "--series", str(args.series)],
                    "cpp": prefix + [args.driver, "bench", d, str(threads), "1", str(HORIZON)],
                }
                for side, cmd in runs.items():
                    out = parse(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
                    for k, v in out.items():
                        best[side][k] = min(best[side].get(k, math.inf), v)
            py, cpp = best["python"], best["cpp"]
            print(f"{args.series} series x {DAYS} days, {label}: Python fit {py['fit']:.3f}s, predict({HORIZON}) "
                  f"{py['predict'] * 1e3:.1f}ms; C++ API fit {cpp['fit']:.3f}s, predict {cpp['predict'] * 1e3:.1f}ms; "
                  f"record copy {cpp['copy'] * 1e3:.1f}ms = {100 * cpp['copy'] / py['predict']:.0f}% of a Python predict; "
                  f"copy without the frame rows {cpp['light_copy'] * 1e3:.2f}ms, predict on it "
                  f"{cpp['light_predict'] * 1e3:.1f}ms (same forecast)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
