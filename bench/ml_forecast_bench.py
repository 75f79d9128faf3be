"""The boosted lag and direct forecaster classes against mlforecast with
LightGBM on the same features and booster settings (100 trees, rate 0.05,
depth 4 with 16 leaves, 20 rows per leaf).

Timing: a seeded panel of 200 daily series of 730 days; fit (ostrel: frame
construction and fit; mlforecast: feature building and LightGBM) and a
28-step forecast, each library in its own process, rounds interleaved,
minimum of the rounds, on 1 core (taskset) and on all cores (each library's
default thread count). Children run with OMP_WAIT_POLICY=PASSIVE: on a shared,
loaded machine LightGBM's default spinning OpenMP threads otherwise slow its
all-core fits by two orders of magnitude (32 s instead of 0.1 s for one small
fit here), which would measure the machine, not the library.

Cross-check (--check): holdout RMSE and MASE (seasonal-naive scale) of both
on that panel (28 days, season 7) and on the weekly CO2 series of
examples/data (last 52 weeks, season 52), recursive and direct.

Features, matched: lags, rolling means of the lagged target (ostrel's rolling
windows; mlforecast RollingMean on lag 1), and for the recursive daily model
day of week, month and day of month. ostrel's extra defaults (std, min, max,
difference and trend columns) are switched off.

--auto: fit and 28-step forecast time of AutoForecastModel (default
keywords, all 13 candidates) on the same panel, all cores.

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/ml_forecast_bench.py [--rounds 3] [--check] [--auto]
"""
import argparse
import csv
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SERIES, LENGTH, HORIZON, SEASON = 200, 730, 28, 7
TREES, RATE, DEPTH, LEAF = 100, 0.05, 4, 20
DAILY = dict(lags=[1, 7, 14, 28], windows=[7, 28], calendar=True)
WEEKLY = dict(lags=[1, 2, 52], windows=[4, 52], calendar=False)


def make_panel(seed=2024):
    rng = np.random.default_rng(seed)
    t = np.arange(LENGTH + HORIZON)
    level = rng.uniform(20, 200, size=(SERIES, 1))
    weekly = rng.normal(0, 1, size=(SERIES, SEASON)) * rng.uniform(0.02, 0.2, size=(SERIES, 1)) * level
    yearly = rng.uniform(0, 0.15, size=(SERIES, 1)) * level * np.sin(2 * np.pi * t / 365.25 + rng.uniform(0, 6, (SERIES, 1)))
    ar = np.zeros((SERIES, t.size))
    shocks = rng.normal(0, 1, size=(SERIES, t.size)) * 0.05 * level
    for i in range(1, t.size):
        ar[:, i] = 0.7 * ar[:, i - 1] + shocks[:, i]
    y = level + weekly[:, t % SEASON] + yearly + ar
    dates = [str(np.datetime64("2022-01-01") + np.timedelta64(i, "D")) for i in range(LENGTH + HORIZON)]
    return y[:, :LENGTH].copy(), y[:, LENGTH:].copy(), dates, "daily", "D"


def load_co2():
    with open(os.path.join(HERE, "..", "examples", "data", "co2_weekly.csv")) as f:
        records = list(csv.DictReader(f))
    y = np.array([[float(r["co2_ppm"]) for r in records]])
    dates = [r["week"][:10] for r in records]
    return y[:, :-52].copy(), y[:, -52:].copy(), dates, "weekly", "W-SAT"


def scores(train, test, forecast, season):
    rmse = float(np.sqrt(np.mean((test - forecast) ** 2)))
    scale = np.mean(np.abs(train[:, season:] - train[:, :-season]), axis=1)
    mase = float(np.mean(np.mean(np.abs(test - forecast), axis=1) / scale))
    return rmse, mase


def run_ostrel(train, dates, frequency, horizon, strategy, feats):
    from ostrel import _native as n

    rows = [(f"s{k:04d}", d, float(v)) for k in range(train.shape[0]) for d, v in zip(dates, train[k])]
    start = time.perf_counter()
    frame = n.ForecastFrame(rows, frequency)
    if strategy == "recursive":
        model = n.OstrelLagForecaster(lags=feats["lags"], rolling_windows=feats["windows"], rolling_std_windows=[],
                                      rolling_min_windows=[], rolling_max_windows=[], trend_features=False,
                                      calendar_features=feats["calendar"], n_estimators=TREES, learning_rate=RATE,
                                      max_depth=DEPTH, min_samples_leaf=LEAF)
    else:
        model = n.OstrelDirectForecaster(horizon, feats["lags"], feats["windows"], TREES, RATE, DEPTH, LEAF)
    model.fit(frame)
    fitted = time.perf_counter()
    preds = model.predict(horizon).predictions()
    done = time.perf_counter()
    return fitted - start, done - fitted, np.array([p[4] for p in preds]).reshape(train.shape[0], horizon)


