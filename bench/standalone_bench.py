"""Speed of the standalone graph models' hot paths against the library a
user would otherwise pick, on the same data:

- booster stage: fit on 200k pair-mode rows of 8 dense + 4 x 16 embedding
  columns vs scikit-learn HistGradientBoostingRegressor (max_iter=80,
  learning_rate=0.07, max_depth=4, min_samples_leaf=2, max_bins=255,
  early_stopping=False) on the same rows;
- 10^6 link pair scores, sigmoid(dot) of 16-wide rows, vs NumPy;
- directional features of 100k nodes over 10^6 weighted, time-stamped edges,
  32 wide, vs scipy.sparse row-normalised products + NumPy cosines.

Each library runs in its own process (threads limited by taskset and the
thread settings), rounds interleaved, minimum of the rounds, on 1 core and
on all cores. Our timings are the driver's own (inputs already in memory);
the peers time the same span.

Usage: bench/.venv/bin/python bench/standalone_bench.py [rounds] [build dir] [cores,...] [benches,...]
(benches: booster, pairs, directional; all by default)
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from standalone_common import (HGBR_ARGS, ROOT, directional_task, read, row_task, run_driver,  # noqa: E402
                               tempdir, write, write_directional, write_row_task)

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
BUILD = Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "build"
ALL = os.cpu_count()
CORES = [int(c) for c in sys.argv[3].split(",")] if len(sys.argv) > 3 else [1, ALL]
BENCHES = sys.argv[4].split(",") if len(sys.argv) > 4 else ["booster", "pairs", "directional"]

PEER = r"""
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[3])
from standalone_common import HGBR_ARGS, directional_reference, read, sigmoid_dot
task, d = sys.argv[1], sys.argv[2]
if task == "booster":
    from sklearn.ensemble import HistGradientBoostingRegressor
    y = read(d, "y.f64", "<f8")
    x = read(d, "train_rows.f64", "<f8").reshape(len(y), -1)
    t0 = time.perf_counter()
    HistGradientBoostingRegressor(**HGBR_ARGS).fit(x, y)
elif task == "pairs":
    n, w = map(int, open(d + "/meta.txt").read().split())
    emb = read(d, "emb.f32", "<f4").reshape(n, w)
    pairs = read(d, "pairs.u64", "<u8").reshape(-1, 2).astype(np.int64)
    t0 = time.perf_counter()
    sigmoid_dot(emb, pairs)
else:
    n, w = map(int, open(d + "/meta.txt").read().split())
    emb = read(d, "emb.f32", "<f4").reshape(n, w)
    edges = read(d, "edges.u64", "<u8").reshape(-1, 2)
    weights, times = read(d, "weights.f32", "<f4"), read(d, "times.f32", "<f4")
    t0 = time.perf_counter()
    directional_reference(n, edges, emb, weights, times)
print(time.perf_counter() - t0)
"""


def cpu_list(k):
    # One core: the last one (other benchmarks on a shared machine crowd
    # CPU 0).
    return str(ALL - 1) if k == 1 else f"0-{k - 1}"


def ours(mode, d, k):
    t = run_driver(BUILD, mode, d, k, cpu_list(k))
    return t[1] if mode == "booster" else t[0]


def peer(mode, d, k):
    env = dict(os.environ, OMP_NUM_THREADS=str(k), OPENBLAS_NUM_THREADS=str(k), MKL_NUM_THREADS=str(k))
    # On a machine shared with other jobs, OpenMP threads spinning at
    # barriers wait for descheduled siblings for minutes: let them sleep.
    if os.getloadavg()[0] > ALL:
        env.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    out = subprocess.run(["taskset", "-c", cpu_list(k), sys.executable, "-c", PEER, mode, str(d),
                          str(Path(__file__).resolve().parent)], check=True, capture_output=True, text=True,
                         env=env).stdout
    return float(out.split()[-1])


def main():
    print(f"load average before: {os.getloadavg()}")
    with tempdir() as booster_dir, tempdir() as pair_dir, tempdir() as dir_dir:
        if "booster" in BENCHES:
            task = row_task(n=20000, width=16, dense_width=8, rows=250_000, pair=True, seed=3)
            write_row_task(booster_dir, task)
            run_driver(BUILD, "booster", booster_dir, ALL)  # writes train_rows.f64 for the peer

        rng = np.random.default_rng(4)
        n = 100_000
        (Path(pair_dir) / "meta.txt").write_text(f"{n} 16")
        write(pair_dir, "emb.f32", rng.normal(scale=0.5, size=(n, 16)).astype(np.float32), "<f4")
        write(pair_dir, "pairs.u64", rng.integers(0, n, size=(1_000_000, 2)), "<u8")

        edges, emb, weights, times = directional_task(100_000, 1_000_000, 32, seed=6)
        write_directional(dir_dir, 100_000, edges, emb, weights, times)

        benches = [("booster", booster_dir, "HGBR"), ("pairs", pair_dir, "NumPy"),
                   ("directional", dir_dir, "scipy.sparse + NumPy")]
        for mode, d, name in (b for b in benches if b[0] in BENCHES):
            for k in CORES:
                a, b = [], []
                for _ in range(ROUNDS):
                    a.append(ours(mode, d, k))
                    b.append(peer(mode, d, k))
                print(f"{mode:12s} {k} core(s): ours {min(a):.4f} s, {name} {min(b):.4f} s, "
                      f"ratio ours/peer {min(a) / min(b):.3f} (load {os.getloadavg()[0]:.1f})", flush=True)
    print(f"load average after: {os.getloadavg()}")


main()
