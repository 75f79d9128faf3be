"""Neural panel forecaster against the libraries a user would otherwise
pick, on a seeded daily panel (trend break, weekly and yearly seasons, a
promo event known in advance, AR(1) noise).

  accuracy  200 series x 730 days, the last 28 held out: MASE (scaled by the
            in-sample seasonal naive(7) error) of ostrel against statsforecast
            AutoETS(season_length=7) and SeasonalNaive(7); sklearn's
            mean_pinball_loss of ostrel's 0.1 / 0.9 rows beside AutoETS's
            80% interval.
  speed     300 series x 730 days, n_lags 14, n_forecasts 7, ar_layers [32],
            the promo column as the only covariate: fit and predict(28)
            against neuralforecast MLP(input_size=14, h=7, num_layers=1,
            hidden_size=32, futr_exog_list=["promo"]) with as many sample
            presentations (ostrel: epochs x windows; neuralforecast:
            max_steps x windows_batch_size), predict(28) as four recursive
            7-step predicts. Each library in its own process, rounds
            interleaved, minimum of 3, on 1 core (taskset) and on all cores.

    make bench && PYTHONPATH=build/python bench/.venv/bin/python bench/neural_panel_bench.py [accuracy|speed]
    (NEURAL_PANEL_CORES=1 or =all runs one of the two speed settings)
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.environ.get("NEURAL_PANEL_DRIVER",
                        os.path.join(HERE, "..", "build", "bench", "bench_neural_panel_driver"))
HOLDOUT = 28
START = pd.Timestamp("2020-01-01")


def make_panel(series, days, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(days)
    frames = []
    for s in range(series):
        level = rng.uniform(50, 150)
        slope = rng.uniform(-0.03, 0.08)
        brk = int(rng.uniform(0.55, 0.8) * days)
        slope2 = slope + rng.uniform(-0.08, 0.08)
        trend = level + slope * t + (slope2 - slope) * np.maximum(t - brk, 0)
        weekly = rng.uniform(3, 10) * np.sin(2 * np.pi * (t + rng.integers(7)) / 7)
        yearly = rng.uniform(5, 15) * np.sin(2 * np.pi * (t + rng.integers(365)) / 365.25)
        promo = (rng.uniform(size=days) < 0.06).astype(float)
        effect = rng.uniform(8, 20) * promo
        noise = np.zeros(days)
        e = rng.normal(0, rng.uniform(1, 3), size=days)
        for i in range(1, days):
            noise[i] = 0.5 * noise[i - 1] + e[i]
        frames.append(pd.DataFrame({"unique_id": f"s{s:03d}", "day": t, "y": trend + weekly + yearly + effect + noise,
                                    "promo": promo}))
    df = pd.concat(frames, ignore_index=True)
    df["ds"] = START + pd.to_timedelta(df["day"], unit="D")
    return df


def write_driver_csv(df, path):
    out = df[["unique_id", "day", "y", "promo"]].rename(columns={"promo": "event:promo:0"})
    out.to_csv(path, index=False, float_format="%.17g")


def run_ostrel(train, future, threads, rounds, horizon, options, cores=None):
    with tempfile.TemporaryDirectory() as tmp:
        tp, fp = os.path.join(tmp, "train.csv"), os.path.join(tmp, "future.csv")
        write_driver_csv(train, tp)
        write_driver_csv(future, fp)
        cmd = [DRIVER, "fit", tp, fp, str(threads), str(rounds), str(horizon), *options]
        if cores:
            cmd = ["taskset", "-c", cores, *cmd]
        lines = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip().split("\n")
    fit = float(lines[0].split()[1])
    predict = float(lines[1].split()[1])
    rows = [line.split(",") for line in lines[2:]]
    paths = pd.DataFrame({"unique_id": [r[0] for r in rows], "h": [int(r[1]) for r in rows]})
    values = np.array([[float(v) for v in r[2:]] for r in rows])
    for q in range(values.shape[1]):
        paths[f"q{q}"] = values[:, q]
    return fit, predict, paths


def mase(train, test, pred_col, preds):
    scores = []
    for uid, g in test.groupby("unique_id"):
        y = train.loc[train.unique_id == uid, "y"].to_numpy()
        scale = np.mean(np.abs(y[7:] - y[:-7]))
        p = preds.loc[preds.unique_id == uid, pred_col].to_numpy()
        scores.append(np.mean(np.abs(g["y"].to_numpy() - p)) / scale)
    return float(np.mean(scores))


def accuracy():
    from sklearn.metrics import mean_pinball_loss
    from statsforecast import StatsForecast
    from statsforecast.models import AutoETS, SeasonalNaive

    df = make_panel(200, 730, seed=1)
    cut = df["day"].max() - HOLDOUT
    train, test = df[df.day <= cut], df[df.day > cut].sort_values(["unique_id", "day"])
    options = ["n_lags=14", "n_forecasts=7", "ar_layers=32", "weekly=3", "yearly=6", "event=promo",
               "trend_mode=local", "seasonality_global_local=local", "quantiles=0.1:0.5:0.9", "epochs=20"]
    fit, predict, paths = run_ostrel(train, test, os.cpu_count(), 1, HOLDOUT, options)
    paths = paths.sort_values(["unique_id", "h"]).reset_index(drop=True)
    ours = mase(train, test, "q1", paths)

    sf = StatsForecast(models=[AutoETS(season_length=7), SeasonalNaive(7)], freq="D", n_jobs=-1)
    fc = sf.forecast(df=train[["unique_id", "ds", "y"]], h=HOLDOUT, level=[80]).reset_index()
    fc = fc.sort_values(["unique_id", "ds"]).reset_index(drop=True)
    ets, snaive = mase(train, test, "AutoETS", fc), mase(train, test, "SeasonalNaive", fc)
    y = test["y"].to_numpy()
    ours_pin = (mean_pinball_loss(y, paths["q0"], alpha=0.1) + mean_pinball_loss(y, paths["q2"], alpha=0.9)) / 2
    ets_pin = (mean_pinball_loss(y, fc["AutoETS-lo-80"], alpha=0.1)
               + mean_pinball_loss(y, fc["AutoETS-hi-80"], alpha=0.9)) / 2
    inside = np.mean((y >= paths["q0"]) & (y <= paths["q2"]))
    try:  # ostrel's own pinball loss, when the module is on PYTHONPATH
        from ostrel import _native
        native = (_native.prob_pinball_loss_value(list(y), list(paths["q0"]), 0.1)
                  + _native.prob_pinball_loss_value(list(y), list(paths["q2"]), 0.9)) / 2
        print(f"  pinball: ostrel's prob_pinball_loss_value - sklearn = {native - ours_pin:.3e}")
        assert abs(native - ours_pin) <= 1e-12 * max(1.0, abs(ours_pin))
    except ImportError:
        pass
    print(f"accuracy (200 x 730, 28 held out; ostrel fit {fit:.2f}s on all cores)")
    print(f"  MASE ostrel {ours:.4f}  AutoETS(7) {ets:.4f}  SeasonalNaive(7) {snaive:.4f}"
          f"  ratio to AutoETS {ours / ets:.3f}")
    print(f"  pinball 0.1/0.9 ostrel {ours_pin:.4f}  AutoETS 80% {ets_pin:.4f};"
          f" ostrel 0.1-0.9 coverage {inside:.3f}")


NF_SCRIPT = r"""
import os, sys, time, warnings, logging
warnings.filterwarnings("ignore")
logging.disable(logging.WARNING)
import numpy as np, pandas as pd, torch
threads = int(sys.argv[3])
torch.set_num_threads(threads)
from neuralforecast import NeuralForecast
from neuralforecast.models import MLP
train = pd.read_parquet(sys.argv[1]); future = pd.read_parquet(sys.argv[2])
steps = int(sys.argv[4])
model = MLP(h=7, input_size=14, num_layers=1, hidden_size=32, futr_exog_list=["promo"], max_steps=steps,
            batch_size=32, windows_batch_size=1024, accelerator="cpu", enable_progress_bar=False,
            logger=False, enable_model_summary=False, enable_checkpointing=False, random_seed=1)
