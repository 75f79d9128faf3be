"""The recursive lag forecaster against mlforecast + LightGBM on the same
features (lags, rolling means of the last w observations, day of week,
month) and booster settings (100 trees, rate 0.05, depth 6 / 64 leaves, 20
rows per leaf, 255 bins, no sampling), each library in its own process,
rounds interleaved, minimum of the rounds, on 1 core (taskset) and all cores.

    make bench-build && /work/benchvenv/bin/python bench/lag_forecast_bench.py \
        [--task speed|accuracy|all] [--rounds 3]

speed:    1,000 seeded series x 365 daily points, horizon 28: fit + predict time.
accuracy: a seeded 200 x 730 daily panel (last 28 days held out) and
          statsmodels' co2 (weekly, gaps interpolated, last 52 weeks held out):
          RMSE and mean MASE (in-sample seasonal-naive scale, season 7 / 52)
          of both libraries; time ratio quoted.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_lag_driver")
START = np.datetime64("2022-01-03")
LAGS, MEANS = [1, 7, 14, 28], [7, 28]


def make_panel(n_series, length, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    level = rng.uniform(20, 200, size=(n_series, 1))
    slope = rng.normal(0, 0.02, size=(n_series, 1))
    weekly = rng.uniform(0, 0.3, size=(n_series, 1)) * level
    yearly = rng.uniform(0, 0.2, size=(n_series, 1)) * level
    phase = rng.uniform(0, 2 * np.pi, size=(n_series, 1))
    walk = rng.normal(0, 1, size=(n_series, length)).cumsum(axis=1) * rng.uniform(0.1, 1, size=(n_series, 1))
    noise = rng.normal(0, 1, size=(n_series, length)) * rng.uniform(0.5, 4, size=(n_series, 1))
    return (level + slope * t + weekly * np.sin(2 * np.pi * t / 7 + phase)
            + yearly * np.sin(2 * np.pi * t / 365.25) + walk + noise)


def co2_series():
    import statsmodels.api as sm
    data = sm.datasets.co2.load_pandas().data
    y = data["co2"].resample("W-SAT").mean().interpolate()
    return y.to_numpy()[None, :], np.datetime64(y.index[0].date())


def write_panel(path, values, weekly, start):
    n, length = values.shape
    seconds = int((start - np.datetime64("1970-01-01")) / np.timedelta64(1, "s"))
    with open(path, "wb") as fh:
        np.array([n, length, 1 if weekly else 0, seconds], dtype=np.int64).tofile(fh)
        np.ascontiguousarray(values, dtype=np.float64).tofile(fh)


def peer_child(path, out, horizon, rounds, threads, weekly, start):
    import pandas as pd
    from lightgbm import LGBMRegressor
    from mlforecast import MLForecast
    from mlforecast.lag_transforms import RollingMean

    values = np.load(path)
    n, length = values.shape
    freq = "W-SAT" if weekly else "D"
    ds = pd.date_range(pd.Timestamp(start), periods=length, freq=freq)
    df = pd.DataFrame({"unique_id": np.repeat([f"s{i:06d}" for i in range(n)], length),
                       "ds": np.tile(ds, n), "y": values.ravel()})
    best = best_fit = float("inf")
    for _ in range(rounds):
        model = LGBMRegressor(n_estimators=100, learning_rate=0.05, max_depth=6, num_leaves=64,
                              min_child_samples=20, max_bin=255, n_jobs=threads, verbose=-1)
        fcst = MLForecast(models={"lgb": model}, freq=freq, lags=LAGS,
                          lag_transforms={1: [RollingMean(window_size=w) for w in MEANS]},
                          date_features=["dayofweek", "month"], num_threads=1)
        t0 = time.perf_counter()
        fcst.fit(df)
        t1 = time.perf_counter()
        pred = fcst.predict(horizon)
        t2 = time.perf_counter()
        best, best_fit = min(best, t2 - t0), min(best_fit, t1 - t0)
    pred = pred.sort_values(["unique_id", "ds"])
    np.save(out, pred["lgb"].to_numpy().reshape(n, horizon))
    print(f"{best:.6f} {best_fit:.6f}")


def run(cmd, cores):
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {res.stderr}")
    total, fit = res.stdout.strip().splitlines()[-1].split()
    return float(total), float(fit)


def compare(values, horizon, season, weekly, start, rounds, cores_list, tmp, label):
    train, actual = values[:, :-horizon], values[:, -horizon:]
    panel_bin = os.path.join(tmp, "panel.bin")
    panel_npy = os.path.join(tmp, "panel.npy")
    write_panel(panel_bin, train, weekly, start)
    np.save(panel_npy, train)
    ours_out, peer_out = os.path.join(tmp, "ours.bin"), os.path.join(tmp, "peer.npy")
    ncpu = os.cpu_count()
    for cores in cores_list:
        ours, peer = [], []
        for _ in range(rounds):  # interleaved, one round per process call
            ours.append(run([DRIVER, panel_bin, ours_out, str(horizon), "1", ",".join(map(str, LAGS)),
                             ",".join(map(str, MEANS))], cores))
            peer.append(run([sys.executable, __file__, "--child", panel_npy, peer_out, str(horizon), "1",
                             str(1 if cores == 1 else ncpu), "1" if weekly else "0", str(start)], cores))
        o, p = min(ours), min(peer)
        print(f"{label} {cores if cores == 1 else ncpu} core(s): ostrel {o[0]:.3f}s (fit {o[1]:.3f}s), "
              f"mlforecast+lightgbm {p[0]:.3f}s (fit {p[1]:.3f}s), ratio {o[0] / p[0]:.2f}")
    ours_fc = np.fromfile(ours_out, dtype=np.float64).reshape(train.shape[0], horizon)
    peer_fc = np.load(peer_out)
    scale = np.mean(np.abs(train[:, season:] - train[:, :-season]), axis=1)
    for name, fc in (("ostrel", ours_fc), ("mlforecast", peer_fc)):
        rmse = float(np.sqrt(np.mean((fc - actual) ** 2)))
        mase = float(np.mean(np.mean(np.abs(fc - actual), axis=1) / scale))
        print(f"{label} {name}: RMSE {rmse:.4f} MASE {mase:.4f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        path, out, horizon, rounds, threads, weekly, start = sys.argv[2:9]
        peer_child(path, out, int(horizon), int(rounds), int(threads), weekly == "1", np.datetime64(start))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--task", default="all", choices=["speed", "accuracy", "all"])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cores", default="1,all", help="core settings of the speed task: 1, all or both")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.task in ("speed", "all"):
            values = make_panel(1000, 365 + 28, seed=26)
            cores = [1 if c == "1" else "all" for c in args.cores.split(",")]
            compare(values, 28, 7, False, START, args.rounds, cores, tmp, "speed 1000x365")
        if args.task in ("accuracy", "all"):
            compare(make_panel(200, 730, seed=7), 28, 7, False, START, 1, ["all"], tmp, "panel 200x730")
            co2, co2_start = co2_series()
            compare(co2, 52, 52, True, co2_start, 1, ["all"], tmp, "co2 weekly")


if __name__ == "__main__":
    main()
