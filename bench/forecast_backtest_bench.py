"""Speed of a rolling-origin backtest against statsforecast.

1,000 seeded daily series of 730 days, seasonal naive with season 7,
horizon 28, step 28, 8 folds:

  ostrel         RollingOriginBacktester.run_seasonal_naive (frame built apart)
  statsforecast  StatsForecast([SeasonalNaive(7)], freq="D", n_jobs=-1)
                 .cross_validation(h=28, step_size=28, n_windows=8)

Both give the same windows; the script checks the per-fold MAE agrees
(1e-9 relative) and prints the ratio of the minimum wall times. Each library
runs in its own process, rounds interleaved, minimum of the rounds, on 1
core (taskset -c 0) and on all cores.

    make build && bench/.venv/bin/python bench/forecast_backtest_bench.py [rounds] [BUILD_PYTHONPATH ...]

With build paths (for example an older build's build/python and this one's),
each build runs as its own side, interleaved with the others, and the
ratios are quoted for each; the load average is printed beside the figures.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_PY = os.path.join(HERE, "..", "build", "python")
N_SERIES, LENGTH, SEASON, HORIZON, FOLDS = 1000, 730, 7, 28, 8


def make_data(path):
    rng = np.random.default_rng(2024)
    t = np.arange(LENGTH)
    level = rng.uniform(50, 150, size=(N_SERIES, 1))
    weekly = rng.normal(0, 10, size=(N_SERIES, SEASON))[:, t % SEASON]
    values = level + weekly + rng.normal(0, 5, size=(N_SERIES, LENGTH))
    np.save(path, values.round(4))


def ours(path, repeats, build=BUILD_PY):
    sys.path.insert(0, build)
    from ostrel import _native as n

    values = np.load(path)
    days = [str(np.datetime64("2022-01-01") + np.timedelta64(i, "D")) for i in range(LENGTH)]
    rows = [(f"s{k:04d}", days[i], float(v)) for k, series in enumerate(values) for i, v in enumerate(series)]
    start = time.perf_counter()
    frame = n.ForecastFrame(rows, "daily")
    frame_seconds = time.perf_counter() - start
    splitter = n.RollingOriginSplitter(HORIZON, step=HORIZON, min_train_size=LENGTH - FOLDS * HORIZON)
    backtester = n.RollingOriginBacktester(splitter)
    model = n.SeasonalNaiveForecaster(SEASON)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = backtester.run_seasonal_naive(model, frame)
        best = min(best, time.perf_counter() - start)
    maes = [f.metrics.mae for f in result.folds]
    return {"seconds": best, "frame_seconds": frame_seconds, "fold_mae": maes}


def peer(path, repeats):
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import SeasonalNaive

    values = np.load(path)
    df = pd.DataFrame({
        "unique_id": np.repeat([f"s{k:04d}" for k in range(N_SERIES)], LENGTH),
        "ds": np.tile(pd.date_range("2022-01-01", periods=LENGTH, freq="D"), N_SERIES),
        "y": values.ravel(),
    })
    sf = StatsForecast(models=[SeasonalNaive(season_length=SEASON)], freq="D", n_jobs=-1)
    sf.cross_validation(df=df, h=HORIZON, step_size=HORIZON, n_windows=FOLDS)  # warm-up (compilation)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        cv = sf.cross_validation(df=df, h=HORIZON, step_size=HORIZON, n_windows=FOLDS)
        best = min(best, time.perf_counter() - start)
    cv["abs"] = (cv["SeasonalNaive"] - cv["y"]).abs()
    maes = cv.groupby("cutoff")["abs"].mean().sort_index().tolist()
    return {"seconds": best, "fold_mae": maes}


def run(side, path, repeats, one_core, build=BUILD_PY):
    cmd = [sys.executable, os.path.abspath(__file__), "--side", side, path, str(repeats), build]
    if one_core:
        cmd = ["taskset", "-c", os.environ.get("BENCH_CORE", "0")] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--side":
        side, path, repeats, build = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
        print(json.dumps(ours(path, repeats, build) if side == "ours" else peer(path, repeats)))
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    builds = [os.path.abspath(b) for b in sys.argv[2:]] or [BUILD_PY]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "series.npy")
        make_data(path)
        for one_core in (True, False):
            best = {b: float("inf") for b in builds}
            best["statsforecast"] = float("inf")
            for _ in range(rounds):
                for build in builds:
                    a = run("ours", path, 3, one_core, build)
                    best[build] = min(best[build], a["seconds"])
                b = run("peer", path, 3, one_core)
                best["statsforecast"] = min(best["statsforecast"], b["seconds"])
                assert np.allclose(a["fold_mae"], b["fold_mae"], rtol=1e-9, atol=0), (a["fold_mae"], b["fold_mae"])
            label = "1 core" if one_core else f"{os.cpu_count()} cores"
            peer_s = best["statsforecast"]
            for build in builds:
                name = "ostrel" if len(builds) == 1 else f"ostrel [{build}]"
                print(f"{label}: {name} {best[build]:.3f}s (frame {a['frame_seconds']:.2f}s apart), "
                      f"statsforecast {peer_s:.3f}s, ratio {best[build] / peer_s:.2f}; "
                      f"fold MAE equal ({np.mean(a['fold_mae']):.6f}); load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
