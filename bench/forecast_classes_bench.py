"""The statistical forecaster classes from Python against statsforecast's
nearest models: 1,000 seeded daily series of 730 days (weekly season, level,
drift and a random walk), fit and 28-step forecast, time and holdout MASE
(seasonal-naive scale, season 7) side by side; intermittent models on a
seeded panel of sparse demand.

  theta            ThetaForecaster(season 7, multiplicative)   | Theta(season_length=7)
  optimized_theta  OptimizedThetaForecaster(season 7, mult.)   | AutoTheta(season_length=7)
  arima            ArimaForecaster(2, 1, 0)                    | ARIMA(order=(2, 1, 0))
  auto_arima       AutoARIMAForecaster()                       | AutoARIMA(season_length=1)
  auto_kalman      AutoKalmanForecaster()                      | (no peer: time only)
  auto_stats_bank  AutoStatsBank(7)                            | (no peer: time only)
  croston, sba,    Croston/Sba/TsbForecaster at fixed rates    | CrostonClassic, CrostonSBA, TSB
  tsb              (the equal-work models)                     |

Each library runs in its own process, rounds interleaved, minimum of the
rounds, on 1 core (taskset -c 0; statsforecast n_jobs=1) and on all cores
(ostrel's pool; statsforecast n_jobs=-1). statsforecast compiles its kernels
with numba on first use: each child warms every model up on a small panel
before the clock starts, so the times are warm ones. ostrel's frame build is
timed apart from the fit. Also: one fitted series' predict(28) in
microseconds from Python against the same predict called natively (the
forecasting test module, build/tests/python).

    PYTHONPATH=build/python:build/tests/python /work/benchvenv/bin/python bench/forecast_classes_bench.py \
        [--series 1000] [--rounds 3] [--models theta,auto_arima,...] [--cores 1,all]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

LENGTH, HORIZON, SEASON = 730, 28, 7
CROSTON_ALPHA, TSB_BETA = 0.1, 0.1


def make_panel(n_series, seed=11):
    rng = np.random.default_rng(seed)
    t = np.arange(LENGTH + HORIZON)
    level = rng.uniform(50, 200, size=(n_series, 1))
    slope = rng.normal(0, 0.02, size=(n_series, 1))
    weekly = rng.normal(0, 1, size=(n_series, SEASON)) * rng.uniform(0, 0.15, size=(n_series, 1)) * level
    walk = rng.normal(0, 1, size=(n_series, t.size)).cumsum(axis=1) * 0.3
    y = level + slope * t + weekly[:, t % SEASON] + walk + rng.normal(0, 2, size=(n_series, t.size))
    return np.maximum(y, 1.0)[:, :LENGTH].copy(), np.maximum(y, 1.0)[:, LENGTH:].copy()


def make_intermittent(n_series, seed=13):
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.05, 0.5, size=(n_series, 1))
    size = rng.uniform(1, 20, size=(n_series, 1))
    y = (rng.random((n_series, LENGTH + HORIZON)) < p) * np.ceil(rng.exponential(1, (n_series, LENGTH + HORIZON)) * size)
    y[:, 0] = np.maximum(y[:, 0], 1.0)  # every series starts with a demand
    return y[:, :LENGTH].copy(), y[:, LENGTH:].copy()


def mase(train, test, forecast, season=SEASON):
    scale = np.mean(np.abs(train[:, season:] - train[:, :-season]), axis=1)
    keep = scale > 0
    return float(np.mean(np.mean(np.abs(test - forecast), axis=1)[keep] / scale[keep]))


INTERMITTENT = {"croston", "sba", "tsb"}


def ostrel_model(key):
    from ostrel import _native as n

    return {
        "theta": lambda: n.ThetaForecaster(season_length=SEASON, seasonality="multiplicative"),
        "optimized_theta": lambda: n.OptimizedThetaForecaster(season_length=SEASON, seasonality="multiplicative"),
        "arima": lambda: n.ArimaForecaster(2, 1, 0),
        "auto_arima": lambda: n.AutoARIMAForecaster(),
        "auto_kalman": lambda: n.AutoKalmanForecaster(),
        "auto_stats_bank": lambda: n.AutoStatsBank(SEASON),
        "croston": lambda: n.CrostonForecaster(alpha=CROSTON_ALPHA),
        "sba": lambda: n.SbaForecaster(alpha=CROSTON_ALPHA),
        "tsb": lambda: n.TsbForecaster(alpha=CROSTON_ALPHA, beta=TSB_BETA),
    }[key]()


def peer_model(key):
    from statsforecast.models import ARIMA, TSB, AutoARIMA, AutoTheta, CrostonClassic, CrostonSBA, Theta

    return {
        "theta": lambda: Theta(season_length=SEASON),
        "optimized_theta": lambda: AutoTheta(season_length=SEASON),
        "arima": lambda: ARIMA(order=(2, 1, 0)),
        "auto_arima": lambda: AutoARIMA(season_length=1),
        "croston": lambda: CrostonClassic(),  # its alpha is 0.1
        "sba": lambda: CrostonSBA(),
        "tsb": lambda: TSB(alpha_d=CROSTON_ALPHA, alpha_p=TSB_BETA),
    }.get(key)


def run_ostrel(key, train):
    from ostrel import _native as n

    stamps = [str(np.datetime64("2022-01-01") + np.timedelta64(i, "D")) for i in range(LENGTH)]
    start = time.perf_counter()
    rows = [(f"s{k:05d}", d, float(v)) for k in range(train.shape[0]) for d, v in zip(stamps, train[k])]
    frame = n.ForecastFrame(rows, "daily")
    built = time.perf_counter()
    model = ostrel_model(key)
    model.fit(frame)
    preds = model.predict(HORIZON).predictions()
    done = time.perf_counter()
    return done - built, built - start, np.array([p[4] for p in preds]).reshape(train.shape[0], HORIZON)


def run_statsforecast(key, train, cores):
    import pandas as pd
    from statsforecast import StatsForecast

    def frame_of(values):
        k, length = values.shape
        return pd.DataFrame({"unique_id": np.repeat([f"s{i:05d}" for i in range(k)], length),
                             "ds": np.tile(pd.date_range("2022-01-01", periods=length, freq="D"), k),
                             "y": values.ravel()})

    n_jobs = 1 if cores == "1" else -1
    StatsForecast(models=[peer_model(key)()], freq="D", n_jobs=1).forecast(df=frame_of(train[:2, :120]), h=HORIZON)
    df = frame_of(train)
    model = peer_model(key)()
    start = time.perf_counter()
    out = StatsForecast(models=[model], freq="D", n_jobs=n_jobs).forecast(df=df, h=HORIZON)
    elapsed = time.perf_counter() - start
    out = out.sort_values(["unique_id", "ds"]) if "unique_id" in out.columns else out.reset_index().sort_values(
        ["unique_id", "ds"])
    return elapsed, 0.0, out[str(model)].to_numpy().reshape(train.shape[0], HORIZON)


def child(library, key, n_series, cores):
    train, test = (make_intermittent if key in INTERMITTENT else make_panel)(n_series)
    if library == "ostrel":
        elapsed, build, forecast = run_ostrel(key, train)
    else:
        elapsed, build, forecast = run_statsforecast(key, train, cores)
    print(json.dumps({"seconds": elapsed, "build": build, "mase": mase(train, test, forecast),
                      "forecast": forecast[:3, :3].tolist()}))


def per_call(repeats=2000):
    """One fitted series: predict(28) from Python against the native predict."""
    import _ostrel_forecast_test as t
    from ostrel import _native as n

    train, _ = make_panel(1)
    stamps = [str(np.datetime64("2022-01-01") + np.timedelta64(i, "D")) for i in range(LENGTH)]
    rows = [("s", d, float(v)) for d, v in zip(stamps, train[0])]
    for key, make in (("theta", lambda: n.ThetaForecaster()), ("auto_arima", lambda: n.AutoARIMAForecaster()),
                      ("kalman", lambda: n.KalmanForecaster())):
        m = make()
        m.fit(n.ForecastFrame(rows, "daily"))
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            m.predict(HORIZON)
            best = min(best, time.perf_counter() - start)
        native = t.core_forecast(key, rows, HORIZON, repeats)[0]
        print(f"one series predict({HORIZON}) {key:<11}: Python {best * 1e6:.1f} us, native {native * 1e6:.1f} us")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--series", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--models", default="theta,optimized_theta,arima,auto_arima,auto_kalman,auto_stats_bank,croston,sba,tsb")
    ap.add_argument("--cores", default="1,all")
    ap.add_argument("--child", nargs=4)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]), args.child[3])
        return
    from ostrel import _native as n

    keys = [k for k in args.models.split(",") if k not in INTERMITTENT or hasattr(n, "CrostonForecaster")]
    for cores in args.cores.split(","):
        for key in keys:
            libraries = ["ostrel"] + (["statsforecast"] if peer_model(key) else [])
            best = {}
            for _ in range(args.rounds):
                for library in libraries:
                    cmd = [sys.executable, __file__, "--child", library, key, str(args.series), cores]
                    if cores == "1":
                        cmd = ["taskset", "-c", "0"] + cmd
                    done = subprocess.run(cmd, capture_output=True, text=True)
                    if done.returncode != 0:
                        print(f"{library} {key} failed: {done.stderr[-500:]}")
                        continue
                    got = json.loads(done.stdout.strip().splitlines()[-1])
                    if library not in best or got["seconds"] < best[library]["seconds"]:
                        best[library] = got
            o = best.get("ostrel")
            line = f"{cores:>3} cores, {args.series} series, {key:<15}:"
            if o:
                line += f" ostrel {o['seconds']:.3f} s (+ frame {o['build']:.2f} s, MASE {o['mase']:.3f})"
            s = best.get("statsforecast")
            if s:
                line += f", statsforecast {s['seconds']:.3f} s (MASE {s['mase']:.3f})"
                if o:
                    line += f", ratio {s['seconds'] / o['seconds']:.2f}x"
            print(line, flush=True)
    per_call()


if __name__ == "__main__":
    main()