def run_mlforecast(train, dates, pandas_freq, horizon, strategy, feats):
    import lightgbm as lgb
    import pandas as pd
    from mlforecast import MLForecast
    from mlforecast.lag_transforms import RollingMean

    n_series, length = train.shape
    df = pd.DataFrame({
        "unique_id": np.repeat([f"s{k:04d}" for k in range(n_series)], length),
        "ds": np.tile(pd.to_datetime(dates[:length]).values, n_series),
        "y": train.ravel(),
    })
    model = lgb.LGBMRegressor(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH, num_leaves=2 ** DEPTH,
                              min_child_samples=LEAF, verbose=-1)
    fcst = MLForecast(models={"lgb": model}, freq=pandas_freq, lags=feats["lags"],
                      lag_transforms={1: [RollingMean(window_size=w) for w in feats["windows"]]},
                      date_features=["dayofweek", "month", "day"] if strategy == "recursive" and feats["calendar"]
                      else [])
    start = time.perf_counter()
    if strategy == "recursive":
        fcst.fit(df)
    else:
        fcst.fit(df, max_horizon=horizon)
    fitted = time.perf_counter()
    out = fcst.predict(horizon)
    done = time.perf_counter()
    forecast = out.sort_values(["unique_id", "ds"])["lgb"].to_numpy().reshape(n_series, horizon)
    return fitted - start, done - fitted, forecast


def child(library, dataset, strategy):
    if dataset == "panel":
        train, test, dates, frequency, pandas_freq = make_panel()
        feats, season = DAILY, SEASON
    else:
        train, test, dates, frequency, pandas_freq = load_co2()
        feats, season = WEEKLY, 52
    horizon = test.shape[1]
    if library == "ostrel":
        fit_s, predict_s, forecast = run_ostrel(train, dates, frequency, horizon, strategy, feats)
    else:
        fit_s, predict_s, forecast = run_mlforecast(train, dates, pandas_freq, horizon, strategy, feats)
    rmse, mase = scores(train, test, forecast, season)
    print(json.dumps({"fit": fit_s, "predict": predict_s, "rmse": rmse, "mase": mase}))


def spawn(library, dataset, strategy, cores):
    cmd = [sys.executable, __file__, "--child", library, dataset, strategy]
    if cores == "1":
        cmd = ["taskset", "-c", "0"] + cmd
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--auto", action="store_true")
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.auto:
        from ostrel import _native as n

        train, test, dates, _, _ = make_panel()
        rows = [(f"s{k:04d}", d, float(v)) for k in range(train.shape[0]) for d, v in zip(dates, train[k])]
        frame = n.ForecastFrame(rows, "daily")
        model = n.AutoForecastModel()
        start = time.perf_counter()
        model.fit(frame)
        fitted = time.perf_counter()
        preds = model.predict(HORIZON).predictions()
        done = time.perf_counter()
        rmse, mase = scores(train, test, np.array([p[4] for p in preds]).reshape(train.shape[0], HORIZON), SEASON)
        print(f"AutoForecastModel {SERIES}x{LENGTH}: fit {fitted - start:.2f} s, predict {HORIZON} {done - fitted:.3f} s, "
              f"holdout RMSE {rmse:.4f}, MASE {mase:.4f}; weights {json.loads(model.metadata_json())['weights']}")
        return
    if args.child:
        child(*args.child)
        return
    if args.check:
        for dataset in ("panel", "co2"):
            for strategy in ("recursive", "direct"):
                o, m = spawn("ostrel", dataset, strategy, "1"), spawn("mlforecast", dataset, strategy, "1")
                print(f"{dataset:>5} {strategy:>9}: RMSE ostrel {o['rmse']:.4f} mlforecast {m['rmse']:.4f} "
                      f"({o['rmse'] / m['rmse'] - 1:+.1%}); MASE ostrel {o['mase']:.4f} mlforecast {m['mase']:.4f} "
                      f"({o['mase'] / m['mase'] - 1:+.1%})")
        return
    for cores in ("1", "all"):
        for strategy in ("recursive", "direct"):
            best = {}
            for _ in range(args.rounds):
                for library in ("ostrel", "mlforecast"):
                    got = spawn(library, "panel", strategy, cores)
                    prev = best.setdefault(library, got)
                    prev["fit"] = min(prev["fit"], got["fit"])
                    prev["predict"] = min(prev["predict"], got["predict"])
            o, m = best["ostrel"], best["mlforecast"]
            print(f"{cores:>3} cores, {strategy:>9}, {SERIES}x{LENGTH}: fit ostrel {o['fit']:.3f} s, mlforecast "
                  f"{m['fit']:.3f} s (ratio {m['fit'] / o['fit']:.2f}x); predict {HORIZON} ostrel {o['predict']:.3f} s, "
                  f"mlforecast {m['predict']:.3f} s (ratio {m['predict'] / o['predict']:.2f}x)")


if __name__ == "__main__":
    main()
