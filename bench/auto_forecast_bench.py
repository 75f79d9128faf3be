"""The automatic forecaster against statsforecast (AutoETS + AutoARIMA) and
mlforecast + LightGBM, each library in its own process, rounds interleaved,
minimum of the rounds, on 1 core (taskset) and on all cores.

    /work/benchvenv/bin/python bench/auto_forecast_bench.py \
        [--task speed|accuracy|split|all] [--rounds 3] [--cores 1,all]

speed:    1,000 seeded daily series x 365 points, horizon 28, default
          configuration: fit + predict time of ostrel against statsforecast
          (AutoETS + AutoARIMA, season 7) and against mlforecast fitting as
          many LightGBM boosters (same features, 100 trees, rate 0.05, depth
          4 / 16 leaves, 20 rows per leaf) as the automatic forecaster fits.
split:    one profiled single-core fit: the share of wall time spent inside
          booster fits (the sum of the boosters' own fit times) against the
          rest (origins, lag rows, recursive prediction, scoring, gating,
          blending), plus the driver's phase times and the booster count.
accuracy: the seeded 200 x 730 daily panel of the lag-feature check (last 28
          days held out, season 7) and statsmodels' co2 (weekly, gaps
          interpolated, last 52 weeks held out, season 52): mean MASE
          (in-sample seasonal-naive scale) of the automatic forecaster, of
          every scored candidate fitted alone on the same split, of AutoETS
          and of AutoARIMA. Passes when the automatic forecaster is no more
          than 5% above its best single candidate.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from lag_forecast_bench import START, co2_series, make_panel, write_panel  # noqa: E402

DRIVER = os.environ.get("OSTREL_AUTO_DRIVER",
                        os.path.join(HERE, "..", "build", "bench", "bench_auto_forecast_driver"))
LAGS = [1, 2, 3, 7, 14, 28]
WINDOWS = [7, 14, 28]


def frame_of(values, weekly, start):
    import pandas as pd
    n, length = values.shape
    freq = "W-SAT" if weekly else "D"
    ds = pd.date_range(pd.Timestamp(start), periods=length, freq=freq)
    df = pd.DataFrame({"unique_id": np.repeat([f"s{i:06d}" for i in range(n)], length),
                       "ds": np.tile(ds, n), "y": values.ravel()})
    return df, freq


def statsforecast_child(path, out, horizon, season, threads, weekly, start):
    from statsforecast import StatsForecast
    from statsforecast.models import AutoARIMA, AutoETS
    values = np.load(path)
    df, freq = frame_of(values, weekly, start)
    sf = StatsForecast(models=[AutoETS(season_length=season), AutoARIMA(season_length=season)], freq=freq,
                       n_jobs=threads)
    t0 = time.perf_counter()
    pred = sf.forecast(df=df, h=horizon)
    total = time.perf_counter() - t0
    pred = pred.reset_index() if "unique_id" not in pred.columns else pred
    pred = pred.sort_values(["unique_id", "ds"])
    n = values.shape[0]
    np.save(out + ".ets.npy", pred["AutoETS"].to_numpy().reshape(n, horizon))
    np.save(out + ".arima.npy", pred["AutoARIMA"].to_numpy().reshape(n, horizon))
    print(f"{total:.6f} {total:.6f}")


def mlforecast_child(path, horizon, boosters, threads, weekly, start):
    from lightgbm import LGBMRegressor
    from mlforecast import MLForecast
    from mlforecast.lag_transforms import RollingMax, RollingMean, RollingMin, RollingStd
    values = np.load(path)
    df, freq = frame_of(values, weekly, start)
    models = {f"m{i}": LGBMRegressor(n_estimators=100, learning_rate=0.05, max_depth=4, num_leaves=16,
                                     min_child_samples=20, max_bin=255, n_jobs=threads, verbose=-1)
              for i in range(boosters)}
    transforms = [cls(window_size=w) for w in WINDOWS for cls in (RollingMean, RollingStd, RollingMin, RollingMax)]
    fcst = MLForecast(models=models, freq=freq, lags=LAGS, lag_transforms={1: transforms},
                      date_features=["dayofweek", "month", "day"], num_threads=1)
    t0 = time.perf_counter()
    fcst.fit(df)
    t1 = time.perf_counter()
    fcst.predict(horizon)
    t2 = time.perf_counter()
    print(f"{t2 - t0:.6f} {t1 - t0:.6f}")


def run(cmd, cores, env=None):
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {res.stderr[-2000:]}")
    return res


def times_of(res):
    total, fit = res.stdout.strip().splitlines()[-1].split()
    return float(total), float(fit)


def ours_cmd(panel_bin, out, horizon, season, mode="time", window=0):
    return [DRIVER, panel_bin, out, str(horizon), str(season), "1", mode, str(window)]


def profiled(panel_bin, out, horizon, season):
    """One single-core profiled run: (wall, booster seconds, booster count, driver lines)."""
    env = dict(os.environ, OSTREL_PROFILE_FIT="1")
    res = run(ours_cmd(panel_bin, out, horizon, season, "phases"), 1, env)
    fits = [float(m) / 1000 for m in re.findall(r"label=booster_fit total_ms=([0-9.]+)", res.stderr)]
    return res, fits


def speed(rounds, cores_list, tmp, boosters):
    values = make_panel(1000, 365, seed=26)
    panel_bin, panel_npy = os.path.join(tmp, "speed.bin"), os.path.join(tmp, "speed.npy")
    write_panel(panel_bin, values, False, START)
    np.save(panel_npy, values)
    out = os.path.join(tmp, "ours.bin")
    # The booster count for the mlforecast run: one counted single-core fit.
    res, fits = profiled(panel_bin, out, 28, 7) if boosters is None else (None, [0] * boosters)
    boosters = len(fits)
    print(f"speed: the automatic forecaster fits {boosters} boosters")
    ncpu = os.cpu_count()
    for cores in cores_list:
        threads = 1 if cores == 1 else ncpu
        ours, sf, ml = [], [], []
        for _ in range(rounds):  # interleaved; each line as soon as it is measured
            ours.append(times_of(run(ours_cmd(panel_bin, out, 28, 7), cores)))
            print(f"speed {threads} core(s): ostrel {ours[-1][0]:.2f}s (fit {ours[-1][1]:.2f}s)", flush=True)
            ml.append(times_of(run([sys.executable, __file__, "--ml", panel_npy, "28", str(boosters), str(threads),
                                    "0", str(START)], cores)))
            print(f"speed {threads} core(s): mlforecast+lightgbm x{boosters} {ml[-1][0]:.2f}s "
                  f"(fit {ml[-1][1]:.2f}s)", flush=True)
            sf.append(times_of(run([sys.executable, __file__, "--sf", panel_npy, os.path.join(tmp, "sf"), "28", "7",
                                    str(threads if cores == 1 else -1), "0", str(START)], cores)))
            print(f"speed {threads} core(s): statsforecast AutoETS+AutoARIMA {sf[-1][0]:.2f}s", flush=True)
        o, s, m = min(ours), min(sf), min(ml)
        print(f"speed 1000x365 {threads} core(s): ostrel {o[0]:.2f}s (fit {o[1]:.2f}s), "
              f"statsforecast AutoETS+AutoARIMA {s[0]:.2f}s, mlforecast+lightgbm x{boosters} {m[0]:.2f}s "
              f"(fit {m[1]:.2f}s); ratios ostrel/statsforecast {o[0] / s[0]:.2f}, ostrel/mlforecast {o[0] / m[0]:.2f}")


def split(tmp, n_series):
    values = make_panel(n_series, 365, seed=26)
    panel_bin = os.path.join(tmp, "split.bin")
    write_panel(panel_bin, values, False, START)
    res, fits = profiled(panel_bin, os.path.join(tmp, "split_out.bin"), 28, 7)
    lines = res.stdout.strip().splitlines()
    phases = {l.split()[1]: float(l.split()[2]) for l in lines if l.startswith("phase ")}
    wall = sum(phases.values())
    booster = sum(fits)
    print(f"split ({n_series} x 365, 1 core, profiled):", " ".join(f"{k} {v:.2f}s" for k, v in phases.items()))
    print(f"split: {len(fits)} booster fits take {booster:.2f}s of {wall:.2f}s "
          f"({100 * booster / wall:.1f}%); everything else {100 * (1 - booster / wall):.1f}%")
    for l in lines:
        if l.startswith("members") or l.startswith("scored"):
            print("split:", l)


def mase(fc, train, actual, season):
    scale = np.mean(np.abs(train[:, season:] - train[:, :-season]), axis=1)
    return float(np.mean(np.mean(np.abs(fc - actual), axis=1) / scale))


def accuracy_case(values, horizon, season, weekly, start, tmp, label, window=0, peers=True):
    train, actual = values[:, :-horizon], values[:, -horizon:]
    n = train.shape[0]
    panel_bin, panel_npy = os.path.join(tmp, label + ".bin"), os.path.join(tmp, label + ".npy")
    write_panel(panel_bin, train, weekly, start)
    np.save(panel_npy, train)
    out = os.path.join(tmp, label + ".ours")
    res = run(ours_cmd(panel_bin, out, horizon, season, "singles", window), "all")
    t_ours = times_of(res)[0]
    sf_out = os.path.join(tmp, label + ".sf")
    t_sf = float("nan")
    if peers:
        t_sf = times_of(run([sys.executable, __file__, "--sf", panel_npy, sf_out, str(horizon), str(season), "-1",
                             "1" if weekly else "0", str(start)], "all"))[0]
    auto = mase(np.fromfile(out, dtype=np.float64).reshape(n, horizon), train, actual, season)
    singles = {}
    for line in res.stdout.splitlines():
        if line.startswith("single ") and "failed" not in line:
            name = line.split()[1]
            singles[name] = mase(np.fromfile(out + "." + name, dtype=np.float64).reshape(n, horizon), train, actual,
                                 season)
        elif line.startswith(("members", "single ")):
            print(f"{label}: {line}")
    best_name = min(singles, key=singles.get)
    ets = mase(np.load(sf_out + ".ets.npy"), train, actual, season) if peers else float("nan")
    arima = mase(np.load(sf_out + ".arima.npy"), train, actual, season) if peers else float("nan")
    print(f"{label}: MASE auto {auto:.4f}, best single {best_name} {singles[best_name]:.4f} "
          f"(auto / best {auto / singles[best_name]:.3f}), AutoETS {ets:.4f}, AutoARIMA {arima:.4f}; "
          f"time ostrel {t_ours:.2f}s, statsforecast {t_sf:.2f}s")
    print(f"{label}: singles " + ", ".join(f"{k} {v:.4f}" for k, v in sorted(singles.items(), key=lambda kv: kv[1])))
    verdict = "PASS" if auto <= 1.05 * singles[best_name] else "FAIL"
    print(f"{label}: {verdict} (auto within 5% of its best single candidate)", flush=True)


def accuracy(tmp, peers=True):
    accuracy_case(make_panel(200, 730, seed=7), 28, 7, False, START, tmp, "panel200", peers=peers)
    co2, co2_start = co2_series()
    accuracy_case(co2, 52, 52, True, co2_start, tmp, "co2", peers=peers)
    # The derived window is at most 8 steps; a 52-week forecast validated on 52 weeks.
    accuracy_case(co2, 52, 52, True, co2_start, tmp, "co2 window 52", window=52, peers=False)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sf":
        path, out, horizon, season, threads, weekly, start = sys.argv[2:9]
        statsforecast_child(path, out, int(horizon), int(season), int(threads), weekly == "1", np.datetime64(start))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--ml":
        path, horizon, boosters, threads, weekly, start = sys.argv[2:8]
        mlforecast_child(path, int(horizon), int(boosters), int(threads), weekly == "1", np.datetime64(start))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--task", default="all", choices=["speed", "split", "accuracy", "all"])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cores", default="1,all", help="core settings of the speed task: 1, all or both")
    ap.add_argument("--no-peers", action="store_true", help="accuracy without the statsforecast runs")
    ap.add_argument("--split-series", type=int, default=100, help="series of the profiled split panel")
    ap.add_argument("--boosters", type=int, default=None,
                    help="booster count of the mlforecast run (default: counted in a profiled fit)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.task in ("split", "all"):
            split(tmp, args.split_series)
        if args.task in ("speed", "all"):
            speed(args.rounds, [1 if c == "1" else "all" for c in args.cores.split(",")], tmp, args.boosters)
        if args.task in ("accuracy", "all"):
            accuracy(tmp, peers=not args.no_peers)


if __name__ == "__main__":
    main()