nf = NeuralForecast(models=[model], freq="D")
t0 = time.perf_counter(); nf.fit(df=train); fit = time.perf_counter() - t0
t0 = time.perf_counter()
hist = train[["unique_id", "ds", "y", "promo"]]
for k in range(4):
    fut = future.groupby("unique_id").nth(list(range(7 * k, 7 * k + 7)))[["unique_id", "ds", "promo"]]
    p = nf.predict(df=hist, futr_df=fut)
    step = p.merge(fut, on=["unique_id", "ds"]).rename(columns={"MLP": "y"})[["unique_id", "ds", "y", "promo"]]
    hist = pd.concat([hist, step], ignore_index=True)
predict = time.perf_counter() - t0
print(f"fit {fit:.6f}"); print(f"predict {predict:.6f}")
"""


def run_nf(train, future, threads, steps, cores=None):
    with tempfile.TemporaryDirectory() as tmp:
        tp, fp, sp = (os.path.join(tmp, n) for n in ("train.parquet", "future.parquet", "nf.py"))
        train[["unique_id", "ds", "y", "promo"]].to_parquet(tp)
        future[["unique_id", "ds", "promo"]].to_parquet(fp)
        with open(sp, "w") as f:
            f.write(NF_SCRIPT)
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
        cmd = [sys.executable, sp, tp, fp, str(threads), str(steps)]
        if cores:
            cmd = ["taskset", "-c", cores, *cmd]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout.strip().split("\n")
    return float(out[-2].split()[1]), float(out[-1].split()[1])


def speed():
    df = make_panel(300, 730, seed=2)
    cut = df["day"].max() - HOLDOUT
    train, test = df[df.day <= cut], df[df.day > cut]
    epochs = 3
    windows = sum(len(g) - 21 + 1 for _, g in train.groupby("unique_id"))
    steps = max(1, round(epochs * windows / 1024))
    options = ["n_lags=14", "n_forecasts=7", "ar_layers=32", "event=promo", f"epochs={epochs}"]
    print(f"speed (300 x 730; {epochs} epochs x {windows} windows = {epochs * windows} presentations;"
          f" neuralforecast {steps} steps x 1024 windows)")
    settings = (("1 core", 1, "0"), (f"{os.cpu_count()} cores", os.cpu_count(), None))
    if os.environ.get("NEURAL_PANEL_CORES") == "all":
        settings = settings[1:]
    elif os.environ.get("NEURAL_PANEL_CORES") == "1":
        settings = settings[:1]
    for label, threads, cores in settings:
        best = {"ostrel": [np.inf, np.inf], "neuralforecast": [np.inf, np.inf]}
        for _ in range(3):
            f, p, _ = run_ostrel(train, test, threads, 1, HOLDOUT, options, cores)
            best["ostrel"] = [min(best["ostrel"][0], f), min(best["ostrel"][1], p)]
            f, p = run_nf(train, test, threads, steps, cores)
            best["neuralforecast"] = [min(best["neuralforecast"][0], f), min(best["neuralforecast"][1], p)]
            print(f"    round: ostrel {best['ostrel']}, neuralforecast {best['neuralforecast']}", flush=True)
        o, n = best["ostrel"], best["neuralforecast"]
        print(f"  {label}: fit ostrel {o[0]:.3f}s neuralforecast {n[0]:.3f}s ratio {o[0] / n[0]:.3f};"
              f" predict(28) ostrel {o[1] * 1e3:.2f}ms neuralforecast {n[1] * 1e3:.1f}ms ratio {o[1] / n[1]:.4f}")


if __name__ == "__main__":
    which = sys.argv[1:] or ["accuracy", "speed"]
    if "accuracy" in which:
        accuracy()
    if "speed" in which:
        speed()
