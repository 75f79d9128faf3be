"""The multi-horizon lag strategies against mlforecast's direct mode
(max_horizon) + LightGBM on the same features (lags 1, 7, 14, 28, rolling
means of the last 7 and 28 observations, day of week, month) and booster
settings (100 trees, rate 0.05, depth 6 / 64 leaves, 20 rows per leaf, 255
bins, no sampling). Our side runs through bench_direct_driver (C++ API:
OstrelDirectForecaster with fit horizon H, RectifiedRecursiveForecaster,
LagPlus). Each library runs in its own process, one round per process,
rounds interleaved, minimum of the rounds, on 1 core (taskset) and all cores.

    make bench && /work/benchvenv/bin/python bench/direct_forecast_bench.py \
        [--task speed|accuracy|all] [--rounds 3] [--cores 1,all] [--models direct,rectified,lag_plus] \
        [--peer-timeout SECONDS] [--peer-omp-passive] [--before OTHER_BUILD/bench/bench_direct_driver]

speed:    1,000 seeded series x 365 daily points, H = 28: fit + predict time
          and memory (peak resident set of the process and its growth from
          just before the fit, which for mlforecast includes the pandas
          frame it builds from the arrays) of each strategy against
          mlforecast max_horizon=28.
accuracy: the seeded 200 x 730 daily panel of bench/lag_forecast_bench.py
          (last 28 days held out): RMSE and mean MASE (in-sample
          seasonal-naive scale, season 7) of direct against mlforecast's
          direct mode (goal: both within 10 %), rectified and LagPlus beside;
          LightGBM runs on one thread here (times not compared).
--before: also runs every model with another build's driver in the same
          interleaved rounds (rows "before ...") and checks that both builds
          write the same forecast bytes.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from lag_forecast_bench import START, make_panel, write_panel

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVERS = [os.path.join(HERE, "..", b, "bench", "bench_direct_driver") for b in ("build", "build-bench")]
LAGS, MEANS = [1, 7, 14, 28], [7, 28]
HORIZON, SEASON = 28, 7


def status_mib(key):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def peer_child(path, out, horizon, threads, start):
    import pandas as pd
    from lightgbm import LGBMRegressor
    from mlforecast import MLForecast
    from mlforecast.lag_transforms import RollingMean

    values = np.load(path)
    n, length = values.shape
    ds = pd.date_range(pd.Timestamp(start), periods=length, freq="D")
    before = status_mib("VmRSS")
    t0 = time.perf_counter()
    df = pd.DataFrame({"unique_id": np.repeat([f"s{i:06d}" for i in range(n)], length),
                       "ds": np.tile(ds, n), "y": values.ravel()})
    model = LGBMRegressor(n_estimators=100, learning_rate=0.05, max_depth=6, num_leaves=64,
                          min_child_samples=20, max_bin=255, n_jobs=threads, verbose=-1)
    fcst = MLForecast(models={"lgb": model}, freq="D", lags=LAGS,
                      lag_transforms={1: [RollingMean(window_size=w) for w in MEANS]},
                      date_features=["dayofweek", "month"], num_threads=1)
    fcst.fit(df, max_horizon=horizon)
    t1 = time.perf_counter()
    pred = fcst.predict(horizon)
    t2 = time.perf_counter()
    pred = pred.sort_values(["unique_id", "ds"])
    np.save(out, pred["lgb"].to_numpy().reshape(n, horizon))
    print(f"{t2 - t0:.6f} {t1 - t0:.6f} {before:.1f} {status_mib('VmHWM'):.1f}")


def run(cmd, cores, env=None, timeout=None):
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    try:
        res = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"    {cmd[-6:]} did not finish in {timeout} s", flush=True)
        return [float("inf")] * 4
    if res.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {res.stderr}")
    return [float(x) for x in res.stdout.strip().splitlines()[-1].split()]


def driver():
    for path in DRIVERS:
        if os.path.exists(path):
            return path
    sys.exit("bench_direct_driver not built (make bench)")


def scores(train, actual, forecast):
    scale = np.mean(np.abs(train[:, SEASON:] - train[:, :-SEASON]), axis=1)
    rmse = float(np.sqrt(np.mean((forecast - actual) ** 2)))
    mase = float(np.mean(np.mean(np.abs(forecast - actual), axis=1) / scale))
    return rmse, mase


def compare(values, models, rounds, cores_list, tmp, label, peer_threads=None, peer_env=None, peer_timeout=None,
            before=None):
    """Times every model against the peer; returns the forecasts of the last run of each.
    Every run's figures are printed as it ends, so a cut-short session keeps them."""
    exe = driver()
    runs = [(m, exe, m) for m in models] + ([(f"before {m}", before, m) for m in models] if before else [])
    train = values[:, :-HORIZON]
    panel_bin, panel_npy = os.path.join(tmp, "panel.bin"), os.path.join(tmp, "panel.npy")
    write_panel(panel_bin, train, False, START)
    np.save(panel_npy, train)
    outs = {name: os.path.join(tmp, f"{name.replace(' ', '_')}.bin") for name, _, _ in runs}
    peer_out = os.path.join(tmp, "peer.npy")
    ncpu = os.cpu_count()
    for cores in cores_list:
        best = {}
        for _ in range(rounds):  # interleaved, one round per process
            for name, path, m in runs:
                r = run([path, m, panel_bin, outs[name], str(HORIZON), ",".join(map(str, LAGS)),
                         ",".join(map(str, MEANS))], cores)
                best[name] = r if name not in best else [min(a, b) for a, b in zip(best[name], r)]
                print(f"    run {label} {cores} {name}: {r}", flush=True)
            threads = peer_threads or (1 if cores == 1 else ncpu)
            r = run([sys.executable, __file__, "--child", panel_npy, peer_out, str(HORIZON), str(threads),
                     str(START)], cores, env=peer_env, timeout=peer_timeout)
            best["peer"] = r if "peer" not in best else [min(a, b) for a, b in zip(best["peer"], r)]
            print(f"    run {label} {cores} mlforecast ({threads} LightGBM threads): {r}", flush=True)
        n = 1 if cores == 1 else ncpu
        p = best["peer"]
        print(f"{label}, {n} core(s), minimum of {rounds} round(s):")
        print(f"  {'model':28s} {'fit+predict s':>13s} {'fit s':>8s} {'ratio':>6s} {'peak MiB':>9s} "
              f"{'growth MiB':>10s} {'mem ratio':>9s}")
        print(f"  {'mlforecast max_horizon=28':28s} {p[0]:13.2f} {p[1]:8.2f} {1.0:6.2f} {p[3]:9.0f} "
              f"{p[3] - p[2]:10.0f} {1.0:9.2f}")
        for name, _, _ in runs:
            o = best[name]
            print(f"  {'ostrel ' + name:28s} {o[0]:13.2f} {o[1]:8.2f} {o[0] / p[0]:6.2f} {o[3]:9.0f} "
                  f"{o[3] - o[2]:10.0f} {(o[3] - o[2]) / (p[3] - p[2]):9.2f}")
    if before:
        for m in models:
            with open(outs[m], "rb") as a, open(outs[f"before {m}"], "rb") as b:
                same = a.read() == b.read()
            print(f"  {m}: forecasts {'identical to' if same else 'DIFFER from'} the before build")
    forecasts = {m: np.fromfile(outs[m], dtype=np.float64).reshape(train.shape[0], HORIZON) for m in models}
    if os.path.exists(peer_out):
        forecasts["peer"] = np.load(peer_out)
    return forecasts


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        path, out, horizon, threads, start = sys.argv[2:7]
        peer_child(path, out, int(horizon), int(threads), np.datetime64(start))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--task", default="all", choices=["speed", "accuracy", "all"])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cores", default="1,all", help="core settings of the speed task: 1, all or both")
    ap.add_argument("--models", default="direct,rectified,lag_plus")
    ap.add_argument("--peer-timeout", type=float, default=None, help="seconds before a peer run is given up")
    ap.add_argument("--before", default=None, help="another build's bench_direct_driver, run in the same rounds")
    ap.add_argument("--peer-omp-passive", action="store_true",
                    help="OMP_WAIT_POLICY=passive for LightGBM: its spinning threads crawl on a loaded machine")
    args = ap.parse_args()
    models = args.models.split(",")
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        if args.task in ("speed", "all"):
            cores = [1 if c == "1" else "all" for c in args.cores.split(",")]
            env = dict(os.environ, OMP_WAIT_POLICY="passive") if args.peer_omp_passive else None
            compare(make_panel(1000, 365 + HORIZON, seed=26), models, args.rounds, cores, tmp, "speed 1000x365",
                    peer_env=env, peer_timeout=args.peer_timeout, before=args.before)
        if args.task in ("accuracy", "all"):
            values = make_panel(200, 730, seed=7)
            # Scores only: LightGBM on one thread, as its OpenMP threads spin
            # badly on a loaded machine (the forecasts do not depend on it).
            forecasts = compare(values, models, 1, ["all"], tmp, "accuracy 200x730", peer_threads=1)
            train, actual = values[:, :-HORIZON], values[:, -HORIZON:]
            peer_rmse, peer_mase = scores(train, actual, forecasts["peer"])
            print(f"  {'mlforecast direct':28s} RMSE {peer_rmse:.4f} MASE {peer_mase:.4f}")
            for m in models:
                rmse, mase = scores(train, actual, forecasts[m])
                verdict = ""
                if m == "direct":
                    ok = abs(rmse / peer_rmse - 1) <= 0.10 and abs(mase / peer_mase - 1) <= 0.10
                    failed = failed or not ok
                    verdict = "  within 10 %" if ok else "  NOT within 10 %"
                print(f"  {'ostrel ' + m:28s} RMSE {rmse:.4f} MASE {mase:.4f} "
                      f"(ratios {rmse / peer_rmse:.3f}, {mase / peer_mase:.3f}){verdict}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
