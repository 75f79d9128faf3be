"""N-BEATS / N-HiTS against neuralforecast's NBEATS / NHITS.

accuracy: a seeded daily panel (100 series x 365 days, weekly season, trend,
noise, similar levels), the last 14 days held out; MASE (scale: in-sample
seasonal naive, season 7) of our N-BEATS (input 14) and N-HiTS (input 28,
pooling 2), of NBEATS / NHITS (h 14, input_size 28, max_steps 500, seed 1,
CPU) and of SeasonalNaive(7).

speed: 1,000 series x 365 days, input 14, hidden 16, 80 epochs; the peers
reduced to one stack of one block of the same hidden width with equal
sample presentations (max_steps x windows_batch_size = epochs x windows).
Each library runs in its own process, rounds interleaved, minimum of
--rounds runs, on 1 core and on all cores.

Ours runs through build/bench/bench_nbeats_driver until the Python classes
exist; the peers through bench/.venv (bench/setup), or --peer-python.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "build", "bench", "bench_nbeats_driver")
H = 14


def panel(series, days, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(days)
    out = []
    for _ in range(series):
        level = 100 + rng.normal(0, 5)
        slope = rng.normal(0, 0.03)
        amp = 10 + rng.normal(0, 2)
        phase = rng.uniform(0, 2 * np.pi)
        out.append(level + slope * t + amp * np.sin(2 * np.pi * t / 7 + phase) + rng.normal(0, 2, days))
    return np.array(out)


def write_csv(y, path):
    with open(path, "w") as f:
        for s, row in enumerate(y):
            for d, v in enumerate(row):
                f.write(f"s{s:04d},{d},{float(v)!r}\n")


def ours(model, path, input_size, hidden, epochs, pool, threads):
    out = subprocess.run([DRIVER, model, path, str(input_size), str(hidden), str(epochs), str(pool), str(H),
                          str(threads)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


PEER = r"""
import json, os, sys, time
import numpy as np, pandas as pd
import torch
threads = int(sys.argv[3])
torch.set_num_threads(threads)
from neuralforecast import NeuralForecast
from neuralforecast.models import NBEATS, NHITS
args = json.loads(sys.argv[2])
y = np.load(sys.argv[1])
dates = pd.date_range("2024-01-01", periods=y.shape[1], freq="D")
df = pd.DataFrame({"unique_id": np.repeat([f"s{s:04d}" for s in range(y.shape[0])], y.shape[1]),
                   "ds": np.tile(dates, y.shape[0]), "y": y.ravel()})
common = dict(h=14, input_size=args["input_size"], max_steps=args["max_steps"], random_seed=1,
              accelerator="cpu", logger=False, enable_progress_bar=False, enable_model_summary=False,
              enable_checkpointing=False)
if args.get("reduced"):
    common.update(windows_batch_size=args["windows_batch_size"], batch_size=y.shape[0],
                  val_check_steps=10**9)
if args["model"] == "nbeats":
    extra = dict(stack_types=["identity"], n_blocks=[1], mlp_units=[[args["hidden"], args["hidden"]]]) if args.get("reduced") else {}
    model = NBEATS(**common, **extra)
else:
    extra = dict(stack_types=["identity"], n_blocks=[1], mlp_units=[[args["hidden"], args["hidden"]]],
                 n_pool_kernel_size=[2], n_freq_downsample=[1]) if args.get("reduced") else {}
    model = NHITS(**common, **extra)
nf = NeuralForecast(models=[model], freq="D")
t0 = time.perf_counter(); nf.fit(df); t1 = time.perf_counter()
pred = nf.predict(); t2 = time.perf_counter()
col = [c for c in pred.columns if c not in ("unique_id", "ds")][0]
pred = pred.sort_values(["unique_id", "ds"])
print(json.dumps({"fit_seconds": t1 - t0, "predict_seconds": t2 - t1, "means": pred[col].tolist()}))
"""


def peer(python, npy, args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads), PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([python, "-B", "-c", PEER, npy, json.dumps(args), str(threads)], check=True,
                         capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def mase(train, test, means):
    pred = np.array(means).reshape(test.shape)
    scale = np.mean(np.abs(train[:, 7:] - train[:, :-7]), axis=1)
    return float(np.mean(np.mean(np.abs(pred - test), axis=1) / scale))


def accuracy(args, tmp):
    y = panel(100, 365)
    train, test = y[:, :-H], y[:, -H:]
    csv, npy = os.path.join(tmp, "acc.csv"), os.path.join(tmp, "acc.npy")
    write_csv(train, csv)
    np.save(npy, train)
    naive = np.tile(train[:, -7:], 2)
    rows = {"seasonal_naive_7": mase(train, test, naive.ravel())}
    rows["ours_nbeats"] = mase(train, test, ours("nbeats", csv, 14, 16, 80, 1, 1)["means"])
    rows["ours_nhits"] = mase(train, test, ours("nhits", csv, 28, 16, 80, 2, 1)["means"])
    if args.peer_python:
        for m in ("nbeats", "nhits"):
            r = peer(args.peer_python, npy, {"model": m, "input_size": 28, "max_steps": 500}, os.cpu_count())
            rows[f"neuralforecast_{m}"] = mase(train, test, r["means"])
    print(json.dumps({"accuracy_mase": rows}, indent=2))


def speed(args, tmp):
    y = panel(1000, 365, seed=11)
    csv, npy = os.path.join(tmp, "speed.csv"), os.path.join(tmp, "speed.npy")
    write_csv(y, csv)
    np.save(npy, y)
    windows = 1000 * (365 - 14)
    wbs = 1024
    steps = max(1, round(80 * windows / wbs * args.presentation_fraction))
    results = {}
    for threads in (1, os.cpu_count()):
        for m, pool in (("nbeats", 1), ("nhits", 2)):
            best = {}
            for _ in range(args.rounds):
                r = ours(m, csv, 14, 16, max(1, round(80 * args.presentation_fraction)), pool, threads)
                for k in ("fit_seconds", "predict_seconds"):
                    best[f"ours_{k}"] = min(best.get(f"ours_{k}", 1e30), r[k])
                if args.peer_python:
                    r = peer(args.peer_python, npy, {"model": m, "input_size": 14, "max_steps": steps, "hidden": 16,
                                                     "reduced": True, "windows_batch_size": wbs}, threads)
                    for k in ("fit_seconds", "predict_seconds"):
                        best[f"peer_{k}"] = min(best.get(f"peer_{k}", 1e30), r[k])
            if args.peer_python:
                best["fit_ratio"] = best["ours_fit_seconds"] / best["peer_fit_seconds"]
                best["predict_ratio"] = best["ours_predict_seconds"] / best["peer_predict_seconds"]
            results[f"{m}_threads_{threads}"] = best
    print(json.dumps({"speed": results, "presentation_fraction": args.presentation_fraction}, indent=2))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=("accuracy", "speed", "both"), default="both")
    default_peer = os.path.join(ROOT, "bench", ".venv", "bin", "python")
    p.add_argument("--peer-python", default=default_peer if os.path.exists(default_peer) else None)
    p.add_argument("--rounds", type=int, default=3)
    # Fraction of the full 80-epoch presentation budget, for quick runs.
    p.add_argument("--presentation-fraction", type=float, default=1.0)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.mode in ("accuracy", "both"):
            accuracy(args, tmp)
        if args.mode in ("speed", "both"):
            speed(args, tmp)


if __name__ == "__main__":
    sys.exit(main())
