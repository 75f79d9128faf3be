"""Speed and accuracy of the intermittent demand selection against
statsforecast: N seeded sparse series (about 60 % zeros) of 120 training
points, fit + forecast horizon 12, scored on the 12 held-out points (mean
MASE with the in-sample lag-1 scale, MAE, RMSE).

Ours: IntermittentDemandForecaster (alpha 0.2, beta 0.2, bucket 7; it scores
zero, TSB, SBA, Croston and ADIDA on a holdout of every series and refits the
winner). Peer: one statsforecast call with CrostonClassic, CrostonSBA,
TSB(0.2, 0.2) and ADIDA. Each library runs in its own process after a warm-up
run (numba compiles statsforecast's kernels on first use), rounds
interleaved, minimum of the rounds, on 1 core (taskset) and on all cores
(statsforecast n_jobs=-1).

    make bench-build && /work/benchvenv/bin/python bench/intermittent_bench.py \
        [--series 10000] [--rounds 3] [--objective wape]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from intermittent_check import driver, sparse_panel  # noqa: E402

LENGTH, HORIZON = 120, 12


def scores(train, actual, forecast):
    scale = np.mean(np.abs(np.diff(train, axis=1)), axis=1)
    scale = np.where(scale > 0, scale, 1.0)
    err = forecast - actual
    return (float(np.mean(np.mean(np.abs(err), axis=1) / scale)), float(np.mean(np.abs(err))),
            float(np.sqrt(np.mean(err ** 2))))


def peer_child(path, out, n_jobs):
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import ADIDA, TSB, CrostonClassic, CrostonSBA

    def models():
        return [CrostonClassic(), CrostonSBA(), TSB(alpha_d=0.2, alpha_p=0.2), ADIDA()]

    train = np.load(path)
    n, length = train.shape
    df = pd.DataFrame({"unique_id": np.repeat(np.arange(n), length),
                       "ds": np.tile(pd.date_range("2024-01-01", periods=length, freq="D"), n),
                       "y": train.ravel()})
    StatsForecast(models=models(), freq="D", n_jobs=1).forecast(df=df[df.unique_id < 8], h=HORIZON)
    start = time.perf_counter()
    fc = StatsForecast(models=models(), freq="D", n_jobs=n_jobs).forecast(df=df, h=HORIZON)
    seconds = time.perf_counter() - start
    fc = fc.sort_values(["unique_id", "ds"])
    columns = [c for c in fc.columns if c not in ("unique_id", "ds")]
    np.save(out, np.stack([fc[c].to_numpy().reshape(n, HORIZON) for c in columns]))
    with open(out + ".names", "w") as f:
        f.write("\n".join(columns))
    print(f"{seconds:.6f}")


def run(cmd, cores):
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return float(res.stdout.strip().splitlines()[-1]), res.stderr


def measure(train, actual, rounds, cores, objective, tmp):
    n = train.shape[0]
    data = os.path.join(tmp, f"sparse_{n}.bin")
    with open(data, "wb") as f:
        f.write(np.int64(n).tobytes())
        f.write(np.int64(LENGTH).tobytes())
        f.write(train.astype(np.float64).tobytes())
    np.save(os.path.join(tmp, f"sparse_{n}.npy"), train)
    ours_out, peer_out = os.path.join(tmp, "ours.bin"), os.path.join(tmp, "peer.npy")
    ours, peer, chosen = float("inf"), float("inf"), ""
    for _ in range(rounds):
        t, err = run([driver(), "selection", data, ours_out, str(HORIZON), "1", objective], cores)
        ours, chosen = min(ours, t), " ".join(err.split())
        peer = min(peer, run([sys.executable, __file__, "--peer", os.path.join(tmp, f"sparse_{n}.npy"), peer_out,
                              "1" if cores == 1 else "-1"], cores)[0])
    ours_fc = np.fromfile(ours_out, dtype=np.float64).reshape(n, HORIZON)
    with open(peer_out + ".names") as f:
        names = f.read().split("\n")
    peers = {m: scores(train, actual, fc) for m, fc in zip(names, np.load(peer_out))}
    return ours, peer, scores(train, actual, ours_fc), peers, chosen


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        peer_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--series", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--objective", choices=("rmse", "wape", "rmse_wape"), default="wape")
    ap.add_argument("--skip-1core", action="store_true")
    args = ap.parse_args()
    panel = sparse_panel(args.series, LENGTH + HORIZON)
    train, actual = panel[:, :LENGTH].copy(), panel[:, LENGTH:].copy()
    runs = [("all cores", os.cpu_count())]
    if not args.skip_1core:
        runs.insert(0, ("1 core", 1))
    with tempfile.TemporaryDirectory() as tmp:
        for label, cores in runs:
            ours, peer, (om, oa, orm), peers, chosen = measure(train, actual, args.rounds, cores, args.objective, tmp)
            print(f"intermittent {label:9s} {args.series:6d} series: ostrel selection ({args.objective}) {ours:8.3f} s"
                  f"  statsforecast (4 models, one call) {peer:8.3f} s  ratio {peer / ours:7.1f}x")
            print(f"    ostrel selection ({args.objective:9s}) MASE {om:.4f}  MAE {oa:.4f}  RMSE {orm:.4f}  [{chosen}]")
            for m, (pm, pa, pr) in peers.items():
                print(f"    statsforecast {m:18s} MASE {pm:.4f}  MAE {pa:.4f}  RMSE {pr:.4f}")


if __name__ == "__main__":
    main()
