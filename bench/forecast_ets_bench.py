"""ETSForecaster from Python against statsmodels' ExponentialSmoothing at the
same fixed rates (additive trend and weekly season, no optimisation): 1,000
seeded daily series of 730 days, fit and 28-step forecast, time and holdout
MASE (seasonal-naive scale, season 7) side by side.

Each library runs in its own process, rounds interleaved, minimum of the
rounds, on 1 core (taskset) and on all cores; statsmodels fits one series at
a time whatever the core count (its default). The two start the recursion
differently (statsmodels "estimated" initial states by default; ostrel from
the first two seasons), so forecasts are close, not equal.

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/forecast_ets_bench.py [--series 1000] [--rounds 3]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

LENGTH, HORIZON, SEASON = 730, 28, 7
ALPHA, BETA, GAMMA = 0.3, 0.05, 0.1


def make_panel(n_series, seed=11):
    rng = np.random.default_rng(seed)
    t = np.arange(LENGTH + HORIZON)
    level = rng.uniform(20, 200, size=(n_series, 1))
    slope = rng.normal(0, 0.02, size=(n_series, 1))
    weekly = rng.normal(0, 1, size=(n_series, SEASON)) * rng.uniform(0, 0.2, size=(n_series, 1)) * level
    walk = rng.normal(0, 1, size=(n_series, t.size)).cumsum(axis=1) * 0.3
    y = level + slope * t + weekly[:, t % SEASON] + walk + rng.normal(0, 2, size=(n_series, t.size))
    return y[:, :LENGTH].copy(), y[:, LENGTH:].copy()


def mase(train, test, forecast):
    scale = np.mean(np.abs(train[:, SEASON:] - train[:, :-SEASON]), axis=1)
    return float(np.mean(np.mean(np.abs(test - forecast), axis=1) / scale))


def run_ostrel(train):
    import time

    from ostrel import _native as n

    days = [str(np.datetime64("2022-01-01") + np.timedelta64(i, "D")) for i in range(LENGTH)]
    rows = [(f"s{k:05d}", d, float(v)) for k in range(train.shape[0]) for d, v in zip(days, train[k])]
    start = time.perf_counter()
    frame = n.ForecastFrame(rows, "daily")
    model = n.ETSForecaster(alpha=ALPHA, beta=BETA, gamma=GAMMA, season_length=SEASON)
    model.fit(frame)
    preds = model.predict(HORIZON).predictions()
    elapsed = time.perf_counter() - start
    return elapsed, np.array([p[4] for p in preds]).reshape(train.shape[0], HORIZON)


def run_statsmodels(train):
    import time
    import warnings

    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    out = np.empty((train.shape[0], HORIZON))
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for k in range(train.shape[0]):
            fit = ExponentialSmoothing(train[k], trend="add", seasonal="add", seasonal_periods=SEASON).fit(
                smoothing_level=ALPHA, smoothing_trend=BETA, smoothing_seasonal=GAMMA, optimized=False)
            out[k] = fit.forecast(HORIZON)
    return time.perf_counter() - start, out


def child(library, n_series):
    train, test = make_panel(n_series)
    elapsed, forecast = (run_ostrel if library == "ostrel" else run_statsmodels)(train)
    print(json.dumps({"seconds": elapsed, "mase": mase(train, test, forecast)}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--series", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    for cores in ("1", "all"):
        best = {}
        for _ in range(args.rounds):
            for library in ("ostrel", "statsmodels"):
                cmd = [sys.executable, __file__, "--child", library, str(args.series)]
                if cores == "1":
                    cmd = ["taskset", "-c", "0"] + cmd
                got = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
                if library not in best or got["seconds"] < best[library]["seconds"]:
                    best[library] = got
        o, s = best["ostrel"], best["statsmodels"]
        print(f"{cores:>3} cores, {args.series} series: ostrel {o['seconds']:.3f} s (MASE {o['mase']:.3f}), "
              f"statsmodels {s['seconds']:.3f} s (MASE {s['mase']:.3f}), ratio {s['seconds'] / o['seconds']:.1f}x")


if __name__ == "__main__":
    main()
