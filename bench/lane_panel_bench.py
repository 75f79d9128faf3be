"""Lane neural panel forecaster: speed against neuralforecast's MLP given the
same generated lane columns, through bench_lane_panel_driver.

1,000 lanes x 730 days (bench/lane_panel_check.py's generator: 40 origins x
40 destinations), n_lags 14, n_forecasts 7, ar_layers [32], embedding_dim 8,
3 epochs. The peer: MLP(input_size=14, h=7, num_layers=1, hidden_size=32)
with the 3 x 8 + 4 generated columns (key vectors and hashed graph features,
computed by the Python reference of the check) as static exogenous inputs,
the same number of sample presentations (max_steps x windows_batch_size =
epochs x windows), predict(28) as four recursive 7-step predicts; ours is
predict_for_lanes(28) over every lane. Also: lane fit / plain fit on the same
frame, and the history components report's time. Each library in its own
process, rounds interleaved, minimum of 3, on 1 core (taskset) and on all.

    make bench && bench/.venv/bin/python bench/lane_panel_bench.py
    (LANE_BENCH_CORES=1 or =all runs one of the two settings)
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lane_panel_check import DRIVER, fnv1a_unit, key_vector, lane_panel, write_train  # noqa: E402

H, DIM, EPOCHS = 28, 8, 3
OPTIONS = ["n_lags=14", "n_forecasts=7", "ar_layers=32", f"epochs={EPOCHS}"]

NF_SCRIPT = r"""
import sys, time, warnings, logging
warnings.filterwarnings("ignore")
logging.disable(logging.WARNING)
import numpy as np, pandas as pd, torch
threads = int(sys.argv[3])
torch.set_num_threads(threads)
from neuralforecast import NeuralForecast
from neuralforecast.models import MLP
train = pd.read_parquet(sys.argv[1]); static = pd.read_parquet(sys.argv[2])
steps = int(sys.argv[4])
cols = [c for c in static.columns if c != "unique_id"]
model = MLP(h=7, input_size=14, num_layers=1, hidden_size=32, stat_exog_list=cols, max_steps=steps,
            batch_size=32, windows_batch_size=1024, accelerator="cpu", enable_progress_bar=False,
            logger=False, enable_model_summary=False, enable_checkpointing=False, random_seed=1)
nf = NeuralForecast(models=[model], freq="D")
t0 = time.perf_counter(); nf.fit(df=train, static_df=static); fit = time.perf_counter() - t0
t0 = time.perf_counter()
hist = train
for k in range(4):
    p = nf.predict(df=hist, static_df=static).rename(columns={"MLP": "y"})[["unique_id", "ds", "y"]]
    hist = pd.concat([hist, p], ignore_index=True)
predict = time.perf_counter() - t0
print(f"fit {fit:.6f}"); print(f"predict {predict:.6f}")
"""


def static_columns(ids, y, seed=0):
    rows = []
    for s, row in zip(ids, y):
        o, d = s.split(":", 1)
        r = {"unique_id": s}
        for name, key, tweak in (("origin", o, 0), ("destination", d, 0xD057), ("lane", s, 0x1A9E)):
            for i, v in enumerate(key_vector(key, seed, tweak, DIM)):
                r[f"{name}_{i}"] = v
        ou, du = fnv1a_unit(o), fnv1a_unit(d)
        r.update(origin_hash=ou, destination_hash=du, direction_hash_delta=ou - du, observed_lane_mean=row.mean())
        rows.append(r)
    return pd.DataFrame(rows)


def run_ours(train_path, ids_path, model, threads, cores):
    cmd = [DRIVER, "fit", train_path, str(threads), "1", str(H), model, ids_path, *OPTIONS, f"embedding_dim={DIM}"]
    if cores:
        cmd = ["taskset", "-c", cores, *cmd]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split("\n")[:3]
    return {k: float(v) for k, v in (line.split() for line in out)}


def run_nf(train_path, static_path, threads, steps, cores):
    with tempfile.TemporaryDirectory() as tmp:
        sp = os.path.join(tmp, "nf.py")
        with open(sp, "w") as f:
            f.write(NF_SCRIPT)
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
        cmd = [sys.executable, sp, train_path, static_path, str(threads), str(steps)]
        if cores:
            cmd = ["taskset", "-c", cores, *cmd]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout.strip().split("\n")
    return {"fit": float(out[-2].split()[1]), "predict": float(out[-1].split()[1])}


def main():
    ids, y = lane_panel(origins=40, destinations=40, lanes=1000, days=730, seed=4)
    windows = len(ids) * (730 - 14 - 7 + 1)
    steps = max(1, round(EPOCHS * windows / 1024))
    print(f"speed (1,000 lanes x 730 days; {EPOCHS} epochs x {windows} windows; neuralforecast {steps} steps x 1024)")
    settings = (("1 core", 1, "0"), (f"{os.cpu_count()} cores", os.cpu_count(), None))
    if os.environ.get("LANE_BENCH_CORES") == "all":
        settings = settings[1:]
    elif os.environ.get("LANE_BENCH_CORES") == "1":
        settings = settings[:1]
    with tempfile.TemporaryDirectory() as tmp:
        train_csv, ids_path = os.path.join(tmp, "train.csv"), os.path.join(tmp, "ids")
        train_pq, static_pq = os.path.join(tmp, "train.parquet"), os.path.join(tmp, "static.parquet")
        write_train(ids, y, train_csv)
        with open(ids_path, "w") as f:
            f.write("\n".join(ids) + "\n")
        pd.DataFrame({"unique_id": np.repeat(ids, y.shape[1]),
                      "ds": np.tile(pd.date_range("2020-01-01", periods=y.shape[1], freq="D"), len(ids)),
                      "y": y.ravel()}).to_parquet(train_pq)
        static_columns(ids, y).to_parquet(static_pq)
        for label, threads, cores in settings:
            best = {k: {} for k in ("lane", "plain", "neuralforecast")}
            for _ in range(3):
                runs = {"lane": run_ours(train_csv, ids_path, "lane", threads, cores),
                        "plain": run_ours(train_csv, ids_path, "plain", threads, cores),
                        "neuralforecast": run_nf(train_pq, static_pq, threads, steps, cores)}
                for k, r in runs.items():
                    for m, v in r.items():
                        best[k][m] = min(best[k].get(m, np.inf), v)
                print(f"    round: {best}", flush=True)
            lane, plain, nf = best["lane"], best["plain"], best["neuralforecast"]
            print(f"  {label}: fit lane {lane['fit']:.2f}s neuralforecast {nf['fit']:.2f}s ratio "
                  f"{lane['fit'] / nf['fit']:.3f}; predict_for_lanes(28) {lane['predict'] * 1e3:.1f}ms "
                  f"neuralforecast {nf['predict'] * 1e3:.1f}ms ratio {lane['predict'] / nf['predict']:.4f}; "
                  f"lane fit / plain fit {lane['fit'] / plain['fit']:.3f}; history report {lane['history']:.2f}s")


if __name__ == "__main__":
    main()
